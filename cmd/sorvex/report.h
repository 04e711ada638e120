// The change report: which counters moved between two runs, and by how much.
#pragma once

#include "counters.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Changed {
    std::string Key;
    std::int64_t Val; // current value minus previous, wrapping around at the 64-bit limits
};

// Every counter of ret1 whose value differs from ret0's (a key missing from
// ret0 counts as 0 there), largest increase first; equal differences in
// byte order of their keys, so the report is the same from run to run.
std::vector<Changed> changedCounters(const CounterSet &ret0, const CounterSet &ret1);

// Writes one line, its LF included, to standard output in one call. A write
// that fails, or writes nothing, ends the run with the fatal line: the
// snapshot has already been replaced, so a lost report must not pass for a
// printed one.
void printLine(std::string_view line);

// The report's line for a change, "KEY VALUE" and LF, into line.
void formatChange(const Changed &change, std::string &line);

// "Changes:", then a line "KEY VALUE" for each change, in order.
void printReport(const std::vector<Changed> &changes);
