# libpatscan.so: the pattern scanner as a library of its own, built from the
# same sources as the copy inside liborlinde. The engine loads it at run time
# from its configuration directory. It takes from the static library only
# the base services the scanner calls (the archive's members are pulled as
# needed) and exports only the psdk_ names (cmake/libpatscan.map).
file(GLOB ORLINDE_PSDK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/qelsdk/psdk/*.cpp)
add_library(patscan SHARED ${ORLINDE_PSDK_SOURCES} ${psdk_main_sources})
add_dependencies(patscan orlinde_lexers)
target_include_directories(patscan PRIVATE ${ORLINDE_QELSDK_ALL_INCLUDES})
target_compile_definitions(patscan PRIVATE ORLINDE_BUILDING_LIBRARY=1)
target_link_libraries(patscan PRIVATE orlinde_static)
target_link_options(patscan PRIVATE -Wl,--no-undefined
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/libpatscan.map)
set_property(TARGET patscan APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/libpatscan.map)
