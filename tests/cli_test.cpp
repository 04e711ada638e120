// The built binary, run as a user would, against the running kernel and
// against kernel texts of our choosing.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Two kernel texts a run apart: a counter leaves, one arrives, one falls,
// two tie, and two cross the 64-bit limits.
const std::string kBefore = "TcpExt: SyncookiesSent ListenDrops TCPTimeouts Gone Wrap Sink\n"
                            "TcpExt: 0 10 5 7 9223372036854775807 0\n"
                            "IpExt: InOctets OutOctets InBcastPkts\n"
                            "IpExt: 1000 2000 4\n";
const std::string kAfter = "TcpExt: SyncookiesSent ListenDrops TCPTimeouts Wrap Sink Fresh Idle\n"
                           "TcpExt: 0 12 25 -9223372036854775808 -9223372036854775808 4 0\n"
                           "IpExt: InOctets OutOctets InBcastPkts InNoECTPkts\n"
                           "IpExt: 1500 1990 6 0\n";
const std::string kReport = "Changes:\n"
                            "IP:InOctets 500\n"
                            "TCP:TCPTimeouts 20\n"
                            "TCP:Fresh 4\n"
                            "IP:InBcastPkts 2\n"
                            "TCP:ListenDrops 2\n"
                            "TCP:Wrap 1\n"
                            "IP:OutOctets -10\n"
                            "TCP:Sink -9223372036854775808\n";
constexpr const char *kFirstRun = "old not found, try next\n";

mode_t modeOf(const std::string &path)
{
    struct stat st {
    };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

Scene kernelText(const std::string &text)
{
    Scene scene;
    scene.KernelFile = Kernel::Text;
    scene.KernelText = text;
    return scene;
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
    SKIP_WITHOUT_PRIVATE_MOUNTS();
    Sandbox box;
    const Outcome first = box.run(kernelText(kBefore));
    EXPECT_EQ(first.Status, 0);
    EXPECT_EQ(first.Out, kFirstRun);
    EXPECT_EQ(readFile(box.work("netstat.old")), kBefore);

    const Outcome second = box.run(kernelText(kAfter));
    EXPECT_EQ(second.Status, 0);
    EXPECT_EQ(second.Out, kReport);
    EXPECT_EQ(second.Err, "");
    EXPECT_EQ(readFile(box.work("netstat.old")), kAfter);

    const Outcome again = box.run(kernelText(kAfter));
    EXPECT_EQ(again.Out, "Changes:\n");
    EXPECT_EQ(again.Status, 0);
}

// A snapshot that cannot be paired up into counters is no snapshot: the run
// starts afresh instead of reporting bogus differences.
TEST(Sorvex, DamagedSnapshotMakesAFirstRun)
{
    SKIP_WITHOUT_PRIVATE_MOUNTS();
    const std::string damaged[] = {
        "",
        std::string("\0\xff\n\n", 4),
        kBefore.substr(0, kBefore.size() - 12), // cut off in line four
        "TcpExt: A B\nTcpExt: 1\nIpExt: C\nIpExt: 2\n",
    };
    for (const std::string &old : damaged) {
        Sandbox box;
        writeFile(box.work("netstat.old"), old);
        const Outcome got = box.run(kernelText(kAfter));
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

TEST(Sorvex, ExistingSnapshotKeepsItsModeAndOwner)
{
    SKIP_WITHOUT_PRIVATE_MOUNTS();
    Sandbox box;
    const std::string old = box.work("netstat.old");
    // Longer than the new text, so a missing truncation would show.
    writeFile(old, kBefore + std::string(4096, '#') + "\n");
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    ASSERT_EQ(::chown(old.c_str(), kNobody, kNobody), 0);

    const Outcome got = box.run(kernelText(kAfter));
    EXPECT_EQ(got.Out, kReport);
    struct stat st {
    };
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(readFile(old), kAfter);
}

TEST(Sorvex, SnapshotIsADirectory)
{
    Sandbox box;
    ASSERT_EQ(::mkdir(box.work("netstat.old").c_str(), 0755), 0);
    expectFatal(box.run(), "open netstat.old: is a directory");
}

// Whoever can write to the working directory can neither send a run to
// another file through a symbolic link nor stall it with a FIFO.
TEST(Sorvex, SnapshotIsNeitherFollowedNorWaitedFor)
{
    {
        Sandbox box;
        const std::string target = box.work("precious");
        writeFile(target, "keep me\n");
        ASSERT_EQ(::symlink("precious", box.work("netstat.old").c_str()), 0);
        expectFatal(box.run(), "open netstat.old: too many levels of symbolic links");
        EXPECT_EQ(readFile(target), "keep me\n");
    }
    {
        Sandbox box;
        ASSERT_EQ(::mkfifo(box.work("netstat.old").c_str(), 0644), 0);
        expectFatal(box.run(), "open netstat.old: no such device or address");
    }
}

TEST(Sorvex, SnapshotNotPermitted)
{
    SKIP_WITHOUT_PRIVATE_MOUNTS();
    Sandbox box;
    const std::string old = box.work("netstat.old");
    writeFile(old, kBefore);
    ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
    Scene scene = kernelText(kAfter);
    scene.Uid = kNobody;
    expectFatal(box.run(scene), "open netstat.old: permission denied");
    EXPECT_EQ(readFile(old), kBefore);
}

TEST(Sorvex, KernelFileMissingLeavesTheSnapshotUntouched)
{
    SKIP_WITHOUT_PRIVATE_MOUNTS();
    Sandbox box;
    writeFile(box.work("netstat.old"), kBefore);
    Scene scene;
    scene.KernelFile = Kernel::Missing;
    expectFatal(box.run(scene), "open /proc/net/netstat: no such file or directory");
    EXPECT_EQ(readFile(box.work("netstat.old")), kBefore);
}

} // namespace
