# Shared by the shell checks, sourced after `set -euo pipefail` with a name for the work folder:
# a throwaway folder `work`, removed at exit together with every process started through it, and
# the instrument simulator and a mosquitto broker on a free loopback port.
# shellcheck shell=bash

work=$(mktemp -d -t "orvanta-${1:?a name for the work folder}.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

# Waits up to 60 s for a command to succeed.
await() {
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  return 1
}

# The simulator program given serves its default bench; the resource names are in $work/resources.
start_simulator() {
  "$1" --resources "$work/resources" > "$work/sim.out" 2> "$work/sim.err" &
  pids+=($!)
  await grep -q '^/' "$work/sim.out" || fail "the simulator served nothing: $(cat "$work/sim.err")"
}

# Sets `port` to that of a new broker that accepts anyone on 127.0.0.1.
start_broker() {
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$port" > "$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
  pids+=($!)
  await mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -m '' 2> /dev/null || fail "mosquitto: $(cat "$work/mosquitto.log")"
}
