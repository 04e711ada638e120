// supervise: runs a program with a kernel counters file, a disk and failing
// system calls of the tests' choosing, with no privilege, namespace or mount.
//
//   supervise [--kernel FILE | --no-kernel] [--disk-room BYTES]
//             [--fail read|write|close ERRNO NTH PATH]... [--address-space BYTES]
//             -- PROGRAM [ARG...]
//   supervise --check
//
// The program runs under a seccomp filter that hands its opens of
// /proc/net/netstat, and with --disk-room or --fail its reads, writes and
// closes, to this process (seccomp user notification). An open of
// /proc/net/netstat gets a fresh descriptor of FILE (a text, or a
// directory), or fails with ENOENT under --no-kernel. Writes to netstat.old
// in the working directory are made here, against a quota: bytes land up to
// BYTES, the write that crosses it is short, and the next fails with ENOSPC,
// as on a full file system. --fail makes a call on a descriptor of PATH
// (relative to the working directory, or absolute) fail with ERRNO without
// being made, or, with ERRNO 0, return 0 having done nothing: the NTH such
// call on that file, counting from 1, or every one with NTH 0. Every other
// call goes on untouched. --address-space sets RLIMIT_AS for the program
// alone. Without --kernel, --no-kernel, --disk-room or --fail the program is
// simply run. Either way it dumps no core, should it crash.
//
// Built for the machine the tests run on, also in a cross build: under
// qemu-user the system calls to intercept are the emulator's.
//
// Exit status: the program's (a program killed by a signal kills this with
// it), or 125 with a line on standard error when the supervision cannot be
// set up. --check tries the kernel's support once and says what is missing.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSetupFailed = 125;
constexpr std::string_view kKernelPath = "/proc/net/netstat";
constexpr const char *kSnapshotPath = "netstat.old";
constexpr const char *kKernelNeeded =
    "the end-to-end tests need Linux 5.14 or later (seccomp user notification with "
    "SECCOMP_ADDFD_FLAG_SEND)";

// The system calls to intercept, by the ABI a process calls them in: the
// build machine's own, and the 32-bit one its kernel also runs.
// The calls on a file that can be made to fail.
enum class Call { Read, Write, Close };

struct Abi {
    std::uint32_t Arch;
    int Openat;
    int Read;
    int Write;
    int Close;

    std::optional<Call> fileCall(int nr) const
    {
        if (nr == Read)
            return Call::Read;
        if (nr == Write)
            return Call::Write;
        if (nr == Close)
            return Call::Close;
        return std::nullopt;
    }
};

#define NATIVE_CALLS __NR_openat, __NR_read, __NR_write, __NR_close
constexpr Abi kAbis[] = {
#if defined(__x86_64__) && !defined(__ILP32__)
    {AUDIT_ARCH_X86_64, NATIVE_CALLS},
    {AUDIT_ARCH_I386, 295, 3, 4, 6},
#elif defined(__i386__)
    {AUDIT_ARCH_I386, NATIVE_CALLS},
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
    {AUDIT_ARCH_AARCH64, NATIVE_CALLS},
    {AUDIT_ARCH_ARM, 322, 3, 4, 6},
#elif defined(__arm__) && !defined(__ARMEB__)
    {AUDIT_ARCH_ARM, NATIVE_CALLS},
#elif defined(__s390x__)
    {AUDIT_ARCH_S390X, NATIVE_CALLS},
#elif defined(__riscv) && __riscv_xlen == 64
    {AUDIT_ARCH_RISCV64, NATIVE_CALLS},
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    {AUDIT_ARCH_PPC64LE, NATIVE_CALLS},
#elif defined(__powerpc64__)
    {AUDIT_ARCH_PPC64, NATIVE_CALLS},
#else
#error "supervise: add this machine's audit architecture"
#endif
};
#undef NATIVE_CALLS

const Abi *abiOf(std::uint32_t arch)
{
    for (const Abi &abi : kAbis)
        if (abi.Arch == arch)
            return &abi;
    return nullptr;
}

// A call on one file that fails, or makes no progress, in place of being made.
struct Fault {
    Call On;
    int Err;           // its error number; 0: it returns 0
    std::uint64_t Nth; // only the Nth such call on the file; 0: every one
    std::string Path;
    std::uint64_t Seen = 0; // such calls so far
};

struct Options {
    std::optional<std::string> Kernel; // the file to hand out as /proc/net/netstat
    bool NoKernel = false;
    std::optional<std::uint64_t> DiskRoom;
    std::vector<Fault> Faults;
    std::optional<rlim_t> AddressSpace;
    bool Check = false;
    char **Program = nullptr;

