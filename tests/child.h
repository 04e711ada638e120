// Running a program from a test: the tests' one way of starting a child,
// for the binaries under test and for the tools that make their fixtures.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Child-side setup failures end the child with this status and the reason on
// its standard error, which the test then shows; supervise does the same.
constexpr int kSetupFailed = 125;

// In the child: says on standard error what failed, with errno's text, and
// ends it with kSetupFailed.
[[noreturn]] void setupFailed(const std::string &step);
// In the child: setupFailed(step) unless ok.
void check(bool ok, const std::string &step);

// The null-terminated array of C strings execve takes; words must outlive it.
std::vector<char *> execArray(std::vector<std::string> &words);

// Runs a program in a child that prepare() sets up first, and waits for it:
// its wait status, or -1 with errno set. The child only sets up and runs a
// program. _Fork skips the fork handlers and the C library's locks, which
// leave a forked child spinning under qemu-user's 32-bit x86 emulation.
int runChild(const std::vector<char *> &argv, char *const *envp,
             const std::function<void()> &prepare);
