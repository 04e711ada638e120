// Running out of memory ends a run as the refusal of any other resource
// does: a snapshot too large to hold is no snapshot, a kernel file too large
// to hold is a fatal failure; never an abort. Each test finds the least
// address space (RLIMIT_AS, ulimit -v) in which a run on 150,000 counters
// succeeds, by bisection, since it differs from one build and machine to
// the next, then runs just below it: there holding those counters, by far
// the largest need of the run, must fail, and the rest of the run go on.
//
// Built only where the binary runs natively and without the sanitizers. The
// sanitizers' shadow memory fits under no such limit, and their allocator
// ends the process instead of failing an allocation. Under qemu-user no
// limit starves the program alone: a data limit starves the emulator first,
// and a reserved guest address space leaves a PIE's heap 32 MiB of room.
#include "sandbox.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

// How far below the least address space the tests run: several times the
// bisection's precision, a fraction of what the counters take.
constexpr std::uint64_t kShort = 256 << 10;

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

// The least address space, to 64 KiB, in which the run that arrange()
// prepares succeeds as done() says; 0 when not even 1 GiB is enough.
std::uint64_t leastAddressSpace(const std::function<Scene(Sandbox &)> &arrange,
                                const std::function<bool(const Outcome &)> &done)
{
    const auto succeeds = [&](std::uint64_t limit) {
        Sandbox box;
        Scene scene = arrange(box);
        scene.AddressSpace = limit;
        return done(box.run(scene));
    };
    std::uint64_t fails = 0;
    std::uint64_t works = std::uint64_t{1} << 30;
    if (!succeeds(works))
        return 0;
    while (works - fails > (64 << 10)) {
        const std::uint64_t middle = fails + (works - fails) / 2;
        (succeeds(middle) ? works : fails) = middle;
    }
    return works;
}

TEST(Memory, SnapshotTooLargeToHoldMakesAFirstRun)
{
    REQUIRE(interceptionUnavailable());
    const std::string many = manyCounters();
    const auto arrange = [&](Sandbox &box) {
        writeFile(box.work("netstat.old"), many);
        return withKernelText(kAfter);
    };
    const std::uint64_t least = leastAddressSpace(arrange, [](const Outcome &got) {
        return got.Status == 0 && got.Out.rfind("Changes:\n", 0) == 0;
    });
    ASSERT_GT(least, kShort) << "the snapshot's counters are not reported even in 1 GiB";

    Sandbox box;
    Scene scene = arrange(box);
    scene.AddressSpace = least - kShort;
    const Outcome got = box.run(scene);
    EXPECT_EQ(got.Status, 0) << "signal " << got.Signal << ", address space " << least - kShort;
    EXPECT_EQ(got.Out, kFirstRun);
    EXPECT_EQ(got.Err, "");
    EXPECT_TRUE(readFile(box.work("netstat.old")) == kAfter) << "netstat.old is not kAfter";
}

// The kernel's text is read and saved, but its counters cannot be held.
TEST(Memory, KernelFileTooLargeToHoldIsFatal)
{
    REQUIRE(interceptionUnavailable());
    const std::string many = manyCounters();
    const auto arrange = [&](Sandbox &) { return withKernelText(many); };
    const std::uint64_t least = leastAddressSpace(
        arrange, [](const Outcome &got) { return got.Status == 0 && got.Out == kFirstRun; });
    ASSERT_GT(least, kShort) << "a first run on the counters does not complete even in 1 GiB";

    Sandbox box;
    Scene scene = arrange(box);
    scene.AddressSpace = least - kShort;
    expectFatal(box.run(scene), "parse /proc/net/netstat: cannot allocate memory");
    // Saved whole before it was parsed; too long to show when it is not.
    EXPECT_TRUE(readFile(box.work("netstat.old")) == many)
        << "netstat.old is not the kernel's text";
}

} // namespace
