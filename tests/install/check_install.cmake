# Installs the build into a fresh prefix and runs the installed programs from there, as someone who does not
# build would: the host simulator with the installed module (found where it looks by default), and on Linux
# the controller program.
#   cmake -DBUILD_DIR=... -DPREFIX=... [-DEMULATOR=wine64] [-DWINDOWS=ON] -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${output}")
endif()

if(WINDOWS)
  set(expected bin/Quorvantis.dll bin/chai.dll bin/quorvantis-host.exe share/quorvantis/models/demo.json
               share/doc/quorvantis/README.md)
  set(host "${PREFIX}/bin/quorvantis-host.exe")
else()
  set(expected bin/quorvantis-host bin/quorvantis-ctl bin/quorvantis-bridge lib/libQuorvantis.so lib/libchai.so
               share/quorvantis/models/demo.json share/doc/quorvantis/README.md
               share/doc/quorvantis/docs/bridge.md share/quorvantis/ui/index.html share/quorvantis/ui/login.html)
  set(host "${PREFIX}/bin/quorvantis-host")
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

# Nothing of the build tree may be needed: the programs run from a copy of the prefix elsewhere.
set(moved "${PREFIX}-moved")
file(REMOVE_RECURSE "${moved}")
file(RENAME "${PREFIX}" "${moved}")
string(REPLACE "${PREFIX}" "${moved}" host "${host}")
execute_process(COMMAND ${EMULATOR} "${host}" --osc 127.0.0.1:0 --trace-mask all --model "${moved}/share/quorvantis/models/demo.json"
                        --script "${CMAKE_CURRENT_LIST_DIR}/script.txt"
                WORKING_DIRECTORY "${moved}" TIMEOUT 120
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT output MATCHES "ProductName answered 1: \"Quorvantis\""
   OR NOT output MATCHES "UE: Unload User Exit - no more traces")
  message(FATAL_ERROR "the installed host did not run the installed module (${status}):\n${output}\n${errors}")
endif()
if(NOT WINDOWS)
  execute_process(COMMAND "${moved}/bin/quorvantis-ctl" --help TIMEOUT 30
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT output MATCHES "quorvantis-ctl")
    message(FATAL_ERROR "the installed quorvantis-ctl did not run (${status}):\n${output}\n${errors}")
  endif()
  # The installed bridge serves its installed web surface (found beside bin/ by default) until it is stopped.
  execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/serve_page.sh" "${moved}/bin/quorvantis-bridge" TIMEOUT 60
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the installed quorvantis-bridge did not serve its page (${status}):\n${output}\n${errors}")
  endif()
endif()
file(REMOVE_RECURSE "${moved}")
message(STATUS "installed and ran from ${moved}")
