# Locates CPython 3.10 with its shared library: an explicit Python3_EXECUTABLE,
# else a working python3.10 on PATH, else the newest 3.10 that pyenv has.
function(_tolvane_usable exe out)
  execute_process(COMMAND "${exe}" -c "import sys, sysconfig; sys.exit(0 if sys.version_info[:2] == (3, 10) and sysconfig.get_config_var('Py_ENABLE_SHARED') else 1)"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(NOT Python3_EXECUTABLE)
  find_program(_tolvane_py310 python3.10)
  if(_tolvane_py310)
    _tolvane_usable("${_tolvane_py310}" _ok)
    if(_ok)
      set(Python3_EXECUTABLE "${_tolvane_py310}")
    endif()
  endif()
endif()

if(NOT Python3_EXECUTABLE)
  find_program(_tolvane_pyenv pyenv)
  if(_tolvane_pyenv)
    execute_process(COMMAND "${_tolvane_pyenv}" root OUTPUT_VARIABLE _root OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${_tolvane_pyenv}" versions --bare OUTPUT_VARIABLE _versions ERROR_QUIET)
    string(REGEX MATCHALL "3\\.10\\.[0-9]+" _candidates "${_versions}")
    list(SORT _candidates COMPARE NATURAL ORDER DESCENDING)
    foreach(_v IN LISTS _candidates)
      set(_exe "${_root}/versions/${_v}/bin/python3.10")
      if(EXISTS "${_exe}")
        _tolvane_usable("${_exe}" _ok)
        if(_ok)
          set(Python3_EXECUTABLE "${_exe}")
          break()
        endif()
      endif()
    endforeach()
  endif()
endif()

if(NOT Python3_EXECUTABLE)
  message(FATAL_ERROR
    "CPython 3.10 built with its shared library was not found: put a working "
    "python3.10 on PATH, install one with pyenv (pyenv install 3.10), or pass "
    "-DPython3_EXECUTABLE=/path/to/python3.10.")
endif()

set(Python3_EXECUTABLE "${Python3_EXECUTABLE}" CACHE FILEPATH "CPython 3.10 interpreter" FORCE)
find_package(Python3 3.10 EXACT REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
message(STATUS "tolvane: CPython ${Python3_VERSION} at ${Python3_EXECUTABLE}")
