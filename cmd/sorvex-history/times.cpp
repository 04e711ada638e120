/*
 * Turns the text of a time into microseconds since the epoch, and a time back into local ISO 8601
 * text. parseTime tries the fixed words first, then the signs '@', '-' and '+', then a trailing "
 * ago", and leaves the rest to parseDateTime. The small take functions cut what they match off a
 * view of the text, so the order of their calls is the grammar, and text left over at the end
 * means a refusal. Spans are worked out in plain integers held under kLatest, while dates and
 * midnights go through fromTm and so through the C library's time zone. Refused input comes back
 * as an empty optional.
 */
#include "times.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>

namespace {

// A 32-bit time_t ends in 2038; the build asks the C library for 64 bits.
static_assert(sizeof(std::time_t) >= 8, "time_t must be 64-bit: build with _TIME_BITS=64");

// The latest time this reads or writes, year 9999, far from any overflow.
constexpr Usec kLatest = 253402300799 * kUsecPerSecond;

// Unlike std::isdigit, this ignores the locale and is defined for a negative char too.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// Exactly `digits` digits at the front of text, taken off.
bool takeNumber(std::string_view &text, std::size_t digits, int &value)
{
    // The text is cut only once every digit has passed, so a failure leaves it as it was, though
    // value may already have changed.
    if (text.size() < digits)
        return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (!isDigit(text[i]))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(digits);
    return true;
}

bool takeChar(std::string_view &text, char c)
{
    if (text.empty() || text.front() != c)
        return false;
    text.remove_prefix(1);
    return true;
}

// Up to six digits after a decimal point, as microseconds.
bool takeFraction(std::string_view &text, Usec &usec)
{
    usec = 0;
    Usec scale = kUsecPerSecond;
    std::size_t count = 0;
    for (; count < text.size() && isDigit(text[count]); ++count) {
        // A seventh digit is refused rather than dropped. Up to there each digit counts a tenth of
        // the one before: "25" gives 2 * 100000 + 5 * 10000 = 250000.
        if (count >= 6)
            return false;
        scale /= 10;
        usec += (text[count] - '0') * scale;
    }
    text.remove_prefix(count);
    return count > 0;
}

// The local broken-down time of a point, or of now.
std::tm localTm(Usec time)
{
    const std::time_t seconds = time / kUsecPerSecond;
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

// isdst: -1 to let mktime tell whether summer time applies, else 0 or 1.
std::optional<Usec> fromTm(std::tm tm, bool utc, int isdst = -1)
{
    tm.tm_isdst = isdst;
    const std::time_t seconds = utc ? ::timegm(&tm) : std::mktime(&tm);
    // mktime and timegm return -1 on failure, so one test refuses both that and times before the
    // epoch.
    if (seconds < 0 || seconds > kLatest / kUsecPerSecond)
        return std::nullopt;
    return static_cast<Usec>(seconds) * kUsecPerSecond;
}

// Midnight, local time, `days` days from today.
std::optional<Usec> midnight(Usec now, int days)
{
    std::tm tm = localTm(now);
    // The day may become 0 or 32 here; mktime carries it into the next month or the one before.
    // Moving the calendar day, not 24 hours, still lands on midnight when a clock change makes a
    // day 23 or 25 hours long.
    tm.tm_mday += days;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    return fromTm(tm, false);
}

// Names are compared whole and by case: "m" is a minute, "M" a month.
struct Unit {
    std::string_view Name;
    Usec Usecs;
};

// The units of a time span, as systemd reads them. A month is 30.44 days,
// a year 365.25.
constexpr Unit kUnits[] = {
    {"seconds", kUsecPerSecond},
    {"second", kUsecPerSecond},
    {"sec", kUsecPerSecond},
    {"s", kUsecPerSecond},
    {"minutes", 60000000},
    {"minute", 60000000},
    {"min", 60000000},
    {"months", 2629800000000},
    {"month", 2629800000000},
    {"msec", 1000},
    {"ms", 1000},
    {"m", 60000000},
    {"hours", 3600000000},
    {"hour", 3600000000},
    {"hr", 3600000000},
    {"h", 3600000000},
    {"days", 86400000000},
    {"day", 86400000000},
    {"d", 86400000000},
    {"weeks", 604800000000},
    {"week", 604800000000},
    {"w", 604800000000},
    {"M", 2629800000000},
    {"years", 31557600000000},
    {"year", 31557600000000},
    {"y", 31557600000000},
    {"usec", 1},
    {"us", 1},
};

// "2h", "1h 30min", "90", "1.5h": a span in microseconds, at most kLatest.
std::optional<Usec> parseSpan(std::string_view text)
{
    Usec total = 0;
    text = trimmed(text);
    if (text.empty())
        return std::nullopt;
    while (!text.empty()) {
        Usec whole = 0;
        std::size_t digits = 0;
        for (; digits < text.size() && isDigit(text[digits]); ++digits) {
            whole = whole * 10 + (text[digits] - '0');
            // Tested after each digit, so that the next multiplication by ten still fits in 64
            // bits however long the number is.
            if (whole > kLatest)
                return std::nullopt;
        }
        text.remove_prefix(digits);
        Usec fraction = 0; // in millionths of the unit
        if (takeChar(text, '.') && !takeFraction(text, fraction))
            return std::nullopt;
        // ".5h" passes without a whole part, but a unit with no number before it, or ".0h", does
        // not.
        if (digits == 0 && fraction == 0)
            return std::nullopt;
        text = trimmed(text);
        Usec unit = kUsecPerSecond;
        std::size_t letters = 0;
        while (letters < text.size() &&
               std::isalpha(static_cast<unsigned char>(text[letters])) != 0)
            ++letters;
        if (letters > 0) {
            const std::string_view name = text.substr(0, letters);
            const auto *found =
                std::find_if(std::begin(kUnits), std::end(kUnits),
                             [&](const Unit &candidate) { return candidate.Name == name; });
            if (found == std::end(kUnits))
                return std::nullopt;
            unit = found->Usecs;
            text.remove_prefix(letters);
        } else if (!text.empty()) {
            // So "90" and "1h 30" are spans, but "1 30min" is not: the 1 has no unit and more text
            // follows.
            return std::nullopt; // a number without a unit ends the span
        }
        // Dividing the limit, rather than multiplying first, keeps whole * unit from overflowing.
        if (whole > kLatest / unit)
            return std::nullopt;
        // The unit is split into whole seconds and the rest to keep the products small. "1.5h" is
        // 3600000000 + 500000 * 3600 = 5400000000; "1.5ms" is 1000 + 500000 * 1000 / 1000000 =
        // 1500. What is below a microsecond is cut off.
        total += whole * unit + fraction * (unit / kUsecPerSecond) +
                 fraction * (unit % kUsecPerSecond) / kUsecPerSecond;
        if (total > kLatest)
            return std::nullopt;
        text = trimmed(text);
    }
    return total;
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int daysIn(int year, int month)
{
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

bool takeSuffix(std::string_view &text, std::string_view suffix)
{
    // A text that is nothing but the suffix does not match, so something is always left to parse.
    if (text.size() <= suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
        return false;
    text.remove_suffix(suffix.size());
    return true;
}

// "[YYYY-MM-DD][( |T)HH:MM[:SS[.ffffff]]][ ZONE]", at least one of the first
// two; ZONE is UTC, or the local zone's name for standard or summer time.
std::optional<Usec> parseDateTime(std::string_view text, Usec now)
{
    const bool utc = takeSuffix(text, " UTC") || takeSuffix(text, "Z");
    int isdst = -1;
    ::tzset();
    // The loop value is both the index into tzname and the tm_isdst to ask for. Once one name has
    // matched, the other is not tried.
    for (const int summer : {0, 1})
        if (!utc && isdst < 0 && tzname[summer] != nullptr && *tzname[summer] != '\0' &&
            takeSuffix(text, std::string(" ").append(tzname[summer])))
            isdst = summer;
    std::tm tm{};
    if (utc) {
        const std::time_t seconds = now / kUsecPerSecond;
        ::gmtime_r(&seconds, &tm);
    } else {
        // A time without a date takes today's date from here, as the chosen zone sees it: near
        // midnight the UTC date and the local one can differ.
        tm = localTm(now);
    }
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    std::string_view rest = text;
    // A dash in fifth place tells a date from a time such as "02:00:30".
    if (text.size() >= 10 && text[4] == '-') {
        int year = 0;
        int month = 0;
        int day = 0;
        // The month is tested before daysIn is called with it, so the order of these conditions
        // matters.
        if (!takeNumber(rest, 4, year) || !takeChar(rest, '-') || !takeNumber(rest, 2, month) ||
            !takeChar(rest, '-') || !takeNumber(rest, 2, day) || month < 1 || month > 12 ||
            day < 1 || day > daysIn(year, month))
            return std::nullopt;
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        if (rest.empty())
            return fromTm(tm, utc, isdst);
        if (!takeChar(rest, ' ') && !takeChar(rest, 'T'))
            return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    Usec fraction = 0;
    if (!takeNumber(rest, 2, hour) || !takeChar(rest, ':') || !takeNumber(rest, 2, minute))
        return std::nullopt;
    if (takeChar(rest, ':')) {
        if (!takeNumber(rest, 2, second))
            return std::nullopt;
        if (takeChar(rest, '.') && !takeFraction(rest, fraction))
            return std::nullopt;
    }
    if (!rest.empty() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::optional<Usec> whole = fromTm(tm, utc, isdst);
    if (!whole)
        return std::nullopt;
    return *whole + fraction;
}

} // namespace

std::optional<Usec> parseTime(std::string_view text, Usec now)
{
    text = trimmed(text);
    if (text == "now")
        return now;
    if (text == "today")
        return midnight(now, 0);
    if (text == "yesterday")
        return midnight(now, -1);
    if (text == "tomorrow")
        return midnight(now, 1);
    if (takeChar(text, '@')) {
        Usec seconds = 0;
        std::size_t digits = 0;
        for (; digits < text.size() && isDigit(text[digits]); ++digits) {
            seconds = seconds * 10 + (text[digits] - '0');
            if (seconds > kLatest / kUsecPerSecond)
                return std::nullopt;
        }
        text.remove_prefix(digits);
        Usec fraction = 0;
        // The fraction is taken before the test for leftover text, so "@5.25" passes and "@5.25x"
        // does not.
        if (digits == 0 || (takeChar(text, '.') && !takeFraction(text, fraction)) || !text.empty())
            return std::nullopt;
        return seconds * kUsecPerSecond + fraction;
    }
    std::optional<Usec> span;
    if (takeChar(text, '-')) {
        // A span longer than now would reach back before the epoch.
        if ((span = parseSpan(text)) && *span <= now)
            return now - *span;
        return std::nullopt;
    }
    if (takeChar(text, '+')) {
        // Comparing with what is left up to kLatest keeps the sum within the limit.
        if ((span = parseSpan(text)) && *span <= kLatest - now)
            return now + *span;
        return std::nullopt;
    }
    constexpr std::string_view kAgo = " ago";
    if (text.size() > kAgo.size() && text.substr(text.size() - kAgo.size()) == kAgo) {
        if ((span = parseSpan(text.substr(0, text.size() - kAgo.size()))) && *span <= now)
            return now - *span;
        return std::nullopt;
    }
    return parseDateTime(text, now);
}

std::string isoTime(Usec time)
{
    const std::tm tm = localTm(time);
    std::array<char, 64> text{};
    const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    const long offset = tm.tm_gmtoff;
    // The sign is written apart, so the digits come from the absolute offset: -12600 seconds is
    // 210 minutes, which gives "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::string iso(text.data(), length);
    iso += offset < 0 ? '-' : '+';
    iso += static_cast<char>('0' + minutes / 600);
    iso += static_cast<char>('0' + minutes / 60 % 10);
    iso += ':';
    iso += static_cast<char>('0' + minutes % 60 / 10);
    iso += static_cast<char>('0' + minutes % 10);
    return iso;
}

Usec timeNow()
{
    // The clock's own tick may be finer than a microsecond, so the count is converted first.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
