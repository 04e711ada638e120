/*
 * Runs the program under test in a temporary directory and reports its output, exit status and
 * signal. Sandbox::run() turns a Scene into a supervise command line, prepares the child's
 * descriptors, directory and identity, then reads back the files the child wrote. Scenes that need
 * interception first ask interceptionUnavailable(), which tries the supervisor once and keeps the
 * answer. expectFatal() later uses the times taken around the run to work out which time stamps
 * its error line may carry.
 */
#include "sandbox.h"

#include "child.h"
#include "sorvex_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr fs::perms kSearchable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

// For the child, before it executes anything. The copy dup2() makes stays open across exec, while
// the descriptor opened here is closed; 0644 matters only when flags hold O_CREAT.
void redirect(int fd, const std::string &path, int flags)
{
    const int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    check(opened >= 0 && ::dup2(opened, fd) == fd, "redirect to " + path);
    ::close(opened);
}

} // namespace

std::vector<std::string> emulatorWords()
{
    std::vector<std::string> words;
    std::istringstream lines(SORVEX_EMULATOR);
    for (std::string word; std::getline(lines, word);)
        if (!word.empty())
            words.push_back(word);
    // A name with a slash is used as it stands, and so is a bare one that the search does not
    // find.
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        if (std::string found = findProgram(words[0]); !found.empty())
            words[0] = std::move(found);
    }
    return words;
}

namespace {

// A copy that whoever a run switches to may execute, whatever the umask
// the build had.
void copyExecutable(const std::string &from, const std::string &to)
{
    fs::copy_file(from, to);
    fs::permissions(to, kSearchable);
}

// Empty when supervise --check succeeds, otherwise the reason it gave on standard error, caught in
// a temporary file.
std::string askSupervisor()
{
    std::string path = (fs::temp_directory_path() / "sorvex-check.XXXXXX").string();
    // mkstemp() writes the chosen name over the X's, so path is the real file from here on.
    const int errFd = ::mkstemp(path.data());
    if (errFd < 0)
        return std::string("cannot make a temporary file: ") + std::strerror(errno);
    std::vector<std::string> words = {SORVEX_SUPERVISE, "--check"};
    const int status = runChild(execArray(words), environ, [&] { ::dup2(errFd, STDERR_FILENO); });
    ::close(errFd);
    std::string said = readFile(path);
    ::unlink(path.c_str());
    // The -1 of a child that could not be run is no wait status, so it is ruled out before the
    // macros look at it.
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    while (!said.empty() && said.back() == '\n')
        said.pop_back();
    // A failure without a message still needs a text, because callers read an empty string as
    // "available".
    return said.empty() ? "supervise --check failed with wait status " + std::to_string(status)
                        : said;
}

} // namespace

const std::string &interceptionUnavailable()
{
    // A local static is initialised on the first call only, so later scenes do not start the check
    // again.
    static const std::string reason = askSupervisor();
    return reason;
}

bool reducedRun()
{
    const char *reduced = std::getenv("SORVEX_TESTS_REDUCED");
    return reduced != nullptr && std::string(reduced) == "1";
}

uid_t unprivilegedUid()
{
    return ::geteuid() == 0 ? kNobody : ::geteuid();
}

gid_t unprivilegedGid()
{
    return ::geteuid() == 0 ? static_cast<gid_t>(kNobody) : ::getegid();
}

std::string findProgram(const std::string &name)
{
    const char *path = std::getenv("PATH");
    // An unset PATH falls back to the two usual directories. Empty entries are skipped below, and
    // the first executable match wins.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out a late write error while it can still be reported; an open that
    // failed shows up here too.
    if (!out.flush())
        ADD_FAILURE() << "cannot write " << path;
}

Sandbox::Sandbox()
{
    std::string tmpl = (fs::temp_directory_path() / "sorvex-test.XXXXXX").string();
    // mkdtemp() makes the directory with mode 0700, which would keep another uid out until the
    // permissions are widened.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    base_ = tmpl;
    // Searchable by the unprivileged uid some runs switch to, whatever the
    // umask of the tests.
    fs::permissions(base_, kSearchable);
    // The binaries, the kernel file and the captured output stay in base_, so the program's
    // working directory starts empty.
    fs::create_directory(work());
    fs::permissions(work(), kSearchable);
    copyExecutable(SORVEX_BINARY, base_ + "/sorvex");
    copyExecutable(SORVEX_SUPERVISE, base_ + "/supervise");
}

