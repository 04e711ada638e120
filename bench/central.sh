#!/usr/bin/env bash
# How many hosts one central journal holds: deploy/ansible/central.yml
# itself, run in a booted Debian 12 container (systemd-nspawn, sharing
# this machine's network), for 400 hosts, each with its own certificate
# from deploy/make-certs; then 50, 100, 200 and 400 of them uploading
# reports from this machine (bench/uploader.py: each host as its
# journal-upload at ten-minute reports, a new TLS connection a report,
# the old one left idle until then, every host in the same second, as
# their timers fire), at a cadence compressed to a report every 20
# seconds. For each count, over three rounds, once every host has
# reported, it prints: the receivers running (mean and peak), their
# memory (proportional set size) per receiver and per host, at the peak,
# and HAProxy's; the central host's CPU per upload (every process in the
# container, and HAProxy's, the receivers' and systemd's shares); how
# long the slowest upload of a round took from the round's start; open
# descriptors per host (HAProxy's, the receivers', systemd's); the
# connections on the port; and the disk a report line takes in the
# hosts' journal files. bench/central-measure.py reads all that inside
# the container.
#
# Then the same for 25 and 50 hosts with receivers that exit when idle, a
# design measured and not taken, its units taken from git; the playbook's
# idle times are compressed as much as the cadence, so that a receiver
# lives the same share of each interval as at ten-minute reports.
#
# A benchmark, not a test: it judges no figure, and fails only when
# something cannot be set up or no upload lands. Needs root, systemd-nspawn,
# mmdebstrap, openssl, python3 and git, and the Debian archive of this
# machine's apt sources; the container takes the port below. The Debian
# root and the certificates are kept in ~/.cache/sorvex-central-bench.
#
#   bench/central.sh            as above (50 minutes on a busy 2-core machine)
#   bench/central.sh --quick    this tree's design, 5 and 10 hosts, briefly
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# Of this benchmark's own: never the playbook's 19532, which CI's booted
# fleet takes on this machine's network.
port=30532
# The commit whose receivers exited when idle, a design measured and not
# taken, and the host counts it is measured at: at a report every 20
# seconds, its start-ups at each round (about 0.2 s of CPU a host) take
# longer than the round for more hosts than these, and on a busy machine
# already for these.
idle_commit=cea6693
steps=(50 100 200 400) idle_steps=(25 50) period=20 rounds=3
if [ "${1:-}" = --quick ]; then
  steps=(5 10) idle_steps=() period=10 rounds=2
fi
ten_minutes=600

fail() {
  echo "bench/central.sh: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root, for systemd-nspawn"
for tool in mmdebstrap systemd-nspawn nsenter openssl python3 git ss; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done
[ -z "$(ss -Hltn "sport = :$port")" ] || fail "port $port is in use: $(ss -Hltnp "sport = :$port")"
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' | awk '$2 == "bookworm" { print $1; exit }')
[ -n "$mirror" ] || fail "no Debian 12 (bookworm) archive in this machine's apt sources"
hosts=$(printf 'host%03d\n' $(seq 1 "${steps[-1]}"))

work=$(mktemp -d /tmp/sorvex-central-bench.XXXXXX)
nspawn="" uploaders=()
cleanup() {
  local pid
  for pid in "${uploaders[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # SIGTERM makes systemd-nspawn halt its container cleanly.
  if [ -n "$nspawn" ]; then
    kill -TERM "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

within() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds; i++)); do
    "$@" && return 0
    sleep 1
  done
  return 1
}
# inside COMMAND... runs a command in the booted container, through the
# namespaces of its init (the child of systemd-nspawn that runs systemd).
inside() {
  local init
  init=$(ps -o pid=,comm= --ppid "$nspawn" | awk '$2 == "systemd" { print $1 }')
  [ -n "$init" ] || return 1
  nsenter -t "$init" -a "$@"
}

