# What every test of the project gets: a time limit, and one of the machine's
# cores.
#
# CTest runs one test at a time unless it is given a number of jobs, and a
# preset can only give a fixed number. So the test presets give a high ceiling,
# and every test claims one slot of the resource `cores`, which has a slot for
# each CPU that the configuring process may use, and at least one (see
# VornCores.cmake): as many tests run at once as there are CPUs to run them, on
# any machine. The resource file is written when the build tree is configured
# and named in the tree's CTest files, so `ctest` run by hand in the build tree
# (with -j) gets the same limit.

# Seconds. The slowest test takes about 20 s under the sanitizers on a loaded
# machine; a test that runs this long hangs.
set(VORN_TEST_TIMEOUT 120)
set(vorn_test_properties TIMEOUT ${VORN_TEST_TIMEOUT} RESOURCE_GROUPS cores:1)

include("${CMAKE_CURRENT_LIST_DIR}/VornCores.cmake")
vorn_usable_cores(vorn_cores)
set(vorn_resource_file "${CMAKE_BINARY_DIR}/vorn-test-resources.json")
file(CONFIGURE OUTPUT "${vorn_resource_file}" CONTENT
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"cores\": [{\"id\": \"0\", \"slots\": @vorn_cores@}]}]}\n"
  @ONLY)
set(CTEST_RESOURCE_SPEC_FILE "${vorn_resource_file}")

# gtest_discover_tests with the defaults above; the arguments after the target
# are gtest_discover_tests' own (TEST_PREFIX, ...).
function(vorn_discover_tests target)
  gtest_discover_tests(${target} ${ARGN} DISCOVERY_TIMEOUT 60 PROPERTIES ${vorn_test_properties})
endfunction()

# add_test(NAME <name> COMMAND <command>...) with the defaults above.
function(vorn_add_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES ${vorn_test_properties})
endfunction()
