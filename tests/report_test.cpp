#include "report.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

// Found by gtest through argument-dependent lookup, so it lives beside Changed.
void PrintTo(const Changed &c, std::ostream *os)
{
    *os << '{' << testing::PrintToString(c.Key) << ' ' << c.Val << '}';
}

namespace {

using std::string_literals::operator""s;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ChangedCounters, ListsEveryMoveLargestIncreaseFirst)
{
    const struct {
        const char *what;
        CounterSet ret0, ret1;
        std::vector<Changed> want;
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
    for (const auto &c : cases)
        EXPECT_EQ(changedCounters(c.ret0, c.ret1), c.want) << c.what;
}

} // namespace
