# shellcheck shell=bash disable=SC2154,SC2034  # sourced by .ci/systemd, which sets repo, mirror, deb and suite; the stories use what it sets
# The helpers of .ci/systemd's stories, sourced by it: the containers, the
# playbooks, the fleet's certificates and the central journal. Set before:
# repo, mirror, deb and suite.

# The playbook's default port, which the central container takes on the
# host's network.
port=19532

fail() {
  echo "CI: $*" >&2
  exit 1
}
[ -z "$(ss -Hltn "sport = :$port")" ] || fail "port $port is in use: $(ss -Hltnp "sport = :$port")"

work=$(mktemp -d /tmp/sorvex-systemd.XXXXXX)
# Each running container's systemd-nspawn, by name.
declare -A nspawn=()
# SIGTERM makes systemd-nspawn halt its container cleanly; reap waits for
# it. A halt that stalls ends after a minute by SIGKILL to the container's
# init, which ends the container and nspawn: once, systemd 252 could not
# start systemd-halt.service ("Failed to attach to cgroup") and stayed
# "stopping", and the run waited for ever.
container_gone() { [ -z "$(ps -o pid= --ppid "$1")" ]; }
reap() {
  if ! within 60 container_gone "$1"; then
    echo "CI: a container's halt stalled for a minute: its init killed" >&2
    pkill -KILL -P "$1" || true
  fi
  wait "$1" 2>/dev/null || true
}
halt_all() {
  local pid
  for pid in "${nspawn[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${nspawn[@]}"; do reap "$pid"; done
  nspawn=()
}
trap 'halt_all; rm -rf "$work"' EXIT

# Retries a command every second until it succeeds, for at most $1 seconds.
within() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds; i++)); do
    "$@" && return 0
    sleep 1
  done
  return 1
}

# One root, copied for each container. systemd-sysv boots it; sudo is
# what Ansible's become runs; iproute2 makes gamma's network namespace;
# openssl checks the revocation list on central.yml's controller. The
# packages the playbooks install come from the archive, for the
# containers share the host's network; the root has no package lists, as
# fresh images have none, and the time of its lists' directory is now,
# which apt's cache_valid_time takes for fresh lists. The hosts reach the
# central one by the name in its certificate.
# SORVEX_CI_ROOT names such a root made before, copied instead, for a
# story tried again while it is being written.
make_root() {
  if [ -n "${SORVEX_CI_ROOT:-}" ]; then
    cp -a "$SORVEX_CI_ROOT" "$work/root"
  else
    mmdebstrap --variant=apt --aptopt='APT::Install-Recommends "false"' \
      --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Check-Date "false"' \
      --include=systemd-sysv,dbus,ansible-core,python3-apt,sudo,iproute2,openssl \
      "$suite" "$work/root" "$mirror"
  fi
  [ -z "$(find "$work/root/var/lib/apt/lists" -name '*_Packages*')" ] || fail "the root has package lists"
  mkdir "$work/root/root/build"
  cp "$deb" "$work/root/root/build/sorvex.deb"
  cp -r "$repo/deploy" "$work/root/root/deploy"
  echo "127.0.0.1 central" >>"$work/root/etc/hosts"
}

# The fleet's CA, its revocation list, the central host's certificate and
# one for alpha and one for beta, in $work/pki.
make_pki() {
  "$repo/deploy/make-certs" "$work/pki" central central
  "$repo/deploy/make-certs" "$work/pki" host alpha beta
}

# new_container NAME: a copy of the root, with the fleet's CA in
# /root/pki (the playbooks' controller is the container itself), and a
# directory on the host for its journal.
new_container() {
  cp -a "$work/root" "$work/$1"
  echo "$1" >"$work/$1/etc/hostname"
  mkdir "$work/journal-$1"
  install -D -m 0644 "$work/pki/ca.pem" "$work/$1/root/pki/ca.pem"
}

# boot NAME starts a container, with its journal in $work/journal-NAME on
# the host; halt NAME stops it cleanly. Containers are booted one after
# the other, each once the one before is up (once, of two hosts started
# together, the second did not come up). Options after NAME go to
# systemd-nspawn.
boot() {
  local name=$1
  shift
  systemd-nspawn --register=no --keep-unit --boot --pipe -D "$work/$name" \
    --machine="$name" --bind="$work/journal-$name:/var/log/journal" "$@" >>"$work/console-$name" 2>&1 &
  nspawn[$name]=$!
  within 60 inside "$name" systemctl is-system-running --wait >/dev/null ||
    fail "$name did not boot: $(ps -o pid=,stat=,comm= --ppid "${nspawn[$name]}"; tail -20 "$work/console-$name")"
}
halt() {
  kill -TERM "${nspawn[$1]}"
  reap "${nspawn[$1]}"
  unset "nspawn[$1]"
}
# inside NAME COMMAND... runs a command in a booted container, through its
# init's namespaces: the child of systemd-nspawn that runs systemd. Until
# it runs systemd, that child is nspawn's own fork preparing the
# container, and nspawn may have other children for a moment; entering
# one of those fails.
inside() {
  local name=$1 init
  shift
  init=$(ps -o pid=,comm= --ppid "${nspawn[$name]}" | awk '$2 == "systemd" { print $1 }')
  [ -n "$init" ] || return 1
  nsenter -t "$init" -a "$@"
}
# What sorvex logged in a container since it booted, one message a line.
logged() { inside "$1" journalctl -b -t sorvex -o cat; }
# runs NAME COUNT: whether sorvex ran at least COUNT times in a container
# since it booted (each run begins with one of these two lines).
runs() { [ "$(grep -cE '^(old not found, try next|Changes:)$' <<<"$(logged "$1")")" -ge "$2" ]; }
# Whether a uid is one systemd hands out to dynamic users (61184 to 65519).
dynamic_uid() { (($1 >= 61184 && $1 <= 65519)); }
# Owner and mode of a file in a container: "root:root 600".
owner_mode() { inside "$1" stat -c '%U:%G %a' "$2"; }
# Whether a container has no apt package lists, as a fresh image.
no_lists() { [ -z "$(inside "$1" find /var/lib/apt/lists -name '*_Packages*')" ]; }

