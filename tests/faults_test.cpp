// Every way a run can fail, on the built binary: the exact fatal line, exit
// status 1, what reached standard output, and what is left of netstat.old.
// Faults that no file system setup can cause (a failing close, a write that
// makes no progress) are made by the supervisor in the real binary's system
// calls; the product has no test hooks.
#include "sandbox.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The names lines of a kernel text, and its line count: what stays the same
// from one read of the running kernel's file to the next.
std::string shape(const std::string &text)
{
    std::istringstream lines(text);
    std::string line;
    std::string names;
    int count = 0;
    while (std::getline(lines, line))
        if (++count % 2 == 1)
            names += line + "\n";
    return names + std::to_string(count) +
           " lines, ends in LF: " + (text.empty() || text.back() != '\n' ? "no" : "yes");
}

// A kernel text far larger than the room of a nearly full disk.
std::string bigText()
{
    std::string names = "TcpExt:";
    std::string values = "TcpExt:";
    for (int i = 0; i < 4000; ++i) {
        names.append(" Counter").append(std::to_string(i));
        values.append(" ").append(std::to_string(i));
    }
    return names.append("\n").append(values).append("\nIpExt: InOctets\nIpExt: 1\n");
}

struct FatalPath {
    std::string Name;
    bool Intercepted; // a stand-in kernel file, a full disk or a failing call
    std::function<void(Sandbox &, Scene &)> Arrange;
    std::string Error;
    // What must have become of netstat.old.
    std::function<void(const Sandbox &)> Check;
};

void PrintTo(const FatalPath &c, std::ostream *os)
{
    *os << c.Name;
}

void untouched(const Sandbox &box)
{
    EXPECT_EQ(readFile(box.work("netstat.old")), kBefore);
}
void absent(const Sandbox &box)
{
    EXPECT_FALSE(fs::exists(fs::symlink_status(box.work("netstat.old"))));
}
void empty(const Sandbox &box)
{
    ASSERT_TRUE(fs::is_regular_file(box.work("netstat.old")));
    EXPECT_EQ(fs::file_size(box.work("netstat.old")), 0U);
}
void wholeKernelText(const Sandbox &box)
{
    EXPECT_EQ(shape(readFile(box.work("netstat.old"))), shape(readFile("/proc/net/netstat")));
}

