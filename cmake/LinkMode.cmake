# Chooses how sorvex is linked: SORVEX_LINK_MODE becomes static-pie or pie.
#
# A static PIE needs the C library's static start file for it (rcrt1.o) and
# static archives of libc and libstdc++; many toolchains lack one of them
# (s390x and riscv64 on Debian have no rcrt1.o, some distributions ship the
# archives apart). So unless told, try it: link a small program, and run it
# when it can run here; fall back to a dynamic PIE with the same hardening.
# The sanitizers cannot be linked statically.
include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)

if(SORVEX_SANITIZE)
  set(SORVEX_LINK_MODE pie)
  set(reason "the sanitizers need dynamic linking")
elseif(SORVEX_LINK STREQUAL "static-pie" OR SORVEX_LINK STREQUAL "pie")
  set(SORVEX_LINK_MODE ${SORVEX_LINK})
  set(reason "asked for with SORVEX_LINK")
elseif(SORVEX_LINK STREQUAL "auto")
  set(probe [[
#include <string>
#include <unordered_map>
int main(int argc, char **)
{
    std::unordered_map<std::string, long> counters{{"TCP:Probe", argc}};
    return counters.at("TCP:Probe") == 1 ? 0 : 1;
}
]])
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  set(CMAKE_REQUIRED_QUIET ON)
  if(CMAKE_CROSSCOMPILING)
    check_cxx_source_compiles("${probe}" SORVEX_STATIC_PIE_LINKS)
    set(works ${SORVEX_STATIC_PIE_LINKS})
    set(tried "links (cross build: not run)")
  else()
    check_cxx_source_runs("${probe}" SORVEX_STATIC_PIE_RUNS)
    set(works ${SORVEX_STATIC_PIE_RUNS})
    set(tried "links and runs")
  endif()
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_QUIET)
  if(works)
    set(SORVEX_LINK_MODE static-pie)
    set(reason "a static PIE ${tried} with this toolchain")
  else()
    set(SORVEX_LINK_MODE pie)
    set(reason "no static PIE with this toolchain (it does not link or run): dynamic PIE")
  endif()
else()
  message(FATAL_ERROR "SORVEX_LINK is '${SORVEX_LINK}': use auto, static-pie or pie")
endif()
message(STATUS "sorvex link mode: ${SORVEX_LINK_MODE} (${reason})")
# sorvex-history needs libsystemd, which comes as a shared library alone: it
# is a dynamic PIE whatever SORVEX_LINK says (its link options, where it is
# installed).
if(SORVEX_HISTORY)
  message(STATUS "sorvex-history link mode: pie (libsystemd has no static library)")
endif()
