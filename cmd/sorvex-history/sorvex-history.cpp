// sorvex-history: what moved, when and where, from the reports that sorvex
// leaves in the journal. (A first stand-in: it only opens the local journal.)
#include <cstdio>
#include <cstring>
#include <systemd/sd-journal.h>

int main()
{
    sd_journal *journal = nullptr;
    if (const int err = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY); err < 0) {
        std::fprintf(stderr, "sorvex-history: the local journal: %s\n", std::strerror(-err));
        return 1;
    }
    sd_journal_close(journal);
    return 0;
}
