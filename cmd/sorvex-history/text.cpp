/*
 * Appends the plain-text report to the caller's string. printPlaces leads: for each place it
 * writes a heading, the gaps in order of time, a table of counters and the notes on skipped lines.
 * Notes on foreign entries are kept by host, so they follow the host's last place, which needs the
 * places of one host to stand next to each other. formatRate also serves the panel headings of the
 * SVG.
 */
#include "text.h"

#include "classes.h"
#include "escape.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

std::string windowWords(std::optional<Usec> since, std::optional<Usec> until)
{
    if (!since && !until)
        return "in the whole journal";
    return "from " + (since ? isoTime(*since) : std::string("the journal's start")) + " to " +
           (until ? isoTime(*until) : std::string("its end"));
}

std::string placeName(const Place &where)
{
    std::string name = shownText(where.Host);
    if (!where.Namespace.empty())
        name += " namespace " + shownText(where.Namespace);
    return name;
}

std::string plural(std::uint64_t count, const std::string &one, const std::string &many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string gapLine(const Gap &gap)
{
    const std::string since = gap.From ? " since " + isoTime(*gap.From) : std::string();
    // Begins with the plural s where one is needed, as it is joined straight to the noun: "failed
    // run at …" or "failed runs from … to …".
    std::string runs;
    if (gap.Count == 1)
        runs = " at " + isoTime(gap.Time);
    else
        runs = "s from " + isoTime(gap.Time) + " to " + isoTime(gap.LastTime);
    const std::string count = gap.Count == 1 ? "" : std::to_string(gap.Count) + " ";
    switch (gap.What) {
    case Gap::FirstRun:
        // Three first runs with no earlier run known read "what moved before them and between them
        // is unknown"; a single one with From reads "what moved since … is unknown".
        return "  gap: " + count + "first run" + runs + ": what moved" +
               (gap.From ? since : std::string(" before ") + (gap.Count == 1 ? "it" : "them")) +
               (gap.Count == 1 ? " is unknown" : " and between them is unknown");
    case Gap::Failed:
        return "  gap: " + count + "failed run" + runs + ": " + shownText(gap.Failure) +
               "; the next report covers " + (gap.Count == 1 ? "its" : "their") + " time";
    case Gap::Late:
        return "  late: the report at " + isoTime(gap.Time) + " covers runs missed" + since;
    case Gap::Unknown:
        return "  gap: " + count + "report" + runs + " with no run before " +
               (gap.Count == 1 ? "it" : "them") + " in the journal: the time " +
               (gap.Count == 1 ? "it covers" : "they cover") + " is unknown";
    }
    return {};
}

// Points into the place's totals, so a row is valid only while those stay unchanged.
struct Row {
    CounterClass Class;
    const std::string *Key;
    const Total *Sum;
};

void printCounters(std::string &out, const PlaceSums &place)
{
    std::vector<Row> rows;
    rows.reserve(place.Totals.size());
    for (const auto &[key, sum] : place.Totals)
        rows.push_back({classOf(key), &key, &sum});
    // Groups by class, then puts the largest sum first; equal sums fall back to the key, so the
    // order does not depend on how the sort treats ties.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.Class != b.Class)
            return a.Class < b.Class;
        if (const int order = a.Sum->compare(*b.Sum); order != 0)
            return order > 0;
        return *a.Key < *b.Key;
    });
    struct Cells {
        std::string_view Class;
        std::string Key, Sum, Rate;
    };
    // All cells are formatted before the first is written, since the column widths are known only
    // after the last row.
    std::vector<Cells> cells;
    std::size_t keyWidth = 0;
    std::size_t sumWidth = 0;
    std::size_t rateWidth = 0;
    const double seconds = static_cast<double>(place.Covered) / kUsecPerSecond;
    for (const Row &row : rows) {
        // With no time covered there is nothing to divide by, and the rate is shown as "-".
        Cells cell{className(row.Class), shownText(*row.Key), row.Sum->decimal(),
                   place.Covered > 0 ? formatRate(row.Sum->approximate() / seconds) + "/s"
                                     : std::string("-")};
        keyWidth = std::max(keyWidth, cell.Key.size());
        sumWidth = std::max(sumWidth, cell.Sum.size());
        rateWidth = std::max(rateWidth, cell.Rate.size());
        cells.push_back(std::move(cell));
    }
    for (const Cells &cell : cells) {
        // The class column is 10 wide, and a class name must not exceed that: the subtraction is
        // unsigned and would wrap to a huge count.
        out.append("  ").append(cell.Class).append(10 - cell.Class.size(), ' ');
        out.append(cell.Key).append(keyWidth - cell.Key.size() + 2, ' ');
        // Spaces go before the sum and the rate, which aligns them to the right; class and key are
        // aligned to the left.
        out.append(sumWidth - cell.Sum.size(), ' ').append(cell.Sum).append("  ");
        out.append(rateWidth - cell.Rate.size(), ' ').append(cell.Rate).append("\n");
    }
}

} // namespace

