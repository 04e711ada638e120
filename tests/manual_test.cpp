// The manual page's guide to the counters names only counters the kernel
// lists, each in its own group.
#include "parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every key the manual page names ("TCP:ListenDrops", "IP:InOctets") is a
// key of Linux 6.1's text, of 6.18's or of the running kernel's: TCP: for a
// TcpExt counter, IP: for an IpExt one.
TEST(ManualPage, NamesOnlyCountersOfTheirGroup)
{
    std::set<std::string> known;
    for (const std::string path :
         {SORVEX_SOURCE_DIR "/tests/kernels/linux-6.1",
          SORVEX_SOURCE_DIR "/tests/kernels/linux-6.18", "/proc/net/netstat"}) {
        const CounterSet counters = parseBuf(readFile(path));
        EXPECT_GT(counters.size(), 100U) << path;
        for (const Counter &counter : counters)
            known.insert(counter.key());
    }

    const std::string page = readFile(SORVEX_SOURCE_DIR "/man/sorvex.1");
    const std::regex key("\\b(TCP|IP):[A-Za-z0-9]+");
    std::set<std::string> named;
    for (auto m = std::sregex_iterator(page.begin(), page.end(), key); m != std::sregex_iterator();
         ++m)
        named.insert(m->str());
    for (const std::string &name : named)
        EXPECT_EQ(known.count(name), 1U) << name << " is not a counter of its group";
    EXPECT_GE(named.size(), 30U) << "the guide to the counters is gone";
}

} // namespace
