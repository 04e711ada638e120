// Entries into runs and reports. sorvex prints one report a run; the journal
// keeps each of its lines as an entry. This groups a unit's entries into its
// runs by their invocation ID, tells reports from first runs and failed
// runs, and gives each report the time it covers: since the last run before
// it that left a snapshot. It knows nothing of how the entries were read.
#pragma once

#include "times.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The fields of one journal entry that matter here, under the identifier
// sorvex. The views need only last for the call they are passed to.
struct Entry {
    Usec Time = 0;               // when the journal received it
    std::string_view Host;       // whose entry: the file's host, or _HOSTNAME
    std::string_view Unit;       // _SYSTEMD_UNIT
    std::string_view Invocation; // _SYSTEMD_INVOCATION_ID
    std::string_view Message;    // MESSAGE
};

// Where a run ran: a host, and a network namespace: the instance of
// sorvex@NAME.service, unescaped, or empty for sorvex.service, the host's own.
struct Place {
    std::string Host;
    std::string Namespace;
};

enum class RunKind {
    Report, // "Changes:" and the counters that moved
    First,  // "old not found, try next": what moved before it is unknown
    Failed, // ended on sorvex's fatal line
};

struct Run {
    const Place *Where = nullptr;
    RunKind Kind = RunKind::Report;
    Usec Time = 0; // its first entry's
    // Where the time its report covers begins: the last run before it that
    // left a snapshot (a failed run leaves the one before it in place).
    // None when no such run was read, or when the entries are out of time
    // order.
    std::optional<Usec> From;
    std::optional<Usec> Previous; // the run before it, of any kind
    // More than twice the usual interval after the run before: runs were
    // missed, and what the report covers is known only as a whole.
    bool Late = false;
    std::string Failure; // a failed run's fatal line, after its time stamp
};

enum class Skip {
    NotKeyVal,     // a line of a sorvex unit that is not "KEY VAL" nor a known line
    NotSorvexUnit, // under the identifier sorvex, but not from sorvex's units
};

// Where the runs and lines go. Each is called only for what lies in the
// window.
struct Receiver {
    // A "KEY VAL" line, as it is read; its run is known up to its kind.
    std::function<void(const Run &, std::string_view key, std::int64_t delta)> Moved;
    // A run with an entry in the window, once its last entry has been read.
    std::function<void(const Run &)> Ran;
    // An entry that is not a line of a report: where it was logged (for
    // NotSorvexUnit, only the host is known).
    std::function<void(const Place &, Skip)> Skipped;
};

// Which hosts and namespaces to keep (--host, --namespace); empty keeps all.
// The namespace "host" is the host's own.
struct Selection {
    std::vector<std::string> Hosts;
    std::vector<std::string> Namespaces;

    bool admitsHost(std::string_view host) const;
    bool admits(const Place &place) const;
};

// The namespace a unit runs sorvex in: "" for sorvex.service, NAME
// unescaped for sorvex@NAME.service (systemd's escapes: \xNN a byte, "-" a
// "/"); none for any other unit.
std::optional<std::string> namespaceOfUnit(std::string_view unit);

// A report's line: a key without a space and a signed 64-bit decimal, one
// space between them.
bool parseKeyVal(std::string_view message, std::string_view &key, std::int64_t &delta);

// sorvex's fatal line, "YYYY/MM/DD HH:MM:SS what failed": what failed.
std::optional<std::string_view> fatalText(std::string_view message);

// The lines sorvex begins a run with.
constexpr std::string_view kReportHeader = "Changes:";
constexpr std::string_view kFirstRunLine = "old not found, try next";

class RunTracker {
  public:
    // Entries before `since` only tell what came before the window.
    RunTracker(std::optional<Usec> since, Selection selection, Receiver receiver);

    // Entries in the order the journal holds them; those of one unit in
    // time order, but for what a forged or a misset clock put out of it.
    void feed(const Entry &entry);
    // Closes every run still open: call once the window's last entry is read.
    void finish();

    // How many intervals between runs the usual interval is the median of.
    static constexpr std::size_t kIntervalsKept = 5;

  private:
    struct Unit {
        enum { Tracked, Ignored, Foreign } Use = Tracked; // Foreign: not a sorvex unit
        Place Where;
        Run Current;
        bool Open = false;
        bool CurrentInWindow = false;
        std::string Invocation;
        std::optional<Usec> LastSnapshot;
        std::optional<Usec> LastRun;
        std::array<Usec, kIntervalsKept> Intervals{};
        std::size_t IntervalCount = 0; // all ever kept; the last kIntervalsKept are held
    };

    Unit *unitOf(const Entry &entry);
    void begin(Unit &unit, const Entry &entry);
    void close(Unit &unit) const;
    static std::optional<Usec> usualInterval(const Unit &unit);

    std::optional<Usec> since_;
    Selection selection_;
    Receiver receiver_;
    // By host and unit: a key that no two pairs share. Elements stay where
    // they are as the map grows, so pointers to them (and to their places)
    // last as long as the tracker.
    std::unordered_map<std::string, Unit> units_;
    std::string key_;
    std::string lastHost_;
    std::string lastUnit_;
    Unit *last_ = nullptr;
};
