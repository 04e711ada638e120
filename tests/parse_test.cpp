/*
 * Pins down how parseValue reads one number and how parseBuf pairs names with values, using tables
 * of small inputs and then the running kernel's own text. Results of parseBuf pass through sorted,
 * which turns the set into a map keyed by the prefixed name and checks the set's lookup on the
 * way. The last test builds its expected map with a separate, stream-based reading of the same
 * text, so the two readings must agree.
 */
#include "parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>

namespace {

using std::string_literals::operator""s;

// The ends that out-of-range numbers are held to: 2^63 - 1 above and -2^63 below.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Ordered, so that a failure prints the sets in a readable order. Each key
// must be found in the set under its own counter.
std::map<std::string, std::int64_t> sorted(const CounterSet &set)
{
    std::map<std::string, std::int64_t> map;
    for (const Counter &counter : set) {
        // Comparing addresses, not values, shows that the lookup reaches this very element and not
        // an equal one elsewhere.
        EXPECT_EQ(set.find(counter), &counter) << counter.key();
        // emplace refuses a key it already has, so a counter stored twice fails here instead of
        // vanishing into the map.
        EXPECT_TRUE(map.emplace(counter.key(), counter.Val).second) << "twice: " << counter.key();
    }
    EXPECT_EQ(map.size(), set.size());
    return map;
}

TEST(ParseValue, FollowsTheNumberRule)
{
    // The rule the cases trace: at most one sign, then nothing but ASCII digits to the end of the
    // field, or the result is 0. A number beyond the range stops at the limit of its own sign, yet
    // junk after it still gives 0. The fields are std::string so that a zero byte stays inside:
    // the last case is three bytes long, and its literal is split because \02 would be read as a
    // single octal escape.
    const struct {
        std::string field;
        std::int64_t want;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-3", -3},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"+99999999999999999999999999999999", kMax},
        {"-99999999999999999999999999999999", kMin},
        {"18446744073709551616", kMax}, // 2^64: must not wrap to 0
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-1", 0},
        {"--1", 0},
        {"12a", 0},
        {"0x10", 0},
        {"1_000", 0},
        {"1e3", 0},
        {"1.5", 0},
        {"\t5", 0},
        {"5\r", 0},
        {"99999999999999999999x", 0}, // junk after a saturated magnitude
        {"\xd9\xa3", 0},              // ARABIC-INDIC DIGIT THREE
        {"4\0"s
         "2",
         0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseValue(c.field), c.want) << "field \"" << c.field << "\"";
}

TEST(ParseBuf, FollowsTheLayout)
{
    using Set = std::map<std::string, std::int64_t>;
    // Lines go by position: the first two are TCP names and values, the next two IP. After the
    // label, each single space separates fields, so "TcpExt:  A  B " leaves five names: empty, A,
    // empty, B, empty. Values 1 to 5 pair with them, the sixth is spare, and the empty name keeps
    // its last value, 5. Text after the final line feed counts as a line, which is why "empty IP
    // lines" has four lines. Too few values in either group empty the whole result, even when the
    // other group is complete.
    const struct {
        const char *what;
        std::string text;
        Set want;
    } cases[] = {
        {"labels present",
         "TcpExt: A B\nTcpExt: 1 2\nIpExt: C\nIpExt: 3\n",
         {{"TCP:A", 1}, {"TCP:B", 2}, {"IP:C", 3}}},
        {"labels missing", "A B\n1 2\nC\n3", {{"TCP:A", 1}, {"TCP:B", 2}, {"IP:C", 3}}},
        {"label mis-cased: split whole",
         "tcpext: A\ntcpext: 1\nIpExt: C\nipext: 3\n",
         {{"TCP:tcpext:", 0}, {"TCP:A", 1}, {"IP:C", 0}}},
        {"label without its space",
         "TcpExt:A\nTcpExt:1\nIpExt:C D\nIpExt:3 4\n",
         {{"TCP:TcpExt:A", 0}, {"IP:IpExt:C", 0}, {"IP:D", 4}}},
        {"label removed once",
         "TcpExt: TcpExt: A\nTcpExt: 5 1\nIpExt: C\nIpExt: 3\n",
         {{"TCP:TcpExt:", 5}, {"TCP:A", 1}, {"IP:C", 3}}},
        {"CR LF line ends",
         "TcpExt: A B\r\nTcpExt: 1 2\r\nIpExt: C\r\nIpExt: 3\r\n",
         {{"TCP:A", 1}, {"TCP:B\r", 0}, {"IP:C\r", 0}}},
        {"duplicate name keeps the later value",
         "TcpExt: A B A\nTcpExt: 1 2 3\nIpExt: A\nIpExt: 4\n",
         {{"TCP:A", 3}, {"TCP:B", 2}, {"IP:A", 4}}},
        {"empty fields",
         "TcpExt:  A  B \nTcpExt: 1 2 3 4 5 6\nIpExt: \nIpExt: 7\n",
         {{"TCP:", 5}, {"TCP:A", 2}, {"TCP:B", 4}, {"IP:", 7}}},
        {"empty IP lines", "TcpExt: A\nTcpExt: 1\n\n", {{"TCP:A", 1}, {"IP:", 0}}},
        {"extra values ignored",
         "TcpExt: A\nTcpExt: 1 2 3\nIpExt: C\nIpExt: 3 x\n",
         {{"TCP:A", 1}, {"IP:C", 3}}},
        {"signs and bad numbers",
         "TcpExt: P M Z\nTcpExt: +7 -3 0x1\nIpExt: C\nIpExt: 1_0\n",
         {{"TCP:P", 7}, {"TCP:M", -3}, {"TCP:Z", 0}, {"IP:C", 0}}},
        {"any byte in a name",
         "TcpExt: a\0b \xff\t\nTcpExt: 1 2\nIpExt: C\nIpExt: 3\n"s,
         {{"TCP:a\0b"s, 1}, {"TCP:\xff\t", 2}, {"IP:C", 3}}},
        {"text after line four ignored",
         "TcpExt: A\nTcpExt: 1\nIpExt: C\nIpExt: 3\nTcpExt: A\nTcpExt: 9\n\0\xff junk"s,
         {{"TCP:A", 1}, {"IP:C", 3}}},

        // Outside the layout: nothing is paired up.
        {"empty text", "", {}},
        {"one line", "TcpExt: A\n", {}},
        {"three lines", "TcpExt: A\nTcpExt: 1\nIpExt: C", {}},
        {"TCP values short", "TcpExt: A B\nTcpExt: 1\nIpExt: C\nIpExt: 3\n", {}},
        {"IP values short", "TcpExt: A\nTcpExt: 1\nIpExt: C D\nIpExt: 3\n", {}},
        {"IP values line missing", "TcpExt: A\nTcpExt: 1\nIpExt: C D\n", {}},
        {"cut off in line four", "TcpExt: A\nTcpExt: 1\nIpExt: C D E\nIpExt: 3 4", {}},
    };
    // Whole maps are compared, so an unexpected extra key fails as surely as a missing one or a
    // wrong value.
    for (const auto &c : cases)
        EXPECT_EQ(sorted(parseBuf(c.text)), c.want) << c.what;
}

// On the running kernel's own text every name becomes one key behind its
// group's prefix, and no key keeps a label.
TEST(ParseBuf, TakesTheKernelsOwnText)
{
    std::ifstream in("/proc/net/netstat", std::ios::binary);
    ASSERT_TRUE(in) << "/proc/net/netstat cannot be read here";
    // Read once and used for both readings, since the live counters could change between two
    // reads.
    const std::string text{std::istreambuf_iterator<char>(in), {}};

    std::istringstream lines(text);
    std::string line;
    std::map<std::string, std::int64_t> want;
    for (int group = 0; group < 2; ++group) {
        std::string names;
        std::string values;
        ASSERT_TRUE(std::getline(lines, names) && std::getline(lines, values));
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string label;
        std::string valueLabel;
        nameWords >> label;
        valueWords >> valueLabel;
        // The expected keys take their prefix from the group's position, so the labels must
        // confirm that TcpExt comes first and IpExt second.
        ASSERT_EQ(label, group == 0 ? "TcpExt:" : "IpExt:");
        ASSERT_EQ(valueLabel, label);
        std::string name;
        std::int64_t value = 0;
        while (nameWords >> name) {
            // A name without a value stops the test, as does a value that is not a number or does
            // not fit in 64 signed bits.
            ASSERT_TRUE(valueWords >> value) << name;
            // Assignment keeps the later value of a repeated name, as parseBuf does.
            want[(group == 0 ? "TCP:" : "IP:") + name] = value;
        }
    }

    const auto got = sorted(parseBuf(text));
    EXPECT_EQ(got, want);
    // Two equal but nearly empty maps would pass the comparison above; this floor rules that out.
    EXPECT_GT(got.size(), 100U);
    for (const auto &[key, value] : got) {
        EXPECT_EQ(key.find("TcpExt"), std::string::npos) << key;
        EXPECT_EQ(key.find("IpExt"), std::string::npos) << key;
    }
}

} // namespace
