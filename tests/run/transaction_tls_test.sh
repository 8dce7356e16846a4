#!/usr/bin/env bash
# The example transaction against a broker secured as the README's Security section shows: TLS
# with a CA of its own and a password on a port other than 1883, and an ACL under which only the
# test service may command the agent. The agent reads its port, TLS and login from broker.json;
# the example takes the same broker.json, and the test service's login after --.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")

work=$(mktemp -d -t orvanta-tls-test.XXXXXX)
pids=()
fail() {
  echo "FAILED: $*" >&2
  for log in "$work"/*.log; do echo "--- $log ---" >&2; tail -n 20 "$log" >&2; done
  exit 1
}
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
key=lab-7
home="$work/home"
mkdir -p "$home/.agent" "$work/broker"

# The README's CA, broker certificate, users and ACL, for the broker at 127.0.0.1.
cd "$work/broker"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -keyout ca.key -out ca.crt -subj "/CN=Lab MQTT CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout broker.key -out broker.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 \
  -extfile san.ext -out broker.crt 2>/dev/null
mosquitto_passwd -b -c passwords agent-lab-7 agent-secret
mosquitto_passwd -b passwords test-service 'service secret'
printf 'user agent-lab-7\ntopic read %s\ntopic write resultTestTopic\ntopic readwrite orvanta-link-probe/%s\n\nuser test-service\ntopic write %s\ntopic read resultTestTopic\n' \
  "$key" "$key" "$key" > acl
cat > mosquitto.conf <<CONF
listener $port 127.0.0.1
cafile $PWD/ca.crt
certfile $PWD/broker.crt
keyfile $PWD/broker.key
password_file $PWD/passwords
allow_anonymous false
acl_file $PWD/acl
CONF
chmod a+rx "$work" . && chmod a+r ./*  # the broker may read them as another user
cd - > /dev/null
mosquitto -c "$work/broker/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

# The agent, as the README sets it up.
cp "$work/broker/ca.crt" "$home/.agent/ca.crt"
echo "{\"host\": \"127.0.0.1\", \"key\": \"$key\"}" > "$home/.agent/config.json"
echo "{\"port\": $port, \"tls\": {\"caFile\": \"ca.crt\"}, \"username\": \"agent-lab-7\", \"password\": \"agent-secret\"}" \
  > "$home/.agent/broker.json"
chmod 600 "$home/.agent/broker.json"
"$build/src/sim/orvanta-instrument-sim" --bench examples/default-bench.json --resources "$work/resources" \
  > "$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/resources" ] && break; sleep 0.1; done
HOME="$home" ORVANTA_VISA_LIBRARY=builtin ORVANTA_VISA_RESOURCES="$work/resources" \
  "$build/src/agentd/orvanta-agentd" > "$work/agent.log" 2>&1 &
pids+=($!)
for _ in $(seq 600); do
  grep -q '"state": "connected"' "$home"/.agent/*.status 2>/dev/null && break
  sleep 0.1
done
grep -q '"state": "connected"' "$home"/.agent/*.status 2>/dev/null || fail "the agent did not connect"

# The test service's login, given after --: a password with a blank in it.

# The test service's login, given after --: a password with a blank in it.
results=$(HOME="$home" examples/transaction.sh "$key" -- -u test-service -P 'service secret' 2> "$work/example.log") ||
  fail "the example transaction got no results: $results"
grep -q '"channel": "supply", "data": "+1.2' <<<"$results" || fail "supply result was: $results"
grep -q '"channel": "dmm"' <<<"$results" || fail "dmm result was: $results"

# broker.json alone: the agent's own login may neither read the results nor command the agent,
# and the example says so rather than hanging.
if HOME="$home" timeout 120 examples/transaction.sh "$key" > "$work/denied.out" 2> "$work/denied.log"; then
  fail "the agent's own login commanded the agent"
fi
grep -q "may this login" "$work/denied.log" || fail "no reason given: $(cat "$work/denied.log")"
echo "example transaction over TLS with a login: ok"
