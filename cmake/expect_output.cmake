# Runs PROGRAM with standard output and standard error on pipes, and succeeds
# only when it exits with EXPECTED_STATUS (default 0), leaves standard output
# empty and writes to standard error exactly the bytes of the file
# EXPECTED_STDERR. On a difference it names the first line that differs.
#   cmake -DPROGRAM=... -DEXPECTED_STDERR=... [-DEXPECTED_STATUS=n] -P expect_output.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var PROGRAM EXPECTED_STDERR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_output: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED EXPECTED_STATUS)
  set(EXPECTED_STATUS 0)
endif()

file(READ "${EXPECTED_STDERR}" expected)
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)

set(problems "")
if(NOT "${status}" STREQUAL "${EXPECTED_STATUS}")
  string(APPEND problems "exit status ${status}, expected ${EXPECTED_STATUS}\n")
endif()
if(NOT "${output}" STREQUAL "")
  string(APPEND problems "standard output is not empty:\n${output}\n")
endif()

# The first line that differs, each with its line end: a missing or extra line
# end at the end of the output counts as a difference too.
if(NOT "${error}" STREQUAL "${expected}")
  set(line 1)
  set(expected_rest "${expected}")
  set(actual_rest "${error}")
  while(TRUE)
    foreach(side expected actual)
      string(FIND "${${side}_rest}" "\n" end)
      if(end EQUAL -1)
        set(${side}_line "${${side}_rest}")
        set(${side}_rest "")
      else()
        math(EXPR end "${end} + 1")
        string(SUBSTRING "${${side}_rest}" 0 ${end} ${side}_line)
        string(SUBSTRING "${${side}_rest}" ${end} -1 ${side}_rest)
      endif()
      if("${${side}_line}" STREQUAL "")
        set(${side}_shown "(end of output)")
      else()
        string(REPLACE "\n" "\\n" ${side}_shown "${${side}_line}")
        set(${side}_shown "\"${${side}_shown}\"")
      endif()
    endforeach()
    if(NOT "${expected_line}" STREQUAL "${actual_line}")
      break()
    endif()
    math(EXPR line "${line} + 1")
  endwhile()
  string(APPEND problems "standard error differs from ${EXPECTED_STDERR} at line ${line}:\n"
                         "  expected ${expected_shown}\n"
                         "  actual   ${actual_shown}\n"
                         "whole standard error:\n${error}")
endif()

# The details go out as they are; the error message alone would be reflowed.
if(NOT problems STREQUAL "")
  message(NOTICE "${PROGRAM}: ${problems}")
  message(FATAL_ERROR "${PROGRAM} did not give the expected result")
endif()
