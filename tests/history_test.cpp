// The built sorvex-history, run as a user runs it, on real journal files that
// systemd-journal-remote writes for each test from export text: the window's
// totals against sums made here and against journalctl's own selection,
// gaps, hosts named by their files, namespaces, hostile names, every bad
// input, and that nothing it reads is changed.
#include "child.h"
#include "journal.h"
#include "reader.h"
#include "sandbox.h"
#include "sorvex_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Mode 0644, set outright so that the umask of whoever runs the tests does not matter.
constexpr fs::perms kReadable =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
// Mode 0755. On a directory the execute bits let a user pass through it, and on the copied binary
// they let the user run it, so both use this value.
constexpr fs::perms kSearchable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

// 2025-12-16 00:00:00 UTC, in microseconds.
constexpr std::int64_t kDay = 1765843200LL * 1000000;
constexpr std::int64_t kMinute = 60LL * 1000000;

// One run of a sorvex unit: its lines, a millisecond apart from Time on.
struct RunSpec {
    // In microseconds since the epoch. Line number i of the run is logged at Time + i * 1000.
    std::int64_t Time;
    std::vector<std::string> Lines;
    std::string Unit = "sorvex.service";
    std::string Hostname = "alpha"; // what the entries claim
    std::string Invocation = "";    // made up from the time when empty
};

// Turns runs into journal export text, one entry for each line. The fields are those the tests
// rely on later: the identifier for journalctl's -t, the unit for the namespace, the invocation to
// tell runs apart, and the host name as a claim that the file's name overrules.
std::string exportRuns(const std::vector<RunSpec> &runs)
{
    std::string text;
    for (const RunSpec &run : runs) {
        std::int64_t time = run.Time;
        // The made-up ID is the time, four zeros and the length of the unit's name. Two units that
        // start together still differ: sorvex.service ends in 14 and the ci-demo container's unit
        // in 25. Units with names of equal length at the same time would share an ID and need one
        // given.
        const std::string invocation = run.Invocation.empty() ? std::to_string(run.Time) + "0000" +
                                                                    std::to_string(run.Unit.size())
                                                              : run.Invocation;
        for (const std::string &line : run.Lines) {
            text += exportEntry(static_cast<std::uint64_t>(time),
                                {{"_HOSTNAME", run.Hostname},
                                 {"SYSLOG_IDENTIFIER", "sorvex"},
                                 {"_SYSTEMD_UNIT", run.Unit},
                                 {"_SYSTEMD_INVOCATION_ID", invocation},
                                 {"MESSAGE", line}});
            time += 1000;
        }
    }
    return text;
}

// What a window [since, until] of these runs adds up to, by unit and key,
// entry by entry, as journalctl would select them.
std::map<std::string, long long> sumsOf(const std::vector<RunSpec> &runs, std::int64_t since,
                                        std::int64_t until)
{
    // The same shape as a counter line, matched against the whole line, so headings, failures and
    // stray text add nothing.
    const std::regex keyVal("(\\S+) (-?[0-9]+)");
    std::map<std::string, long long> sums;
    for (const RunSpec &run : runs)
        for (std::size_t i = 0; i < run.Lines.size(); ++i) {
            // Must use the same step as exportRuns, or the expected sums would place lines on the
            // wrong side of the window's edges.
            const std::int64_t time = run.Time + static_cast<std::int64_t>(i) * 1000;
            std::smatch m;
            // Both ends belong to the window, and lines are judged one at a time, not by their
            // run. The run around 02:00 starts 500 microseconds early: its heading falls outside,
            // and its counters at 500 and 1500 microseconds past the hour count.
            if (time >= since && time <= until && std::regex_match(run.Lines[i], m, keyVal))
                sums[run.Unit + " " + m[1].str()] += std::stoll(m[2]);
        }
    return sums;
}

