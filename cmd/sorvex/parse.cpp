#include "parse.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kTcpLabel = "TcpExt: ";
constexpr std::string_view kIpLabel = "IpExt: ";

// The kernel lists 150-odd counters (153 in Linux 6.18). Room for some more
// that is not much larger keeps a run's pages few; past it the array moves.
constexpr std::size_t kUsualCounters = 192;

using Lines = std::array<std::string_view, 4>;

// The first four LF-separated lines; false when the text has fewer. Stops at
// the end of line four, so a long tail is never scanned.
bool firstFourLines(std::string_view buf, Lines &lines)
{
    for (std::size_t i = 0; i < lines.size() - 1; ++i) {
        const std::size_t lf = buf.find('\n');
        if (lf == std::string_view::npos)
            return false;
        lines[i] = buf.substr(0, lf);
        buf.remove_prefix(lf + 1);
    }
    lines.back() = buf.substr(0, buf.find('\n'));
    return true;
}

std::string_view withoutLabel(std::string_view line, std::string_view label)
{
    if (line.substr(0, label.size()) == label)
        line.remove_prefix(label.size());
    return line;
}

// Reads a number at the start of text, by the number rule: an optional "+"
// or "-", then ASCII digits, saturating at the 64-bit limits. Stops at the
// first byte that cannot continue it; the number is the field's value when
// that is where the field ends. Null when there is no digit. Inlined into
// the loop over a values line, where a call per field would cost a fifth of
// the parse.
[[gnu::always_inline]] inline const char *scanNumber(const char *text, const char *end,
                                                     std::int64_t &value)
{
    const bool negative = text != end && *text == '-';
    if (text != end && (*text == '+' || *text == '-'))
        ++text;
    const char *digits = text;

    // The most a magnitude may reach: 2^63 - 1 going up, 2^63 going down.
    // Below kSafe another digit cannot take it past either.
    constexpr auto maxUp = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    constexpr std::uint64_t kSafe = maxUp / 10 - 1;
    const std::uint64_t limit = negative ? maxUp + 1 : maxUp;

    std::uint64_t magnitude = 0;
    for (; text != end; ++text) {
        const auto digit = static_cast<std::uint64_t>(static_cast<unsigned char>(*text)) - '0';
        if (digit > 9)
            break;
        if (magnitude < kSafe)
            magnitude = magnitude * 10 + digit;
        else
            magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic keeps 2^63 exact: it becomes INT64_MIN.
    value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return text == digits ? nullptr : text;
}

// Where the field that starts at text ends: at the next space, or at end.
const char *fieldEnd(const char *text, const char *end)
{
    const void *space = std::memchr(text, ' ', static_cast<std::size_t>(end - text));
    return space == nullptr ? end : static_cast<const char *>(space);
}

// Pairs the n-th name with the n-th value; false when the values line runs
// out of fields first. Each value is read in the same pass that finds its
// end.
bool pairUp(Group in, std::string_view names, std::string_view values,
            std::vector<Counter> &counters)
{
    const char *name = names.data();
    const char *const namesEnd = name + names.size();
    const char *value = values.data();
    const char *const valuesEnd = value + values.size();
    for (;;) {
        const char *nameEnd = fieldEnd(name, namesEnd);
        std::int64_t number = 0;
        const char *valueEnd = scanNumber(value, valuesEnd, number);
        if (valueEnd == nullptr || (valueEnd != valuesEnd && *valueEnd != ' ')) {
            number = 0; // not a number
            valueEnd = fieldEnd(value, valuesEnd);
        }
        const std::string_view field(name, static_cast<std::size_t>(nameEnd - name));
        counters.push_back({field, number, 0, in});
        if (nameEnd == namesEnd)
            return true;
        if (valueEnd == valuesEnd)
            return false;
        name = nameEnd + 1;
        value = valueEnd + 1;
    }
}

} // namespace

std::int64_t parseValue(std::string_view field)
{
    const char *end = field.data() + field.size();
    std::int64_t value = 0;
    return scanNumber(field.data(), end, value) == end ? value : 0;
}

CounterSet parseBuf(std::string_view buf)
{
    Lines lines;
    if (!firstFourLines(buf, lines))
        return {};

    const std::string_view tcpLine = withoutLabel(lines[0], kTcpLabel);
    const std::string_view tcpRetLine = withoutLabel(lines[1], kTcpLabel);
    const std::string_view ipLine = withoutLabel(lines[2], kIpLabel);
    const std::string_view ipRetLine = withoutLabel(lines[3], kIpLabel);

    // The set's own copy of its names: the names lines, one after the other.
    auto names = std::make_unique_for_overwrite<char[]>(tcpLine.size() + ipLine.size());
    const std::string_view tcpNames(names.get(), tcpLine.size());
    const std::string_view ipNames(names.get() + tcpLine.size(), ipLine.size());
    std::memcpy(names.get(), tcpLine.data(), tcpLine.size());
    std::memcpy(names.get() + tcpLine.size(), ipLine.data(), ipLine.size());

    std::vector<Counter> counters;
    counters.reserve(kUsualCounters);
    if (!pairUp(Group::Tcp, tcpNames, tcpRetLine, counters) ||
        !pairUp(Group::Ip, ipNames, ipRetLine, counters))
        return {};
    return {std::move(names), tcpNames.size(), ipNames.size(), std::move(counters)};
}
