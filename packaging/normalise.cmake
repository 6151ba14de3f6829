# Run by CPack after it has written the archive: names the sealed header
# that the package carries, then writes the archive again the same way on
# every build (packaging/normalise.py).

# Its fingerprint, as tolvane-seal printed it when it sealed.
execute_process(
  COMMAND "${CPACK_TOLVANE_SEAL}" --fingerprint "${CPACK_TOLVANE_SOURCE}/story/sealed.h"
  OUTPUT_VARIABLE _tolvane_print OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "tolvane: fingerprint of the sealed header: ${_tolvane_print}")

# The archive's times are the last commit's: a header sealed since then
# gives a package that no commit builds again.
execute_process(
  COMMAND git -C "${CPACK_TOLVANE_SOURCE}" status --porcelain -- story/sealed.h
  RESULT_VARIABLE _tolvane_git OUTPUT_VARIABLE _tolvane_changed ERROR_QUIET)
if(NOT _tolvane_git STREQUAL "0")
  message(STATUS "tolvane: no git commit to compare story/sealed.h with")
elseif(_tolvane_changed)
  message(WARNING "tolvane: story/sealed.h differs from the last commit's, so no commit "
                  "builds this package again: commit story/sealed.h, then build the package "
                  "again")
endif()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND "${CPACK_TOLVANE_PYTHON}" -I "${CPACK_TOLVANE_NORMALISE}" "${archive}"
            --source "${CPACK_TOLVANE_SOURCE}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
