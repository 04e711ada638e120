#include "io.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

Fd::~Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int Fd::close()
{
    // Linux releases the descriptor even when close fails, so it is never
    // retried; the error is the caller's to report.
    const int ret = ::close(fd_);
    fd_ = -1;
    return ret == 0 ? 0 : errno;
}

int openRetrying(const char *path, int flags, unsigned mode)
{
    int fd;
    do
        fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

Written writeAll(int fd, std::string_view bytes)
{
    Written w;
    while (w.Count < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + w.Count, bytes.size() - w.Count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            w.Err = errno;
            break;
        }
        if (n == 0)
            break;
        w.Count += static_cast<std::size_t>(n);
    }
    return w;
}
