# Builds TARGET in BUILD_DIR and succeeds only when that build fails with output
# matching EXPECT (a regular expression), so that an unrelated compile error
# cannot pass for the rejection under test.
#   cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=... -P expect_build_failure.cmake
foreach(var BUILD_DIR TARGET EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_build_failure: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${TARGET}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(result EQUAL 0)
  message(FATAL_ERROR "target ${TARGET} built, but its build was expected to fail")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "target ${TARGET} failed to build for another reason than '${EXPECT}':\n${output}")
endif()
message(STATUS "target ${TARGET} was rejected as expected")
