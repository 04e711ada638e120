#!/usr/bin/env bash
# Measures what a run of sorvex costs next to the least any run can cost
# (bench/floor.c: read /proc/net/netstat, write the copy) and next to what a
# user would run instead (nstat -n from iproute2), then both again with a
# 64 MiB netstat.old: the kernel's text and junk after it, which the floor,
# too, truncates, but never reads.
# Prints medians of CPU time (user + system), wall time and minor page
# faults, peak resident memory, each program's user-space instructions for
# one comparison run (valgrind's callgrind, with a clean environment, whose
# size alone moves the floor's count by 20,000; when valgrind is
# installed), and the ratios the targets are stated in. A benchmark, not a
# test: it fails only when something cannot be built or run.
#
#   bench/run.sh            300 runs of each command after 20 warm-up runs
#   bench/run.sh --quick    a handful, to check that it still works
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=300 warmup=20 scale_runs=30
if [ "${1:-}" = --quick ]; then
  runs=10 warmup=2 scale_runs=2
fi

# A build directory of its own: a developer's build/ keeps its configuration.
build=$root/build-bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSORVEX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target sorvex >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/linked"
for program in floor harness; do
  cc -O2 -static -o "$work/linked/$program" "$root/bench/$program.c"
done
# Every program runs from a fresh copy in one directory: the same bytes
# cost measurably more, and fault more, started from the file the linker
# wrote than from a copy.
cp "$work/linked/floor" "$work/linked/harness" "$work"
sorvex=$work/sorvex
cp "$build/sorvex" "$sorvex"

cd "$work"
export NSTAT_HISTORY=$work/nstat.history
commands=(-- sorvex "$sorvex" -- floor "$work/floor")
nstat=$(command -v nstat || true)
if [ -n "$nstat" ]; then
  commands+=(-- nstat "$nstat" -n)
  "$nstat" -n # its history, so that every timed run compares as sorvex's do
fi
"$sorvex" >/dev/null # a snapshot, so that every timed run is a comparison run
small=$("$work/harness" -n "$runs" -w "$warmup" "${commands[@]}")

# 64 MiB whose first four lines are the kernel's text, the rest junk; copied
# into place, untimed, before every run, since each run replaces it.
head -n 4 /proc/net/netstat >"$work/big"
head -c $(((64 << 20) - $(stat -c %s "$work/big"))) /dev/urandom >>"$work/big"
big=$("$work/harness" -n "$scale_runs" -w 1 -p sorvex="$work/big" -p floor="$work/big" \
  -- sorvex "$sorvex" -- floor "$work/floor")

# One comparison run of each under callgrind: "LABEL INSTRUCTIONS" lines.
instructions=
if command -v valgrind >/dev/null; then
  count() {
    env -i "$@" 2>&1 >/dev/null | awk '/Collected :/ { print $NF }'
  }
  callgrind=(valgrind --tool=callgrind --callgrind-out-file=/dev/null)
  instructions="sorvex $(count "${callgrind[@]}" "$sorvex")
floor $(count "${callgrind[@]}" "$work/floor")"
  if [ -n "$nstat" ]; then
    instructions+="
nstat $(count NSTAT_HISTORY="$NSTAT_HISTORY" "${callgrind[@]}" "$nstat" -n)"
  fi
fi

{
  echo "$small"
  echo "$big" | sed 's/^/scale-/'
  [ -z "$instructions" ] || echo "$instructions" | sed 's/^/instr-/'
} | awk -v runs="$runs" -v scale_runs="$scale_runs" -v when="$(date +%F)" -v cores="$(nproc)" '
  /^instr-/ { instr[substr($1, 7)] = $2; next }
  { cpu[$1] = $2; wall[$1] = $3; rss[$1] = $4; faults[$1] = $5 }
  function row(label, key) {
    printf "%-22s %10.0f %10.0f %10d %8.0f %10s\n", label, cpu[key], wall[key], rss[key], faults[key],
      key in instr ? instr[key] : "-"
  }
  function ratio(label, a, b, target) {
    printf "%-22s %10.2f %10.2f %10s %8s %10s   target %s\n", label, cpu[a] / cpu[b], wall[a] / wall[b], "", "", "", target
  }
  END {
    printf "sorvex benchmark, %s, %d cores: medians of %d runs each (after warm-up)\n", when, cores, runs
    printf "%-22s %10s %10s %10s %8s %10s\n", "", "CPU us", "wall us", "peak KiB", "faults", "instr"
    row("sorvex", "sorvex"); row("floor", "floor")
    if ("nstat" in cpu) row("nstat -n", "nstat")
    ratio("sorvex / floor", "sorvex", "floor", "<= 1.1 (CPU and wall)")
    printf "%-22s %10s %10s %10s %+8.0f %10s   target <= +6\n", "sorvex - floor faults", "", "", "", faults["sorvex"] - faults["floor"], ""
    if ("sorvex" in instr && "floor" in instr)
      printf "%-22s %10s %10s %10s %8s %10.2f   target <= 5\n", "sorvex / floor instr", "", "", "", "", instr["sorvex"] / instr["floor"]
    else print "valgrind: not installed, no instruction counts"
    if ("nstat" in cpu) ratio("sorvex / nstat", "sorvex", "nstat", "<= 0.45 (CPU)")
    else print "nstat: not installed (Debian: iproute2), no comparison"
    printf "%-22s %10s %10s %10s   target <= 1024 KiB\n", "sorvex peak memory", "", "", rss["sorvex"]
    printf "\nwith a 64 MiB netstat.old (four lines, then junk): medians of %d runs each\n", scale_runs
    row("sorvex", "scale-sorvex"); row("floor", "scale-floor")
    ratio("sorvex / floor", "scale-sorvex", "scale-floor", "<= 1.1 (CPU and wall)")
    printf "%-22s %10s %10s %10d   target <= %d KiB (a plain run + 1 MiB)\n", "sorvex peak memory", "", "", rss["scale-sorvex"], rss["sorvex"] + 1024
  }'
