# The Windows zip ("cmake --build build/windows --target package"): retrace-VERSION-win64.zip
# with both programs (stripped, then the point cloud put behind each), README as text and the
# licences of the libraries linked into them.

# Each program is copied, stripped and given its tail: strip drops what lies behind the end of
# the file, so the tail goes on after.
install(CODE "
  set(destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${destination}\")
  foreach(program \"$<TARGET_FILE:retrace>\" \"$<TARGET_FILE:retrace-capture>\")
    get_filename_component(name \"\${program}\" NAME)
    file(COPY_FILE \"\${program}\" \"\${destination}/\${name}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${destination}/\${name}\" RESULT_VARIABLE stripped)
    execute_process(COMMAND \"${RETRACE_HOST_APPEND_TAIL}\" \"\${destination}/\${name}\" \"${RETRACE_DUCK}\"
                    RESULT_VARIABLE appended)
    if(NOT stripped EQUAL 0 OR NOT appended EQUAL 0)
      message(FATAL_ERROR \"cannot strip \${name} or put the point cloud behind it\")
    endif()
  endforeach()
  # README as a text file with Windows line ends.
  file(READ \"${CMAKE_SOURCE_DIR}/README.md\" readme)
  string(REPLACE \"\\r\\n\" \"\\n\" readme \"\${readme}\")
  string(REPLACE \"\\n\" \"\\r\\n\" readme \"\${readme}\")
  file(WRITE \"\${destination}/README.txt\" \"\${readme}\")
")
install(DIRECTORY ${RETRACE_WINDOWS_PREFIX}/licences/ DESTINATION licences)
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME retrace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME retrace-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build/" "/dist/" "/node_modules/")
include(CPack)
