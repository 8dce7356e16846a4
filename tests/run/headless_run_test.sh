#!/usr/bin/env bash
# The README's run command in its headless form, as a newcomer meets it: a fresh home folder, no
# display, and a port of its own for the broker (as on a machine whose 1883 is taken). The agent
# must report the simulated bench on resultTestTopic, answer the example transaction, and leave
# nothing running once the command is stopped.
set -euo pipefail
cd "$(dirname "$0")/../.."

home=$(mktemp -d -t orvanta-run-test.XXXXXX)
out="$home/run.out"
run=
fail() {
  echo "FAILED: $*" >&2
  echo "--- output of scripts/run ---" >&2
  cat "$out" >&2 || true
  exit 1
}
cleanup() {
  [ -n "$run" ] && kill -TERM "$run" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" setsid scripts/run --port "$port" > "$out" 2>&1 &
run=$!

for _ in $(seq 1200); do
  grep -q '^Agent key: ' "$out" && break
  kill -0 "$run" 2>/dev/null || fail "scripts/run ended early"
  sleep 0.1
done
key=$(sed -n 's/^Agent key: \([^ ]*\).*/\1/p' "$out" | head -n 1)
[ -n "$key" ] || fail "no agent key within 120 s"
grep -q "\"key\": \"$key\"" "$home/.agent/config.json" || fail "the generated key is not in the settings file"
grep -q "^Started mosquitto on 127.0.0.1:$port\.$" "$out" || fail "it does not say which port it used"
grep -q "\"port\": $port" "$home/.agent/broker.json" || fail "the agent was not given the port"

report=$(mosquitto_sub -h 127.0.0.1 -p "$port" -t resultTestTopic -C 1 -W 60) || fail "no report within 60 s"
expected="{\"agentKey\": \"$key\", \"serialNumbers\": [\"DMM0001\", \"PSU0001\", \"SCP0001\", \"SRC0001\", \"CNT0001\"], \"tag\": \"report\"}"
[ "$report" = "$expected" ] || fail "report was: $report"

results=$(HOME="$home" examples/transaction.sh "$key") || fail "the example transaction got no results: $results"
grep -q '"channel": "supply", "data": "+1.2' <<<"$results" || fail "supply result was: $results"

kill -TERM "$run"
for _ in $(seq 100); do
  pgrep -s "$run" > /dev/null || break
  sleep 0.1
done
pgrep -s "$run" > /dev/null && fail "processes left running: $(pgrep -a -s "$run")"
run=
echo "headless run command: ok"
