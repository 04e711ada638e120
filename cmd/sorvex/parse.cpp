#include "parse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace {

constexpr std::string_view kTcpLabel = "TcpExt: ";
constexpr std::string_view kIpLabel = "IpExt: ";
constexpr std::string_view kTcpPrefix = "TCP:";
constexpr std::string_view kIpPrefix = "IP:";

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

std::uint64_t word(const char *bytes)
{
    std::uint64_t w = 0;
    std::memcpy(&w, bytes, sizeof w);
    return w;
}

// Every byte of the name counts, eight at a time, so that names alike but
// for a few bytes in the middle do not pile up in one run of slots. The
// upper half, which the multiplications mix best.
std::uint32_t hashKey(Group in, std::string_view name)
{
    constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15; // 2^64 over the golden ratio
    std::uint64_t h = (name.size() << 1 | static_cast<std::uint64_t>(in)) * kOdd;
    if (name.size() < sizeof h) {
        for (const char c : name)
            // cppcheck-suppress useStlAlgorithm
            h = (h ^ static_cast<unsigned char>(c)) * kOdd;
    } else {
        for (std::size_t at = 0; at + sizeof h < name.size(); at += sizeof h)
            h = (h ^ word(name.data() + at)) * kOdd;
        // The last eight bytes, which may overlap those before.
        h = (h ^ word(name.data() + name.size() - sizeof h)) * kOdd;
    }
    return static_cast<std::uint32_t>(h >> 32);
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
        counters.push_back({field, number, hashKey(in, field), in});
        if (nameEnd == namesEnd)
            return true;
        if (valueEnd == valuesEnd)
            return false;
        name = nameEnd + 1;
        value = valueEnd + 1;
    }
}

} // namespace

std::string_view keyPrefix(Group group)
{
    return group == Group::Tcp ? kTcpPrefix : kIpPrefix;
}

std::string Counter::key() const
{
    return std::string(keyPrefix(In)).append(Name);
}

std::int64_t parseValue(std::string_view field)
{
    const char *end = field.data() + field.size();
    std::int64_t value = 0;
    return scanNumber(field.data(), end, value) == end ? value : 0;
}

// Inline: building an index looks up every counter of every run, and a call
// each would cost the run some 11,000 instructions.
inline std::size_t CounterSet::slotOf(const Counter &like) const
{
    // The hash's top bits pick the first slot to look at.
    const auto bits = static_cast<unsigned>(std::countr_zero(index_.size()));
    const std::size_t mask = index_.size() - 1;
    std::size_t at = like.Hash >> (32 - bits);
    for (; index_[at] != 0; at = (at + 1) & mask) {
        const Counter &counter = counters_[index_[at] - 1];
        if (counter.Hash == like.Hash && counter.In == like.In && counter.Name == like.Name)
            break;
    }
    return at;
}

const Counter *CounterSet::find(const Counter &like) const
{
    if (index_.empty())
        return nullptr;
    const std::uint32_t slot = index_[slotOf(like)];
    return slot == 0 ? nullptr : &counters_[slot - 1];
}

bool CounterSet::sameKeysAs(const CounterSet &other) const
{
    // The same names lines make the same counters; an empty set has none.
    const std::size_t bytes = tcpNames_ + ipNames_;
    return size() == other.size() && !empty() && tcpNames_ == other.tcpNames_ &&
           ipNames_ == other.ipNames_ &&
           (bytes == 0 || std::memcmp(names_.get(), other.names_.get(), bytes) == 0);
}

CounterSet::CounterSet(std::unique_ptr<char[]> names, std::size_t tcpNames, std::size_t ipNames,
                       std::vector<Counter> counters)
    : names_(std::move(names)), tcpNames_(tcpNames), ipNames_(ipNames),
      counters_(std::move(counters))
{
    // A slot holds a counter's index, and a key's hash picks one of at most
    // 2^31 slots; so many counters would not fit in memory anyway.
    if (counters_.size() > std::size_t{1} << 30)
        throw std::bad_alloc();
    index_.assign(std::bit_ceil(std::max<std::size_t>(2, 2 * counters_.size())), 0);

    // Each counter is compared with those kept before it, at the front.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < counters_.size(); ++i) {
        const Counter &counter = counters_[i];
        const std::size_t at = slotOf(counter);
        if (index_[at] != 0) {
            counters_[index_[at] - 1].Val = counter.Val;
            continue;
        }
        if (kept != i)
            counters_[kept] = counter;
        index_[at] = static_cast<std::uint32_t>(++kept);
    }
    counters_.resize(kept);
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
