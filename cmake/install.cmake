# Installing the tool and the checker with their manual pages, and a Debian
# package of the same.
#
#   cmake --install build/release --prefix /usr/local
#   (cd build/release && cpack)        # fill-verify_<version>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS fill_verify RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET fill_verify_check)
  install(TARGETS fill_verify_check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET fill_verify_probe)
  install(TARGETS fill_verify_probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The page is installed gzip-compressed, as Debian ships manual pages; -n
# leaves out the name and time stamp, so the same page gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
# man_page TARGET NAME: doc/NAME.1, gzipped into the build tree by the
# target TARGET and installed.
function(man_page target name)
  set(page ${PROJECT_SOURCE_DIR}/doc/${name}.1)
  set(page_gz ${PROJECT_BINARY_DIR}/${name}.1.gz)
  add_custom_command(OUTPUT ${page_gz}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${page} > ${page_gz}
    DEPENDS ${page}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${page_gz})
  install(FILES ${page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
man_page(man_page fill_verify)
if(TARGET fill_verify_check)
  man_page(man_page_check fill_verify_check)
endif()
if(TARGET fill_verify_probe)
  man_page(man_page_probe fill_verify_probe)
endif()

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
  "invents data: counterfeit capacity, dropped writes, bit flips, I/O errors.\n"
  "fill_verify_check reads such a file or device later, without writing, and\n"
  "classifies every 4 KiB block as ok, misplaced (with where it belongs),\n"
  "blank, corrupt or unreadable, and estimates the real capacity of storage\n"
  "that wraps around.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
