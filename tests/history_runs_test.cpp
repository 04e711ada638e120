// Entries into runs and reports, and the window's sums, fed directly: what
// each report covers, what is a gap, which lines count, and that sums are
// exact.
#include "runs.h"
#include "window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Rounded, not cut: on i686's x87 a product such as 1199.9995 * 1e6 is a
// hair under the whole microsecond.
Usec at(double seconds)
{
    // Times are kept as whole microseconds, so at(1199.9995) is 1199999500. A cut product could
    // give 1199999499, and the expected text 1199.999500 would no longer match.
    return static_cast<Usec>(std::llround(seconds * kUsecPerSecond));
}

// Gives a time the way the expected lines spell it: a question mark for an unknown time, plain
// seconds when no fraction is left, and otherwise six decimals. So 600000000 becomes 600, and
// 1199999500 becomes 1199.999500.
std::string when(std::optional<Usec> time)
{
    if (!time)
        return "?";
    std::string text = std::to_string(*time / kUsecPerSecond);
    if (*time % kUsecPerSecond != 0) {
        // The remainder loses its leading zeros as a number, so they are put back: 1000
        // microseconds must read .001000 and not .1000. A remainder has at most six digits, so the
        // count of zeros cannot drop below none.
        const std::string micros = std::to_string(*time % kUsecPerSecond);
        text += "." + std::string(6 - micros.size(), '0') + micros;
    }
    return text;
}

// A place without a namespace is the host itself and prints as alpha; with one it prints as
// alpha/ci-demo.
std::string where(const Place &place)
{
    return place.Namespace.empty() ? place.Host : place.Host + "/" + place.Namespace;
}

// What a tracker reports, one line for each call, with times in seconds.
struct Recorder {
    std::vector<std::string> Lines;

    // The callbacks hold a pointer to this recorder, so it must stay where it is and outlive the
    // tracker that calls them. The tests declare the recorder first for that reason. All three
    // callbacks append to the same list, which keeps the order in which the tracker made its
    // calls.
    Receiver receiver()
    {
        Receiver receiver;
        // The key arrives as a view and is copied into the line, so nothing recorded depends on
        // how long the tracker keeps that text.
        receiver.Moved = [this](const Run &run, std::string_view key, std::int64_t delta) {
            Lines.push_back("moved " + where(*run.Where) + " " + std::string(key) + " " +
                            std::to_string(delta) + " over " + when(run.From) + "-" +
                            when(run.Time));
        };
        // From is where the covered time begins and Previous is the run before, whatever its kind.
        // They differ after a failure: with a report at 600, a failed run at 1200 and a report at
        // 1800, the last line says from 600 after 1200.
        receiver.Ran = [this](const Run &run) {
            const char *kind = run.Kind == RunKind::Report  ? "report"
                               : run.Kind == RunKind::First ? "first run"
                                                            : "failed run";
            std::string line = std::string(kind) + " " + where(*run.Where) + " at " +
                               when(run.Time) + " from " + when(run.From) + " after " +
                               when(run.Previous);
            // The mark for lateness goes before the failure text, and both are left out when they
            // do not apply, so an expected line without them also proves their absence.
            if (run.Late)
                line += " late";
            if (!run.Failure.empty())
                line += ": " + run.Failure;
            Lines.push_back(line);
        };
        receiver.Skipped = [this](const Place &place, Skip why) {
            Lines.push_back(std::string(why == Skip::NotKeyVal ? "skipped line " : "foreign ") +
                            where(place));
        };
        return receiver;
    }
};

// A run of sorvex.service on alpha: its lines a millisecond apart.
struct Feed {
    RunTracker &Tracker;
    // Numbers the made-up invocation IDs run1, run2 and so on. The count belongs to this feed, so
    // two feeds on one tracker would hand out the same IDs.
    int Invocations = 0;

