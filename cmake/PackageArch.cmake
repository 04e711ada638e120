# Names the machine the compiler builds for in each package format's words:
# SORVEX_DEB_ARCH (amd64, arm64, armhf...) and SORVEX_RPM_ARCH (x86_64,
# aarch64, armv7hl...). They come from the compiler's target triple, not
# from the build machine or a toolchain file, so that a package built by
# any cross toolchain says what it holds.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR NOT triple)
  set(triple ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()
string(REGEX REPLACE "-.*" "" cpu "${triple}")
# A multilib compiler asked for 32-bit code still names its 64-bit triple.
if(cpu STREQUAL "x86_64" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(cpu i686)
endif()

if(cpu STREQUAL "x86_64")
  set(arches amd64 x86_64)
elseif(cpu MATCHES "^i[3-6]86$")
  set(arches i386 i686)
elseif(cpu STREQUAL "aarch64")
  set(arches arm64 aarch64)
elseif(cpu MATCHES "^arm" AND triple MATCHES "gnueabihf$")
  set(arches armhf armv7hl)
elseif(cpu MATCHES "^arm")
  set(arches armel armv5tel)
elseif(cpu STREQUAL "powerpc64le")
  set(arches ppc64el ppc64le)
elseif(cpu STREQUAL "loongarch64")
  set(arches loong64 loongarch64)
else()
  # s390x, riscv64, ppc64, mips64el...: both formats use the triple's word.
  set(arches ${cpu} ${cpu})
endif()
list(GET arches 0 SORVEX_DEB_ARCH)
list(GET arches 1 SORVEX_RPM_ARCH)
message(STATUS "sorvex packages: ${SORVEX_DEB_ARCH} (.deb), ${SORVEX_RPM_ARCH} (RPM), for ${triple}")
