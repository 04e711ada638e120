/*
 * Builds pairs of counter sets from short key and value lists and checks which differences
 * changedCounters() reports, and in what order. setOf() writes each list as kernel text and has
 * parseBuf() read it, so a case passes through the parser before the comparison. The test walks a
 * table of cases, collects each result as plain pairs and compares it with the wanted list.
 */
#include "parse.h"
#include "report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::string_literals::operator""s;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// The set a kernel text gives with these counters, keys "TCP:..." or
// "IP:...". A group without counters holds the empty name ("TCP:", 0),
// which no report lists.
CounterSet setOf(const Pairs &counters)
{
    // Names and values of TcpExt are at 0 and 1, those of IpExt at 2 and 3. The pairs ("TCP:A", 5)
    // and ("TCP:B", 7) make "A B" and "5 7".
    std::string lines[4];
    for (const auto &[key, value] : counters) {
        // A key that does not start with "TCP:" is taken for an "IP:" one and loses its first
        // three characters unchecked.
        const bool tcp = key.rfind("TCP:", 0) == 0;
        std::string *names = &lines[tcp ? 0 : 2];
        std::string *values = names + 1;
        // Both lines grow by one word a turn, so the names alone tell whether a space is due. This
        // needs names that are not empty: after an empty first one the next value would be glued
        // to the last.
        if (!names->empty()) {
            *names += ' ';
            *values += ' ';
        }
        *names += key.substr(tcp ? 4 : 3);
        *values += std::to_string(value);
    }
    return parseBuf("TcpExt: " + lines[0] + "\nTcpExt: " + lines[1] + "\nIpExt: " + lines[2] +
                    "\nIpExt: " + lines[3] + "\n");
}

TEST(ChangedCounters, ListsEveryMoveLargestIncreaseFirst)
{
    // The ties compare whole keys, prefix included, which puts "IP:\xff" ahead of "TCP:B". The s
    // suffix keeps the NUL in "TCP:a\0", a key of its own after "TCP:a". In the wrap case Under
    // goes from 1 to kMin, wraps to kMax and so leads the list as the largest increase.
    const struct {
        const char *what;
        Pairs ret0, ret1, want;
    } cases[] = {
        {"no counter moved", {{"TCP:A", 5}, {"IP:B", 0}}, {{"TCP:A", 5}, {"IP:B", 0}}, {}},
        {"increases, then falls, the largest fall last",
         {{"TCP:Up", 1}, {"TCP:Big", 0}, {"TCP:Same", 7}, {"TCP:Down", 10}, {"IP:Crash", 100}},
         {{"TCP:Up", 3}, {"TCP:Big", 1000}, {"TCP:Same", 7}, {"TCP:Down", 9}, {"IP:Crash", -5}},
         {{"TCP:Big", 1000}, {"TCP:Up", 2}, {"TCP:Down", -1}, {"IP:Crash", -105}}},
        {"ties in byte order of the keys",
         {},
         {{"TCP:b", 2},
          {"TCP:B", 2},
          {"TCP:a", 2},
          {"IP:\xff", 2},
          {"IP:z", 2},
          {"TCP:a\0"s, 2},
          {"TCP:y", -2},
          {"TCP:x", -2}},
         {{"IP:z", 2},
          {"IP:\xff", 2},
          {"TCP:B", 2},
          {"TCP:a", 2},
          {"TCP:a\0"s, 2},
          {"TCP:b", 2},
          {"TCP:x", -2},
          {"TCP:y", -2}}},
        {"the same counters in another order",
         {{"TCP:A", 1}, {"TCP:B", 2}, {"IP:C", 3}},
         {{"IP:C", 3}, {"TCP:B", 5}, {"TCP:A", 0}},
         {{"TCP:B", 3}, {"TCP:A", -1}}},
        {"a repeated name, in both sets",
         {{"TCP:A", 1}, {"TCP:B", 1}, {"TCP:A", 7}},
         {{"TCP:A", 1}, {"TCP:B", 1}, {"TCP:A", 9}},
         {{"TCP:A", 2}}},
        {"a key only in the current set counts from 0",
         {{"TCP:A", 1}},
         {{"TCP:A", 1}, {"TCP:New", 7}, {"TCP:NewZero", 0}, {"TCP:NewNegative", -4}},
         {{"TCP:New", 7}, {"TCP:NewNegative", -4}}},
        {"a key only in the previous set is never listed",
         {{"TCP:A", 1}, {"TCP:Gone", 9}, {"IP:GoneToo", -9}},
         {{"TCP:A", 1}},
         {}},
        {"differences wrap at both 64-bit limits",
         {{"TCP:MinToMax", kMin},
          {"TCP:MaxToMin", kMax},
          {"TCP:Reach", -1},
          {"TCP:Under", 1},
          {"TCP:Full", 0}},
         {{"TCP:MinToMax", kMax},
          {"TCP:MaxToMin", kMin},
          {"TCP:Reach", kMax},
          {"TCP:Under", kMin},
          {"TCP:Full", kMin}},
         {{"TCP:Under", kMax},   // kMin - 1
          {"TCP:MaxToMin", 1},   // kMin - kMax
          {"TCP:MinToMax", -1},  // kMax - kMin
          {"TCP:Full", kMin},    // exact
          {"TCP:Reach", kMin}}}, // kMax + 1
    };
    for (const auto &c : cases) {
        const CounterSet ret0 = setOf(c.ret0);
        const CounterSet ret1 = setOf(c.ret1);
        Pairs got;
        for (const Changed &change : changedCounters(ret0, ret1))
            got.emplace_back(change.Key, change.Val);
        // The vectors are compared element by element, so a right set of changes in the wrong
        // order fails too. A mismatch does not stop the loop, and the name of the case tells which
        // one it was.
        EXPECT_EQ(got, c.want) << c.what;
    }
}

} // namespace
