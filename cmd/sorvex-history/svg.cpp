/*
 * Builds one SVG text from two readings of the same window. PictureScan's receiver gathers keys,
 * places and the time span; Picture's constructor fixes from them the order of counters, the
 * strips and 340 time bins; Picture's receiver adds the second reading into those bins, and svg()
 * renders them. The constructor must run after the first reading has finished, and since Picture
 * keeps a reference to the scan, the scan must outlive it. While drawing, each part receives y by
 * reference and moves it down by the height it used.
 */
#include "svg.h"

#include "classes.h"
#include "escape.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

namespace {

// The page: labels on the left, the plot, each strip's total on the right.
constexpr int kWidth = 1000;
constexpr int kPlotX = 200;
// 340 bins of two pixels make 680, so the plot ends at x = 880 and leaves the space up to kTotalX
// for totals. drawBins writes the factor 2 out again, so the two must change together.
constexpr int kPlotWidth = static_cast<int>(Picture::kBins) * 2;
constexpr int kTotalX = kWidth - 8;
constexpr std::size_t kLabelChars = 30;
constexpr int kLevels = 8;
constexpr const char *kHexDigits = "0123456789abcdef";

struct Rgb {
    int R, G, B;
};

// Each class's colours, from the palest (moved least) to the darkest.
struct Ramp {
    Rgb Pale, Dark;
};
// Traffic leaves the switch for the last return, which also serves a value that none of the cases
// name.
constexpr Ramp rampOf(CounterClass cls)
{
    switch (cls) {
    case CounterClass::Trouble:
        return {{252, 187, 161}, {103, 0, 13}};
    case CounterClass::Symptom:
        return {{253, 208, 162}, {127, 39, 4}};
    case CounterClass::Unclassed:
        return {{218, 218, 235}, {63, 0, 125}};
    case CounterClass::Traffic:
        break;
    }
    return {{198, 219, 239}, {8, 48, 107}};
}

// Mixes each channel in a straight line from pale to dark. Level must lie in 1..kLevels, or a
// channel could leave the range of two hex digits: for Trouble, level 1 gives #fcbba1 and level 8
// gives #67000d.
std::string colour(CounterClass cls, int level)
{
    const Ramp ramp = rampOf(cls);
    const double at = static_cast<double>(level - 1) / (kLevels - 1);
    std::string text = "#";
    for (const auto &[pale, dark] :
         {std::pair{ramp.Pale.R, ramp.Dark.R}, std::pair{ramp.Pale.G, ramp.Dark.G},
          std::pair{ramp.Pale.B, ramp.Dark.B}}) {
        const auto mixed = static_cast<unsigned>(std::lround(pale + (dark - pale) * at));
        text += kHexDigits[mixed >> 4U & 0xfU];
        text += kHexDigits[mixed & 0xfU];
    }
    return text;
}

constexpr const char *kCovered = "#e4e4e4";
constexpr const char *kFailed = "#d7191c";
constexpr const char *kLate = "#f59d00";
constexpr const char *kFell = "#404040";

// A coordinate, to a tenth of a pixel.
std::string number(double value)
{
    std::array<char, 32> text{};
    // to_chars writes a decimal point whatever the locale, where a comma would break an SVG
    // coordinate. It adds no terminating zero, so the returned pointer marks the end of the text.
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1);
    return {text.data(), written.ptr};
}

// At most `chars` characters of text (of UTF-8, whole characters), "…"
// after it when cut.
std::string cut(const std::string &text, std::size_t chars)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so only first bytes are counted
        // and a cut never lands inside a character.
        if ((static_cast<unsigned char>(text[i]) & 0xc0U) == 0x80)
            continue;
        // True at the first byte of character number chars + 1, so a text of exactly chars
        // characters stays whole. With chars = 2, "abc" becomes "ab…"; the ellipsis comes on top
        // of the limit.
        if (count++ == chars)
            return text.substr(0, i) + "\xe2\x80\xa6";
    }
    return text;
}

