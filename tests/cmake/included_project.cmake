# Configures a project of its own that turns testing on (include(CTest)) and
# includes this one with add_subdirectory, find_package barred from GoogleTest,
# and succeeds when that works and the outer build has none of this project's
# tests: they are built only when this project is the top level.
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DCXX_COMPILER=... -P included_project.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/list_tests.cmake")
foreach(var SOURCE_DIR BINARY_DIR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "included_project: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${BINARY_DIR}")
file(WRITE "${BINARY_DIR}/outer/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/list_tests.cmake")
project(outer LANGUAGES CXX)
include(CTest)
add_subdirectory(\"${SOURCE_DIR}\" vorn)
")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${BINARY_DIR}/outer" -B "${BINARY_DIR}/build" -G Ninja
          "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(NOTICE "${output}")
  message(FATAL_ERROR "a project that includes this one did not configure")
endif()
vorn_list_tests("${BINARY_DIR}/build" tests)
string(JSON count LENGTH "${tests}" tests)
if(NOT count EQUAL 0)
  message(FATAL_ERROR "the outer project has ${count} tests of this one:\n${tests}")
endif()
message(STATUS "included by another project, this one adds no tests")
