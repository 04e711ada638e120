# shellcheck shell=bash disable=SC2154  # sourced by .ci/systemd, after the helpers
# sorvex-history over what the fleet sent, against what each host logged.
#   alpha:   gets a network namespace, ci-hist, with its own timer
#            (sorvex@ci\x2dhist.timer, every five seconds) and UDP
#            traffic of its own on its loopback, uploaded to the central
#            host with the rest of alpha's journal.
#   beta:    its certificate sends one made-up report that claims to be
#            alpha's (_HOSTNAME=alpha): it is beta's, by its file.
#   central: sorvex-history, installed from the .deb, sums a window of
#            /var/log/journal/remote. For every host and namespace, each
#            counter's total must be what the host's own journal holds
#            over the same window, summed apart from sorvex-history (the
#            made-up report counted with beta's); its picture must have a
#            strip for each, and render in Chromium.
#   alpha:   sorvex-history over its own journal, as root and as a member
#            of systemd-journal, gives alpha's own totals; an ordinary
#            user is told which file it may not read, and the run fails.
# Needs: the fleet. Leaves: central (with sorvex installed), alpha and
# beta booted and uploading, alpha's namespace and its timer gone.

# The namespace and its timer, as alpha's root would make them.
hist='sorvex@ci\x2dhist'
inside alpha sh -ec "
  ip netns add ci-hist
  ip -n ci-hist link set lo up
  mkdir -p /etc/systemd/system/sorvex@.timer.d
  printf '[Timer]\nOnCalendar=\nOnCalendar=*:*:0/5\n' >/etc/systemd/system/sorvex@.timer.d/often.conf
  systemctl daemon-reload
  systemctl enable --now '$hist.timer'"
inside central dpkg -i /root/build/sorvex.deb >/dev/null
first_in_namespace() { inside alpha journalctl -b -u "$hist.service" -o cat | grep -qx 'old not found, try next'; }
within 30 first_in_namespace ||
  fail "alpha: $hist.service did not run: $(inside alpha journalctl -b -u "$hist.service" -o cat | tail -n 5)"

# The window: whole seconds, written as both journalctl and sorvex-history
# read them, in the containers' time zone. In it, three bursts of
# datagrams in the namespace, and beta's made-up report.
local_time() { inside central date -d "@$1" '+%Y-%m-%d %H:%M:%S'; }
window_start=$(($(date +%s) + 1))
sleep 2
for burst in 1 2 3; do
  inside alpha ip netns exec ci-hist python3 -c '
import socket
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.bind(("127.0.0.1", 0))
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(40):
    sender.sendto(bytes(972), receiver.getsockname())
    receiver.recv(2048)'
  if [ $burst = 2 ]; then
    invocation=$(tr -d - </proc/sys/kernel/random/uuid)
    for message in Changes: 'TCP:ListenOverflows 7'; do
      export_entry _HOSTNAME=alpha _SYSTEMD_UNIT=sorvex.service "_SYSTEMD_INVOCATION_ID=$invocation" \
        SYSLOG_IDENTIFIER=sorvex "MESSAGE=$message"
    done >"$work/made-up"
    # shellcheck disable=SC2046  # cert prints options
    status=$(post "$work/made-up" $(cert beta) "https://central:$port/upload")
    [ "$status" = 202 ] || fail "central: beta's made-up report met $status"
  fi
  sleep 6
done
window_end=$(date +%s)
from=$(local_time "$window_start") to=$(local_time "$window_end")
echo "the window: $from to $to"
# Every line of the window has reached the central host once each host's
# lines after it have.
after() { host_file "$1" -t sorvex --since "@$((window_end + 1))" -o cat >"$work/after" 2>/dev/null && [ -s "$work/after" ]; }
within 60 after alpha || fail "central: alpha's reports after the window did not arrive"
within 60 after beta || fail "central: beta's reports after the window did not arrive"

