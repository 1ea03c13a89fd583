# Locates a Python 2.7 interpreter that runs, and its headers.
# Sets PYTHON2_EXECUTABLE and PYTHON2_INCLUDE_DIR.

function(_crawlspan_python_runs candidate result)
  execute_process(COMMAND "${candidate}" -c "import sys; sys.exit(sys.version_info[:2] != (2, 7))"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(_candidates)
if(Python2_EXECUTABLE)
  list(APPEND _candidates "${Python2_EXECUTABLE}")
endif()
if(DEFINED ENV{PYTHON2} AND NOT "$ENV{PYTHON2}" STREQUAL "")
  list(APPEND _candidates "$ENV{PYTHON2}")
endif()
find_program(_python27_on_path python2.7)
if(_python27_on_path)
  list(APPEND _candidates "${_python27_on_path}")
endif()
execute_process(COMMAND pyenv root OUTPUT_VARIABLE _pyenv_root
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _pyenv_root AND DEFINED ENV{HOME})
  set(_pyenv_root "$ENV{HOME}/.pyenv")
endif()
if(_pyenv_root)
  list(APPEND _candidates "${_pyenv_root}/versions/2.7.18/bin/python2.7")
endif()

set(PYTHON2_EXECUTABLE "")
foreach(c ${_candidates})
  _crawlspan_python_runs("${c}" ok)
  if(ok)
    set(PYTHON2_EXECUTABLE "${c}")
    break()
  endif()
endforeach()
if(NOT PYTHON2_EXECUTABLE)
  message(FATAL_ERROR "No Python 2.7 interpreter that runs was found (tried: ${_candidates}). "
                      "Set PYTHON2 or Python2_EXECUTABLE.")
endif()
execute_process(COMMAND "${PYTHON2_EXECUTABLE}" -c
                "import sysconfig; print(sysconfig.get_paths()['include'])"
                OUTPUT_VARIABLE PYTHON2_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${PYTHON2_INCLUDE_DIR}/Python.h")
  message(FATAL_ERROR "Python.h not found under ${PYTHON2_INCLUDE_DIR}")
endif()
message(STATUS "Python 2.7: ${PYTHON2_EXECUTABLE} (headers ${PYTHON2_INCLUDE_DIR})")
