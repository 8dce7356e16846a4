#!/usr/bin/env bash
# The Debian packages, checked without installing them: built by scripts/package, judged by
# lintian, unpacked into a throwaway folder, and their programs, units, desktop entries and manual
# pages used from there. The packaged agent reaches a broker of its own on a free loopback port
# through the test build's port redirection (argument: the plain build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
redirect=$(realpath "${1:-build}")/tests/support/liborvanta_port_redirect.so
[ -f "$redirect" ] || { echo "no $redirect: build the tests first" >&2; exit 2; }

source tests/support/services.sh package-check

# A validator passes when it exits 0 and says nothing.
quiet() {
  local said
  said=$("$@" 2>&1) || fail "$* exited $?: $said"
  [ -z "$said" ] || fail "$*: $said"
}

scripts/package "$work/debs" > "$work/package.log" || { cat "$work/package.log"; fail "scripts/package"; }
lintian --fail-on error,warning "$work"/debs/*.changes > "$work/lintian.out" 2>&1 ||
  fail "lintian: $(grep -v '^running with root privileges' "$work/lintian.out")"

root="$work/root"
for package in orvanta-agent orvanta-agentd orvanta-instrument-sim; do
  dpkg-deb -x "$work"/debs/${package}_*.deb "$root"
done
for file in usr/bin/orvanta-agent usr/bin/orvanta-agentd usr/bin/orvanta-instrument-sim \
    usr/share/applications/orvanta-agent.desktop usr/share/orvanta-agent/autostart/orvanta-agent.desktop \
    usr/share/icons/hicolor/{16x16,22x22,24x24,32x32,48x48,64x64,128x128,256x256}/apps/orvanta-agent.png \
    usr/share/icons/hicolor/scalable/apps/orvanta-agent.svg usr/share/metainfo/invalid.orvanta.agent.metainfo.xml \
    lib/systemd/system/orvanta-agentd.service lib/systemd/system/orvanta-agentd@.service \
    usr/lib/systemd/user/orvanta-agentd.service \
    usr/share/man/man1/{orvanta-agent,orvanta-agentd,orvanta-instrument-sim}.1.gz; do
  [ -e "$root/$file" ] || fail "no $file in the packages"
done

# Validators. The units are checked with their programs where they were unpacked.
quiet desktop-file-validate "$root"/usr/share/applications/orvanta-agent.desktop \
  "$root"/usr/share/orvanta-agent/autostart/orvanta-agent.desktop
appstreamcli validate --no-net "$root"/usr/share/metainfo/invalid.orvanta.agent.metainfo.xml > "$work/appstream.out" 2>&1 ||
  fail "appstreamcli validate: $(cat "$work/appstream.out")"
mkdir -p "$work"/units/{system,user} "$work/runtime"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root"/lib/systemd/system/orvanta-agentd.service \
  > "$work"/units/system/orvanta-agentd.service
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root"/lib/systemd/system/orvanta-agentd@.service \
  > "$work"/units/system/orvanta-agentd@check.service
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$root"/usr/lib/systemd/user/orvanta-agentd.service \
  > "$work"/units/user/orvanta-agentd.service
export MANPATH="$root/usr/share/man"
quiet systemd-analyze verify "$work"/units/system/orvanta-agentd.service
quiet systemd-analyze verify "$work"/units/system/orvanta-agentd@check.service
quiet env XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$work"/units/user/orvanta-agentd.service
for page in "$root"/usr/share/man/man1/*.1.gz; do
  quiet env MANWIDTH=80 LC_ALL=C.UTF-8 sh -c "man --warnings -l '$page' > /dev/null"
done

# The programs, from the unpacked folder, in a fresh home folder and a working folder without
# ./resource.
home="$work/home"
mkdir -p "$home/.agent"
cd "$work"
export HOME="$home" XDG_RUNTIME_DIR="$work/runtime"
"$root"/usr/bin/orvanta-agentd --help | grep -q '^Usage: orvanta-agentd' || fail "orvanta-agentd --help"
"$root"/usr/bin/orvanta-instrument-sim --help | grep -q '^Usage: orvanta-instrument-sim' || fail "orvanta-instrument-sim --help"
status=0
"$root"/usr/bin/orvanta-agentd 2> /dev/null || status=$?
[ "$status" -eq 2 ] || fail "orvanta-agentd without settings exited $status, not 2"

start_simulator "$root"/usr/bin/orvanta-instrument-sim
start_broker

echo '{"host": "127.0.0.1", "key": "package-check"}' > "$home/.agent/config.json"
mosquitto_sub -h 127.0.0.1 -p "$port" -t resultTestTopic -C 1 -W 120 > "$work/report" &
sub=$!
ORVANTA_VISA_LIBRARY=builtin ORVANTA_VISA_RESOURCES="$work/resources" ORVANTA_TEST_BROKER_PORT="$port" \
  LD_PRELOAD="$redirect" "$root"/usr/bin/orvanta-agentd > /dev/null 2> "$work/agentd.err" &
agentd=$!
pids+=($agentd)
wait "$sub" || fail "no report from the packaged orvanta-agentd: $(tail -n 20 "$work/agentd.err")"
grep -q '"agentKey": "package-check", "serialNumbers": \["DMM0001", "PSU0001", "SCP0001", "SRC0001", "CNT0001"\]' "$work/report" ||
  fail "report was: $(cat "$work/report")"
kill -TERM "$agentd"
status=0
wait "$agentd" || status=$?
[ "$status" -eq 0 ] || fail "orvanta-agentd exited $status after SIGTERM"

# The panel comes up without ./resource beside it: it makes the settings file of a new home
# folder once its window and tray icon are built, and is still running then.
export HOME="$work/panel-home"
mkdir "$HOME"
QT_QPA_PLATFORM=offscreen "$root"/usr/bin/orvanta-agent > "$work/panel.out" 2>&1 &
panel=$!
pids+=($panel)
await test -f "$HOME/.agent/config.json" || fail "the panel made no settings file: $(cat "$work/panel.out")"
kill -0 "$panel" 2> /dev/null || fail "the panel ended: $(cat "$work/panel.out")"

echo "Debian packages: ok ($(cd "$work/debs" && ls *.deb | tr '\n' ' '))"
