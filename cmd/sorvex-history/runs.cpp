/*
 * Sorts a stream of journal entries into runs and tells a receiver of them. Each entry goes
 * through feed(), which finds the unit's state, begins a run when the invocation changes, and
 * reads the message as a counter, a known line or a failure. Beginning a run closes the one before
 * it, and finish() closes those left open. Entries before the window update the same state but
 * reach no callback, so the window's first runs already have a start and a usual interval.
 */
#include "runs.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// systemd's unescaping of a unit name's instance: "\xNN" is that byte and
// "-" a "/"; anything else, a lone backslash too, stays as it is.
std::string unescapeInstance(std::string_view escaped)
{
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        // A decoded byte is appended as it is, so an escaped dash does not turn into a slash:
        // "a\x2db-c" gives "a-b/c", as 2 * 16 + 13 = 45 is '-'.
        if (c == '\\' && i + 3 < escaped.size() && escaped[i + 1] == 'x' &&
            hexValue(escaped[i + 2]) >= 0 && hexValue(escaped[i + 3]) >= 0) {
            out += static_cast<char>(hexValue(escaped[i + 2]) * 16 + hexValue(escaped[i + 3]));
            i += 3;
        } else {
            out += c == '-' ? '/' : c;
        }
    }
    return out;
}

bool isHeader(std::string_view message)
{
    return message == kReportHeader || message == kFirstRunLine;
}

} // namespace

bool Selection::admitsHost(std::string_view host) const
{
    return Hosts.empty() || std::find(Hosts.begin(), Hosts.end(), host) != Hosts.end();
}

bool Selection::admits(const Place &place) const
{
    if (!admitsHost(place.Host))
        return false;
    return Namespaces.empty() ||
           std::any_of(Namespaces.begin(), Namespaces.end(), [&](const std::string &wanted) {
               return wanted == "host" ? place.Namespace.empty() : wanted == place.Namespace;
           });
}

std::optional<std::string> namespaceOfUnit(std::string_view unit)
{
    constexpr std::string_view kHostUnit = "sorvex.service";
    constexpr std::string_view kPrefix = "sorvex@";
    constexpr std::string_view kSuffix = ".service";
    if (unit == kHostUnit)
        return std::string();
    // The length test also refuses an empty instance: "sorvex@.service" is 7 + 8 = 15 characters,
    // no more than the prefix and suffix alone.
    if (unit.size() <= kPrefix.size() + kSuffix.size() ||
        unit.substr(0, kPrefix.size()) != kPrefix ||
        unit.substr(unit.size() - kSuffix.size()) != kSuffix)
        return std::nullopt;
    return unescapeInstance(
        unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size()));
}

// key and delta are written only on success, and key is a view into message.
bool parseKeyVal(std::string_view message, std::string_view &key, std::int64_t &delta)
{
    const std::size_t space = message.find(' ');
    if (space == 0 || space == std::string_view::npos)
        return false;
    std::string_view digits = message.substr(space + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 19)
        return false;
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
        if (!isDigit(c))
            return false;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0'); // 19 digits fit
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: 9223372036854775808 passes only with a minus sign.
    if (magnitude > limit + (negative ? 1 : 0))
        return false;
    key = message.substr(0, space);
    // In unsigned arithmetic, so that -2^63 needs no signed overflow.
    delta = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

std::optional<std::string_view> fatalText(std::string_view message)
{
    constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
    if (message.size() <= kShape.size())
        return std::nullopt;
    // A '0' in the shape stands for any digit and the other characters must match exactly; whether
    // the date exists is not checked.
    for (std::size_t i = 0; i < kShape.size(); ++i)
        if (kShape[i] == '0' ? !isDigit(message[i]) : message[i] != kShape[i])
            return std::nullopt;
    return message.substr(kShape.size());
}

RunTracker::RunTracker(std::optional<Usec> since, Selection selection, Receiver receiver)
    : since_(since), selection_(std::move(selection)), receiver_(std::move(receiver))
{
}

RunTracker::Unit *RunTracker::unitOf(const Entry &entry)
{
    // Successive entries of one unit skip building the key and the lookup.
    if (last_ != nullptr && entry.Host == lastHost_ && entry.Unit == lastUnit_)
        return last_;
    // The host's length first: no two pairs of names make the same key.
    key_.assign(std::to_string(entry.Host.size()))
        .append(":")
        .append(entry.Host)
        .append(entry.Unit);
    auto found = units_.find(key_);
    if (found == units_.end()) {
        Unit unit;
        if (std::optional<std::string> ns = namespaceOfUnit(entry.Unit)) {
            unit.Where = {std::string(entry.Host), std::move(*ns)};
            unit.Use = selection_.admits(unit.Where) ? Unit::Tracked : Unit::Ignored;
        } else {
            // No namespace can be told for such a unit, so asking for particular namespaces leaves
            // it out.
            unit.Where.Host = entry.Host;
            unit.Use = selection_.admitsHost(entry.Host) && selection_.Namespaces.empty()
                           ? Unit::Foreign
                           : Unit::Ignored;
        }
        found = units_.emplace(key_, std::move(unit)).first;
    }
    last_ = &found->second;
    lastHost_.assign(entry.Host);
    lastUnit_.assign(entry.Unit);
    return last_;
}

// The median of the held intervals, the lower middle one when their number is even: 10, 20, 30 and
// 40 give index (4 - 1) / 2 = 1, so 20. A copy is sorted, because the array itself is a ring whose
// order decides which interval is replaced next.
std::optional<Usec> RunTracker::usualInterval(const Unit &unit)
{
    const std::size_t held = std::min(unit.IntervalCount, kIntervalsKept);
    if (held == 0)
        return std::nullopt;
    std::array<Usec, kIntervalsKept> sorted = unit.Intervals;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(held));
    return sorted[(held - 1) / 2];
}

