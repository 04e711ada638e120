// Runs the built sorvex binary in a fresh working directory and collects
// what it printed and how it ended. A run can also see a kernel counters
// file of the test's choosing: the child gets a private mount namespace
// whose /proc is a tmpfs holding the fixture at net/netstat, with the real
// /proc bound aside and linked in as self and as the child's pid (the
// sanitizer runtimes read both). Root gets the mount namespace directly; an
// ordinary user gets it inside an unprivileged user namespace that maps only
// its own uid, so the binary still runs as that user, with no capabilities.
#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

enum class Kernel {
    Real,      // the running kernel's /proc/net/netstat
    Text,      // Scene::KernelText
    Missing,   // no /proc/net/netstat
    Directory, // a directory at /proc/net/netstat
};

struct Scene {
    Kernel KernelFile = Kernel::Real;
    std::string KernelText;
    // Run without privilege: as root, switch to unprivilegedUid(); an ordinary
    // user has none to give up.
    bool Unprivileged = false;
    mode_t Umask = 022;
    std::vector<std::string> Wrapper; // words before the binary (a tracer and its options)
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
    Outcome run(const Scene &scene = {}) const;
    // Replaces the working directory with a tmpfs mounted with these options
    // (for instance "size=16k"); needs privateMountsUnavailable() to be empty.
    void mountWorkTmpfs(const std::string &options);

  private:
    std::string base_;
    bool mounted_ = false;
};

// Why runs with a fixture kernel file or a tmpfs cannot happen here; empty
// when they can. Needs enterPrivateMounts() to have been called first.
const std::string &privateMountsUnavailable();
// Puts this test process in its own mount namespace (inside a user namespace
// of its own when not root), so that nothing it mounts outlives it; call
// once from main.
void enterPrivateMounts();

// Why strace cannot be used here; empty when it can.
std::string straceUnavailable();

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

// The run ended as a fatal failure should: nothing on standard output, exit
// status 1, and on standard error exactly one line, the local time of the
// run as "YYYY/MM/DD HH:MM:SS", a space and this error text.
void expectFatal(const Outcome &got, const std::string &error);
