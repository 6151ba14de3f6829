# Locates CPython 3.10 with its shared library: an explicit Python3_EXECUTABLE,
# else a working python3.10 on PATH, else the newest 3.10 that pyenv has.
# What is cached is the interpreter itself, never a launcher such as a pyenv
# shim, whose answer depends on the environment of the moment.

# Sets `out` to the real path of the interpreter behind `exe` when it is a
# usable 3.10, else to the empty string. Only POSIX builds link the program
# against a shared libpython that has to be tested for; Windows always has it.
function(_tolvane_usable exe out)
  if(WIN32)
    set(shared_test "True")
  else()
    set(shared_test "sysconfig.get_config_var('Py_ENABLE_SHARED')")
  endif()
  execute_process(
    COMMAND "${exe}" -c "import os, sys, sysconfig; ok = sys.version_info[:2] == (3, 10) and ${shared_test}; print(os.path.realpath(sys.executable) if ok else '')"
    RESULT_VARIABLE rc OUTPUT_VARIABLE real OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND real)
    file(TO_CMAKE_PATH "${real}" real)
    set(${out} "${real}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(Python3_EXECUTABLE)
  _tolvane_usable("${Python3_EXECUTABLE}" _real)
  if(_real)
    set(Python3_EXECUTABLE "${_real}")
  endif()
endif()

if(NOT Python3_EXECUTABLE)
  find_program(_tolvane_py310 python3.10)
  if(_tolvane_py310)
    _tolvane_usable("${_tolvane_py310}" _real)
    if(_real)
      set(Python3_EXECUTABLE "${_real}")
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
        _tolvane_usable("${_exe}" _real)
        if(_real)
          set(Python3_EXECUTABLE "${_real}")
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
