# shellcheck shell=bash disable=SC2154  # sourced by .ci/systemd, after the helpers
# sorvex's timer on a fleet's hosts, over a reboot.
#   alpha:   its first run, a report after traffic on loopback, then a
#            run that fails on a read-only snapshot directory; then
#            booted a second time, where the first run must start afresh,
#            and its reports of that boot reach the central host. Its
#            journal, read from the host, holds each report line as an
#            entry of its own, run by a dynamic user.
#   beta:    an interval set by hand that a rerun of install.yml keeps;
#            then the package purged.
# Needs: the fleet. Leaves: central and alpha as they were (alpha in its
# second boot), beta booted without sorvex.

# Its first run, then four megabytes over the host's loopback, then a
# report that saw at least one of them (a run may fall amid the sending;
# the journals' uploads move the counters too, but by far less).
first_run() { grep -qx 'old not found, try next' <<<"$(logged alpha)"; }
within 30 first_run || fail "alpha: no first run in the journal"
python3 - <<'PYTHON'
import socket, threading
listener = socket.create_server(("127.0.0.1", 0))
def drain():
    conn, _ = listener.accept()
    while conn.recv(65536):
        pass
reader = threading.Thread(target=drain)
reader.start()
with socket.create_connection(listener.getsockname()) as conn:
    conn.sendall(b"x" * 4000000)
reader.join()
PYTHON
traffic_seen() { grep -qE '^IP:InOctets [1-9][0-9]{6,}$' <<<"$(logged alpha)"; }
within 30 traffic_seen || fail "alpha: no report shows the loopback traffic"

# The snapshot, in the runtime directory under /run (/run/sorvex, a link
# into /run/private, which only root can enter); nothing on disk.
inside alpha stat -c '%u %a' /run/sorvex/netstat.old >"$work/alpha.snapshot"
read -r snapshot_uid snapshot_mode <"$work/alpha.snapshot"
[ "$snapshot_mode" = 600 ] || fail "/run/sorvex/netstat.old has mode $snapshot_mode, not 0600"
[ "$(inside alpha stat -c '%a %U' /run/private)" = "700 root" ] || fail "/run/private is open to others"
[ -e "$work/alpha/var/lib/sorvex" ] || [ -e "$work/alpha/var/lib/private/sorvex" ] &&
  fail "the service made a state directory under /var/lib"

# The snapshot's directory read-only: the run must fail, and say so.
inside alpha sh -ec '
  systemctl stop sorvex.timer
  mkdir -p /etc/systemd/system/sorvex.service.d
  printf "[Service]\nReadOnlyPaths=/run/sorvex\n" >/etc/systemd/system/sorvex.service.d/read-only.conf
  systemctl daemon-reload'
inside alpha systemctl start sorvex.service && fail "alpha: the run on a read-only snapshot directory succeeded"
[ "$(inside alpha systemctl is-failed sorvex.service)" = failed ] ||
  fail "alpha: sorvex.service is not marked failed"
# Back to its runs every five seconds.
inside alpha sh -ec '
  rm /etc/systemd/system/sorvex.service.d/read-only.conf
  systemctl daemon-reload
  systemctl start sorvex.timer'

# An interval set by hand, as the README's "Watching over time" has it,
# outlives a rerun of install.yml without sorvex_interval, which takes
# only the playbook's own drop-in.
inside beta sh -ec '
  printf "[Timer]\nOnCalendar=\nOnCalendar=*:*:0/4\n" >/etc/systemd/system/sorvex.timer.d/interval.conf
  systemctl daemon-reload
  systemctl restart sorvex.timer'
echo "beta, a rerun without sorvex_interval: $(play beta "deploy/ansible/install.yml \
  -e sorvex_deb=/root/build/sorvex.deb $(upload_vars beta)")"
inside beta ls /etc/systemd/system/sorvex.timer.d >"$work/beta.dropins"
[ "$(cat "$work/beta.dropins")" = interval.conf ] ||
  fail "beta: the timer's drop-ins after the rerun: $(cat "$work/beta.dropins")"
calendar=$(inside beta systemctl show -P TimersCalendar sorvex.timer)
[[ $calendar == *"OnCalendar=*-*-* *:*:00/4 "* && $calendar != *"OnCalendar="*"OnCalendar="* ]] ||
  fail "beta: the timer's calendar after the rerun: $calendar"
echo "beta's timer after the rerun: $calendar"

# A purge stops the timer and takes the enablement and the snapshot.
inside beta dpkg --purge sorvex
inside beta systemctl is-active sorvex.timer >/dev/null && fail "beta: sorvex.timer still runs after the purge"
for left in /etc/systemd/system/timers.target.wants/sorvex.timer /var/lib/sorvex /var/lib/private/sorvex \
  /run/sorvex /run/private/sorvex; do
  inside beta test -e "$left" -o -L "$left" && fail "beta: the purge left $left"
done
halt alpha

# alpha again: the counters started afresh with the boot, and so must the
# timer's first run. Booted as fleet.sh boots it, able to run units in a
# network namespace.
boot alpha --capability=CAP_NET_ADMIN
within 60 runs alpha 1 || fail "alpha: sorvex did not run in its second boot"
# The upload started at boot, and its reports reach the central host.
[ "$(inside alpha systemctl is-active systemd-journal-upload.service)" = active ] ||
  fail "alpha: journal-upload did not start at boot"
