# Fails unless PLUGIN's dynamic symbol table defines exactly the plug-in's
# operations, its manager and its six section builders (besides the
# linker's own section markers).
execute_process(COMMAND nm -D --defined-only --format=posix ${PLUGIN}
  OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(found "")
foreach(line ${lines})
  string(REGEX MATCH "^[^ ]+" name "${line}")
  # AddressSanitizer adds an __odr_asan marker for every exported variable.
  if(name AND NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start|__odr_asan\\..*)$")
    list(APPEND found ${name})
  endif()
endforeach()
list(SORT found)
set(expected add_platform_dimm add_platform_ethernet add_platform_fc add_platform_ntb add_platform_sas
  add_platform_sensors plugin snapshot_manager_ops)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
