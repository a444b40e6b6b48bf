# Data the program carries, turned into C++ sources at build time.

# Fonts: ASCII-art sources → byte tables.
set(RETRACE_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${RETRACE_GENERATED})
set(RETRACE_FONT_SOURCES)
if(TARGET font_builder)
  add_custom_command(OUTPUT ${RETRACE_GENERATED}/font_table.cpp
    COMMAND font_builder ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x8.txt ${RETRACE_GENERATED}/font_table.cpp FontTable 8
    DEPENDS font_builder ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x8.txt VERBATIM)
  add_custom_command(OUTPUT ${RETRACE_GENERATED}/text_mode_font.cpp
    COMMAND font_builder ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x16.txt ${RETRACE_GENERATED}/text_mode_font.cpp TextModeFont 16
    DEPENDS font_builder ${CMAKE_SOURCE_DIR}/assets/font/cp437_8x16.txt VERBATIM)
  set(RETRACE_FONT_TABLE ${RETRACE_GENERATED}/font_table.cpp)
  set(RETRACE_TEXT_MODE_FONT ${RETRACE_GENERATED}/text_mode_font.cpp)
endif()

# Binary assets embedded as byte arrays.
add_executable(embed_bytes builders/embed_bytes.cpp)
function(retrace_embed out_var input symbol)
  set(output ${RETRACE_GENERATED}/${symbol}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND embed_bytes ${input} ${output} ${symbol}
    DEPENDS embed_bytes ${input} VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()

retrace_embed(RETRACE_PICTURE_SOURCE ${CMAKE_SOURCE_DIR}/assets/picture/skull.rix EmbeddedPicture)
retrace_embed(RETRACE_MODULE_SOURCE ${CMAKE_SOURCE_DIR}/assets/module/module_image.bin ModuleImageData)
set(RETRACE_SHOW_ASSETS ${RETRACE_PICTURE_SOURCE} ${RETRACE_MODULE_SOURCE})

# The point cloud lives behind the end of every executable that runs the show.
set(RETRACE_DUCK ${CMAKE_SOURCE_DIR}/assets/duck/duck.bin)
add_executable(append_tail builders/append_tail.cpp)
function(retrace_append_duck target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND append_tail $<TARGET_FILE:${target}> ${RETRACE_DUCK}
    VERBATIM)
  add_dependencies(${target} append_tail)
endfunction()
