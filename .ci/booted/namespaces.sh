# shellcheck shell=bash disable=SC2154  # sourced by .ci/systemd, after the helpers
# Every network namespace watched, not only the host's, by the template
# pair sorvex@.service and sorvex@.timer, on gamma, a container alone. At boot it makes the
# namespace ci-demo, whose name systemd escapes ("-" is "\x2d"), with
# traffic of its own on its loopback: a UDP datagram every tenth of a
# second, 1200 bytes with its headers, and no TCP. gamma shares the
# host's network namespace; without CAP_NET_ADMIN it could make a
# namespace but not bring that namespace's loopback up. install.yml
# enables the timers of ci-demo and of ci-gone, a namespace that never
# exists, twice, then of ci-demo alone, twice; every run five seconds
# apart. Then the package is purged.
# Needs: the helpers' root. Leaves: gamma booted, without sorvex.
new_container gamma
install -m 0755 /dev/stdin "$work/gamma/usr/local/bin/ci-netns-traffic" <<'PYTHON'
#!/usr/bin/python3
import socket, time
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.bind(("127.0.0.1", 0))
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    sender.sendto(bytes(1172), receiver.getsockname())
    receiver.recv(2048)
    time.sleep(0.1)
PYTHON
cat >"$work/gamma/etc/systemd/system/ci-netns.service" <<'UNIT'
[Unit]
Description=The network namespace ci-demo, with traffic of its own
[Service]
ExecStartPre=/usr/bin/ip netns add ci-demo
ExecStartPre=/usr/bin/ip -n ci-demo link set lo up
ExecStart=/usr/bin/ip netns exec ci-demo /usr/local/bin/ci-netns-traffic
[Install]
WantedBy=multi-user.target
UNIT
mkdir -p "$work/gamma/etc/systemd/system/multi-user.target.wants"
ln -s ../ci-netns.service "$work/gamma/etc/systemd/system/multi-user.target.wants/ci-netns.service"
boot gamma --capability=CAP_NET_ADMIN
[ "$(inside gamma systemctl is-active ci-netns.service)" = active ] ||
  fail "gamma: no namespace ci-demo: $(inside gamma systemctl status ci-netns.service)"

demo='sorvex@ci\x2ddemo' gone='sorvex@ci\x2dgone'
netns_install() {
  echo "deploy/ansible/install.yml -e sorvex_deb=/root/build/sorvex.deb -e sorvex_interval='*:*:0/5' \
    -e '{\"sorvex_netns\": [$1]}'"
}
play_twice gamma "$(netns_install '"ci-demo", "ci-gone"')"
for timer in sorvex.timer "$demo.timer" "$gone.timer"; do
  [ "$(inside gamma systemctl is-active "$timer")" = active ] || fail "gamma: $timer is not active"
done
# A unit's report lines in gamma since it booted: "TIME gamma sorvex[PID]: LINE".
reported() { inside gamma journalctl -b -u "$1" -t sorvex -o short-iso --utc >"$work/gamma.$2"; }
netns_reports() { reported "$demo.service" netns && [ "$(grep -c ' Changes:$' "$work/gamma.netns")" -ge "$1" ]; }
within 30 netns_reports 2 || fail "gamma: $demo.service did not report twice: $(cat "$work/gamma.netns")"
# TCP in the host's namespace, which the namespace's reports must not see;
# then sorvex.service's report lines since, that name TCP counters.
tcp_since=$(date -u +%Y-%m-%dT%H:%M:%S)
inside gamma python3 -c '
import socket
with socket.create_server(("127.0.0.1", 0)) as server, socket.create_connection(server.getsockname()) as client:
    client.sendall(bytes(10000))
    with server.accept()[0] as peer:
        peer.recv(10000)'
echo "$(date -u +%T) gamma: TCP sent in the host's namespace"
host_tcp() {
  reported sorvex.service host &&
    awk -v since="$tcp_since" 'substr($1, 1, 19) >= since && $4 ~ /^TCP:/' "$work/gamma.host" >"$work/gamma.host-tcp" &&
    [ -s "$work/gamma.host-tcp" ]
}
within 30 host_tcp || fail "gamma: no report of sorvex.service shows the host's TCP: $(cat "$work/gamma.host")"
within 30 netns_reports 4 || fail "gamma: $demo.service did not report four times"
echo "gamma, $demo.service:"
head -n 9 "$work/gamma.netns"
[[ $(head -n 1 "$work/gamma.netns") == *" sorvex["*"]: old not found, try next" ]] ||
  fail "gamma: $demo.service's first run did not log 'old not found, try next'"
