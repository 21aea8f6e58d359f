# Cross-compiling for 32-bit x86 on an x86-64 host: Debian's i686-linux-gnu
# compilers run natively, and the libraries and headers the project needs
# come from an i386 system tree (scripts/test32's chroot), passed as
# -DORLINDE_I386_SYSROOT=<dir>. The programs built run inside that tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

if(NOT ORLINDE_I386_SYSROOT)
  set(ORLINDE_I386_SYSROOT "$ENV{ORLINDE_I386_SYSROOT}")
endif()
if(NOT ORLINDE_I386_SYSROOT OR NOT IS_DIRECTORY "${ORLINDE_I386_SYSROOT}/usr/lib/i386-linux-gnu")
  message(FATAL_ERROR "i386-cross: ORLINDE_I386_SYSROOT must name an i386 Debian system tree")
endif()
# Try-compile projects get the setting too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORLINDE_I386_SYSROOT)
set(CMAKE_SYSROOT "${ORLINDE_I386_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${ORLINDE_I386_SYSROOT}")
# Build tools (flex, python3) are the host's; libraries, headers and CMake
# package files only the tree's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORLINDE_I386_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORLINDE_I386_SYSROOT}/usr/lib/i386-linux-gnu/pkgconfig:${ORLINDE_I386_SYSROOT}/usr/share/pkgconfig")
