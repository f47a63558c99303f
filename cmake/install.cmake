# Install rules and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]   bin/ulvar, bin/ulvar-rescue,
#                                          share/man/man1/*.1 (uncompressed),
#                                          share/bash-completion/completions/
#   cpack -G DEB   (in BUILD)              ulvar_VERSION_ARCH.deb with the same tree under /usr,
#                                          but the pages as share/man/man1/*.1.gz, and
#                                          share/doc/ulvar/copyright and changelog.gz,
#                                          as Debian policy wants them
#
# The version in the man pages and the package is PROJECT_VERSION, the one
# ulvar-rescue --version prints. The package's files come in two install
# components: "main" (everything cmake --install puts in place) and "deb"
# (left out of a plain install), and the package takes "main" without the
# plain pages, and "deb".
include(GNUInstallDirs)

set(ULVAR_MAINTAINER "ulvar maintainers <maintainers@users.noreply.c-seed-f36f81f6.example>"
    CACHE STRING "The Maintainer of the Debian package, and of its changelog entry")
find_program(ULVAR_GZIP gzip)

install(TARGETS ulvar ulvar-rescue RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT main)

set(ULVAR_VERSION ${PROJECT_VERSION})
set(ULVAR_PACKAGE_FILES)
foreach(page ulvar.1 ulvar-rescue.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT plain_pages)
  list(APPEND ULVAR_PACKAGE_FILES ${PROJECT_BINARY_DIR}/package/${page}.gz)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/package/changelog @ONLY)
list(APPEND ULVAR_PACKAGE_FILES ${PROJECT_BINARY_DIR}/package/changelog.gz)

# One completion script serves both programs; bash-completion loads it by the
# name of the command being completed.
foreach(command ulvar ulvar-rescue)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/ulvar.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${command} COMPONENT main)
endforeach()

# The package's compressed files: gzip -9n, so that they carry no time and
# the package is the same bytes from the same sources.
if(ULVAR_GZIP)
  foreach(file ${ULVAR_PACKAGE_FILES})
    get_filename_component(name ${file} NAME_WLE)
    if(name STREQUAL "changelog")
      set(plain ${PROJECT_BINARY_DIR}/package/changelog)
    else()
      set(plain ${PROJECT_BINARY_DIR}/man/${name})
    endif()
    add_custom_command(OUTPUT ${file}
                       COMMAND ${ULVAR_GZIP} -9n -c ${plain} > ${file}
                       DEPENDS ${plain} VERBATIM)
  endforeach()
  add_custom_target(ulvar_package_files ALL DEPENDS ${ULVAR_PACKAGE_FILES})
  install(FILES ${PROJECT_BINARY_DIR}/package/ulvar.1.gz ${PROJECT_BINARY_DIR}/package/ulvar-rescue.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/package/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ULVAR_MAINTAINER}")
# One package of the components it ships.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL main deb)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "archiver whose archives survive damage")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"ulvar packs a file or a directory tree into one .ulvr archive. Every file
passes through lzip compression, a CRC-16, an inner BCH code for scattered bit
errors, an outer Reed-Solomon code for damaged bytes and a SHA-256 that is the
last word on every restored file. ulvar-rescue adds a recovery record beside
the archive, which restores it byte for byte after zeroed sectors, bursts and
truncation, and salvages the intact entries of a damaged archive.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The runtime dependencies (lzlib's liblz1 among them) come from the linked
# libraries through dpkg-shlibdeps; without it they are stated by hand.
find_program(ULVAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ULVAR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "liblz1, libstdc++6, libgcc-s1, libc6")
endif()
include(CPack)
