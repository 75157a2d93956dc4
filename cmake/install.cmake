# Installing the programs (fill_verify, fill_verify_check, fill_verify_probe)
# with their manual pages:
#
#   cmake --install build/release --prefix /usr/local
#
# The Debian packages are made from the static release binaries by
# scripts/release.sh, the one way to build a .deb of this project.
include(GNUInstallDirs)

# The programs of the project, each with its manual page doc/PROGRAM.1. A
# program not built here (the checker without its JSON header) is left out.
set(FILL_VERIFY_PROGRAMS fill_verify fill_verify_check fill_verify_probe)

# Each page is configured with the project's version (its footer shows it)
# and installed gzip-compressed, as Debian ships manual pages; -n leaves out
# the name and time stamp, so the same page gives the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
foreach(program IN LISTS FILL_VERIFY_PROGRAMS)
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(page ${PROJECT_BINARY_DIR}/${program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/doc/${program}.1 ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${page} > ${page}.gz
    DEPENDS ${page}
    VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