# What moved, as "HOST NAMESPACE KEY DELTA" lines ("-" for the host's own
# namespace): rows JSON-FILE of sorvex-history --json; hist_logged NAME of
# what a host's own journal holds over the window, read apart from
# sorvex-history: each sorvex line "KEY VAL" of sorvex.service or of
# sorvex@NAME.service. totals sums such lines by host, namespace and key.
rows() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    row = json.loads(line)
    print(row["host"], row["namespace"] or "-", row["key"], row["delta"])' "$1"
}
hist_logged() {
  inside "$1" journalctl -t sorvex --since "$from" --until "$to" -o json \
    --output-fields=_SYSTEMD_UNIT,MESSAGE | python3 -c '
import json, re, sys
for line in sys.stdin:
    entry = json.loads(line)
    unit = re.fullmatch(r"sorvex(?:@(.+))?\.service", entry.get("_SYSTEMD_UNIT", ""))
    report = re.fullmatch(r"(\S+:\S+) (-?\d+)", entry["MESSAGE"])
    if unit and report:
        namespace = re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m[1], 16)), unit[1] or "")
        print(sys.argv[1], namespace or "-", report[1], report[2])' "$1"
}
totals() {
  python3 -c '
import collections, sys
total = collections.Counter()
for line in sys.stdin:
    host, namespace, key, delta = line.split()
    total[host, namespace, key] += int(delta)
for place_key, delta in sorted(total.items()):
    print(*place_key, delta)'
}
window=(-S "$from" -U "$to")
{ hist_logged alpha && hist_logged beta; } >"$work/hosts.logged"
grep -q '^alpha ci-hist IP:InOctets ' "$work/hosts.logged" || fail "alpha: its namespace logged no traffic in the window"
# The made-up report is beta's: its file's.
{ cat "$work/hosts.logged" && echo "beta - TCP:ListenOverflows 7"; } | totals >"$work/fleet.want"

inside central sorvex-history -D /var/log/journal/remote "${window[@]}" --json >"$work/central.json" ||
  fail "central: sorvex-history failed"
rows "$work/central.json" | totals >"$work/central.sums"
diff "$work/fleet.want" "$work/central.sums" ||
  fail "central: sorvex-history's totals (>) are not what the hosts logged (<)"
echo "central: sorvex-history's totals of $(wc -l <"$work/central.sums") counters, as the hosts logged them, in" \
  "$(awk '{ print $2 == "-" ? $1 : $1 "/" $2 }' "$work/central.sums" | sort -u | paste -sd ' ')"
inside central sorvex-history -D /var/log/journal/remote "${window[@]}"
# Narrowed to a host and a namespace, as the README's second line does.
inside central sorvex-history -D /var/log/journal/remote "${window[@]}" --host alpha --namespace ci-hist \
  --json >"$work/narrowed.json" || fail "central: sorvex-history --host alpha --namespace ci-hist failed"
rows "$work/narrowed.json" | totals | diff <(grep '^alpha ci-hist ' "$work/fleet.want") - ||
  fail "central: sorvex-history's totals for alpha's ci-hist alone (>) are not what alpha logged there (<)"

# Its picture: a strip for each host and namespace, and the made-up
# report's trouble in beta's.
inside central sorvex-history -D /var/log/journal/remote "${window[@]}" --svg >"$work/fleet.svg" ||
  fail "central: sorvex-history --svg failed"
for place in alpha beta 'alpha / ci-hist'; do
  grep -q ">$place</text>" "$work/fleet.svg" || fail "central: the picture has no strip labelled $place"
done
"$repo/.ci/pixels" "$work/fleet.svg" covered-grey=$((3 * 300 * 8)) trouble-shades=10 ||
  fail "central: the picture is not drawn as it should be"
# With KEEP=DIR, the picture and its screenshot are left there, to be looked at.
[ -z "${KEEP:-}" ] || cp "$work/fleet.svg" "$work/fleet.png" "$KEEP/"

# On alpha, its own journal: the same totals as root and as a member of
# systemd-journal; an ordinary user is refused, the file named.
grep '^alpha ' "$work/hosts.logged" | totals >"$work/alpha.want"
journal_gid=$(inside alpha getent group systemd-journal | cut -d: -f3)
for who in root "uid 65534 in systemd-journal"; do
  as=()
  [ "$who" = root ] || as=(setpriv --reuid=65534 --regid=65534 "--groups=$journal_gid")
  inside alpha "${as[@]}" sorvex-history "${window[@]}" --json >"$work/alpha.json" ||
    fail "alpha: sorvex-history as $who failed"
  rows "$work/alpha.json" | totals | diff "$work/alpha.want" - ||
    fail "alpha: sorvex-history's totals as $who (>) are not what alpha logged (<)"
  echo "alpha, as $who: sorvex-history's totals as alpha logged them"
done
inside alpha setpriv --reuid=65534 --regid=65534 --clear-groups sorvex-history "${window[@]}" \
  >"$work/alpha.out" 2>"$work/alpha.err" && fail "alpha: sorvex-history read the system journal as an ordinary user"
if [ -s "$work/alpha.out" ] || [ "$(wc -l <"$work/alpha.err")" != 1 ] || ! grep -q '/var/log/journal/' "$work/alpha.err"; then
  fail "alpha: an ordinary user was not told, in one line, which file: $(cat "$work/alpha.out" "$work/alpha.err")"
fi
echo "alpha, as an ordinary user: $(cat "$work/alpha.err")"

inside alpha systemctl disable --now --quiet "$hist.timer"
inside alpha ip netns delete ci-hist
