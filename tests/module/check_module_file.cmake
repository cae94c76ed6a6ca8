# Checks the built module file: its dynamic exports and run-time search path.
# readelf reads the ELF of any target, so cross builds check theirs too.
# Usage: cmake -DMODULE=<file> -P check_module_file.cmake
execute_process(COMMAND readelf --dyn-syms --wide ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${MODULE}")
endif()
# "Num: Value Size Type Bind Vis Ndx Name[@version]": the exports are the
# global and weak symbols whose Ndx is not UND (section symbols are local).
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line ${lines})
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9a-fx]+ +[A-Z_]+ +(GLOBAL|WEAK|UNIQUE) +[A-Z_]+ +([0-9]+|ABS) +([^ @]+)")
    list(APPEND names ${CMAKE_MATCH_3})
  endif()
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
