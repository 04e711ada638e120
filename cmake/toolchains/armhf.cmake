# 32-bit Arm, hard float.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(triple arm-linux-gnueabihf)
set(qemu qemu-arm-static)
set(deb_arch armhf)
set(rpm_arch armv7hl)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
