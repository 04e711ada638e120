// Turning the text of /proc/net/netstat (or of a saved copy) into counters.
#pragma once

#include "counters.h"

#include <cstdint>
#include <string_view>

// The counters of the TcpExt and IpExt groups, the first four lines of buf.
// A text without those four lines, or whose values line has fewer fields
// than its names line, gives an empty set: a cut-off or foreign snapshot is
// never paired up into bogus counters. Keeps nothing of buf.
CounterSet parseBuf(std::string_view buf);

// One value field: an optional "+" or "-" and one or more ASCII digits,
// saturating at the 64-bit limits. Any other field, the empty one included,
// is 0.
std::int64_t parseValue(std::string_view field);
