// Journal files for the tests, written from journal export text by
// systemd-journal-remote: real files, as a central host keeps them, made
// without root and without touching this machine's journal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What writing journal files here lacks ("systemd-journal-remote, from
// Debian's systemd-journal-remote, is not installed"), or "" when nothing.
std::string journalWriterMissing();

// One entry of export text: its time in microseconds since the epoch, then
// its fields, each NAME=value (or, for a value with a line feed in it, in
// export's binary form), and the empty line that ends it. The monotonic time and boot ID that every
// entry needs are made up from the time.
std::string exportEntry(std::uint64_t realtimeUs,
                        const std::vector<std::pair<std::string, std::string>> &fields);

// Writes the journal file path (its name must end in ".journal", and it must
// not exist) from export text. Returns "" or what went wrong, with what
// systemd-journal-remote said.
std::string writeJournal(const std::string &path, const std::string &exportText);
