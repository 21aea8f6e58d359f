# Install rules: the shared and static libraries, the public headers under
# <includedir>/orlinde, the statistics tools and a pkg-config file.
include(GNUInstallDirs)

set_target_properties(orlinde PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS orlinde orlinde_static
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS patscan LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/engine/api/orlinde.h
  ${CMAKE_SOURCE_DIR}/engine/api/orlinde_entry.h
  ${CMAKE_SOURCE_DIR}/engine/api/veskara.h
  ${CMAKE_SOURCE_DIR}/engine/api/veskaramsg.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orlinde)
# The result codes orlinde.h includes, at the relative path it names.
install(FILES ${CMAKE_SOURCE_DIR}/engine/foundation/olresult.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orlinde/foundation)
# The resolver's C interface (dns_*), with the export macro it uses.
install(FILES
  ${CMAKE_SOURCE_DIR}/qelsdk/newerbl/resolver/dns.h
  ${CMAKE_SOURCE_DIR}/qelsdk/newerbl/resolver/dns_wire.h
  ${CMAKE_SOURCE_DIR}/qelsdk/newerbl/resolver/dns_cache.h
  ${CMAKE_SOURCE_DIR}/qelsdk/newerbl/resolver/dns_resolv.h
  ${CMAKE_SOURCE_DIR}/qelsdk/src/qelsdk_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orlinde)
foreach(tool statdump statmerge)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The prefix is found relative to the .pc file, so an installed tree can be
# moved (and tests can install into a temporary prefix).
string(REGEX REPLACE "[^/]+" ".." ORLINDE_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${CMAKE_SOURCE_DIR}/cmake/orlinde.pc.in ${CMAKE_BINARY_DIR}/orlinde.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orlinde.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The variant that binds the system zlib and libcurl at run time.
install(TARGETS orlinde_nozcurl LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The relocatable objects, one directory per object library with the
# sources' own layout below it: every floor of the engine, the C components,
# the two sets of zlib and libcurl bindings (engine/*/ol*_linked.cpp.o link
# the libraries, orlinde_system_bindings binds them at run time; a host
# takes one set), and the engine loader veskarac_dl.o, which a host links
# instead of all the others.
set(ORLINDE_OBJECTS_DESTINATION ${CMAKE_INSTALL_LIBDIR}/orlinde/objects)
foreach(t IN LISTS ORLINDE_FLOOR_TARGETS)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/CMakeFiles/${t}.dir/
          DESTINATION ${ORLINDE_OBJECTS_DESTINATION}/${t} FILES_MATCHING PATTERN "*.o")
endforeach()
install(DIRECTORY ${CMAKE_BINARY_DIR}/variants/CMakeFiles/orlinde_system_bindings.dir/
        DESTINATION ${ORLINDE_OBJECTS_DESTINATION}/orlinde_system_bindings
        FILES_MATCHING PATTERN "*.o")
install(FILES ${ORLINDE_VESKARAC_DL} DESTINATION ${ORLINDE_OBJECTS_DESTINATION})