    // Whether reads, writes and closes go through this process too.
    bool watchesFiles() const { return DiskRoom || !Faults.empty(); }
    bool intercepts() const { return Kernel || NoKernel || watchesFiles(); }
};

[[noreturn]] void setupFailed(const std::string &what)
{
    const std::string line = "supervise: " + what + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // nothing more can be said
    }
    ::_exit(kSetupFailed);
}

[[noreturn]] void systemFailed(const std::string &what)
{
    setupFailed(what + ": " + std::strerror(errno));
}

[[noreturn]] void usage()
{
    setupFailed("usage: supervise [--kernel FILE | --no-kernel] [--disk-room BYTES] "
                "[--fail read|write|close ERRNO NTH PATH]... [--address-space BYTES] "
                "-- PROGRAM [ARG...] | --check");
}

std::uint64_t number(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        usage();
    return value;
}

// CALL ERRNO NTH PATH, the words after --fail.
Fault fault(char **words)
{
    for (int i = 0; i < 4; ++i)
        if (words[i] == nullptr)
            usage();
    const std::string_view call = words[0];
    Fault fault{Call::Read, static_cast<int>(number(words[1])), number(words[2]), words[3]};
    if (call == "write")
        fault.On = Call::Write;
    else if (call == "close")
        fault.On = Call::Close;
    else if (call != "read")
        usage();
    return fault;
}

Options parseOptions(char **argv)
{
    Options options;
    for (char **arg = argv + 1; *arg != nullptr; ++arg) {
        const std::string_view word = *arg;
        if (word == "--") {
            options.Program = arg + 1;
            break;
        }
        if (word == "--check") {
            options.Check = true;
        } else if (word == "--no-kernel") {
            options.NoKernel = true;
        } else if (arg[1] == nullptr) {
            usage();
        } else if (word == "--kernel") {
            options.Kernel = *++arg;
        } else if (word == "--disk-room") {
            options.DiskRoom = number(*++arg);
        } else if (word == "--fail") {
            options.Faults.push_back(fault(arg + 1));
            arg += 4;
        } else if (word == "--address-space") {
            options.AddressSpace = static_cast<rlim_t>(number(*++arg));
        } else {
            usage();
        }
    }
    if (!options.Check && (options.Program == nullptr || *options.Program == nullptr))
        usage();
    return options;
}

void limit(int resource, rlim_t value, const char *name)
{
    const rlimit limit = {value, value};
    if (::setrlimit(resource, &limit) != 0)
        systemFailed(std::string("setrlimit ") + name);
}

// In the program's process, just before it runs.
[[noreturn]] void runProgram(const Options &options)
{
    limit(RLIMIT_CORE, 0, "RLIMIT_CORE");
    if (options.AddressSpace)
        limit(RLIMIT_AS, *options.AddressSpace, "RLIMIT_AS");
    ::execvp(options.Program[0], options.Program);
    systemFailed(std::string("exec ") + options.Program[0]);
}

// Notifies this process of openat, and of read, write and close when files
// are watched; a process in any other ABI is killed rather than left
// unsupervised.
std::vector<sock_filter> filterFor(bool files)
{
    std::vector<sock_filter> program;
    const auto load = [&](std::uint32_t offset) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    };
    const auto ret = [&](std::uint32_t action) {
        program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    };
    const auto notifyWhen = [&](int nr) {
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
        ret(SECCOMP_RET_USER_NOTIF);
    };
    for (const Abi &abi : kAbis) {
        load(offsetof(seccomp_data, arch));
        // Past this ABI's checks to the next one's.
        const auto skip = static_cast<std::uint8_t>(files ? 10 : 4);
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, abi.Arch, 0, skip));
        load(offsetof(seccomp_data, nr));
        notifyWhen(abi.Openat);
        if (files) {
            notifyWhen(abi.Read);
            notifyWhen(abi.Write);
            notifyWhen(abi.Close);
        }
        ret(SECCOMP_RET_ALLOW);
    }
    ret(SECCOMP_RET_KILL_PROCESS);
    return program;
}

// In the child: installs the filter and hands its listener over the socket.
void installFilter(int socket, bool files)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        systemFailed("prctl PR_SET_NO_NEW_PRIVS");
    std::vector<sock_filter> filter = filterFor(files);
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    const long listener =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0)
        setupFailed(std::string("seccomp SECCOMP_FILTER_FLAG_NEW_LISTENER: ") +
                    std::strerror(errno) + "; " + kKernelNeeded);

    const int fd = static_cast<int>(listener);
    char byte = 0;
    iovec iov = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (::sendmsg(socket, &message, 0) != 1)
        systemFailed("send the listener");
    ::close(fd);
    ::close(socket);
}

