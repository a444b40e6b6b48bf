# The show, the platform layer, the two back ends and the executables. What differs between
# Linux and Windows lives in files of the host's own folders (RETRACE_HOST: linux, windows):
# platform/host/HOST/, platform/sdl/HOST/, programs/retrace-capture/HOST/.
if(NOT RETRACE_HOST)
  set(RETRACE_HOST linux)
endif()

file(GLOB RETRACE_SHOW_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/app/*.cpp ${CMAKE_SOURCE_DIR}/render/*.cpp ${CMAKE_SOURCE_DIR}/scenes/*.cpp
  ${CMAKE_SOURCE_DIR}/music/*.cpp ${CMAKE_SOURCE_DIR}/runtime/*.cpp)
add_library(retrace_show STATIC ${RETRACE_SHOW_SOURCES} ${RETRACE_FONT_TABLE} ${RETRACE_SHOW_ASSETS})
target_include_directories(retrace_show PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_show PRIVATE ${RETRACE_WARNINGS})

file(GLOB RETRACE_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/*.cpp ${CMAKE_SOURCE_DIR}/platform/pc/*.cpp ${CMAKE_SOURCE_DIR}/platform/monitor/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/keyboard/*.cpp ${CMAKE_SOURCE_DIR}/platform/host/${RETRACE_HOST}/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/soundkit/kit.cpp
  ${CMAKE_SOURCE_DIR}/platform/soundkit/playback.cpp ${CMAKE_SOURCE_DIR}/platform/soundkit/setup_screen.cpp)
# The signals a thread starts with go with the module player's library (retrace_s3m).
list(FILTER RETRACE_PLATFORM_SOURCES EXCLUDE REGEX "/platform/host/[a-z]+/thread_signals\\.cpp$")
add_library(retrace_platform STATIC ${RETRACE_PLATFORM_SOURCES} ${RETRACE_TEXT_MODE_FONT})
target_include_directories(retrace_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_platform PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(retrace_platform PUBLIC Threads::Threads)
if(TARGET retrace_s3m)
  target_link_libraries(retrace_platform PUBLIC retrace_s3m)
endif()

add_library(retrace_headless STATIC ${CMAKE_SOURCE_DIR}/platform/headless/headless.cpp)
target_include_directories(retrace_headless PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_headless PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(retrace_headless PUBLIC retrace_platform)

# The window: SDL; on Linux with Xlib for the connection's handlers and the shared-memory
# image the CPU presenter puts (Xext), and the sound systems it
# serves directly (PulseAudio/PipeWire and ALSA report their latency; SDL does not).
if(RETRACE_HOST STREQUAL "linux")
  pkg_check_modules(SDL_X11 REQUIRED IMPORTED_TARGET x11 xext)
  pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
  set(RETRACE_SDL_LIBRARIES PkgConfig::SDL2 PkgConfig::SDL_X11 PkgConfig::PULSE PkgConfig::ALSA)
  set(RETRACE_PNG_LIBRARIES PkgConfig::PNG)
endif()
file(GLOB RETRACE_SDL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/sdl/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/sdl/${RETRACE_HOST}/*.cpp)
add_library(retrace_sdl STATIC ${RETRACE_SDL_SOURCES})
target_include_directories(retrace_sdl PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_sdl PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(retrace_sdl PUBLIC retrace_platform ${RETRACE_SDL_LIBRARIES})

# The back ends are handed the show's entry as a pointer by their executables' main().
add_executable(retrace ${CMAKE_SOURCE_DIR}/programs/retrace/main.cpp)
target_link_libraries(retrace PRIVATE retrace_show retrace_sdl)
target_compile_options(retrace PRIVATE ${RETRACE_WARNINGS})

# The capture program's parts (options, files, video) are a library that its tests link too.
file(GLOB RETRACE_CAPTURE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/programs/retrace-capture/*.cpp
  ${CMAKE_SOURCE_DIR}/programs/retrace-capture/${RETRACE_HOST}/*.cpp)
list(FILTER RETRACE_CAPTURE_SOURCES EXCLUDE REGEX "/main\\.cpp$")
add_library(retrace_capture STATIC ${RETRACE_CAPTURE_SOURCES})
target_include_directories(retrace_capture PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_capture PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(retrace_capture PUBLIC retrace_headless ${RETRACE_PNG_LIBRARIES})
add_executable(retrace-capture ${CMAKE_SOURCE_DIR}/programs/retrace-capture/main.cpp)
target_link_libraries(retrace-capture PRIVATE retrace_show retrace_capture)
target_compile_options(retrace-capture PRIVATE ${RETRACE_WARNINGS})

retrace_append_duck(retrace)
retrace_append_duck(retrace-capture)

if(NOT RETRACE_HOST STREQUAL "linux")
  return()  # the host's own install (cmake/windows.cmake)
endif()
install(TARGETS retrace retrace-capture RUNTIME DESTINATION bin)
# An install that strips drops what lies behind the program's end: put the point cloud back
# (under DESTDIR when there is one, as for a package).
install(CODE "
  foreach(program retrace retrace-capture)
    execute_process(COMMAND \"$<TARGET_FILE:append_tail>\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\" \"${RETRACE_DUCK}\"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR \"cannot put the point cloud behind \${program}\")
    endif()
  endforeach()
")
