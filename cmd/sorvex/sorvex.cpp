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
