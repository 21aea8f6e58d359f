# Every source directory of the library. Sources are collected by glob so a new
# class or component file joins the build without editing this list; program
# entry points live outside these directories.
# engine/ is searched recursively: one subfolder per subsystem
# (engine/foundation, engine/config, engine/data, engine/rules, ...).
set(ORLINDE_SOURCE_DIRS
  qelsdk/src
  qelsdk/common
  qelsdk/transport/common
  qelsdk/newerbl/resolver
  qelsdk/classification/mhcheck/mhcheck-storages
  qelsdk/classification/mhcheck/mhcheck-lib
  qelsdk/urlencode
  qelsdk/dbcontainer/lexemes/src
  qelsdk/dbcontainer/ipstorage/src
  qelsdk/dbcontainer/phrase/src
  qelsdk/dbcontainer/lexpack
  qelsdk/dbcontainer/lexpack/fields
  qelsdk/psdk
  qelsdk/dkim
)

file(GLOB_RECURSE ORLINDE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/engine/*.c ${CMAKE_SOURCE_DIR}/engine/*.cpp)
foreach(dir IN LISTS ORLINDE_SOURCE_DIRS)
  file(GLOB dir_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND ORLINDE_SOURCES ${dir_sources})
endforeach()
include(${CMAKE_SOURCE_DIR}/cmake/Lexers.cmake)


set(ORLINDE_INCLUDE_DIRS
  ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/engine
  ${CMAKE_SOURCE_DIR}/qelsdk/src
  ${CMAKE_SOURCE_DIR}/qelsdk/common
  ${CMAKE_SOURCE_DIR}/qelsdk/transport/common
  ${CMAKE_SOURCE_DIR}/qelsdk/newerbl/resolver
  ${CMAKE_SOURCE_DIR}/qelsdk/classification/mhcheck/mhcheck-storages
  ${CMAKE_SOURCE_DIR}/qelsdk/classification/mhcheck/mhcheck-lib
  ${CMAKE_SOURCE_DIR}/qelsdk/urlencode
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/lexemes/src
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/ipstorage/src
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/phrase/src
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/lexpack
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/lexpack/fields
  ${CMAKE_SOURCE_DIR}/qelsdk/psdk
  ${CMAKE_SOURCE_DIR}/qelsdk/dkim)

# Relocatable objects: one per source, the base of every deliverable.
add_library(orlinde_objects OBJECT ${ORLINDE_SOURCES})
target_include_directories(orlinde_objects PUBLIC ${ORLINDE_INCLUDE_DIRS})
target_link_libraries(orlinde_objects PUBLIC ${ORLINDE_LINK_LIBS})
target_compile_definitions(orlinde_objects PRIVATE ORLINDE_BUILDING_LIBRARY=1)

# liborlinde: the shared library; only symbols marked for export are visible.
add_library(orlinde SHARED $<TARGET_OBJECTS:orlinde_objects>)
target_include_directories(orlinde PUBLIC ${ORLINDE_INCLUDE_DIRS})
target_link_libraries(orlinde PUBLIC ${ORLINDE_LINK_LIBS})
target_link_options(orlinde PRIVATE -Wl,--no-undefined)
set_target_properties(orlinde PROPERTIES OUTPUT_NAME orlinde)

# The same objects as a static archive, for the programs and the tests, which
# reach internal classes that the shared library does not export.
add_library(orlinde_static STATIC $<TARGET_OBJECTS:orlinde_objects>)
target_include_directories(orlinde_static PUBLIC ${ORLINDE_INCLUDE_DIRS})
target_link_libraries(orlinde_static PUBLIC ${ORLINDE_LINK_LIBS})

# Programs.
file(GLOB ORLINDE_PROGRAM_DIRS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/examples/*/CMakeLists.txt
  ${CMAKE_SOURCE_DIR}/qelsdk/export/CMakeLists.txt
  ${CMAKE_SOURCE_DIR}/qelsdk/accum/CMakeLists.txt)
foreach(f IN LISTS ORLINDE_PROGRAM_DIRS)
  get_filename_component(d ${f} DIRECTORY)
  add_subdirectory(${d})
endforeach()
