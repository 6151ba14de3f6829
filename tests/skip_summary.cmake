# A passing suite's output stays hidden in CTest, and with it every case
# that skipped for want of a tool or a permission. So each ctest run ends
# with a list of the skipped cases and why: before the tests, CTest's custom
# command clears the suites' records in RECORDS; after them, it prints them
# (harness/skips.py), with NOTES on suites that the configure step left out.
function(tolvane_skip_summary python records)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../harness/skips.py")
  cmake_path(NORMAL_PATH script)
  set(clear "\"${python}\" -I -B \"${script}\" clear \"${records}\"")
  set(summary "\"${python}\" -I -B \"${script}\" summary \"${records}\"")
  foreach(note IN LISTS ARGN)
    string(APPEND summary " \"${note}\"")
  endforeach()
  # Read by ctest from the top of the build folder.
  file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
       "set(CTEST_CUSTOM_PRE_TEST [==[${clear}]==])\n"
       "set(CTEST_CUSTOM_POST_TEST [==[${summary}]==])\n")
endfunction()
