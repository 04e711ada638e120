// Turning the text of /proc/net/netstat (or of a saved copy) into counters.
#pragma once

#include "counters.h"

#include <cstdint>
#include <string_view>

// The counters of the TcpExt and IpExt groups, from the first four lines of
// buf: the n-th name of line 1 with the n-th value of line 2, and of line 3
// with line 4. A text of fewer than four lines (three LFs: the fourth may be
// empty, or unended), or whose values line has fewer fields than the names
// line above it, gives an empty set, so a text cut off before the last field
// of its fourth line gives no counters at all. Any other four lines pair up
// as they stand: a line without its group's label is split whole, and a field
// that is not a number is 0. Four lines of other text ("hello world", "foo
// bar", "baz", "qux") thus give counters the kernel never names, each 0, and
// a text cut inside its last value gives that value short. Keeps nothing of
// buf.
CounterSet parseBuf(std::string_view buf);

// One value field: an optional "+" or "-" and one or more ASCII digits,
// saturating at the 64-bit limits. Any other field, the empty one included,
// is 0.
std::int64_t parseValue(std::string_view field);
