# vorn_list_tests(<build dir> <variable>): the JSON listing of the tests of a
# build tree, as `ctest --show-only=json-v1` gives it; fails the script when
# ctest cannot list them.
function(vorn_list_tests build_dir out)
  execute_process(
    COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${build_dir}" --show-only=json-v1
    RESULT_VARIABLE result
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ctest could not list the tests of ${build_dir}: ${errors}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()