Sandbox::~Sandbox()
{
    // The overload with an error code does not throw on a failed removal, which would end the test
    // program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

std::string Sandbox::work(const std::string &name) const
{
    return name.empty() ? base_ + "/work" : base_ + "/work/" + name;
}

std::string Sandbox::output() const
{
    return base_ + "/stdout";
}

Outcome Sandbox::run(const Scene &scene) const
{
    if (scene.intercepted() && !interceptionUnavailable().empty()) {
        ADD_FAILURE() << "this scene needs: " << interceptionUnavailable();
        return {};
    }
    const bool dropRoot = scene.Unprivileged && ::geteuid() == 0;

    std::vector<std::string> words = {base_ + "/supervise"};
    const std::string kernel = base_ + "/kernel";
    std::error_code ignored;
    // An earlier run in this sandbox may have left a file or a directory here, and the next scene
    // may want the other kind.
    fs::remove_all(kernel, ignored);
    switch (scene.KernelFile) {
    case Kernel::Text:
        writeFile(kernel, scene.KernelText);
        fs::permissions(kernel,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        words.insert(words.end(), {"--kernel", kernel});
        break;
    case Kernel::Directory:
        fs::create_directory(kernel);
        fs::permissions(kernel, kSearchable);
        words.insert(words.end(), {"--kernel", kernel});
        break;
    case Kernel::Missing:
        words.emplace_back("--no-kernel");
        break;
    case Kernel::Real:
        break;
    }
    // The optional is tested for presence, not value, so a room of 0 bytes is passed on and means
    // a disk already full.
    if (scene.DiskRoom)
        words.insert(words.end(), {"--disk-room", std::to_string(*scene.DiskRoom)});
    for (const Fault &fault : scene.Faults) {
        const char *call = fault.On == Call::Read    ? "read"
                           : fault.On == Call::Write ? "write"
                                                     : "close";
        // The order is the one supervise reads: a second write to netstat.old failing with error
        // 28 becomes --fail write 28 2 netstat.old.
        words.insert(words.end(), {"--fail", call, std::to_string(fault.Err),
                                   std::to_string(fault.Nth), fault.Path});
    }
    if (scene.AddressSpace)
        words.insert(words.end(), {"--address-space", std::to_string(*scene.AddressSpace)});
    // Ends the supervisor's own options, so that those of the emulator are left to the emulator.
    words.emplace_back("--");
    const std::vector<std::string> emulator = emulatorWords();
    words.insert(words.end(), emulator.begin(), emulator.end());
    words.push_back(base_ + "/sorvex");
    const std::vector<char *> argv = execArray(words);

    // The environment is built from nothing: a fixed time zone and, if set, the sanitizer options.
    // Other settings of the tester do not reach the run.
    std::vector<std::string> env = {std::string("TZ=") + kTz};
    if (const char *value = std::getenv("UBSAN_OPTIONS"))
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    if (const char *value = std::getenv("ASAN_OPTIONS"))
        env.push_back(std::string("ASAN_OPTIONS=") + value);
    const std::vector<char *> envp = execArray(env);

    const std::string outPath = output();
    const std::string errPath = base_ + "/stderr";
    Outcome got;
    got.Start = std::time(nullptr);
    const int status = runChild(argv, envp.data(), [&] {
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        // Truncated in every run, even when standard output is replaced below, so Out cannot show
        // what an earlier run printed.
        redirect(STDOUT_FILENO, outPath, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(STDERR_FILENO, errPath, O_WRONLY | O_CREAT | O_TRUNC);
        check(::chdir(work().c_str()) == 0, "chdir");
        ::umask(scene.Umask);
        // Groups go first and the uid last, since after setuid() the process may no longer change
        // its groups. Both helpers ask geteuid(), which is still 0 when they are called.
        if (dropRoot) {
            check(::setgroups(0, nullptr) == 0, "setgroups");
            check(::setgid(unprivilegedGid()) == 0, "setgid");
            check(::setuid(unprivilegedUid()) == 0, "setuid");
        }
        if (scene.Stdout == Output::Full)
            redirect(STDOUT_FILENO, "/dev/full", O_WRONLY);
        if (scene.Stdout == Output::Closed)
            ::close(STDOUT_FILENO);
        if (scene.Stdout == Output::BrokenPipe) {
            int pipeFds[2];
            // The pipe is made in the child, so no other process holds its reading end. Once both
            // originals are closed, a write meets a pipe without a reader.
            check(::pipe(pipeFds) == 0 && ::dup2(pipeFds[1], STDOUT_FILENO) == STDOUT_FILENO,
                  "pipe");
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        }
    });
    if (status == -1) {
        ADD_FAILURE() << "cannot run the child: " << std::strerror(errno);
        return got;
    }
    got.End = std::time(nullptr);
    // A run killed by signal 11 gives Status -1 and Signal 11; one that exits with 1 gives Status
    // 1 and Signal 0.
    got.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    got.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    got.Out = readFile(outPath);
    got.Err = readFile(errPath);
    // What went wrong in the setup was written to the redirected standard error, so it is shown
    // from there.
    if (got.Status == kSetupFailed)
        ADD_FAILURE() << got.Err;
    return got;
}

void expectFatal(const Outcome &got, const std::string &error, const std::string &out)
{
    EXPECT_EQ(got.Status, 1);
    EXPECT_EQ(got.Signal, 0) << strsignal(got.Signal);
    EXPECT_EQ(got.Out, out);
    std::vector<std::string> lines;
    // The program may have stamped its line in any second of the run. Start 100 and End 101 give
    // two candidates, and one must equal the whole of standard error, newline included.
    for (std::time_t t = got.Start; t <= got.End; ++t) {
        // Adding the offset and converting as UTC gives the child's local time without touching
        // this process's time zone: t = 0 becomes 1970/01/01 05:30:00.
        const std::time_t local = t + kTzOffsetSeconds;
        std::tm tm{};
        char stamp[32];
        ::gmtime_r(&local, &tm);
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
        lines.push_back(std::string(stamp) + " " + error + "\n");
        if (got.Err == lines.back())
            return;
    }
    ADD_FAILURE() << "standard error:\n  " << testing::PrintToString(got.Err)
                  << "\nwanted one of:\n  " << testing::PrintToString(lines);
}
