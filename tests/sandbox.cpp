#include "sandbox.h"

#include "sorvex_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string &unavailableReason()
{
    static std::string reason = "enterPrivateMounts() was not called";
    return reason;
}

// Child-side setup failures end the child with this status and the reason on
// its standard error, which the test then shows.
constexpr int kSetupFailed = 125;

[[noreturn]] void setupFailed(const std::string &step)
{
    const std::string line = "sandbox: " + step + ": " + std::strerror(errno) + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // nothing more can be said
    }
    ::_exit(kSetupFailed);
}

void check(bool ok, const std::string &step)
{
    if (!ok)
        setupFailed(step);
}

void writeOrDie(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    check(fd >= 0, "create " + path);
    check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
          "write " + path);
    ::close(fd);
}

// In the child: a /proc of our own, holding the kernel file the scene asks for.
void stageProc(const Scene &scene, const std::string &realProc)
{
    check(::unshare(CLONE_NEWNS) == 0, "unshare");
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    check(::mount("/proc", realProc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "bind /proc");
    check(::mount("sorvex-proc", "/proc", "tmpfs", 0, "mode=0755") == 0, "mount tmpfs on /proc");
    check(::symlink((realProc + "/self").c_str(), "/proc/self") == 0, "link /proc/self");
    const std::string pid = std::to_string(::getpid());
    check(::symlink((realProc + "/" + pid).c_str(), ("/proc/" + pid).c_str()) == 0,
          "link /proc/" + pid);
    check(::mkdir("/proc/net", 0755) == 0, "mkdir /proc/net");
    switch (scene.KernelFile) {
    case Kernel::Text:
        writeOrDie("/proc/net/netstat", scene.KernelText);
        break;
    case Kernel::Directory:
        check(::mkdir("/proc/net/netstat", 0755) == 0, "mkdir /proc/net/netstat");
        break;
    case Kernel::Missing:
    case Kernel::Real:
        break;
    }
}

// The null-terminated array of C strings execve takes; words must outlive it.
std::vector<char *> execArray(std::vector<std::string> &words)
{
    std::vector<char *> array;
    array.reserve(words.size() + 1);
    for (std::string &word : words)
        array.push_back(word.data());
    array.push_back(nullptr);
    return array;
}

void redirect(int fd, const std::string &path, int flags)
{
    const int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    check(opened >= 0 && ::dup2(opened, fd) == fd, "redirect to " + path);
    ::close(opened);
}

// Maps only this process's own uid and gid into the user namespace it has
// just entered: it keeps its capabilities there until it runs a program, and
// whatever it runs is that user, with none.
std::string mapOwnIds(uid_t uid, gid_t gid)
{
    const std::pair<const char *, std::string> maps[] = {
        {"/proc/self/setgroups", "deny"},
        {"/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"},
        {"/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"},
    };
    for (const auto &[path, text] : maps) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        const bool ok =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const std::string failure =
            ok ? "" : std::string("write ") + path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            return failure;
    }
    return {};
}

