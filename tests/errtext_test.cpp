/*
 * Checks errorText against strerror for errno 1 to 132, then against a table of fixed answers that
 * includes numbers with no text, which give "errno N".
 */
#include "errtext.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstring>
#include <string>

namespace {

// The held texts are glibc's English ones with the first letter lowered,
// unless the second is a capital too.
TEST(ErrorText, IsTheCLibrarysTextLowered)
{
    // strerror translates by LC_MESSAGES, and the expected texts are English.
    ASSERT_NE(std::setlocale(LC_MESSAGES, "C"), nullptr);
    for (int err = 1; err <= 132; ++err) {
        // The table below covers these three instead.
        if (err == 41 || err == 58 || err == 116)
            continue;
        std::string want = std::strerror(err);
        // The second letter decides: "Is a directory" loses its capital, "RFS specific error"
        // keeps it.
        if (want.size() < 2 || !std::isupper(static_cast<unsigned char>(want[1])))
            want[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(want[0])));
        EXPECT_EQ(errorText(err), want) << "errno " << err;
    }
}

TEST(ErrorText, SpecialNumbers)
{
    // 133 lies just past the loop's range, 0 just before it.
    const struct {
        int err;
        const char *want;
    } cases[] = {
        {2, "no such file or directory"},
        {21, "is a directory"},
        {28, "no space left on device"},
        {73, "RFS specific error"},
        {81, ".lib section in a.out corrupted"},
        {116, "stale NFS file handle"},
        {118, "not a XENIX named type file"},
        {41, "errno 41"},
        {58, "errno 58"},
        {133, "errno 133"},
        {4095, "errno 4095"},
        {0, "errno 0"},
        {-1, "errno -1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorText(c.err), c.want);
}

} // namespace
