# shellcheck shell=bash disable=SC2154  # sourced by .ci/systemd, after the helpers
# The fleet: a central host and two hosts that send it their journals.
#   central: first the stunnel route of an earlier central.yml; then
#            today's, which stops, changing nothing, until it is given a
#            revocation list, and then moves the host over (twice: the
#            second changes nothing), with certificates that
#            deploy/make-certs made and the hosts alpha and beta. It must
#            write each host's uploads into the host's own file, whatever
#            host name an entry claims, and refuse, with nothing written,
#            a client without a certificate, one whose certificate
#            another CA signed, one whose certificate expired, plain
#            HTTP, its own server certificate, and a fleet certificate
#            whose name it does not list. Its receivers must keep
#            listening through failed starts.
#   alpha:   the .deb installed by hand, the timer enabled with a short
#            interval, the upload set up by install.yml.
#   beta:    all of it rolled out by deploy/ansible/install.yml (twice:
#            the second changes nothing), the reports gathered by
#            reports.yml.
# With alpha and beta both running, the central host is halted for over a
# minute; once it is back, every report line each logged meanwhile must
# arrive, and the central journal's time windows over the outage must
# give exactly the lines the two hosts logged in them. The checks read
# the journals from the host.
# Needs: the helpers' root and certificates. Leaves: central, alpha and
# beta booted, alpha and beta running sorvex every five seconds and
# sending their journals to central, with the certificates in
# $work/pki/hosts.

# Besides the fleet's certificates, stranger's, which the central host
# does not list; then two that must be refused: alpha's from another CA,
# and beta's from the fleet's CA, expired (its last day was yesterday).
"$repo/deploy/make-certs" "$work/pki" host stranger
"$repo/deploy/make-certs" "$work/other-ca" host alpha
# make-certs writes no key where git would offer it for a commit, and
# never makes a new CA over half of one.
git init -q "$work/tree"
"$repo/deploy/make-certs" "$work/tree/pki" host alpha 2>"$work/make-certs.err" &&
  fail "make-certs wrote keys into a git work tree"
[ -z "$(find "$work/tree" -name '*.key')" ] || fail "make-certs left a key in a git work tree"
for half in ca.pem ca.key; do
  mv "$work/pki/$half" "$work/$half"
  "$repo/deploy/make-certs" "$work/pki" host delta 2>"$work/make-certs.half" &&
    fail "make-certs went on with a CA whose $half was missing"
  cat "$work/make-certs.half" >>"$work/make-certs.err"
  grep -q 'holds only one of ca.pem and ca.key' "$work/make-certs.half" ||
    fail "make-certs did not say that the CA's $half was missing: $(cat "$work/make-certs.half")"
  mv "$work/$half" "$work/pki/$half"
done
[ ! -e "$work/pki/hosts/delta.key" ] || fail "make-certs made a key for delta with half a CA"
cat "$work/make-certs.err"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=beta \
  -keyout "$work/expired.key" -out "$work/expired.csr" 2>/dev/null
printf 'extendedKeyUsage=clientAuth\n' >"$work/expired.ext"
openssl x509 -req -in "$work/expired.csr" -CA "$work/pki/ca.pem" -CAkey "$work/pki/ca.key" \
  -days -1 -extfile "$work/expired.ext" -out "$work/expired.pem" 2>/dev/null

for name in central alpha beta; do new_container "$name"; done
install -D -m 0600 -t "$work/central/root/pki" "$work/pki/central/central.pem" "$work/pki/central/central.key"
install -m 0644 "$work/pki/crl.pem" "$work/central/root/pki/crl.pem"
# central's controller knows the fleet by the inventory, as the README's
# lines have it: the group sorvex, and itself as central.
printf '%s\n' '[sorvex]' alpha beta '[central]' 'central ansible_connection=local' >"$work/central/root/inventory"
# The central.yml of the stunnel route, before central hosts had a file
# per host.
git -C "$repo" show 89cfeae:deploy/ansible/central.yml >"$work/central/root/stunnel-central.yml" ||
  fail "the stunnel route's central.yml is not in this clone's history"
for name in alpha beta; do
  install -D -m 0600 -t "$work/$name/root/pki" "$work/pki/hosts/$name.pem" "$work/pki/hosts/$name.key"
done

