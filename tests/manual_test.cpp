// The guide to the counters, sorvex-counters(7), has an entry for every
// counter Linux 6.18 prints, and the manual pages name only counters the
// kernel lists, each in its own group.
#include "parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> keysOf(const std::string &path)
{
    std::set<std::string> keys;
    const CounterSet counters = parseBuf(readFile(path));
    EXPECT_GT(counters.size(), 100U) << path;
    for (const Counter &counter : counters)
        keys.insert(counter.key());
    return keys;
}

// Every match of the pattern's first group in the text.
std::set<std::string> matches(const std::string &text, const std::regex &pattern)
{
    std::set<std::string> found;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), pattern);
         m != std::sregex_iterator(); ++m)
        found.insert((*m)[1].str());
    return found;
}

std::string lowered(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

constexpr const char *guidePath = SORVEX_SOURCE_DIR "/man/sorvex-counters.7";

// Every key the manual pages name ("TCP:ListenDrops", "IP:InOctets") is a
// key of Linux 6.1's text, of 6.18's or of the running kernel's: TCP: for a
// TcpExt counter, IP: for an IpExt one.
TEST(ManualPage, NamesOnlyCountersOfTheirGroup)
{
    std::set<std::string> known;
    for (const std::string path :
         {SORVEX_SOURCE_DIR "/tests/kernels/linux-6.1",
          SORVEX_SOURCE_DIR "/tests/kernels/linux-6.18", "/proc/net/netstat"})
        known.merge(keysOf(path));

    const std::regex key("\\b((TCP|IP):[A-Za-z0-9]+)");
    for (const std::string path : {SORVEX_SOURCE_DIR "/man/sorvex.1", guidePath})
        for (const std::string &name : matches(readFile(path), key))
            EXPECT_EQ(known.count(name), 1U)
                << name << " in " << path << " is not a counter of its group";
}

// An entry is a tagged paragraph whose tag is one key in bold; the index
// lists each key once, with its group, in alphabetical order ignoring case,
// so that a reader finds a key without knowing its group.
TEST(ManualPage, GuideHasAnEntryAndAnIndexLineForEveryCounter)
{
    const std::string guide = readFile(guidePath);
    const std::set<std::string> entries =
        matches(guide, std::regex("\\n\\.TP\\n\\.B ((TCP|IP):[A-Za-z0-9]+)\\n"));
    const std::regex indexLine("\\n\\.IP \"((TCP|IP):[A-Za-z0-9]+)\"");
    const std::set<std::string> indexed = matches(guide, indexLine);

    std::vector<std::string> order;
    for (auto m = std::sregex_iterator(guide.begin(), guide.end(), indexLine);
         m != std::sregex_iterator(); ++m)
        order.push_back(lowered((*m)[1].str()));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the index is out of order";
    EXPECT_EQ(order.size(), indexed.size()) << "the index lists a key twice";

    for (const std::string &key : keysOf(SORVEX_SOURCE_DIR "/tests/kernels/linux-6.18")) {
        EXPECT_EQ(entries.count(key), 1U) << key << " has no entry";
        EXPECT_EQ(indexed.count(key), 1U) << key << " is not in the index";
    }
    EXPECT_EQ(entries, indexed) << "the entries and the index list different keys";
}

} // namespace
