#!/usr/bin/env python3
"""What a central journal costs at this moment, read on the central host.

Prints one line of NAME=VALUE pairs:
  receivers, receivers_pss, receivers_fds   the systemd-journal-remote
      processes running, their proportional set size (KiB) and open
      descriptors, all added up; proxies, proxies_pss, proxies_fds the same
      for systemd-socket-proxyd, where receivers sit behind one;
  haproxy_pss, haproxy_fds, pid1_fds      HAProxy's, and systemd's, which
      holds every receiver's listening socket;
  cpu_total, cpu_haproxy, cpu_receivers, cpu_pid1, cpu_journald
      microseconds of CPU since boot: the whole host's, and its parts
      (the receivers' and proxies' with every process systemd has reaped,
      the receivers that exited among them). Read from /proc, since a
      container on cgroup v1 sees no CPU accounting of its units;
  files, allocated, used, entries         the hosts' journal files: their
      number, the bytes the disk gives them, the bytes their objects take
      up to the last, and the entries they hold.
"""

import glob
import os
import struct

REMOTE = "/var/log/journal/remote"


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def program(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return os.path.basename(cmdline.read().split(b"\0")[0].decode(errors="replace"))
    except OSError:
        return ""


TICK_USEC = 1000000 // os.sysconf("SC_CLK_TCK")


def cpu_usec(pid):
    """A process's CPU time, and that of its children it has reaped."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0, 0
    own = int(fields[11]) + int(fields[12])
    reaped = int(fields[13]) + int(fields[14])
    return own * TICK_USEC, reaped * TICK_USEC


def journal_used(path):
    """Bytes up to the end of the file's last object, and its entries."""
    with open(path, "rb") as journal:
        header = journal.read(160)
        if len(header) < 160 or header[:8] != b"LPKSHHRH":
            return 0, 0
        tail, _objects, entries = struct.unpack_from("<QQQ", header, 136)
        if tail == 0:
            return 0, 0
        journal.seek(tail + 8)
        (size,) = struct.unpack("<Q", journal.read(8))
        return tail + (size + 7) // 8 * 8, entries


def main():
    figures = dict.fromkeys(
        "receivers receivers_pss receivers_fds proxies proxies_pss proxies_fds haproxy_pss haproxy_fds".split(), 0
    )
    cpu = dict.fromkeys("cpu_total cpu_haproxy cpu_receivers cpu_pid1 cpu_journald".split(), 0)
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        own, reaped = cpu_usec(entry)
        cpu["cpu_total"] += own + reaped
        name = program(entry)
        if entry == "1":
            cpu["cpu_pid1"] += own
            cpu["cpu_receivers"] += reaped
            figures["pid1_fds"] = fds(entry)
            continue
        if name == "systemd-journald":
            cpu["cpu_journald"] += own + reaped
            continue
        if name == "systemd-journal-remote":
            kind = "receivers"
        elif name == "systemd-socket-proxyd":
            kind = "proxies"
        elif name == "haproxy":
            cpu["cpu_haproxy"] += own + reaped
            figures["haproxy_pss"] += pss_kib(entry)
            figures["haproxy_fds"] += fds(entry)
            continue
        else:
            continue
        cpu["cpu_receivers"] += own + reaped
        figures[kind] += 1
        figures[kind + "_pss"] += pss_kib(entry)
        figures[kind + "_fds"] += fds(entry)
    figures.update(cpu)

    files = allocated = used = entries = 0
    for path in glob.glob(os.path.join(REMOTE, "*.journal")):
        try:
            files += 1
            allocated += os.stat(path).st_blocks * 512
            file_used, file_entries = journal_used(path)
            used += file_used
            entries += file_entries
        except OSError:
            pass
    figures.update(files=files, allocated=allocated, used=used, entries=entries)
    print(" ".join(f"{name}={value}" for name, value in figures.items()))


if __name__ == "__main__":
    main()
