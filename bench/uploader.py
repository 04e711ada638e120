#!/usr/bin/env python3
"""Many hosts uploading their reports to a central journal, from one process.

Each host speaks to the central host as its systemd-journal-upload does at
ten-minute reports: a TLS connection with the host's own certificate, one
HTTP request a report (POST /upload, chunked, "Expect: 100-continue", the
entries in journal export format), and the connection left open, idle,
until the next report. libcurl reuses a connection only while it has been
idle for less than 118 seconds, so after ten minutes journal-upload makes
a new one, and only then closes the old: so does each host here. Sessions
are not resumed (HAProxy forgets them after five minutes), so every report
costs the central host a full handshake, as at ten-minute reports.

The entries of a report are a template of the export format (one report
of a service, and systemd's lines around its run, as a host's journal
holds them); each report gets its own times, its own process and
invocation IDs, and counter values of its own, and each host its own host
name, boot ID and machine ID.

    uploader.py --port P --ca CA --certs DIR --template FILE --period S \\
        --status FILE HOST...

Every host reports at each multiple of the period (of the time since
the epoch), within a second after it, as sorvex.timer fires on every
host at :00, :10... Runs until SIGTERM, then finishes the reports under
way. Every second it replaces FILE with one line of totals, counted
since it started, "reports failed lines bytes connections", and the
seconds that the slowest report of the last round took from the round's
start to its answer.
"""

import argparse
import asyncio
import os
import random
import re
import resource
import signal
import ssl
import sys
import time
import uuid


def read_template(path):
    """The export text as a list of entries, each a list of (field, value)."""
    entries, fields = [], []
    with open(path, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if not line:
                if fields:
                    entries.append(fields)
                fields = []
                continue
            field, sep, value = line.partition("=")
            if not sep:
                sys.exit(f"uploader.py: {path}: a binary field ({field}), which this template cannot hold")
            fields.append((field, value))
    if fields:
        entries.append(fields)
    if not entries:
        sys.exit(f"uploader.py: {path}: no entries")
    return entries


class Host:
    def __init__(self, name, args, rng):
        self.name = name
        self.boot_id = uuid.UUID(int=rng.getrandbits(128)).hex
        self.machine_id = uuid.UUID(int=rng.getrandbits(128)).hex
        self.context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=args.ca)
        self.context.load_cert_chain(os.path.join(args.certs, name + ".pem"), os.path.join(args.certs, name + ".key"))
        self.seqnum = 0


# Fields that differ from one run of the service to the next.
PER_RUN = {"_PID", "_SYSTEMD_INVOCATION_ID", "INVOCATION_ID", "_STREAM_ID"}
COUNTER = re.compile(r"^([A-Z]+:[A-Za-z0-9]+) -?[0-9]+$")


def report_body(host, template, rng):
    """One report's entries in export format, as journal-upload sends them."""
    now = time.time_ns() // 1000
    monotonic = time.monotonic_ns() // 1000
    run = {field: uuid.UUID(int=rng.getrandbits(128)).hex for field in PER_RUN}
    run["_PID"] = str(rng.randrange(1000, 4000000))
    out = []
    for i, entry in enumerate(template):
        host.seqnum += 1
        out.append(f"__CURSOR=s={host.boot_id};i={host.seqnum:x};b={host.boot_id};m={monotonic + i:x};t={now + i:x}\n")
        out.append(f"__REALTIME_TIMESTAMP={now + i}\n__MONOTONIC_TIMESTAMP={monotonic + i}\n_BOOT_ID={host.boot_id}\n")
        for field, value in entry:
            if field in ("__CURSOR", "__REALTIME_TIMESTAMP", "__MONOTONIC_TIMESTAMP", "_BOOT_ID", "__SEQNUM", "__SEQNUM_ID"):
                continue
            if field == "_HOSTNAME":
                value = host.name
            elif field == "_MACHINE_ID":
                value = host.machine_id
            elif field == "_SOURCE_REALTIME_TIMESTAMP":
                value = str(now + i)
            elif field in run and not (field == "_PID" and value == "1"):
                value = run[field]
            elif field == "MESSAGE":
                counter = COUNTER.match(value)
                if counter:
                    value = f"{counter.group(1)} {rng.randrange(1, 10 ** rng.randrange(1, 9))}"
            out.append(f"{field}={value}\n")
        out.append("\n")
    return "".join(out).encode()


