# Cross-compiling for the controllers: 32-bit MIPS, little-endian, glibc,
# with Debian's g++-mipsel-linux-gnu.
#
#   scripts/mipsel-sysroot.sh build-mipsel
#   cmake -S . -B build-mipsel -G Ninja --toolchain cmake/mipsel-linux-gnu.cmake
#
# The compiler brings its own C and C++ run-time headers and start files; the
# libraries the project links (jsoncpp, libcurl, GoogleTest, libmodbus) come
# from the sysroot that scripts/mipsel-sysroot.sh unpacks, by default
# <build dir>/sysroot (set KIV_MIPSEL_SYSROOT to use another one). Test
# programs run under qemu-mipsel with that sysroot as their root.
#
# An outside cross compiler (a controller vendor's SDK) instead of Debian's:
#   -DKIV_CROSS_PREFIX=/opt/sdk/bin/mipsel-linux-gnu-   its tools' prefix
#   -DKIV_CROSS_SYSROOT=/opt/sdk/sysroot                 its C library, as --sysroot
# (or the same names in the environment). Libraries and headers are then
# looked up in the SDK's sysroot first and in KIV_MIPSEL_SYSROOT after it
# (jsoncpp, libcurl and Boost headers the SDK may lack). The plug-in built
# so links the controller's own C and C++ run-time; scripts/abi-report shows
# what it needs.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

foreach(setting KIV_CROSS_PREFIX KIV_CROSS_SYSROOT)
  if(NOT ${setting} AND DEFINED ENV{${setting}})
    set(${setting} "$ENV{${setting}}")
  endif()
endforeach()
set(KIV_CROSS_PREFIX "${KIV_CROSS_PREFIX}" CACHE STRING
    "Prefix of an outside cross compiler's tools (empty: Debian's mipsel-linux-gnu-)")
set(KIV_CROSS_SYSROOT "${KIV_CROSS_SYSROOT}" CACHE PATH
    "Sysroot of an outside cross compiler (empty: the compiler's own)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_CROSS_PREFIX KIV_CROSS_SYSROOT)

if(KIV_CROSS_PREFIX)
  set(CMAKE_C_COMPILER ${KIV_CROSS_PREFIX}gcc)
  set(CMAKE_CXX_COMPILER ${KIV_CROSS_PREFIX}g++)
else()
  set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
  set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
endif()
if(KIV_CROSS_SYSROOT)
  if(NOT EXISTS "${KIV_CROSS_SYSROOT}")
    message(FATAL_ERROR "KIV_CROSS_SYSROOT ${KIV_CROSS_SYSROOT} does not exist")
  endif()
  set(CMAKE_SYSROOT "${KIV_CROSS_SYSROOT}")
endif()

if(NOT KIV_MIPSEL_SYSROOT)
  if(DEFINED ENV{KIV_MIPSEL_SYSROOT})
    set(KIV_MIPSEL_SYSROOT "$ENV{KIV_MIPSEL_SYSROOT}")
  else()
    set(KIV_MIPSEL_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")
  endif()
endif()
get_filename_component(KIV_MIPSEL_SYSROOT "${KIV_MIPSEL_SYSROOT}" ABSOLUTE)
set(KIV_MIPSEL_SYSROOT "${KIV_MIPSEL_SYSROOT}" CACHE PATH
    "Unpacked mipsel sysroot (scripts/mipsel-sysroot.sh)")
# try_compile projects read this file again from their own binary directory.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_MIPSEL_SYSROOT)

if(NOT EXISTS "${KIV_MIPSEL_SYSROOT}/lib/ld.so.1")
  message(FATAL_ERROR
    "No mipsel sysroot at ${KIV_MIPSEL_SYSROOT}: run scripts/mipsel-sysroot.sh first")
endif()

# Libraries, headers and CMake packages from the sysroot only; programs
# (code generators, readelf) from this machine.
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT} "${KIV_MIPSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the sysroot's .pc files, with paths inside it.
set(ENV{PKG_CONFIG_LIBDIR}
    "${KIV_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${KIV_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KIV_MIPSEL_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})

# The sysroot's libraries name further libraries of their own (libcurl needs
# TLS, Kerberos and more); the linker must find those to check the links.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT
      "-Wl,-rpath-link,${KIV_MIPSEL_SYSROOT}/lib/mipsel-linux-gnu -Wl,-rpath-link,${KIV_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu")
endforeach()
# Read-only relocations after loading, as Debian's native compiler links by
# default and its cross compiler does not: for programs only. In a shared
# library the read-only part starts on a fresh maximum-size page (64 KiB on
# MIPS), which would add about 47 KB of padding to the small plug-in; the
# controllers' page size is not known, so it cannot be lowered safely.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-z,relro")

# ctest runs target programs through this; programs that are not targets of
# the build (readelf, cmake -P scripts) run natively.
find_program(KIV_QEMU_MIPSEL qemu-mipsel)
if(KIV_QEMU_MIPSEL)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KIV_QEMU_MIPSEL};-L;${KIV_MIPSEL_SYSROOT}")
elseif(NOT KIV_CROSS_PREFIX)
  message(FATAL_ERROR "qemu-mipsel not found: install qemu-user (scripts/install-deps.sh)")
endif()
