// sorvex-history reads journal files as systemd writes them, through
// libsystemd, on every machine the suite runs on.
#include "journal.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <systemd/sd-journal.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A directory of the test's own, removed afterwards.
class History : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "sorvex-history.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string dir_;
};

TEST_F(History, AJournalFileWrittenHereReadsBack)
{
    REQUIRE(journalWriterMissing());
    const std::vector<std::pair<std::string, std::string>> run = {
        {"_HOSTNAME", "alpha"},
        {"SYSLOG_IDENTIFIER", "sorvex"},
        {"_SYSTEMD_UNIT", "sorvex.service"},
        {"_SYSTEMD_INVOCATION_ID", "00112233445566778899aabbccddeeff"}};
    auto with = [&](const std::string &message) {
        auto fields = run;
        fields.emplace_back("MESSAGE", message);
        return fields;
    };
    const std::string path = dir_ + "/alpha.journal";
    ASSERT_EQ(writeJournal(path, exportEntry(1765951200000000, with("Changes:")) +
                                     exportEntry(1765951200000100, with("TCP:ListenOverflows 3"))),
              "");

    sd_journal *journal = nullptr;
    const char *paths[] = {path.c_str(), nullptr};
    ASSERT_EQ(sd_journal_open_files(&journal, paths, 0), 0);
    std::vector<std::string> messages;
    SD_JOURNAL_FOREACH(journal)
    {
        const void *data = nullptr;
        size_t length = 0;
        if (sd_journal_get_data(journal, "MESSAGE", &data, &length) == 0)
            messages.emplace_back(static_cast<const char *>(data), length);
    }
    sd_journal_close(journal);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"MESSAGE=Changes:", "MESSAGE=TCP:ListenOverflows 3"}));
}

} // namespace
