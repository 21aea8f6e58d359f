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
  qelsdk/newerbl/src
  qelsdk/classification/mhcheck/mhcheck-storages
  qelsdk/classification/mhcheck/mhcheck-lib
  qelsdk/classification/mhcheck/mhcheck-dkim
  qelsdk/classification/mhcheck/mhcheck-sauth
  qelsdk/urlencode
  qelsdk/classification/content_type
  qelsdk/dbcontainer/lexemes/src
  qelsdk/dbcontainer/ipstorage/src
  qelsdk/dbcontainer/phrase/src
  qelsdk/dbcontainer/lexpack
  qelsdk/dbcontainer/lexpack/fields
  qelsdk/psdk
  qelsdk/dkim
  qelsdk/sort
  qelsdk/lang_detect
  qelsdk/vorsdk/src
  qelsdk/fuzzy
)

# Floors of the engine, bottom to top. A floor's sources include headers of
# their own floor and of the floors below it, and the public headers of the C
# components (never a *_internal.h; the resolver's headers from the network
# floor up). Each floor is an object library that sees only those headers,
# so an include that breaks the order does not compile. An entry names the
# engine folders of one floor, joined with "+"; folders of one entry see each
# other, so splitting an entry is the whole change that gives a folder a
# floor of its own.
set(ORLINDE_FLOORS
  foundation
  config
  data
  rules
  lua
  scanner
  reputation
  network
  update
  scoring
  core
  api)
# The first floor that may include the resolver's headers.
set(ORLINDE_DNS_FLOOR network)
# Engine sources that still include a C component's internal header; they
# alone see the components' internal headers. Keep this empty.
set(ORLINDE_LENIENT_SOURCES)
# Sources below the network floor that call the resolver's address-text
# parser (dns_pton); they alone see the resolver's headers there.
set(ORLINDE_DNS_SOURCES
  engine/foundation/olutils_address.cpp)

file(GLOB_RECURSE ORLINDE_ENGINE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/engine/*.c ${CMAKE_SOURCE_DIR}/engine/*.cpp)
set(ORLINDE_QELSDK_SOURCES)
foreach(dir IN LISTS ORLINDE_SOURCE_DIRS)
  file(GLOB dir_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${dir}/*.c ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND ORLINDE_QELSDK_SOURCES ${dir_sources})
endforeach()
# The generated lexers and the pattern automaton belong to the C components.
set(ORLINDE_SOURCES)
include(${CMAKE_SOURCE_DIR}/cmake/Lexers.cmake)
list(APPEND ORLINDE_QELSDK_SOURCES ${ORLINDE_SOURCES})
# Every source of the library, for builds that compile it whole (fuzzing).
set(ORLINDE_SOURCES ${ORLINDE_ENGINE_SOURCES} ${ORLINDE_QELSDK_SOURCES})

set(ORLINDE_INCLUDE_DIRS
  ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/engine
  ${CMAKE_SOURCE_DIR}/qelsdk/src
  ${CMAKE_SOURCE_DIR}/qelsdk/common
  ${CMAKE_SOURCE_DIR}/qelsdk/transport/common
  ${CMAKE_SOURCE_DIR}/qelsdk/newerbl/resolver
  ${CMAKE_SOURCE_DIR}/qelsdk/newerbl/src
  ${CMAKE_SOURCE_DIR}/qelsdk/classification/mhcheck/mhcheck-storages
  ${CMAKE_SOURCE_DIR}/qelsdk/classification/mhcheck/mhcheck-lib
  ${CMAKE_SOURCE_DIR}/qelsdk/classification/mhcheck/mhcheck-dkim
  ${CMAKE_SOURCE_DIR}/qelsdk/classification/mhcheck/mhcheck-sauth
  ${CMAKE_SOURCE_DIR}/qelsdk/urlencode
  ${CMAKE_SOURCE_DIR}/qelsdk/classification/content_type
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/lexemes/src
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/ipstorage/src
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/phrase/src
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/lexpack
  ${CMAKE_SOURCE_DIR}/qelsdk/dbcontainer/lexpack/fields
  ${CMAKE_SOURCE_DIR}/qelsdk/psdk
  ${CMAKE_SOURCE_DIR}/qelsdk/dkim
  ${CMAKE_SOURCE_DIR}/qelsdk/sort
  ${CMAKE_SOURCE_DIR}/qelsdk/lang_detect
  ${CMAKE_SOURCE_DIR}/qelsdk/vorsdk/src
  ${CMAKE_SOURCE_DIR}/qelsdk/fuzzy)

include(${CMAKE_SOURCE_DIR}/cmake/Floors.cmake)

# liborlinde: the shared library; only symbols marked for export and named in
# its version script (cmake/liborlinde.map) are visible.
add_library(orlinde SHARED ${ORLINDE_OBJECTS})
target_include_directories(orlinde PUBLIC ${ORLINDE_INCLUDE_DIRS})
target_link_libraries(orlinde PUBLIC ${ORLINDE_LINK_LIBS})
target_link_options(orlinde PRIVATE -Wl,--no-undefined
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/liborlinde.map)
set_property(TARGET orlinde APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/liborlinde.map)
set_target_properties(orlinde PROPERTIES OUTPUT_NAME orlinde)

# The same objects as a static archive, for the programs and the tests, which
# reach internal classes that the shared library does not export.
add_library(orlinde_static STATIC ${ORLINDE_OBJECTS})
target_include_directories(orlinde_static PUBLIC ${ORLINDE_INCLUDE_DIRS})
target_link_libraries(orlinde_static PUBLIC ${ORLINDE_LINK_LIBS})
include(${CMAKE_SOURCE_DIR}/cmake/Patscan.cmake)

# The run-time binding variants (liborlinde_nozcurl, the engine loader).
add_subdirectory(${CMAKE_SOURCE_DIR}/variants)

# Programs.
file(GLOB ORLINDE_PROGRAM_DIRS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/examples/*/CMakeLists.txt
  ${CMAKE_SOURCE_DIR}/qelsdk/export/CMakeLists.txt
  ${CMAKE_SOURCE_DIR}/qelsdk/accum/CMakeLists.txt)
foreach(f IN LISTS ORLINDE_PROGRAM_DIRS)
  get_filename_component(d ${f} DIRECTORY)
  add_subdirectory(${d})
endforeach()
