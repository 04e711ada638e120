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
    // Between two runs the kernel almost always lists the same names in the
    // same order; then each counter's previous value is at its own place,
    // and no key needs looking up, which spares a run an eighth of its
    // instructions.
    const bool sameKeys = ret0.sameKeysAs(ret1);
    for (std::size_t i = 0; i < ret1.size(); ++i) {
        const Counter &counter = ret1[i];
        const Counter *old = sameKeys ? &ret0[i] : ret0.find(counter);
        const std::int64_t val0 = old == nullptr ? 0 : old->Val;
        const std::int64_t val1 = counter.Val;
        if (val1 == val0)
            continue;
        // Unsigned arithmetic wraps where signed would overflow; converting
        // back keeps the low 64 bits.
        const auto diff = static_cast<std::uint64_t>(val1) - static_cast<std::uint64_t>(val0);
        changes.push_back({counter.key(), static_cast<std::int64_t>(diff)});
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

void formatChange(const Changed &change, std::string &line)
{
    std::array<char, 24> digits{}; // "-9223372036854775808" is 20
    const auto converted = std::to_chars(digits.data(), digits.data() + digits.size(), change.Val);
    line.assign(change.Key).append(" ").append(digits.data(), converted.ptr).append("\n");
}

void printReport(const std::vector<Changed> &changes)
{
    printLine("Changes:\n");
    std::string line;
    for (const Changed &change : changes) {
        formatChange(change, line);
        printLine(line);
    }
}
