# Fuzzes the module image load and playback with libFuzzer, built by clang++ over the show,
# the platform and the headless back end.
if(RETRACE_FUZZ)
  find_program(RETRACE_FUZZ_CLANGXX NAMES clang++ clang++-14)
  if(RETRACE_FUZZ_CLANGXX AND RETRACE_FONT_TABLE)
    set(fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
    file(MAKE_DIRECTORY ${fuzz_dir})
    file(COPY ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/module DESTINATION ${fuzz_dir}/corpus)
    set(sources ${CMAKE_SOURCE_DIR}/tests/fuzz/module_fuzz.cpp ${RETRACE_SHOW_SOURCES} ${RETRACE_PLATFORM_SOURCES}
      ${CMAKE_SOURCE_DIR}/platform/headless/headless.cpp ${CMAKE_SOURCE_DIR}/platform/soundkit/s3m_image.cpp
      ${CMAKE_SOURCE_DIR}/platform/soundkit/song_renderer.cpp ${CMAKE_SOURCE_DIR}/platform/host/linux/thread_signals.cpp
      ${RETRACE_FONT_TABLE} ${RETRACE_TEXT_MODE_FONT} ${RETRACE_SHOW_ASSETS})
    set(flags -std=c++20 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1)
    add_custom_command(OUTPUT ${fuzz_dir}/module_fuzz
      COMMAND ${RETRACE_FUZZ_CLANGXX} ${flags} ${PNG_CFLAGS} -I${CMAKE_SOURCE_DIR} ${sources}
              ${OPENMPT_LDFLAGS} ${PNG_LDFLAGS} -pthread -o ${fuzz_dir}/module_fuzz
      DEPENDS ${sources}
      COMMENT "Building module_fuzz with clang++"
      VERBATIM)
    add_custom_target(module_fuzz ALL DEPENDS ${fuzz_dir}/module_fuzz)
    add_test(NAME module_fuzz
      COMMAND ${fuzz_dir}/module_fuzz -max_total_time=20 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix=${fuzz_dir}/ ${fuzz_dir}/corpus/module
      WORKING_DIRECTORY ${fuzz_dir})
    set_tests_properties(module_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endif()
