# The library's object libraries, one per floor, each compiled against an
# include tree that holds only what the floor may see (see ORLINDE_FLOORS in
# Sources.cmake). Sets ORLINDE_OBJECTS to the objects of every floor, bottom
# to top, and ORLINDE_FLOOR_TARGETS to the object libraries.
#
# Include trees, generated under <build>/floors at configure time:
#   qelsdk-public/<dir>/...  a link to each public header (not *_internal.h)
#                            of the C components' directories, resolver aside
#   qelsdk-dns/<dir>/...     the same for the resolver's public headers
#   <floor>/<folder>         a link to engine/<folder> for the floor's own
#                            folders and those of every floor below it
# Engine sources include engine headers as "folder/name.h", so a folder that
# is not linked into the floor's tree cannot be found.

set(ORLINDE_FLOOR_TREE ${CMAKE_BINARY_DIR}/floors)
file(REMOVE_RECURSE ${ORLINDE_FLOOR_TREE})

# orlinde_public_header_tree(<tree> <out var> <dir>...): links the public
# headers of each source directory <dir> into <tree>/<dir> and sets <out var>
# to those directories. The headers keep their directory layout, so a public
# header naming a sibling by a relative path still finds it.
function(orlinde_public_header_tree tree out_var)
  set(dirs)
  foreach(dir IN LISTS ARGN)
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(FILTER headers EXCLUDE REGEX "_internal\\.h$")
    file(MAKE_DIRECTORY ${tree}/${dir})
    foreach(h IN LISTS headers)
      get_filename_component(name ${h} NAME)
      file(CREATE_LINK ${h} ${tree}/${dir}/${name} SYMBOLIC)
    endforeach()
    list(APPEND dirs ${tree}/${dir})
  endforeach()
  set(${out_var} ${dirs} PARENT_SCOPE)
endfunction()

set(ORLINDE_QELSDK_PUBLIC_DIRS ${ORLINDE_SOURCE_DIRS})
list(REMOVE_ITEM ORLINDE_QELSDK_PUBLIC_DIRS qelsdk/newerbl/resolver)
orlinde_public_header_tree(${ORLINDE_FLOOR_TREE}/qelsdk-public ORLINDE_QELSDK_PUBLIC_INCLUDES
                           ${ORLINDE_QELSDK_PUBLIC_DIRS})
orlinde_public_header_tree(${ORLINDE_FLOOR_TREE}/qelsdk-dns ORLINDE_QELSDK_DNS_INCLUDES
                           qelsdk/newerbl/resolver)

# Every directory of the C components, internal headers included.
set(ORLINDE_QELSDK_ALL_INCLUDES)
foreach(dir IN LISTS ORLINDE_SOURCE_DIRS)
  list(APPEND ORLINDE_QELSDK_ALL_INCLUDES ${CMAKE_SOURCE_DIR}/${dir})
endforeach()

# orlinde_object_library(<target> <include dirs> <sources>...)
function(orlinde_object_library target includes)
  add_library(${target} OBJECT ${ARGN})
  target_include_directories(${target} PRIVATE ${includes})
  target_link_libraries(${target} PUBLIC ${ORLINDE_LINK_LIBS})
  target_compile_definitions(${target} PRIVATE ORLINDE_BUILDING_LIBRARY=1)
endfunction()

# The C components: the bottom floor, which sees its own headers only.
orlinde_object_library(orlinde_qelsdk "${ORLINDE_QELSDK_ALL_INCLUDES}" ${ORLINDE_QELSDK_SOURCES})
set(ORLINDE_FLOOR_TARGETS orlinde_qelsdk)
set(ORLINDE_OBJECTS $<TARGET_OBJECTS:orlinde_qelsdk>)

set(below orlinde_qelsdk)
set(seen_dns OFF)
set(floor_folders)
foreach(entry IN LISTS ORLINDE_FLOORS)
  string(REPLACE "+" ";" folders ${entry})
  string(REPLACE "+" "_" name ${entry})
  set(target orlinde_floor_${name})
  list(APPEND floor_folders ${folders})
  foreach(folder IN LISTS folders)
    set(ORLINDE_FLOOR_OF_${folder} ${target})
  endforeach()
  if(ORLINDE_DNS_FLOOR IN_LIST folders)
    set(seen_dns ON)
  endif()

  set(tree ${ORLINDE_FLOOR_TREE}/${name})
  file(MAKE_DIRECTORY ${tree})
  foreach(folder IN LISTS floor_folders)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/engine/${folder} ${tree}/${folder} SYMBOLIC)
  endforeach()
  set(includes ${tree} ${ORLINDE_QELSDK_PUBLIC_INCLUDES})
  if(seen_dns)
    list(APPEND includes ${ORLINDE_QELSDK_DNS_INCLUDES})
  endif()

  set(sources)
  foreach(folder IN LISTS folders)
    set(folder_sources ${ORLINDE_ENGINE_SOURCES})
    list(FILTER folder_sources INCLUDE REGEX "^${CMAKE_SOURCE_DIR}/engine/${folder}/")
    list(APPEND sources ${folder_sources})
  endforeach()
  orlinde_object_library(${target} "${includes}" ${sources})
  # Floor order: each floor is built on the one below it.
  target_link_libraries(${target} PRIVATE ${below})
  set(below ${target})
  list(APPEND ORLINDE_FLOOR_TARGETS ${target})
  list(APPEND ORLINDE_OBJECTS $<TARGET_OBJECTS:${target}>)
endforeach()

foreach(src IN LISTS ORLINDE_LENIENT_SOURCES)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/${src} PROPERTIES
    INCLUDE_DIRECTORIES "${ORLINDE_QELSDK_ALL_INCLUDES}")
endforeach()
foreach(src IN LISTS ORLINDE_DNS_SOURCES)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/${src} PROPERTIES
    INCLUDE_DIRECTORIES "${ORLINDE_QELSDK_DNS_INCLUDES}")
endforeach()

# Every engine source belongs to exactly one floor.
set(unplaced ${ORLINDE_ENGINE_SOURCES})
foreach(folder IN LISTS floor_folders)
  list(FILTER unplaced EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/engine/${folder}/")
endforeach()
if(unplaced)
  message(FATAL_ERROR "engine sources outside every floor: ${unplaced}")
endif()

# The relocatable objects: every floor's object library.
add_custom_target(orlinde_objects)
add_dependencies(orlinde_objects ${ORLINDE_FLOOR_TARGETS})
