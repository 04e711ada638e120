#include "parse.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace {

constexpr std::string_view kTcpLabel = "TcpExt: ";
constexpr std::string_view kIpLabel = "IpExt: ";
constexpr std::string_view kTcpPrefix = "TCP:";
constexpr std::string_view kIpPrefix = "IP:";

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

std::size_t fieldCount(std::string_view line)
{
    return static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
}

// Pairs the n-th name with the n-th value; the caller has checked that there
// are at least as many values as names. A repeated name keeps its later value.
void addGroup(std::string_view names, std::string_view values, std::string_view prefix,
              CounterSet &retMap)
{
    for (;;) {
        const std::size_t nameEnd = names.find(' ');
        const std::size_t valueEnd = values.find(' ');
        const std::string_view name = names.substr(0, nameEnd);

        std::string key;
        key.reserve(prefix.size() + name.size());
        key.append(prefix).append(name);
        retMap.insert_or_assign(std::move(key), parseValue(values.substr(0, valueEnd)));

        if (nameEnd == std::string_view::npos)
            return;
        names.remove_prefix(nameEnd + 1);
        values.remove_prefix(valueEnd + 1);
    }
}

} // namespace

std::int64_t parseValue(std::string_view field)
{
    const bool negative = !field.empty() && field.front() == '-';
    if (!field.empty() && (field.front() == '+' || field.front() == '-'))
        field.remove_prefix(1);
    if (field.empty())
        return 0;

    // The most a magnitude may reach: 2^63 - 1 going up, 2^63 going down.
    constexpr auto maxUp = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t limit = negative ? maxUp + 1 : maxUp;

    std::uint64_t magnitude = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    // Negating in unsigned arithmetic keeps 2^63 exact: it becomes INT64_MIN.
    return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

CounterSet parseBuf(std::string_view buf)
{
    CounterSet retMap;
    Lines lines;
    if (!firstFourLines(buf, lines))
        return retMap;

    const std::string_view tcpLine = withoutLabel(lines[0], kTcpLabel);
    const std::string_view tcpRetLine = withoutLabel(lines[1], kTcpLabel);
    const std::string_view ipLine = withoutLabel(lines[2], kIpLabel);
    const std::string_view ipRetLine = withoutLabel(lines[3], kIpLabel);

    const std::size_t tcpNames = fieldCount(tcpLine);
    const std::size_t ipNames = fieldCount(ipLine);
    if (fieldCount(tcpRetLine) < tcpNames || fieldCount(ipRetLine) < ipNames)
        return retMap;

    retMap.reserve(tcpNames + ipNames);
    addGroup(tcpLine, tcpRetLine, kTcpPrefix, retMap);
    addGroup(ipLine, ipRetLine, kIpPrefix, retMap);
    return retMap;
}
