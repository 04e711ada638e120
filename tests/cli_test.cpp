// The built binary, run as a user would, against the running kernel and
// against kernel texts of our choosing.
#include "sandbox.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
