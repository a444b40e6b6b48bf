# The browser build (preset `web`, Debian's emscripten): the show, the platform layer and the
# web back end in WebAssembly, written to dist/web/ as index.html, retrace.js and retrace.wasm,
# with what makes it an installable app that plays offline: manifest.webmanifest, icons/ and
# service-worker.js.
# Included instead of the desktop targets when the toolchain is emscripten.

include(ExternalProject)

set(RETRACE_WEB_DIST ${CMAKE_SOURCE_DIR}/dist/web CACHE PATH "Where the web page is written")

# ---- Host tools ----------------------------------------------------------------------------------
# A WebAssembly build cannot run its own outputs: the generators come from a native build of the
# same sources, which also gives the desktop's retrace-capture that the web tests compare with.
set(RETRACE_HOST_DIR ${CMAKE_BINARY_DIR}/host)
set(RETRACE_HOST_FONT_BUILDER ${RETRACE_HOST_DIR}/builders/font/font_builder)
set(RETRACE_HOST_EMBED_BYTES ${RETRACE_HOST_DIR}/embed_bytes)
set(RETRACE_HOST_CAPTURE ${RETRACE_HOST_DIR}/retrace-capture)
set(RETRACE_HOST_APPEND_TAIL ${RETRACE_HOST_DIR}/append_tail)
set(RETRACE_WEB_ICON_SIZES 32 192 512)
set(RETRACE_HOST_ICONS)
foreach(size IN LISTS RETRACE_WEB_ICON_SIZES)
  list(APPEND RETRACE_HOST_ICONS ${RETRACE_HOST_DIR}/icons/retrace-${size}.png)