# central: first as the stunnel route left central hosts, the packages of
# that route installed from the archive, its lists then emptied again.
boot central
no_lists central || fail "central: the fresh root has package lists"
# The arguments of central.yml before it took a revocation list.
listless_vars="-e sorvex_tls_ca=/root/pki/ca.pem -e sorvex_tls_cert=/root/pki/central.pem \
  -e sorvex_tls_key=/root/pki/central.key"
inside central sh -ec '
  apt-get -qq update
  DEBIAN_FRONTEND=noninteractive apt-get -qq install stunnel4 systemd-journal-remote >/dev/null
  rm -r /var/lib/apt/lists
  mkdir -p /var/lib/apt/lists/partial'
echo "central, the stunnel route: $(play central "stunnel-central.yml $listless_vars")"
stunnel_listens() { [[ $(ss -Hltnp "sport = :$port") == *stunnel* ]]; }
within 10 stunnel_listens || fail "central: stunnel does not listen on port $port"
no_lists central || fail "central: the lists are still there"

# Today's playbook without a revocation list, as a central host set up
# before there were lists would be run again: it stops before changing
# anything, and stunnel goes on.
play_fails central "set sorvex_tls_ca, sorvex_tls_crl" "-i inventory -l central deploy/ansible/central.yml \
  $listless_vars"
stunnel_listens || fail "central: stunnel stopped listening after a run that failed"

# Then today's playbook, twice, as the README has it, with the inventory.
inside central ansible-playbook --syntax-check -i localhost, /root/deploy/ansible/central.yml
play_twice central "-i inventory -l central deploy/ansible/central.yml $central_vars"
haproxy_listens() { [[ $(ss -Hltnp "sport = :$port") == *haproxy* ]]; }
within 10 haproxy_listens || fail "central: HAProxy does not listen on port $port: $(ss -Hltnp "sport = :$port")"
for unit in stunnel@sorvex.service systemd-journal-remote.socket haproxy.service; do
  [ "$(inside central systemctl is-active "$unit")" = inactive ] || fail "central: $unit still runs"
done
[ "$(owner_mode central /etc/sorvex/central/key.pem)" = "root:root 600" ] ||
  fail "central: the key is $(owner_mode central /etc/sorvex/central/key.pem), not root's 0600"
# The plain HTTP side: a unix socket per host, that root and HAProxy's
# group alone can open, and no other.
for name in alpha beta; do
  [ "$(owner_mode central "/run/sorvex-central/$name.sock")" = "root:haproxy 660" ] ||
    fail "central: $name's socket is $(owner_mode central "/run/sorvex-central/$name.sock")"
