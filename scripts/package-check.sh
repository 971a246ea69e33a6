#!/usr/bin/env bash
# Builds the Debian package from a build folder, installs it, runs the
# installed programs (usage text, speech-locales, a 3-second recording on a
# private audio server, inspect, the manual pages) and removes it again,
# checking that nothing of it is left. As root:
#   scripts/package-check.sh [FOLDER]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$(realpath "${1:-build}")
[ "$(id -u)" -eq 0 ] || { echo "package-check.sh: run as root (it installs the package)" >&2; exit 1; }
if dpkg -s lumeno-audio >/dev/null 2>&1; then
  echo "package-check.sh: lumeno-audio is installed already; remove it first" >&2
  exit 1
fi

if ! (cd "$folder" && cpack -G DEB >"$folder/package.log" 2>&1); then
  cat "$folder/package.log" >&2
  echo "package-check.sh: cpack failed" >&2
  exit 1
fi
deb=$(ls -t "$folder"/package/lumeno-audio_*.deb | head -1)
echo "package: $deb, $(du -k "$deb" | cut -f1) KiB"
dpkg-deb -f "$deb" Depends Recommends | sed 's/^/  /'

work=$(mktemp -d /tmp/lumeno-package-XXXXXX)
cleanup() {
  scripts/audio-server.sh stop "$work/server" >/dev/null 2>&1 || true
  dpkg --purge lumeno-audio >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb" >/dev/null
fail() { echo "package-check.sh: $*" >&2; exit 1; }
[ "$(command -v lumeno-audio)" = /usr/bin/lumeno-audio ] || fail "lumeno-audio is not /usr/bin/lumeno-audio"
[ "$(command -v lumeno-mcp)" = /usr/bin/lumeno-mcp ] || fail "lumeno-mcp is not /usr/bin/lumeno-mcp"

status=0
lumeno-audio >/dev/null 2>"$work/usage" || status=$?
[ $status -eq 1 ] && grep -q '^usage: lumeno-audio record' "$work/usage" || fail "no usage text (exit $status)"
lumeno-audio speech-locales | grep -q '"supported"' || fail "speech-locales answered nothing"
man -l /usr/share/man/man1/lumeno-audio.1.gz >/dev/null 2>&1 || zcat /usr/share/man/man1/lumeno-audio.1.gz | grep -q '^.SH NAME' ||
  fail "no manual page"
for f in copyright Info.plist protocol.md events.schema.json; do
  [ -s /usr/share/doc/lumeno-audio/$f ] || fail "no /usr/share/doc/lumeno-audio/$f"
done

# Three seconds of a recording on a private server of its own.
LUMENO_AUDIO_SERVER_OWNER=$$ scripts/audio-server.sh start "$work/server" >/dev/null
(sleep 3; echo stop) | PULSE_SERVER=unix:$work/server/native lumeno-audio record --dir "$work/rec" >"$work/events" 2>"$work/log" ||
  fail "record failed: $(cat "$work/log")"
seconds=$(lumeno-audio decode "$work/rec/them.m4a" | wc -c | awk '{ printf "%.1f", $1 / 64000 }')
awk -v s="$seconds" 'BEGIN { exit !(s >= 2.5) }' || fail "them.m4a holds $seconds s"
lumeno-audio inspect --dir "$work/rec" | grep -q '"me"' || fail "inspect says nothing of the recording"
echo "installed: usage, speech-locales, manual page, a recording of $seconds s, inspect"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
dpkg --purge lumeno-audio >/dev/null
for f in $files; do
  [ ! -e "$f" ] || fail "$f is left after removal"
done
echo "removed: nothing left"
