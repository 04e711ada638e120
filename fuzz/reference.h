// The slow, obvious reading of a kernel counters text that the fuzz targets
// check the real code against: whole-line copies, field-by-field splitting,
// a 128-bit accumulator for numbers and an ordered map for the counters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace reference {

using Counters = std::map<std::string, std::int64_t>;

inline void require(bool ok, const char *property)
{
    if (!ok) {
        static_cast<void>(std::fprintf(stderr, "property violated: %s\n", property));
        std::abort();
    }
}

inline std::int64_t value(const std::string &field)
{
    std::size_t i = 0;
    int sign = 1;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
        sign = field[0] == '-' ? -1 : 1;
        i = 1;
    }
    if (i == field.size())
        return 0;
    // Stops growing once past any 64-bit magnitude; still checks every byte.
    const __int128 beyond = static_cast<__int128>(1) << 64;
    __int128 magnitude = 0;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (!(c == '0' || c == '1' || c == '2' || c == '3' || c == '4' || c == '5' || c == '6' ||
              c == '7' || c == '8' || c == '9'))
            return 0;
        if (magnitude < beyond)
            magnitude = magnitude * 10 + (c - '0');
    }
    const __int128 signedValue = sign * magnitude;
    if (signedValue > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    if (signedValue < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(signedValue);
}

inline std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == sep)
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

inline std::string dropLabel(const std::string &line, const std::string &label)
{
    return line.compare(0, label.size(), label) == 0 ? line.substr(label.size()) : line;
}

// The counters of a text; outside tells whether the text lies outside the
// layout (too few lines, or a values line shorter than its names line), and
// so gives none.
inline Counters parse(const std::string &text, bool &outside)
{
    Counters counters;
    const std::vector<std::string> lines = split(text, '\n');
    outside = lines.size() < 4;
    if (outside)
        return counters;
    const struct {
        std::size_t names, values;
        const char *label, *prefix;
    } groups[] = {{0, 1, "TcpExt: ", "TCP:"}, {2, 3, "IpExt: ", "IP:"}};
    for (const auto &g : groups) {
        const auto names = split(dropLabel(lines[g.names], g.label), ' ');
        const auto values = split(dropLabel(lines[g.values], g.label), ' ');
        if (values.size() < names.size()) {
            outside = true;
            return {};
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            counters[g.prefix + names[i]] = value(values[i]);
    }
    return counters;
}

} // namespace reference
