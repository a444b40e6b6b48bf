# One asset builder: its executable, the tests that its output equals the committed asset and
# that it rejects bad sources (the folder's expect_rejects.cmake), and the target that rebuilds
# the committed asset after its sources were edited.
#
#   retrace_asset_builder(NAME name SOURCES a.cpp ... INPUTS src.txt ... ASSET path/in/assets
#                         UPDATE_TARGET target)
function(retrace_asset_builder)
  cmake_parse_arguments(B "" "NAME;ASSET;UPDATE_TARGET" "SOURCES;INPUTS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_compile_features(${B_NAME} PRIVATE cxx_std_20)
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  # Same bytes from every compiler and optimisation level: no fused multiply-adds.
  target_compile_options(${B_NAME} PRIVATE -ffp-contract=off)

  set(committed ${CMAKE_SOURCE_DIR}/assets/${B_ASSET})
  get_filename_component(asset_name ${B_ASSET} NAME)
  set(built ${CMAKE_CURRENT_BINARY_DIR}/${asset_name})
  list(TRANSFORM B_INPUTS PREPEND ${CMAKE_SOURCE_DIR}/assets/)

  add_test(NAME ${B_NAME}.build COMMAND ${B_NAME} ${B_INPUTS} ${built})
  set_tests_properties(${B_NAME}.build PROPERTIES FIXTURES_SETUP ${B_NAME}_built)
  add_test(NAME ${B_NAME}.matches_committed COMMAND ${CMAKE_COMMAND} -E compare_files ${built} ${committed})
  set_tests_properties(${B_NAME}.matches_committed PROPERTIES FIXTURES_REQUIRED ${B_NAME}_built)
  add_test(NAME ${B_NAME}.rejects_bad_sources
           COMMAND ${CMAKE_COMMAND} -DBUILDER=$<TARGET_FILE:${B_NAME}> -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/rejects
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/expect_rejects.cmake)

  add_custom_target(${B_UPDATE_TARGET}
                    COMMAND ${B_NAME} ${B_INPUTS} ${committed}
                    DEPENDS ${B_NAME}
                    COMMENT "Rebuilding assets/${B_ASSET}")
endfunction()