# Every report of the namespace holds its own traffic and nothing else:
# IP counters alone, 1200 octets in and out for each packet.
awk '
  $4 == "Changes:" { reports++; next }
  NR == 1 { next }
  $4 !~ /^IP:/ || $5 !~ /^[0-9]+$/ { print "not the namespace'\''s own traffic: " $0; bad = 1 }
  { value[$3, $4] = $5; runs[$3] }
  END {
    for (run in runs) {
      packets = value[run, "IP:InNoECTPkts"]
      if (packets < 1 || value[run, "IP:InOctets"] != 1200 * packets || value[run, "IP:OutOctets"] != 1200 * packets) {
        print "not 1200 octets in and out a packet: " run; bad = 1
      }
    }
    exit bad || reports < 3
  }' "$work/gamma.netns" || fail "gamma: $demo.service reported more than its namespace's traffic"
echo "gamma, sorvex.service meanwhile, its first TCP lines:"
head -n 4 "$work/gamma.host-tcp"

# ci-gone: its runs skipped, saying which path they missed; not failed.
# systemd 252 says "was skipped because of an unmet condition check
# (ConditionPathExists=...)", 257 "skipped, unmet condition check ...".
skipped() {
  inside gamma journalctl -b -u "$gone.service" -o cat >"$work/gamma.gone" &&
    grep -qE 'skipped.* unmet condition check \(?ConditionPathExists=/run/netns/ci-gone\)?\.?$' "$work/gamma.gone"
}
within 15 skipped || fail "gamma: $gone.service's runs were not skipped: $(inside gamma systemctl status "$gone.service")"
inside gamma systemctl status "$gone.service" >"$work/gamma.gone" && fail "gamma: $gone.service is active"
cat "$work/gamma.gone"
grep -q 'ConditionPathExists=/run/netns/ci-gone' "$work/gamma.gone" ||
  fail "gamma: systemctl status does not say which path $gone.service missed"
[ "$(inside gamma systemctl is-failed "$gone.service")" = inactive ] || fail "gamma: $gone.service failed"

# Names under /run/netns that are not namespaces: the run fails, naming the path.
inside gamma sh -ec 'touch /run/netns/ci-file; mkdir /run/netns/ci-dir'
for name in ci-file ci-dir; do
  unit="sorvex@$(systemd-escape "$name").service"
  inside gamma systemctl start "$unit" 2>/dev/null && fail "gamma: $unit ran on a /run/netns/$name that is no namespace"
  inside gamma journalctl -b -u "$unit" -o cat | grep -F "/run/netns/$name" ||
    fail "gamma: $unit's failure does not name /run/netns/$name"
done

# The reports gathered: the host's, and the namespace's beside them.
play gamma "deploy/ansible/reports.yml -e sorvex_since=-10min -e sorvex_reports_dir=/root/reports" >/dev/null
echo "gamma, reports gathered: $(inside gamma ls /root/reports)"
inside gamma grep -q ' gamma sorvex\[[0-9]*\]: IP:InNoECTPkts' /root/reports/localhost@ci-demo.log ||
  fail "gamma: the namespace's reports were not gathered in localhost@ci-demo.log"
inside gamma grep -q ' gamma sorvex\[[0-9]*\]: TCP:' /root/reports/localhost.log ||
  fail "gamma: the host's reports were not gathered in localhost.log"

# A shorter list: ci-gone's timer disabled and stopped; one enabled by
# hand stays.
inside gamma systemctl enable --quiet 'sorvex@ci\x2dhand.timer'
play_twice gamma "$(netns_install '"ci-demo"')"
[ "$(inside gamma systemctl is-enabled "$gone.timer")" = disabled ] || fail "gamma: $gone.timer is still enabled"
inside gamma systemctl is-active --quiet "$gone.timer" && fail "gamma: $gone.timer still runs"
for timer in "$demo.timer" 'sorvex@ci\x2dhand.timer'; do
  [ "$(inside gamma systemctl is-enabled "$timer")" = enabled ] || fail "gamma: $timer is no longer enabled"
done
# No counter fell, in the namespace or on the host, in any run so far.
reported "$demo.service" netns
reported sorvex.service host
grep -E ' -[0-9]+$' "$work/gamma.netns" "$work/gamma.host" && fail "gamma: a counter fell"
echo "gamma, no counter fell in $(grep -c ' Changes:$' "$work/gamma.netns") reports of $demo.service" \
  "and $(grep -c ' Changes:$' "$work/gamma.host") of sorvex.service"

# A purge stops every namespace's timer and takes their snapshots.
inside gamma dpkg --purge sorvex >/dev/null
inside gamma systemctl is-active --quiet "$demo.timer" && fail "gamma: $demo.timer still runs after the purge"
for left in "/etc/systemd/system/timers.target.wants/$demo.timer" /run/sorvex-netns /run/private/sorvex-netns; do
  ! inside gamma test -e "$left" -o -L "$left" || fail "gamma: the purge left $left"
done
