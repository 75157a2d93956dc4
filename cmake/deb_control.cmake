# Writes the control file of a release package (scripts/release.sh) from the
# package settings in cmake/install.cmake, as a configured build tree keeps
# them in its CPackConfig.cmake:
#
#   cmake -D CPACK_CONFIG=BUILD/CPackConfig.cmake -D ARCHITECTURE=arm64 \
#         -D INSTALLED_SIZE=KIB -D OUTPUT=STAGE/DEBIAN/control -P cmake/deb_control.cmake
#
# The release binaries are static: the package depends on nothing.
foreach(variable CPACK_CONFIG ARCHITECTURE INSTALLED_SIZE OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "deb_control.cmake needs -D ${variable}=...")
  endif()
endforeach()
include(${CPACK_CONFIG})

# The long description: each line indented by one blank, an empty line as " .".
string(REPLACE "\n\n" "\n.\n" description "${CPACK_PACKAGE_DESCRIPTION}")
string(REPLACE "\n" "\n " description "${description}")

file(WRITE ${OUTPUT}
  "Package: ${CPACK_PACKAGE_NAME}\n"
  "Version: ${CPACK_PACKAGE_VERSION}\n"
  "Architecture: ${ARCHITECTURE}\n"
  "Maintainer: ${CPACK_PACKAGE_CONTACT}\n"
  "Installed-Size: ${INSTALLED_SIZE}\n"
  "Section: ${CPACK_DEBIAN_PACKAGE_SECTION}\n"
  "Priority: ${CPACK_DEBIAN_PACKAGE_PRIORITY}\n"
  "Description: ${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n"
  " ${description}\n")
