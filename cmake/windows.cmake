# The Windows build (preset `windows`, Debian's mingw-w64 with the posix thread model): both
# programs linked statically against zlib, libpng, SDL2 and libopenmpt built from Debian's
# source packages (scripts/build-windows-deps.sh), so they need only the system's DLLs. The
# tests run through wine. Included instead of the Linux targets when the target is Windows.

include(ExternalProject)
set(RETRACE_HOST windows)
set(CMAKE_CXX_EXTENSIONS ON)  # mingw-w64 hides fdopen, fileno and the like from strict C++

# ---- The libraries (built once per build tree; the stamp makes a second run instant) -------------
set(RETRACE_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps)
execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh ${RETRACE_WINDOWS_DEPS}
                RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0)
  message(FATAL_ERROR "the Windows libraries could not be built (scripts/build-windows-deps.sh)")
endif()
set(RETRACE_WINDOWS_PREFIX ${RETRACE_WINDOWS_DEPS}/install)
set(ENV{PKG_CONFIG_LIBDIR} ${RETRACE_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
# Static link lines, as imported targets of the names the Linux build uses.
function(retrace_windows_library name module)
  pkg_check_modules(${name} REQUIRED ${module})
  add_library(PkgConfig::${name} INTERFACE IMPORTED)
  # SDL2main and -mwindows stay out: each program has its own main and says its subsystem.
  set(flags ${${name}_STATIC_LDFLAGS})
  list(REMOVE_ITEM flags -lSDL2main -mwindows -lmingw32)
  set(cflags ${${name}_STATIC_CFLAGS_OTHER})
  list(REMOVE_ITEM cflags -Dmain=SDL_main)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${cflags}"
    INTERFACE_LINK_LIBRARIES "${flags}")
endfunction()
retrace_windows_library(SDL2 sdl2)
retrace_windows_library(OPENMPT libopenmpt)
retrace_windows_library(PNG libpng16)
# SDL's headers: its main() is not taken over.
set_property(TARGET PkgConfig::SDL2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SDL_MAIN_HANDLED)
set(RETRACE_SDL_LIBRARIES PkgConfig::SDL2)
set(RETRACE_PNG_LIBRARIES PkgConfig::PNG)
find_package(GTest REQUIRED CONFIG)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
include(GoogleTest)
enable_testing()
# No run-time DLLs beside the programs: the C++ run-time, libgcc and winpthreads go in too.
add_link_options(-static)

# ---- Host tools -----------------------------------------------------------------------------------
# The generators and the point cloud's appender run on this machine: they come from a native
# build of the same sources, which also gives the Linux retrace-capture the tests compare with.
set(RETRACE_HOST_DIR ${CMAKE_BINARY_DIR}/host)
set(RETRACE_HOST_FONT_BUILDER ${RETRACE_HOST_DIR}/builders/font/font_builder)
set(RETRACE_HOST_EMBED_BYTES ${RETRACE_HOST_DIR}/embed_bytes)
set(RETRACE_HOST_APPEND_TAIL ${RETRACE_HOST_DIR}/append_tail)
set(RETRACE_HOST_CAPTURE ${RETRACE_HOST_DIR}/retrace-capture)
set(RETRACE_HOST_WINDOW_CHECK ${RETRACE_HOST_DIR}/tests/wine_window_check)
ExternalProject_Add(retrace_host
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${RETRACE_HOST_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DRETRACE_BENCH=OFF -DRETRACE_WERROR=${RETRACE_WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${RETRACE_HOST_DIR} --target font_builder embed_bytes append_tail retrace-capture
                wine_window_check
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${RETRACE_HOST_FONT_BUILDER} ${RETRACE_HOST_EMBED_BYTES} ${RETRACE_HOST_APPEND_TAIL}
                   ${RETRACE_HOST_CAPTURE} ${RETRACE_HOST_WINDOW_CHECK}
  USES_TERMINAL_BUILD ON)

set(RETRACE_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${RETRACE_GENERATED})
function(retrace_windows_font output source symbol height)
  add_custom_command(OUTPUT ${RETRACE_GENERATED}/${output}
    COMMAND ${RETRACE_HOST_FONT_BUILDER} ${source} ${RETRACE_GENERATED}/${output} ${symbol} ${height}
    DEPENDS retrace_host ${RETRACE_HOST_FONT_BUILDER} ${source} VERBATIM)
endfunction()
function(retrace_windows_embed output input symbol)
  add_custom_command(OUTPUT ${RETRACE_GENERATED}/${output}
    COMMAND ${RETRACE_HOST_EMBED_BYTES} ${input} ${RETRACE_GENERATED}/${output} ${symbol}
    DEPENDS retrace_host ${RETRACE_HOST_EMBED_BYTES} ${input} VERBATIM)
endfunction()
retrace_windows_font(font_table.cpp ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x8.txt FontTable 8)
retrace_windows_font(text_mode_font.cpp ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x16.txt TextModeFont 16)
retrace_windows_embed(EmbeddedPicture.cpp ${CMAKE_SOURCE_DIR}/assets/picture/skull.rix EmbeddedPicture)
retrace_windows_embed(ModuleImageData.cpp ${CMAKE_SOURCE_DIR}/assets/module/module_image.bin ModuleImageData)
set(RETRACE_FONT_TABLE ${RETRACE_GENERATED}/font_table.cpp)
set(RETRACE_TEXT_MODE_FONT ${RETRACE_GENERATED}/text_mode_font.cpp)
set(RETRACE_SHOW_ASSETS ${RETRACE_GENERATED}/EmbeddedPicture.cpp ${RETRACE_GENERATED}/ModuleImageData.cpp)

# The point cloud lives behind the end of every executable that runs the show.
set(RETRACE_DUCK ${CMAKE_SOURCE_DIR}/assets/duck/duck.bin)
function(retrace_append_duck target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${RETRACE_HOST_APPEND_TAIL} $<TARGET_FILE:${target}> ${RETRACE_DUCK} VERBATIM)
  add_dependencies(${target} retrace_host)
endfunction()

# ---- The programs ---------------------------------------------------------------------------------
add_library(retrace_s3m STATIC ${CMAKE_SOURCE_DIR}/platform/soundkit/s3m_image.cpp
  ${CMAKE_SOURCE_DIR}/platform/soundkit/song_renderer.cpp ${CMAKE_SOURCE_DIR}/platform/host/windows/thread_signals.cpp)
target_include_directories(retrace_s3m PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_s3m PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(retrace_s3m PUBLIC PkgConfig::OPENMPT)
include(cmake/targets.cmake)
# The window is a GUI program: no console window opens with it; from a console it writes there.
target_link_options(retrace PRIVATE -mwindows)

include(cmake/windows_tests.cmake)
include(cmake/windows_package.cmake)