done
[ "$(inside central ls /run/sorvex-central)" = "alpha.sock
beta.sock" ] || fail "central: sockets other than alpha's and beta's: $(inside central ls /run/sorvex-central)"

# control WHAT: alpha's certificate's upload lands in alpha's file.
control() {
  local status
  # shellcheck disable=SC2046
  status=$(upload alpha "$1" $(cert alpha) "https://central:$port/upload")
  [ "$status" = 202 ] || fail "central: alpha's upload ($1) met: $status"
  within 15 landed alpha "$1" || fail "central: alpha's upload ($1) did not land in alpha's file"
  echo "admitted, $1: HTTP $status, in alpha's file"
}
control "control before"
# alpha's certificate, writing as beta: it lands in alpha's file, whatever
# it says, and the README's command finds it there.
# shellcheck disable=SC2046
status=$(upload beta "alpha writing as beta" $(cert alpha) "https://central:$port/upload")
[ "$status" = 202 ] || fail "central: alpha's upload as beta met: $status"
within 15 landed alpha "alpha writing as beta" || fail "central: alpha's upload as beta is not in alpha's file"
landed beta "alpha writing as beta" && fail "central: alpha's upload as beta is in beta's file"
# The README's command, as it stands there, which lists the entries whose
# host name is not the file's.
inside central sh -c "$(sed -n 's/^    \(sudo \)\{0,1\}\(sh -c .*for f in \*\.journal.*\)$/\2/p' "$repo/deploy/ansible/README.md")" >"$work/foreign"
grep -q . "$work/foreign" || fail "the README's command for foreign host names is not in deploy/ansible/README.md, or found nothing"
cat "$work/foreign"
grep -F "$marker alpha writing as beta" "$work/foreign" | grep -q '^alpha\.journal: ' ||
  fail "the README's command does not name alpha's file for alpha's entry as beta"
! grep -qF "$marker control before" "$work/foreign" ||
  fail "the README's command lists alpha's own entry, under its own name, as foreign"
refused() {
  local what=$1 status
  shift
  status=$(upload beta "$what" "$@")
  [[ $status == 2* ]] && fail "central: the upload with $what was taken: $status"
  echo "refused, $what: $status"
}
refused "no certificate" "https://central:$port/upload"
refused "another CA's certificate" --cert "$work/other-ca/hosts/alpha.pem" --key "$work/other-ca/hosts/alpha.key" \
  "https://central:$port/upload"
refused "an expired certificate" --cert "$work/expired.pem" --key "$work/expired.key" "https://central:$port/upload"
refused "plain HTTP" "http://127.0.0.1:$port/upload"
refused "the central host's own certificate" --cert "$work/pki/central/central.pem" \
  --key "$work/pki/central/central.key" "https://central:$port/upload"
# shellcheck disable=SC2046
refused "stranger's certificate, of the fleet's CA but not listed" $(cert stranger) "https://central:$port/upload"
# A second control: had a refused upload been taken, it would have been
# written before this one.
control "control after"
"${remote[@]}" -o cat | grep -F "$marker" >"$work/markers" || true
[ "$(cat "$work/markers")" = "$marker control before
$marker alpha writing as beta
$marker control after" ] || fail "central: the journal holds more than what alpha sent: $(cat "$work/markers")"
[ "$(ls "$remote_dir")" = alpha.journal ] || fail "central: files other than alpha's: $(ls "$remote_dir")"
# What HAProxy logged of each: the name of every certificate that reached
# a receiver or was refused for its name, and the failed handshakes.
inside central journalctl -u sorvex-central.service -o cat >"$work/haproxy.log"
grep -E 'name=|SSL' "$work/haproxy.log"
grep -q 'fleet/<NOSRV> PR name=stranger serial=[0-9A-F]*$' "$work/haproxy.log" || fail "central: HAProxy did not log stranger's refusal"
grep -q 'from-alpha/receiver .* name=alpha serial=[0-9A-F]*$' "$work/haproxy.log" || fail "central: HAProxy did not log alpha's uploads"

# A receiver failing to start while uploads come in, each of which has
# systemd start it again: its socket must go on listening (with Debian's
# unit, the sixth failure in ten seconds closes it for good), and take
# uploads once the receiver can start, with no systemctl reset-failed.
inside central sh -ec '
  mkdir -p /run/systemd/system/sorvex-receiver@alpha.service.d
  printf "[Service]\nExecStartPre=/bin/false\n" >/run/systemd/system/sorvex-receiver@alpha.service.d/fail.conf
  systemctl daemon-reload
  systemctl stop sorvex-receiver@alpha.service 2>/dev/null'
for _ in 1 2 3 4 5 6 7 8; do
  # shellcheck disable=SC2046
  upload alpha "while the receiver fails" --max-time 2 $(cert alpha) "https://central:$port/upload" >/dev/null
done
[ "$(inside central systemctl is-active sorvex-receiver@alpha.socket)" = active ] ||
  fail "central: alpha's socket stopped: $(inside central systemctl status sorvex-receiver@alpha.socket)"
inside central sh -ec '
  rm /run/systemd/system/sorvex-receiver@alpha.service.d/fail.conf
  systemctl daemon-reload'
control "control after the failed starts"

# alpha: sorvex by hand, every five seconds; the upload by the playbook,
# which installs journal-upload from the archive. CAP_NET_ADMIN for the
# network namespace history.sh gives it: systemd 257 runs no unit in one
# without it.
boot alpha --capability=CAP_NET_ADMIN
no_lists alpha || fail "alpha: the fresh root has package lists"
inside alpha sh -ec '
  dpkg -i /root/build/sorvex.deb >/dev/null
  mkdir -p /etc/systemd/system/sorvex.timer.d
  printf "[Timer]\nOnCalendar=\nOnCalendar=*:*:0/5\n" >/etc/systemd/system/sorvex.timer.d/often.conf
  systemctl daemon-reload
  systemctl enable --now sorvex.timer'
play alpha "deploy/ansible/install.yml -e sorvex_deb=/root/build/sorvex.deb $(upload_vars alpha)" >/dev/null
within 30 central alpha || fail "alpha's reports did not reach the central journal"

# beta: by the playbook, twice, the second time with nothing to change.
boot beta
no_lists beta || fail "beta: the fresh root has package lists"
for playbook in install.yml reports.yml; do
  inside beta ansible-playbook --syntax-check -i localhost, "/root/deploy/ansible/$playbook"
done
play_twice beta "deploy/ansible/install.yml -e sorvex_deb=/root/build/sorvex.deb \
  -e sorvex_interval='*:*:0/5' $(upload_vars beta)"
inside beta systemctl is-enabled sorvex.timer >/dev/null || fail "beta: sorvex.timer is not enabled"
inside beta systemctl is-active sorvex.timer >/dev/null || fail "beta: sorvex.timer is not active"
[ "$(owner_mode beta /etc/sorvex/upload/key.pem)" = "root:root 600" ] ||
  fail "beta: the key is $(owner_mode beta /etc/sorvex/upload/key.pem), not root's 0600"
# The upload runs as a dynamic user, and at boot.
inside beta systemctl is-enabled systemd-journal-upload.service >/dev/null ||
  fail "beta: the upload does not start at boot"
upload_pid=$(inside beta systemctl show -P MainPID systemd-journal-upload.service)
upload_uid=$(inside beta stat -c %u "/proc/$upload_pid")
dynamic_uid "$upload_uid" || fail "beta: journal-upload runs as uid $upload_uid"

# Two runs at least, then its reports gathered.
within 30 runs beta 2 || fail "beta: sorvex did not run twice"
play beta "deploy/ansible/reports.yml -e sorvex_since=-10min -e sorvex_reports_dir=/root/reports"
inside beta cat /root/reports/localhost.log | tee "$work/beta-reports"
grep -q ' beta sorvex\[[0-9]*\]: Changes:$' "$work/beta-reports" ||
  fail "beta: the gathered reports hold no report of beta's"

# Both hosts' reports in the central journal, each under its name.
within 30 central alpha beta || fail "the central journal lacks a host's reports: $(cat "$work/central.log")"
echo "central journal, the first report lines of each host:"
for name in alpha beta; do grep -m 4 " $name sorvex\[" "$work/central.log"; done

# The central host down for over a minute while alpha and beta report
# every few seconds; once it is back, both upload their backlog at once.
down=$(date +%s)
halt central
echo "$(date -d "@$down" +%T) central halted"
sleep 65
for name in alpha beta; do
  [ "$(journal_upload "$name" NRestarts)" -ge 1 ] ||
    fail "$name: journal-upload did not fail while the central host was down"
  [ "$(journal_upload "$name" ActiveState)" != failed ] ||
    fail "$name: journal-upload gave up: $(journal_upload "$name" Result)"
done
up=$(date +%s)
echo "$(date -d "@$up" +%T) central booting, after $((up - down)) s down"
boot central
# Every report line either host logged from 20 s before the outage to
# 40 s after it, in the central journal once and once only; then windows
# over its parts, each exact.
last=$((up + 40))
while [ "$(date +%s)" -lt $((last + 5)) ]; do sleep 1; done
within 120 in_window $((down - 20)) $last ||
  fail "the central journal's window over the outage is not what the hosts logged:" \
    "$(window_diff; uploads $((down - 60)))"
for window in "$((down - 20)) $last" "$((down - 3)) $((down + 3))" "$((down + 10)) $((down + 40))" \
  "$((up - 10)) $((up + 10))" "$((up + 5)) $((up + 25))" "$((down + 30)) $((up + 30))"; do
  read -r from until <<<"$window"
  exact_window "$from" "$until"
done
echo "the first report lines the hosts logged during the outage, in the central journal:"
# Read whole into a file: a head that stops early would end journalctl
# by SIGPIPE, which fails the pipeline.
"${remote[@]}" -t sorvex -o short-iso --since "@$((down + 5))" --until "@$up" >"$work/outage.log"
awk '!/^-- / && n++ < 4' "$work/outage.log"
for name in alpha beta; do
  echo "$name's journal-upload meanwhile:"
  inside "$name" journalctl -u systemd-journal-upload.service --since "@$down" -o short-iso --no-pager
done
