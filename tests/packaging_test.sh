#!/usr/bin/env bash
# Checks on what the build ships, run by CTest:
#   packaging_test.sh install|manpage|package|hardening SOURCE_DIR BUILD_DIR [static]
# Exit status 77 means skipped, with the reason on standard output.
set -euo pipefail
check=$1 src=$2 build=$3 linkage=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
need() { command -v "$1" >/dev/null || skip "$1 is not installed (Debian: $2)"; }

case $check in
install)
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
  [ -x "$work/prefix/bin/sorvex" ] || fail "no bin/sorvex under the prefix"
  cmp -s "$src/man/sorvex.1" "$work/prefix/share/man/man1/sorvex.1" ||
    fail "no share/man/man1/sorvex.1 under the prefix"
  ;;
manpage)
  need groff groff-base
  warnings=$(groff -man -ww -z "$src/man/sorvex.1" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  ;;
package)
  need dpkg-deb dpkg
  (cd "$build" && cpack -G DEB -B "$work" >/dev/null)
  deb=$(ls "$work"/sorvex_*.deb)
  [ "$(dpkg-deb --field "$deb" Package)" = sorvex ] || fail "package name"
  contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
  for path in ./usr/bin/sorvex ./usr/share/man/man1/sorvex.1; do
    grep -qxF "$path" <<<"$contents" || fail "$path missing from $deb: $contents"
  done
  ;;
hardening)
  need readelf binutils
  binary=$build/sorvex
  readelf -h "$binary" | grep -q 'Type:.*DYN' || fail "not position-independent"
  readelf -lW "$binary" | grep -q GNU_RELRO || fail "no RELRO segment"
  readelf -dW "$binary" | grep -q 'FLAGS.*BIND_NOW\|FLAGS_1.*NOW' || fail "RELRO is not full (no BIND_NOW)"
  if [ "$linkage" = static ]; then
    ! readelf -lW "$binary" | grep -q INTERP || fail "not static: it asks for a dynamic loader"
  fi
  # The flags the objects were compiled with.
  store=$(grep -F '"command"' "$build/compile_commands.json" | grep -F store.cpp)
  grep -q -- -fstack-protector-strong <<<"$store" || fail "no stack protector"
  if [ "$linkage" = static ]; then
    grep -q -- -D_FORTIFY_SOURCE=2 <<<"$store" || fail "not fortified"
  fi
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo "ok: $check"
