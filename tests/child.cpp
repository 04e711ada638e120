/*
 * Forks a child that runs the caller's setup and then execs, while the parent waits and returns
 * the raw wait status.
 */
#include "child.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

void setupFailed(const std::string &step)
{
    const std::string line = "sandbox: " + step + ": " + std::strerror(errno) + "\n";
    // Goes straight to the descriptor, since _exit flushes no stdio buffers.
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

std::vector<char *> execArray(std::vector<std::string> &words)
{
    std::vector<char *> array;
    array.reserve(words.size() + 1);
    for (std::string &word : words)
        array.push_back(word.data());
    array.push_back(nullptr);
    return array;
}

int runChild(const std::vector<char *> &argv, char *const *envp,
             const std::function<void()> &prepare)
{
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        prepare();
        ::execve(argv[0], argv.data(), envp);
        // Reached only when execve fails.
        setupFailed(std::string("exec ") + argv[0]);
    }
    int status = 0;
    // Testing pid first matters: after a failed fork, waitpid(-1) would wait for any other child.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return status;
}
