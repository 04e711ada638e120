// libFuzzer target for the counters parser. Beyond surviving any input under
// the sanitizers, it checks parseBuf and parseValue against a reference
// model written the slow, obvious way: whole-line copies, field-by-field
// splitting and a 128-bit accumulator for numbers.
#include "parse.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok, const char *property)
{
    if (!ok) {
        static_cast<void>(std::fprintf(stderr, "property violated: %s\n", property));
        std::abort();
    }
}

std::int64_t referenceValue(const std::string &field)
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
    const __int128 value = sign * magnitude;
    if (value > std::numeric_limits<std::int64_t>::max())
        return std::numeric_limits<std::int64_t>::max();
    if (value < std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::vector<std::string> split(const std::string &text, char sep)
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

std::string dropLabel(const std::string &line, const std::string &label)
{
    return line.compare(0, label.size(), label) == 0 ? line.substr(label.size()) : line;
}

// The reference model; outside tells whether the text lies outside the
// layout (too few lines, or a values line shorter than its names line).
CounterSet referenceParse(const std::string &text, bool &outside)
{
    CounterSet set;
    const std::vector<std::string> lines = split(text, '\n');
    outside = lines.size() < 4;
    if (outside)
        return set;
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
            set[g.prefix + names[i]] = referenceValue(values[i]);
    }
    return set;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // The whole input as one value field.
    require(parseValue(text) == referenceValue(text), "number rule matches the reference");

    const CounterSet got = parseBuf(text);
    for (const auto &entry : got) {
        const std::string_view key = entry.first;
        require(key.substr(0, 4) == "TCP:" || key.substr(0, 3) == "IP:",
                "every key begins with TCP: or IP:");
    }
    bool outside = false;
    const CounterSet want = referenceParse(text, outside);
    require(!outside || got.empty(), "a text outside the layout gives an empty set");
    require(got == want, "parseBuf matches the reference parser");
    return 0;
}
