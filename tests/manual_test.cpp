// The guide to the counters, sorvex-counters(7), has an entry for every
// counter of every kernel text in tests/kernels, under the group its index
// line names, and names each of those kernels where it says which kernels
// it covers, as the README does; the manual pages name only counters the
// kernel lists, each in its own group. man/counter-classes gives each key
// the class and group its index line gives it. Adding a kernel's counters
// takes a step for each of these, and a forgotten one fails here with the
// key or the kernel it concerns.
#include "parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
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
    // The guide has covered seven kernels; fewer texts means one was lost.
    EXPECT_GE(paths.size(), 7U) << "tests/kernels has lost its kernel texts";
    return paths;
}

std::string fileName(const std::string &path)
{
    return std::filesystem::path(path).filename().string();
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

// The part of text from the line `start` to the next line that begins with
// `next`; empty when text has no such line.
std::string section(const std::string &text, const std::string &start, const std::string &next)
{
    const std::size_t from = text.find(start);
    if (from == std::string::npos)
        return {};
    return text.substr(from, text.find(next, from + start.size()) - from);
}

constexpr const char *guidePath = SORVEX_SOURCE_DIR "/man/sorvex-counters.7";

// A kernel text is that kernel's /proc/net/netstat as a new network
// namespace prints it: every value 0. Its names are all the guide needs, and
// a machine's own values would only raise the question what they mean.
TEST(ManualPage, KernelTextsAreZeroed)
{
    for (const std::string &path : kernelTexts()) {
        std::istringstream text(readFile(path));
        std::string names;
        std::string values;
        while (std::getline(text, names) && std::getline(text, values)) {
            std::istringstream nameFields(names);
            std::istringstream valueFields(values);
            std::string label;
            std::string name;
            std::string value;
            nameFields >> label;
            valueFields >> value;
            while (nameFields >> name && valueFields >> value)
                EXPECT_EQ(value, "0") << label << name << " of " << fileName(path) << " is "
                                      << value << ": zero the values";
        }
    }
}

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
    std::set<std::string> entries;
    for (const std::string &key : entryTags)
        EXPECT_TRUE(entries.insert(key).second) << key << " has two entries";
    const std::vector<std::string> indexLines =
        allMatches(guide, std::regex("\\n\\.IP \"((TCP|IP):[A-Za-z0-9]+)\""));
    std::set<std::string> indexed;
    for (const std::string &key : indexLines)
        EXPECT_TRUE(indexed.insert(key).second) << key << " is in the index twice";

    for (std::size_t i = 1; i < indexLines.size(); ++i)
        EXPECT_LE(lowered(indexLines[i - 1]), lowered(indexLines[i]))
            << indexLines[i] << " is out of order in the index, after " << indexLines[i - 1];

    for (const std::string &path : kernelTexts()) {
        const std::string kernel = fileName(path);
        for (const std::string &key : keysOf(path)) {
            EXPECT_EQ(entries.count(key), 1U) << key << " of " << kernel << " has no entry";
            EXPECT_EQ(indexed.count(key), 1U) << key << " of " << kernel << " is not in the index";
        }
    }
    EXPECT_EQ(entries, indexed) << "the entries and the index list different keys";
}

// What the guide says about one key: the group whose entry explains it, the
// entry's text, and what its index line gives.
struct KeyInGuide {
    std::string entryGroup;
    std::string entryText;
    std::string indexClass;
    std::string indexGroup;
};

// Reads the entries (a tagged paragraph whose tag is the key in bold, under
// a .SS heading) and the index lines (the key as the tag, then "CLASS \(em
// GROUP") of the guide, each key once.
std::map<std::string, KeyInGuide> readGuide()
{
    std::map<std::string, KeyInGuide> keys;
    std::istringstream lines(readFile(guidePath));
    std::string line;
    std::string previous;
    std::string heading;
    std::string entryKey; // the entry being read, until the next paragraph
    std::string indexKey; // the index line whose class and group come next
    const std::regex entryTag("\\.B ((TCP|IP):[A-Za-z0-9]+)");
    const std::regex indexTag("\\.IP \"((TCP|IP):[A-Za-z0-9]+)\".*");
    const std::regex indexBody("([a-z]+) \\\\\\(em (.*)");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!indexKey.empty()) {
            KeyInGuide &key = keys[indexKey];
            if (std::regex_match(line, m, indexBody)) {
                key.indexClass = m[1];
                key.indexGroup = m[2];
            } else {
                key.indexGroup = line;
            }
            indexKey.clear();
        } else if (line.starts_with(".SH ") || line.starts_with(".SS ")) {
            heading = line.starts_with(".SS ") ? line.substr(4) : "";
            entryKey.clear();
        } else if (previous == ".TP" && std::regex_match(line, m, entryTag)) {
            entryKey = m[1];
            keys[entryKey].entryGroup = heading;
        } else if (line == ".TP" || line == ".PP") {
            entryKey.clear();
        } else if (std::regex_match(line, m, indexTag)) {
            indexKey = m[1];
        } else if (!entryKey.empty()) {
            keys[entryKey].entryText += line + "\n";
        }
        previous = line;
    }
    return keys;
}