second_boot=$(inside alpha cat /proc/sys/kernel/random/boot_id | tr -d -)
reported_again() {
  "${remote[@]}" -t sorvex "_BOOT_ID=$second_boot" -o cat >"$work/remote.messages" 2>/dev/null &&
    grep -qE '^(old not found, try next|Changes:)$' "$work/remote.messages"
}
within 60 reported_again || fail "alpha's reports from its second boot did not reach the central journal"

# alpha's journal, read whole into files: a reader that stops early would
# end journalctl by SIGPIPE.
journal=(journalctl -D "$work/journal-alpha" --no-pager)
"${journal[@]}" -t sorvex -o short-iso | tee "$work/alpha.log"
"${journal[@]}" -t sorvex -o cat >"$work/alpha.messages"
"${journal[@]}" -t sorvex -o json --output-fields=MESSAGE,_PID,_UID >"$work/alpha.json"
"${journal[@]}" -u sorvex.service -o cat >"$work/alpha.unit"
[ "$(sed -n 1p "$work/alpha.messages")" = "old not found, try next" ] ||
  fail "alpha's first run did not log 'old not found, try next'"
# The run that saw the traffic: every line after its "Changes:" is an
# entry of its own, from the same process, naming a real counter.
pid=$(sed -nE '/"MESSAGE":"IP:InOctets [1-9][0-9]{6,}"/ { s/.*"_PID":"([0-9]+)".*/\1/p; q }' "$work/alpha.json")
[ -n "$pid" ] || fail "no report of alpha's saw the traffic in IP:InOctets"
mapfile -t report < <("${journal[@]}" -t sorvex "_PID=$pid" -o cat)
[ "${report[0]}" = "Changes:" ] || fail "the report does not start with Changes: ${report[*]}"
entries=$(grep -c "\"_PID\":\"$pid\"" "$work/alpha.json")
[ "$entries" -ge 3 ] && [ "$entries" -eq "${#report[@]}" ] ||
  fail "the report's ${#report[@]} lines are $entries journal entries"
keys=$(awk 'NR % 2 == 1 { group = ($1 == "TcpExt:") ? "TCP:" : ($1 == "IpExt:") ? "IP:" : "";
  if (group != "") for (i = 2; i <= NF; i++) print group $i }' /proc/net/netstat)
for line in "${report[@]:1}"; do
  [[ $line =~ ^([A-Z]+:[A-Za-z0-9]+)\ -?[0-9]+$ ]] || fail "not a report line: $line"
  grep -qxF "${BASH_REMATCH[1]}" <<<"$keys" || fail "not a counter: $line"
done
# Who ran it: a dynamic user, whose snapshot it is.
uid=$(sed -nE "/\"_PID\":\"$pid\"/ { s/.*\"_UID\":\"([0-9]+)\".*/\\1/p; q }" "$work/alpha.json")
dynamic_uid "$uid" || fail "sorvex ran as uid $uid, not a dynamic user"
# Between runs, systemd 257 (Debian 13) hands a dynamic user's lasting
# runtime directory to nobody, so that a later holder of the uid cannot
# reach it; 252 (Debian 12) leaves it the uid's.
[ "$snapshot_uid" = "$uid" ] || [ "$snapshot_uid" = 65534 ] ||
  fail "the snapshot is uid $snapshot_uid's, neither the dynamic user's ($uid) nor nobody's"
# The failed run: the fatal line, stamped, and the unit failed.
grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open netstat.old: read-only file system$' \
  "$work/alpha.messages" || fail "no stamped fatal line for the read-only snapshot directory"
grep -qF "sorvex.service: Failed with result 'exit-code'." "$work/alpha.unit" ||
  fail "the journal does not say sorvex.service failed"

# alpha's two boots, told apart by the journal's _BOOT_ID: the first left
# a report, and the second began with a first run, not a comparison with
# the counters from before the reboot.
mapfile -t boots < <("${journal[@]}" --list-boots | awk '$1 ~ /^-?[0-9]+$/ { print $2 }')
[ "${#boots[@]}" -eq 2 ] || fail "alpha's journal holds ${#boots[@]} boots, not 2: ${boots[*]}"
for boot in "${boots[@]}"; do
  echo "alpha, boot $boot:"
  "${journal[@]}" -t sorvex "_BOOT_ID=$boot" -o short-iso >"$work/alpha.boot"
  head -n 3 "$work/alpha.boot"
done
"${journal[@]}" -t sorvex "_BOOT_ID=${boots[0]}" -o cat >"$work/alpha.boot"
grep -qx 'Changes:' "$work/alpha.boot" || fail "alpha's first boot left no report"
"${journal[@]}" -t sorvex "_BOOT_ID=${boots[1]}" -o cat >"$work/alpha.boot"
[ "$(sed -n 1p "$work/alpha.boot")" = "old not found, try next" ] ||
  fail "alpha's second boot began with: $(head -n 3 "$work/alpha.boot")"