void RunTracker::begin(Unit &unit, const Entry &entry)
{
    // This must come first: the receiver is handed unit.Current, which the next lines overwrite.
    close(unit);
    Run &run = unit.Current;
    run = Run{};
    run.Where = &unit.Where;
    run.Time = entry.Time;
    run.Previous = unit.LastRun;
    run.From = unit.LastSnapshot;
    if (unit.LastRun && entry.Time >= *unit.LastRun) {
        const Usec interval = entry.Time - *unit.LastRun;
        // The new interval is judged before it is stored, so it does not weigh in its own median.
        // With a usual 60, an interval of 130 is late (70 > 60) and one of 120 is not.
        if (const std::optional<Usec> usual = usualInterval(unit))
            run.Late = interval - *usual > *usual; // more than twice, without overflow
        unit.Intervals[unit.IntervalCount % kIntervalsKept] = interval;
        ++unit.IntervalCount;
    } else if (unit.LastRun) {
        run.From.reset(); // out of time order: nothing is known of its span
    }
    unit.LastRun = entry.Time;
    // Taken to have left a snapshot until a fatal line says otherwise; feed() then puts the
    // earlier time back.
    unit.LastSnapshot = entry.Time;
    unit.Invocation.assign(entry.Invocation);
    unit.Open = true;
    unit.CurrentInWindow = false;
}

// Hands over a run at most once, since Open is cleared. The receiver gets a reference to the
// unit's current run, which the next run reuses, so it must copy what it keeps.
void RunTracker::close(Unit &unit) const
{
    if (unit.Open && unit.CurrentInWindow && receiver_.Ran)
        receiver_.Ran(unit.Current);
    unit.Open = false;
}

void RunTracker::feed(const Entry &entry)
{
    Unit &unit = *unitOf(entry);
    const bool inWindow = !since_ || entry.Time >= *since_;
    if (unit.Use == Unit::Foreign) {
        if (inWindow && receiver_.Skipped)
            receiver_.Skipped(unit.Where, Skip::NotSorvexUnit);
        return;
    }
    if (unit.Use == Unit::Ignored)
        return;

    // A run is one invocation of the unit. Entries without an invocation ID
    // (a journal from before systemd kept them, or forged) begin a run at
    // each line that sorvex begins one with.
    if (!unit.Open || entry.Invocation != unit.Invocation ||
        (entry.Invocation.empty() && isHeader(entry.Message)))
        begin(unit, entry);
    Run &run = unit.Current;
    // One entry in the window is enough for the whole run to count, even if it began before since;
    // its earlier counters are still not passed on.
    unit.CurrentInWindow = unit.CurrentInWindow || inWindow;

    std::string_view key;
    std::int64_t delta = 0;
    // The known lines cannot be taken for counters: "Changes:" has no space, and in the others
    // what follows the first space is not a plain number.
    if (parseKeyVal(entry.Message, key, delta)) {
        if (inWindow && receiver_.Moved)
            receiver_.Moved(run, key, delta);
    } else if (entry.Message == kReportHeader) {
        // the report's heading
    } else if (entry.Message == kFirstRunLine) {
        // A failure is final for its run: a first-run line read after the fatal one does not
        // change the kind.
        if (run.Kind != RunKind::Failed)
            run.Kind = RunKind::First;
    } else if (const std::optional<std::string_view> failure = fatalText(entry.Message)) {
        // Whatever failed, this run's snapshot is not to be relied on: when
        // reading the kernel's file failed, sorvex left the one before in
        // place, and the next report covers the time since that one.
        run.Kind = RunKind::Failed;
        run.Failure.assign(*failure);
        // With snapshots at 10:00 and a failed run at 11:00, this goes back to 10:00, so a report
        // at 12:00 has From 10:00 but Previous 11:00.
        unit.LastSnapshot = run.From;
    } else if (inWindow && receiver_.Skipped) {
        receiver_.Skipped(unit.Where, Skip::NotKeyVal);
    }
}

// Units are closed in the map's order, which is not that of time or name.
void RunTracker::finish()
{
    for (auto &[key, unit] : units_)
        close(unit);
}