# play NAME ARGS runs ansible-playbook in a container, with the container
# as its own controller (localhost, unless ARGS name an inventory); it
# prints the playbook's output on standard error, its recap line on
# standard output.
play() {
  local name=$1 hosts="-i localhost, -c local"
  shift
  [[ " $* " == *" -i "* ]] && hosts=
  inside "$name" sh -c "cd /root && ansible-playbook $hosts $*" >"$work/play.log" 2>&1 ||
    { cat "$work/play.log" >&2; fail "ansible-playbook $* failed on $name"; }
  cat "$work/play.log" >&2
  grep -E '^[a-z]+ +: ok=' "$work/play.log" || fail "no recap line from ansible-playbook $* on $name"
}
# play_twice NAME ARGS: the first run changes something, the second nothing.
play_twice() {
  local name=$1 recap
  recap=$(play "$@")
  echo "$name, first run: $recap"
  [[ $recap == *" changed=0 "* ]] && fail "$name: the first run changed nothing: $recap"
  [[ $recap == *" failed=0 "* ]] || fail "$name: the first run failed: $recap"
  recap=$(play "$@")
  echo "$name, second run: $recap"
  [[ $recap == *" changed=0 "* && $recap == *" failed=0 "* ]] || fail "$name: the second run changed something: $recap"
}
# play_fails NAME WHAT ARGS: the playbook stops, saying WHAT, and changes
# nothing on the way.
play_fails() {
  local name=$1 what=$2
  shift 2
  inside "$name" sh -c "cd /root && ansible-playbook $*" >"$work/play.log" 2>&1 &&
    { cat "$work/play.log" >&2; fail "ansible-playbook $* did not fail on $name"; }
  grep -qF "$what" "$work/play.log" || { cat "$work/play.log" >&2; fail "ansible-playbook $* on $name did not say: $what"; }
  grep -qE '^[a-z]+ +: .* changed=0 .* failed=1 ' "$work/play.log" ||
    fail "ansible-playbook $* on $name changed something: $(grep -E '^[a-z]+ +: ok=' "$work/play.log")"
  echo "$name, refused as it should: $(grep -oF "$what" "$work/play.log" | head -n 1)"
}
# The arguments of central.yml as the README gives them, with the
# container's copies of the certificates.
central_vars="-e sorvex_tls_ca=/root/pki/ca.pem -e sorvex_tls_crl=/root/pki/crl.pem \
  -e sorvex_tls_cert=/root/pki/central.pem -e sorvex_tls_key=/root/pki/central.key"
# The arguments of install.yml that have a host upload to the central
# one, with its own certificate.
upload_vars() {
  echo "-e sorvex_central=https://central:$port -e sorvex_tls_ca=/root/pki/ca.pem \
    -e sorvex_tls_cert=/root/pki/$1.pem -e sorvex_tls_key=/root/pki/$1.key"
}
# A property of a host's journal-upload.
journal_upload() { inside "$1" systemctl show -P "$2" systemd-journal-upload.service; }

# The central journal, as the receivers wrote it in the central container:
# one file per host, NAME.journal, and its archives NAME@....journal.
remote_dir=$work/journal-central/remote
remote=(journalctl -D "$remote_dir" --no-pager)
# Whether the central journal holds sorvex's reports of every host named.
central() {
  local name
  "${remote[@]}" -t sorvex -o short-iso >"$work/central.log" 2>/dev/null || return 1
  for name in "$@"; do grep -q " $name sorvex\[" "$work/central.log" || return 1; done
}
# host_file NAME COMMAND...: journalctl over one host's files only.
host_file() {
  local name=$1 files=() f
  shift
  for f in "$remote_dir/$name.journal" "$remote_dir/$name"@*.journal; do [ -e "$f" ] && files+=(--file "$f"); done
  [ "${#files[@]}" -gt 0 ] || return 1
  journalctl --no-pager "${files[@]}" "$@"
}

