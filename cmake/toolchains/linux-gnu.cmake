# Shared by the toolchain files beside it: Debian's cross compiler for
# `triple`, its libraries under /usr/<triple>, and qemu-user to run what it
# builds, so that ctest runs the whole suite for the target. Each file sets
# triple and qemu (the qemu-user binary's name), then includes this one.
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

# -L: where the emulated program's dynamic loader and libraries are.
find_program(SORVEX_QEMU ${qemu})
if(SORVEX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SORVEX_QEMU} -L /usr/${triple})
endif()
