// sorvex-history reads --since and --until as journalctl reads them, in the
// local time zone, and writes times as ISO 8601 with their offset. The
// expected instants are those `systemd-analyze timestamp` gives for the same
// words (systemd 252) under the same TZ, against a fixed now.
#include "times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

// Central European time with its summer time, written out so that it needs
// no zoneinfo files: +01:00, and +02:00 from the last Sunday of March, 02:00,
// to the last Sunday of October, 03:00.
constexpr const char *kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for one test and puts it back.
class LocalZone : public ::testing::Test {
  protected:
    void zone(const char *tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void SetUp() override
    {
        if (const char *tz = std::getenv("TZ"))
            saved_ = tz;
    }
    void TearDown() override
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> saved_;
};

constexpr Usec seconds(long long s)
{
    return s * kUsecPerSecond;
}

// Monday 2026-03-30 12:00 CEST, the day after clocks went forward.
constexpr Usec kNow = seconds(1774864800);

TEST_F(LocalZone, ReadsTimesAsJournalctlDoes)
{
    zone(kBerlin);
    const struct {
        const char *Text;
        Usec Want;
    } cases[] = {
        {"now", kNow},
        {"2026-03-29 01:30", seconds(1774744200)}, // before the change: +01:00
        {"2026-03-29 03:30", seconds(1774747800)}, // after it: +02:00
        {"2026-10-25 01:30", seconds(1792884600)}, // before summer time ends
        {"2026-10-25 03:30", seconds(1792895400)}, // after
        {"2026-03-30", seconds(1774821600)},       // midnight, summer time
        {"2026-03-30 12:00 UTC", seconds(1774872000)},
        {"2026-10-25 02:30 CEST", seconds(1792888200)}, // the first 02:30 of that night
        {"2026-10-25 02:30 CET", seconds(1792891800)},  // the second
        {"2026-03-30 12:00:00", kNow},
        {"2026-03-30T12:00:00.5", kNow + 500000},
        {"  2026-03-30 12:00  ", kNow},
        {"12:00", kNow},                // today
        {"02:00", seconds(1774828800)}, // today, 02:00 +02:00
        {"today", seconds(1774821600)},
        {"yesterday", seconds(1774738800)}, // 2026-03-29 00:00 +01:00: 23 h before today
        {"tomorrow", seconds(1774908000)},
        {"-2h", kNow - seconds(7200)},
        {"-30min", kNow - seconds(1800)},
        {"-7d", kNow - seconds(7 * 86400)},
        {"-1d", kNow - seconds(86400)}, // 24 hours, whatever the clock did
        {"-1h 30min", kNow - seconds(5400)},
        {"-1h30min", kNow - seconds(5400)},
        {"-90", kNow - seconds(90)},
        {"-1.5h", kNow - seconds(5400)},
        {"+1w", kNow + seconds(7 * 86400)},
        {"2 hours ago", kNow - seconds(7200)},
        {"@1700000000", seconds(1700000000)},
        {"@1700000000.25", seconds(1700000000) + 250000},
    };
    for (const auto &c : cases) {
        const std::optional<Usec> got = parseTime(c.Text, kNow);
        ASSERT_TRUE(got.has_value()) << c.Text;
        EXPECT_EQ(*got, c.Want) << c.Text << " read as " << isoTime(*got);
    }
}

TEST_F(LocalZone, ATimeTheClockSkipsOrRepeatsIsOneOfItsReadings)
{
    // mktime, as journalctl calls it, chooses; which it chooses depends on
    // what the C library last saw. A zone's name settles it ("02:30 CET").
    zone(kBerlin);
    const std::optional<Usec> skipped = parseTime("2026-03-29 02:30", kNow);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_TRUE(*skipped == seconds(1774744200 + 3600) || *skipped == seconds(1774744200))
        << isoTime(*skipped);
    const std::optional<Usec> twice = parseTime("2026-10-25 02:30", kNow);
    ASSERT_TRUE(twice.has_value());
    EXPECT_TRUE(*twice == seconds(1792888200) || *twice == seconds(1792891800)) << isoTime(*twice);
}

TEST_F(LocalZone, RefusesWhatItCannotRead)
{
    zone(kBerlin);
    for (const char *text : {"",
                             " ",
                             "yesterdays",
                             "Now",
                             "2026-13-01",
                             "2026-02-29",
                             "2026-04-31",
                             "2026-00-10",
                             "24:00",
                             "12:60",
                             "12:00:60",
                             "2026-03-30 12",
                             "2026-03-30 1:00",
                             "2026/03/30",
                             "2026-03-30 12:00 EST",
                             "CET",
                             "12:00:00.1234567",
                             "-",
                             "+",
                             "-2x",
                             "-2 h x",
                             "-h",
                             "2h",
                             "ago",
                             "2h ago ago",
                             "@",
                             "@12x",
                             "@-5",
                             "-99999999999999999999d",
                             "-20000y",
                             "1969-12-31 23:00 UTC",
                             "2026-03-30T",
                             "T12:00"})
        EXPECT_FALSE(parseTime(text, kNow).has_value()) << "'" << text << "'";
}

TEST_F(LocalZone, WritesIso8601WithTheOffsetOfTheTime)
{
    zone(kBerlin);
    EXPECT_EQ(isoTime(kNow), "2026-03-30T12:00:00+02:00");
    EXPECT_EQ(isoTime(seconds(1774744200)), "2026-03-29T01:30:00+01:00");
    EXPECT_EQ(isoTime(kNow + 999999), "2026-03-30T12:00:00+02:00"); // cut to the second
    zone("SVX+05:30");                                              // 5 h 30 min behind UTC
    EXPECT_EQ(isoTime(kNow), "2026-03-30T04:30:00-05:30");
    zone("UTC0");
    EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00+00:00");
}

} // namespace
