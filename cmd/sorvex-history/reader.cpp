/*
 * Finds journal files, groups them by host and feeds sorvex's entries to a RunTracker through
 * sd-journal. findHostFiles builds the groups that checkHostFiles tries to open and readJournal
 * reads; with no group, readJournal takes the local system journal, whose access
 * unreadableSystemJournal can test. When a start time is given, reading begins earlier than that,
 * at the point contextStart finds, so that the tracker has already seen the runs before the
 * window. The functions that can fail return a message for the user, and an empty string means
 * that nothing was wrong.
 */
#include "reader.h"

#include "errtext.h"
#include "io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace {

// Matches are whole "FIELD=value" strings, so this one selects entries whose identifier is exactly
// sorvex.
constexpr std::string_view kIdentifierMatch = "SYSLOG_IDENTIFIER=sorvex";
constexpr std::string_view kJournal = ".journal";
constexpr std::string_view kJournalAside = ".journal~";

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Takes a positive error number. sd-journal returns negative ones, so its callers negate them
// first.
std::string failure(const std::string &what, int err)
{
    return "sorvex-history: " + what + ": " + errorText(err);
}

struct JournalCloser {
    void operator()(sd_journal *journal) const { sd_journal_close(journal); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

// Opens files together: 0, or the negative error number.
int openFiles(const std::vector<std::string> &paths, Journal &journal)
{
    // One element more than there are paths: the null left at the end is how sd_journal_open_files
    // knows where the list stops.
    std::vector<const char *> array(paths.size() + 1, nullptr);
    std::transform(paths.begin(), paths.end(), array.begin(),
                   [](const std::string &path) { return path.c_str(); });
    sd_journal *opened = nullptr;
    const int r = sd_journal_open_files(&opened, array.data(), 0);
    // Closes whatever journal held before. After a failure it holds nothing.
    journal.reset(r < 0 ? nullptr : opened);
    return r;
}

// Why one file does not open as a journal, in words.
std::string whyNotAJournal(const std::string &path, int err)
{
    // Other errors, such as a missing file or a refused permission, already explain themselves and
    // keep the system's text.
    if (err != ENODATA && err != EBADMSG && err != EPROTONOSUPPORT)
        return failure(path, err);
    // sd-journal says ENODATA both for a file of something else and for a
    // journal cut off before its end: the journal's signature tells them
    // apart.
    char signature[8] = {};
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const Fd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const bool signed_ = fd.valid() && ::read(fd.get(), signature, sizeof signature) == 8 &&
                         std::string_view(signature, 8) == "LPKSHHRH";
    return "sorvex-history: " + path +
           (signed_ ? ": a journal file, but cut off or damaged" : ": not a journal file");
}

// The fields of the current entry that a run needs, read in one pass over it.
struct Fields {
    std::string Unit, Invocation, Message, Hostname;
};

// Clears all four strings first, because the same Fields serves entry after entry and a field the
// current entry lacks must read as empty. The host name is looked for only when asked.
void readFields(sd_journal *journal, Fields &fields, bool hostname)
{
    fields.Unit.clear();
    fields.Invocation.clear();
    fields.Message.clear();
    fields.Hostname.clear();
    const void *data = nullptr;
    std::size_t length = 0;
    sd_journal_restart_data(journal);
    while (sd_journal_enumerate_data(journal, &data, &length) > 0) {
        const std::string_view field(static_cast<const char *>(data), length);
        auto take = [&](std::string_view name, std::string &into) {
            // The = must come right after the name: for "MESSAGE_ID=..." the character at index 7
            // is an underscore, so it is not taken for MESSAGE.
            if (field.size() > name.size() && field[name.size()] == '=' &&
                field.substr(0, name.size()) == name) {
                // Copied, because sd-journal's pointer does not outlast the next step of the
                // enumeration.
                into.assign(field.substr(name.size() + 1));
                return true;
            }
            return false;
        };
        // The || stops at the first name that fits, so a field is not compared with the remaining
        // ones.
        static_cast<void>(take("MESSAGE", fields.Message) || take("_SYSTEMD_UNIT", fields.Unit) ||
                          take("_SYSTEMD_INVOCATION_ID", fields.Invocation) ||
                          (hostname && take("_HOSTNAME", fields.Hostname)));
    }
}

Usec timeOf(sd_journal *journal)
{
    std::uint64_t time = 0;
    // An entry whose time cannot be read counts as time 0, the earliest there is.
    if (sd_journal_get_realtime_usec(journal, &time) < 0)
        return 0;
    // A forged time past what a signed count holds is taken as that far.
    constexpr Usec kLatest = std::numeric_limits<Usec>::max();
    return time > static_cast<std::uint64_t>(kLatest) ? kLatest : static_cast<Usec>(time);
}

// Where to begin reading so that the tracker knows each unit's runs just
// before `since`: for each sorvex unit in the files, back from since, the run
// in progress and enough runs before it for the usual interval.
int contextStart(sd_journal *journal, Usec since, Usec &start)
{
    std::vector<std::string> units;
    int r = sd_journal_query_unique(journal, "_SYSTEMD_UNIT");
    if (r < 0)
        return r;
    const void *data = nullptr;
    std::size_t length = 0;
    SD_JOURNAL_FOREACH_UNIQUE(journal, data, length)
    {
        const std::string_view field(static_cast<const char *>(data), length);
        constexpr std::string_view kName = "_SYSTEMD_UNIT=";
        // Keeps the whole "_SYSTEMD_UNIT=..." string, since that is the form sd_journal_add_match
        // needs below. Units of other programs are dropped by namespaceOfUnit.
        if (field.substr(0, kName.size()) == kName && namespaceOfUnit(field.substr(kName.size())))
            units.emplace_back(field);
    }
    // N intervals lie between N + 1 runs, and the run in progress is one more.
    constexpr std::size_t kRuns = RunTracker::kIntervalsKept + 2;
    Fields fields;
    start = since;
    for (const std::string &unit : units) {
        // Matches on different fields must all hold, but two on the same field are alternatives.
        // Without this flush, the previous unit's entries would be counted along with this unit's.
        sd_journal_flush_matches(journal);
        if ((r = sd_journal_add_match(journal, kIdentifierMatch.data(), kIdentifierMatch.size())) <
                0 ||
            (r = sd_journal_add_match(journal, unit.data(), unit.size())) < 0 ||
            (r = sd_journal_seek_realtime_usec(journal, static_cast<std::uint64_t>(since))) < 0)
            return r;
        std::size_t runs = 0;
        // True at first, so the newest entry before since opens run 1 whatever its invocation is.
        bool boundary = true;
        std::string invocation;
        while ((r = sd_journal_previous(journal)) > 0) {
            const Usec time = timeOf(journal);
            if (time >= since)
                continue;
            readFields(journal, fields, false);
            // Going back, a new run shows either as a change of invocation or, for entries without
            // one, by the boundary that the later entry left behind.
            if (boundary || fields.Invocation != invocation)
                ++runs;
            // Leaves before start is moved, so the entry that opens one run too many is not
            // included and start stays at the earliest entry of the oldest run wanted.
            if (runs > kRuns)
                break;
            // Going back, a line that begins a run ends the one before it.
            boundary = fields.Invocation.empty() &&
                       (fields.Message == kReportHeader || fields.Message == kFirstRunLine);
            invocation = fields.Invocation;
            // One start serves all units, so it is the earliest that any of them needs. With no
            // earlier entries it stays at since.
            start = std::min(start, time);
        }
        if (r < 0)
            return r;
    }
    // Leaves the journal without matches, so that readJournal can set its own for all units
    // together.
    sd_journal_flush_matches(journal);
    return 0;
}

} // namespace

// "web1.journal" and "web1@00ab-01.journal~" both give "web1". A name with neither suffix comes
// back unchanged.
std::string hostOfFile(std::string_view name)
{
    std::string_view stem = name;
    if (endsWith(stem, kJournal))
        stem.remove_suffix(kJournal.size());
    else if (endsWith(stem, kJournalAside))
        stem.remove_suffix(kJournalAside.size());
    else
        return std::string(name);
    // An archive's or a set-aside file's name adds "@" and hexadecimal
    // numbers joined by "-" to the host's.
    const std::size_t at = stem.rfind('@');
    if (at != std::string_view::npos && at > 0 && at + 1 < stem.size() &&
        stem.find_first_not_of("0123456789abcdef-", at + 1) == std::string_view::npos)
        stem = stem.substr(0, at);
    return std::string(stem);
}

std::string findHostFiles(const std::vector<std::string> &directories,
                          const std::vector<std::string> &files, std::vector<HostFiles> &hosts)
{
    // Files of one host found in several directories, or given one by one, come together under its
    // name, and the map hands the hosts on in name order.
    std::map<std::string, std::vector<std::string>> byHost;
    for (const std::string &directory : directories) {
        const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(directory.c_str()), ::closedir);
        if (!dir)
            return failure(directory, errno);
        std::size_t found = 0;
        errno = 0;
        while (const dirent *entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            struct stat st = {};
            if ((!endsWith(name, kJournal) && !endsWith(name, kJournalAside)) ||
                ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
                continue;
            std::string path = directory;
            if (path.empty() || path.back() != '/')
                path += '/';
            byHost[hostOfFile(name)].push_back(path.append(name));
            ++found;
        }
        if (errno != 0)
            return failure(directory, errno);
        if (found == 0)
            return "sorvex-history: " + directory + ": no journal files (NAME.journal) in it";
    }
    for (const std::string &file : files) {
        // Only the last component names the host. Whether the file exists or is a journal is not
        // looked at here.
        const std::size_t slash = file.rfind('/');
        byHost[hostOfFile(slash == std::string::npos ? file : file.substr(slash + 1))].push_back(
            file);
    }
    for (auto &[host, paths] : byHost) {
        // unique removes neighbours only, hence the sort. A path given twice is then opened once.
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        hosts.push_back({host, std::move(paths)});
    }
    return {};
}

// Opens each host's files just as readJournal will, but reads no entries. The first host that
// fails decides the message.
std::string checkHostFiles(const std::vector<HostFiles> &hosts)
{
    Journal journal;
    for (const HostFiles &host : hosts) {
        const int together = openFiles(host.Paths, journal);
        if (together >= 0)
            continue;
        // sd-journal does not say which file failed: open each alone.
        for (const std::string &path : host.Paths)
            if (const int r = openFiles({path}, journal); r < 0)
                return whyNotAJournal(path, -r);
        // Reached when each file opens alone but the set does not, so the error of the joint
        // attempt is reported.
        return failure(host.Paths.front() + " and the other files of " + host.Host, -together);
    }
    return {};
}

// Stops at the first obstacle it meets. An empty result can also mean that there was no journal
// directory to look into. root goes in front of both base paths.
std::string unreadableSystemJournal(const std::string &root)
{
    for (const char *base : {"/var/log/journal", "/run/log/journal"}) {
        const std::string top = root + base;
        const std::unique_ptr<DIR, int (*)(DIR *)> machines(::opendir(top.c_str()), ::closedir);
        if (!machines)
            continue;
        while (const dirent *machine = ::readdir(machines.get())) {
            const std::string_view id = machine->d_name;
            // Journal directories are named by the machine ID, 32 hexadecimal digits. This also
            // passes over "." and ".." and the directories of journal namespaces, whose names are
            // longer.
            if (id.size() != 32 ||
                id.find_first_not_of("0123456789abcdef") != std::string_view::npos)
                continue;
            const std::string directory = top + "/" + machine->d_name;
            const std::unique_ptr<DIR, int (*)(DIR *)> files(::opendir(directory.c_str()),
                                                             ::closedir);
            if (!files)
                return failure("cannot read the system journal, where sorvex's reports are: " +
                                   directory,
                               errno);
            while (const dirent *file = ::readdir(files.get())) {
                const std::string_view name = file->d_name;
                // "system.journal" and its archives "system@....journal" pass; "user-1000.journal"
                // does not. The suffix is tested as well because hostOfFile gives back a bare
                // "system" unchanged.
                if (name.substr(0, 6) != "system" || hostOfFile(name) != "system" ||
                    (!endsWith(name, kJournal) && !endsWith(name, kJournalAside)))
                    continue;
                const std::string path = directory + "/" + file->d_name;
                const Fd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
                // Only a refused permission counts. A file that journald removed since the
                // directory was listed fails with another error and is passed over.
                if (!fd.valid() && errno == EACCES)
                    return failure("cannot read the system journal, where sorvex's reports "
                                   "are: " +
                                       path,
                                   EACCES) +
                           " (root and the groups adm and systemd-journal may read it)";
            }
        }
    }
    return {};
}

// A null host means the local journal. A host given must have at least one path, which
// findHostFiles ensures for the groups it makes.
std::string readJournal(const HostFiles *host, std::optional<Usec> since, std::optional<Usec> until,
                        RunTracker &tracker)
{
    Journal journal;
    const std::string what =
        host != nullptr
            ? host->Paths.front() +
                  (host->Paths.size() > 1 ? " and the other files of " + host->Host : std::string())
            : std::string("the local journal");
    int r = 0;
    if (host != nullptr) {
        if ((r = openFiles(host->Paths, journal)) < 0)
            return failure(what, -r);
    } else {
        sd_journal *opened = nullptr;
        // The system's own files, where journald keeps what services log.
        if ((r = sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM)) < 0)
            return failure(what, -r);
        journal.reset(opened);
    }
    Usec start = 0;
    // Must come before the match below, since contextStart sets matches of its own, clears them
    // and moves the read position.
    if (since && (r = contextStart(journal.get(), *since, start)) < 0)
        return failure(what, -r);
    if ((r = sd_journal_add_match(journal.get(), kIdentifierMatch.data(),
                                  kIdentifierMatch.size())) < 0 ||
        (r = since ? sd_journal_seek_realtime_usec(journal.get(), static_cast<std::uint64_t>(start))
                   : sd_journal_seek_head(journal.get())) < 0)
        return failure(what, -r);
    Fields fields;
    Entry entry;
    while ((r = sd_journal_next(journal.get())) > 0) {
        entry.Time = timeOf(journal.get());
        // The end is inclusive: an entry exactly at until is still fed.
        if (until && entry.Time > *until)
            break;
        // For a host's files the name comes from the file names, so _HOSTNAME is read only for the
        // local journal.
        readFields(journal.get(), fields, host == nullptr);
        entry.Host = host != nullptr ? std::string_view(host->Host) : fields.Hostname;
        entry.Unit = fields.Unit;
        entry.Invocation = fields.Invocation;
        entry.Message = fields.Message;
        // Entries from before since are fed as well; they are the context that contextStart looked
        // for.
        tracker.feed(entry);
    }
    // Zero means the journal ended and a positive value that until stopped the loop; only a
    // negative one is an error.
    if (r < 0)
        return failure(what, -r);
    return {};
}
