# Shared by the toolchain files beside it: Debian's cross compiler for
# `triple`, its libraries under /usr/<triple>, and qemu-user to run what it
# builds, so that ctest runs the whole suite for the target. Each file sets
# triple and qemu (the qemu-user binary's name), and multiarch where
# Debian's name for the target's library directory is not the triple, then
# includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
find_program(SORVEX_CROSS_STRIP ${triple}-strip)
if(SORVEX_CROSS_STRIP)
  set(CMAKE_STRIP ${SORVEX_CROSS_STRIP})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config for the target: Debian's pkgconf:ARCH installs it as
# TRIPLE-pkg-config, reading the target's .pc files (libsystemd-dev:ARCH).
find_program(PKG_CONFIG_EXECUTABLE ${triple}-pkg-config)

# The emulator runs the programs with the target's own runtime where
# Debian's multiarch installed it (libc6:ARCH, libstdc++6:ARCH and
# libsystemd0:ARCH, in /lib/MULTIARCH and /usr/lib/MULTIARCH, as tools/setup
# cross does): qemu-user finds the loader and the libraries at the paths a
# program of that machine names. Otherwise with -L, the cross compiler's
# copy under /usr/TRIPLE; never both: the loader of one build of the C
# library must not load the libc.so.6 of another, which it would find in
# the multiarch directory first.
if(NOT multiarch)
  set(multiarch ${triple})
endif()
find_program(SORVEX_QEMU ${qemu})
if(SORVEX_QEMU AND EXISTS /usr/lib/${multiarch}/libstdc++.so.6)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEX_QEMU})
elseif(SORVEX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEX_QEMU} -L /usr/${triple})
endif()

# Where multiarch cannot install the target's libsystemd beside this
# machine's own libraries, tools/cross unpacks it, with the libraries it
# loads, into a directory of its own, and names it in the environment as
# SORVEX_TARGET_LIBS: pkg-config reads its .pc file there, the linker finds
# libsystemd and its own libraries there (CMake keeps the -L of pkg-config
# for a library it finds in a root path alone), and the programs under
# qemu-user load them from there, after the cross compiler's C and C++
# runtimes.
set(target_libs $ENV{SORVEX_TARGET_LIBS})
if(target_libs)
  set(ENV{PKG_CONFIG_LIBDIR} ${target_libs}/usr/lib/${multiarch}/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${target_libs})
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${target_libs}/usr/lib/${multiarch} \
-Wl,-rpath-link,${target_libs}/lib/${multiarch}:${target_libs}/usr/lib/${multiarch}")
  if(SORVEX_QEMU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR
         -E LD_LIBRARY_PATH=${target_libs}/lib/${multiarch}:${target_libs}/usr/lib/${multiarch})
  endif()
endif()
