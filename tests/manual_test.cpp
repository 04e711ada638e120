// The guide to the counters, sorvex-counters(7), has an entry for every
// counter of every kernel text in tests/kernels (Linux 6.18, 6.1 and the
// older kernels still in use), and the manual pages name only counters the
// kernel lists, each in its own group.
#include "parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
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

// The kernel texts the guide must explain: every file in tests/kernels.
std::vector<std::string> kernelTexts()
{
    std::vector<std::string> paths;
    for (const auto &entry :
         std::filesystem::directory_iterator(SORVEX_SOURCE_DIR "/tests/kernels"))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    // Linux 6.1 and 6.18, and five older kernels.
    EXPECT_GE(paths.size(), 7U) << "tests/kernels has lost its kernel texts";
    return paths;
}

// Every match of the pattern's first group in the text, in order, repeats
// included.
std::vector<std::string> allMatches(const std::string &text, const std::regex &pattern)
{
    std::vector<std::string> found;
    for (auto m = std::sregex_iterator(text.begin(), text.end(), pattern);
         m != std::sregex_iterator(); ++m)
        found.push_back((*m)[1].str());
    return found;
}

// The same, each once.
std::set<std::string> matches(const std::string &text, const std::regex &pattern)
{
    const std::vector<std::string> found = allMatches(text, pattern);
    return {found.begin(), found.end()};
}

std::string lowered(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

constexpr const char *guidePath = SORVEX_SOURCE_DIR "/man/sorvex-counters.7";

// Every key the manual pages name ("TCP:ListenDrops", "IP:InOctets") is a
// key of one of the kernel texts or of the running kernel's: TCP: for a
// TcpExt counter, IP: for an IpExt one.
TEST(ManualPage, NamesOnlyCountersOfTheirGroup)
{
    std::set<std::string> known = keysOf("/proc/net/netstat");
    for (const std::string &path : kernelTexts())
        known.merge(keysOf(path));

    const std::regex key("\\b((TCP|IP):[A-Za-z0-9]+)");
    for (const std::string path : {SORVEX_SOURCE_DIR "/man/sorvex.1", guidePath})
        for (const std::string &name : matches(readFile(path), key))
            EXPECT_EQ(known.count(name), 1U)
                << name << " in " << path << " is not a counter of its group";
}

// An entry is a tagged paragraph whose tag is one key in bold; each key has
// one. The index lists each key once, with its group, in alphabetical order
// ignoring case, so that a reader finds a key without knowing its group.
TEST(ManualPage, GuideHasAnEntryAndAnIndexLineForEveryCounter)
{
    const std::string guide = readFile(guidePath);
    const std::vector<std::string> entryTags =
        allMatches(guide, std::regex("\\n\\.TP\\n\\.B ((TCP|IP):[A-Za-z0-9]+)\\n"));
    const std::set<std::string> entries(entryTags.begin(), entryTags.end());
    EXPECT_EQ(entryTags.size(), entries.size()) << "a key has two entries";
    const std::vector<std::string> indexLines =
        allMatches(guide, std::regex("\\n\\.IP \"((TCP|IP):[A-Za-z0-9]+)\""));
    const std::set<std::string> indexed(indexLines.begin(), indexLines.end());
    EXPECT_EQ(indexLines.size(), indexed.size()) << "the index lists a key twice";

    std::vector<std::string> order;
    for (const std::string &key : indexLines)
        order.push_back(lowered(key));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "the index is out of order";

    for (const std::string &path : kernelTexts()) {
        const std::string kernel = std::filesystem::path(path).filename().string();
        for (const std::string &key : keysOf(path)) {
            EXPECT_EQ(entries.count(key), 1U) << key << " of " << kernel << " has no entry";
            EXPECT_EQ(indexed.count(key), 1U) << key << " of " << kernel << " is not in the index";
        }
    }
    EXPECT_EQ(entries, indexed) << "the entries and the index list different keys";
}

} // namespace