const FatalPath kFatalPaths[] = {
    {"KernelFileMissing", true,
     [](Sandbox &box, Scene &scene) {
         writeFile(box.work("netstat.old"), kBefore);
         scene.KernelFile = Kernel::Missing;
     },
     "open /proc/net/netstat: no such file or directory", untouched},
    {"KernelFileIsADirectory", true,
     [](Sandbox &box, Scene &scene) {
         writeFile(box.work("netstat.old"), kBefore);
         scene.KernelFile = Kernel::Directory;
     },
     "read /proc/net/netstat: is a directory", untouched},
    {"SnapshotIsADirectory", false,
     [](Sandbox &box, Scene &) { fs::create_directory(box.work("netstat.old")); },
     "open netstat.old: is a directory",
     [](const Sandbox &box) { EXPECT_TRUE(fs::is_directory(box.work("netstat.old"))); }},
    // Mode 0 and a working directory without write permission refuse the
    // owner too, so these need no second user when the tests are not root.
    {"SnapshotNotPermitted", true,
     [](Sandbox &box, Scene &scene) {
         writeFile(box.work("netstat.old"), kBefore);
         fs::permissions(box.work("netstat.old"), fs::perms::none);
         scene = withKernelText(kAfter);
         scene.Unprivileged = true;
     },
     "open netstat.old: permission denied",
     [](const Sandbox &box) {
         // Readable again, so that a test that is not root can look.
         fs::permissions(box.work("netstat.old"), fs::perms::owner_read);
         untouched(box);
     }},
    {"WorkingDirectoryNotWritable", false,
     [](Sandbox &box, Scene &scene) {
         fs::permissions(box.work(), fs::perms::owner_read | fs::perms::owner_exec |
                                         fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
         scene.Unprivileged = true;
     },
     "open netstat.old: permission denied", absent},
    {"SnapshotIsASymbolicLink", false,
     [](Sandbox &box, Scene &) {
         writeFile(box.work("precious"), kBefore);
         fs::create_symlink("precious", box.work("netstat.old"));
     },
     "open netstat.old: too many levels of symbolic links",
     [](const Sandbox &box) {
         EXPECT_TRUE(fs::is_symlink(box.work("netstat.old")));
         EXPECT_EQ(readFile(box.work("precious")), kBefore);
     }},
    {"SnapshotIsAFifo", false,
     [](Sandbox &box, Scene &) { ASSERT_EQ(::mkfifo(box.work("netstat.old").c_str(), 0644), 0); },
     "open netstat.old: no such device or address",
     [](const Sandbox &box) { EXPECT_TRUE(fs::is_fifo(box.work("netstat.old"))); }},
    {"DiskAlreadyFull", true, [](Sandbox &, Scene &scene) { scene.DiskRoom = 0; },
     "write netstat.old: no space left on device", empty},
    {"DiskFillsUpMidWrite", true,
     [](Sandbox &, Scene &scene) {
         scene = withKernelText(bigText());
         scene.DiskRoom = 16384;
     },
     "write netstat.old: no space left on device",
     [](const Sandbox &box) {
         // What fitted, a prefix past the first write, then nothing.
         const std::string left = readFile(box.work("netstat.old"));
         EXPECT_EQ(left.size(), 16384U);
         EXPECT_EQ(bigText().compare(0, left.size(), left), 0);
     }},
    {"CloseFailsAfterAGoodWrite", true,
     [](Sandbox &, Scene &scene) {
         scene.Faults = {{Call::Close, "netstat.old", EIO}};
     },
     "close netstat.old: input/output error", wholeKernelText},
    {"WriteMakesNoProgress", true,
     [](Sandbox &, Scene &scene) {
         scene.Faults = {{Call::Write, "netstat.old", 0}};
     },
     "short write", empty},
    {"WriteAndCloseBothFail", true,
     [](Sandbox &, Scene &scene) {
         scene.Faults = {{Call::Write, "netstat.old", EFBIG}, {Call::Close, "netstat.old", EIO}};
     },
     "write netstat.old: file too large", empty},
};

class FatalPaths : public testing::TestWithParam<FatalPath> {};

TEST_P(FatalPaths, EndTheRunWithOneLineAndStatus1)
{
    const FatalPath &c = GetParam();
    if (c.Intercepted)
        REQUIRE(interceptionUnavailable());

    Sandbox box;
    Scene scene;
    c.Arrange(box, scene);
    if (HasFatalFailure())
        return;
    expectFatal(box.run(scene), c.Error);
    c.Check(box);
}

INSTANTIATE_TEST_SUITE_P(Sorvex, FatalPaths, testing::ValuesIn(kFatalPaths),
                         [](const auto &info) { return info.param.Name; });

// A snapshot the run may write but not read is no snapshot: a first run,
// which then saves over it.
TEST(Sorvex, UnreadableButWritableSnapshotMakesAFirstRun)
{
    REQUIRE(interceptionUnavailable());
    Sandbox box;
    const std::string old = box.work("netstat.old");
    writeFile(old, kBefore);
    ASSERT_EQ(::chown(old.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
    fs::permissions(old, fs::perms::owner_write);
    Scene scene = withKernelText(kAfter);
    scene.Unprivileged = true;

    const Outcome got = box.run(scene);
    EXPECT_EQ(got.Status, 0);
    EXPECT_EQ(got.Out, kFirstRun);
    EXPECT_EQ(got.Err, "");
    fs::permissions(old, fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(readFile(old), kAfter);
}

// A signal arriving mid-call costs nothing: the read or write is retried.
TEST(Sorvex, InterruptedCallsAreRetried)
{
    REQUIRE(interceptionUnavailable());
    {
        Sandbox box;
        Scene scene;
        scene.Faults = {{Call::Write, "netstat.old", EINTR, 1}};
        const Outcome got = box.run(scene);
        EXPECT_EQ(got.Status, 0);
        EXPECT_EQ(got.Out, kFirstRun);
        EXPECT_EQ(got.Err, "");
        wholeKernelText(box);
    }
    {
        Sandbox box;
        EXPECT_EQ(box.run().Out, kFirstRun);
        Scene scene;
        scene.Faults = {{Call::Read, "netstat.old", EINTR, 1}};
        const Outcome got = box.run(scene);
        EXPECT_EQ(got.Status, 0);
        EXPECT_EQ(got.Out.substr(0, 9), "Changes:\n") << "the snapshot's read was not retried";
        EXPECT_EQ(got.Err, "");
    }
}

// A report that cannot be written fails the run: the snapshot was replaced
// before anything was printed, so what the run found is lost, and it must
// not pass for printed. What was printed before the failing write stays.
TEST(Sorvex, UnwritableReportFailsTheRun)
{
    REQUIRE(interceptionUnavailable());
    const struct {
        const char *what;
        bool comparison; // netstat.old holds kBefore, so there is a report
        Output stdout;
        std::vector<Fault> faults; // on writes to standard output: the file box.output()
        std::string printed;
        std::string error;
    } cases[] = {
        {"first run, /dev/full",
         false,
         Output::Full,
         {},
         "",
         "write /dev/stdout: no space left on device"},
        {"first run, closed",
         false,
         Output::Closed,
         {},
         "",
         "write /dev/stdout: bad file descriptor"},
        {"report, /dev/full",
         true,
         Output::Full,
         {},
         "",
         "write /dev/stdout: no space left on device"},
        {"report, closed", true, Output::Closed, {}, "", "write /dev/stdout: bad file descriptor"},
        {"the report's second line fails",
         true,
         Output::File,
         {{Call::Write, "", EIO, 2}},
         "Changes:\n",
         "write /dev/stdout: input/output error"},
        {"a write that writes nothing",
         true,
         Output::File,
         {{Call::Write, "", 0, 3}},
         "Changes:\nIP:InOctets 500\n",
         "write /dev/stdout: short write"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        if (c.comparison)
            writeFile(box.work("netstat.old"), kBefore);
        Scene scene = withKernelText(kAfter);
        scene.Stdout = c.stdout;
        scene.Faults = c.faults;
        for (Fault &fault : scene.Faults)
            fault.Path = box.output();
        expectFatal(box.run(scene), c.error, c.printed);
        EXPECT_EQ(readFile(box.work("netstat.old")), kAfter);
    }
}

// A reader that goes away ends the run, as it ends any filter.
TEST(Sorvex, ReaderThatGoesAwayEndsTheRun)
{
    Sandbox box;
    EXPECT_EQ(box.run().Out, kFirstRun);
    Scene scene;
    scene.Stdout = Output::BrokenPipe;
    const Outcome got = box.run(scene);
    EXPECT_EQ(got.Signal, SIGPIPE) << "status " << got.Status;
    EXPECT_EQ(got.Err, "");
}

} // namespace
