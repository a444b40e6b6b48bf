# The man pages and the Debian package ("cmake --build build/release --target package").

# Each program's man page is made from its own --help, with the sections --help does not have
# (examples, more on the exit codes) from packaging/man/.
set(RETRACE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${RETRACE_MAN_DIR})
set(RETRACE_MAN_PAGES)
foreach(program retrace retrace-capture)
  set(page ${RETRACE_MAN_DIR}/${program}.1)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/man-from-help.sh $<TARGET_FILE:${program}> ${program}
            ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR}/packaging/man/${program}.roff ${page}
    DEPENDS ${program} ${CMAKE_SOURCE_DIR}/packaging/man-from-help.sh
            ${CMAKE_SOURCE_DIR}/packaging/man-from-help.awk ${CMAKE_SOURCE_DIR}/packaging/man/${program}.roff
    COMMENT "Man page of ${program} from its --help"
    VERBATIM)
  list(APPEND RETRACE_MAN_PAGES ${page}.gz)
endforeach()
add_custom_target(retrace_man_pages ALL DEPENDS ${RETRACE_MAN_PAGES})

install(FILES ${RETRACE_MAN_PAGES} DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/retrace)

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME retrace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Seed c9ee3f2b maintainers <maintainers@users.noreply.c-seed-c9ee3f2b.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "re-creation of a small DOS-era real-time show")
set(CPACK_PACKAGE_DESCRIPTION
"A text-mode sound setup screen, then four 320 x 200 x 256-colour scenes to
their own tracker song - a web of glowing lines, a swaying skull beside a
lightning bolt, a rotating cloud of points shaped like a duck, the skull
stretched along a sine wave - and a credits screen, one picture per frame of
the 70.086 Hz display, paced by the song.

retrace plays the show in a window with its sound; retrace-capture runs it
without a window on a virtual clock and records frames, sound or a video.")
# What the programs need is read from their shared libraries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripping drops the point cloud behind each program; the install puts it back after (targets.cmake).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build/" "/dist/" "/node_modules/")
include(CPack)
