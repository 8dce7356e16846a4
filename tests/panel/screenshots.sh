#!/usr/bin/env bash
# The README's pictures of the panel (docs/tab-*.png): the panel on a virtual display at 96 dpi,
# running an agent on a broker of its own with the simulator's default bench. Argument: the plain
# build folder (default build), with panel_screenshots, the simulator and the port redirection.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")

work=$(mktemp -d -t orvanta-screenshots.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build"/src/sim/orvanta-instrument-sim --resources "$work/resources" > "$work/sim.out" 2> /dev/null &
pids+=($!)
for _ in $(seq 600); do grep -q '^/' "$work/sim.out" && break; sleep 0.1; done
grep -q '^/' "$work/sim.out" || { echo "the simulator did not start" >&2; exit 1; }

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do mosquitto_pub -p "$port" -t probe -m '' 2> /dev/null && break; sleep 0.1; done

ORVANTA_VISA_LIBRARY=builtin ORVANTA_VISA_RESOURCES="$work/resources" ORVANTA_TEST_BROKER_PORT="$port" \
  LD_PRELOAD="$build/tests/support/liborvanta_port_redirect.so" \
  xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$build/tests/panel/panel_screenshots" docs 2> "$work/panel.err" ||
  { cat "$work/panel.err" >&2; exit 1; }
echo "docs/tab-general.png, docs/tab-devices.png, docs/tab-about.png written"
