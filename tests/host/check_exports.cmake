# Reads the dynamic symbol table of LIBRARY with NM and fails unless UserExitInit is its only defined symbol.
execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
                OUTPUT_VARIABLE table RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${error}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${table}")
set(names "")
foreach(line IN LISTS lines)
  # "address type name": the name is the last field.
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "UserExitInit")
  message(FATAL_ERROR "expected UserExitInit alone in the dynamic symbol table, found: ${names}")
endif()
message(STATUS "dynamic symbols: ${names}")
