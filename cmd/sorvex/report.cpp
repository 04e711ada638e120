#include "report.h"

#include "fatal.h"
#include "io.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unistd.h>

std::vector<Changed> changedCounters(const CounterSet &ret0, const CounterSet &ret1)
{
    std::vector<Changed> changes;
    for (const auto &[key1, val1] : ret1) {
        const auto old = ret0.find(key1);
        const std::int64_t val0 = old == ret0.end() ? 0 : old->second;
        if (val1 == val0)
            continue;
        // Unsigned arithmetic wraps where signed would overflow; converting
        // back keeps the low 64 bits.
        const auto diff = static_cast<std::uint64_t>(val1) - static_cast<std::uint64_t>(val0);
        changes.push_back({key1, static_cast<std::int64_t>(diff)});
    }
    std::sort(changes.begin(), changes.end(), [](const Changed &a, const Changed &b) {
        return a.Val != b.Val ? a.Val > b.Val : a.Key < b.Key;
    });
    return changes;
}

void printLine(std::string_view line)
{
    const Written written = writeAll(STDOUT_FILENO, line);
    if (written.Err != 0)
        fatal("write", "/dev/stdout", written.Err);
    if (written.Count < line.size())
        fatal("write /dev/stdout: short write");
}

void printReport(const std::vector<Changed> &changes)
{
    printLine("Changes:\n");
    std::string line;
    for (const Changed &change : changes) {
        std::array<char, 24> digits{}; // "-9223372036854775808" is 20
        const auto converted =
            std::to_chars(digits.data(), digits.data() + digits.size(), change.Val);
        line.assign(change.Key).append(" ").append(digits.data(), converted.ptr).append("\n");
        printLine(line);
    }
}
