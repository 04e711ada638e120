/*
 * Turns the argument words into a CommandLine: what to do, the options, and the problem text when
 * there is one. Each word is first reduced to a long option name and an optional value, so that
 * short and long spellings share the same checks and assignments. The first error or --help ends
 * the parsing, and nothing is printed here. The order of the time window is checked last, when
 * both ends are known.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

const char kUsage[] =
    "Usage: sorvex-history [OPTION]...\n"
    "What moved, when and where: sums the reports sorvex left in the journal.\n"
    "\n"
    "  -S, --since TIME      reports from TIME on (\"2026-12-16 02:00\", \"02:00\",\n"
    "                        \"yesterday\", \"-2h\"; local time)\n"
    "  -U, --until TIME      reports up to TIME\n"
    "  -D, --directory DIR   a central host's journal files, each host's NAME.journal\n"
    "                        and its archives (again for more directories)\n"
    "      --file FILE       a journal file, named as in a directory (again for more)\n"
    "      --host NAME       only this host (again for more)\n"
    "      --namespace NAME  only this network namespace; \"host\" is the host's own\n"
    "      --json            one JSON object a line: a report's counter each\n"
    "      --csv             the same rows as CSV, with a header\n"
    "      --svg             a picture of the window, as SVG\n"
    "      --counters N      at most N counters in the picture (12)\n"
    "  -h, --help            this text\n"
    "\n"
    "Without --directory or --file, it reads the local journal: sorvex.service\n"
    "and every sorvex@NAME.service. See sorvex-history(1).\n";

namespace {

// parseCommandLine asks this both to split a short option from an attached value and to decide
// whether to consume the next word. A new option with a value must be listed here as well as
// handled there.
bool takesArgument(std::string_view name)
{
    constexpr std::array<std::string_view, 7> kTaking = {
        "--since", "--until", "--directory", "--file", "--host", "--namespace", "--counters"};
    return std::find(kTaking.begin(), kTaking.end(), name) != kTaking.end();
}

// An empty name means no such short option; takesArgument is false for it, and the caller reports
// it as unknown.
std::string_view longName(char shortName)
{
    switch (shortName) {
    case 'S':
        return "--since";
    case 'U':
        return "--until";
    case 'D':
        return "--directory";
    case 'h':
        return "--help";
    default:
        return {};
    }
}

} // namespace

CommandLine parseCommandLine(int argc, const char *const argv[], Usec now)
{
    CommandLine line;
    Options &options = line.Opts;
    // Returns a copy of line, so the result also carries the options read up to the problem.
    auto usage = [&](std::string problem) {
        line.What = CommandLine::Usage;
        line.Problem = std::move(problem);
        return line;
    };
    bool formChosen = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        std::string_view name;
        std::optional<std::string_view> value;
        // Short options cannot be bundled: "-hS" fits neither this case nor the next, since -h
        // takes no argument, and ends as an unexpected argument. So do a lone "-" and a lone "--".
        if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
            name = longName(word[1]);
        } else if (word.size() > 2 && word[0] == '-' && word[1] != '-' &&
                   takesArgument(longName(word[1]))) {
            name = longName(word[1]); // -S02:00
            value = word.substr(2);
        } else if (word.substr(0, 2) == "--" && word.size() > 2) {
            // Only the first = splits the word: "--host=a=b" gives the value "a=b". "--host="
            // gives an empty value, which still counts as one, so the next word is not consumed.
            const std::size_t equals = word.find('=');
            name = word.substr(0, equals);
            if (equals != std::string_view::npos)
                value = word.substr(equals + 1);
        } else {
            return usage("unexpected argument '" + std::string(word) + "'");
        }
        if (name.empty())
            return usage("unknown option '" + std::string(word) + "'");
        if (takesArgument(name) && !value) {
            if (i + 1 == argc)
                return usage("option '" + std::string(name) + "' needs an argument");
            // The next word is taken whatever it looks like, so that "--since -2h" works although
            // the value starts with a dash.
            value = argv[++i];
        } else if (!takesArgument(name) && value) {
            return usage("option '" + std::string(name) + "' takes no argument");
        }

        // Takes effect at once: later words are not looked at, but an error in an earlier word has
        // already won.
        if (name == "--help") {
            line.What = CommandLine::Help;
            return line;
        }
        if (name == "--since" || name == "--until") {
            // A time that cannot be read is Bad, not Usage, so the message names the program
            // itself. When the option is repeated, the last time stands.
            const std::optional<Usec> time = parseTime(*value, now);
            if (!time) {
                line.What = CommandLine::Bad;
                line.Problem = "sorvex-history: " + std::string(name) + ": cannot read the time '" +
                               std::string(*value) + "'";
                return line;
            }
            (name == "--since" ? options.Since : options.Until) = time;
        } else if (name == "--directory") {
            options.Directories.emplace_back(*value);
        } else if (name == "--file") {
            options.Files.emplace_back(*value);
        } else if (name == "--host") {
            options.Select.Hosts.emplace_back(*value);
        } else if (name == "--namespace") {
            options.Select.Namespaces.emplace_back(*value);
        } else if (name == "--counters") {
            std::size_t count = 0;
            // The conversion must use up the whole value: "12x" stops at the x and is refused. An
            // empty value, a sign or a number too large for size_t is refused too.
            const auto [end, err] =
                std::from_chars(value->data(), value->data() + value->size(), count);
            if (err != std::errc() || end != value->data() + value->size() || count == 0)
                return usage("--counters takes a number above 0, not '" + std::string(*value) +
                             "'");
            options.Counters = count;
        } else if (name == "--json" || name == "--csv" || name == "--svg") {
            // Any second form is refused, even the same one again.
            if (formChosen)
                return usage("choose one of --json, --csv and --svg");
            formChosen = true;
            options.Output = name == "--json"  ? Form::Json
                             : name == "--csv" ? Form::Csv
                                               : Form::Svg;
        } else {
            return usage("unknown option '" + std::string(word) + "'");
        }
    }
    // Waits until the loop is over because the two options may come in either order. Equal times
    // pass, as a window of a single instant.
    if (options.Since && options.Until && *options.Since > *options.Until) {
        line.What = CommandLine::Bad;
        line.Problem = "sorvex-history: --since must not be after --until";
    }
    return line;
}
