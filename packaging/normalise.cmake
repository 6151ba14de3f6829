# Run by CPack after it has written the archive: writes it again the same
# way on every build (packaging/normalise.py).
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND "${CPACK_TOLVANE_PYTHON}" -I "${CPACK_TOLVANE_NORMALISE}" "${archive}"
            --source "${CPACK_TOLVANE_SOURCE}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