std::string readSysctl(const char *path)
{
    std::string value = readFile(path);
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// What to do about a kernel that refuses user namespaces to ordinary users.
std::string userNamespaceAdvice()
{
    if (readSysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return "AppArmor restricts them: sysctl -w kernel.apparmor_restrict_unprivileged_userns=0";
    if (readSysctl("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return "enable them with: sysctl -w kernel.unprivileged_userns_clone=1";
    if (readSysctl("/proc/sys/user/max_user_namespaces") == "0")
        return "enable them with: sysctl -w user.max_user_namespaces=15000";
    return "enable unprivileged user namespaces in the kernel (inside a chroot or a container "
           "they are refused), or run the tests as root";
}

std::string enterNamespaces()
{
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            return std::string("cannot create a mount namespace: ") + std::strerror(errno);
    } else {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            const int err = errno;
            // A process with threads cannot enter a user namespace; under
            // qemu-user the emulator's own threads make every test one.
            const std::string advice =
                err == EINVAL ? "this process has threads (qemu-user's, when emulated): run the "
                                "tests as root"
                              : userNamespaceAdvice();
            return std::string("the kernel refuses this user a user namespace (") +
                   std::strerror(err) + "), which the tests need for a private /proc and tmpfs; " +
                   advice;
        }
        if (std::string failed = mapOwnIds(uid, gid); !failed.empty())
            return "cannot map this user into its user namespace: " + failed;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make mounts private: ") + std::strerror(errno);
    return {};
}

// The command that runs a binary built for another machine (qemu-user with
// its options), one word per line; none for a native build.
std::vector<std::string> emulatorWords()
{
    std::vector<std::string> words;
    std::istringstream lines(SORVEX_EMULATOR);
    for (std::string word; std::getline(lines, word);)
        if (!word.empty())
            words.push_back(word);
    return words;
}

} // namespace

void enterPrivateMounts()
{
    unavailableReason() = enterNamespaces();
}

const std::string &privateMountsUnavailable()
{
    return unavailableReason();
}

std::string straceUnavailable()
{
    return findProgram("strace").empty() ? "strace is not installed (Debian: strace)" : "";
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
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        ADD_FAILURE() << "cannot write " << path;
}

Sandbox::Sandbox()
{
    std::string tmpl = (fs::temp_directory_path() / "sorvex-test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    base_ = tmpl;
    // Searchable by the unprivileged uid some runs switch to.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(base_ + "/work");
    fs::create_directory(base_ + "/realproc");
    fs::copy_file(SORVEX_BINARY, base_ + "/sorvex");
}

Sandbox::~Sandbox()
{
    if (mounted_)
        ::umount2(work().c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

std::string Sandbox::work(const std::string &name) const
{
    return name.empty() ? base_ + "/work" : base_ + "/work/" + name;
}

void Sandbox::mountWorkTmpfs(const std::string &options)
{
    ASSERT_EQ(privateMountsUnavailable(), "");
    ASSERT_EQ(::mount("sorvex-work", work().c_str(), "tmpfs", 0, options.c_str()), 0)
        << std::strerror(errno);
    mounted_ = true;
}

Outcome Sandbox::run(const Scene &scene) const
{
    const bool privateProc = scene.KernelFile != Kernel::Real;
    if (privateProc && !privateMountsUnavailable().empty()) {
        ADD_FAILURE() << "this scene needs: " << privateMountsUnavailable();
        return {};
    }
    const bool dropRoot = scene.Unprivileged && ::geteuid() == 0;

    std::vector<std::string> words = scene.Wrapper;
    const std::vector<std::string> emulator = emulatorWords();
    words.insert(words.end(), emulator.begin(), emulator.end());
    words.push_back(base_ + "/sorvex");
    const std::vector<char *> argv = execArray(words);

    std::vector<std::string> env = {std::string("TZ=") + kTz};
    if (const char *value = std::getenv("UBSAN_OPTIONS"))
        env.push_back(std::string("UBSAN_OPTIONS=") + value);
    const char *asanOptions = std::getenv("ASAN_OPTIONS");
    std::string asan = std::string("ASAN_OPTIONS=") + (asanOptions != nullptr ? asanOptions : "");
    // LeakSanitizer stops the process with ptrace, which a tracer already holds;
    // the later setting wins.
    if (!scene.Wrapper.empty())
        asan += ":detect_leaks=0";
    env.push_back(asan);
    const std::vector<char *> envp = execArray(env);

    const std::string outPath = base_ + "/stdout";
    const std::string errPath = base_ + "/stderr";
    Outcome got;
    got.Start = std::time(nullptr);
    // The child only sets up and runs a program. _Fork skips the fork
    // handlers and the C library's locks, which leave a forked child spinning
    // under qemu-user's 32-bit x86 emulation.
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        redirect(STDOUT_FILENO, outPath, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(STDERR_FILENO, errPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (privateProc)
            stageProc(scene, base_ + "/realproc");
        check(::chdir(work().c_str()) == 0, "chdir");
        ::umask(scene.Umask);
        if (dropRoot) {
            check(::setgroups(0, nullptr) == 0, "setgroups");
            check(::setgid(unprivilegedGid()) == 0, "setgid");
            check(::setuid(unprivilegedUid()) == 0, "setuid");
        }
        ::execve(argv[0], argv.data(), envp.data());
        setupFailed(std::string("exec ") + argv[0]);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot run the child: " << std::strerror(errno);
        return got;
    }
    got.End = std::time(nullptr);
    got.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    got.Out = readFile(outPath);
    got.Err = readFile(errPath);
    if (got.Status == kSetupFailed)
        ADD_FAILURE() << got.Err;
    return got;
}

void expectFatal(const Outcome &got, const std::string &error)
{
    EXPECT_EQ(got.Status, 1);
    EXPECT_EQ(got.Out, "");
    std::vector<std::string> lines;
    for (std::time_t t = got.Start; t <= got.End; ++t) {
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
