# Checks vorn_usable_cores in each of its branches, and the slot count of the
# build tree's test resource file.
#   cmake -DRESOURCE_FILE=<build tree>/vorn-test-resources.json -P usable_cores.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/VornCores.cmake")

set(echo "${CMAKE_COMMAND}" -E echo)
set(missing "${CMAKE_CURRENT_LIST_DIR}/no-such-nproc")
# Prints a count, then fails.
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/usable_cores_count" "4\n")
set(failing "${CMAKE_COMMAND}" -E cat "${CMAKE_CURRENT_BINARY_DIR}/usable_cores_count" "${missing}")

# expect_cores(<expected> <what> <arguments of vorn_usable_cores>...)
function(expect_cores expected what)
  vorn_usable_cores(cores ${ARGN})
  if(NOT cores STREQUAL expected)
    message(SEND_ERROR "${what}: ${cores} slots, expected ${expected}")
  endif()
endfunction()

expect_cores(5 "nproc prints 5" NPROC ${echo} 5 LOGICAL_CORES 6)
expect_cores(6 "nproc is missing" NPROC ${missing} LOGICAL_CORES 6)
expect_cores(6 "nproc prints 4 and fails" NPROC ${failing} LOGICAL_CORES 6)
expect_cores(6 "nproc prints 0" NPROC ${echo} 0 LOGICAL_CORES 6)
expect_cores(6 "nproc prints nothing" NPROC ${echo} LOGICAL_CORES 6)
expect_cores(6 "nproc prints no number" NPROC ${echo} 5x LOGICAL_CORES 6)
expect_cores(1 "nproc is missing, the machine's count is 0" NPROC ${missing} LOGICAL_CORES 0)

# The machine's own count, where nproc is missing.
cmake_host_system_information(RESULT logical QUERY NUMBER_OF_LOGICAL_CORES)
if(NOT logical MATCHES "^[1-9][0-9]*$")
  set(logical 1)
endif()
expect_cores(${logical} "nproc is missing, the machine's own count" NPROC ${missing})

# The real nproc, which neither OMP variable that it heeds may sway.
find_program(nproc nproc)
if(nproc)
  unset(ENV{OMP_NUM_THREADS})
  unset(ENV{OMP_THREAD_LIMIT})
  execute_process(COMMAND "${nproc}" OUTPUT_VARIABLE allowed OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{OMP_NUM_THREADS} 1000)
  expect_cores(${allowed} "nproc, with OMP_NUM_THREADS=1000")
  unset(ENV{OMP_NUM_THREADS})
  set(ENV{OMP_THREAD_LIMIT} 1)
  expect_cores(${allowed} "nproc, with OMP_THREAD_LIMIT=1")
endif()

file(READ "${RESOURCE_FILE}" resources)
string(JSON slots GET "${resources}" local 0 cores 0 slots)
if(NOT slots MATCHES "^[1-9][0-9]*$")
  message(SEND_ERROR "${RESOURCE_FILE}: ${slots} slots, expected a positive count")
endif()
