// Runs the built sorvex binary in a fresh working directory and collects
// what it printed and how it ended. A run can also see a kernel counters
// file of the test's choosing, a disk that fills up, calls on a file that
// fail, a memory limit or a broken standard output. No privilege, namespace
// or mount is needed: the binary runs under the supervise program, which
// answers its opens of /proc/net/netstat and its reads, writes and closes
// through seccomp user notification.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

enum class Kernel {
    Real,      // the running kernel's /proc/net/netstat
    Text,      // Scene::KernelText
    Missing,   // no /proc/net/netstat
    Directory, // a directory at /proc/net/netstat
};

enum class Output {
    File,       // a file the test reads back
    Full,       // /dev/full: every write fails with ENOSPC
    Closed,     // no standard output at all
    BrokenPipe, // a pipe whose reader has gone
};

enum class Call { Read, Write, Close };

// A call on one file that fails, in place of being made.
struct Fault {
    Call On;
    std::string Path; // relative to the run's working directory, or absolute
    int Err;          // the error number it fails with; 0: it returns 0, having done nothing
    unsigned Nth = 0; // only the Nth such call on the file, from 1; 0: every one
};

struct Scene {
    Kernel KernelFile = Kernel::Real;
    std::string KernelText;
    // How many bytes netstat.old can hold before the disk is full.
    std::optional<std::uint64_t> DiskRoom;
    std::vector<Fault> Faults;
    // The binary's address space (RLIMIT_AS), in bytes.
    std::optional<std::uint64_t> AddressSpace;
    Output Stdout = Output::File;
    // Run without privilege: as root, switch to unprivilegedUid(); an ordinary
    // user has none to give up.
    bool Unprivileged = false;
    mode_t Umask = 022;

    // Whether the run needs the supervisor to stand in for the kernel or the
    // file system.
    bool intercepted() const
    {
        return KernelFile != Kernel::Real || DiskRoom.has_value() || !Faults.empty();
    }
};

inline Scene withKernelText(const std::string &text)
{
    Scene scene;
    scene.KernelFile = Kernel::Text;
    scene.KernelText = text;
    return scene;
}

// The child's local time is 5 h 30 min ahead of UTC.
constexpr const char *kTz = "SVX-05:30";
constexpr long kTzOffsetSeconds = 5 * 3600 + 30 * 60;
constexpr uid_t kNobody = 65534;

// Who an Unprivileged run is: nobody when the tests run as root, otherwise
// the user running them.
uid_t unprivilegedUid();
gid_t unprivilegedGid();

struct Outcome {
    int Status = -1; // exit status; -1 when the child did not exit normally
    int Signal = 0;  // the signal that ended it, if one did
    std::string Out;
    std::string Err;
    std::time_t Start = 0; // wall clock before the start and after the end
    std::time_t End = 0;
};

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // A path in the working directory, or the directory itself.
    std::string work(const std::string &name = "") const;
    // The file a run's standard output goes to.
    std::string output() const;
    Outcome run(const Scene &scene = {}) const;

  private:
    std::string base_;
};

// Why a scene that stands in for the kernel or the file system cannot run
// here (what the kernel lacks); empty when it can. Asked of the kernel once.
const std::string &interceptionUnavailable();

// The command that runs a binary built for another machine (qemu-user with
// its options), one word a line; none for a native build. An emulator
// named without a directory is looked up on the tests' PATH, as ctest does:
// the runs themselves get no PATH.
std::vector<std::string> emulatorWords();

// Absolute path of a program on PATH, or empty.
std::string findProgram(const std::string &name);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);

// A test that cannot run here fails, saying why: a green run means every
// test ran. Only a run that asks for less (SORVEX_TESTS_REDUCED=1 in the
// environment) skips it instead, and the skip says what was left out.
bool reducedRun();
#define REQUIRE(unavailable)                                                                       \
    do {                                                                                           \
        const std::string why_ = (unavailable);                                                    \
        if (!why_.empty()) {                                                                       \
            if (reducedRun())                                                                      \
                GTEST_SKIP() << "left out (SORVEX_TESTS_REDUCED): " << why_;                       \
            FAIL() << why_ << " (SORVEX_TESTS_REDUCED=1 leaves such tests out knowingly)";         \
        }                                                                                          \
    } while (0)

// The run ended as a fatal failure should: exit status 1 and on standard
// error exactly one line, the local time of the run as "YYYY/MM/DD
// HH:MM:SS", a space and this error text; and, unless told what the run
// printed first, nothing on standard output.
void expectFatal(const Outcome &got, const std::string &error, const std::string &out = "");
