# Builds TARGET in BUILD_DIR and succeeds only when the build fails with MARKER in
# its output.
execute_process(
  COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${TARGET}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} was built, but its build must fail with ${MARKER}")
endif()
string(FIND "${out}" "${MARKER}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the build of ${TARGET} failed without ${MARKER}:\n${out}")
endif()
message(STATUS "the build of ${TARGET} failed with ${MARKER}, as it must")
