// System-call helpers shared by the snapshot store and the report.
#pragma once

#include <cstddef>
#include <string_view>

// Owns an open file descriptor and closes it when it goes out of scope,
// unless close() has already done so and collected the result.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now: 0, or the error number of a failed close.
    int close();

  private:
    int fd_;
};

// open(2) with the rest of the call retried when a signal interrupts it.
int openRetrying(const char *path, int flags, unsigned mode = 0);

struct Written {
    std::size_t Count = 0; // bytes written
    int Err = 0;           // error number of the failing call, or 0
};

// Writes all of bytes, continuing after a partial write and retrying a call
// interrupted by a signal. Stops at the first error, or at a call that
// writes nothing: then Err is 0 and Count falls short.
Written writeAll(int fd, std::string_view bytes);
