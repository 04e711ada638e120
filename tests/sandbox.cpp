#include "sandbox.h"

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

} // namespace

void enterPrivateMounts()
{
    std::string &reason = unavailableReason();
    if (::geteuid() != 0)
        reason = "needs root, to mount a private /proc and to switch uid";
    else if (::unshare(CLONE_NEWNS) != 0)
        reason = std::string("cannot create a mount namespace: ") + std::strerror(errno);
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        reason = std::string("cannot make mounts private: ") + std::strerror(errno);
    else
        reason.clear();
}

const std::string &privateMountsUnavailable()
{
    return unavailableReason();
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
    if (privateProc || scene.Uid != 0) {
        if (!privateMountsUnavailable().empty()) {
            ADD_FAILURE() << "this scene needs: " << privateMountsUnavailable();
            return {};
        }
    }

    std::vector<std::string> words = scene.Wrapper;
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
    const pid_t pid = ::fork();
    if (pid == 0) {
        redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
        redirect(STDOUT_FILENO, outPath, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(STDERR_FILENO, errPath, O_WRONLY | O_CREAT | O_TRUNC);
        if (privateProc)
            stageProc(scene, base_ + "/realproc");
        check(::chdir(work().c_str()) == 0, "chdir");
        ::umask(scene.Umask);
        if (scene.Uid != 0) {
            check(::setgroups(0, nullptr) == 0, "setgroups");
            check(::setgid(scene.Uid) == 0, "setgid");
            check(::setuid(scene.Uid) == 0, "setuid");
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
