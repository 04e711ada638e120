/*
 * Makes journal files for tests by composing export text and handing it to systemd-journal-remote
 * as a child process. exportEntry returns one finished entry, so texts for several entries can
 * simply be joined before writeJournal takes them. writeJournal puts the text in a scratch file
 * beside the target, runs the writer on it and keeps what the writer printed for the error
 * message. Errors travel as strings, and an empty one means success.
 */
#include "journal.h"

#include "child.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Debian installs it outside PATH, under /lib/systemd or /usr/lib/systemd.
std::string journalWriter()
{
    for (const char *path :
         {"/usr/lib/systemd/systemd-journal-remote", "/lib/systemd/systemd-journal-remote"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

std::string journalWriterMissing()
{
    if (journalWriter().empty())
        return "systemd-journal-remote, from the package of that name, is not installed";
    return {};
}

std::string exportEntry(std::uint64_t realtimeUs,
                        const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string entry = "__REALTIME_TIMESTAMP=" + std::to_string(realtimeUs) + "\n";
    // The remainder stays below 10^12 microseconds, about 11.6 days: 1700000000000005 gives 5.
    entry += "__MONOTONIC_TIMESTAMP=" + std::to_string(realtimeUs % 1000000000000) + "\n";
    entry += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
    for (const auto &[name, value] : fields) {
        if (value.find('\n') == std::string::npos) {
            entry += name + "=" + value + "\n";
            continue;
        }
        // A value with a line feed in it: the name, a line feed, its length
        // as 64-bit little-endian, the value, and a line feed.
        entry += name + "\n";
        // Lowest byte first: a value of 300 bytes, 0x12c, gives 2c 01 and then six zero bytes.
        for (unsigned byte = 0; byte < 8; ++byte)
            entry += static_cast<char>((value.size() >> (8 * byte)) & 0xff);
        entry += value + "\n";
    }
    return entry + "\n";
}

std::string writeJournal(const std::string &path, const std::string &exportText)
{
    const std::string writer = journalWriter();
    if (writer.empty())
        return journalWriterMissing();
    const std::string input = path + ".export";
    const std::string said = path + ".said";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out << exportText;
        // Flushed and checked here, so that a failed write is reported before the writer runs on a
        // partial text.
        if (!out.flush())
            return "cannot write " + input;
    }
    std::vector<std::string> words = {writer, "--output=" + path, input};
    const int status = runChild(execArray(words), environ, [&] {
        // Both streams share one open file and its offset, so neither overwrites the other. The
        // copies dup2 makes stay open across exec, while err itself closes.
        const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        check(err >= 0 && ::dup2(err, STDOUT_FILENO) == STDOUT_FILENO &&
                  ::dup2(err, STDERR_FILENO) == STDERR_FILENO,
              "redirect to " + said);
    });
    const std::string told = slurp(said);
    std::error_code ignored;
    fs::remove(input, ignored);
    fs::remove(said, ignored);
    // The status is the raw wait status, so an exit code of 1 shows as 256. A clean exit without a
    // file at path counts as a failure too.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(path))
        return writer + " --output=" + path + " failed (wait status " + std::to_string(status) +
               "): " + told;
    return {};
}
