# vorn_add_build_failure_test(<name>
#     SOURCES <file>...             the code that must not compile
#     LIBRARIES <target>...         whose headers and compile definitions it uses
#     [DEFINITIONS <name=value>...]
#     EXPECT <regex>                the diagnostic that must stop the build
#     [MATCHES <n>])                how many times it must appear (default 1)
#
# Adds an object library <name>, left out of the default build (nothing is
# linked), and a test <name> that builds it and passes only when that build
# fails with output in which EXPECT matches at least MATCHES times, so that an
# unrelated compile error cannot pass for the rejection under test. These tests
# build in the build tree and so hold one lock on it: two builds must not run in
# the same tree at once.

# The rejection of a singular matrix literal: both compilers name the
# non-constexpr function reached during constant evaluation, once per literal.
set(VORN_SINGULAR_LITERAL_DIAGNOSTIC "non-[^ ]*constexpr[^ ]* function[^\n]*matrix_literal_is_singular")

function(vorn_add_build_failure_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPECT;MATCHES" "SOURCES;LIBRARIES;DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES OR NOT arg_EXPECT)
    message(FATAL_ERROR "vorn_add_build_failure_test(${name}): needs SOURCES and EXPECT; "
                        "unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED arg_MATCHES)
    set(arg_MATCHES 1)
  endif()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  vorn_add_test(${name} "${CMAKE_COMMAND}" -DBUILD_DIR=${CMAKE_BINARY_DIR} -DTARGET=${name}
                "-DEXPECT=${arg_EXPECT}" -DMATCHES=${arg_MATCHES}
                -P "${PROJECT_SOURCE_DIR}/cmake/expect_build_failure.cmake")
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK vorn_build_tree)
endfunction()
