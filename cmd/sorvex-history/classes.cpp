/*
 * Parses the text of the counter table and answers which class a counter key has. parseClassTable
 * cuts the text line by line, turns each good line into a row and records a numbered problem for
 * each bad one, so one bad line does not stop the rest. classOf does a binary search in a sorted
 * copy of the built-in table, which sortedTable builds through the same parser on first use and
 * then keeps.
 */
#include "classes.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace {

// Cuts the first line off text and returns it without its newline. "a\nb" gives "a" and leaves
// "b"; a last line without a newline is taken whole, and a final newline adds no empty line.
std::string_view nextLine(std::string_view &text)
{
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

bool parseClass(std::string_view word, CounterClass &cls)
{
    // Unclassed is left out, so a table that spells out "unclassed" is refused. On failure cls
    // keeps its value.
    constexpr std::array<CounterClass, 3> kClasses = {CounterClass::Trouble, CounterClass::Symptom,
                                                      CounterClass::Traffic};
    const auto *found = std::find_if(kClasses.begin(), kClasses.end(), [&](CounterClass candidate) {
        return word == className(candidate);
    });
    if (found == kClasses.end())
        return false;
    cls = *found;
    return true;
}

// The built-in table sorted by key, for lookups; read once.
const std::vector<std::pair<std::string, CounterClass>> &sortedTable()
{
    static const std::vector<std::pair<std::string, CounterClass>> table = [] {
        std::vector<ClassRow> rows = parseClassTable(kCounterClassesText).Rows;
        std::vector<std::pair<std::string, CounterClass>> sorted(rows.size());
        std::transform(rows.begin(), rows.end(), sorted.begin(), [](ClassRow &row) {
            return std::pair{std::move(row.Key), row.Class};
        });
        // Pairs compare by key first, and the parser lets no key in twice, so the class never
        // decides the order.
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }();
    return table;
}

} // namespace

std::string_view className(CounterClass cls)
{
    switch (cls) {
    case CounterClass::Trouble:
        return "trouble";
    case CounterClass::Symptom:
        return "symptom";
    case CounterClass::Traffic:
        return "traffic";
    case CounterClass::Unclassed:
        break;
    }
    return "unclassed";
}

ClassTable parseClassTable(std::string_view text)
{
    ClassTable table;
    std::set<std::string_view> keys;
    bool inHeader = true;
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::string_view line = nextLine(text);
        auto problem = [&](const std::string &what) {
            table.Problems.push_back("line " + std::to_string(number) + ": " + what);
        };
        if (!line.empty() && line.front() == '#') {
            if (!inHeader)
                problem("a comment below the first counter");
            continue;
        }
        // An empty line lands here too: it ends the header and is then reported for its missing
        // fields.
        inHeader = false;
        const std::size_t tab1 = line.find('\t');
        // In "TCP:ListenOverflows", TAB, "trouble", TAB, GROUP, tab1 is 19 and tab2 is 27, so the
        // class is the 7 characters from 20.
        const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos) {
            problem("not three fields separated by single TABs");
            continue;
        }
        ClassRow row{std::string(line.substr(0, tab1)), CounterClass::Unclassed,
                     std::string(line.substr(tab2 + 1))};
        if (row.Key.empty() || row.Key.find(' ') != std::string::npos || row.Group.empty()) {
            problem("an empty field, or a key with a space");
            continue;
        }
        if (!parseClass(line.substr(tab1 + 1, tab2 - tab1 - 1), row.Class)) {
            problem("a class that is not trouble, symptom or traffic");
            continue;
        }
        // The set holds views into the caller's text, not into row.Key, whose string is moved away
        // below. The first line for a key wins; a line refused earlier does not reserve its key.
        if (!keys.insert(line.substr(0, tab1)).second) {
            problem(row.Key + " a second time");
            continue;
        }
        table.Rows.push_back(std::move(row));
    }
    return table;
}

CounterClass classOf(std::string_view key)
{
    const auto &table = sortedTable();
    const auto found = std::lower_bound(
        table.begin(), table.end(), key,
        [](const auto &row, std::string_view wanted) { return row.first < wanted; });
    // lower_bound gives the first key not less than the wanted one, which may be a different key
    // or the end, so both are checked.
    return found != table.end() && found->first == key ? found->second : CounterClass::Unclassed;
}
