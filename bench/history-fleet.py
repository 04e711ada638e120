#!/usr/bin/env python3
"""Writes the journal export text of one host of a made-up fleet: sorvex's
reports every ten minutes, as journald keeps them and journal-upload sends
them, for systemd-journal-remote to make into that host's journal file.

    history-fleet.py HOST_NUMBER [--hosts N] [--days D] [--start EPOCH]

Every run logs the ordinary traffic; now and then a counter of trouble
moves; a few hosts boot again (a first run), miss runs or fail a run, every
tenth has a network namespace of its own, and in the third night a listen
queue overflows on one host in eight. The same arguments always give the
same text.
"""
import argparse
import random
import sys

TRAFFIC = ["IP:InOctets", "IP:OutOctets", "IP:InNoECTPkts", "TCP:TCPDelivered",
           "TCP:TCPOrigDataSent", "TCP:TCPPureAcks", "TCP:TCPHPHits", "TCP:TCPHPAcks",
           "TCP:TCPRcvCoalesce", "TCP:TCPAutoCorking", "TCP:TCPBacklogCoalesce",
           "TCP:TCPDelivered", "TCP:TCPKeepAlive"]
TRAFFIC = list(dict.fromkeys(TRAFFIC))
NOW_AND_THEN = [("TCP:TCPAbortOnClose", 0.2, 5), ("TCP:TCPTimeouts", 0.1, 3),
                ("TCP:TCPLostRetransmit", 0.05, 2), ("TCP:TCPSynRetrans", 0.05, 2),
                ("TCP:PruneCalled", 0.01, 4)]
INTERVAL = 600


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host", type=int)
    parser.add_argument("--hosts", type=int, default=100)
    parser.add_argument("--days", type=float, default=7)
    parser.add_argument("--start", type=int, default=1765670400)  # 2025-12-14 00:00 UTC
    args = parser.parse_args()
    number = args.host
    rng = random.Random(number)
    name = "host%03d.example.org" % number
    machine = "%032x" % (0x5eed0000 + number)
    out = sys.stdout

    runs = int(args.days * 86400 // INTERVAL)
    reboot = rng.randrange(runs // 4, runs) if number % 17 == 3 else None
    missed = set(range(runs // 2, runs // 2 + 3)) if number % 13 == 5 else set()
    failed = {runs // 3} if number % 29 == 7 else set()
    storm = range(int((2 * 86400 + 2 * 3600) / INTERVAL), int((2 * 86400 + 4 * 3600) / INTERVAL))
    stormy = number % 8 == 3
    units = [("sorvex.service", 1.0)]
    if number % 10 == 0:
        units.append(("sorvex@ci\\x2ddemo.service", 0.1))

    boot = "%032x" % rng.getrandbits(128)
    pid = 1000
    stream = 0
    for run in range(runs):
        if run in missed:
            continue
        if run == reboot:
            boot = "%032x" % rng.getrandbits(128)
        base = (args.start + run * INTERVAL) * 1000000 + rng.randrange(100000, 900000)
        for unit_number, (unit, scale) in enumerate(units):
            pid += 1
            stream += 1
            invocation = "%032x" % rng.getrandbits(128)
            at = base + unit_number * 5000
            common = ("_BOOT_ID=%s\n_MACHINE_ID=%s\n_HOSTNAME=%s\n_TRANSPORT=stdout\n"
                      "PRIORITY=6\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=sorvex\n"
                      "_PID=%d\n_UID=61234\n_GID=61234\n_COMM=sorvex\n_EXE=/usr/bin/sorvex\n"
                      "_CMDLINE=/usr/bin/sorvex\n_CAP_EFFECTIVE=0\n_SELINUX_CONTEXT=unconfined\n"
                      "_SYSTEMD_CGROUP=/system.slice/%s\n_SYSTEMD_UNIT=%s\n"
                      "_SYSTEMD_SLICE=system.slice\n_SYSTEMD_INVOCATION_ID=%s\n"
                      "_STREAM_ID=%032x\n" % (boot, machine, name, pid, unit, unit, invocation,
                                              stream))
            systemd = ("_BOOT_ID=%s\n_MACHINE_ID=%s\n_HOSTNAME=%s\n_TRANSPORT=journal\n"
                       "PRIORITY=6\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=systemd\n_PID=1\n"
                       "_UID=0\n_GID=0\n_COMM=systemd\n_EXE=/usr/lib/systemd/systemd\n"
                       "_SYSTEMD_CGROUP=/init.scope\n_SYSTEMD_UNIT=init.scope\n"
                       "_SYSTEMD_SLICE=-.slice\nUNIT=%s\nINVOCATION_ID=%s\n"
                       % (boot, machine, name, unit, invocation))
            if run == 0 or run == reboot:
                lines = ["old not found, try next"]
            elif run in failed:
                lines = ["2025/12/15 08:00:01 open netstat.old: read-only file system"]
            else:
                lines = ["Changes:"]
                moved = [(key, int(rng.randrange(1000, 60000) * scale * (400 if "Octets" in key else 1)))
                         for key in TRAFFIC]
                for key, chance, size in NOW_AND_THEN:
                    if rng.random() < chance:
                        moved.append((key, rng.randrange(1, size + 1)))
                if stormy and run in storm and unit_number == 0:
                    drops = rng.randrange(50, 400)
                    moved += [("TCP:ListenOverflows", drops), ("TCP:ListenDrops", drops)]
                moved.sort(key=lambda kv: (-kv[1], kv[0]))
                lines += ["%s %d" % kv for kv in moved]
            entries = [("MESSAGE=Starting %s - Record which kernel TCP and IP counters moved..."
                        % unit, systemd)]
            entries += [("MESSAGE=" + line, common) for line in lines]
            entries.append(("MESSAGE=Finished %s - Record which kernel TCP and IP counters moved."
                            % unit, systemd))
            for offset, (message, fields) in enumerate(entries):
                time = at + offset * 300
                out.write("__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n%s%s\n\n"
                          % (time, time - args.start * 1000000 + 5000000, fields, message))


if __name__ == "__main__":
    main()