endforeach()
ExternalProject_Add(retrace_host
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${RETRACE_HOST_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DRETRACE_BENCH=OFF -DRETRACE_WERROR=${RETRACE_WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${RETRACE_HOST_DIR} --target font_builder embed_bytes append_tail retrace-capture
                retrace_icons
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${RETRACE_HOST_FONT_BUILDER} ${RETRACE_HOST_EMBED_BYTES} ${RETRACE_HOST_APPEND_TAIL}
                   ${RETRACE_HOST_CAPTURE} ${RETRACE_HOST_ICONS}
  USES_TERMINAL_BUILD ON)

set(RETRACE_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${RETRACE_GENERATED})
function(retrace_web_font output source symbol height)
  add_custom_command(OUTPUT ${RETRACE_GENERATED}/${output}
    COMMAND ${RETRACE_HOST_FONT_BUILDER} ${source} ${RETRACE_GENERATED}/${output} ${symbol} ${height}
    DEPENDS retrace_host ${RETRACE_HOST_FONT_BUILDER} ${source} VERBATIM)
endfunction()
function(retrace_web_embed output input symbol)
  add_custom_command(OUTPUT ${RETRACE_GENERATED}/${output}
    COMMAND ${RETRACE_HOST_EMBED_BYTES} ${input} ${RETRACE_GENERATED}/${output} ${symbol}
    DEPENDS retrace_host ${RETRACE_HOST_EMBED_BYTES} ${input} VERBATIM)
endfunction()
retrace_web_font(font_table.cpp ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x8.txt FontTable 8)
retrace_web_font(text_mode_font.cpp ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x16.txt TextModeFont 16)
retrace_web_embed(EmbeddedPicture.cpp ${CMAKE_SOURCE_DIR}/assets/picture/skull.rix EmbeddedPicture)
retrace_web_embed(ModuleImageData.cpp ${CMAKE_SOURCE_DIR}/assets/module/module_image.bin ModuleImageData)

# ---- libopenmpt for wasm, from Debian's source package -------------------------------------------
# The script runs at every build and does nothing while its stamp (package version, compiler,
# flags) matches, so that an upgrade of either builds the library again.
set(RETRACE_OPENMPT_WASM ${CMAKE_BINARY_DIR}/libopenmpt)
add_custom_target(retrace_openmpt_wasm
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-libopenmpt-wasm.sh ${RETRACE_OPENMPT_WASM}
  BYPRODUCTS ${RETRACE_OPENMPT_WASM}/install/lib/libopenmpt.a
  COMMENT "libopenmpt for wasm"
  USES_TERMINAL VERBATIM)
file(MAKE_DIRECTORY ${RETRACE_OPENMPT_WASM}/install/include)
add_library(retrace_openmpt STATIC IMPORTED)
set_target_properties(retrace_openmpt PROPERTIES
  IMPORTED_LOCATION ${RETRACE_OPENMPT_WASM}/install/lib/libopenmpt.a
  INTERFACE_INCLUDE_DIRECTORIES ${RETRACE_OPENMPT_WASM}/install/include)
add_dependencies(retrace_openmpt retrace_openmpt_wasm)

# ---- The program ----------------------------------------------------------------------------------
# Exceptions carry ExitProgram to RunProgram; every part is built with them.
add_compile_options(-fexceptions)
add_link_options(-fexceptions)

file(GLOB RETRACE_SHOW_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/app/*.cpp ${CMAKE_SOURCE_DIR}/render/*.cpp ${CMAKE_SOURCE_DIR}/scenes/*.cpp
  ${CMAKE_SOURCE_DIR}/music/*.cpp ${CMAKE_SOURCE_DIR}/runtime/*.cpp)
add_library(retrace_show STATIC ${RETRACE_SHOW_SOURCES} ${RETRACE_GENERATED}/font_table.cpp
  ${RETRACE_GENERATED}/EmbeddedPicture.cpp ${RETRACE_GENERATED}/ModuleImageData.cpp)
target_include_directories(retrace_show PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_show PRIVATE ${RETRACE_WARNINGS})

file(GLOB RETRACE_PLATFORM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/platform/*.cpp ${CMAKE_SOURCE_DIR}/platform/pc/*.cpp ${CMAKE_SOURCE_DIR}/platform/monitor/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/keyboard/*.cpp ${CMAKE_SOURCE_DIR}/platform/soundkit/*.cpp
  ${CMAKE_SOURCE_DIR}/platform/web/*.cpp ${CMAKE_SOURCE_DIR}/platform/host/linux/*.cpp)
# The page serves the program's own file itself, and has no signals.
list(FILTER RETRACE_PLATFORM_SOURCES EXCLUDE REGEX "/platform/host/linux/(own_file|signal_watch)\\.cpp$")
add_library(retrace_platform STATIC ${RETRACE_PLATFORM_SOURCES} ${RETRACE_GENERATED}/text_mode_font.cpp)
target_include_directories(retrace_platform PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(retrace_platform PRIVATE ${RETRACE_WARNINGS})
target_link_libraries(retrace_platform PUBLIC retrace_openmpt)

set(RETRACE_WEB_PAGE ${CMAKE_SOURCE_DIR}/platform/web/page)
# The numbers the back end and the page's scripts exchange: named once, in page_names.hpp.
set(RETRACE_WEB_NAMES_SOURCE ${CMAKE_SOURCE_DIR}/platform/web/page_names.hpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RETRACE_WEB_NAMES_SOURCE})
file(STRINGS ${RETRACE_WEB_NAMES_SOURCE} retrace_web_names REGEX "^constexpr int [A-Za-z]+ = [0-9]+;")
set(retrace_web_names_js "// Written by the build from platform/web/page_names.hpp.\n'use strict';\n")
foreach(line IN LISTS retrace_web_names)
  string(REGEX REPLACE "^constexpr int ([A-Za-z]+) = ([0-9]+);.*" "const \\1 = \\2;" line "${line}")
  string(APPEND retrace_web_names_js "${line}\n")
endforeach()
set(RETRACE_WEB_NAMES ${RETRACE_GENERATED}/names.js)
file(CONFIGURE OUTPUT ${RETRACE_WEB_NAMES} CONTENT "${retrace_web_names_js}" @ONLY)
add_executable(retrace-web ${CMAKE_SOURCE_DIR}/programs/retrace-web/main.cpp)
target_link_libraries(retrace-web PRIVATE retrace_show retrace_platform)
target_compile_options(retrace-web PRIVATE ${RETRACE_WARNINGS})
set_target_properties(retrace-web PROPERTIES OUTPUT_NAME retrace SUFFIX .js
  RUNTIME_OUTPUT_DIRECTORY ${RETRACE_WEB_DIST}
  LINK_DEPENDS "${RETRACE_WEB_NAMES};${RETRACE_WEB_PAGE}/gl_presenter.js;${RETRACE_WEB_PAGE}/audio.js;${RETRACE_WEB_PAGE}/page.js;${RETRACE_WEB_PAGE}/offline.js")
target_link_options(retrace-web PRIVATE
  -sASYNCIFY -sASYNCIFY_STACK_SIZE=65536
  # The module player never halts: its code needs no unwinding. The patterns start with * so
  # that they also take the names that begin with a return type (templates: "bool OpenMPT::...")
  # and the standard library's instantiations for the player's types: without it these stayed
  # instrumented, 26 KB of the page gzipped.
  "-sASYNCIFY_REMOVE=['*OpenMPT::*','*openmpt::*','*mpt::*']"
  -sENVIRONMENT=web -sALLOW_MEMORY_GROWTH -sINITIAL_MEMORY=33554432
  -sEXPORTED_FUNCTIONS=_main,_retrace_animation_frame
  "SHELL:--pre-js ${RETRACE_WEB_NAMES}"
  "SHELL:--pre-js ${RETRACE_WEB_PAGE}/gl_presenter.js"
  "SHELL:--pre-js ${RETRACE_WEB_PAGE}/audio.js"
  "SHELL:--pre-js ${RETRACE_WEB_PAGE}/page.js"
  "SHELL:--pre-js ${RETRACE_WEB_PAGE}/offline.js"
  # The point cloud: the program's own file in the page's file system holds the tail.
  "SHELL:--embed-file ${RETRACE_GENERATED}/retrace.tail@/retrace")
# The tail as a program file ends: the cloud's check, then the cloud.
add_custom_command(OUTPUT ${RETRACE_GENERATED}/retrace.tail
  COMMAND ${RETRACE_HOST_APPEND_TAIL} --tail ${CMAKE_SOURCE_DIR}/assets/duck/duck.bin ${RETRACE_GENERATED}/retrace.tail
  DEPENDS retrace_host ${RETRACE_HOST_APPEND_TAIL} ${CMAKE_SOURCE_DIR}/assets/duck/duck.bin VERBATIM)
add_custom_target(retrace_web_tail DEPENDS ${RETRACE_GENERATED}/retrace.tail)
add_dependencies(retrace-web retrace_web_tail)
set_property(TARGET retrace-web APPEND PROPERTY LINK_DEPENDS ${RETRACE_GENERATED}/retrace.tail)
add_custom_command(OUTPUT ${RETRACE_WEB_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E copy ${RETRACE_WEB_PAGE}/index.html ${RETRACE_WEB_DIST}/index.html
  DEPENDS ${RETRACE_WEB_PAGE}/index.html VERBATIM)
add_custom_command(OUTPUT ${RETRACE_WEB_DIST}/manifest.webmanifest
  COMMAND ${CMAKE_COMMAND} -E copy ${RETRACE_WEB_PAGE}/manifest.webmanifest ${RETRACE_WEB_DIST}/manifest.webmanifest
  DEPENDS ${RETRACE_WEB_PAGE}/manifest.webmanifest VERBATIM)
set(RETRACE_WEB_ICONS)
foreach(size IN LISTS RETRACE_WEB_ICON_SIZES)
  add_custom_command(OUTPUT ${RETRACE_WEB_DIST}/icons/retrace-${size}.png
    COMMAND ${CMAKE_COMMAND} -E copy ${RETRACE_HOST_DIR}/icons/retrace-${size}.png ${RETRACE_WEB_DIST}/icons/retrace-${size}.png
    DEPENDS retrace_host ${RETRACE_HOST_DIR}/icons/retrace-${size}.png VERBATIM)
  list(APPEND RETRACE_WEB_ICONS ${RETRACE_WEB_DIST}/icons/retrace-${size}.png)
endforeach()
add_custom_target(retrace_web_page DEPENDS ${RETRACE_WEB_DIST}/index.html ${RETRACE_WEB_DIST}/manifest.webmanifest
                  ${RETRACE_WEB_ICONS})
add_dependencies(retrace-web retrace_web_page)

# The licences that go with the page: the project's, and of what retrace.wasm holds besides.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE
             ${CMAKE_SOURCE_DIR}/packaging/web-notices.txt)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE RETRACE_LICENSE_TEXT)
file(READ ${CMAKE_SOURCE_DIR}/packaging/web-notices.txt RETRACE_WEB_NOTICES)
file(WRITE ${RETRACE_WEB_DIST}/LICENSES.txt "retrace\n=======\n\n${RETRACE_LICENSE_TEXT}\n\n${RETRACE_WEB_NOTICES}")

# The service worker names every file of this build with its SHA-256 (cmake/web_offline.cmake).
set(RETRACE_WEB_OFFLINE_FILES index.html retrace.js retrace.wasm manifest.webmanifest)
foreach(size IN LISTS RETRACE_WEB_ICON_SIZES)
  list(APPEND RETRACE_WEB_OFFLINE_FILES icons/retrace-${size}.png)
endforeach()
add_custom_command(OUTPUT ${RETRACE_WEB_DIST}/service-worker.js
  COMMAND ${CMAKE_COMMAND} -DDIST=${RETRACE_WEB_DIST} -DTEMPLATE=${RETRACE_WEB_PAGE}/service-worker.js
          "-DFILES=${RETRACE_WEB_OFFLINE_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/web_offline.cmake
  DEPENDS retrace-web retrace_web_page ${RETRACE_WEB_DIST}/index.html ${RETRACE_WEB_DIST}/manifest.webmanifest
          ${RETRACE_WEB_ICONS} ${RETRACE_WEB_PAGE}/service-worker.js ${CMAKE_SOURCE_DIR}/cmake/web_offline.cmake
  COMMENT "The page's service worker for this build"
  VERBATIM)
add_custom_target(retrace_web_offline ALL DEPENDS ${RETRACE_WEB_DIST}/service-worker.js)

# ---- Tests ----------------------------------------------------------------------------------------
enable_testing()
add_subdirectory(tests/web)
