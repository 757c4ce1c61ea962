# Configures the project with the `checks` preset into BINARY_DIR (emptied
# first), find_package barred from GoogleTest, and succeeds when that works and
# the build tree has vorn_checks and nothing that uses GoogleTest.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -P configure_without_gtest.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "configure_without_gtest: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${BINARY_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" --preset checks -B "${BINARY_DIR}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(NOTICE "${output}")
  message(FATAL_ERROR "the checks preset did not configure without GoogleTest")
endif()

file(READ "${BINARY_DIR}/build.ninja" ninja)
if(NOT ninja MATCHES "\nbuild vorn_checks: ")
  message(FATAL_ERROR "the checks preset's build tree has no vorn_checks")
endif()
string(TOLOWER "${ninja}" ninja)
string(FIND "${ninja}" "gtest" gtest_at)
if(NOT gtest_at EQUAL -1)
  message(FATAL_ERROR "the checks preset's build tree uses GoogleTest")
endif()
message(STATUS "the checks preset configures without GoogleTest")
