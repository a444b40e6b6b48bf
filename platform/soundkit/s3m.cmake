# S3M image builder and libopenmpt song renderer, their tests and the fuzz target.
# Expects PkgConfig::OPENMPT, PkgConfig::XMP, GTest and include(GoogleTest) from the includer.

get_filename_component(RETRACE_S3M_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
if(NOT DEFINED RETRACE_WARNINGS)
  set(RETRACE_WARNINGS -Wall -Wextra)
endif()

add_library(retrace_s3m STATIC
  ${RETRACE_S3M_ROOT}/platform/soundkit/s3m_image.cpp
  ${RETRACE_S3M_ROOT}/platform/soundkit/song_renderer.cpp
  ${RETRACE_S3M_ROOT}/platform/host/linux/thread_signals.cpp)
target_include_directories(retrace_s3m PUBLIC ${RETRACE_S3M_ROOT})
target_compile_features(retrace_s3m PUBLIC cxx_std_20)
target_compile_options(retrace_s3m PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(retrace_s3m PUBLIC PkgConfig::OPENMPT)

add_executable(s3m_test ${RETRACE_S3M_ROOT}/tests/s3m_test.cpp)
target_compile_options(s3m_test PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(s3m_test PRIVATE retrace_s3m PkgConfig::XMP GTest::gtest_main)
gtest_discover_tests(s3m_test)

add_executable(song_renderer_test ${RETRACE_S3M_ROOT}/tests/song_renderer_test.cpp)
target_compile_options(song_renderer_test PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(song_renderer_test PRIVATE retrace_s3m GTest::gtest_main)
if(TARGET Threads::Threads)
  target_link_libraries(song_renderer_test PRIVATE Threads::Threads)
endif()
# The renderer is shared between the audio thread and the show thread: run under ThreadSanitizer.
gtest_discover_tests(song_renderer_test PROPERTIES LABELS threads)

# Fuzz target: with clang as the compiler it is an ordinary target; with another compiler and
# clang++ on the path it is built by a direct clang++ command, so RETRACE_FUZZ works either way.
option(RETRACE_FUZZ "Build the fuzz targets (clang only)" OFF)
if(RETRACE_FUZZ)
  set(RETRACE_S3M_FUZZ_SOURCES
    ${RETRACE_S3M_ROOT}/tests/fuzz/s3m_fuzz.cpp
    ${RETRACE_S3M_ROOT}/platform/soundkit/s3m_image.cpp)
  set(RETRACE_S3M_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g -O1)
  set(RETRACE_S3M_CORPUS ${CMAKE_CURRENT_BINARY_DIR}/fuzz/corpus/s3m)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
  file(COPY ${RETRACE_S3M_ROOT}/tests/fuzz/corpus/s3m DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/fuzz/corpus)
  # Writes the seed corpus (kept in the repository): s3m_seed_gen tests/fuzz/corpus/s3m
  add_executable(s3m_seed_gen ${RETRACE_S3M_ROOT}/tests/fuzz/s3m_seed_gen.cpp)
  target_link_libraries(s3m_seed_gen PRIVATE retrace_s3m)
  target_compile_options(s3m_seed_gen PRIVATE ${RETRACE_WARNINGS})
  set(RETRACE_S3M_FUZZ_BIN "")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(s3m_fuzz ${RETRACE_S3M_FUZZ_SOURCES})
    target_include_directories(s3m_fuzz PRIVATE ${RETRACE_S3M_ROOT})
    target_compile_features(s3m_fuzz PRIVATE cxx_std_20)
    target_compile_options(s3m_fuzz PRIVATE ${RETRACE_S3M_FUZZ_FLAGS} ${RETRACE_WARNINGS})
    target_link_options(s3m_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    set(RETRACE_S3M_FUZZ_BIN $<TARGET_FILE:s3m_fuzz>)
  else()
    find_program(RETRACE_CLANGXX NAMES clang++ clang++-14)
    # The project's warnings without the ones only GCC knows.
    set(RETRACE_CLANG_WARNINGS ${RETRACE_WARNINGS})
    list(REMOVE_ITEM RETRACE_CLANG_WARNINGS -Wno-restrict)
    if(RETRACE_CLANGXX)
      set(RETRACE_S3M_FUZZ_BIN ${CMAKE_CURRENT_BINARY_DIR}/fuzz/s3m_fuzz)
      add_custom_command(OUTPUT ${RETRACE_S3M_FUZZ_BIN}
        COMMAND ${RETRACE_CLANGXX} -std=c++20 ${RETRACE_S3M_FUZZ_FLAGS} ${RETRACE_CLANG_WARNINGS}
                -I${RETRACE_S3M_ROOT} ${RETRACE_S3M_FUZZ_SOURCES} -o ${RETRACE_S3M_FUZZ_BIN}
        DEPENDS ${RETRACE_S3M_FUZZ_SOURCES} ${RETRACE_S3M_ROOT}/platform/soundkit/s3m_image.hpp
        COMMENT "Building s3m_fuzz with clang++"
        VERBATIM)
      add_custom_target(s3m_fuzz ALL DEPENDS ${RETRACE_S3M_FUZZ_BIN})
    else()
      message(STATUS "RETRACE_FUZZ: no clang++ found, s3m_fuzz not built")
    endif()
  endif()
  if(RETRACE_S3M_FUZZ_BIN)
    add_test(NAME s3m_fuzz
      COMMAND ${RETRACE_S3M_FUZZ_BIN} -max_total_time=20 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/fuzz/ ${RETRACE_S3M_CORPUS}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
    set_tests_properties(s3m_fuzz PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endif()