// Whether text holds part, saying what it holds when not.
::testing::AssertionResult contains(const std::string &text, const std::string &part)
{
    if (text.find(part) != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << testing::PrintToString(part) << " in\n"
                                         << text;
}

struct Ran {
    // The exit status, or -1 when the program did not exit by itself, for instance when a signal
    // ended it.
    int Status = -1;
    std::string Out;
    std::string Err;
};

// A newline at the end of the text adds no empty line, while blank lines inside it are kept. The
// row counts in the tests below depend on this.
std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A directory of the test's own, which an unprivileged user may search,
// removed afterwards; a copy of the binary there that such a user may run.
class History : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so it needs a string it can
        // modify, and the result is read back from the same string.
        std::string tmpl = (fs::temp_directory_path() / "sorvex-history.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // mkdtemp makes the directory with mode 0700. Without wider permissions the unprivileged
        // runs could reach neither the binary nor the journals in it.
        fs::permissions(dir_, kSearchable);
        fs::copy_file(SORVEX_HISTORY_BINARY, dir_ + "/sorvex-history");
        fs::permissions(dir_ + "/sorvex-history", kSearchable);
    }
    void TearDown() override
    {
        // The overload with an error code does not throw, so a failed cleanup cannot turn a
        // finished test into an error.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Writes a journal file, readable by anyone, in a directory of the test's.
    std::string journal(const std::string &relative, const std::vector<RunSpec> &runs)
    {
        return journalOf(relative, exportRuns(runs));
    }
    std::string journalOf(const std::string &relative, const std::string &exportText)
    {
        const std::string path = dir_ + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        // Widens the file's immediate parent and no directory above it. A deeper path needs its
        // upper directories opened by another call, as the file in d/sub has from the files
        // written into d before it.
        fs::permissions(fs::path(path).parent_path(), kSearchable);
        // journal-remote writes only names ending in .journal; a file put
        // aside after a crash is renamed.
        const bool aside = path.back() == '~';
        const std::string written = aside ? path.substr(0, path.size() - 1) : path;
        const std::string error = writeJournal(written, exportText);
        // A failure is recorded here, and the function then returns early, because changing the
        // permissions of a file that was never written would throw.
        EXPECT_EQ(error, "");
        if (!error.empty())
            return path;
        // Permissions are set under the name the file was written with, before the rename, which
        // carries them along.
        fs::permissions(written, kReadable);
        if (aside)
            fs::rename(written, path);
        return path;
    }

    // Runs the binary with these arguments in the time zone given, as an
    // unprivileged user if asked (nobody, when the tests run as root), its
    // standard output to a file the test reads back, or to the one given.
    Ran run(const std::vector<std::string> &args, const char *tz = "UTC0",
            bool unprivileged = false, const std::string &stdoutTo = "") const
    {
        // Whatever words the emulator needs go in front, so the same tests can run a binary built
        // for another machine.
        std::vector<std::string> words = emulatorWords();
        words.push_back(dir_ + "/sorvex-history");
        words.insert(words.end(), args.begin(), args.end());
        // The child gets this short environment and not the caller's, so the locale or time zone
        // of the person running the tests cannot change the output. The sanitizers' options are
        // passed through when set.
        std::vector<std::string> env = {std::string("TZ=") + tz};
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
        // The array holds bare pointers and owns no text, so env has to live until the child has
        // started.
        const std::vector<char *> envp = execArray(env);
        const std::string out = stdoutTo.empty() ? dir_ + "/stdout" : stdoutTo;
        const std::string err = dir_ + "/stderr";
        // Dropping privileges takes root. Run by an ordinary user, the tests are unprivileged
        // already and nothing is changed.
        const bool dropRoot = unprivileged && ::geteuid() == 0;
        // The function given here runs in the child before the program replaces it, so the
        // redirections and the change of user do not touch the test process.
        const int status = runChild(execArray(words), envp.data(), [&] {
            const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // The files are opened while the child may still be root, so the unprivileged user
            // needs no right to create anything in the test's directory. They are truncated, so a
            // second run does not see the first one's output. The descriptors close on exec, and
            // their copies on 0, 1 and 2 stay open.
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            check(in >= 0 && o >= 0 && e >= 0 && ::dup2(in, 0) == 0 && ::dup2(o, 1) == 1 &&
                      ::dup2(e, 2) == 2,
                  "redirect");
            ::umask(002);
            if (dropRoot) {
                // The order matters: supplementary groups first, then the group, then the user.
                // Once setuid has given up root, the process may no longer change its groups and
                // would keep root's.
                check(::setgroups(0, nullptr) == 0, "setgroups");
                check(::setgid(unprivilegedGid()) == 0, "setgid");
                check(::setuid(unprivilegedUid()) == 0, "setuid");
            }
        });
        Ran ran;
        ran.Status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Output sent elsewhere is not read back. The test that does so uses /dev/full, which
        // returns zero bytes without end when read.
        ran.Out = stdoutTo.empty() ? readFile(out) : "";
        ran.Err = readFile(err);
        // This status means that the child failed before the program started, so what it wrote is
        // reported as a failure of the test and not taken for the program's own answer.
        if (ran.Status == kSetupFailed)
            ADD_FAILURE() << ran.Err;
        return ran;
    }

    // The absolute path of the test's directory, without a slash at the end; the tests build paths
    // and expected messages by appending to it.
    std::string dir_;
};

// Runs of alpha's own namespace and of one of its containers, every ten
// minutes from 00:00: a first run, reports, one that begins just before
// 02:00 and ends after it, a failed run at 03:00, three missed at 04:10 to
// 04:30, a first run again at 05:20 (a reboot). Half the entries claim to be
// beta's.
std::vector<RunSpec> alphaRuns()
{
    std::vector<RunSpec> runs;
    // Both ends are included, so there are 37 marks, and 34 remain after the three missed ones.
    // Each remaining mark adds two runs, one for the host and one for the container.
    for (int minute = 0; minute <= 360; minute += 10) {
        if (minute >= 250 && minute <= 270)
            continue; // missed
        RunSpec own{kDay + minute * kMinute, {}, "sorvex.service", "alpha", ""};
        // The claimed host name changes with every mark, so a program that believed the entries
        // would split alpha's counters over two hosts.
        own.Hostname = minute % 20 == 0 ? "alpha" : "beta";
        if (minute == 0 || minute == 320) {
            own.Lines = {"old not found, try next"};
        } else if (minute == 180) {
            own.Lines = {"2025/12/16 03:00:00 open /proc/net/netstat: permission denied"};
        } else {
            // The octets differ at each mark: 1130 at 02:10, 1140 at 02:20. A run wrongly added or
            // left out therefore changes the sum by an amount that points to it.
            own.Lines = {"Changes:", "IP:InOctets " + std::to_string(1000 + minute),
                         "TCP:TCPTimeouts 1"};
            // Every half hour the overflows carry the number of half hours so far, so the run at
            // 02:30 has 5.
            if (minute % 30 == 0)
                own.Lines.push_back("TCP:ListenOverflows " + std::to_string(minute / 30));
            if (minute == 60)
                own.Lines.push_back("a line that is not KEY VAL");
        }
        // The heading is then at 01:59:59.9995, and the next line, a millisecond later, is at
        // 02:00:00.0005.
        if (minute == 120)
            own.Time -= 500; // its heading just before 02:00, its lines after
        runs.push_back(own);
        // The 200 microseconds put the container's lines between the host's, so the reader meets
        // two runs at a time. They also push its heading at 06:00 just past a window that ends at
        // 06:00.
        RunSpec container{kDay + minute * kMinute + 200,
                          {"Changes:", "IP:InOctets " + std::to_string(minute)},
                          "sorvex@ci\\x2ddemo.service",
                          "alpha",
                          ""};
        // The container starts once, at 00:00. It goes on reporting at 05:20, when the host has
        // its second first run, so that gap must appear for the host alone.
        if (minute == 0)
            container.Lines = {"old not found, try next"};
        runs.push_back(container);
    }
    return runs;
}

// Looks in the two usual places and then asks findProgram. An empty result means there is none,
// and the caller turns that into a message for REQUIRE.
std::string journalctl()
{
    for (const char *path : {"/usr/bin/journalctl", "/bin/journalctl"})
        if (::access(path, X_OK) == 0)
            return path;
    return findProgram("journalctl");
}

// What journalctl shows of a window: sums of its KEY VAL lines by unit.
std::map<std::string, long long> journalctlSums(const std::string &file, const std::string &since,
                                                const std::string &until)
{
    // The identifier and the two times do the selecting, and the export format gives one field on
    // a line. The zone is UTC, as in History::run by default, so both programs read the same text
    // as the same moment.
    std::vector<std::string> words = {
        journalctl(), "--file", file,  "-t", "sorvex", "-S",
        since,        "-U",     until, "-o", "export", "--output-fields=_SYSTEMD_UNIT,MESSAGE"};
    std::vector<std::string> env = {"TZ=UTC0"};
    const std::vector<char *> envp = execArray(env);
    // The output file lies beside the journal, in the directory that is later read with -D. Its
    // name does not end in .journal, and it is removed before the function returns.
    const std::string out = file + ".out";
    const int status = runChild(execArray(words), envp.data(), [&] {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(fd >= 0 && ::dup2(fd, 1) == 1, "redirect");
    });
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::regex keyVal("MESSAGE=(\\S+) (-?[0-9]+)");
    std::map<std::string, long long> sums;
    std::string unit;
    for (const std::string &line : linesOf(readFile(out))) {
        std::smatch m;
        // The unit is remembered until the message of the same entry is met, so the sums rely on
        // the unit coming first in an entry. The prefix is 14 characters long.
        if (line.rfind("_SYSTEMD_UNIT=", 0) == 0)
            unit = line.substr(14);
        else if (std::regex_match(line, m, keyVal))
            sums[unit + " " + m[1].str()] += std::stoll(m[2]);
    }
    fs::remove(out);
    return sums;
}

// Sums of JSON rows by namespace's unit and key; every row checked whole.
std::map<std::string, long long> rowSums(const std::string &json, std::size_t &rows)
{
    const std::regex row(
        R"re(\{"host":"alpha","namespace":"(|ci-demo)","start":("[-0-9T:+]{25}"|null),)re"
        R"re("end":"[-0-9T:+]{25}","seconds":([0-9]+|null),"key":"([^"]+)","delta":(-?[0-9]+),)re"
        R"re("class":"(trouble|symptom|unclassed|traffic)"\})re");
    std::map<std::string, long long> sums;
    rows = 0;
    for (const std::string &line : linesOf(json)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            // A bad row is reported without stopping, so one run shows all of them.
            ADD_FAILURE() << "not a row: " << line;
            continue;
        }
        const std::string unit =
            m[1].str().empty() ? "sorvex.service" : "sorvex@ci\\x2ddemo.service";
        sums[unit + " " + m[4].str()] += std::stoll(m[5]);
        ++rows;
    }
    return sums;
}

// Three sources are compared over one window: the sums computed from the runs, journalctl's
// selection, and the program's three forms of output. The computed sums are checked against
// journalctl first, so a mistake in the test's own arithmetic shows before the program is blamed.
TEST_F(History, AWindowSumsWhatJournalctlShowsForIt)
{
    REQUIRE(journalWriterMissing());
    REQUIRE(journalctl().empty() ? "journalctl (systemd) is not installed" : "");
    const std::vector<RunSpec> runs = alphaRuns();
    const std::string file = journal("remote/alpha.journal", runs);
    const std::string since = "2025-12-16 02:00";
    const std::string until = "2025-12-16 05:00";
    const auto want = sumsOf(runs, kDay + 120 * kMinute, kDay + 300 * kMinute);
    // Without this, an empty result on all sides would agree and prove nothing.
    ASSERT_EQ(want.size(), 4U); // the container's octets, and alpha's three counters
    EXPECT_EQ(journalctlSums(file, since, until), want);

    const Ran json = run({"--file", file, "--since", since, "--until", until, "--json"});
    EXPECT_EQ(json.Status, 0) << json.Err;
    EXPECT_EQ(json.Err, "");
    std::size_t rows = 0;
    EXPECT_EQ(rowSums(json.Out, rows), want);

    // The same window is asked for with the short options and by directory, so both ways of naming
    // the input must lead to the same rows.
    const Ran csv = run({"-D", dir_ + "/remote", "-S", since, "-U", until, "--csv"});
    EXPECT_EQ(csv.Status, 0) << csv.Err;
    std::vector<std::string> csvRows = linesOf(csv.Out);
    ASSERT_FALSE(csvRows.empty());
    EXPECT_EQ(csvRows.front(), "host,namespace,start,end,seconds,key,delta,class");
    // One heading more than the JSON rows. Counting lines works here because no name in this
    // journal contains a newline.
    EXPECT_EQ(csvRows.size(), rows + 1);

    const Ran text = run({"--directory", dir_ + "/remote", "--since=" + since, "--until=" + until});
    EXPECT_EQ(text.Status, 0) << text.Err;
    for (const auto &[unitKey, sum] : want) {
        // The unit's name has no space, so the first one separates it from the key.
        const std::string key = unitKey.substr(unitKey.find(' ') + 1);
        const bool own = unitKey.rfind("sorvex.service", 0) == 0;
        // The newline in front ties the match to the start of a line, and the colon or the word
        // namespace tells the host's block from the container's.
        const std::size_t block = text.Out.find(own ? "\nalpha:" : "\nalpha namespace ci-demo:");
        ASSERT_NE(block, std::string::npos) << text.Out;
        const std::regex line("\\n  [a-z]+ +" + key + " +(-?[0-9]+) ");
        std::smatch m;
        const std::string rest = text.Out.substr(block + 1);
        // The block ends at the first blank line or at the end of the text. Without the cut, a
        // counter missing from alpha's block could be found in the container's. It is a named
        // string because the match results point into it.
        const std::string thisBlock = rest.substr(0, rest.find("\n\n"));
        ASSERT_TRUE(std::regex_search(thisBlock, m, line)) << key << " in\n" << thisBlock;
        EXPECT_EQ(std::stoll(m[1]), sum) << key;
    }
}

TEST_F(History, GapsAreSaidAndTheTimeCoveredShown)
{
    REQUIRE(journalWriterMissing());
    journal("remote/alpha.journal", alphaRuns());
    const Ran got =
        run({"-D", dir_ + "/remote", "-S", "2025-12-16 02:00", "-U", "2025-12-16 06:00"});
    ASSERT_EQ(got.Status, 0) << got.Err;
    const std::vector<std::string> lines = linesOf(got.Out);
    // Compares whole lines, so a wrong count or extra words at the end cannot slip through as a
    // partial match would.
    auto has = [&](const std::string &wanted) {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    };
    EXPECT_EQ(lines.at(0), "sorvex reports from 2025-12-16T02:00:00+00:00 to "
                           "2025-12-16T06:00:00+00:00");
    // The report whose lines are the window's first covers the ten minutes
    // before it; the one after the failed run covers the failed run's time
    // too; the late one covers the missed runs; a first run covers nothing:
    // 01:50 to 05:10 and 05:20 to 06:00 (the run at 06:00 is in the window,
    // by its heading; its lines are not).
    EXPECT_TRUE(has("alpha: 20 reports from 2025-12-16T01:50:00+00:00 to "
                    "2025-12-16T06:00:00+00:00, 14400 s covered"))
        << got.Out;
    EXPECT_TRUE(has("  gap: failed run at 2025-12-16T03:00:00+00:00: open /proc/net/netstat: "
                    "permission denied; the next report covers its time"))
        << got.Out;
    // The report at 04:40 comes 40 minutes after the one at 04:00, more than twice the ten minutes
    // between runs.
    EXPECT_TRUE(has("  late: the report at 2025-12-16T04:40:00+00:00 covers runs missed since "
                    "2025-12-16T04:00:00+00:00"))
        << got.Out;
    EXPECT_TRUE(has("  gap: first run at 2025-12-16T05:20:00+00:00: what moved since "
                    "2025-12-16T05:10:00+00:00 is unknown"))
        << got.Out;
    // Entries that claimed to be beta's are alpha's: they are in alpha's file.
    EXPECT_FALSE(contains(got.Out, "beta"));
    // The container's runs, a little after the host's: its run at 06:00 is
    // not in the window.
    EXPECT_TRUE(has("alpha namespace ci-demo: 21 reports from 2025-12-16T01:50:00+00:00 to "
                    "2025-12-16T05:50:00+00:00, 14400 s covered"))
        << got.Out;

    // The namespace alone, then the host's own alone.
    const Ran container = run({"-D", dir_ + "/remote", "--namespace", "ci-demo"});
    EXPECT_FALSE(contains(container.Out, "\nalpha:"));
    EXPECT_TRUE(contains(container.Out, "\nalpha namespace ci-demo:"));
    const Ran own = run({"-D", dir_ + "/remote", "--namespace", "host", "--host", "alpha"});
    EXPECT_TRUE(contains(own.Out, "\nalpha:"));
    EXPECT_FALSE(contains(own.Out, "ci-demo"));
    // The odd line was logged at 01:00. It is seen here because this call sets no window; the
    // first call started at 02:00 and had passed over it.
    EXPECT_TRUE(contains(own.Out, "  skipped 1 line that is not KEY VAL"));
}

TEST_F(History, EachFileIsTheHostItIsNamedFor)
{
    REQUIRE(journalWriterMissing());
    // The values used below are different powers of ten, so a sum tells which files went into it:
    // 111 is the live file, the archive and the file put aside, and the 100000 from the
    // subdirectory would stand out.
    auto report = [](std::int64_t minute, const std::string &claim, int value) {
        return RunSpec{kDay + minute * kMinute,
                       {"Changes:", "TCP:ListenDrops " + std::to_string(value)},
                       "sorvex.service",
                       claim};
    };
    // A live file, an archive and a file put aside after a crash are one
    // host's; a machine's own system and user files are hosts of those names,
    // as every file in a directory is; other files, and subdirectories, are
    // not read.
    journal("d/web1.journal", {report(20, "web1", 1)});
    journal("d/web1@0123456789abcdef0123456789abcdef-0000000000000001-000644b1c2d3e4f5.journal",
            {report(0, "web1", 10)});
    // This file's entry claims to be web2, yet its 100 has to be counted for web1, the name of the
    // file.
    journal("d/web1@000644b1c2d3e4f5-0123456789abcdef.journal~", {report(10, "web2", 100)});
    journal("d/system.journal", {report(0, "web1", 1000)});
    journal("d/user-1000.journal", {report(0, "web1", 10000)});
    journal("d/sub/web1.journal", {report(30, "web1", 100000)});
    writeFile(dir_ + "/d/notes.txt", "not a journal\n");
    const Ran got = run({"-D", dir_ + "/d", "--csv"});
    ASSERT_EQ(got.Status, 0) << got.Err;
    std::map<std::string, long long> byHost;
    for (const std::string &line : linesOf(got.Out)) {
        std::smatch m;
        // The pattern takes the quoted host, then skips to the counter and its unquoted delta.
        // Lines that do not match, such as the heading, are passed over.
        if (std::regex_match(line, m,
                             std::regex(R"re("([^"]*)",.*,"TCP:ListenDrops",(-?\d+),.*)re")))
            byHost[m[1]] += std::stoll(m[2]);
    }
    EXPECT_EQ(byHost, (std::map<std::string, long long>{
                          {"system", 1000}, {"user-1000", 10000}, {"web1", 111}}))
        << got.Out;

    // --file names its host the same way; --host keeps one.
    const Ran one = run({"--file", dir_ + "/d/system.journal", "--file", dir_ + "/d/web1.journal",
                         "--host", "web1", "--json"});
    EXPECT_EQ(one.Status, 0) << one.Err;
    EXPECT_TRUE(contains(one.Out, "{\"host\":\"web1\","));
    EXPECT_FALSE(contains(one.Out, "system"));
}

// The host, the namespace and the counter's name all carry markup, quotes, terminal escapes and
// control bytes. Each form of output has its own way to make them harmless, and a change to one
// writer must keep the rules of that form.
TEST_F(History, NamesFromTheJournalAreText)
{
    REQUIRE(journalWriterMissing());
    const std::string host = "evil<&\"\n,\x1b[2J";
    const std::string unit = "sorvex@\x1b]0;owned\x07<x>.service";
    // The last byte, 0x9b, is not valid UTF-8 on its own. It tells the outputs apart: text and SVG
    // spell it out as \x9b, while JSON and CSV put the replacement character U+FFFD there.
    const std::string key = "TCP:<script>alert(1)</script>\r\x9b";
    journal("d/" + host + ".journal", {{kDay, {"old not found, try next"}, unit},
                                       {kDay + 10 * kMinute, {"Changes:", key + " 5"}, unit}});
    const std::string dir = dir_ + "/d";

    const Ran text = run({"-D", dir});
    ASSERT_EQ(text.Status, 0) << text.Err;
    // No raw control byte may reach a terminal. The newline is not in this list because the report
    // itself is made of lines, so the newline in the host's name is checked in its escaped form
    // below.
    EXPECT_EQ(text.Out.find_first_of("\x1b\x07\r\x9b"), std::string::npos) << text.Out;
    EXPECT_TRUE(
        contains(text.Out, "\nevil<&\"\\x0a,\\x1b[2J namespace \\x1b]0;owned\\x07<x>: 1 report"));
    EXPECT_TRUE(contains(text.Out, "  unclassed TCP:<script>alert(1)</script>\\x0d\\x9b  5"));

    const Ran json = run({"-D", dir, "--json"});
    EXPECT_EQ(
        json.Out,
        "{\"host\":\"evil<&\\\"\\u000a,\\u001b[2J\",\"namespace\":\"\\u001b]0;owned\\u0007<x>\","
        "\"start\":\"2025-12-16T00:00:00+00:00\",\"end\":\"2025-12-16T00:10:00+00:00\","
        "\"seconds\":600,\"key\":\"TCP:<script>alert(1)</script>\\u000d\xef\xbf\xbd\","
        "\"delta\":5,\"class\":\"unclassed\"}\n");

    const Ran csv = run({"-D", dir, "--csv"});
    // CSV has no escape for control bytes, so they stay as they are inside quotes, and a quote in
    // a name is doubled. The newline in the host's name makes this one row span two lines.
    EXPECT_EQ(csv.Out,
              "host,namespace,start,end,seconds,key,delta,class\n"
              "\"evil<&\"\"\n,\x1b[2J\",\"\x1b]0;owned\x07<x>\",2025-12-16T00:00:00+00:00,"
              "2025-12-16T00:10:00+00:00,600,\"TCP:<script>alert(1)</script>\r\xef\xbf\xbd\","
              "5,unclassed\n");

    const Ran svg = run({"-D", dir, "--svg"});
    ASSERT_EQ(svg.Status, 0) << svg.Err;
    EXPECT_FALSE(contains(svg.Out, "<script"));
    EXPECT_FALSE(contains(svg.Out, "<x>"));
    EXPECT_EQ(svg.Out.find_first_of("\x1b\x07\r\x9b"), std::string::npos);
    // Two layers apply in the picture: control bytes are written out first as in the text, and the
    // characters with a meaning in XML become entities.
    EXPECT_TRUE(contains(svg.Out, "TCP:&lt;script&gt;alert(1)&lt;/script&gt;\\x0d\\x9b"));
    EXPECT_TRUE(
        contains(svg.Out, "evil&lt;&amp;&quot;\\x0a,\\x1b[2J / \\x1b]0;owned\\x07&lt;x&gt;"));
}

TEST_F(History, SumsAndRatesNeverWrap)
{
    REQUIRE(journalWriterMissing());
    // Each line fits a signed 64-bit number, and only their sum goes past it: three times
    // 9223372036854775807 is 27670116110564327421. The reports cover 180 s, which gives 1.54e+17 a
    // second. The last line is one above the limit and has to be refused, not wrapped to a
    // negative number.
    journal("d/alpha.journal",
            {{kDay, {"old not found, try next"}},
             {kDay + kMinute, {"Changes:", "IP:InOctets 9223372036854775807"}},
             {kDay + 2 * kMinute, {"Changes:", "IP:InOctets 9223372036854775807"}},
             {kDay + 3 * kMinute,
              {"Changes:", "IP:InOctets 9223372036854775807", "IP:OutOctets -9223372036854775808",
               "IP:InNoECTPkts 9223372036854775808"}}});
    const Ran got = run({"-D", dir_ + "/d"});
    ASSERT_EQ(got.Status, 0) << got.Err;
    EXPECT_TRUE(contains(got.Out, "  traffic   IP:InOctets   27670116110564327421   1.54e+17/s\n"));
    EXPECT_TRUE(contains(got.Out, "  traffic   IP:OutOctets  -9223372036854775808  -5.12e+16/s\n"));
    // Past the signed 64-bit range: not a report's line.
    EXPECT_TRUE(contains(got.Out, "  skipped 1 line that is not KEY VAL\n"));
}

// Bad input ends with status 1, one line on standard error and nothing on standard output. The
// case with a good file before a damaged one shows that no partial result is printed.
TEST_F(History, BadInputGetsOneLineNamingIt)
{
    REQUIRE(journalWriterMissing());
    const std::string good = journal("d/alpha.journal", {{kDay, {"old not found, try next"}}});
    writeFile(dir_ + "/text.journal", "TCP:ListenOverflows 3\n");
    const std::string whole = readFile(good);
    // The first third keeps the start of the journal, by which it is recognized, so the message
    // must differ from the one for a file that never was a journal.
    writeFile(dir_ + "/cut.journal", whole.substr(0, whole.size() / 3));
    fs::create_directory(dir_ + "/empty");
    fs::create_directory(dir_ + "/dir.journal");
    const struct {
        std::vector<std::string> Args;
        std::string Line;
    } cases[] = {
        {{"--file", dir_ + "/text.journal"}, dir_ + "/text.journal: not a journal file"},
        {{"--file", good, "--file", dir_ + "/cut.journal"},
         dir_ + "/cut.journal: a journal file, but cut off or damaged"},
        {{"--file", dir_ + "/none.journal"}, dir_ + "/none.journal: no such file or directory"},
        {{"--file", dir_ + "/dir.journal"}, dir_ + "/dir.journal: is a directory"},
        {{"-D", dir_ + "/empty"}, dir_ + "/empty: no journal files (NAME.journal) in it"},
        {{"-D", dir_ + "/none"}, dir_ + "/none: no such file or directory"},
        {{"-D", good}, good + ": not a directory"},
        {{"-D", dir_ + "/d", "--since", "02:61"}, "--since: cannot read the time '02:61'"},
        {{"-D", dir_ + "/d", "--until", "last tuesday"},
         "--until: cannot read the time 'last tuesday'"},
        {{"-D", dir_ + "/d", "-S", "2025-12-16 02:00", "-U", "2025-12-16 01:00"},
         "--since must not be after --until"},
    };
    for (const auto &c : cases) {
        const Ran got = run(c.Args);
        EXPECT_EQ(got.Status, 1) << c.Line;
        EXPECT_EQ(got.Out, "") << c.Line;
        EXPECT_EQ(got.Err, "sorvex-history: " + c.Line + "\n");
    }
}

TEST_F(History, AFileItMayNotReadIsNamed)
{
    REQUIRE(journalWriterMissing());
    // As root, mode 000 stops no read: the run is nobody's then.
    const std::string file = journal("d/alpha.journal", {{kDay, {"old not found, try next"}}});
    fs::permissions(file, fs::perms::none);
    // The directory may still be searched and listed, so the program finds the file and fails when
    // it opens it. That is why the file is named in the message and not the directory.
    const Ran got = run({"-D", dir_ + "/d"}, "UTC0", true);
    EXPECT_EQ(got.Status, 1);
    EXPECT_EQ(got.Out, "");
    EXPECT_EQ(got.Err, "sorvex-history: " + file + ": permission denied\n");
}

TEST_F(History, AnOutputThatCannotBeWrittenFailsTheRun)
{
    REQUIRE(journalWriterMissing());
    journal("d/alpha.journal", alphaRuns());
    for (const char *form : {"--json", "--svg", "--counters=1"}) {
        // On Linux a write to /dev/full fails as if the disk were full. Output is usually
        // buffered, so the error may come as late as the final flush, and the program has to
        // notice it even then.
        const Ran got = run({"-D", dir_ + "/d", form}, "UTC0", false, "/dev/full");
        EXPECT_EQ(got.Status, 1) << form;
        EXPECT_EQ(got.Err, "sorvex-history: write standard output: no space left on device\n")
            << form;
    }
}

// Compares the bytes, the times, the mode and the directory's contents before and after. The
// access time is left out, since reading alone may change it.
TEST_F(History, NothingItReadsIsChanged)
{
    REQUIRE(journalWriterMissing());
    const std::string file = journal("d/alpha.journal", alphaRuns());
    struct stat before = {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string bytes = readFile(file);
    for (const char *form : {"--json", "--csv", "--svg", "--counters=1"})
        EXPECT_EQ(run({"-D", dir_ + "/d", "-S", "2025-12-16 01:00", form}).Status, 0) << form;
    struct stat after = {};
    // Taken before the file is read again, so it shows the state the program left.
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(readFile(file), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The change time moves with any change to the file's metadata and cannot be set back by an
    // ordinary call, so it also shows a change that was undone.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir_ + "/d"))
        names.push_back(entry.path().filename().string());
    // A lock or temporary file left beside the journal would appear here.
    EXPECT_EQ(names, std::vector<std::string>{"alpha.journal"});
}

// An empty window is an answer and not an error, so the status is 0 in all three calls.
TEST_F(History, AWindowWithNoReportsSaysSo)
{
    REQUIRE(journalWriterMissing());
    journal("d/alpha.journal", {{kDay, {"old not found, try next"}}});
    const std::string dir = dir_ + "/d";
    const Ran text = run({"-D", dir, "-S", "2025-12-17", "-U", "2025-12-18"});
    EXPECT_EQ(text.Status, 0);
    EXPECT_EQ(text.Out,
              "sorvex reports from 2025-12-17T00:00:00+00:00 to 2025-12-18T00:00:00+00:00\n"
              "No sorvex reports from 2025-12-17T00:00:00+00:00 to "
              "2025-12-18T00:00:00+00:00\n");
    const Ran csv = run({"-D", dir, "-S", "2025-12-17", "--csv"});
    EXPECT_EQ(csv.Status, 0);
    // The heading is still written, so a reader of the CSV finds its columns. The notice goes to
    // standard error and stays out of the data.
    EXPECT_EQ(csv.Out, "host,namespace,start,end,seconds,key,delta,class\n");
    EXPECT_EQ(csv.Err, "sorvex-history: no sorvex reports in the window\n");
    const Ran other = run({"-D", dir, "--host", "beta", "--json"});
    EXPECT_EQ(other.Status, 0);
    EXPECT_EQ(other.Out, "");
}

// The options are judged before any journal is read, so this test needs no journal writer. Wrong
// usage ends with status 2, apart from the 1 for bad input.
TEST_F(History, OptionsAreTakenAsUnixToolsTakeThem)
{
    const Ran help = run({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_EQ(help.Out.rfind("Usage: sorvex-history [OPTION]...\n", 0), 0U) << help.Out;
    EXPECT_EQ(help.Err, "");
    const struct {
        std::vector<std::string> Args;
        std::string Problem;
    } cases[] = {
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"-x"}, "unknown option '-x'"},
        {{"today"}, "unexpected argument 'today'"},
        {{"--since"}, "option '--since' needs an argument"},
        {{"--json=yes"}, "option '--json' takes no argument"},
        {{"--json", "--svg"}, "choose one of --json, --csv and --svg"},
        {{"--counters", "0"}, "--counters takes a number above 0, not '0'"},
        {{"--counters=many"}, "--counters takes a number above 0, not 'many'"},
    };
    for (const auto &c : cases) {
        const Ran got = run(c.Args);
        EXPECT_EQ(got.Status, 2) << c.Problem;
        EXPECT_EQ(got.Out, "");
        // The usage text follows the message and is taken from the --help call above, so a change
        // in its wording does not break these cases.
        EXPECT_EQ(got.Err, "sorvex-history: " + c.Problem + "\n" + help.Out);
    }
}

TEST_F(History, TimesAreReadAndWrittenInTheLocalZone)
{
    REQUIRE(journalWriterMissing());
    // Across the night summer time ends: 00:30 UTC is 02:30 summer time,
    // 01:30 UTC is 02:30 standard time.
    const std::int64_t night = 1792882800LL * 1000000; // 2026-10-24 23:00 UTC
    std::vector<RunSpec> runs;
    for (int minute = 0; minute <= 240; minute += 30)
        runs.push_back(
            {night + minute * kMinute,
             {minute == 0 ? "old not found, try next" : "Changes:", "TCP:TCPTimeouts 1"}});
    // A first run has no counters, so the line every run was given above is taken off the first.
    runs[0].Lines.pop_back();
    journal("d/alpha.journal", runs);
    // The zone is spelled out as a rule, so no time zone database is needed: summer time ends on
    // the last Sunday of October at 03:00. The name after the time chooses between the two moments
    // called 02:30.
    const Ran got = run({"-D", dir_ + "/d", "-S", "2026-10-25 02:30 CET", "--json"},
                        "CET-1CEST,M3.5.0,M10.5.0/3");
    ASSERT_EQ(got.Status, 0) << got.Err;
    const std::vector<std::string> lines = linesOf(got.Out);
    // The runs at 01:30, 02:00, 02:30 and 03:00 UTC. With CEST the window starts an hour earlier
    // and gains the two at 00:30 and 01:00, which makes six.
    ASSERT_EQ(lines.size(), 4U) << got.Out; // 01:30 UTC on
    EXPECT_TRUE(contains(
        lines[0], "\"start\":\"2026-10-25T02:00:00+01:00\",\"end\":\"2026-10-25T02:30:00+01:00\""));
    const Ran summer = run({"-D", dir_ + "/d", "-S", "2026-10-25 02:30 CEST", "--json"},
                           "CET-1CEST,M3.5.0,M10.5.0/3");
    const std::vector<std::string> more = linesOf(summer.Out);
    ASSERT_EQ(more.size(), 6U) << summer.Out; // 00:30 UTC on
    EXPECT_TRUE(contains(
        more[0], "\"start\":\"2026-10-25T02:00:00+02:00\",\"end\":\"2026-10-25T02:30:00+02:00\""));
}

// The picture has to stand alone: a well-formed start and end, no scripts, and nothing loaded from
// elsewhere. The rest checks which counters are drawn and how the gaps are marked.
TEST_F(History, ThePictureIsOneSelfContainedSvg)
{
    REQUIRE(journalWriterMissing());
    journal("d/alpha.journal", alphaRuns());
    journal("d/beta.journal",
            {{kDay, {"old not found, try next"}},
             {kDay + 10 * kMinute, {"Changes:", "TCP:ListenDrops 7", "TCP:X 1"}}});
    const Ran got = run({"-D", dir_ + "/d", "--svg", "--counters", "2"});
    ASSERT_EQ(got.Status, 0) << got.Err;
    const std::string &svg = got.Out;
    EXPECT_EQ(
        svg.rfind(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"",
            0),
        0U);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    for (const char *never : {"<script", "href", "<image", "<foreignObject", "@import", "url(http",
                              "url(data", "<style", "on load", "onload"})
        EXPECT_FALSE(contains(svg, never));
    // Every url() names a pattern of its own.
    for (std::size_t at = svg.find("url("); at != std::string::npos; at = svg.find("url(", at + 1))
        EXPECT_EQ(svg.substr(at, 13), "url(#unknown)");
    // Two counters drawn: the trouble ones first, on the strips where they
    // moved; the rest named as left out.
    EXPECT_TRUE(contains(svg, ">TCP:ListenOverflows</tspan> moved on 1 of 3 strips"));
    EXPECT_TRUE(contains(svg, ">TCP:ListenDrops</tspan> moved on 1 of 3 strips"));
    // Five different counters moved over the three strips. The two drawn are the troubles, and
    // TCP:TCPTimeouts, TCP:X and IP:InOctets are left; the octets of alpha and of its container
    // count as one.
    EXPECT_TRUE(contains(svg, "Moved, left out (--counters draws more): 3 counters"));
    EXPECT_TRUE(contains(svg, ">TCP:TCPTimeouts, TCP:X, IP:InOctets</text>"));
    // A strip for each host and namespace with a run, labelled, and a gap
    // before each first run.
    for (const char *label :
         {"<title>alpha</title>", "<title>alpha / ci-demo</title>", "<title>beta</title>"})
        EXPECT_TRUE(contains(svg, label));
    EXPECT_TRUE(contains(svg, "fill=\"url(#unknown)\""));
    EXPECT_TRUE(contains(svg, "fill=\"#d7191c\"")); // the failed run
    EXPECT_TRUE(contains(svg, "fill=\"#f59d00\"")); // the late report
    // Local times on the axis.
    EXPECT_TRUE(contains(svg, ">Tue 2025-12-16</text>"));
    EXPECT_TRUE(contains(svg, ">02:00</text>"));
    EXPECT_TRUE(contains(svg, "Local time (UTC+00:00)"));
    // In such a zone the sign runs the other way, so SVX-05:30 is a zone east of Greenwich and is
    // shown as UTC+05:30.
    EXPECT_TRUE(
        contains(run({"-D", dir_ + "/d", "--svg"}, "SVX-05:30").Out, "Local time (UTC+05:30)"));
}

TEST_F(History, ASystemJournalItMayNotReadIsNamed)
{
    // A stand-in for /var/log/journal/MACHINE-ID/ with the system's file
    // that no one but root may read, looked at by an unprivileged user.
    const std::string machine = dir_ + "/var/log/journal/0123456789abcdef0123456789abcdef";
    fs::create_directories(machine);
    // Opens each directory from the innermost up to the test's own, which SetUp has opened
    // already. One closed directory on the way would hide the files below it and change the
    // answer.
    for (fs::path at = machine; at != dir_; at = at.parent_path())
        fs::permissions(at, kSearchable);
    // Both files are empty, because access is what this test is about. The user's file stays
    // readable, so finding one readable journal must not keep the system's from being named.
    writeFile(machine + "/system.journal", "");
    writeFile(machine + "/user-1000.journal", "");
    fs::permissions(machine + "/user-1000.journal", kReadable);
    fs::permissions(machine + "/system.journal", fs::perms::none);
    // Asked in a child that is unprivileged, so that this holds as root too;
    // it says what it found through a pipe.
    int said[2];
    ASSERT_EQ(::pipe(said), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(said[0]);
        // The same order as in History::run: groups, group, user. The child leaves with _exit, so
        // it neither goes on with the tests nor flushes output it inherited. Status 2 means the
        // privileges could not be dropped, and 3 that the line was not written whole.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(unprivilegedGid()) != 0 ||
                                 ::setuid(unprivilegedUid()) != 0))
            ::_exit(2);
        const std::string line = unreadableSystemJournal(dir_);
        ::_exit(::write(said[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())
                    ? 0
                    : 3);
    }
    ::close(said[1]);
    std::string line;
    char buffer[512];
    // Reading ends when the last writing end is closed, which is why the parent closes its own
    // before this loop; otherwise it would wait forever. The pipe is emptied before the child is
    // waited for, so a long line cannot block both.
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, static_cast<std::size_t>(n));
    ::close(said[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(line, "sorvex-history: cannot read the system journal, where sorvex's "
                    "reports are: " +
                        machine +
                        "/system.journal: permission denied (root and the groups adm and "
                        "systemd-journal may read it)");
    fs::permissions(machine + "/system.journal", kReadable);
    // Once the file may be read there is nothing to say, even though it is empty. The test process
    // can ask this directly, as no lack of rights is needed any more.
    EXPECT_EQ(unreadableSystemJournal(dir_), "");
}

TEST(HistoryFiles, AFileNamesItsHost)
{
    // The ending .journal or .journal~ is removed, and then an @ with hexadecimal digits and
    // hyphens after it. The x in a@x is not such a digit, web1@ has nothing after the sign, and
    // @0123 would leave no name, so these keep theirs. A file without the ending, such as
    // web1.log, keeps its whole name.
    const struct {
        const char *File, *Host;
    } cases[] = {
        {"web1.example.org.journal", "web1.example.org"},
        {"web1@0123456789abcdef0123456789abcdef-0000000000000001-000644b1c2d3e4f5.journal", "web1"},
        {"web1@000644b1c2d3e4f5-0123456789abcdef.journal~", "web1"},
        {"system.journal", "system"},
        {"user-1000@0123-0001-0002.journal", "user-1000"},
        {"a@x.journal", "a@x"},
        {"@0123.journal", "@0123"},
        {"web1@.journal", "web1@"},
        {"web1.log", "web1.log"},
        {".journal", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hostOfFile(c.File), c.Host) << c.File;
}

} // namespace
