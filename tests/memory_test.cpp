// Running out of memory ends a run as the kernel's refusal of any other
// resource does: a snapshot too large to hold is no snapshot, a kernel file
// too large to hold is a fatal failure; never an abort. The binary runs under
// an RLIMIT_DATA just above what a plain first run needs. That is measured
// rather than assumed, since it is the emulator's too in a cross build, and
// a data limit rather than an address-space one, which qemu-user's
// up-front reservations would exhaust by themselves.
//
// Not built with the sanitizers: their shadow memory fits under no such limit,
// and their allocator ends the process instead of failing an allocation.
#include "sandbox.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Room for the bounded read of a snapshot and then some, far less than the
// counters of manyCounters() take.
constexpr std::uint64_t kMargin = std::uint64_t{4} << 20;

// Four lines in the kernel's layout that hold 150,000 TCP counters in
// under 1 MiB: three-byte names, every value 0. Holding them takes some
// 10 MiB.
std::string manyCounters()
{
    constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_.";
    std::string names = "TcpExt:";
    std::string values = "TcpExt:";
    for (int i = 0; i < 150000; ++i) {
        names += ' ';
        for (int shift = 12; shift >= 0; shift -= 6)
            names += kDigits[(i >> shift) & 63];
        values += " 0";
    }
    return names + "\n" + values + "\nIpExt: InOctets\nIpExt: 1\n";
}

// The least RLIMIT_DATA, to 64 KiB, under which a first run on this scene
// completes.
std::uint64_t leastDataLimit(Scene scene)
{
    const auto completes = [&](std::uint64_t limit) {
        Sandbox box;
        scene.DataLimit = limit;
        const Outcome got = box.run(scene);
        return got.Status == 0 && got.Out == kFirstRun;
    };
    std::uint64_t fails = 0;
    std::uint64_t works = std::uint64_t{16} << 30;
    if (!completes(works))
        return 0;
    while (works - fails > (64 << 10)) {
        const std::uint64_t middle = fails + (works - fails) / 2;
        (completes(middle) ? works : fails) = middle;
    }
    return works;
}

TEST(Memory, SnapshotTooLargeToHoldMakesAFirstRun)
{
    REQUIRE(interceptionUnavailable());
    const std::uint64_t least = leastDataLimit(withKernelText(kAfter));
    ASSERT_NE(least, 0U) << "a first run does not complete even under a 16 GiB limit";

    Sandbox box;
    writeFile(box.work("netstat.old"), manyCounters());
    Scene scene = withKernelText(kAfter);
    scene.DataLimit = least + kMargin;
    const Outcome got = box.run(scene);
    EXPECT_EQ(got.Status, 0) << "signal " << got.Signal << ", limit " << *scene.DataLimit;
    EXPECT_EQ(got.Out, kFirstRun);
    EXPECT_EQ(got.Err, "");
    EXPECT_TRUE(readFile(box.work("netstat.old")) == kAfter) << "netstat.old is not kAfter";
}

// The kernel's text is read and saved, but its counters cannot be held.
TEST(Memory, KernelFileTooLargeToHoldIsFatal)
{
    REQUIRE(interceptionUnavailable());
    const std::uint64_t least = leastDataLimit(withKernelText(kAfter));
    ASSERT_NE(least, 0U) << "a first run does not complete even under a 16 GiB limit";

    Sandbox box;
    const std::string text = manyCounters();
    Scene scene = withKernelText(text);
    scene.DataLimit = least + kMargin;
    const Outcome got = box.run(scene);
    expectFatal(got, "parse /proc/net/netstat: cannot allocate memory");
    // Saved whole before it was parsed; too long to show when it is not.
    EXPECT_TRUE(readFile(box.work("netstat.old")) == text) << "netstat.old is not the kernel's text";
}

} // namespace
