# 32-bit x86.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(triple i686-linux-gnu)
set(qemu qemu-i386-static)
set(deb_arch i386)
set(rpm_arch i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