// A sum in a few characters: exact below a million, else three digits and
// an SI prefix ("93.8G").
std::string compact(const Total &sum)
{
    const double value = sum.approximate();
    if (std::fabs(value) < 1e6)
        return sum.decimal();
    constexpr std::array<const char *, 7> kPrefixes = {"k", "M", "G", "T", "P", "E", "Z"};
    double scaled = value / 1e3;
    std::size_t prefix = 0;
    // The first division is already done, so prefix 0 means k. 93,800,000,000 starts as 93,800,000
    // k, then 93,800 M, then 93.8 G. The loop stops at the last prefix, and a larger sum keeps a
    // larger number in front of it.
    while (std::fabs(scaled) >= 1000 && prefix + 1 < kPrefixes.size()) {
        scaled /= 1000;
        ++prefix;
    }
    std::array<char, 32> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), scaled,
                                       std::chars_format::general, 3);
    return std::string(text.data(), written.ptr) + kPrefixes[prefix];
}

std::string placeLabel(const Place &where)
{
    return where.Namespace.empty() ? where.Host : where.Host + " / " + where.Namespace;
}

// A strip's label, cut to fit, with the whole name as its tooltip.
void drawLabel(std::string &out, const Place &where, int y, int height)
{
    const std::string whole = placeLabel(where);
    // The text is cut before it is escaped: the other way round, an entity such as &amp;amp; would
    // count as several characters and could be split. y is the strip's top, while SVG places text
    // by its baseline, hence height - 3.
    out += "<text x=\"" + std::to_string(kPlotX - 8) + "\" y=\"" + std::to_string(y + height - 3) +
           "\" text-anchor=\"end\"><title>" + xmlText(whole) + "</title>" +
           xmlText(cut(shownText(whole), kLabelChars)) + "</text>\n";
}

