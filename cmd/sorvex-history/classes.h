// The class of each counter, from man/counter-classes: the table the guide
// and this program share, built into the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// In the order reports show them: trouble first, traffic last. A counter the
// table lacks is Unclassed, before traffic, since a counter new to the table
// may well be trouble.
enum class CounterClass { Trouble, Symptom, Unclassed, Traffic };

// "trouble", "symptom", "unclassed" or "traffic".
std::string_view className(CounterClass cls);

struct ClassRow {
    std::string Key; // as a report prints it: "TCP:ListenOverflows"
    CounterClass Class;
    std::string Group; // the heading of its group in sorvex-counters(7)
};

struct ClassTable {
    std::vector<ClassRow> Rows;        // in the file's order
    std::vector<std::string> Problems; // "line N: what is wrong", one for each bad line
};

// Reads the table's text: comment lines ("#...") at the top, then one
// counter a line as KEY, CLASS and GROUP separated by single TABs.
ClassTable parseClassTable(std::string_view text);

// The class of a key in the built-in table; Unclassed when it has none.
CounterClass classOf(std::string_view key);

// The built-in table's text, byte for byte (generated at build time).
extern const std::string_view kCounterClassesText;
