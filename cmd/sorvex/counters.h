// The counter set: a run's counters, each under its key, found by key or,
// between two texts with the same names, by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The two groups of counters the text holds, in the byte order of their
// keys' prefixes.
enum class Group : std::uint8_t { Ip, Tcp };

// The start of the keys of a group's counters: "IP:" or "TCP:".
std::string_view keyPrefix(Group group);

// One counter. Its key is its group's prefix followed by its name as the
// text spells it ("TCP:ListenDrops"); the set keeps the two parts apart,
// so that it holds each name once, just as the text has it.
struct Counter {
    std::string_view Name;
    std::int64_t Val;
    std::uint32_t Hash; // of the key, the same in every set; the set fills it in
    Group In;

    std::string key() const;
};

// Counter key to value, each key once. A run holds two sets of some 150
// counters each, so a set costs a few allocations rather than one or two per
// counter: the counters in one array, in the order the text first names
// them; a copy of the names lines, which their names point into; and an
// index from a key's hash to its counter. A set can be moved, not copied,
// and only the parser makes one that is not empty.
class CounterSet {
  public:
    CounterSet() = default;

    bool empty() const { return counters_.empty(); }
    std::size_t size() const { return counters_.size(); }
    std::vector<Counter>::const_iterator begin() const { return counters_.begin(); }
    std::vector<Counter>::const_iterator end() const { return counters_.end(); }
    const Counter &operator[](std::size_t i) const { return counters_[i]; }

    // The counter with the key of one from another set, or null.
    const Counter *find(const Counter &like) const;

    // Whether both sets come from texts with the same names lines, and so
    // hold the same keys in the same order.
    bool sameKeysAs(const CounterSet &other) const;

  private:
    // The parser pairs the names with their values, and hands the set the
    // pieces; a set's counters must name into its own copy of the names
    // lines, which nothing else can vouch for.
    friend CounterSet parseBuf(std::string_view buf);

    // The counters of the two names lines (TCP, then IP) in names, hashed
    // and indexed; a repeated key is folded into its first counter, with
    // the later value.
    CounterSet(std::unique_ptr<char[]> names, std::size_t tcpNames, std::size_t ipNames,
               std::vector<Counter> counters);

    // The slot that holds the counter with like's key, or the empty slot
    // where it would go.
    std::size_t slotOf(const Counter &like) const;

    std::unique_ptr<char[]> names_; // the TCP names line, then the IP one
    std::size_t tcpNames_ = 0;      // the length of each
    std::size_t ipNames_ = 0;
    std::vector<Counter> counters_;
    // Open addressing with linear probing, at most half full, its size a
    // power of two: each slot is empty (0) or holds the index of a counter
    // plus one.
    std::vector<std::uint32_t> index_;
    // How far a hash shifts right to leave the bits that number a slot: kept
    // rather than worked out from the index's size on every look-up.
    unsigned hashShift_ = 32;
};