// The fill is written as it stands, so callers pass finished attribute text: a hex colour or
// url(#unknown).
void rect(std::string &out, double x, int y, double width, int height, const std::string &fill)
{
    out += "<rect x=\"" + number(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           number(width) + "\" height=\"" + std::to_string(height) + "\" fill=\"" + fill + "\"/>\n";
}

// Draws runs of equal bins as one rectangle each: fillOf(bin) gives a bin's
// fill, "" for none.
template <typename FillOf> void drawBins(std::string &out, int y, int height, FillOf fillOf)
{
    std::size_t from = 0;
    std::string fill = fillOf(0);
    // Runs one step past the last bin, where next is empty and fillOf is not called, so that the
    // final run is closed too. If bins 3 to 5 share a fill, the rectangle starts at x = 206 and is
    // 6 wide.
    for (std::size_t bin = 1; bin <= Picture::kBins; ++bin) {
        std::string next = bin < Picture::kBins ? fillOf(bin) : std::string();
        if (bin < Picture::kBins && next == fill)
            continue;
        // Bins with an empty fill draw nothing and leave visible what was painted before, which
        // lets callers stack several passes over one strip.
        if (!fill.empty())
            rect(out, kPlotX + 2.0 * static_cast<double>(from), y,
                 2.0 * static_cast<double>(bin - from), height, fill);
        from = bin;
        fill = std::move(next);
    }
}

std::string offsetText(Usec time)
{
    // Relies on isoTime ending in a six-character offset: a time ending in +02:00 gives UTC+02:00.
    const std::string iso = isoTime(time);
    return "UTC" + iso.substr(iso.size() - 6);
}

std::tm localTm(Usec time)
{
    const std::time_t seconds = time / kUsecPerSecond;
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

std::string strftimeOf(Usec time, const char *format)
{
    const std::tm tm = localTm(time);
    char text[64];
    // strftime returns 0 when the result does not fit, which would give an empty label; the
    // formats passed here are far shorter than the buffer.
    const std::size_t length = std::strftime(text, sizeof text, format, &tm);
    return {text, length};
}

struct Tick {
    Usec Time;
    bool NewDay;
};

// Ticks at round local times, at least 70 pixels apart.
std::vector<Tick> ticks(Usec start, Usec end)
{
    constexpr std::array<long, 13> kSteps = {60,    300,   600,   900,   1800,   3600,  7200,
                                             10800, 21600, 43200, 86400, 172800, 604800};
    // The floor of one second keeps the division below from being by zero.
    const double seconds = std::max(static_cast<double>(end - start) / kUsecPerSecond, 1.0);
    // Takes the first step that is wide enough. For a window of one day, 7200 s is about 57 pixels
    // and 10800 s is 85, so ticks stand three hours apart.
    const auto *wide = std::find_if(kSteps.begin(), kSteps.end(), [&](long candidate) {
        return static_cast<double>(candidate) / seconds * kPlotWidth >= 70;
    });
    // Beyond about 68 days even a week is narrower than 70 pixels; the week is then used all the
    // same, and ticks stand closer.
    const long step = wide != kSteps.end() ? *wide : kSteps.back();
    // From local midnight of the first day, in steps of local clock time
    // (mktime lands each on the clock's time across a change of offset).
    std::tm tm = localTm(start);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::vector<Tick> found;
    int lastDay = -1;
    // Each round starts from a fresh copy of the first midnight, since mktime rewrites its
    // argument. Whole days go into tm_mday and the rest into tm_sec, and mktime carries the
    // excess: with 12-hour steps, offset 129600 is one day and 43200 s, noon of the next day, even
    // if a day lasts 23 or 25 hours.
    for (long offset = 0;; offset += step) {
        std::tm at = tm;
        at.tm_mday += static_cast<int>(offset / 86400);
        at.tm_sec += static_cast<int>(offset % 86400);
        at.tm_isdst = -1;
        const std::time_t when = std::mktime(&at);
        // Ends past the window, when mktime fails, or once more than 400 ticks are found, so the
        // loop stays bounded.
        if (when == -1 || when > end / kUsecPerSecond || found.size() > 400)
            break;
        const Usec time = static_cast<Usec>(when) * kUsecPerSecond;
        // Counting began at midnight, so the first steps may lie before the window.
        if (time < start)
            continue;
        const std::tm local = localTm(time);
        // lastDay starts at -1, which no tm_yday equals, so the first tick shown carries its date.
        found.push_back({time, local.tm_yday != lastDay});
        lastDay = local.tm_yday;
    }
    return found;
}

} // namespace

// The callbacks hold this, so the scan must stay alive and in place for as long as the receiver is
// used.
Receiver PictureScan::receiver()
{
    Receiver receiver;
    receiver.Moved = [this](const Run &run, std::string_view key, std::int64_t delta) {
        // The map's transparent comparison finds a string_view directly; a string is built only
        // for a key not seen before.
        auto found = Keys.find(key);
        if (found == Keys.end())
            found = Keys.emplace(std::string(key), KeySeen{}).first;
        found->second.Places.insert(placeOf(*run.Where));
        // Sizes are added without sign, so a rise of 5 and a fall of 5 count as 10 rather than
        // cancel out.
        found->second.Magnitude += std::fabs(static_cast<double>(delta));
    };
    receiver.Ran = [this](const Run &run) {
        // Called for its side effect: a place whose runs moved nothing still gets a strip.
        placeOf(*run.Where);
        ++Runs;
        // A run can tell of time before itself: a report back to From, a first run back to
        // Previous. The span must reach that far, or spread would squeeze the run's share into a
        // shorter time. A failed run counts only at its own time.
        Usec earliest = run.Time;
        if (run.Kind == RunKind::Report && run.From)
            earliest = *run.From;
        else if (run.Kind == RunKind::First && run.Previous && *run.Previous < run.Time)
            earliest = *run.Previous;
        First = std::min(First.value_or(earliest), earliest);
        Last = std::max(Last.value_or(run.Time), run.Time);
    };
    receiver.Skipped = [this](const Place &, Skip why) {
        ++(why == Skip::NotKeyVal ? SkippedLines : ForeignEntries);
    };
    return receiver;
}

std::size_t PictureScan::placeOf(const Place &where)
{
    // The size is read before the insertion, so the first place gets 0, the next 1; a known place
    // keeps its number. These numbers follow discovery and serve only to tell places apart:
    // Picture numbers its strips by name.
    return Places.emplace(std::make_pair(where.Host, where.Namespace), Places.size()).first->second;
}

Picture::Picture(const PictureScan &scan, std::size_t counters) : scan_(scan)
{
    // At least a second wide, also where the journal's times end.
    start_ = std::min(scan.First.value_or(0), std::numeric_limits<Usec>::max() - kUsecPerSecond);
    // The minimum width keeps binUsec_ above zero, about 2941 microseconds for one second, since
    // binOf and drawAxis divide by the width.
    end_ = std::max(scan.Last.value_or(start_), start_ + kUsecPerSecond);
    binUsec_ = static_cast<double>(end_ - start_) / kBins;

    // Pointers to the map's own keys save copying them for the sort; they hold as long as the
    // scan's map is left alone.
    std::vector<const std::string *> keys;
    for (const auto &[key, seen] : scan.Keys)
        keys.push_back(&key);
    auto seenOf = [&](const std::string *key) -> const PictureScan::KeySeen & {
        return scan.Keys.find(*key)->second;
    };
    // Keys arrive in the map's alphabetical order and the sort is stable, so counters equal in
    // class, strips and magnitude stay alphabetical. The classes rank by the order of their
    // enumerators.
    std::stable_sort(keys.begin(), keys.end(), [&](const std::string *a, const std::string *b) {
        const CounterClass classA = classOf(*a);
        const CounterClass classB = classOf(*b);
        if (classA != classB)
            return classA < classB;
        if (seenOf(a).Places.size() != seenOf(b).Places.size())
            return seenOf(a).Places.size() > seenOf(b).Places.size();
        return seenOf(a).Magnitude > seenOf(b).Magnitude;
    });
    // The first counters go into drawn_ until it is full, the rest into leftOut_, both keeping the
    // sorted order. The position in drawn_ is also the index into series_.
    for (const std::string *key : keys)
        (drawn_.size() < counters ? drawn_ : leftOut_).push_back(*key);
    series_.resize(drawn_.size());

    // Strips in the order of their names: a host's own namespace first.
    strips_.resize(scan.Places.size());
    std::size_t number = 0;
    // The map is sorted by host and then namespace, so strips_ is too, which the binary search in
    // stripOf depends on. The number given at discovery is not used here.
    for (const auto &[names, discovered] : scan.Places) {
        Strip &strip = strips_[number++];
        strip.Where = {names.first, names.second};
        // Full size from the start, as the callbacks and the drawing index bins directly.
        strip.Covered.assign(kBins, 0);
        strip.Unknown.assign(kBins, 0);
        strip.Failed.assign(kBins, 0);
        strip.Late.assign(kBins, 0);
    }
}

Picture::Strip *Picture::stripOf(const Place &where)
{
    // Saves the search when the same place comes again. The pointer stays valid because strips_ is
    // not resized after the constructor.
    if (lastStrip_ != nullptr && lastStrip_->Where.Host == where.Host &&
        lastStrip_->Where.Namespace == where.Namespace)
        return lastStrip_;
    // This comparison must match the order of the scan's map, host before namespace, or the search
    // would miss strips.
    const auto found = std::lower_bound(
        strips_.begin(), strips_.end(), where, [](const Strip &strip, const Place &wanted) {
            return std::tie(strip.Where.Host, strip.Where.Namespace) <
                   std::tie(wanted.Host, wanted.Namespace);
        });
    if (found == strips_.end() || found->Where.Host != where.Host ||
        found->Where.Namespace != where.Namespace)
        return nullptr; // not seen the first time: the journal grew in between
    lastStrip_ = &*found;
    return lastStrip_;
}

std::size_t Picture::binOf(Usec time) const
{
    if (time <= start_)
        return 0;
    // Compared as a double first: a time far past the end (the journal grew
    // between the two readings) would not fit a 32-bit size_t.
    const double bin = static_cast<double>(time - start_) / binUsec_;
    // The end of the window itself computes to 340, one past the last bin, and is put into bin
    // 339.
    return bin >= static_cast<double>(kBins - 1) ? kBins - 1 : static_cast<std::size_t>(bin);
}

template <typename Add> void Picture::spread(Usec from, Usec to, Add add) const
{
    // Shares are measured against the clipped length, so they add up to 1, apart from rounding.
    // With bins of 10 s, a stretch from 5 s to 25 s gives 0.25, 0.5 and 0.25.
    from = std::max(from, start_);
    to = std::min(to, end_);
    // Reached for a point in time, a reversed stretch or one wholly outside the window. The full
    // share goes to one bin, so no amount is lost and there is no division by zero.
    if (to <= from) {
        add(binOf(to), 1.0);
        return;
    }
    const double length = static_cast<double>(to - from);
    for (std::size_t bin = binOf(from); bin <= binOf(to); ++bin) {
        const double binStart = static_cast<double>(start_) + binUsec_ * static_cast<double>(bin);
        const double overlap = std::min(static_cast<double>(to), binStart + binUsec_) -
                               std::max(static_cast<double>(from), binStart);
        // A stretch ending exactly on a bin's border has its end in the next bin, where the
        // overlap is zero.
        if (overlap > 0)
            add(bin, overlap / length);
    }
}

Receiver Picture::receiver()
{
    Receiver receiver;
    receiver.Moved = [this](const Run &run, std::string_view key, std::int64_t delta) {
        // Counters left out of the drawing, and places or keys that the first reading did not
        // find, are dropped here.
        const auto drawn = std::find(drawn_.begin(), drawn_.end(), key);
        Strip *strip = stripOf(*run.Where);
        if (drawn == drawn_.end() || strip == nullptr)
            return;
        // The map entry appears with the first move, so a counter's map holds just the strips
        // where it moved, and its size is the count in the panel's heading.
        Series &series = series_[static_cast<std::size_t>(drawn - drawn_.begin())]
                                [static_cast<std::size_t>(strip - strips_.data())];
        if (series.Moved.empty())
            series.Moved.assign(kBins, 0);
        // The sum takes the whole delta, while the bins hold fractional shares. A total is
        // therefore taken from Sum and not added up from bins, where rounding would creep in.
        series.Sum.add(delta);
        const auto value = static_cast<double>(delta);
        // Without From the stretch is a single point, and the whole delta falls into the bin of
        // the run's time. Otherwise a delta of 100 with shares 0.25, 0.5 and 0.25 adds 25, 50 and
        // 25.
        spread(run.From.value_or(run.Time), run.Time,
               [&](std::size_t bin, double part) { series.Moved[bin] += value * part; });
    };
    receiver.Ran = [this](const Run &run) {
        Strip *strip = stripOf(*run.Where);
        if (strip == nullptr)
            return;
        // A failed run marks only its bin and covers no time.
        if (run.Kind == RunKind::Failed) {
            ++strip->Failed[binOf(run.Time)];
        } else if (run.Kind == RunKind::First) {
            if (run.Previous && *run.Previous < run.Time)
                spread(*run.Previous, run.Time, [&](std::size_t bin, double part) {
                    // Shares are turned back into microseconds, so that Unknown and Covered can be
                    // compared within one bin and several runs can add to it.
                    strip->Unknown[bin] += part * static_cast<double>(run.Time - *run.Previous);
                });
        } else if (run.From && *run.From < run.Time) {
            spread(*run.From, run.Time, [&](std::size_t bin, double part) {
                strip->Covered[bin] += part * static_cast<double>(run.Time - *run.From);
                // Marks each bin the late report touches, however small its share.
                if (run.Late)
                    strip->Late[bin] = 1;
            });
        }
    };
    return receiver;
}

void Picture::drawAxis(std::string &out, int &y) const
{
    // Pixels per microsecond. Ticks are placed by time and not by bin, so they may fall between
    // bins.
    const double perUsec = kPlotWidth / static_cast<double>(end_ - start_);
    out += "<g font-size=\"10\" fill=\"#444\">\n";
    for (const Tick &tick : ticks(start_, end_)) {
        const double x = kPlotX + static_cast<double>(tick.Time - start_) * perUsec;
        rect(out, x - 0.5, y, 1, 4, "#888");
        out += "<text x=\"" + number(x) + "\" y=\"" + std::to_string(y + 14) +
               "\" text-anchor=\"middle\">" + xmlText(strftimeOf(tick.Time, "%H:%M")) + "</text>\n";
        if (tick.NewDay)
            out += "<text x=\"" + number(x) + "\" y=\"" + std::to_string(y + 25) +
                   "\" text-anchor=\"middle\">" + xmlText(strftimeOf(tick.Time, "%a %Y-%m-%d")) +
                   "</text>\n";
    }
    out += "</g>\n";
    // Leaves room for both rows of text, the time at 14 and the date at 25, even where no tick
    // starts a new day.
    y += 34;
}

void Picture::drawRuns(std::string &out, int &y) const
{
    // drawPanel picks its height by the same rule, which keeps a strip equally tall in all panels;
    // change both together.
    const int height = strips_.size() > 20 ? 11 : 16;
    out += "<text x=\"8\" y=\"" + std::to_string(y + 14) +
           "\" font-size=\"14\" font-weight=\"bold\">Runs: the time the reports cover, and "
           "the gaps</text>\n";
    y += 22;
    for (const Strip &strip : strips_) {
        drawLabel(out, strip.Where, y, height);
        rect(out, kPlotX, y, kPlotWidth, height, "#ffffff");
        // Later rectangles paint over earlier ones: coverage first, then the late band in the
        // lowest three pixels, then failed runs over the full height, so a failure is never
        // hidden.
        drawBins(out, y, height, [&](std::size_t bin) -> std::string {
            // A bin may hold both kinds of time; the larger share decides, and a tie shows as
            // covered.
            if (strip.Unknown[bin] > strip.Covered[bin])
                return "url(#unknown)";
            return strip.Covered[bin] > 0 ? kCovered : "";
        });
        drawBins(out, y + height - 3, 3,
                 [&](std::size_t bin) -> std::string { return strip.Late[bin] != 0 ? kLate : ""; });
        drawBins(out, y, height, [&](std::size_t bin) -> std::string {
            return strip.Failed[bin] > 0 ? kFailed : "";
        });
        y += height + 1;
    }
    y += 4;
    drawAxis(out, y);
}

void Picture::drawPanel(std::string &out, int &y, std::size_t counter) const
{
    const std::string &key = drawn_[counter];
    const CounterClass cls = classOf(key);
    const auto &series = series_[counter];
    // The extremes are taken over all strips of the panel, so shades compare between its strips,
    // but not between panels.
    double most = 0;
    double least = 0;
    bool fell = false;
    const double binSeconds = binUsec_ / kUsecPerSecond;
    for (const auto &numbered : series) {
        for (const double value : numbered.second.Moved) {
            const double rate = value / binSeconds;
            if (rate > 0) {
                most = std::max(most, rate);
                // Zero means that no rate is stored yet, which works because only rates above zero
                // get here.
                least = least == 0 ? rate : std::min(least, rate);
            }
            fell = fell || rate < 0;
        }
    }
    const int height = strips_.size() > 20 ? 11 : 16;
    out += "<text x=\"8\" y=\"" + std::to_string(y + 14) + "\" font-size=\"14\"><tspan fill=\"" +
           colour(cls, kLevels) + "\" font-weight=\"bold\">" + std::string(className(cls)) +
           "</tspan> <tspan font-weight=\"bold\">" + xmlText(key) + "</tspan> moved on " +
           std::to_string(series.size()) + " of " + std::to_string(strips_.size()) +
           " strips; darkest: " + xmlText(formatRate(most)) + "/s" +
           (fell ? "; grey: it fell" : "") + "</text>\n";
    y += 22;
    // Zero when all positive rates are equal or there are none, which also keeps 0 / 0 out of the
    // logarithm.
    const double span = most > least ? std::log(most / least) : 0;
    for (const auto &numbered : series) {
        const Strip &strip = strips_[numbered.first];
        const Series &moved = numbered.second;
        drawLabel(out, strip.Where, y, height);
        rect(out, kPlotX, y, kPlotWidth, height, "#ffffff");
        drawBins(out, y, height, [&](std::size_t bin) -> std::string {
            const double rate = moved.Moved[bin] / binSeconds;
            // Movement comes before the background: a bin shows as unknown or covered only when
            // its rate is exactly zero.
            if (rate < 0)
                return kFell;
            if (rate > 0) {
                // Levels follow the logarithm of the rate, so a few fast bins don't turn the
                // others equally pale. With least 1 and most 1000, a rate of 10 gives floor(7 / 3)
                // = 2, so level 3. If all rates are equal, the darkest is used.
                const int level = span > 0 ? 1 + static_cast<int>(std::floor(
                                                     (kLevels - 1) * std::log(rate / least) / span))
                                           : kLevels;
                // The clamp catches rounding in the logarithms at either end of the scale.
                return colour(cls, std::clamp(level, 1, kLevels));
            }
            if (strip.Unknown[bin] > strip.Covered[bin])
                return "url(#unknown)";
            return strip.Covered[bin] > 0 ? "#f3f3f3" : "";
        });
        drawBins(out, y, height, [&](std::size_t bin) -> std::string {
            return strip.Failed[bin] > 0 ? kFailed : "";
        });
        // The short total is what shows; the exact one is its tooltip.
        out += "<text x=\"" + std::to_string(kTotalX) + "\" y=\"" + std::to_string(y + height - 3) +
               "\" text-anchor=\"end\"><title>" + moved.Sum.decimal() + "</title>" +
               compact(moved.Sum) + "</text>\n";
        y += height + 1;
    }
    y += 4;
    drawAxis(out, y);
}

std::string Picture::svg(std::optional<Usec> since, std::optional<Usec> until) const
{
    std::string body;
    int y = 8;
    // Moves y first, because SVG places text by its baseline. The text goes in as markup, so
    // callers escape what comes from the journal.
    auto line = [&](const std::string &text, int size, const char *weight = "normal") {
        y += size + 6;
        body += "<text x=\"8\" y=\"" + std::to_string(y) + "\" font-size=\"" +
                std::to_string(size) + "\" font-weight=\"" + weight + "\">" + text + "</text>\n";
    };
    std::string window = "the whole journal";
    if (since || until)
        window = "from " + (since ? isoTime(*since) : std::string("the journal's start")) + " to " +
                 (until ? isoTime(*until) : std::string("its end"));
    line("What moved: sorvex reports, " + xmlText(window), 18, "bold");
    if (strips_.empty()) {
        line("No sorvex reports in this window.", 13);
    } else {
        // Names both offsets when the clock changes between start and end, as in UTC+01:00 to
        // UTC+02:00.
        std::string zone = offsetText(start_);
        if (offsetText(end_) != zone)
            zone += " to " + offsetText(end_);
        line("Local time (" + zone + "), from " + xmlText(isoTime(start_)) + " to " +
                 xmlText(isoTime(end_)) + ".",
             12);
        line(std::to_string(strips_.size()) + (strips_.size() == 1 ? " strip" : " strips") +
                 " (a host's own namespace, or another), " + std::to_string(scan_.Runs) +
                 " runs; " + std::to_string(drawn_.size() + leftOut_.size()) + " counters moved, " +
                 std::to_string(drawn_.size()) + " drawn, trouble first.",
             12);
        // The legend.
        y += 10;
        int x = 8;
        auto swatch = [&](const std::string &fill, const std::string &label) {
            rect(body, x, y, 14, 11, fill);
            body += "<text x=\"" + std::to_string(x + 18) + "\" y=\"" + std::to_string(y + 10) +
                    "\" font-size=\"11\">" + label + "</text>\n";
            // No font metrics are at hand, so the label's width is estimated at 6 pixels a byte:
            // "failed run" moves x on by 26 + 60 = 86.
            x += 26 + static_cast<int>(label.size()) * 6;
        };
        swatch(kCovered, "covered by reports");
        swatch("url(#unknown)", "not known: before a first run");
        swatch(kFailed, "failed run");
        swatch(kLate, "late report: runs missed, its figure spread over its time");
        y += 18;
        x = 8;
        for (const CounterClass cls : {CounterClass::Trouble, CounterClass::Symptom,
                                       CounterClass::Unclassed, CounterClass::Traffic}) {
            // A class gets a legend entry only if one of its counters is drawn.
            if (std::none_of(drawn_.begin(), drawn_.end(),
                             [&](const std::string &key) { return classOf(key) == cls; }))
                continue;
            body += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y + 10) +
                    "\" font-size=\"11\">" + std::string(className(cls)) + "</text>\n";
            x += 62;
            for (int level = 1; level <= kLevels; ++level, x += 9)
                rect(body, x, y, 9, 11, colour(cls, level));
            x += 16;
        }
        y += 4;
        line("Pale: moved least per second, dark: most, in each panel; grey: covered, and "
             "nothing moved; at the right, the strip's total.",
             11);
        y += 8;
        drawRuns(body, y);
        for (std::size_t counter = 0; counter < drawn_.size(); ++counter)
            drawPanel(body, y, counter);
        if (!leftOut_.empty()) {
            std::string names;
            line("Moved, left out (--counters draws more): " + std::to_string(leftOut_.size()) +
                     " counters",
                 12, "bold");
            for (const std::string &key : leftOut_) {
                // Starts a new line before the names would pass about 150 bytes, measured before
                // escaping. The last group is written after the loop.
                if (names.size() + key.size() > 150) {
                    line(xmlText(names), 11);
                    names.clear();
                }
                names += (names.empty() ? "" : ", ") + key;
            }
            line(xmlText(names), 11);
        }
        if (scan_.SkippedLines > 0 || scan_.ForeignEntries > 0)
            line("Skipped: " + std::to_string(scan_.SkippedLines) +
                     " lines that are not KEY VAL, " + std::to_string(scan_.ForeignEntries) +
                     " entries under the identifier sorvex from other units.",
                 11);
    }
    y += 12;
    // The header needs the final height, so it is put together after the body. The pattern's id is
    // what the url(#unknown) fills refer to, and the white background comes before the body so as
    // to lie beneath it.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(kWidth) + "\" height=\"" + std::to_string(y) + "\" viewBox=\"0 0 " +
           std::to_string(kWidth) + " " + std::to_string(y) +
           "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"11\">\n"
           "<defs><pattern id=\"unknown\" width=\"5\" height=\"5\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"5\" height=\"5\" fill=\"#ffffff\"/>"
           "<rect width=\"2\" height=\"5\" fill=\"#9a9a9a\"/></pattern></defs>\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n" +
           body + "</svg>\n";
}
