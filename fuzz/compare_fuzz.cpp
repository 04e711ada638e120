// libFuzzer target for a whole comparison: two texts, each parsed, the
// changes between them and the report's lines, checked line for line
// against the slow, obvious way: reference.h's ordered maps, copies, and
// differences taken in 128 bits and reduced to 64.
//
// The input is the previous text and the current one, joined by kSplit (no
// kSplit: the current text is empty).
#include "parse.h"
#include "reference.h"
#include "report.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using reference::require;

constexpr std::string_view kSplit = "\n====\n";

std::vector<std::string> referenceReport(const std::string &before, const std::string &after)
{
    bool outside = false;
    const reference::Counters ret0 = reference::parse(before, outside);
    const reference::Counters ret1 = reference::parse(after, outside);
    std::vector<std::pair<std::int64_t, std::string>> changes;
    for (const auto &[key, val1] : ret1) {
        const auto old = ret0.find(key);
        const __int128 exact = static_cast<__int128>(val1) - (old == ret0.end() ? 0 : old->second);
        const auto wrapped = static_cast<std::int64_t>(
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(exact)));
        if (exact != 0)
            changes.emplace_back(wrapped, key);
    }
    // Largest difference first; equal ones in byte order of their keys.
    std::sort(changes.begin(), changes.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::string> lines;
    lines.reserve(changes.size());
    for (const auto &[val, key] : changes)
        lines.push_back(key + " " + std::to_string(val) + "\n");
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t split = input.find(kSplit);
    const std::string before(input.substr(0, split));
    const std::string after(split == std::string_view::npos ? ""
                                                            : input.substr(split + kSplit.size()));

    const CounterSet ret0 = parseBuf(before);
    const CounterSet ret1 = parseBuf(after);
    std::vector<std::string> got;
    std::string line;
    for (const Changed &change : changedCounters(ret0, ret1)) {
        formatChange(change, line);
        got.push_back(line);
    }
    require(got == referenceReport(before, after), "the report matches the reference");
    return 0;
}
