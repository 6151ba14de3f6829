# What players get: the program with the interpreter linked in and the part
# of the standard library that it loads, in one folder that runs from wherever
# it is unpacked. `cmake --install` and the TGZ package share these rules,
# and nothing but the shipped program is installed.

if(WIN32)
  # The Windows package (the program beside python310.dll and its library)
  # is not written yet.
  return()
endif()

# The program carries the interpreter and C++'s runtime linked in (see
# tolvane_program) and has no RUNPATH: it loads the system's libraries
# only. The interpreter finds its library from the program's location (its
# landmark lib/python3.10/os.py). The program is installed as staged:
# stripped, with the build machine's prefix overwritten.
install(PROGRAMS "${CMAKE_CURRENT_BINARY_DIR}/packaging/stage/bin/tolvane" DESTINATION bin)

# The program and everything under lib/ are staged at build time by
# packaging/stage.cmake: the standard-library subset listed in
# packaging/stdlib.txt with its bytecode, the libraries that its extension
# modules need beyond the C library, all stripped, their RUNPATHs pointing
# into lib/.
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -I -c "import sysconfig as s; print(s.get_paths()['stdlib'])"
  OUTPUT_VARIABLE _tolvane_stdlib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_SOURCE_DIR}/packaging/stdlib.txt")
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/stdlib.txt" _tolvane_patterns
     REGEX "^[^#]")
set(_tolvane_files "")
foreach(_pattern IN LISTS _tolvane_patterns)
  string(STRIP "${_pattern}" _pattern)
  file(GLOB _files RELATIVE "${_tolvane_stdlib}" "${_tolvane_stdlib}/${_pattern}")
  if(NOT _files)
    message(FATAL_ERROR "packaging/stdlib.txt: '${_pattern}' matches nothing in ${_tolvane_stdlib}")
  endif()
  list(APPEND _tolvane_files ${_files})
endforeach()
list(REMOVE_DUPLICATES _tolvane_files)
list(SORT _tolvane_files)
set(_tolvane_list "${CMAKE_CURRENT_BINARY_DIR}/packaging/stdlib-files.txt")
string(REPLACE ";" "\n" _tolvane_lines "${_tolvane_files}")
file(CONFIGURE OUTPUT "${_tolvane_list}" CONTENT "${_tolvane_lines}\n" @ONLY)
list(TRANSFORM _tolvane_files PREPEND "${_tolvane_stdlib}/" OUTPUT_VARIABLE _tolvane_sources)

set(_tolvane_version "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
set(_tolvane_stage "${CMAKE_CURRENT_BINARY_DIR}/packaging/stage")
set(_tolvane_stamp "${CMAKE_CURRENT_BINARY_DIR}/packaging/stage.stamp")
add_custom_command(
  OUTPUT "${_tolvane_stamp}"
  COMMAND ${CMAKE_COMMAND}
          "-DSTAGE=${_tolvane_stage}" "-DSTDLIB=${_tolvane_stdlib}" "-DLIST=${_tolvane_list}"
          "-DPROGRAM=$<TARGET_FILE:tolvane>" "-DPREFIXES=${tolvane_python_prefixes}"
          "-DPYLIB=python${_tolvane_version}"
          "-DPYTHON=${Python3_EXECUTABLE}" "-DSTRIP=${CMAKE_STRIP}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/packaging/stage.cmake"
  COMMAND ${CMAKE_COMMAND} -E touch "${_tolvane_stamp}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/stage.cmake"
          "${CMAKE_CURRENT_SOURCE_DIR}/packaging/stage.py"
          "${_tolvane_list}" tolvane ${_tolvane_sources}
  COMMENT "Staging the program and the interpreter's library for the package"
  VERBATIM)
add_custom_target(tolvane_stage ALL DEPENDS "${_tolvane_stamp}")
install(DIRECTORY "${_tolvane_stage}/lib" DESTINATION .
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                              GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/packaging/README.txt" DESTINATION .)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME
    "tolvane-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Stripping is the staging's own (above).
set(CPACK_STRIP_FILES OFF)
# CPack's archive carries this machine's owners and times: it is written
# again with sorted entries, owner root, times from SOURCE_DATE_EPOCH or the
# last commit, and no time in its gzip header, so that a package shows
# which source it was built from.
set(CPACK_TOLVANE_PYTHON "${Python3_EXECUTABLE}")
set(CPACK_TOLVANE_NORMALISE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/normalise.py")
set(CPACK_TOLVANE_SOURCE "${CMAKE_CURRENT_SOURCE_DIR}")
# The package step also names the sealed header that the package carries by
# its fingerprint, which the sealing tool computes, and says when that
# header is not the last commit's.
set(CPACK_TOLVANE_SEAL "${CMAKE_CURRENT_BINARY_DIR}/tolvane-seal")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/normalise.cmake")
# CPack writes the values as they are set here, so that the regular
# expressions below reach it with their backslashes.
set(CPACK_VERBATIM_VARIABLES ON)
# Every archive goes into the build folder, wherever cpack is run from:
# never into the source tree, where the next source archive would take it.
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
# The source archive (cmake --build build --target package_source) is one
# .tar.gz, written again reproducibly as the package is (normalise.cmake),
# and holds what git holds: never the author's trapdoor or plaintext, nor a
# build folder (this one, wherever it is, and the build* folders that
# .gitignore names).
function(tolvane_as_regex text out)
  string(REGEX REPLACE "([][+.*()^$?|\\\\{}])" "\\\\\\1" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
tolvane_as_regex("${CMAKE_CURRENT_SOURCE_DIR}" _tolvane_source_regex)
tolvane_as_regex("${CMAKE_CURRENT_BINARY_DIR}" _tolvane_binary_regex)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES
    "/\\.git/" "/\\.git$" "/CVS/" "/\\.svn/" "/\\.bzr/" "/\\.hg/" "\\.swp$" "/__pycache__/"
    "\\.trapdoor$"
    "^${_tolvane_source_regex}/message\\.txt$"
    "^${_tolvane_source_regex}/build[^/]*/"
    "^${_tolvane_binary_regex}/")
include(CPack)
