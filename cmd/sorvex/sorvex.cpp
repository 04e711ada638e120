// sorvex: which of the kernel's extended TCP and IP counters have moved
// since the last run in this directory, and by how much.
//
// Each run saves /proc/net/netstat as ./netstat.old; when an earlier copy
// was there, it prints "Changes:" and every counter that differs, largest
// increase first.

#include "fatal.h"
#include "report.h"
#include "store.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

int main()
{
    // Read before readNetstat overwrites it.
    const std::optional<CounterSet> ret0 = readOldNetstat();

    if (!ret0 || ret0->empty()) {
        // Nothing to compare with: leave a snapshot for the next run.
        readNetstat();
        printLine("old not found, try next\n");
        return 0;
    }

    const CounterSet ret1 = readNetstat();
    try {
        printReport(changedCounters(*ret0, ret1));
    } catch (const std::bad_alloc &) {
        fatal("report", ENOMEM);
    }
    return 0;
}

// The C++ runtime's own terminate handler prints the escaping exception's
// demangled type: it links in the demangler and stdio, some 70 KB that every
// run relocates and faults in for nothing, since no exception leaves main.
// Setting the handler where the runtime keeps it, as the runtime itself does,
// leaves its default out; std::terminate still aborts.
namespace __cxxabiv1 { // NOLINT(cert-dcl58-cpp)
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
std::terminate_handler __terminate_handler = std::abort;
} // namespace __cxxabiv1
