# What players get: the program with its interpreter library and the part of
# the standard library that it loads, in one folder that runs from wherever
# it is unpacked. `cmake --install` and the TGZ package share these rules,
# and nothing but the shipped program is installed.

if(WIN32)
  # The Windows package (the program beside python310.dll and its library)
  # is not written yet.
  return()
endif()

# The program finds libpython beside itself; the interpreter then finds its
# library from the program's location (its landmark lib/python3.10/os.py).
set_target_properties(tolvane PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
install(TARGETS tolvane RUNTIME DESTINATION bin)

# The interpreter library under its run-time name, stripped at build time.
set(_tolvane_soname "libpython${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}.so.1.0")
set(_tolvane_stripped "${CMAKE_CURRENT_BINARY_DIR}/packaging/${_tolvane_soname}")
add_custom_command(
  OUTPUT "${_tolvane_stripped}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/packaging"
  COMMAND ${CMAKE_STRIP} --strip-unneeded -o "${_tolvane_stripped}" $<TARGET_FILE:Python3::Python>
  DEPENDS $<TARGET_FILE:Python3::Python>
  COMMENT "Stripping ${_tolvane_soname} for the package"
  VERBATIM)
add_custom_target(tolvane_libpython ALL DEPENDS "${_tolvane_stripped}")
install(FILES "${_tolvane_stripped}" DESTINATION lib
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The standard-library subset, listed in packaging/stdlib.txt.
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -I -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])"
  OUTPUT_VARIABLE _tolvane_stdlib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(_tolvane_pylib "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_SOURCE_DIR}/packaging/stdlib.txt")
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/stdlib.txt" _tolvane_patterns
     REGEX "^[^#]")
foreach(_pattern IN LISTS _tolvane_patterns)
  string(STRIP "${_pattern}" _pattern)
  file(GLOB _files RELATIVE "${_tolvane_stdlib}" "${_tolvane_stdlib}/${_pattern}")
  if(NOT _files)
    message(FATAL_ERROR "packaging/stdlib.txt: '${_pattern}' matches nothing in ${_tolvane_stdlib}")
  endif()
  foreach(_file IN LISTS _files)
    get_filename_component(_dir "${_file}" DIRECTORY)
    install(FILES "${_tolvane_stdlib}/${_file}" DESTINATION "${_tolvane_pylib}/${_dir}")
  endforeach()
endforeach()

install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/README.txt" DESTINATION .)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME
    "tolvane-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
