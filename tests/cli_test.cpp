// The built binary, run as a user would, against the running kernel and
// against kernel texts of our choosing.
#include "sandbox.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

mode_t modeOf(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Sorvex, FirstRunThenComparisonOnTheRunningKernel)
{
    Sandbox box;
    const Outcome first = box.run();
    EXPECT_EQ(first.Status, 0);
    EXPECT_EQ(first.Out, kFirstRun);
    EXPECT_EQ(first.Err, "");
    EXPECT_EQ(readFile(box.work("netstat.old")).rfind("TcpExt: ", 0), 0U);

    const Outcome second = box.run();
    EXPECT_EQ(second.Status, 0);
    EXPECT_EQ(second.Err, "");
    std::istringstream lines(second.Out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "Changes:");
    const std::regex change("(TCP|IP):\\S+ (-?[1-9][0-9]*)");
    long long previous = 0;
    bool firstChange = true;
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, change)) << line;
        const long long val = std::stoll(m[2]);
        EXPECT_TRUE(firstChange || val <= previous) << "out of order: " << line;
        previous = val;
        firstChange = false;
    }
}

TEST(Sorvex, ReportsAKnownPairAndKeepsTheExactText)
{
    REQUIRE(interceptionUnavailable());
    Sandbox box;
    const Outcome first = box.run(withKernelText(kBefore));
    EXPECT_EQ(first.Status, 0);
    EXPECT_EQ(first.Out, kFirstRun);
    EXPECT_EQ(readFile(box.work("netstat.old")), kBefore);

    const Outcome second = box.run(withKernelText(kAfter));
    EXPECT_EQ(second.Status, 0);
    EXPECT_EQ(second.Out, kReport);
    EXPECT_EQ(second.Err, "");
    EXPECT_EQ(readFile(box.work("netstat.old")), kAfter);

    const Outcome again = box.run(withKernelText(kAfter));
    EXPECT_EQ(again.Out, "Changes:\n");
    EXPECT_EQ(again.Status, 0);
}

// A snapshot that cannot be paired up into counters is no snapshot: the run
// starts afresh instead of reporting bogus differences.
TEST(Sorvex, DamagedSnapshotMakesAFirstRun)
{
    REQUIRE(interceptionUnavailable());
    const std::string damaged[] = {
        "",
        std::string("\0\xff\n\n", 4),
        kBefore.substr(0, kBefore.size() - 12), // cut off in line four
        "TcpExt: A B\nTcpExt: 1\nIpExt: C\nIpExt: 2\n",
    };
    for (const std::string &old : damaged) {
        Sandbox box;
        writeFile(box.work("netstat.old"), old);
        const Outcome got = box.run(withKernelText(kAfter));
        EXPECT_EQ(got.Status, 0);
        EXPECT_EQ(got.Out, kFirstRun) << testing::PrintToString(old);
        EXPECT_EQ(readFile(box.work("netstat.old")), kAfter);
    }
}

// Nothing else is damaged: four lines of another text pair up as they stand
// (the labels are not checked, and a field that is not a number is 0), so
// every counter of the kernel's is compared with 0.
TEST(Sorvex, ForeignFourLinesCountEveryCounterFromZero)
{
    REQUIRE(interceptionUnavailable());
    Sandbox box;
    writeFile(box.work("netstat.old"), "hello world\nfoo bar\nbaz\nqux\n");
    const Outcome got = box.run(withKernelText(kAfter));
    EXPECT_EQ(got.Status, 0);
    EXPECT_EQ(got.Out, "Changes:\n"
                       "IP:OutOctets 1990\n"
                       "IP:InOctets 1500\n"
                       "TCP:TCPTimeouts 25\n"
                       "TCP:ListenDrops 12\n"
                       "IP:InBcastPkts 6\n"
                       "TCP:Fresh 4\n"
                       "TCP:Sink -9223372036854775808\n"
                       "TCP:Wrap -9223372036854775808\n");
}

