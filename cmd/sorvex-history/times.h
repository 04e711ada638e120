// Times as the command line takes them (--since, --until) and as every
// output writes them: in the local time zone, which TZ sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A point in time, in microseconds since the epoch, as the journal keeps it.
using Usec = std::int64_t;
constexpr Usec kUsecPerSecond = 1000000;

// Reads a time as journalctl --since and --until read it, relative to now:
//   "2026-12-16 02:00", "2026-12-16 02:00:30", "2026-12-16T02:00", "2026-12-16"
//   "02:00", "02:00:30"               today at that time
//   "now", "today", "yesterday", "tomorrow" (the last three at midnight)
//   "-2h", "+30min", "-1h 30min", "2h ago" (s, min, h, d, w, M, y, and their
//                                      long names; a bare number is seconds)
//   "@1765850400"                     seconds since the epoch
// A date and time is local time, as mktime reads it (so a time that a change
// to summer time skips, or that its end repeats, is read as the C library
// reads it, as journalctl does). After it, " UTC" reads it as UTC, and the
// local zone's name for standard or for summer time ("CET", "CEST") as
// that.
// Nothing else: no time, and no time before the epoch.
std::optional<Usec> parseTime(std::string_view text, Usec now);

// "2026-12-16T02:00:00+01:00": ISO 8601 local time, to the second (cut
// down, not rounded), with its offset from UTC.
std::string isoTime(Usec time);

// The current time.
Usec timeNow();
