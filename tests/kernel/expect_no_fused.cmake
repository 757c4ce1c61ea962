# Disassembles the objects of a caller built with fused multiply-adds allowed.
# PROBE (the file that calls the kernel's inline functions) must hold AVX
# instructions, so that the flags really applied, and no fused multiply-add.
# OWN (the caller's own x * y + z) must hold one exactly when OWN_FUSED is ON.
#   cmake -DOBJDUMP=... -DPROBE=... -DOWN=... -DOWN_FUSED=ON|OFF -P expect_no_fused.cmake
foreach(var OBJDUMP PROBE OWN OWN_FUSED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_no_fused: ${var} is not set")
  endif()
endforeach()

set(fused_regex "[ \t]v?fn?m(add|sub)[0-9]*[sp][sd]")

function(disassemble object out)
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${object}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${object}: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

disassemble("${PROBE}" probe)
if(NOT probe MATCHES "[ \t]vmul[sp][sd]")
  message(FATAL_ERROR "${PROBE} holds no AVX multiplication: was it built with -march=haswell?")
endif()
if(probe MATCHES "${fused_regex}")
  string(REGEX MATCHALL "[^\n]*${fused_regex}[^\n]*" lines "${probe}")
  list(JOIN lines "\n" lines)
  message(FATAL_ERROR "fused multiply-adds in the kernel's inline code:\n${lines}")
endif()

disassemble("${OWN}" own)
if(own MATCHES "${fused_regex}")
  set(own_is_fused ON)
else()
  set(own_is_fused OFF)
endif()
if(NOT own_is_fused STREQUAL OWN_FUSED)
  message(FATAL_ERROR "the caller's own multiply-add: fused ${own_is_fused}, expected ${OWN_FUSED}")
endif()
