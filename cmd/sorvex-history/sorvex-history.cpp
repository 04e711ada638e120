// sorvex-history: what moved, when and where, from the reports that sorvex
// leaves in the journal. It reads the local journal, or a central host's
// files one host at a time; groups each unit's entries into runs and
// reports; and writes the window's sums and rates, one row per report and
// counter (JSON or CSV), or a picture (SVG).

#include "errtext.h"
#include "io.h"
#include "options.h"
#include "reader.h"
#include "rows.h"
#include "svg.h"
#include "text.h"
#include "window.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

// Standard output, written a large piece at a time. A failed write ends the
// run with status 1; a reader that has gone ends it by SIGPIPE.
class Output {
  public:
    std::string Buffer;

    void flushIfFull()
    {
        if (Buffer.size() >= 1 << 16)
            flush();
    }
    void flush()
    {
        const Written written = writeAll(STDOUT_FILENO, Buffer);
        if (written.Err != 0 || written.Count < Buffer.size())
            fail("sorvex-history: write standard output: " +
                 errorText(written.Err != 0 ? written.Err : EIO));
        Buffer.clear();
    }
    [[noreturn]] static void fail(const std::string &line)
    {
        static_cast<void>(writeAll(STDERR_FILENO, line + "\n"));
        std::_Exit(1);
    }
};

// Reads the window from every source into a fresh tracker for each (one
// host's files at a time, or the local journal), calling done() after each.
void readAll(const Options &options, const std::vector<HostFiles> &hosts, const Receiver &receiver,
             const std::function<void()> &done)
{
    auto readOne = [&](const HostFiles *host) {
        RunTracker tracker(options.Since, options.Select, receiver);
        if (const std::string error = readJournal(host, options.Since, options.Until, tracker);
            !error.empty())
            Output::fail(error);
        tracker.finish();
        done();
    };
    if (options.Directories.empty() && options.Files.empty()) {
        readOne(nullptr);
        return;
    }
    for (const HostFiles &host : hosts)
        if (options.Select.admitsHost(host.Host))
            readOne(&host);
}

} // namespace

int main(int argc, char *argv[])
{
    const CommandLine line = parseCommandLine(argc, argv, timeNow());
    switch (line.What) {
    case CommandLine::Help:
        static_cast<void>(writeAll(STDOUT_FILENO, kUsage));
        return 0;
    case CommandLine::Usage:
        static_cast<void>(
            writeAll(STDERR_FILENO, "sorvex-history: " + line.Problem + "\n" + kUsage));
        return 2;
    case CommandLine::Bad:
        Output::fail(line.Problem);
    case CommandLine::Run:
        break;
    }
    const Options &options = line.Opts;

    // Where the reports are: every file is checked before anything is
    // printed, so that a bad one stops the run with one line.
    std::vector<HostFiles> hosts;
    if (options.Directories.empty() && options.Files.empty()) {
        if (const std::string error = unreadableSystemJournal(); !error.empty())
            Output::fail(error);
    } else if (std::string error = findHostFiles(options.Directories, options.Files, hosts);
               !error.empty() || !(error = checkHostFiles(hosts)).empty()) {
        Output::fail(error);
    }

    Output out;
    bool any = false;
    switch (options.Output) {
    case Form::Text: {
        WindowSums sums;
        printWindow(out.Buffer, options.Since, options.Until);
        readAll(options, hosts, sums.receiver(), [&] {
            std::vector<PlaceSums> places = sums.take();
            const auto foreign = sums.takeForeign();
            any = any || !places.empty();
            printPlaces(out.Buffer, places, foreign);
            out.flushIfFull();
        });
        if (!any)
            printNoReports(out.Buffer, options.Since, options.Until);
        break;
    }
    case Form::Json:
    case Form::Csv: {
        RowPrinter rows(options.Output == Form::Json ? RowFormat::Json : RowFormat::Csv);
        rows.header(out.Buffer);
        Receiver receiver;
        receiver.Moved = [&](const Run &run, std::string_view key, std::int64_t delta) {
            rows.row(out.Buffer, run, key, delta);
            out.flushIfFull();
        };
        receiver.Ran = [&](const Run &) { any = true; };
        readAll(options, hosts, receiver, [] {});
        break;
    }
    case Form::Svg: {
        PictureScan scan;
        readAll(options, hosts, scan.receiver(), [] {});
        Picture picture(scan, options.Counters);
        readAll(options, hosts, picture.receiver(), [] {});
        out.Buffer += picture.svg(options.Since, options.Until);
        any = scan.Runs > 0;
        break;
    }
    }
    out.flush();
    if (!any && options.Output != Form::Text)
        static_cast<void>(
            writeAll(STDERR_FILENO, "sorvex-history: no sorvex reports in the window\n"));
    return 0;
}
