# Installing the tool and its manual page, and a Debian package of the same.
#
#   cmake --install build/release --prefix /usr/local
#   (cd build/release && cpack)        # fill-verify_<version>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS fill_verify RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The page is installed gzip-compressed, as Debian ships manual pages; -n
# leaves out the name and time stamp, so the same page gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(FILL_VERIFY_MAN_PAGE ${PROJECT_SOURCE_DIR}/doc/fill_verify.1)
set(FILL_VERIFY_MAN_PAGE_GZ ${PROJECT_BINARY_DIR}/fill_verify.1.gz)
add_custom_command(OUTPUT ${FILL_VERIFY_MAN_PAGE_GZ}
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${FILL_VERIFY_MAN_PAGE} > ${FILL_VERIFY_MAN_PAGE_GZ}
  DEPENDS ${FILL_VERIFY_MAN_PAGE}
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${FILL_VERIFY_MAN_PAGE_GZ})
install(FILES ${FILL_VERIFY_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The .deb: installs under /usr, its Depends worked out by dpkg-shlibdeps
# (package dpkg-dev) from the libraries the binary links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME fill-verify)
set(CPACK_PACKAGE_CONTACT
  "fill_verify maintainers <maintainers@users.noreply.c-seed-3a1105e7.example>"
  CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "write a reproducible pattern to storage and verify it")
# The long description, in lines short enough for a package listing.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "fill_verify writes a reproducible pseudo-random pattern into a file or\n"
  "block device, a given number of megabytes or until the file system is\n"
  "full, drops the page cache, reads the data back and compares it with the\n"
  "regenerated pattern. It ends with RESULT:PASS (exit status 0) or\n"
  "RESULT:FAIL (exit status 255). It catches storage that loses, corrupts or\n"
  "invents data: counterfeit capacity, dropped writes, bit flips, I/O errors.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
