# Builds the layer probes of tests/layers/CMakeLists.txt: every probe in ALLOWED must compile; every one in
# FORBIDDEN (entries TARGET=HEADER) must fail, and because HEADER is not found, not for another reason.
#   cmake -DBUILD_DIR=... -DALLOWED=a;b -DFORBIDDEN=c=x/y.h;... -P probe_includes.cmake

function(build targets)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target ${targets}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(result "${result}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

build("${ALLOWED}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "an include the layer map allows does not compile:\n${output}")
endif()
list(LENGTH ALLOWED allowed_count)
message(STATUS "${allowed_count} allowed includes compile")

set(faults "")
foreach(entry IN LISTS FORBIDDEN)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 header)
  build("${target}")
  string(REPLACE "." "\\." pattern "${header}")
  if(result EQUAL 0)
    list(APPEND faults "${target}: ${header} compiled, across a forbidden edge")
  elseif(NOT output MATCHES "${pattern}: No such file|'${pattern}' file not found")
    list(APPEND faults "${target}: failed, but not for want of ${header}:\n${output}")
  else()
    message(STATUS "${target}: ${header} not found, as it must not be")
  endif()
endforeach()
if(faults)
  string(REPLACE ";" "\n" faults "${faults}")
  message(FATAL_ERROR "${faults}")
endif()
