# The layers and how the build keeps them apart.
#
# Include roots, one per layer: layers/<name> holds only a link <name> -> the source folder (and
# generated headers of that layer), so a target sees "lib/url.h" or "config/identity.h" only when
# it links that layer's library. Test areas get roots of the same kind for their own helpers
# ("tests/unit/updater/support.h"), never the source root.
#
# The roots alone do not stop "lib/../shell/navigation.h", nor a target that is handed a root it
# does not link: the layer map written at the end of configuration lists every target with its
# sources, its include folders and the layers it links, and tests/layers/check_layers.py refuses
# any include the map does not allow.
set(PLUMORA_LAYERS_DIR ${CMAKE_BINARY_DIR}/layers)

function(plumora_link_root root name folder)
  get_filename_component(parent ${root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${root}/${name} SYMBOLIC)
  endif()
endfunction()

# The layer whose sources are in <folder>, with its include root.
function(plumora_layer_includes target folder)
  set(root ${PLUMORA_LAYERS_DIR}/${folder})
  plumora_link_root(${root} ${folder} ${folder})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root} ${ARGN})
  else()
    target_include_directories(${target} PUBLIC ${root} ${ARGN})
  endif()
  set_property(TARGET ${target} PROPERTY PLUMORA_LAYER_FOLDER ${folder})
endfunction()

# A layer inside another layer's folder (platform/gtk): reached through the outer root, but its
# headers are the inner layer's own.
function(plumora_layer_folder target folder)
  set_property(TARGET ${target} PROPERTY PLUMORA_LAYER_FOLDER ${folder})
endfunction()

# Test helpers and fixtures: each folder ("tests/components") gets a root of its own, so the
# target includes "tests/components/test_support.h" and nothing else of tests/.
function(plumora_test_folders target)
  foreach(folder ${ARGN})
    string(REPLACE "/" "_" root_name ${folder})
    set(root ${PLUMORA_LAYERS_DIR}/${root_name})
    plumora_link_root(${root} ${folder} ${folder})
    target_include_directories(${target} PRIVATE ${root})
    set_property(TARGET ${target} APPEND PROPERTY PLUMORA_TEST_FOLDERS ${folder})
  endforeach()
endfunction()

# A header-only file of a layer the target does not link (it would bring that layer's libraries
# along): named one by one, so that the check allows exactly these.
function(plumora_header_only_use target)
  set_property(TARGET ${target} APPEND PROPERTY PLUMORA_HEADER_ONLY_USES ${ARGN})
endfunction()

# ---- the layer map ----

function(plumora_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    plumora_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Project targets named by a link list; generator expressions other than the build-interface
# wrapper are dropped ($<LINK_ONLY:...> carries no include folders).
function(plumora_linked_targets items out)
  set(found)
  foreach(item ${items})
    if(item MATCHES "^\\$<BUILD_INTERFACE:(.*)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    if(item MATCHES "^\\$<" OR NOT TARGET ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(NOT imported)
      list(APPEND found ${item})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The targets whose include folders <target> gets: those it links, and what they pass on.
function(plumora_visible_targets target out)
  get_target_property(type ${target} TYPE)
  set(direct)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links)
      plumora_linked_targets("${links}" direct)
    endif()
  endif()
  set(seen)
  set(pending ${direct})
  while(pending)
    list(POP_FRONT pending next)
    if(next IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${next})
    get_target_property(passed ${next} INTERFACE_LINK_LIBRARIES)
    if(passed)
      plumora_linked_targets("${passed}" more)
      list(APPEND pending ${more})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(plumora_json_list out)
  set(text "")
  foreach(item ${ARGN})
    if(text)
      string(APPEND text ", ")
    endif()
    string(APPEND text "\"${item}\"")
  endforeach()
  set(${out} "[${text}]" PARENT_SCOPE)
endfunction()

# Writes layers/map.json: for every target of the project its own layer folder, its sources, the
# layers it links, its test folders, header-only uses and include folders.
function(plumora_write_layer_map)
  plumora_collect_targets(${CMAKE_SOURCE_DIR} targets)
  set(entries "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(sources)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(raw_sources ${target} SOURCES)
      foreach(source ${raw_sources})
        if(source MATCHES "^\\$<")
          continue()
        endif()
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
        list(APPEND sources ${source})
      endforeach()
    endif()
    plumora_visible_targets(${target} visible)
    set(layers)
    foreach(linked ${visible})
      get_target_property(folder ${linked} PLUMORA_LAYER_FOLDER)
      if(folder)
        list(APPEND layers ${folder})
      endif()
    endforeach()
    set(include_dirs)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(include_dirs ${target} INCLUDE_DIRECTORIES)
      if(NOT include_dirs)
        set(include_dirs)
      endif()
    endif()
    foreach(linked ${visible})
      get_target_property(passed ${linked} INTERFACE_INCLUDE_DIRECTORIES)
      if(passed)
        list(APPEND include_dirs ${passed})
      endif()
    endforeach()
    list(FILTER include_dirs EXCLUDE REGEX "^\\$<")
    list(REMOVE_DUPLICATES include_dirs)
    foreach(property PLUMORA_LAYER_FOLDER PLUMORA_TEST_FOLDERS PLUMORA_HEADER_ONLY_USES)
      get_target_property(value ${target} ${property})
      if(NOT value)
        set(value)
      endif()
      set(${property} ${value})
    endforeach()
    plumora_json_list(sources_json ${sources})
    plumora_json_list(layers_json ${layers})
    plumora_json_list(tests_json ${PLUMORA_TEST_FOLDERS})
    plumora_json_list(header_only_json ${PLUMORA_HEADER_ONLY_USES})
    plumora_json_list(include_json ${include_dirs})
    if(entries)
      string(APPEND entries ",\n")
    endif()
    string(APPEND entries "  \"${target}\": {\"layer\": \"${PLUMORA_LAYER_FOLDER}\", "
      "\"links\": ${layers_json}, \"test_folders\": ${tests_json}, "
      "\"header_only\": ${header_only_json}, \"include_dirs\": ${include_json}, "
      "\"sources\": ${sources_json}}")
  endforeach()
  file(CONFIGURE OUTPUT ${PLUMORA_LAYERS_DIR}/map.json CONTENT "{\n@entries@\n}\n" @ONLY)
endfunction()
