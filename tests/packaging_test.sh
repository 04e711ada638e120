#!/usr/bin/env bash
# Checks on what the build ships, run by CTest:
#   packaging_test.sh install|manpage|units|deb|lintian|rpm|hardening SOURCE_DIR BUILD_DIR LINK_MODE
# A missing tool fails the check; with SORVEX_TESTS_REDUCED=1 it skips it
# (exit status 77) and says what was left out.
set -euo pipefail
check=$1 src=$2 build=$3 link_mode=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*"; exit 1; }

# Everything is installed and packaged under the most restrictive umask a
# builder may have: the modes must not depend on it.
umask 077
need() {
  command -v "$1" >/dev/null && return
  if [ "${SORVEX_TESTS_REDUCED:-}" = 1 ]; then
    echo "left out (SORVEX_TESTS_REDUCED): $1 is not installed (Debian: $2)"
    exit 77
  fi
  fail "$1 is not installed (Debian and Ubuntu: apt-get install $2, or run tools/setup test)"
}

# Builds one package into $work and prints its path.
package() {
  (cd "$build" && cpack -G "$1" -B "$work" >/dev/null) || fail "cpack -G $1 failed"
  ls "$work"/*."${1,,}"
}

# Fails unless every directory in a listing ("MODE PATH" lines) is 0755.
expect_dirs_0755() {
  local odd
  odd=$(awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' <<<"$1")
  [ -z "$odd" ] || fail "directories not 0755: $odd"
}

# The files a package must hold, one per line, against its listing.
expect_files() {
  local listing=$1 path
  shift
  for path in "$@"; do
    grep -qxF "$path" <<<"$listing" || fail "$path missing from the package: $listing"
  done
}

# Installs under $work/prefix, quietly.
install_prefix() {
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
}

case $check in
install)
  install_prefix
  [ -x "$work/prefix/bin/sorvex" ] || fail "no bin/sorvex under the prefix"
  for page in man1/sorvex.1 man7/sorvex-counters.7; do
    cmp -s "$src/man/${page#*/}" <(gzip -dc "$work/prefix/share/man/$page.gz") ||
      fail "no share/man/$page.gz under the prefix"
  done
  for timer in sorvex.timer sorvex@.timer; do
    cmp -s "$src/systemd/$timer" "$work/prefix/lib/systemd/system/$timer" ||
      fail "no lib/systemd/system/$timer under the prefix"
  done
  for service in sorvex.service sorvex@.service; do
    grep -qxF "ExecStart=$work/prefix/bin/sorvex" "$work/prefix/lib/systemd/system/$service" ||
      fail "the installed $service does not run the installed binary: $(grep ExecStart= "$work/prefix/lib/systemd/system/$service")"
  done
  cmp -s "$src/LICENSE" "$work/prefix/share/licenses/sorvex/LICENSE" ||
    fail "no share/licenses/sorvex/LICENSE under the prefix"
  expect_dirs_0755 "$(find "$work/prefix" -type d -printf '%M %p\n')"
  ;;
manpage)
  need groff groff-base
  for page in "$src/man/sorvex.1" "$src/man/sorvex-counters.7" "$src/man/sorvex-history.1"; do
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
  done
  ;;
