# Stages the package's program and lib/ (cmake -P, from the build): the
# program stripped, the listed standard-library files, and every library
# that its extension modules load beyond the C library, so that a bare
# system needs nothing but glibc. All are stripped; the RUNPATHs that
# pointed into this machine's CPython point into lib/ instead. Then
# packaging/stage.py adds the bytecode and takes the compiled-in prefix out
# of the program.
#
# Given: STAGE (the folder made afresh), STDLIB (the interpreter's library
# folder), LIST (its files to ship, one a line), PROGRAM, PYLIB
# (python3.10), PREFIXES (compiled into the program), PYTHON, STRIP.

file(REMOVE_RECURSE "${STAGE}")
set(lib "${STAGE}/lib")
set(pylib "${lib}/${PYLIB}")

file(STRINGS "${LIST}" files)
foreach(file IN LISTS files)
  get_filename_component(dir "${pylib}/${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${STDLIB}/${file}" "${pylib}/${file}")
endforeach()

file(MAKE_DIRECTORY "${STAGE}/bin")
file(COPY_FILE "${PROGRAM}" "${STAGE}/bin/tolvane")
execute_process(COMMAND "${STRIP}" --strip-all "${STAGE}/bin/tolvane" COMMAND_ERROR_IS_FATAL ANY)

file(GLOB modules "${pylib}/lib-dynload/*.so")
list(SORT modules)
# glibc is the system's: its loader and libraries must match each other.
file(GET_RUNTIME_DEPENDENCIES
  LIBRARIES ${modules}
  RESOLVED_DEPENDENCIES_VAR carried
  UNRESOLVED_DEPENDENCIES_VAR missing
  PRE_EXCLUDE_REGEXES "^ld-linux" "^lib(c|m|dl|pthread|rt|util|resolv|crypt)\\.so"
  POST_EXCLUDE_REGEXES "/ld-linux[^/]*$")
if(missing)
  message(FATAL_ERROR "packaging: these libraries were not found: ${missing}")
endif()
set(carried_names "")
foreach(dependency IN LISTS carried)
  get_filename_component(name "${dependency}" NAME)
  file(REAL_PATH "${dependency}" real)
  file(COPY_FILE "${real}" "${lib}/${name}")
  list(APPEND carried_names "${name}")
endforeach()
message(STATUS "packaging: carried for the extension modules: ${carried_names}")

# Strips `file` and points its RUNPATH at `runpath` (relative to $ORIGIN).
# A file that has no RUNPATH gets none: CMake edits the entry in place and
# cannot add one, so such a file must need nothing from lib/.
function(finish file runpath)
  execute_process(COMMAND "${STRIP}" --strip-unneeded "${file}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ_ELF "${file}" RUNPATH old_runpath RPATH old_rpath)
  if(old_runpath OR old_rpath)
    file(RPATH_SET FILE "${file}" NEW_RPATH "${runpath}")
  endif()
endfunction()

foreach(name IN LISTS carried_names)
  finish("${lib}/${name}" "$ORIGIN")
endforeach()
foreach(module IN LISTS modules)
  finish("${module}" "$ORIGIN/../..")
endforeach()

execute_process(
  COMMAND "${PYTHON}" -I "${CMAKE_CURRENT_LIST_DIR}/stage.py" "${STAGE}" bin/tolvane "${PYLIB}"
          ${PREFIXES}
  COMMAND_ERROR_IS_FATAL ANY)
