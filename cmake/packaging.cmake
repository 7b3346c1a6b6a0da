# Install rules and packages. The native build installs the program and its manual page and
# packs them as a .deb; the Windows build installs the program beside the README and the licence
# and packs them as a .zip. Versions are the project's.

set(CPACK_PACKAGE_NAME marrowby)
set(CPACK_PACKAGE_VENDOR "${MARROWBY_COMPANY}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report the hard links of a file")
set(CPACK_PACKAGE_CONTACT "${MARROWBY_COMPANY} <marrowby@example.org>")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git" "/build/" "__pycache__")

if(WIN32)
  # Flat, so that the zip unpacks to the program and its two texts; .txt opens on a double click.
  install(TARGETS marrowby RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION . RENAME README.txt)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME marrowby-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS marrowby RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
  install(FILES man/marrowby.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)

  # The package carries the page compressed and the notices where Debian looks for them; a
  # plain install does not.
  find_program(MARROWBY_GZIP gzip REQUIRED)
  set(deb_files ${CMAKE_CURRENT_BINARY_DIR}/deb)
  file(MAKE_DIRECTORY ${deb_files})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/man/marrowby.1 ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  # -n: no name or time in the header, so the same page gives the same bytes.
  execute_process(COMMAND ${MARROWBY_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/man/marrowby.1
    OUTPUT_FILE ${deb_files}/marrowby.1.gz COMMAND_ERROR_IS_FATAL ANY)

  # Debian's copyright format, with the licence's terms as its text.
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE licence)
  if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]*)")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c)\" line for the package's copyright file")
  endif()
  set(holders "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[^\n]*\n\nCopyright[^\n]*\n\n" "" terms "${licence}")
  string(STRIP "${terms}" terms)
  string(REPLACE "\n" "\n " terms "${terms}")
  string(REPLACE "\n \n" "\n .\n" terms "${terms}")
  file(WRITE ${deb_files}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: ${MARROWBY_PRODUCT}\n"
    "\n"
    "Files: *\n"
    "Copyright: ${holders}\n"
    "License: Expat\n"
    " ${terms}\n")

  # A native package's changelog, one entry for this version; the date is the build's, or
  # SOURCE_DATE_EPOCH's where that is set.
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${deb_files}/changelog
    "marrowby (${PROJECT_VERSION}) unstable; urgency=medium\n"
    "\n"
    "  * Marrowby ${PROJECT_VERSION}.\n"
    "\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}\n")
  execute_process(COMMAND ${MARROWBY_GZIP} -9nc ${deb_files}/changelog
    OUTPUT_FILE ${deb_files}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

  install(FILES ${deb_files}/marrowby.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${deb_files}/copyright ${deb_files}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/marrowby COMPONENT debian EXCLUDE_FROM_ALL)
  # Stripped as Debian strips programs: the symbols, and the compiler's notes too.
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
    --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/marrowby\"
    COMMAND_ERROR_IS_FATAL ANY)" COMPONENT debian EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL program debian)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Loaded at run time, for the names of a file on NTFS; without it the program walks.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libntfs-3g89)
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Given the path of one file, marrowby prints the file's full path, its inode\n"
    "number and how many other names the file has. It then finds each other name\n"
    "by walking the file system that holds the file, from its mount point, and\n"
    "prints it as a full path, with a progress line while it walks. Other mounts\n"
    "and symbolic links are never entered.\n"
    "\n"
    "The same program is also built for 64-bit Windows.")
endif()

include(CPack)
