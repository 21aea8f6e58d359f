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
