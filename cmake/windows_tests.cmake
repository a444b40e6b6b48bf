# Tests of the Windows build, run through wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR,
# scripts/wine-run.sh, with the build's own prefix). One wine server for the whole run: started
# by the first test, stopped by the last.
#
# Linux-only, and not built here: the tests of signals, device nodes, descriptors and mounts
# (faults_*), the window tests (X11 and PulseAudio of their own), the capture tests that fork
# and exec the capture tool, and the second player's (libxmp) check.
set(RETRACE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
add_test(NAME windows.wine_start
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh --start-server ${RETRACE_WINE_PREFIX})
add_test(NAME windows.wine_stop
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh --stop-server ${RETRACE_WINE_PREFIX})
set_tests_properties(windows.wine_start PROPERTIES FIXTURES_SETUP wine LABELS windows TIMEOUT 300)
set_tests_properties(windows.wine_stop PROPERTIES FIXTURES_CLEANUP wine LABELS windows)

set(RETRACE_WINDOWS_UNIT_TESTS ${RETRACE_WINDOWS_UNIT_TESTS_OVERRIDE})
if(NOT RETRACE_WINDOWS_UNIT_TESTS)
  set(RETRACE_WINDOWS_UNIT_TESTS
    assets_test audio_e2e_test font_test kit_test module_image_test monitor_test music_test palette_test
    program_test render_test runtime_test scenes_core_test sequencer_test)
endif()
foreach(name IN LISTS RETRACE_WINDOWS_UNIT_TESTS)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/${name}.cpp)
  target_link_libraries(${name} PRIVATE retrace_show retrace_capture GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${RETRACE_TEST_WARNINGS})
  target_compile_definitions(${name} PRIVATE RETRACE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    RETRACE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  retrace_append_duck(${name})
  add_test(NAME windows.${name} COMMAND ${name})
  set_tests_properties(windows.${name} PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)
endforeach()

# The whole show captured under wine equals the Linux build's capture, plain and with four Esc.
set(RETRACE_COMPARE ${CMAKE_SOURCE_DIR}/tests/windows/capture_compare.sh ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh
  ${RETRACE_WINE_PREFIX} $<TARGET_FILE:retrace-capture> ${RETRACE_HOST_CAPTURE})
add_test(NAME windows.capture_matches_linux COMMAND ${RETRACE_COMPARE})
add_test(NAME windows.capture_matches_linux_with_esc
  COMMAND ${RETRACE_COMPARE} --key esc@700 --key esc@1400 --key esc@2100 --key esc@2800)
set_tests_properties(windows.capture_matches_linux windows.capture_matches_linux_with_esc PROPERTIES
  FIXTURES_REQUIRED wine LABELS windows TIMEOUT 600)

# The window under wine on an X server of the test's own, with a wine prefix of its own (the
# desktop wine starts belongs to the display it starts on). Screenshots in screenshots/.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/screenshots)
add_test(NAME windows.window_under_wine COMMAND ${RETRACE_HOST_WINDOW_CHECK})
set_tests_properties(windows.window_under_wine PROPERTIES LABELS windows TIMEOUT 600 RUN_SERIAL TRUE
  ENVIRONMENT "RETRACE_WINE_RUN=${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;RETRACE_WINE_PREFIX=${CMAKE_BINARY_DIR}/wine-window;RETRACE_WINDOWS_EXE=$<TARGET_FILE:retrace>;RETRACE_SCREENSHOTS=${CMAKE_BINARY_DIR}/screenshots")

# The zip: its files, stripped programs with their point clouds, system DLLs only.
add_test(NAME windows.package COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/package_check.sh ${CMAKE_BINARY_DIR}
  ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${RETRACE_WINE_PREFIX} ${RETRACE_HOST_CAPTURE} ${RETRACE_DUCK})
# It runs the build (the package target), so nothing else runs beside it.
set_tests_properties(windows.package PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 600 RUN_SERIAL TRUE)

# The outputs, case by case: an existing file replaced, NUL, a name beyond ASCII, refusals.
add_test(NAME windows.outputs COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/outputs_check.sh
  ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${RETRACE_WINE_PREFIX} $<TARGET_FILE:retrace-capture> ${RETRACE_HOST_CAPTURE})
set_tests_properties(windows.outputs PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)

# --video through CreateProcessW and a pipe, with a stand-in for ffmpeg (no Windows ffmpeg here).
add_executable(fake_encoder ${CMAKE_SOURCE_DIR}/tests/windows/fake_encoder.c)
set_target_properties(fake_encoder PROPERTIES OUTPUT_NAME ffmpeg RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-encoder)
add_test(NAME windows.video COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/video_check.sh ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh
  ${RETRACE_WINE_PREFIX} $<TARGET_FILE:retrace-capture> ${CMAKE_BINARY_DIR}/fake-encoder)
set_tests_properties(windows.video PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)

# Ctrl+C (SIGINT, which wine hands on as the console's Ctrl+C) ends the capture through its clean-up.
add_test(NAME windows.interrupt COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/interrupt_check.sh
  ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${RETRACE_WINE_PREFIX} $<TARGET_FILE:retrace-capture>)
set_tests_properties(windows.interrupt PROPERTIES FIXTURES_REQUIRED wine LABELS windows TIMEOUT 300)
