// The picture: one self-contained SVG (no script, no external file) of what
// moved, when and where. It reads the window twice: once to learn which
// counters moved, where, and over what time, then again to draw them.
//
// A heat map, in small multiples: a panel for each counter drawn, trouble
// first, and in it a strip for each host and namespace where that counter
// moved, time running left to right in local time, each report's figure
// spread over the time it covers, darker where it moved faster. Strips keep
// the same order in every panel, so that one host is found at a glance, and
// a panel holds only the strips where its counter moved, so that a fleet of
// dozens of hosts stays a page and the few hosts in trouble stand out. A
// first panel shows every strip's runs: the time its reports cover, first
// runs (what moved before them is unknown), failed runs and late reports.
#pragma once

#include "runs.h"
#include "window.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// What the first reading finds.
class PictureScan {
  public:
    Receiver receiver();

    struct KeySeen {
        std::set<std::size_t> Places; // the strips it moved in
        double Magnitude = 0;         // the sum of its moves' sizes
    };
    // Every place with a run in the window, and its strip's number.
    std::map<std::pair<std::string, std::string>, std::size_t> Places;
    std::map<std::string, KeySeen, std::less<>> Keys;
    std::optional<Usec> First; // the earliest time a run in the window tells of
    std::optional<Usec> Last;  // the last run
    std::size_t Runs = 0;
    std::uint64_t SkippedLines = 0;
    std::uint64_t ForeignEntries = 0;

  private:
    std::size_t placeOf(const Place &where);
};

class Picture {
  public:
    // Draws at most `counters` counters, in the order of their class, then
    // of how many strips they moved in, then of how much.
    Picture(const PictureScan &scan, std::size_t counters);
    Receiver receiver();
    std::string svg(std::optional<Usec> since, std::optional<Usec> until) const;

    static constexpr std::size_t kBins = 340; // two pixels each

  private:
    struct Strip {
        Place Where;
        std::vector<double> Covered;     // microseconds covered by reports, by bin
        std::vector<double> Unknown;     // microseconds before first runs
        std::vector<unsigned> Failed;    // failed runs
        std::vector<unsigned char> Late; // within a late report's time
    };
    struct Series {
        std::vector<double> Moved; // by bin
        Total Sum;
    };

    Strip *stripOf(const Place &where);
    std::size_t binOf(Usec time) const;
    // Calls add(bin, part) for each bin that the time from..to falls in,
    // with the part of it that falls there; a point falls whole in one.
    template <typename Add> void spread(Usec from, Usec to, Add add) const;
    void drawPanel(std::string &out, int &y, std::size_t counter) const;
    void drawRuns(std::string &out, int &y) const;
    void drawAxis(std::string &out, int &y) const;

    const PictureScan &scan_;
    Usec start_ = 0;
    Usec end_ = 0;
    double binUsec_ = 1;
    std::vector<std::string> drawn_;                    // the counters drawn, in order
    std::vector<std::string> leftOut_;                  // the others that moved
    std::vector<Strip> strips_;                         // by strip number
    std::vector<std::map<std::size_t, Series>> series_; // by counter drawn, then strip
    Strip *lastStrip_ = nullptr;
};
