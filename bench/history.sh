#!/usr/bin/env bash
# What summing a fleet's week of reports costs sorvex-history, next to the
# least any reader of those entries can cost (journalctl printing their
# messages: the floor) and to what a user would write instead (journalctl's
# JSON summed by jq). A benchmark, not a test: it fails only when something
# cannot be made or run.
#
#   bench/history.sh            100 hosts, a week of ten-minute reports each
#                               (about 1.6 million entries of sorvex's),
#                               3 interleaved runs of each command
#   bench/history.sh --quick    4 hosts and a day, once each, no instructions
#                               counted: that it works, in seconds
#
# The fleet's journal files are made from export text (bench/history-fleet.py)
# by systemd-journal-remote, a file per host as a central host keeps them,
# and kept for later runs in a cache directory, which it names: about 1.6 GB,
# under $SORVEX_BENCH_CACHE, else $XDG_CACHE_HOME/sorvex-bench, else
# ~/.cache/sorvex-bench, never under /tmp, which is often small. Prints
# medians of CPU time (user + system) and wall time, peak resident memory,
# the ratios to the floor and the targets, and, when valgrind is installed,
# the instructions each reader takes for one host's files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
hosts=100 days=7 runs=3 warmup=1 quick=
if [ "${1:-}" = --quick ]; then
  hosts=4 days=1 runs=1 warmup=0 quick=1
fi
for tool in python3 jq journalctl; do
  command -v "$tool" >/dev/null || { echo "bench/history.sh: $tool is not installed" >&2; exit 1; }
done
remote=
for path in /usr/lib/systemd/systemd-journal-remote /lib/systemd/systemd-journal-remote; do
  [ -x "$path" ] && remote=$path && break
done
[ -n "$remote" ] || { echo "bench/history.sh: systemd-journal-remote is not installed" >&2; exit 1; }

# A build directory of its own: a developer's build/ keeps its configuration.
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target sorvex-history >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -static -o "$work/harness" "$root/bench/harness.c"
history=$work/sorvex-history
cp "$build/sorvex-history" "$history"

# The fleet: made again when the generator changes.
if [ "$hosts" = 100 ]; then
  cache=${SORVEX_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/sorvex-bench}
  fleet=$cache/fleet-$hosts-$days-$(sha256sum "$root/bench/history-fleet.py" | cut -c1-12)
else
  fleet=$work/fleet
fi
if [ ! -e "$fleet/done" ]; then
  echo "making $hosts hosts' journal files, $days days each, in $fleet" >&2
  rm -rf "$fleet"
  mkdir -p "$fleet"
  export root remote fleet hosts days
  seq 0 $((hosts - 1)) | xargs -P "$(nproc)" -I{} sh -c '
    name=$(printf "host%03d.example.org" {})
    python3 "$root/bench/history-fleet.py" {} --hosts "$hosts" --days "$days" |
      "$remote" --output="$fleet/$name.journal" - 2>/dev/null'
  touch "$fleet/done"
fi
echo "the fleet: $(du -sh "$fleet" | cut -f1) in $fleet" >&2
cat "$fleet"/*.journal >/dev/null # into the page cache, for every command alike

journalctl=$(command -v journalctl)
jq=$(command -v jq)
# Each host's total of each counter, by the host that sent it.
sum='reduce (inputs | select(.MESSAGE | type == "string" and test("^[^ ]+ -?[0-9]+$"))) as $e
  ({}; ($e.MESSAGE | split(" ")) as $kv
   | .[$e._HOSTNAME + " " + $e._SYSTEMD_UNIT + " " + $kv[0]] += ($kv[1] | tonumber))'
printf '%s\n' "$sum" >"$work/sum.jq"
figures=$("$work/harness" -n "$runs" -w "$warmup" \
  -- floor "$journalctl" --directory "$fleet" -t sorvex -o cat \
  -- history "$history" --directory "$fleet" \
  -- jq /bin/sh -c "'$journalctl' --directory '$fleet' -t sorvex -o json | '$jq' -n -f '$work/sum.jq'")

# Instructions for one host's files, under callgrind.
instructions=
if [ -z "$quick" ] && command -v valgrind >/dev/null; then
  one=$(ls "$fleet"/*.journal | head -n 1)
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      awk '/Collected :/ { print $NF }'
  }
  instructions="floor $(count "$journalctl" --file "$one" -t sorvex -o cat)
history $(count "$history" --file "$one")"
fi
entries=$("$journalctl" --directory "$fleet" -t sorvex -o cat | wc -l)

{
  echo "$figures"
  [ -z "$instructions" ] || echo "$instructions" | sed 's/^/instr-/'
} | awk -v runs="$runs" -v when="$(date +%F)" -v cores="$(nproc)" -v hosts="$hosts" \
  -v days="$days" -v entries="$entries" -v size="$(du -sh "$fleet" | cut -f1)" '
  /^instr-/ { instr[substr($1, 7)] = $2; next }
  { cpu[$1] = $2 / 1e6; wall[$1] = $3 / 1e6; rss[$1] = $4 / 1024 }
  function row(label, key) {
    printf "%-30s %8.2f %8.2f %9.1f %14s\n", label, cpu[key], wall[key], rss[key],
      key in instr ? instr[key] : "-"
  }
  END {
    printf "sorvex-history benchmark, %s, %d cores: %d hosts, %s days, %d entries of sorvex, %s of files\n",
      when, cores, hosts, days, entries, size
    printf "medians of %d interleaved runs each; instructions for one host'"'"'s files\n", runs
    printf "%-30s %8s %8s %9s %14s\n", "", "CPU s", "wall s", "peak MiB", "instr (1 host)"
    row("journalctl -o cat (floor)", "floor")
    row("sorvex-history", "history")
    row("journalctl -o json | jq", "jq")
    printf "%-30s %8.2f %8.2f %9s %14s   target <= 1 (CPU)\n", "sorvex-history / floor",
      cpu["history"] / cpu["floor"], wall["history"] / wall["floor"], "",
      ("history" in instr && "floor" in instr) ? sprintf("%.2f", instr["history"] / instr["floor"]) : "-"
    printf "%-30s %8.2f %8.2f\n", "jq / floor", cpu["jq"] / cpu["floor"], wall["jq"] / wall["floor"]
    printf "%-30s %8s %8s %9.1f   target < 64 MiB\n", "sorvex-history peak memory", "", "", rss["history"]
  }'