// Only the snapshot's first four lines are read, and only within 1 MiB:
// whatever follows them costs nothing, and four lines that run past the
// bound make a damaged snapshot, however large the file.
TEST(Sorvex, OnlyTheSnapshotsFirstFourLinesAreRead)
{
    REQUIRE(interceptionUnavailable());
    constexpr std::size_t kBound = std::size_t{1} << 20;
    // kBefore with one more TCP counter, whose long name makes its four
    // lines `size` bytes; kAfter has no such counter, so it is not reported.
    const auto padded = [](std::size_t size) {
        std::istringstream in(kBefore);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line + "\n");
        lines[1].insert(lines[1].size() - 1, " 0");
        const std::size_t used =
            lines[0].size() + lines[1].size() + lines[2].size() + lines[3].size();
        lines[0].insert(lines[0].size() - 1, " Pad" + std::string(size - used - 4, 'x'));
        return lines[0] + lines[1] + lines[2] + lines[3];
    };
    const struct {
        const char *what;
        std::function<void(const std::string &path)> make;
        std::string want;
    } cases[] = {
        {"a sparse 8 GiB file",
         [](const std::string &path) {
             writeFile(path, "");
             ASSERT_EQ(::truncate(path.c_str(), off_t{8} << 30), 0) << std::strerror(errno);
         },
         kFirstRun},
        {"four lines one byte past the bound",
         [&](const std::string &path) { writeFile(path, padded(kBound + 1) + kBefore); },
         kFirstRun},
        {"four lines that fill the bound",
         [&](const std::string &path) { writeFile(path, padded(kBound) + "junk"); }, kReport},
        {"the kernel's text, then 2 MiB without a line end",
         [](const std::string &path) { writeFile(path, kBefore + std::string(2 << 20, '\0')); },
         kReport},
        {"the kernel's text, then 3 lines more",
         [](const std::string &path) { writeFile(path, kBefore + "\n\n\xff\n"); }, kReport},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        c.make(box.work("netstat.old"));
        const Outcome got = box.run(withKernelText(kAfter));
        EXPECT_EQ(got.Status, 0);
        EXPECT_EQ(got.Out, c.want);
        EXPECT_EQ(got.Err, "");
        EXPECT_EQ(readFile(box.work("netstat.old")), kAfter);
    }
}

TEST(Sorvex, NewSnapshotTakesModeFromTheUmask)
{
    const struct {
        mode_t umask;
        mode_t want;
    } cases[] = {{022, 0755}, {077, 0700}, {0, 0777}};
    for (const auto &c : cases) {
        Sandbox box;
        Scene scene;
        scene.Umask = c.umask;
        EXPECT_EQ(box.run(scene).Status, 0);
        EXPECT_EQ(modeOf(box.work("netstat.old")), c.want) << "umask " << std::oct << c.umask;
    }
}

// Rewritten in place: the same file, so the same owner and mode. As root the
// file belongs to another user first, which a replacement would not keep.
TEST(Sorvex, ExistingSnapshotKeepsItsModeAndOwner)
{
    REQUIRE(interceptionUnavailable());
    Sandbox box;
    const std::string old = box.work("netstat.old");
    // Longer than the new text, so a missing truncation would show.
    writeFile(old, kBefore + std::string(4096, '#') + "\n");
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    ASSERT_EQ(::chown(old.c_str(), unprivilegedUid(), unprivilegedGid()), 0);
    struct stat before = {};
    ASSERT_EQ(::stat(old.c_str(), &before), 0);

    const Outcome got = box.run(withKernelText(kAfter));
    EXPECT_EQ(got.Out, kReport);
    struct stat after = {};
    ASSERT_EQ(::stat(old.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640U);
    EXPECT_EQ(after.st_uid, unprivilegedUid());
    EXPECT_EQ(after.st_gid, unprivilegedGid());
    EXPECT_EQ(readFile(old), kAfter);
}

} // namespace