class Totals:
    def __init__(self):
        self.reports = self.failed = self.lines = self.bytes = self.connections = 0
        self.slowest = {}  # round: seconds

    def answered(self, round_start, now):
        key = int(round_start)
        self.slowest[key] = max(self.slowest.get(key, 0.0), now - round_start)

    def line(self):
        done = sorted(self.slowest)[:-1]  # the last round may be under way
        slowest = self.slowest[done[-1]] if done else 0.0
        return f"{self.reports} {self.failed} {self.lines} {self.bytes} {self.connections} {slowest:.3f}\n"


async def read_response(reader):
    """The status code of one HTTP response, its body read."""
    status = await reader.readline()
    length = 0
    while True:
        header = await reader.readline()
        if header in (b"\r\n", b"\n", b""):
            break
        name, _, value = header.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    if length:
        await reader.readexactly(length)
    parts = status.split()
    if len(parts) < 2:
        raise ConnectionError(f"no HTTP status: {status!r}")
    return int(parts[1])


async def send_report(host, body, args, totals):
    reader, writer = await asyncio.open_connection(
        "127.0.0.1", args.port, ssl=host.context, server_hostname=args.server_name
    )
    totals.connections += 1
    writer.write(
        b"POST /upload HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: sorvex-bench\r\n"
        b"Content-Type: application/vnd.fdo.journal\r\nTransfer-Encoding: chunked\r\n"
        b"Accept: text/plain\r\nExpect: 100-continue\r\n\r\n" % (args.server_name.encode(), args.port)
    )
    await writer.drain()
    status = await read_response(reader)
    if status == 100:
        writer.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        await writer.drain()
        status = await read_response(reader)
    return status, writer


async def host_loop(host, template, args, totals, rng, stop):
    idle = None
    while True:
        # The next round, and this host's moment in its first second.
        round_start = (time.time() // args.period + 1) * args.period
        try:
            await asyncio.wait_for(stop.wait(), round_start + rng.uniform(0, 1) - time.time())
        except asyncio.TimeoutError:
            pass
        if stop.is_set():
            break
        body = report_body(host, template, rng)
        try:
            status, writer = await asyncio.wait_for(send_report(host, body, args, totals), args.period)
        except (OSError, asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
            status, writer = None, None
        # The connection of the report before, idle since, goes only now.
        if idle is not None:
            idle.close()
        idle = writer
        if status == 202:
            totals.answered(round_start, time.time())
            totals.reports += 1
            totals.lines += len(template)
            totals.bytes += len(body)
        else:
            totals.failed += 1
    if idle is not None:
        idle.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--server-name", default="central")
    parser.add_argument("--ca", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--period", type=float, required=True)
    parser.add_argument("--status", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("hosts", nargs="+")
    args = parser.parse_args()

    # Two descriptors a host at most: the idle connection and the new one.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * len(args.hosts) + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    template = read_template(args.template)
    rng = random.Random(args.seed)
    hosts = [Host(name, args, rng) for name in args.hosts]
    totals = Totals()
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    tasks = [
        asyncio.create_task(host_loop(h, template, args, totals, random.Random(f"{args.seed} {h.name}"), stop))
        for h in hosts
    ]
    while True:
        with open(args.status + ".new", "w", encoding="ascii") as status:
            status.write(totals.line())
        os.replace(args.status + ".new", args.status)
        if stop.is_set():
            break
        try:
            await asyncio.wait_for(stop.wait(), 1)
        except asyncio.TimeoutError:
            pass
    # The reports under way are answered, and counted, before the end.
    await asyncio.gather(*tasks)
    with open(args.status + ".new", "w", encoding="ascii") as status:
        status.write(totals.line())
    os.replace(args.status + ".new", args.status)


if __name__ == "__main__":
    asyncio.run(main())
