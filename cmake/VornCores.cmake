# vorn_usable_cores(<variable> [NPROC <command>...] [LOGICAL_CORES <n>])
#
# Sets <variable> to the number of CPUs this process may use, and never to less
# than 1: what nproc prints (the CPUs of the process's affinity mask; nproc
# would also heed OMP_NUM_THREADS and OMP_THREAD_LIMIT, which are left out of
# its environment), else, when nproc is missing, fails or prints no positive
# count, the machine's number of logical cores, else 1. NPROC and LOGICAL_CORES
# stand in for nproc and for the machine's count, so that every branch can be
# checked.
function(vorn_usable_cores variable)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LOGICAL_CORES" "NPROC")
  if(NOT arg_NPROC)
    set(arg_NPROC "${CMAKE_COMMAND}" -E env --unset=OMP_NUM_THREADS --unset=OMP_THREAD_LIMIT nproc)
  endif()
  execute_process(COMMAND ${arg_NPROC} OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0 OR NOT cores MATCHES "^[1-9][0-9]*$")
    if(DEFINED arg_LOGICAL_CORES)
      set(cores "${arg_LOGICAL_CORES}")
    else()
      cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    if(NOT cores MATCHES "^[1-9][0-9]*$")
      set(cores 1)
    endif()
  endif()
  set(${variable} ${cores} PARENT_SCOPE)
endfunction()
