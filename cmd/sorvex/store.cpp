#include "store.h"

#include "fatal.h"
#include "io.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kKernelPath = "/proc/net/netstat";
constexpr const char *kSnapshotPath = "netstat.old";

// The snapshot is never followed through a symbolic link, so whoever can
// write to the working directory cannot point a run at another file; and
// opening it does not wait for a peer should it be a FIFO.
constexpr int kSnapshotFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// procfs reports a size of 0; the kernel's text is a few KiB.
constexpr std::size_t kUnsizedCapacity = 8192;

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// A whole file in memory, or the step that failed to read it.
struct FileText {
    std::unique_ptr<char[], FreeDeleter> Bytes;
    std::size_t Size = 0;
    const char *FailedOp = nullptr; // "open" or "read"
    int Err = 0;

    std::string_view view() const { return {Bytes.get(), Size}; }
};

FileText failed(const char *op, int err)
{
    FileText text;
    text.FailedOp = op;
    text.Err = err;
    return text;
}

// Reads a file to its end into one buffer sized from fstat, one byte larger
// so that the read which finds the end needs no growth; a file whose size
// is unknown (procfs) or that grows meanwhile doubles the buffer.
FileText readWhole(const char *path, int flags)
{
    FileText text;
    const Fd in{openRetrying(path, O_RDONLY | flags)};
    if (!in.valid())
        return failed("open", errno);

    struct stat st = {};
    std::size_t capacity = kUnsizedCapacity;
    if (::fstat(in.get(), &st) == 0 && st.st_size > 0) {
        // A file larger than the address space (4 GiB on a 32-bit machine)
        // cannot be held; its size must not be cut down to a size_t.
        if (static_cast<std::uintmax_t>(st.st_size) >= SIZE_MAX)
            return failed("read", ENOMEM);
        capacity = static_cast<std::size_t>(st.st_size) + 1;
    }
    text.Bytes.reset(static_cast<char *>(std::malloc(capacity)));
    if (!text.Bytes)
        return failed("read", ENOMEM);

    for (;;) {
        if (text.Size == capacity) {
            char *grown = capacity > SIZE_MAX / 2
                              ? nullptr
                              : static_cast<char *>(std::realloc(text.Bytes.get(), capacity * 2));
            if (grown == nullptr)
                return failed("read", ENOMEM);
            static_cast<void>(text.Bytes.release());
            text.Bytes.reset(grown);
            capacity *= 2;
        }
        const ssize_t n = ::read(in.get(), text.Bytes.get() + text.Size, capacity - text.Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed("read", errno);
        if (n == 0)
            return text;
        text.Size += static_cast<std::size_t>(n);
    }
}

// Truncates and rewrites the snapshot in place, so an existing file keeps
// its owner and mode; a new one gets 0777 less the umask.
void saveSnapshot(std::string_view text)
{
    Fd out{openRetrying(kSnapshotPath, O_WRONLY | O_CREAT | O_TRUNC | kSnapshotFlags, 0777)};
    if (!out.valid())
        fatal("open", kSnapshotPath, errno);

    const Written written = writeAll(out.get(), text);
    // A failed write's file is still closed; its close error would only
    // hide the cause.
    const int closeErr = out.close();
    if (written.Err != 0)
        fatal("write", kSnapshotPath, written.Err);
    if (written.Count < text.size())
        fatal("short write");
    if (closeErr != 0)
        fatal("close", kSnapshotPath, closeErr);
}

} // namespace

std::optional<CounterSet> readOldNetstat()
{
    const FileText old = readWhole(kSnapshotPath, kSnapshotFlags);
    if (old.FailedOp != nullptr)
        return std::nullopt;
    return parseBuf(old.view());
}

CounterSet readNetstat()
{
    const FileText current = readWhole(kKernelPath, O_CLOEXEC);
    if (current.FailedOp != nullptr)
        fatal(current.FailedOp, kKernelPath, current.Err);
    saveSnapshot(current.view());
    return parseBuf(current.view());
}
