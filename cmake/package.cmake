# The man pages, the menu entry, icons and metainfo, the licences, and the Debian package
# ("cmake --build build/release --target package").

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

# The release: its date goes into the Debian changelog and the AppStream metainfo.
set(RETRACE_RELEASE_DATE 2026-12-26)
set(RETRACE_PACKAGE_RELEASE 1)
set(RETRACE_MAINTAINER "Seed c9ee3f2b maintainers <maintainers@users.noreply.c-seed-c9ee3f2b.example>")
set(RETRACE_HOMEPAGE https://c-seed-c9ee3f2b.example/retrace/)
set(RETRACE_SCREENSHOTS ${RETRACE_HOMEPAGE}screenshots)
set(RETRACE_APP_ID example.c_seed_c9ee3f2b.retrace)

# The menu entry, the icon at each size and what software centres read.
set(RETRACE_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/retrace.metainfo.xml.in
               ${RETRACE_PACKAGING_DIR}/${RETRACE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${RETRACE_PACKAGING_DIR}/${RETRACE_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/retrace.desktop DESTINATION share/applications)
foreach(size IN LISTS RETRACE_ICON_SIZES)
  install(FILES ${RETRACE_ICON_DIR}/retrace-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME retrace.png)
endforeach()

# Licences and the changelog, where Debian keeps them.
execute_process(COMMAND date -u -R -d "${RETRACE_RELEASE_DATE} 00:00:00"
                OUTPUT_VARIABLE RETRACE_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${RETRACE_PACKAGING_DIR}/changelog.Debian
"retrace (${PROJECT_VERSION}-${RETRACE_PACKAGE_RELEASE}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: the show in a window with its sound, the capture
    program, the web page.

 -- ${RETRACE_MAINTAINER}  ${RETRACE_RELEASE_DATE_RFC2822}
")
add_custom_command(OUTPUT ${RETRACE_PACKAGING_DIR}/changelog.Debian.gz
  COMMAND gzip -9 -n -f -k ${RETRACE_PACKAGING_DIR}/changelog.Debian
  DEPENDS ${RETRACE_PACKAGING_DIR}/changelog.Debian
  VERBATIM)
add_custom_target(retrace_changelog ALL DEPENDS ${RETRACE_PACKAGING_DIR}/changelog.Debian.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${RETRACE_PACKAGING_DIR}/changelog.Debian.gz
        DESTINATION share/doc/retrace)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME retrace)

# Pictures of the show for the metainfo's screenshots (published under RETRACE_SCREENSHOTS):
# "cmake --build build/release --target screenshots".
set(RETRACE_SCREENSHOT_FRAMES 1200 3000 5200 6900)
set(RETRACE_SCREENSHOT_DIR ${CMAKE_BINARY_DIR}/screenshots)
add_custom_target(screenshots
  COMMAND ${CMAKE_COMMAND} -DCAPTURE=$<TARGET_FILE:retrace-capture> -DOUTPUT=${RETRACE_SCREENSHOT_DIR}
          "-DFRAMES=${RETRACE_SCREENSHOT_FRAMES}" -P ${CMAKE_SOURCE_DIR}/packaging/screenshots.cmake
  DEPENDS retrace-capture
  COMMENT "Screenshots of the four scenes in ${RETRACE_SCREENSHOT_DIR}"
  VERBATIM)

set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME retrace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${RETRACE_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RETRACE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${RETRACE_HOMEPAGE})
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
