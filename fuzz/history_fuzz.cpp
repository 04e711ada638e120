// libFuzzer target for sorvex-history's handling of journal entries, which
// on a central host any admitted host can write. The input is a window and a
// list of entries, one a line:
//
//   SINCE                                  (seconds; empty: no window)
//   SECONDS<TAB>HOST<TAB>UNIT<TAB>INVOCATION<TAB>MESSAGE
//   ...
//
// Beyond surviving any input under the sanitizers, it checks the window's
// totals against a slow, obvious sum of the KEY VAL lines in it, that the
// time covered is never negative, and that no output lets a name out of its
// place: text and the picture show no control character, JSON rows are one
// object a line, CSV records have their eight fields, and the picture holds
// no tag that it did not write itself.
#include "reference.h"
#include "rows.h"
#include "runs.h"
#include "svg.h"
#include "text.h"
#include "window.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using reference::require;

namespace {

struct Line {
    Usec Time = 0;
    std::string Host, Unit, Invocation, Message;
};

std::vector<std::string> split(std::string_view text, char separator, std::size_t most)
{
    std::vector<std::string> parts;
    while (parts.size() + 1 < most) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos)
            break;
        parts.emplace_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    parts.emplace_back(text);
    return parts;
}

// Seconds from the digits at the front, up to the latest time the journal
// can hold: mostly small, so that times collide and go back and forth.
Usec seconds(const std::string &text)
{
    constexpr Usec kLatest = std::numeric_limits<Usec>::max() / kUsecPerSecond;
    Usec value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || value > kLatest / 10)
            break;
        value = value * 10 + (c - '0');
    }
    return std::min(value, kLatest) * kUsecPerSecond;
}

// "KEY VAL" as the obvious reading takes it: one space, a key, an optional
// minus and 1 to 19 digits whose value fits in 64 signed bits.
bool keyVal(const std::string &message, std::string &key, __int128 &value)
{
    const std::size_t space = message.find(' ');
    if (space == 0 || space == std::string::npos ||
        message.find(' ', space + 1) != std::string::npos)
        return false;
    std::string digits = message.substr(space + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative)
        digits.erase(0, 1);
    if (digits.empty() || digits.size() > 19)
        return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int64_t>::max() ||
        value < std::numeric_limits<std::int64_t>::min())
        return false;
    key = message.substr(0, space);
    return true;
}

std::string decimal(__int128 value)
{
    if (value == 0)
        return "0";
    const bool negative = value < 0;
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                           : static_cast<unsigned __int128>(value);
    std::string digits;
    for (; magnitude != 0; magnitude /= 10)
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    return negative ? "-" + digits : digits;
}

// Whether text is UTF-8 with no control character but the line feeds
// (and, where allowed, TABs), nor any C1 control.
bool clean(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            return false;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return false;
    }
    return true;
}

void feed(const std::vector<Line> &lines, std::optional<Usec> since, const Receiver &receiver)
{
    RunTracker tracker(since, {}, receiver);
    for (const Line &line : lines)
        tracker.feed({line.Time, line.Host, line.Unit, line.Invocation, line.Message});
    tracker.finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> records = split(input, '\n', 4096);
    std::optional<Usec> since;
    if (!records[0].empty())
        since = seconds(records[0]);
    std::vector<Line> lines;
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::vector<std::string> fields = split(records[i], '\t', 5);
        Line line;
        line.Time = seconds(fields[0]);
        line.Host = fields.size() > 1 ? fields[1] : "";
        line.Unit = fields.size() > 2 ? fields[2] : "sorvex.service";
        line.Invocation = fields.size() > 3 ? fields[3] : "";
        line.Message = fields.size() > 4 ? fields[4] : "";
        lines.push_back(line);
    }

    // The obvious sums: every KEY VAL line of a sorvex unit in the window.
    std::map<std::string, __int128> want;
    for (const Line &line : lines) {
        std::string key;
        __int128 value = 0;
        const std::optional<std::string> ns = namespaceOfUnit(line.Unit);
        if ((!since || line.Time >= *since) && ns && keyVal(line.Message, key, value))
            want[line.Host + '\n' + *ns + '\n' + key] += value;
    }

    WindowSums sums;
    feed(lines, since, sums.receiver());
    std::vector<PlaceSums> places = sums.take();
    std::map<std::string, __int128> gotKeys;
    for (const PlaceSums &place : places) {
        require(place.Covered >= 0, "the time covered is never negative");
        require(!place.CoveredFrom || !place.CoveredTo || *place.CoveredFrom <= *place.CoveredTo,
                "the time covered begins before it ends");
        for (const auto &[key, total] : place.Totals) {
            const auto found =
                want.find(place.Where.Host + '\n' + place.Where.Namespace + '\n' + key);
            require(found != want.end(), "every total is of KEY VAL lines in the window");
            require(total.decimal() == decimal(found->second), "totals match the obvious sums");
            gotKeys.insert(*found);
        }
    }
    require(gotKeys == want, "every KEY VAL line in the window is summed");

    std::string text;
    printPlaces(text, places, sums.takeForeign());
    require(clean(text), "text shows no control character");

    for (const RowFormat format : {RowFormat::Json, RowFormat::Csv}) {
        RowPrinter printer(format);
        std::string rows;
        Receiver receiver;
        receiver.Moved = [&](const Run &run, std::string_view key, std::int64_t delta) {
            printer.row(rows, run, key, delta);
        };
        feed(lines, since, receiver);
        if (format == RowFormat::Json) {
            for (const std::string &row : split(rows, '\n', rows.size() + 2)) {
                require(row.empty() || (row.front() == '{' && row.back() == '}'),
                        "a JSON row is one object");
                require(clean(row) && row.find('\n') == std::string::npos,
                        "a JSON row is one line");
            }
        } else {
            // RFC 4180: a quote opens and closes a field; "" inside is one.
            std::size_t fields = 1;
            bool quoted = false;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const char c = rows[i];
                if (c == '"')
                    quoted = !quoted;
                else if (!quoted && c == ',')
                    ++fields;
                else if (!quoted && c == '\n') {
                    require(fields == 8, "a CSV record has eight fields");
                    fields = 1;
                }
            }
            require(!quoted, "every CSV quote is closed");
        }
    }

    PictureScan scan;
    feed(lines, since, scan.receiver());
    Picture picture(scan, 3);
    feed(lines, since, picture.receiver());
    const std::string svg = picture.svg(since, std::nullopt);
    require(clean(svg), "the picture holds no control character");
    static const std::set<std::string> kTags = {
        "?xml", "svg",   "/svg",  "defs",   "/defs", "pattern", "/pattern", "rect",
        "text", "/text", "tspan", "/tspan", "title", "/title",  "g",        "/g"};
    for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const std::size_t end = svg.find_first_of(" >", at);
        require(end != std::string::npos && kTags.count(svg.substr(at + 1, end - at - 1)) == 1,
                "the picture holds only the tags it writes");
    }
    return 0;
}
