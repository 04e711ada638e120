// The two files a run knows: the kernel's counters and the snapshot the
// previous run in this directory left of them.
#pragma once

#include "counters.h"

#include <optional>

// The counters of ./netstat.old, or no set when it cannot be read for any
// reason; that is the ordinary state of a first run.
std::optional<CounterSet> readOldNetstat();

// Reads /proc/net/netstat whole, replaces ./netstat.old with exactly those
// bytes, and returns their counters. A failure on either file ends the
// process with the time-stamped line on standard error and exit status 1.
CounterSet readNetstat();