// The listener, or -1 when the child ended before sending one.
int receiveListener(int socket)
{
    char byte = 0;
    iovec iov = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Reads another process's memory; fewer bytes than asked where it ends.
std::size_t readMemory(pid_t pid, std::uint64_t address, char *into, std::size_t size)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int mem = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return 0;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(mem, into + done, size - done, static_cast<off_t>(address + done));
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(mem);
    return done;
}

// A NUL-terminated path in another process, read a page at a time so that
// one ending before an unmapped page is still read whole.
std::string readPath(pid_t pid, std::uint64_t address)
{
    constexpr std::size_t kPage = 4096;
    std::string path;
    char chunk[kPage];
    while (path.size() < kPage) {
        const std::size_t want = kPage - static_cast<std::size_t>(address % kPage);
        const std::size_t got = readMemory(pid, address, chunk, want);
        const auto *nul = static_cast<const char *>(std::memchr(chunk, '\0', got));
        if (nul != nullptr)
            return path.append(chunk, static_cast<std::size_t>(nul - chunk));
        if (got < want)
            return {};
        path.append(chunk, got);
        address += got;
    }
    return {};
}

struct Supervisor {
    Options &Opts; // its faults count the calls they see
    int Listener;
    seccomp_notif_sizes Sizes;

    // True while the notification still stands: its caller has not died or
    // been interrupted, so what was read from its memory is what it passed.
    bool stillValid(std::uint64_t id) const
    {
        return ::ioctl(Listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
    }

    void answer(seccomp_notif_resp *resp) const
    {
        if (::ioctl(Listener, SECCOMP_IOCTL_NOTIF_SEND, resp) != 0 && errno != ENOENT)
            systemFailed("SECCOMP_IOCTL_NOTIF_SEND");
    }

    // Completes the open with a descriptor of the stand-in file.
    void handOut(const seccomp_notif &req, seccomp_notif_resp *resp) const
    {
        const int fd = ::open(Opts.Kernel->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            resp->error = -errno;
            return answer(resp);
        }
        seccomp_notif_addfd addfd = {};
        addfd.id = req.id;
        addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
        addfd.srcfd = static_cast<std::uint32_t>(fd);
        addfd.newfd_flags = static_cast<std::uint32_t>(req.data.args[2] & O_CLOEXEC);
        const int sent = ::ioctl(Listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
        const int err = errno;
        ::close(fd);
        if (sent < 0 && err != ENOENT) {
            resp->error = -ENOSYS;
            answer(resp);
            errno = err;
            systemFailed(std::string("SECCOMP_IOCTL_NOTIF_ADDFD with SECCOMP_ADDFD_FLAG_SEND; ") +
                         kKernelNeeded);
        }
    }

    void onOpenat(const seccomp_notif &req, seccomp_notif_resp *resp) const
    {
        const std::string path = readPath(static_cast<pid_t>(req.pid), req.data.args[1]);
        if (path != kKernelPath || !(Opts.Kernel || Opts.NoKernel) || !stillValid(req.id))
            return answer(resp);
        resp->flags = 0;
        if (Opts.NoKernel) {
            resp->error = -ENOENT;
            return answer(resp);
        }
        handOut(req, resp);
    }

    // A copy of the caller's descriptor, or -1 when it has none by that number.
    static int callerDescriptor(pid_t pid, int fd)
    {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0)
            return -1;
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        ::close(pidfd);
        return copy;
    }

    // Whether an open file is the one at path now.
    static bool isFile(const struct stat &file, const std::string &path)
    {
        struct stat named = {};
        return ::stat(path.c_str(), &named) == 0 && file.st_dev == named.st_dev &&
               file.st_ino == named.st_ino;
    }

    // The fault this call meets, if one does; counts the call for each fault
    // on its file.
    Fault *faultFor(Call call, const struct stat &file)
    {
        Fault *met = nullptr;
        for (Fault &fault : Opts.Faults) {
            if (fault.On != call || !isFile(file, fault.Path))
                continue;
            ++fault.Seen;
            if (met == nullptr && (fault.Nth == 0 || fault.Nth == fault.Seen))
                met = &fault;
        }
        return met;
    }

    // Makes the caller's write to netstat.old here, through a copy of its
    // descriptor (so that its file offset moves too), up to the room left.
    void writeWithin(int file, const seccomp_notif &req, seccomp_notif_resp *resp) const
    {
        const auto pid = static_cast<pid_t>(req.pid);
        const off_t offset = ::lseek(file, 0, SEEK_CUR);
        const std::uint64_t used = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
        const std::uint64_t room = *Opts.DiskRoom > used ? *Opts.DiskRoom - used : 0;
        const std::uint64_t size = std::min<std::uint64_t>(req.data.args[2], room);
        std::vector<char> bytes(static_cast<std::size_t>(size));
        const std::size_t got = readMemory(pid, req.data.args[1], bytes.data(), bytes.size());
        resp->flags = 0;
        if (!stillValid(req.id)) {
            resp->error = -EINTR;
        } else if (req.data.args[2] > 0 && room == 0) {
            resp->error = -ENOSPC;
        } else if (got < bytes.size()) {
            resp->error = -EFAULT;
        } else {
            const ssize_t n = ::write(file, bytes.data(), bytes.size());
            if (n < 0)
                resp->error = -errno;
            else
                resp->val = n;
        }
    }

    // A read, write or close: failed as a fault says, made against the
    // disk's room when it writes netstat.old, or left to go on.
    void onFileCall(Call call, const seccomp_notif &req, seccomp_notif_resp *resp)
    {
        const int file =
            callerDescriptor(static_cast<pid_t>(req.pid), static_cast<int>(req.data.args[0]));
        struct stat st = {};
        if (file < 0 || ::fstat(file, &st) != 0) {
            if (file >= 0)
                ::close(file);
            return answer(resp);
        }
        if (const Fault *fault = faultFor(call, st)) {
            resp->flags = 0;
            resp->error = -fault->Err;
        } else if (call == Call::Write && Opts.DiskRoom && isFile(st, kSnapshotPath)) {
            writeWithin(file, req, resp);
        }
        ::close(file);
        answer(resp);
    }

    void serveOne()
    {
        std::vector<char> reqBuffer(
            std::max<std::size_t>(Sizes.seccomp_notif, sizeof(seccomp_notif)));
        std::vector<char> respBuffer(
            std::max<std::size_t>(Sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
        auto *req = reinterpret_cast<seccomp_notif *>(reqBuffer.data());
        auto *resp = reinterpret_cast<seccomp_notif_resp *>(respBuffer.data());
        if (::ioctl(Listener, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
            if (errno == ENOENT || errno == EINTR) // the caller went away
                return;
            systemFailed("SECCOMP_IOCTL_NOTIF_RECV");
        }
        resp->id = req->id;
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        const Abi *abi = abiOf(req->data.arch);
        if (abi == nullptr)
            return answer(resp);
        if (req->data.nr == abi->Openat)
            return onOpenat(*req, resp);
        if (const std::optional<Call> call = abi->fileCall(req->data.nr))
            return onFileCall(*call, *req, resp);
        answer(resp);
    }

    // Until every process under the filter has ended.
    void serve()
    {
        for (;;) {
            pollfd ready = {Listener, POLLIN, 0};
            if (::poll(&ready, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                systemFailed("poll");
            }
            if ((ready.revents & POLLIN) != 0)
                serveOne();
            else if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                return;
        }
    }
};

// Ends this process as the program ended.
[[noreturn]] void endAs(int status)
{
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    const rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

// Runs child() under the filter, serving it until it ends; its wait status.
template <typename Child> int supervise(Options &options, Child child)
{
    seccomp_notif_sizes sizes = {};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        setupFailed(std::string("seccomp SECCOMP_GET_NOTIF_SIZES: ") + std::strerror(errno) + "; " +
                    kKernelNeeded);
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        systemFailed("socketpair");
    const pid_t pid = ::fork();
    if (pid < 0)
        systemFailed("fork");
    if (pid == 0) {
        ::close(sockets[0]);
        installFilter(sockets[1], options.watchesFiles());
        child();
    }
    ::close(sockets[1]);
    const int listener = receiveListener(sockets[0]);
    ::close(sockets[0]);
    if (listener >= 0) {
        Supervisor supervisor{options, listener, sizes};
        supervisor.serve();
        ::close(listener);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            systemFailed("waitpid");
    return status;
}

// Hands /dev/null out as the kernel file to a child that opens it.
[[noreturn]] void check()
{
    Options options;
    options.Kernel = "/dev/null";
    const int status = supervise(options, [] {
        const int fd = ::open(std::string(kKernelPath).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat got = {};
        struct stat want = {};
        const bool handedOut = fd >= 0 && ::fstat(fd, &got) == 0 &&
                               ::stat("/dev/null", &want) == 0 && got.st_rdev == want.st_rdev;
        ::_exit(handedOut ? 0 : 1);
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailed)
        ::_exit(kSetupFailed); // it said why
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        setupFailed(std::string("an open of /proc/net/netstat was not handed the stand-in; ") +
                    kKernelNeeded);
    ::_exit(0);
}

} // namespace

int main(int, char **argv)
{
    Options options = parseOptions(argv);
    if (options.Check)
        check();
    if (!options.intercepts())
        runProgram(options);
    endAs(supervise(options, [&] { runProgram(options); }));
}
