# Checks the built module file: its dynamic exports and run-time search path.
# Usage: cmake -DMODULE=<file> -P check_module_file.cmake
execute_process(COMMAND nm -D --defined-only ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected GetAPICheckTable GetAPITable gCheckTable gTable)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports are [${names}], expected [${expected}]")
endif()

execute_process(COMMAND readelf -d ${MODULE} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "R(UN)?PATH\\)[^\n]*\\[/var/packages/QeldQuarn/target/lib\\]")
  message(FATAL_ERROR "run-time search path missing:\n${dynamic}")
endif()