    void run(double seconds, const std::vector<std::string> &lines,
             const std::string &unit = "sorvex.service", const std::string &host = "alpha",
             std::optional<std::string> invocation = std::nullopt)
    {
        // An empty string counts as a given ID and is passed on as it is, which is how a case
        // feeds entries without one. The argument of value_or is evaluated even when an ID is
        // given, so the counter moves on then too; the numbers need only differ, not follow each
        // other.
        const std::string id = invocation.value_or("run" + std::to_string(++Invocations));
        Usec time = at(seconds);
        for (const std::string &line : lines) {
            Tracker.feed({time, host, unit, id, line});
            time += 1000;
        }
    }
};

// A unit's runs: each a time, its lines, and its invocation ID (made up
// when not given).
struct RunLines {
    double Time;
    std::vector<std::string> Lines;
    // Not set means that Feed makes up an ID of its own for the run; an empty string means that
    // the entries carry none.
    std::optional<std::string> Invocation = std::nullopt;
};

// Each case feeds one unit on one host and compares the whole list of calls, so a missing, extra
// or misplaced call fails it. The moved lines of a run are expected before the line of its report,
// because the report closes the run.
TEST(Runs, EachReportCoversTheTimeSinceTheLastSnapshotAndEveryLineInTheWindowCounts)
{
    // The date and time at the front belong to the logged line and not to the failure, so the
    // expected text starts at open.
    const std::string failed = "2026/12/16 06:12:27 open /proc/net/netstat: permission denied";
    // In the case about lateness the usual interval is 600 s. From 1805 to 3005 is 1200 s, exactly
    // twice that and not late; from 3005 to 4806 is 1801 s and late. In the case with the misset
    // clock, 300 comes after 1200, so its start is unknown, and the run at 1800 is measured from
    // 300: 1500 s, also late.
    const struct {
        const char *What;
        // The start of the window in seconds; without it everything fed is in the window. Runs
        // before it give no lines of their own, but they still supply the From and Previous of the
        // first run inside.
        std::optional<double> Since;
        std::vector<RunLines> Runs;
        std::vector<std::string> Want;
    } cases[] = {
        {"each invocation is a run, its report covering the time since the run before",
         std::nullopt,
         {{0, {"old not found, try next"}},
          {600, {"Changes:", "TCP:ListenOverflows 3", "IP:InOctets 100"}},
          {1200, {"Changes:", "IP:InOctets -5"}},
          {1800, {"Changes:"}}}, // nothing moved
         {"first run alpha at 0 from ? after ?", "moved alpha TCP:ListenOverflows 3 over 0-600",
          "moved alpha IP:InOctets 100 over 0-600", "report alpha at 600 from 0 after 0",
          "moved alpha IP:InOctets -5 over 600-1200", "report alpha at 1200 from 600 after 600",
          "report alpha at 1800 from 1200 after 1200"}},
        {"without invocation IDs, the lines that begin a run split them",
         std::nullopt,
         {{0, {"old not found, try next"}, ""},
          {600, {"Changes:", "TCP:TCPTimeouts 1"}, ""},
          {1200, {"Changes:", "TCP:TCPTimeouts 2"}, ""}},
         {"first run alpha at 0 from ? after ?", "moved alpha TCP:TCPTimeouts 1 over 0-600",
          "report alpha at 600 from 0 after 0", "moved alpha TCP:TCPTimeouts 2 over 600-1200",
          "report alpha at 1200 from 600 after 600"}},
        // Its heading before the window, its lines in it: the lines count, as
        // journalctl --since would show them.
        {"entries before the window only tell what the first reports in it cover",
         1200,
         {{0, {"old not found, try next"}},
          {600, {"Changes:", "TCP:TCPTimeouts 7"}},
          {1199.9995, {"Changes:", "TCP:TCPTimeouts 1", "TCP:ListenDrops 2"}},
          {1800, {"Changes:", "TCP:TCPTimeouts 4"}}},
         {"moved alpha TCP:TCPTimeouts 1 over 600-1199.999500",
          "moved alpha TCP:ListenDrops 2 over 600-1199.999500",
          "report alpha at 1199.999500 from 600 after 600",
          "moved alpha TCP:TCPTimeouts 4 over 1199.999500-1800",
          "report alpha at 1800 from 1199.999500 after 1199.999500"}},
        {"a failed run leaves its time to the next report",
         std::nullopt,
         {{0, {"old not found, try next"}},
          {600, {"Changes:"}},
          {1200, {failed}},
          {1800, {"Changes:", "TCP:TCPTimeouts 4"}}},
         {"first run alpha at 0 from ? after ?", "report alpha at 600 from 0 after 0",
          "failed run alpha at 1200 from 600 after 600: open /proc/net/netstat: permission denied",
          "moved alpha TCP:TCPTimeouts 4 over 600-1800",
          "report alpha at 1800 from 600 after 1200"}},
        {"a report more than twice the usual interval late is summed and marked",
         1800,
         {{0, {"old not found, try next"}},
          {600, {"Changes:"}},
          {1200, {"Changes:"}},
          {1805, {"Changes:"}},
          {3005, {"Changes:"}}, // one run missed: twice the interval, not more
          {4806, {"Changes:", "TCP:ListenOverflows 9"}}, // two missed
          {5406, {"Changes:"}}},
         {"report alpha at 1805 from 1200 after 1200", "report alpha at 3005 from 1805 after 1805",
          "moved alpha TCP:ListenOverflows 9 over 3005-4806",
          "report alpha at 4806 from 3005 after 3005 late",
          "report alpha at 5406 from 4806 after 4806"}},
        {"a run out of time order covers nothing known",
         std::nullopt,
         {{600, {"Changes:"}},
          {1200, {"Changes:"}},
          {300, {"Changes:", "IP:InOctets 5"}}, // a forged or misset clock
          {1800, {"Changes:"}}},
         // The last is 1500 s after it by the entries' clock: late, as far as
         // can be told.
         {"report alpha at 600 from ? after ?", "report alpha at 1200 from 600 after 600",
          "moved alpha IP:InOctets 5 over ?-300", "report alpha at 300 from ? after 1200",
          "report alpha at 1800 from 300 after 300 late"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        Recorder got;
        // The empty selection admits all hosts and namespaces, so the window's start is all that
        // filters here.
        RunTracker tracker(c.Since ? std::optional<Usec>(at(*c.Since)) : std::nullopt, {},
                           got.receiver());
        Feed feed{tracker};
        for (const RunLines &run : c.Runs)
            feed.run(run.Time, run.Lines, "sorvex.service", "alpha", run.Invocation);
        // A run ends when another begins, and nothing follows the last one. It has to be closed by
        // hand before the lines are compared, or its report would be absent.
        tracker.finish();
        EXPECT_EQ(got.Lines, c.Want);
    }
}

// Runs of several places are fed interleaved, and each case picks some of them. The tracker must
// keep one state for each place: if the host and its namespace shared one, their alternating
// entries would break up each other's runs.
TEST(Runs, UnitsHostsAndNamespacesAreRunApartAndSelected)
{
    // The same feed serves all the cases, so the differences between their results come from the
    // selection alone.
    auto feedAll = [](RunTracker &tracker) {
        Feed feed{tracker};
        for (double time : {0.0, 600.0}) {
            // The host's own and a namespace's run at the same marks, their
            // entries interleaved.
            tracker.feed({at(time), "alpha", "sorvex.service", "h" + when(at(time)), "Changes:"});
            // The unit name holds the four characters \x2d, systemd's escape for a hyphen, so the
            // namespace is ci-demo. The IDs start with h or n to keep the two units' runs apart
            // although their times are equal.
            tracker.feed({at(time), "alpha", "sorvex@ci\\x2ddemo.service", "n" + when(at(time)),
                          "Changes:"});
            tracker.feed(
                {at(time) + 1, "alpha", "sorvex.service", "h" + when(at(time)), "IP:InOctets 1"});
            tracker.feed({at(time) + 1, "alpha", "sorvex@ci\\x2ddemo.service", "n" + when(at(time)),
                          "IP:InOctets 2"});
        }
        feed.run(600, {"Changes:", "IP:InOctets 3"}, "sorvex.service", "beta");
        // A unit that is not sorvex's is foreign, while the stray line in sorvex's own unit below
        // is a skipped line. Both are on beta, so the selections that leave beta out must report
        // neither.
        feed.run(600, {"not sorvex"}, "cron.service", "beta");
        feed.run(600, {"hello"}, "sorvex.service", "beta");
        tracker.finish();
    };
    // The first list of a selection names hosts and the second namespaces; an empty list admits
    // all. The word host in the second list stands for the host's own runs, outside any namespace.
    const struct {
        Selection Select;
        std::vector<std::string> Moved;
    } cases[] = {
        {{}, {"alpha 1", "alpha/ci-demo 2", "alpha 1", "alpha/ci-demo 2", "beta 3"}},
        {{{"beta"}, {}}, {"beta 3"}},
        {{{}, {"host"}}, {"alpha 1", "alpha 1", "beta 3"}},
        {{{"alpha"}, {"ci-demo"}}, {"alpha/ci-demo 2", "alpha/ci-demo 2"}},
        {{{"gamma"}, {}}, {}},
    };
    for (const auto &c : cases) {
        Recorder got;
        RunTracker tracker(std::nullopt, c.Select, got.receiver());
        feedAll(tracker);
        std::vector<std::string> moved;
        std::vector<std::string> skipped;
        for (const std::string &line : got.Lines) {
            // Shortens a moved line to its place and its delta. In "moved alpha IP:InOctets 1 over
            // 0-600" the place starts at 6, the next space is at 11, the one after the key at 23,
            // and the delta is the character at 24. One character is taken, so the deltas fed
            // above must be single digits.
            if (line.rfind("moved ", 0) == 0)
                moved.push_back(line.substr(6, line.find(' ', 6) - 6) + " " +
                                line.substr(line.find(' ', line.find(' ', 6) + 1) + 1, 1));
            else if (line.find("report") == std::string::npos &&
                     line.find("run") == std::string::npos)
                skipped.push_back(line);
        }
        EXPECT_EQ(moved, c.Moved);
        // What should be skipped is worked out from the selection. A foreign unit belongs to no
        // namespace, so it is expected only when no namespace was asked for; the stray line
        // belongs to beta's own unit and needs that place admitted. With the namespace host alone,
        // the skipped line remains and the foreign one does not.
        const bool beta = c.Select.admitsHost("beta");
        const bool allNamespaces = c.Select.Namespaces.empty();
        std::vector<std::string> wantSkipped;
        if (beta && allNamespaces)
            wantSkipped.push_back("foreign beta");
        if (beta && c.Select.admits({"beta", ""}))
            wantSkipped.push_back("skipped line beta");
        EXPECT_EQ(skipped, wantSkipped);
    }
}

// The form is strict: a key that is not empty, one space, an optional minus and decimal digits to
// the end of the line. A plus sign, a second space, a trailing space, hexadecimal or an exponent
// makes the line invalid. Leading zeros are allowed and stay decimal, so 007 is 7.
TEST(Runs, KeyValLinesAreAKeyAndASigned64BitDecimal)
{
    // The limits are tried from both sides: 9223372036854775807 and -9223372036854775808 are
    // taken, and one step further out is refused instead of wrapping or being clamped.
    const struct {
        const char *Line;
        bool Valid;
        const char *Key;
        std::int64_t Delta;
    } cases[] = {
        {"TCP:ListenOverflows 3", true, "TCP:ListenOverflows", 3},
        {"IP:InOctets -5", true, "IP:InOctets", -5},
        {"k 9223372036854775807", true, "k", std::numeric_limits<std::int64_t>::max()},
        {"k -9223372036854775808", true, "k", std::numeric_limits<std::int64_t>::min()},
        {"k 007", true, "k", 7},
        {"<b>&amp; 1", true, "<b>&amp;", 1},
        {"k 9223372036854775808", false, "", 0},
        {"k -9223372036854775809", false, "", 0},
        {"k 99999999999999999999", false, "", 0},
        {"k +3", false, "", 0},
        {"k 3 ", false, "", 0},
        {"k  3", false, "", 0},
        {" 3", false, "", 0},
        {"k", false, "", 0},
        {"k -", false, "", 0},
        {"k 0x10", false, "", 0},
        {"k 1e3", false, "", 0},
        {"Changes:", false, "", 0},
        {"old not found, try next", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        // The key is a view and copies nothing; it can be compared here because the line is a
        // literal that lives as long as the program.
        std::string_view key;
        std::int64_t delta = 0;
        EXPECT_EQ(parseKeyVal(c.Line, key, delta), c.Valid) << c.Line;
        // For an invalid line the return value alone is checked, so callers should not count on
        // what key and delta hold then.
        if (c.Valid) {
            EXPECT_EQ(key, c.Key) << c.Line;
            EXPECT_EQ(delta, c.Delta) << c.Line;
        }
    }
}

TEST(Runs, FatalLinesAndUnitNamesAreRecognized)
{
    EXPECT_EQ(fatalText("2026/12/16 06:12:27 write /dev/stdout: no space left on device"),
              "write /dev/stdout: no space left on device");
    // Near misses: a date and time with nothing after them, dashes in the date, an hour of one
    // digit, and a plain counter line. None of them may pass for a failure.
    for (const char *line : {"2026/12/16 06:12:27 ", "2026-12-16 06:12:27 open x: y",
                             "2026/12/16 6:12:27 open x", "TCP:X 1"})
        EXPECT_FALSE(fatalText(line).has_value()) << line;

    // An empty namespace and no namespace differ: sorvex.service is the host's own unit and gives
    // an empty string, while units that are not sorvex services give no value. In an instance name
    // a plain hyphen means a slash, so a-b is a/b, and an escape that is cut short, such as \x4,
    // is kept as written.
    const struct {
        const char *Unit;
        std::optional<std::string> Namespace;
    } units[] = {
        {"sorvex.service", ""},
        {"sorvex@ci\\x2ddemo.service", "ci-demo"},
        {"sorvex@a-b.service", "a/b"},
        {"sorvex@\\x3cb\\x3e.service", "<b>"},
        {"sorvex@\\x.service", "\\x"},
        {"sorvex@\\x4.service", "\\x4"},
        {"sorvex@.service", std::nullopt},
        {"sorvex.timer", std::nullopt},
        {"sorvex@x.timer", std::nullopt},
        {"other.service", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &u : units)
        EXPECT_EQ(namespaceOfUnit(u.Unit), u.Namespace) << u.Unit;
}

// Sums may leave the signed 64-bit range and come back. Two times the maximum plus two times the
// minimum passes 18446744073709551614 on the way and must still end at -2.
TEST(Sums, TotalsAreExactWhereverTheyGo)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        std::vector<std::int64_t> Values;
        const char *Want;
    } cases[] = {
        {{}, "0"},
        {{5, -7}, "-2"},
        {{kMax, 1}, "9223372036854775808"},
        {{kMax, kMax, kMax}, "27670116110564327421"},
        {{kMin, kMin}, "-18446744073709551616"},
        {{kMin, kMin, kMin, 1}, "-27670116110564327423"},
        {{kMax, kMax, kMin, kMin}, "-2"},
        {{-1, 1}, "0"},
    };
    for (const auto &c : cases) {
        Total total;
        for (const std::int64_t value : c.Values)
            total.add(value);
        EXPECT_EQ(total.decimal(), c.Want);
        // The approximate value is a double, compared within a few units in the last place; the
        // decimal text above is what has to be exact.
        EXPECT_DOUBLE_EQ(total.approximate(), std::stod(c.Want));
    }
    // 2^64 times the largest value: far past 64 bits, nowhere near 128.
    Total big;
    for (int i = 0; i < 1000; ++i)
        big.add(kMax);
    // The largest value times 1000 is its own digits followed by three zeros, so a lost carry
    // would show at once.
    EXPECT_EQ(big.decimal(), "9223372036854775807000");
    Total small;
    small.add(-1);
    // As with strcmp, the sign of the result carries the order: below zero for less, above zero
    // for greater, zero for equal.
    EXPECT_LT(small.compare(Total{}), 0);
    EXPECT_GT(big.compare(small), 0);
    EXPECT_EQ(big.compare(big), 0);
}

// Feeds one host through a tracker into WindowSums and checks what comes out: counters, covered
// time, gaps, skipped lines and foreign units. The window starts at 600, so the run at 0 adds no
// counts but still marks where the first report's time begins.
TEST(Sums, EachPlaceHasItsTotalsTheTimeItsReportsCoverAndItsGaps)
{
    WindowSums sums;
    // The tracker calls back into sums, so sums is declared first and destroyed last.
    RunTracker tracker(at(600), {}, sums.receiver());
    Feed feed{tracker};
    feed.run(0, {"Changes:", "IP:InOctets 1000"}); // before the window
    feed.run(600, {"Changes:", "IP:InOctets 10", "TCP:ListenDrops 1", "no such line"});
    feed.run(1200, {"old not found, try next"});
    feed.run(1800, {"Changes:", "IP:InOctets 20"});
    for (double time : {2400.0, 3000.0, 3600.0})
        feed.run(time, {"2026/12/16 06:12:27 read /proc/net/netstat: no such device"});
    feed.run(4200, {"Changes:", "IP:InOctets 30"});
    feed.run(4800, {"hello"}, "cron.service");
    tracker.finish();

    std::vector<PlaceSums> places = sums.take();
    // The cron unit fed at the end must not become a place of its own. The assertion also guards
    // the access to the first element below.
    ASSERT_EQ(places.size(), 1U);
    const PlaceSums &alpha = places[0];
    EXPECT_EQ(alpha.Where.Host, "alpha");
    EXPECT_EQ(alpha.Reports, 3U);
    EXPECT_EQ(alpha.CoveredFrom, at(0));
    EXPECT_EQ(alpha.CoveredTo, at(4200));
    // 0-600, 1200-1800 and 1800-4200: not the time before the first run, and
    // the failed runs' time in the report after them.
    EXPECT_EQ(alpha.Covered, at(600 + 600 + 2400));
    // 10 + 20 + 30 from the three reports in the window; the 1000 from before it would show here
    // if it were counted.
    EXPECT_EQ(alpha.Totals.at("IP:InOctets").decimal(), "60");
    EXPECT_EQ(alpha.Totals.at("TCP:ListenDrops").decimal(), "1");
    EXPECT_EQ(alpha.SkippedLines, 1U);
    ASSERT_EQ(alpha.Gaps.size(), 2U);
    EXPECT_EQ(alpha.Gaps[0].What, Gap::FirstRun);
    // A first run loses what moved since the snapshot before it, so its gap starts at the report
    // of 600.
    EXPECT_EQ(alpha.Gaps[0].From, at(600));
    EXPECT_EQ(alpha.Gaps[1].What, Gap::Failed); // three failures in a row: one gap
    EXPECT_EQ(alpha.Gaps[1].Count, 3U);
    EXPECT_EQ(alpha.Gaps[1].Time, at(2400));
    EXPECT_EQ(alpha.Gaps[1].LastTime, at(3600));
    EXPECT_EQ(alpha.Gaps[1].Failure, "read /proc/net/netstat: no such device");
    // The report after them covers them, and is not late: runs were made.
    EXPECT_EQ(sums.takeForeign(), (std::map<std::string, std::uint64_t>{{"alpha", 1}}));
    // Taking the sums also empties them, so a second call has nothing to give.
    EXPECT_TRUE(sums.take().empty());
}

} // namespace
