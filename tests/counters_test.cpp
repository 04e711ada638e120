#include "counters.h"
#include "parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::int64_t>>;

// The set's counters in its own order.
Pairs inOrder(const CounterSet &set)
{
    Pairs pairs;
    for (const Counter &counter : set)
        pairs.emplace_back(counter.key(), counter.Val);
    return pairs;
}

// A repeated key folds into its first counter, and the counters keep the
// order in which the text first names them: two texts with the same names
// pair up position by position.
TEST(CounterSet, FoldsRepeatsAndKeepsFirstOrder)
{
    const struct {
        const char *what;
        std::string text;
        Pairs want;
    } cases[] = {
        {"no repeat",
         "TcpExt: A B\nTcpExt: 1 2\nIpExt: A\nIpExt: 3\n",
         {{"TCP:A", 1}, {"TCP:B", 2}, {"IP:A", 3}}},
        {"a repeat next to its first",
         "TcpExt: A A B\nTcpExt: 1 2 3\nIpExt: C\nIpExt: 4\n",
         {{"TCP:A", 2}, {"TCP:B", 3}, {"IP:C", 4}}},
        {"repeats of two keys, the later values kept",
         "TcpExt: A B A C B A\nTcpExt: 1 2 3 4 5 6\nIpExt: D B\nIpExt: 7 8\n",
         {{"TCP:A", 6}, {"TCP:B", 5}, {"TCP:C", 4}, {"IP:D", 7}, {"IP:B", 8}}},
        {"a repeat last",
         "TcpExt: A\nTcpExt: 1\nIpExt: C C\nIpExt: 3 -4\n",
         {{"TCP:A", 1}, {"IP:C", -4}}},
    };
    for (const auto &c : cases) {
        const CounterSet set = parseBuf(c.text);
        EXPECT_EQ(inOrder(set), c.want) << c.what;
        for (const Counter &counter : set)
            EXPECT_EQ(set.find(counter), &counter) << c.what << ": " << counter.key();
    }
}

// A counter of one set finds the counter with its key in another, and
// nothing where the other has no such key, the same name in the other
// group included.
TEST(CounterSet, FindsByKeyAcrossSets)
{
    const CounterSet from = parseBuf("TcpExt: A B C\nTcpExt: 1 2 3\nIpExt: D\nIpExt: 4\n");
    const CounterSet in = parseBuf("TcpExt: D C\nTcpExt: 5 6\nIpExt: A E\nIpExt: 7 8\n");
    const Pairs want = {{"TCP:A", 0}, {"TCP:B", 0}, {"TCP:C", 6}, {"IP:D", 0}};
    Pairs got;
    for (const Counter &counter : from) {
        const Counter *found = in.find(counter);
        got.emplace_back(counter.key(), found == nullptr ? 0 : found->Val);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(CounterSet().find(from[0]), nullptr);
}

// Two sets hold the same keys in the same order only when both names lines
// are the same: the same bytes split otherwise between the two groups are
// other keys.
TEST(CounterSet, SameKeysOnlyFromTheSameNamesLines)
{
    const std::string text = "TcpExt: A B\nTcpExt: 1 2\nIpExt: C D\nIpExt: 3 4\n";
    const struct {
        const char *what;
        std::string other;
        bool want;
    } cases[] = {
        {"the same text", text, true},
        {"other values", "TcpExt: A B\nTcpExt: 9 9\nIpExt: C D\nIpExt: 9 9\n", true},
        {"a name changed", "TcpExt: A X\nTcpExt: 1 2\nIpExt: C D\nIpExt: 3 4\n", false},
        {"the names in another order", "TcpExt: B A\nTcpExt: 1 2\nIpExt: C D\nIpExt: 3 4\n", false},
        {"the same bytes, split otherwise", "TcpExt: A BC\nTcpExt: 1 2\nIpExt:  D\nIpExt: 3 4\n",
         false},
        {"one more counter", "TcpExt: A B\nTcpExt: 1 2\nIpExt: C D E\nIpExt: 3 4 5\n", false},
        {"a text outside the layout", "TcpExt: A B\n", false},
    };
    const CounterSet set = parseBuf(text);
    for (const auto &c : cases) {
        const CounterSet other = parseBuf(c.other);
        EXPECT_EQ(set.sameKeysAs(other), c.want) << c.what;
        EXPECT_EQ(other.sameKeysAs(set), c.want) << c.what;
    }
    EXPECT_FALSE(CounterSet().sameKeysAs(CounterSet())) << "empty sets";
}

} // namespace