// Each index line names, under its key, the group whose entry explains it:
// the heading of the section that holds the entry.
TEST(ManualPage, IndexNamesTheGroupOfEachEntry)
{
    for (const auto &[key, guide] : readGuide()) {
        // A key without an entry or an index line fails the test above.
        if (!guide.entryGroup.empty() && !guide.indexGroup.empty()) {
            EXPECT_EQ(guide.indexGroup, guide.entryGroup)
                << key << " is indexed under the wrong group";
        }
    }
}

// One line of man/counter-classes: a key, its class and its group.
struct ClassLine {
    std::string key;
    std::string klass;
    std::string group;
};

// The lines of man/counter-classes, checked against its format as they are
// read: comments, then KEY TAB CLASS TAB GROUP, the keys in byte order, each
// once, and no blank line.
std::vector<ClassLine> readClassTable()
{
    std::vector<ClassLine> table;
    const std::string text = readFile(SORVEX_SOURCE_DIR "/man/counter-classes");
    EXPECT_TRUE(text.ends_with("\n")) << "counter-classes does not end with a line end";
    std::istringstream lines(text);
    std::string line;
    const std::regex entry("((TCP|IP):[A-Za-z0-9]+)\\t(trouble|symptom|traffic)\\t([^\\t]+)");
    std::smatch m;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.starts_with("#"))
            continue;
        if (!std::regex_match(line, m, entry)) {
            ADD_FAILURE() << "counter-classes line " << number << " is not KEY TAB CLASS TAB GROUP"
                          << " (CLASS one of trouble, symptom, traffic): \"" << line << "\"";
            continue;
        }
        const ClassLine read{m[1], m[3], m[4]};
        if (!table.empty() && table.back().key >= read.key) {
            ADD_FAILURE() << read.key
                          << " in counter-classes is out of byte order or repeated, after "
                          << table.back().key;
            continue;
        }
        table.push_back(read);
    }
    EXPECT_GT(table.size(), 100U) << "counter-classes has lost its lines";
    return table;
}

// man/counter-classes, which the history reader compiles in, gives every key
// the guide explains the class and the group that the guide's INDEX gives
// it, the group its entry is in, and the class its entry names where it says
// why the key has that class ("Classed as a symptom: ...").
TEST(ManualPage, ClassTableAgreesWithTheIndexAndTheEntries)
{
    std::map<std::string, KeyInGuide> guide = readGuide();
    const std::regex classed("Classed as (?:a )?(trouble|symptom|traffic)\\b");
    for (const ClassLine &line : readClassTable()) {
        const auto found = guide.find(line.key);
        if (found == guide.end()) {
            ADD_FAILURE() << line.key << " is in counter-classes but not in the guide";
            continue;
        }
        const KeyInGuide &key = found->second;
        if (key.indexGroup.empty())
            ADD_FAILURE() << line.key << " is in counter-classes but not in the INDEX";
        else if (key.indexClass != line.klass || key.indexGroup != line.group)
            ADD_FAILURE() << line.key << " is " << line.klass << " in \"" << line.group
                          << "\" in counter-classes, but " << key.indexClass << " in \""
                          << key.indexGroup << "\" in the INDEX";
        if (key.entryGroup.empty())
            ADD_FAILURE() << line.key << " is in counter-classes but has no entry";
        else if (key.entryGroup != line.group)
            ADD_FAILURE() << line.key << " is in \"" << line.group << "\" in counter-classes, but"
                          << " its entry is in \"" << key.entryGroup << "\"";
        for (const std::string &named : matches(key.entryText, classed))
            if (named != line.klass)
                ADD_FAILURE() << "the entry of " << line.key << " says it is classed as " << named
                              << ", counter-classes says " << line.klass;
        guide.erase(found);
    }
    for (const auto &[key, rest] : guide)
        ADD_FAILURE() << key << " is in the guide's "
                      << (rest.entryGroup.empty() ? "INDEX" : "entries")
                      << " but not in counter-classes";
}

// Where the guide's DESCRIPTION and the README's "Reading the report" say
// which kernels the guide covers, each kernel of tests/kernels is named by
// its version: 4.19 for linux-4.19.95.
TEST(ManualPage, GuideAndReadmeNameEveryKernel)
{
    const std::string description = section(readFile(guidePath), "\n.SH DESCRIPTION\n", "\n.SH ");
    const std::string reading =
        section(readFile(SORVEX_SOURCE_DIR "/README.md"), "\n## Reading the report\n", "\n## ");
    ASSERT_FALSE(description.empty()) << "sorvex-counters.7 has no DESCRIPTION";
    ASSERT_FALSE(reading.empty()) << "README.md has no \"Reading the report\"";

    for (const std::string &path : kernelTexts()) {
        const std::string kernel = fileName(path);
        std::smatch version;
        if (!std::regex_search(kernel, version, std::regex("^linux-([0-9]+)\\.([0-9]+)"))) {
            ADD_FAILURE() << kernel << " in tests/kernels: name a kernel text linux-VERSION";
            continue;
        }
        // The version as a number of its own: 4.9 is not named by 4.19, nor
        // 6.1 by 6.18.
        const std::string named = version[1].str() + "." + version[2].str();
        const std::regex word("(^|[^0-9.])" + version[1].str() + "\\." + version[2].str() +
                              "(?![0-9])");
        EXPECT_TRUE(std::regex_search(description, word))
            << "the guide's DESCRIPTION does not name " << named << " (" << kernel << ")";
        EXPECT_TRUE(std::regex_search(reading, word))
            << "README.md's \"Reading the report\" does not name " << named << " (" << kernel
            << ")";
    }
}

} // namespace