# Uploads straight from the host, as journal-upload makes them: an entry
# under a host name, with a unique marker, and with the timestamps and the
# boot ID without which journal-remote drops an entry as invalid and
# still answers 202. Its identifier is not sorvex's, so that the windows
# over the hosts' own sorvex lines leave it out.
marker=$(cat /proc/sys/kernel/random/uuid)
boot_id=$(tr -d - </proc/sys/kernel/random/boot_id)
# export_entry FIELD=VALUE...: one entry of journal export text, stamped now.
export_entry() {
  printf '%s\n' "__REALTIME_TIMESTAMP=$(date +%s%6N)" \
    "__MONOTONIC_TIMESTAMP=$(awk '{ printf "%.0f", $1 * 1000000 }' /proc/uptime)" \
    "_BOOT_ID=$boot_id" "$@" ""
}
entry() { export_entry "_HOSTNAME=$1" SYSLOG_IDENTIFIER=sorvex-ci "MESSAGE=$marker $2" >"$work/entry"; }
# post FILE CURL-OPTIONS... sends export text to the central host, and
# prints the HTTP status or, for a connection that failed, curl's error.
post() {
  local file=$1
  shift
  curl -sS --max-time 20 --resolve "central:$port:127.0.0.1" --cacert "$work/pki/ca.pem" \
    -H 'Content-Type: application/vnd.fdo.journal' --data-binary "@$file" \
    -o /dev/null -w '%{http_code}\n' "$@" 2>&1 | grep -v '^000$' || true
}
# upload HOSTNAME WHAT CURL-OPTIONS... sends an entry, as post.
upload() {
  entry "$1" "$2"
  shift 2
  post "$work/entry" "$@"
}
# landed FILE WHAT: whether an upload is in a host's file. Read whole into
# a file: under pipefail, a grep -q that stops reading early fails the
# pipeline, by SIGPIPE to journalctl.
landed() {
  host_file "$1" -o cat >"$work/remote.messages" 2>/dev/null && grep -qxF "$marker $2" "$work/remote.messages"
}
# The curl options of a host's certificate.
cert() { echo --cert "$work/pki/hosts/$1.pem" --key "$work/pki/hosts/$1.key"; }
# All of this run's markers in the central journal, whoever sent them.
markers() { "${remote[@]}" -o cat 2>/dev/null | grep -F "$marker" || true; }

# in_window FROM UNTIL: the README's reading line over a window, on the
# central host and in alpha's and beta's own journals (the informational
# "-- ... --" lines left out); whether the central host printed the same
# lines as the hosts logged, in time order. Each journalctl is its
# container's: they write the time zone apart.
in_window() {
  local line=(-t sorvex -o short-iso --since "@$1" --until "@$2" --no-pager)
  inside central journalctl -D /var/log/journal/remote "${line[@]}" 2>/dev/null | grep -v '^-- ' \
    >"$work/window.printed"
  sort "$work/window.printed" >"$work/window.central"
  { inside alpha journalctl "${line[@]}" && inside beta journalctl "${line[@]}"; } | grep -v '^-- ' |
    sort >"$work/window.hosts"
  cmp -s "$work/window.central" "$work/window.hosts" && sort -c -s -k1,1 "$work/window.printed" 2>/dev/null
}
# exact_window FROM UNTIL: in_window, or a failure that says how the
# window differs and what the uploads said since FROM less a minute.
exact_window() {
  in_window "$1" "$2" || fail "the window $(date -d "@$1" +%T) to $(date -d "@$2" +%T)" \
    "is not what the hosts logged: $(window_diff; uploads $(($1 - 60)))"
  echo "window $(date -d "@$1" +%T) to $(date -d "@$2" +%T): $(grep -c ' alpha sorvex\[' "$work/window.central")" \
    "lines of alpha's, $(grep -c ' beta sorvex\[' "$work/window.central") of beta's, as each host logged them"
}
# How a window that is not exact differs: each host's lines, logged and
# printed, whether in time order, and the first lines that differ.
window_diff() {
  local name
  for name in alpha beta; do
    echo "$name logged $(grep -c " $name sorvex\[" "$work/window.hosts") lines," \
      "the central host printed $(grep -c " $name sorvex\[" "$work/window.central");"
  done
  sort -c -s -k1,1 "$work/window.printed" 2>&1 || true
  diff "$work/window.hosts" "$work/window.central" | head -n 20
}
# uploads SINCE: what each host's journal-upload and the central host's
# HAProxy and receivers said, should a window not be exact.
uploads() {
  local name
  for name in alpha beta; do
    echo "$name's journal-upload:"
    inside "$name" journalctl -u systemd-journal-upload.service --since "@$1" -o short-iso --no-pager
  done
  echo "central's HAProxy and receivers:"
  inside central journalctl -u sorvex-central.service -u 'sorvex-receiver@*' -b -o short-iso --no-pager | tail -n 30
  echo "central's files, and the first line missing, in any window:"
  inside central ls -la --time-style=+%T /var/log/journal/remote
  inside central journalctl -D /var/log/journal/remote -t sorvex -o short-iso --no-pager >"$work/central.all"
  grep -nF "$(diff "$work/window.hosts" "$work/window.central" | sed -n 's/^< //p' | head -n 1)" "$work/central.all"
}