# The root, made once and kept in a cache of its own: the packages
# central.yml installs come from the archive at each run.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/sorvex-central-bench
recipe="bookworm $mirror systemd-sysv,dbus,ansible-core,python3-apt,sudo,openssl"
if [ "$(cat "$cache/recipe" 2>/dev/null)" != "$recipe" ]; then
  echo "making a Debian 12 root in $cache"
  rm -rf "$cache/root" "$cache/recipe"
  mkdir -p "$cache"
  mmdebstrap --quiet --variant=apt --aptopt='APT::Install-Recommends "false"' \
    --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Check-Date "false"' \
    --include="${recipe##* }" bookworm "$cache/root" "$mirror"
  echo "$recipe" >"$cache/recipe"
fi
cp -a "$cache/root" "$work/root"
# The certificates, kept beside it: make-certs makes only those missing.
echo "making the certificates of ${steps[-1]} hosts"
"$repo/deploy/make-certs" "$cache/pki" central central >/dev/null
# shellcheck disable=SC2086
"$repo/deploy/make-certs" "$cache/pki" host $hosts >/dev/null
# A PKI made before there were revocation lists gets its (empty) list.
[ -e "$cache/pki/crl.pem" ] || "$repo/deploy/make-certs" "$cache/pki" crl >/dev/null
cp -r "$cache/pki" "$work/pki"
install -D -m 0644 -t "$work/root/root/pki" "$work/pki/ca.pem" "$work/pki/crl.pem"
install -m 0600 -t "$work/root/root/pki" "$work/pki/central/central.pem" "$work/pki/central/central.key"
# shellcheck disable=SC2086
python3 -c 'import json, sys; print(json.dumps({"sorvex_hosts": sys.argv[1:]}))' $hosts >"$work/root/root/hosts.json"
install -m 0755 "$repo/bench/central-measure.py" "$work/root/root/measure"
# Counter keys for the reports: this machine's own.
awk 'NR % 2 == 1 { group = ($1 == "TcpExt:") ? "TCP:" : ($1 == "IpExt:") ? "IP:" : "";
  if (group != "") for (i = 2; i <= NF; i++) print group $i }' /proc/net/netstat | head -n 30 >"$work/keys"

# measure: bench/central-measure.py's line, as NAME=VALUE words.
measure() { inside /root/measure; }
# value NAME LINE: one figure of a measure line.
value() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
# connections: TLS connections on the port, established.
connections() { ss -Htn state established "( sport = :$port )" | wc -l; }

