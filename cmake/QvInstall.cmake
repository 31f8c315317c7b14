# What `cmake --install` puts in place, for people who do not build: the layout of the build tree, so that
# the programs find the module where they look for it by default.
#   Linux:   bin/quorvantis-host, bin/quorvantis-ctl, bin/quorvantis-bridge; lib/libQuorvantis.so and
#            lib/libchai.so
#   Windows: bin/Quorvantis.dll and bin/chai.dll, bin/quorvantis-host.exe, bin/quorvantis-bridge.exe and
#            bin/quorvantis-ctl.exe (each with its .debug file)
# Both: share/quorvantis/models/demo.json, share/doc/quorvantis/README.md and the docs beside it, and the
# bridge's web surface in share/quorvantis/ui.
if(WIN32)
  set(qv_windows_files "$<TARGET_FILE:Quorvantis>" "$<TARGET_FILE:chai>")
  set(qv_windows_programs quorvantis-host quorvantis-bridge quorvantis-ctl)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_OBJCOPY)
    list(APPEND qv_windows_files "$<TARGET_FILE:Quorvantis>.debug" "$<TARGET_FILE:chai>.debug")
    foreach(program IN LISTS qv_windows_programs)
      list(APPEND qv_windows_files "$<TARGET_FILE:${program}>.debug")
    endforeach()
  endif()
  install(FILES ${qv_windows_files} DESTINATION bin)
  foreach(program IN LISTS qv_windows_programs)
    install(PROGRAMS "$<TARGET_FILE:${program}>" DESTINATION bin)
  endforeach()
else()
  # Installed programs find the libraries in ../lib, the module finds the network library beside itself.
  set(qv_install_targets Quorvantis chai quorvantis-host)
  if(TARGET quorvantis-ctl)
    list(APPEND qv_install_targets quorvantis-ctl)
  endif()
  if(TARGET quorvantis-bridge)
    list(APPEND qv_install_targets quorvantis-bridge)
  endif()
  set_target_properties(${qv_install_targets} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS ${qv_install_targets} RUNTIME DESTINATION bin LIBRARY DESTINATION lib)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/hostsim/models/demo.json" DESTINATION share/quorvantis/models)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION share/doc/quorvantis)
file(GLOB qv_docs "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES ${qv_docs} DESTINATION share/doc/quorvantis/docs)  # README's links into docs/ hold there too
# The bridge's web surface where the bridge looks by default: share/quorvantis/ui beside bin/.
if(TARGET quorvantis-bridge)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/bridge/ui/" DESTINATION share/quorvantis/ui)
endif()
