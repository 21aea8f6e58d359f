# System libraries, all from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(PCRE REQUIRED IMPORTED_TARGET libpcre)
pkg_check_modules(LUAJIT REQUIRED IMPORTED_TARGET luajit)
pkg_check_modules(CDB REQUIRED IMPORTED_TARGET libcdb)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
# Hyperscan (x86-64 only in Debian) screens the rule expressions in one
# pass; without it the rule passes keep the word screen.
option(ORLINDE_HYPERSCAN "Use Hyperscan when it is installed" ON)
if(ORLINDE_HYPERSCAN)
  pkg_check_modules(HYPERSCAN IMPORTED_TARGET libhs)
endif()

# Libraries every deliverable built from the common objects links against.
set(ORLINDE_LINK_LIBS
  PkgConfig::PCRE PkgConfig::LUAJIT PkgConfig::CDB PkgConfig::CURL
  OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
if(HYPERSCAN_FOUND)
  list(APPEND ORLINDE_LINK_LIBS PkgConfig::HYPERSCAN)
  add_compile_definitions(ORLINDE_HAVE_HYPERSCAN=1)
endif()
