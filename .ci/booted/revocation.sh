# shellcheck shell=bash disable=SC2154  # sourced by .ci/systemd, after the helpers
# A leaked key: alpha's certificate revoked and renewed while alpha and
# beta upload, as deploy/ansible/README.md's drill has it. First the bad
# input that must change nothing: make-certs revoking a name with no
# certificate, in a directory with no CA, or with a list another CA
# signed; central.yml given another CA's list, or one about to lapse.
# Then, before the revocation, the stolen certificate uploads over a
# connection it keeps open, and over TLS sessions saved and resumed
# (TLS 1.2 and 1.3), which land. After make-certs revokes it and issues
# a new one, and central.yml rolls the list out: nothing the old
# certificate sends lands, over the open connection, by resuming a saved
# session or over a new connection; alpha, given its new certificate by
# install.yml, sends its backlog, which lands in alpha's file, as does an
# upload with the new certificate; and beta loses no line: the windows
# over it all are exact for both hosts.
# Needs: the fleet. Leaves: central, alpha (with its new certificate)
# and beta booted and uploading.

# make-certs on bad input: one line, and nothing changed in the
# directory. A copy of the fleet's, with another CA's list in one.
"$repo/deploy/make-certs" "$work/another-ca" host alpha >/dev/null
cp -a "$work/pki" "$work/pki-copy"
cp -a "$work/pki" "$work/pki-foreign"
cp "$work/another-ca/crl.pem" "$work/pki-foreign/crl.pem"
# listing DIR: every file of a directory, if there is one, with its
# digest, mode and time.
listing() {
  [ -e "$1" ] || return 0
  (cd "$1" && find . -type f -exec sha256sum {} + | sort && find . -printf '%p %m %T@\n' | sort)
}
refuses() {
  local what=$1 dir=$2 before
  shift 2
  before=$(listing "$dir")
  "$repo/deploy/make-certs" "$dir" "$@" >"$work/make-certs.out" 2>"$work/make-certs.err" &&
    fail "make-certs $* did not stop on $what"
  [ "$(wc -l <"$work/make-certs.err")" -eq 1 ] && [ ! -s "$work/make-certs.out" ] ||
    fail "make-certs $* on $what said more than one line: $(cat "$work/make-certs.out" "$work/make-certs.err")"
  [ "$before" = "$(listing "$dir")" ] || fail "make-certs $* on $what changed $dir"
  echo "make-certs, $what: $(cat "$work/make-certs.err")"
}
refuses "an unknown name" "$work/pki-copy" revoke stranger-to-the-fleet
refuses "a name of two, unknown" "$work/pki-copy" revoke beta nobody
refuses "a missing CA" "$work/no-pki" revoke alpha
[ ! -e "$work/no-pki" ] || fail "make-certs revoke made $work/no-pki"
refuses "another CA's list" "$work/pki-foreign" revoke beta
refuses "another CA's list, to sign again" "$work/pki-foreign" crl

# central.yml on bad input stops before it changes anything, and HAProxy
# goes on as it was: a list another CA signed, and one of the fleet's
# that lapses in ten days.
mkdir "$work/short"
: >"$work/short/index.txt"
printf '%s\n' '[ca]' 'default_ca = fleet' '[fleet]' "database = $work/short/index.txt" 'default_md = sha256' \
  >"$work/short/openssl.cnf"
openssl ca -config "$work/short/openssl.cnf" -cert "$work/pki/ca.pem" -keyfile "$work/pki/ca.key" \
  -gencrl -crldays 10 -out "$work/central/root/pki/short.pem" 2>/dev/null
cp "$work/another-ca/crl.pem" "$work/central/root/pki/foreign.pem"
haproxy_pid=$(inside central systemctl show -P MainPID sorvex-central.service)
play_fails central "is not a revocation list that /root/pki/ca.pem signed" \
  "-i inventory -l central deploy/ansible/central.yml ${central_vars/crl.pem/foreign.pem}"
play_fails central "lapses on" "-i inventory -l central deploy/ansible/central.yml ${central_vars/crl.pem/short.pem}"
[ "$(inside central systemctl show -P MainPID sorvex-central.service)" = "$haproxy_pid" ] ||
  fail "central: HAProxy restarted after runs that failed"

