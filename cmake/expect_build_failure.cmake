# Builds TARGET in BUILD_DIR and succeeds only when that build fails with output
# in which EXPECT (a regular expression) matches at least MATCHES times (default
# 1), so that an unrelated compile error cannot pass for the rejection under test.
#   cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=... [-DMATCHES=n] -P expect_build_failure.cmake
foreach(var BUILD_DIR TARGET EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_build_failure: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED MATCHES)
  set(MATCHES 1)
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${TARGET}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(result EQUAL 0)
  message(FATAL_ERROR "target ${TARGET} built, but its build was expected to fail")
endif()
string(REGEX MATCHALL "${EXPECT}" found "${output}")
list(LENGTH found count)
if(count LESS MATCHES)
  message(FATAL_ERROR "target ${TARGET} failed to build, but '${EXPECT}' appears ${count} times, "
                      "not ${MATCHES}:\n${output}")
endif()
message(STATUS "target ${TARGET} was rejected as expected")
