// The command line: what to read, which window, and in which form to write.
#pragma once

#include "runs.h"
#include "times.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

enum class Form { Text, Json, Csv, Svg };

struct Options {
    std::optional<Usec> Since;
    std::optional<Usec> Until;
    std::vector<std::string> Directories; // --directory, in the order given
    std::vector<std::string> Files;       // --file
    Selection Select;                     // --host, --namespace
    Form Output = Form::Text;
    std::size_t Counters = 12; // at most this many counters in the picture
};

struct CommandLine {
    enum {
        Run,   // read and write as Opts says
        Help,  // --help: the usage on standard output, status 0
        Usage, // a word it does not take: Problem, then the usage, on standard error, status 2
        Bad,   // a time it cannot read: Problem on standard error, status 1
    } What = Run;
    Options Opts;
    std::string Problem;
};

// Reads the arguments (argv[1] on); relative times are from now.
CommandLine parseCommandLine(int argc, const char *const argv[], Usec now);

extern const char kUsage[];