# The thief's copy of alpha's certificate, and its serial number.
cp "$work/pki/hosts/alpha.pem" "$work/stolen.pem"
cp "$work/pki/hosts/alpha.key" "$work/stolen.key"
old_serial=$(openssl x509 -in "$work/stolen.pem" -noout -serial | sed 's/^serial=//')
# A connection the stolen certificate keeps open: each line written to
# the coprocess is an upload over it, each line read its answer.
coproc thief { python3 "$repo/.ci/booted/one-connection" central "$port" "$work/pki/ca.pem" \
  "$work/stolen.pem" "$work/stolen.key" 2>&1; }
thief_sends() {
  local reply
  echo "$marker $1" >&"${thief[1]}"
  read -r -t 30 reply <&"${thief[0]}" || reply="no answer"
  echo "$reply"
}
# tls_upload WHAT S_CLIENT-OPTIONS...: an upload over openssl s_client,
# which can save a TLS session and resume it; prints whether the session
# was new or resumed, and the HTTP status.
tls_upload() {
  local what=$1 session status
  shift
  entry alpha "$what"
  { printf 'POST /upload HTTP/1.1\r\nHost: central\r\nContent-Type: application/vnd.fdo.journal\r\n'
    printf 'Content-Length: %s\r\nConnection: close\r\n\r\n' "$(stat -c %s "$work/entry")"
    cat "$work/entry"; } |
    timeout 20 openssl s_client -connect "127.0.0.1:$port" -servername central -CAfile "$work/pki/ca.pem" \
      -ign_eof "$@" >"$work/s_client.out" 2>&1 || true
  # Not at the start of a line: s_client's report and what the server
  # sent come interleaved.
  session=$(grep -m 1 -oE '(New|Reused), TLSv1\.[23]' "$work/s_client.out" || echo "no session")
  status=$(grep -m 1 -oE 'HTTP/1\.1 [0-9]{3}' "$work/s_client.out" || echo "no answer")
  echo "$session, ${status#HTTP/1.1 }"
}

[ "$(thief_sends "stolen, before")" = 202 ] || fail "the stolen certificate's open connection did not upload"
within 15 landed alpha "stolen, before" || fail "the stolen certificate's upload before the revocation did not land"
# A session resumed presents no certificate: what the test after the
# revocation must see refused, here admitted.
for tls in tls1_2 tls1_3; do
  result=$(tls_upload "stolen, $tls, full" "-$tls" -cert "$work/stolen.pem" -key "$work/stolen.key" \
    -sess_out "$work/session.$tls")
  [ "$result" = "New, TLSv1.${tls#tls1_}, 202" ] || fail "the stolen certificate over $tls: $result"
  result=$(tls_upload "stolen, $tls, resumed" "-$tls" -sess_in "$work/session.$tls" -sess_out "$work/session.$tls")
  [ "$result" = "Reused, TLSv1.${tls#tls1_}, 202" ] || fail "resuming the stolen certificate's $tls session: $result"
  within 15 landed alpha "stolen, $tls, resumed" || fail "the upload over a resumed $tls session did not land"
  echo "before the revocation, a $tls session resumed without a certificate: $result"
done

# The key leaked: revoked, and alpha's next certificate made, as the
# README's drill has it; the list rolled out to the central host.
beta_restarts=$(journal_upload beta NRestarts)
"$repo/deploy/make-certs" "$work/pki" revoke alpha
"$repo/deploy/make-certs" "$work/pki" host alpha
[ ! -e "$work/pki/revoked/alpha-$old_serial.pem" ] && fail "make-certs did not move alpha's files aside"
new_serial=$(openssl x509 -in "$work/pki/hosts/alpha.pem" -noout -serial | sed 's/^serial=//')
[ "$new_serial" != "$old_serial" ] || fail "alpha's new certificate has the old one's serial number"
install -m 0644 "$work/pki/crl.pem" "$work/central/root/pki/crl.pem"
revoked=$(date +%s)
recap=$(play central "-i inventory -l central deploy/ansible/central.yml $central_vars")
echo "central, the new list: $recap"
[[ $recap == *" changed=0 "* ]] && fail "central: the new list changed nothing"
[ "$(inside central systemctl show -P MainPID sorvex-central.service)" != "$haproxy_pid" ] ||
  fail "central: HAProxy did not restart for the new list"
# The list took effect when HAProxy started again: until then, the old
# certificate's connections are still admitted, as they should be.
listed=$(inside central systemctl show --timestamp=unix -P ExecMainStartTimestamp sorvex-central.service)
inside beta logger -t sorvex-ci "$marker beta, after the new list"

