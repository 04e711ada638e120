// Reading the journal through libsystemd's sd-journal: sorvex's entries in
// the window, from the local journal or from a central host's files, one
// host's files at a time, handed to a RunTracker.
#pragma once

#include "runs.h"
#include "times.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One host's journal files: a central host's NAME.journal and its archives.
struct HostFiles {
    std::string Host;
    std::vector<std::string> Paths;
};

// The host a journal file's name stands for: NAME for "NAME.journal", for
// an archive "NAME@SEQNUM-ID-SEQNUM-TIME.journal" and for a file put aside
// after a crash "NAME@TIME-RANDOM.journal~"; the name itself for any other.
std::string hostOfFile(std::string_view fileName);

// The journal files of the directories (each NAME.journal, NAME@*.journal
// and NAME@*.journal~ in it; not its subdirectories) and the files given,
// by host, in the order of the hosts' names. "" or an error line.
std::string findHostFiles(const std::vector<std::string> &directories,
                          const std::vector<std::string> &files, std::vector<HostFiles> &hosts);

// Opens each host's files once, to find a file that is not a journal, is
// cut off, or cannot be read, before anything is printed. "" or an error
// line naming the file.
std::string checkHostFiles(const std::vector<HostFiles> &hosts);

// What keeps this user from the system journal, where sorvex's services
// log: a line naming the file that cannot be read, or "". root is "" for
// this machine, or a tree that stands in for it.
std::string unreadableSystemJournal(const std::string &root = "");

// Feeds sorvex's entries from since to until (both included, as journalctl
// takes them) into the tracker, and the runs just before since that the
// tracker needs to know what the first reports in the window cover. Reads
// one host's files (their entries are that host's, whatever _HOSTNAME they
// claim), or with host null the local journal (where journald wrote
// _HOSTNAME itself). Does not call tracker.finish(). "" or an error line.
std::string readJournal(const HostFiles *host, std::optional<Usec> since, std::optional<Usec> until,
                        RunTracker &tracker);
