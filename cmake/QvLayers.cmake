# The module's layers as targets, so that the build refuses what tools/check-layers.py states.
#
# Every module folder includes as "folder/file.h". A layer's target does not see module/ as a whole: it sees
# a view, a folder in the build tree holding one link, named after the layer's folder, to that folder alone.
# The view is a public include directory, so a target sees its own folder and those of the layers it links,
# which are the layers below it that the layer map allows (docs/conventions.md); a header of any other
# layer is not found, and its include fails to compile. Tests and benchmarks, which may look inside every
# layer, link quorvantis_core, which links them all.

# qv_module_layer(TARGET FOLDER): gives TARGET the view of module/FOLDER and the host ABI headers.
function(qv_module_layer target folder)
  set(view "${PROJECT_BINARY_DIR}/layers/${folder}")
  # A view is made again at each configure; an entry no longer wanted (a renamed folder) goes. file(REMOVE)
  # removes a link itself, never what it points at.
  file(MAKE_DIRECTORY "${view}")
  file(GLOB present RELATIVE "${view}" LIST_DIRECTORIES true "${view}/*")
  foreach(entry IN LISTS present)
    if(NOT entry STREQUAL folder)
      file(REMOVE "${view}/${entry}")
    endif()
  endforeach()
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/module/${folder}" "${view}/${folder}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${view}" "${PROJECT_SOURCE_DIR}/include")
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()
