// The window's sums: for each host and namespace, what its reports in the
// window add up to, the time they cover, and the gaps in what is known.
#pragma once

#include "runs.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An exact sum of signed 64-bit values: 128 bits in two's complement, which
// no sum of fewer than 2^64 of them can overflow. Portable: no __int128,
// which 32-bit targets lack.
class Total {
  public:
    void add(std::int64_t value);
    bool negative() const { return static_cast<std::int64_t>(high_) < 0; }
    bool zero() const { return high_ == 0 && low_ == 0; }
    // Negative, zero or positive as this is less than, equal to or greater
    // than other.
    int compare(const Total &other) const;
    std::string decimal() const;
    double approximate() const;

  private:
    // The high and low words of the sum's absolute value.
    std::pair<std::uint64_t, std::uint64_t> magnitude() const;

    std::uint64_t high_ = 0;
    std::uint64_t low_ = 0;
};

// Runs in a row of one kind make one gap.
struct Gap {
    enum Kind {
        FirstRun, // what moved before it, since the run before, is unknown
        Failed,   // sorvex failed; the next report covers its time
        Late,     // runs were missed before this report, which covers them
        Unknown,  // a report with no run before it in what was read
    } What = FirstRun;
    std::optional<Usec> From; // the run before the first of them, if one was read
    Usec Time = 0;            // the first of them
    Usec LastTime = 0;        // the last of them
    std::size_t Count = 1;
    std::string Failure; // what failed, for Failed
};

struct PlaceSums {
    Place Where;
    std::size_t Reports = 0;
    std::optional<Usec> CoveredFrom; // where the first report's time begins
    std::optional<Usec> CoveredTo;   // the last report
    Usec Covered = 0;                // the reports' times, added up
    std::vector<Gap> Gaps;           // in the order the runs were read
    std::map<std::string, Total, std::less<>> Totals;
    std::uint64_t SkippedLines = 0; // lines not "KEY VAL", nor one sorvex begins a run with
    bool GapOpen = false;           // whether the next gap of the same kind joins the last
};

class WindowSums {
  public:
    // Feeds these sums; valid while they live.
    Receiver receiver();

    // The places summed so far, by host, then the host's own namespace and
    // the others by name; and forgets them.
    std::vector<PlaceSums> take();
    // Entries under the identifier sorvex that no sorvex unit logged, by
    // host, since the last call; and forgets them.
    std::map<std::string, std::uint64_t> takeForeign();

  private:
    PlaceSums &placeOf(const Place &where);

    std::map<std::pair<std::string, std::string>, PlaceSums> places_;
    std::map<std::string, std::uint64_t> foreign_;
    PlaceSums *last_ = nullptr;
};
