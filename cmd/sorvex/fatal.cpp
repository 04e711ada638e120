/*
 * Ends the process with one error line: the overloads taking an error number build up the text and
 * hand it on to the first, which stamps, writes and exits.
 */
#include "fatal.h"

#include "errtext.h"
#include "io.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

// A 32-bit time_t ends in 2038; the build asks the C library for 64 bits.
static_assert(sizeof(std::time_t) >= 8, "time_t must be 64-bit: build with _TIME_BITS=64");

// Local time as "YYYY/MM/DD HH:MM:SS".
std::string timeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        return {};
    std::array<char, 64> stamp{};
    const std::size_t length =
        std::strftime(stamp.data(), stamp.size(), "%Y/%m/%d %H:%M:%S", &local);
    return {stamp.data(), length};
}

} // namespace

void fatal(const std::string &what)
{
    // Without a local time the stamp is empty and the line starts with the space.
    const std::string line = timeStamp() + " " + what + "\n";
    // A failed write changes nothing here: the exit status is 1 either way.
    static_cast<void>(writeAll(STDERR_FILENO, line));
    std::exit(1);
}

void fatal(const std::string &step, int err)
{
    fatal(step + ": " + errorText(err));
}

void fatal(const char *op, const char *path, int err)
{
    fatal(std::string(op) + " " + path, err);
}
