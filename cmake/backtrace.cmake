# libbacktrace ships with g++: its library is on g++'s (and clang's) library
# path, its header only on g++'s include path. For other compilers, point a
# build-tree include directory at g++'s copy of the header.
add_library(vorn_backtrace INTERFACE)
target_link_libraries(vorn_backtrace INTERFACE backtrace)

include(CheckIncludeFileCXX)
check_include_file_cxx(backtrace.h VORN_HAVE_BACKTRACE_H)
if(NOT VORN_HAVE_BACKTRACE_H)
  execute_process(COMMAND gcc -print-file-name=include
                  OUTPUT_VARIABLE vorn_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${vorn_gcc_include}/backtrace.h")
    message(FATAL_ERROR "backtrace.h not found: libbacktrace comes with g++, install g++")
  endif()
  set(vorn_bt_dir "${CMAKE_BINARY_DIR}/libbacktrace-include")
  file(MAKE_DIRECTORY "${vorn_bt_dir}")
  file(CREATE_LINK "${vorn_gcc_include}/backtrace.h" "${vorn_bt_dir}/backtrace.h" SYMBOLIC)
  target_include_directories(vorn_backtrace SYSTEM INTERFACE "${vorn_bt_dir}")
endif()