std::string formatRate(double perSecond)
{
    const double magnitude = std::fabs(perSecond);
    char text[64];
    std::to_chars_result written{};
    // Zero is answered first, as its logarithm would be minus infinity.
    if (magnitude == 0)
        return "0";
    // Very small and very large rates switch to scientific form, which keeps the text short.
    if (magnitude < 1e-6 || magnitude >= 1e15) {
        written =
            std::to_chars(text, text + sizeof text, perSecond, std::chars_format::scientific, 2);
    } else {
        // Three significant digits: as many decimals as the magnitude needs.
        const int decimals = std::max(0, 2 - static_cast<int>(std::floor(std::log10(magnitude))));
        written =
            std::to_chars(text, text + sizeof text, perSecond, std::chars_format::fixed, decimals);
    }
    return {text, written.ptr};
}

void printWindow(std::string &out, std::optional<Usec> since, std::optional<Usec> until)
{
    out += "sorvex reports " + windowWords(since, until) + "\n";
}

void printNoReports(std::string &out, std::optional<Usec> since, std::optional<Usec> until)
{
    out += "No sorvex reports " + windowWords(since, until) + "\n";
}

void printPlaces(std::string &out, std::vector<PlaceSums> &places,
                 const std::map<std::string, std::uint64_t> &foreign)
{
    auto printForeign = [&](const std::string &host) {
        const auto found = foreign.find(host);
        if (found != foreign.end())
            out += "  skipped " + plural(found->second, "entry", "entries") +
                   " under the identifier sorvex from units other than sorvex's\n";
    };
    for (std::size_t i = 0; i < places.size(); ++i) {
        PlaceSums &place = places[i];
        out.append("\n").append(placeName(place.Where)).append(": ");
        out.append(plural(place.Reports, "report", "reports"));
        // Covered is the time added up, so with gaps it can be less than the distance between the
        // two times. The division drops fractions of a second.
        if (place.CoveredFrom && place.CoveredTo)
            out += " from " + isoTime(*place.CoveredFrom) + " to " + isoTime(*place.CoveredTo) +
                   ", " + std::to_string(place.Covered / kUsecPerSecond) + " s covered";
        out += "\n";
        // Sorts the caller's gaps in place, which is why places is not const; gaps at the same
        // time keep their order.
        std::stable_sort(place.Gaps.begin(), place.Gaps.end(),
                         [](const Gap &a, const Gap &b) { return a.Time < b.Time; });
        for (const Gap &gap : place.Gaps)
            out += gapLine(gap) + "\n";
        // Needs at least one report: where runs only failed, it is not known that nothing moved.
        if (place.Totals.empty() && place.Reports > 0)
            out += "  nothing moved\n";
        printCounters(out, place);
        if (place.SkippedLines > 0)
            out += "  skipped " + plural(place.SkippedLines, "line that is", "lines that are") +
                   " not KEY VAL\n";
        // True at the last place of a host, so its count of foreign entries appears once and not
        // under each namespace.
        if (i + 1 == places.size() || places[i + 1].Where.Host != place.Where.Host)
            printForeign(place.Where.Host);
    }
    // Hosts with foreign entries but no place of their own were not reached above and get a short
    // section here.
    for (const auto &counted : foreign) {
        const std::string &host = counted.first;
        if (std::none_of(places.begin(), places.end(),
                         [&](const PlaceSums &place) { return place.Where.Host == host; })) {
            out.append("\n").append(shownText(host)).append(":\n");
            printForeign(host);
        }
    }
}