# The entries of one report, as a host's journal holds them: a service of
# a dynamic user printing "Changes:" and 30 counter lines, and systemd's
# lines around its run, in journal export format.
template() {
  local cursor
  cursor=$(inside journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p')
  inside systemd-run --quiet --wait --unit=sorvex -p DynamicUser=yes -p SyslogIdentifier=sorvex \
    /bin/sh -c "echo Changes:; printf '%s 1\\n' $(tr '\n' ' ' <"$work/keys")" >/dev/null
  sleep 1
  inside journalctl -o export --after-cursor="$cursor" UNIT=sorvex.service + _SYSTEMD_UNIT=sorvex.service \
    >"$work/template"
  [ "$(grep -c '^MESSAGE=' "$work/template")" -ge 31 ] || fail "the report's template has too few entries"
}

# measure_design LABEL COUNT...: uploaders started for as many hosts in
# all, one count after the other; a row for each, then whether every line
# answered landed.
measure_design() {
  local label=$1 n from=0 before_line after_line status_before status_after samples window entries
  shift
  entries=$(value entries "$(measure)")
  printf '\n%s\n' "$label"
  printf '%5s %6s %11s %8s %6s %7s %7s %6s %6s %6s %6s %7s %6s %6s %6s %11s\n' hosts upl/s \
    'receivers' receiver host peak HAProxy CPU HAProxy recv systemd slowest fds conns disk landed
  printf '%5s %6s %11s %8s %6s %7s %7s %6s %6s %6s %6s %7s %6s %6s %6s %11s\n' '' '' 'mean/peak' 'MiB' MiB MiB MiB \
    ms/upl ms ms ms s /host '' B/line lines
  for n in "$@"; do
    # The hosts from the last step go on; the new ones start now.
    sed -n "$((from + 1)),${n}p" <<<"$hosts" >"$work/batch"
    # shellcheck disable=SC2046
    python3 "$repo/bench/uploader.py" --port "$port" --ca "$work/pki/ca.pem" --certs "$work/pki/hosts" \
      --template "$work/template" --period "$period" --status "$work/status.$n" --seed "$n" \
      $(cat "$work/batch") 2>>"$work/uploader.log" &
    uploaders+=($!)
    from=$n
    # Every host has reported once, and the new ones' receivers started.
    sleep $((period + period / 2))
    before_line=$(measure)
    status_before=$(cat "$work"/status.*)
    window=$SECONDS
    samples=$(
      end=$((SECONDS + rounds * period))
      while [ $SECONDS -lt $end ]; do
        echo "$(measure) conns=$(connections) slowest=$(awk '$6 > max { max = $6 } END { print max + 0 }' "$work"/status.*)"
        sleep 1
      done
    )
    after_line=$(measure)
    status_after=$(cat "$work"/status.*)
    window=$((SECONDS - window))
    report_row "$n" "$window" "$before_line" "$after_line" "$status_before" "$status_after" "$samples"
  done
  # The uploaders finish the reports under way; then every line answered
  # must be in a host's file.
  for pid in "${uploaders[@]}"; do kill -TERM "$pid"; done
  for pid in "${uploaders[@]}"; do wait "$pid" || true; done
  uploaders=()
  sleep 2
  echo "$(($(value entries "$(measure)") - entries)) entries written into the hosts' files, for" \
    "$(cat "$work"/status.* | awk '{ lines += $3; failed += $2 } END { print lines " lines answered; " failed " reports failed" }')"
  rm -f "$work"/status.*
}

# The design measured and not taken, in place: behind each host's socket,
# systemd-socket-proxyd, which exits ten seconds after its last
# connection, and stops the receiver; HAProxy closing connections idle for
# two minutes. Its units are those of the commit that made it.
idle_design() {
  local unit
  inside systemctl stop 'sorvex-receiver@*.service' 2>/dev/null
  for unit in sorvex-receiver@.service sorvex-journal@.service sorvex-journal@.socket; do
    git -C "$repo" show "$idle_commit:deploy/ansible/templates/$unit.j2" >"$work/root/etc/systemd/system/$unit"
  done
  sed -i -E 's/^( *timeout (client|server)) .*/\1 2m/' "$work/root/etc/sorvex/central/haproxy.cfg"
  compress
}

# The idle times in HAProxy's configuration and the receivers' units,
# compressed as much as the cadence.
compress() {
  local factor=$((ten_minutes / period))
  inside python3 - "$factor" <<'PYTHON'
import re, sys
factor = int(sys.argv[1])
ms = {"s": 1000, "m": 60000, "min": 60000, "h": 3600000}
def scaled(match):
    value = int(match.group(2)) * ms[match.group(3)]
    return f"{match.group(1)}{max(1, value // factor)}ms"
for path, pattern in (("/etc/sorvex/central/haproxy.cfg", r"(timeout (?:client|server) )(\d+)(min|h|m|s)\b"),
                      ("/etc/systemd/system/sorvex-receiver@.service", r"(--exit-idle-time=)(\d+)(min|h|m|s)\b")):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(re.sub(pattern, scaled, text))
PYTHON
  inside systemctl daemon-reload
  inside systemctl restart sorvex-central.service
}

# report_row HOSTS SECONDS MEASURE-BEFORE MEASURE-AFTER STATUS-BEFORE STATUS-AFTER SAMPLES
report_row() {
  awk -v n="$1" -v seconds="$2" -v before="$3" -v after="$4" -v sb="$5" -v sa="$6" -v samples="$7" '
    function parse(line, into,   i, parts, kv) {
      split(line, parts, " ")
      for (i in parts) { split(parts[i], kv, "="); into[kv[1]] = kv[2] }
    }
    function totals(lines, column,   i, rows, cols, sum) {
      split(lines, rows, "\n")
      for (i in rows) { split(rows[i], cols, " "); sum += cols[column] }
      return sum
    }
    BEGIN {
      parse(before, b); parse(after, a)
      uploads = totals(sa, 1) - totals(sb, 1)
      lines = totals(sa, 3) - totals(sb, 3)
      count = split(samples, rows, "\n")
      for (r = 1; r <= count; r++) {
        delete s; parse(rows[r], s)
        live += s["receivers"]; pss += s["receivers_pss"] + s["proxies_pss"]
        if (s["receivers"] > peak_live) peak_live = s["receivers"]
        if (s["receivers_pss"] + s["proxies_pss"] > peak_pss) peak_pss = s["receivers_pss"] + s["proxies_pss"]
        if (s["slowest"] > slowest) slowest = s["slowest"]
        hap += s["haproxy_pss"]; conns += s["conns"]
        fds += s["haproxy_fds"] + s["receivers_fds"] + s["proxies_fds"] + s["pid1_fds"]
      }
      if (uploads <= 0) { print "no upload landed with " n " hosts" > "/dev/stderr"; exit 1 }
      cpu = a["cpu_total"] - b["cpu_total"]
      printf "%5d %6.1f %5.0f/%-5d %8.1f %6.2f %7.0f %7.1f %6.2f %6.2f %6.2f %6.2f %7.1f %6.1f %6.0f %6.0f %11s\n", n,
        uploads / seconds, live / count, peak_live, (live > 0 ? pss / live / 1024 : 0), pss / count / n / 1024,
        peak_pss / 1024, hap / count / 1024,
        cpu / uploads / 1000, (a["cpu_haproxy"] - b["cpu_haproxy"]) / uploads / 1000,
        (a["cpu_receivers"] - b["cpu_receivers"]) / uploads / 1000, (a["cpu_pid1"] - b["cpu_pid1"]) / uploads / 1000,
        slowest, fds / count / n, conns / count,
        (a["entries"] > b["entries"] ? (a["used"] - b["used"]) / (a["entries"] - b["entries"]) : 0),
        (a["entries"] - b["entries"]) "/" lines
    }'
}

cp -r "$repo/deploy" "$work/root/root/deploy"
echo central >"$work/root/etc/hostname"
systemd-nspawn --register=no --keep-unit --boot --pipe -D "$work/root" --machine=sorvex-bench >"$work/console" 2>&1 &
nspawn=$!
within 90 inside systemctl is-system-running --wait >/dev/null 2>&1 || fail "the container did not boot: $(tail "$work/console")"
template
started=$SECONDS
inside sh -c "cd /root && ansible-playbook -i localhost, -c local deploy/ansible/central.yml \
  -e sorvex_central_port=$port -e @hosts.json -e sorvex_tls_ca=/root/pki/ca.pem \
  -e sorvex_tls_cert=/root/pki/central.pem -e sorvex_tls_key=/root/pki/central.key \
  -e sorvex_tls_crl=/root/pki/crl.pem" >"$work/play.log" 2>&1 ||
  { tail -n 30 "$work/play.log"; fail "central.yml failed"; }
echo "central.yml for ${steps[-1]} hosts: $((SECONDS - started)) s"
compress
within 30 sh -c "ss -Hltn 'sport = :$port' | grep -q ." || fail "nothing listens on port $port"
measure_design "this tree's central.yml: a receiver runs from its host's first upload on" "${steps[@]}"
if [ "${#idle_steps[@]}" -gt 0 ]; then
  idle_design
  measure_design "receivers that exit when idle ($idle_commit), at each round started afresh" "${idle_steps[@]}"
fi
