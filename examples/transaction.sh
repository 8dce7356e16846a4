#!/usr/bin/env bash
# A test service in miniature: one transaction against the simulated bench (see scripts/run).
# Sets the power supply to 12.5 V, reads it back and reads the DMM, then prints the results.
#   examples/transaction.sh AGENT_KEY [BROKER_HOST] [-- MOSQUITTO_CLIENT_OPTIONS...]
# The broker is the agent's own: BROKER_HOST, else the host of ~/.agent/config.json, else
# 127.0.0.1; its port, TLS and login come from ~/.agent/broker.json when that file exists. Options
# after -- go to mosquitto_pub and mosquitto_sub last, so they win: for instance the test
# service's own login where the broker lets only it command the agent (-- -u test-service -P …).
set -euo pipefail
usage="usage: examples/transaction.sh AGENT_KEY [BROKER_HOST] [-- MOSQUITTO_CLIENT_OPTIONS...]"
key=${1:?$usage}
shift
host=
if [ $# -gt 0 ] && [ "$1" != -- ]; then host=$1; shift; fi
if [ $# -gt 0 ]; then
  [ "$1" = -- ] || { echo "$usage" >&2; exit 2; }
  shift
fi
extra=("$@")
agent_dir="${HOME:?HOME is not set}/.agent"
id="example-$(date +%s)"

work=$(mktemp -d)
listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The agent's host, and the broker's port, TLS and login as the agent has them. The login goes
# into the clients' own option files (mode 600), never onto a command line that others can read.
python3 - "$agent_dir" "$work/broker-options" "$work/host" <<'PY'
import json, os, sys
folder, options_out, host_out = sys.argv[1:4]
def load(name):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as file:
        try:
            value = json.load(file)
        except ValueError as error:
            sys.exit(f"{path} is not valid JSON ({error})")
    if not isinstance(value, dict):
        sys.exit(f"{path} does not hold a JSON object")
    return value
host = load("config.json").get("host")
broker = load("broker.json")
options = []
if "port" in broker:
    options.append(f"-p {broker['port']}")
tls = broker.get("tls")
if isinstance(tls, dict):
    def file(name):
        return os.path.join(folder, tls[name])
    options.append(f"--cafile {file('caFile')}" if "caFile" in tls else "--tls-use-os-certs")
    if "certFile" in tls:
        options += [f"--cert {file('certFile')}", f"--key {file('keyFile')}"]
    if tls.get("verifyHostname") is False:
        options.append("--insecure")
if "username" in broker:
    options.append(f"-u {broker['username']}")
if "password" in broker:
    options.append(f"-P {broker['password']}")
if any("\n" in option or "\r" in option for option in options):
    sys.exit(f"{os.path.join(folder, 'broker.json')}: a value holds a line break")
with open(os.open(options_out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w", encoding="utf-8") as out:
    out.write("".join(option + "\n" for option in options))
with open(host_out, "w", encoding="utf-8") as out:
    out.write(host if isinstance(host, str) and host else "")
PY
[ -n "$host" ] || host=$(cat "$work/host")
[ -n "$host" ] || host=127.0.0.1

# The user's own client options first, then the broker's: a later line wins.
for tool in mosquitto_pub mosquitto_sub; do
  own="${XDG_CONFIG_HOME:-$HOME/.config}/$tool"
  { [ -f "$own" ] && grep -v '^[[:space:]]*$' "$own"; cat "$work/broker-options"; } > "$work/$tool" || true
  chmod 600 "$work/$tool"
done
client() { XDG_CONFIG_HOME="$work" "$@" -h "$host" ${extra[@]+"${extra[@]}"}; }
publish() { client mosquitto_pub -q 1 -t "$key" -m "$1"; }

# Listen first, so no result is missed: the two query results, or give up after 30 s.
client mosquitto_sub -d -t resultTestTopic -W 30 -F '%p' > "$work/listened" 2>&1 &
listener=$!
deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
  grep -q 'received SUBACK' "$work/listened" && break
  kill -0 "$listener" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q 'received SUBACK' "$work/listened"; then
  grep -v '^Client' "$work/listened" >&2 || true
  echo "cannot subscribe to resultTestTopic at the broker $host: are its port and TLS in ~/.agent/broker.json, and may this login read there?" >&2
  exit 1
fi
results() { grep -c '"tag": "query"' "$work/listened" || true; }

publish "{\"commandType\": \"start\", \"transactionId\": \"$id\"}"
publish "{\"commandType\": \"write\", \"transactionId\": \"$id\", \"serialNumber\": \"PSU0001\", \"command\": \"VOLT\", \"params\": \"12.5\"}"
publish "{\"commandType\": \"query\", \"transactionId\": \"$id\", \"serialNumber\": \"PSU0001\", \"command\": \"MEAS:VOLT?\", \"params\": \"\", \"userId\": \"example\", \"channel\": \"supply\"}"
publish "{\"commandType\": \"query\", \"transactionId\": \"$id\", \"serialNumber\": \"DMM0001\", \"command\": \"MEAS:VOLT:DC?\", \"params\": \"\", \"userId\": \"example\", \"channel\": \"dmm\"}"
publish "{\"commandType\": \"end\", \"transactionId\": \"$id\"}"

deadline=$((SECONDS + 30))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ "$(results)" -ge 2 ] && break
  sleep 0.1
done
grep '"tag": "query"' "$work/listened" || true
[ "$(results)" -ge 2 ] || { echo "no query results within 30 s: is the agent started with this key, and may this login command it?" >&2; exit 1; }