units)
  need systemd-analyze systemd
  install_prefix
  units=$work/prefix/lib/systemd/system
  # An instance of the namespaces' template, named as systemd-escape names
  # the namespace "ci-demo": systemd reads the template beside it.
  instance='sorvex@ci\x2ddemo'
  cp "$units/sorvex@.service" "$units/$instance.service"
  cp "$units/sorvex@.timer" "$units/$instance.timer"
  # The installed units, with the binary where ExecStart= says it is.
  # A setting systemd cannot parse it only warns about, and ignores: a
  # namespace's service would then read the host's counters, or go
  # unhardened. So any word from verify fails.
  objections=$(systemd-analyze verify --man=no "$units/sorvex.service" "$units/sorvex.timer" \
    "$units/$instance.service" "$units/$instance.timer" 2>&1) ||
    fail "systemd-analyze verify objects to the units: $objections"
  [ -z "$objections" ] || fail "systemd-analyze verify warns about the units: $objections"
  # An instance named "..": systemd ignores the namespace's path then, and
  # would run it in the host's namespace; the unit must not start at all.
  cp "$units/sorvex@.service" "$units/sorvex@\x2e\x2e.service"
  systemd-analyze verify --man=no "$units/sorvex@\x2e\x2e.service" >/dev/null 2>&1 &&
    fail "sorvex@\x2e\x2e.service would start, in the host's network namespace"
  # How much of the system each service could reach, from 0 (nothing) to 10.
  for service in sorvex "$instance"; do
    exposure=$(systemd-analyze security --offline=true "$units/$service.service" 2>&1 |
      sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
    [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level for $service.service"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 0.6) }' ||
      fail "$service.service's exposure is $exposure, above 0.6"
    echo "exposure of $service.service: $exposure"
  done
  # Both services harden alike, setting for setting: the settings after
  # the line "# Hardening", comments left out.
  hardening() { sed -n '/^# Hardening/,$p' "$1" | grep -v '^#'; }
  diff <(hardening "$units/sorvex.service") <(hardening "$units/sorvex@.service") ||
    fail "sorvex@.service is not hardened as sorvex.service is"
  ;;
deb)
  need dpkg-deb dpkg
  need ar binutils
  deb=$(package DEB)
  [ "$(dpkg-deb --field "$deb" Package)" = sorvex ] || fail "package name"
  expect_files "$(dpkg-deb --contents "$deb" | awk '{print $NF}')" \
    ./usr/bin/sorvex ./usr/share/man/man1/sorvex.1.gz ./usr/share/man/man7/sorvex-counters.7.gz \
    ./usr/share/doc/sorvex/copyright ./usr/share/doc/sorvex/changelog.gz \
    ./usr/lib/systemd/system/sorvex.service ./usr/lib/systemd/system/sorvex.timer \
    ./usr/lib/systemd/system/sorvex@.service ./usr/lib/systemd/system/sorvex@.timer
  # The packaged services run the packaged binary.
  for service in sorvex.service sorvex@.service; do
    unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/lib/systemd/system/$service")
    grep -qxF ExecStart=/usr/bin/sorvex <<<"$unit" || fail "the packaged $service does not run /usr/bin/sorvex"
  done
  expect_dirs_0755 "$(dpkg-deb --contents "$deb" | awk '{print $1, $NF}')"
  # The archive's own members, as dpkg-deb writes them.
  [ "$(ar tv "$deb" | awk '{print $1}' | sort -u)" = rw-r--r-- ] ||
    fail "the .deb's members are not 0644: $(ar tv "$deb")"
  ;;
lintian)
  need dpkg-deb dpkg
  need lintian lintian
  deb=$(package DEB)
  # Any error or warning fails; lintian's own exit status says so.
  lintian --fail-on error,warning "$deb" || fail "lintian objects to $(basename "$deb")"
  ;;
rpm)
  need rpmbuild rpm
  rpm=$(package RPM)
  expect_files "$(rpm -qlp "$rpm" 2>/dev/null)" \
    /usr/bin/sorvex /usr/share/man/man1/sorvex.1.gz /usr/share/man/man7/sorvex-counters.7.gz \
    /usr/share/licenses/sorvex/LICENSE /usr/lib/systemd/system/sorvex.service /usr/lib/systemd/system/sorvex.timer \
    /usr/lib/systemd/system/sorvex@.service /usr/lib/systemd/system/sorvex@.timer
  expect_dirs_0755 "$(rpm -qlvp "$rpm" 2>/dev/null | awk '{print $1, $NF}')"
  ;;
hardening)
  need readelf binutils
  binary=$build/sorvex
  readelf -h "$binary" | grep -q 'Type:.*DYN' || fail "not position-independent"
  readelf -lW "$binary" | grep -q GNU_RELRO || fail "no RELRO segment"
  readelf -dW "$binary" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "RELRO is not full (no BIND_NOW)"
  if [ "$link_mode" = static-pie ]; then
    ! readelf -lW "$binary" | grep -q INTERP || fail "not static: it asks for a dynamic loader"
  fi
  # The flags the objects were compiled with; the sanitizers' build leaves
  # fortification out.
  store=$(grep -F '"command"' "$build/compile_commands.json" | grep -F store.cpp)
  grep -q -- -fstack-protector-strong <<<"$store" || fail "no stack protector"
  if ! grep -q -- -fsanitize <<<"$store"; then
    grep -q -- -D_FORTIFY_SOURCE=2 <<<"$store" || fail "not fortified"
  fi
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo "ok: $check"
