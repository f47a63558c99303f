# Install rules and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]   bin/ulvar, bin/ulvar-rescue,
#                                          share/man/man1/*.1 (uncompressed),
#                                          share/bash-completion/completions/
#   cpack -G DEB   (in BUILD)              ulvar_VERSION_ARCH.deb with the same tree under /usr
#
# The version in the man pages and the package is PROJECT_VERSION, the one
# ulvar-rescue --version prints.
include(GNUInstallDirs)

install(TARGETS ulvar ulvar-rescue RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(ULVAR_VERSION ${PROJECT_VERSION})
foreach(page ulvar.1 ulvar-rescue.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# One completion script serves both programs; bash-completion loads it by the
# name of the command being completed.
foreach(command ulvar ulvar-rescue)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/ulvar.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${command})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ulvar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ulvar developers <ulvar-devel@localhost>")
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