# From here on, nothing the old certificate sends lands.
reply=$(thief_sends "stolen, after, over the open connection")
[[ $reply == closed:* ]] || fail "the stolen certificate's open connection outlived the new list: $reply"
echo "after the revocation, the stolen certificate's open connection: $reply"
for tls in tls1_2 tls1_3; do
  result=$(tls_upload "stolen, after, $tls resumed" "-$tls" -sess_in "$work/session.$tls")
  [[ $result != Reused* && $result == *", no answer" ]] ||
    fail "the stolen certificate's $tls session, after the revocation: $result"
  result=$(tls_upload "stolen, after, $tls resumed, with the certificate" "-$tls" -sess_in "$work/session.$tls" \
    -cert "$work/stolen.pem" -key "$work/stolen.key")
  [[ $result != Reused* && $result == *"no answer" ]] ||
    fail "the stolen certificate's $tls session, with it, after the revocation: $result"
  echo "after the revocation, the $tls session resumed, with and without the certificate: refused"
done
# shellcheck disable=SC2046
status=$(upload alpha "stolen, after, a new connection" --cert "$work/stolen.pem" --key "$work/stolen.key" \
  "https://central:$port/upload")
[[ $status == 2* ]] && fail "the stolen certificate's new connection was taken: $status"
echo "after the revocation, a new connection with the stolen certificate: $status"

# alpha's own journal-upload holds the old certificate too: refused at
# its next upload, it fails (and tries again every 30 seconds) until
# install.yml gives it the new one.
alpha_refused() {
  inside alpha journalctl -u systemd-journal-upload.service --since "@$revoked" -o cat >"$work/alpha.upload" &&
    grep -q '^Upload to .* failed' "$work/alpha.upload"
}
within 30 alpha_refused || fail "alpha: journal-upload went on with the revoked certificate"
echo "alpha's journal-upload, with the revoked certificate: $(grep -m 1 '^Upload to .* failed' "$work/alpha.upload")"
install -m 0600 -t "$work/alpha/root/pki" "$work/pki/hosts/alpha.pem" "$work/pki/hosts/alpha.key"
echo "alpha, the new certificate: $(play alpha "deploy/ansible/install.yml -e sorvex_deb=/root/build/sorvex.deb \
  $(upload_vars alpha)")"
inside alpha logger -t sorvex-ci "$marker alpha, renewed"
within 60 landed alpha "alpha, renewed" || fail "alpha's journal-upload with the new certificate did not land"
# shellcheck disable=SC2046
status=$(upload alpha "the new certificate" $(cert alpha) "https://central:$port/upload")
[ "$status" = 202 ] || fail "alpha's new certificate met: $status"
within 15 landed alpha "the new certificate" || fail "the new certificate's upload did not land in alpha's file"
within 30 landed beta "beta, after the new list" || fail "beta's entry after the new list did not land"
echo "beta's journal-upload, since the new list ($beta_restarts restarts before," \
  "$(journal_upload beta NRestarts) after):"
inside beta journalctl -u systemd-journal-upload.service --since "@$revoked" -o short-iso --no-pager

# Nothing the stolen certificate sent after the revocation is anywhere
# in the central journal; what it sent before is in alpha's file.
markers >"$work/markers"
grep -F "$marker stolen, after" "$work/markers" && fail "the stolen certificate's uploads after the revocation landed"
grep -qF "$marker stolen, before" "$work/markers" || fail "the stolen certificate's upload before is gone"
# HAProxy took no connection of the old serial number since the new
# list; what it logged of the stolen certificate's tries:
inside central journalctl -u sorvex-central.service --since "$listed" -o cat >"$work/haproxy.log"
grep -E "from-alpha/receiver .* serial=$old_serial\$" "$work/haproxy.log" &&
  fail "central: HAProxy admitted the old certificate after the new list"
grep -qE "from-alpha/receiver .* serial=$new_serial\$" "$work/haproxy.log" ||
  fail "central: HAProxy logged no connection of alpha's new certificate"
echo "central's HAProxy since the new list:"
cat "$work/haproxy.log"

# The windows over it all, for both hosts: beta lost nothing, and alpha's
# backlog, sent with the new certificate, is all there, in time order.
end=$(($(date +%s) - 5))
within 60 in_window $((revoked - 30)) $end || true
exact_window $((revoked - 30)) $end
exact_window $((revoked - 5)) $((revoked + 30))

# shellcheck disable=SC1083,SC2093  # closes the coprocess's input
exec {thief[1]}>&-
wait "$thief_PID" 2>/dev/null || true
