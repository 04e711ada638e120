#include "store.h"

#include "fatal.h"
#include "io.h"
#include "parse.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kKernelPath = "/proc/net/netstat";
constexpr const char *kSnapshotPath = "netstat.old";

// The snapshot is never followed through a symbolic link, so whoever can
// write to the working directory cannot point a run at another file; and
// opening it does not wait for a peer should it be a FIFO.
constexpr int kSnapshotFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A comparison uses only the snapshot's first four lines. The kernel's are a
// few KiB; four lines that run past 1 MiB make a damaged snapshot, so that
// whatever netstat.old is (huge, sparse, endless) a run reads at most this.
constexpr std::size_t kSnapshotLines = 4;
constexpr std::size_t kSnapshotHeadLimit = std::size_t{1} << 20;

// procfs reports a size of 0. The kernel's text is 4 to 6 KiB: one page
// holds it on many kernels, and a larger one costs a doubling. The same
// page then serves the snapshot's first four lines, and is reused for the
// kernel's text once they are parsed; every page a run touches is a fault.
constexpr std::size_t kUnsizedCapacity = 4096;

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

// The text read from a file, or the step that failed to read it.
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

// True when fd has nothing more to read.
bool atEnd(int fd)
{
    char byte = 0;
    ssize_t n = 0;
    do
        n = ::read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    return n == 0;
}

// Where the text of `lines` whole lines ends in bytes, once it is there.
struct LineEnd {
    std::size_t Lines = 0; // 0: no limit, the whole file
    std::size_t Seen = 0;  // line ends found so far

    // Looks at bytes newly appended at text[from, size); the length of the
    // wanted lines when their last LF is among them.
    std::size_t find(const char *text, std::size_t from, std::size_t size)
    {
        while (Lines != 0 && from < size) {
            const void *lf = std::memchr(text + from, '\n', size - from);
            if (lf == nullptr)
                break;
            from = static_cast<std::size_t>(static_cast<const char *>(lf) - text) + 1;
            if (++Seen == Lines)
                return from;
        }
        return 0;
    }
};

// Reads a file from its start into one buffer: to its end, or, with lines
// set, only until the first `lines` lines are in (what else the last read
// brought is dropped). A whole regular file is sized from fstat, one byte
// larger so that the read which finds the end needs no growth; otherwise the
// buffer starts small and doubles. More than limit bytes fail with EFBIG.
FileText readText(const char *path, int flags, std::size_t lines, std::size_t limit)
{
    FileText text;
    const Fd in{openRetrying(path, O_RDONLY | flags)};
    if (!in.valid())
        return failed("open", errno);

    struct stat st = {};
    std::size_t capacity = kUnsizedCapacity;
    if (lines == 0 && ::fstat(in.get(), &st) == 0 && st.st_size > 0) {
        // A file larger than the address space (4 GiB on a 32-bit machine)
        // cannot be held; its size must not be cut down to a size_t.
        if (static_cast<std::uintmax_t>(st.st_size) >= SIZE_MAX)
            return failed("read", ENOMEM);
        capacity = static_cast<std::size_t>(st.st_size) + 1;
    }
    capacity = std::min(capacity, limit);
    text.Bytes.reset(static_cast<char *>(std::malloc(capacity)));
    if (!text.Bytes)
        return failed("read", ENOMEM);

    LineEnd end{lines};
    for (;;) {
        if (text.Size == capacity) {
            if (capacity == limit) {
                if (atEnd(in.get()))
                    return text;
                return failed("read", EFBIG);
            }
            const std::size_t larger = capacity > limit / 2 ? limit : capacity * 2;
            char *grown = static_cast<char *>(std::realloc(text.Bytes.get(), larger));
            if (grown == nullptr)
                return failed("read", ENOMEM);
            static_cast<void>(text.Bytes.release());
            text.Bytes.reset(grown);
            capacity = larger;
        }
        const ssize_t n = ::read(in.get(), text.Bytes.get() + text.Size, capacity - text.Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed("read", errno);
        if (n == 0)
            return text;
        const std::size_t from = text.Size;
        text.Size += static_cast<std::size_t>(n);
        if (const std::size_t headSize = end.find(text.Bytes.get(), from, text.Size)) {
            text.Size = headSize;
            return text;
        }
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
    const FileText old =
        readText(kSnapshotPath, kSnapshotFlags, kSnapshotLines, kSnapshotHeadLimit);
    if (old.FailedOp != nullptr)
        return std::nullopt;
    try {
        return parseBuf(old.view());
    } catch (const std::bad_alloc &) {
        // More counters than memory can hold: no snapshot, as for one that
        // cannot be read, rather than a run that ends in an abort.
        return std::nullopt;
    }
}

CounterSet readNetstat()
{
    const FileText current = readText(kKernelPath, O_CLOEXEC, 0, SIZE_MAX);
    if (current.FailedOp != nullptr)
        fatal(current.FailedOp, kKernelPath, current.Err);
    saveSnapshot(current.view());
    try {
        return parseBuf(current.view());
    } catch (const std::bad_alloc &) {
        fatal("parse", kKernelPath, ENOMEM);
    }
}
