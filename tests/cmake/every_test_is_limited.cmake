# Succeeds when every test of the build tree BUILD_DIR has the time limit
# TIMEOUT_S and claims one slot of the CPU resource, as every test of the
# project must.
#   cmake -DBUILD_DIR=... -DTIMEOUT_S=... -P every_test_is_limited.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR TIMEOUT_S)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "every_test_is_limited: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${BUILD_DIR}" --show-only=json-v1
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ctest could not list the tests: ${errors}")
endif()
string(JSON count LENGTH "${listing}" tests)
if(count EQUAL 0)
  message(FATAL_ERROR "no tests listed")
endif()
set(unlimited "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${listing}" tests ${i} name)
  string(JSON nprops ERROR_VARIABLE no_props LENGTH "${listing}" tests ${i} properties)
  set(timeout "")
  set(slots "")
  if(NOT no_props AND nprops GREATER 0)
    math(EXPR plast "${nprops} - 1")
    foreach(j RANGE ${plast})
      string(JSON pname GET "${listing}" tests ${i} properties ${j} name)
      if(pname STREQUAL "TIMEOUT")
        string(JSON timeout GET "${listing}" tests ${i} properties ${j} value)
      elseif(pname STREQUAL "RESOURCE_GROUPS")
        string(JSON slots GET "${listing}" tests ${i} properties ${j} value)
      endif()
    endforeach()
  endif()
  # ctest lists the limit as a real number (120.0) and each slot claim as a
  # requirement of a type with a count.
  if(NOT timeout MATCHES "^${TIMEOUT_S}(\\.0*)?$" OR NOT slots MATCHES "\"\\.type\" *: *\"cores\"")
    string(APPEND unlimited "  ${name}: TIMEOUT '${timeout}', RESOURCE_GROUPS '${slots}'\n")
  endif()
endforeach()
if(NOT unlimited STREQUAL "")
  message(FATAL_ERROR "tests without the time limit of ${TIMEOUT_S} s or a CPU slot:\n${unlimited}")
endif()
message(STATUS "all ${count} tests have the time limit of ${TIMEOUT_S} s and a CPU slot")
