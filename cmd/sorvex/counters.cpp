#include "counters.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr std::string_view kTcpPrefix = "TCP:";
constexpr std::string_view kIpPrefix = "IP:";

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

} // namespace

std::string_view keyPrefix(Group group)
{
    return group == Group::Tcp ? kTcpPrefix : kIpPrefix;
}

std::string Counter::key() const
{
    return std::string(keyPrefix(In)).append(Name);
}

// Inline: building an index looks up every counter of every run, and a call
// each would cost the run some 11,000 instructions.
inline std::size_t CounterSet::slotOf(const Counter &like) const
{
    // The hash's top bits pick the first slot to look at.
    const std::size_t mask = index_.size() - 1;
    std::size_t at = like.Hash >> hashShift_;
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
    hashShift_ = 32 - static_cast<unsigned>(std::countr_zero(index_.size()));

    // Gives a counter its hash, and returns the slot of its key: taken by the
    // counter first named with it, or empty.
    const auto slotFor = [this](Counter &counter) -> std::uint32_t & {
        counter.Hash = hashKey(counter.In, counter.Name);
        return index_[slotOf(counter)];
    };

    // A text names each counter once, and each is indexed where it stands...
    std::size_t i = 0;
    for (; i < counters_.size(); ++i) {
        std::uint32_t &slot = slotFor(counters_[i]);
        if (slot != 0)
            break;
        slot = static_cast<std::uint32_t>(i + 1);
    }
    // ...until a key comes again. From there each counter is compared with
    // those kept before it, at the front: a repeat gives its value to the
    // first, and the counters after it move up.
    std::size_t kept = i;
    for (; i < counters_.size(); ++i) {
        Counter &counter = counters_[i];
        std::uint32_t &slot = slotFor(counter);
        if (slot != 0) {
            counters_[slot - 1].Val = counter.Val;
            continue;
        }
        counters_[kept] = counter;
        slot = static_cast<std::uint32_t>(++kept);
    }
    counters_.resize(kept);
}
