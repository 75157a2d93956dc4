# The JSON library of the checker's and the probe's reports, header only
# (Debian's nlohmann-json3-dev). Its headers do not depend on the
# architecture, so a cross build whose target tree lacks the package takes
# the build machine's: only the nlohmann folder, copied into the build tree,
# so that no other header of the build machine can come in.
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  find_path(FILL_VERIFY_JSON_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH)
  if(FILL_VERIFY_JSON_INCLUDE)
    file(COPY ${FILL_VERIFY_JSON_INCLUDE}/nlohmann DESTINATION ${PROJECT_BINARY_DIR}/json)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
    target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE
      ${PROJECT_BINARY_DIR}/json)
    set(nlohmann_json_FOUND TRUE)
  endif()
endif()

# json_program(NAME CORE SOURCE...): the program NAME from SOURCE..., linked
# with the library CORE and the JSON library, static where the build asks
# for it; where the JSON header is missing, a warning and no program.
function(json_program name core)
  if(NOT nlohmann_json_FOUND)
    message(WARNING "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev): "
      "${name} is not built")
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ${core} nlohmann_json::nlohmann_json)
  if(FILL_VERIFY_STATIC)
    target_link_options(${name} PRIVATE -static)
  endif()
endfunction()
