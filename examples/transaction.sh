#!/usr/bin/env bash
# A test service in miniature: one transaction against the simulated bench (see scripts/run).
# Sets the power supply to 12.5 V, reads it back and reads the DMM, then prints the results.
#   examples/transaction.sh AGENT_KEY [BROKER_HOST]
set -euo pipefail
key=${1:?usage: examples/transaction.sh AGENT_KEY [BROKER_HOST]}
host=${2:-127.0.0.1}
id="example-$(date +%s)"

publish() { mosquitto_pub -h "$host" -q 1 -t "$key" -m "$1"; }

# Listen first, so no result is missed: the two query results, or give up after 30 s.
results=$(mktemp)
trap 'rm -f "$results"' EXIT
mosquitto_sub -h "$host" -t resultTestTopic -W 30 -F '%p' > >(grep --line-buffered '"tag": "query"' > "$results") &
listener=$!
sleep 0.5

publish "{\"commandType\": \"start\", \"transactionId\": \"$id\"}"
publish "{\"commandType\": \"write\", \"transactionId\": \"$id\", \"serialNumber\": \"PSU0001\", \"command\": \"VOLT\", \"params\": \"12.5\"}"
publish "{\"commandType\": \"query\", \"transactionId\": \"$id\", \"serialNumber\": \"PSU0001\", \"command\": \"MEAS:VOLT?\", \"params\": \"\", \"userId\": \"example\", \"channel\": \"supply\"}"
publish "{\"commandType\": \"query\", \"transactionId\": \"$id\", \"serialNumber\": \"DMM0001\", \"command\": \"MEAS:VOLT:DC?\", \"params\": \"\", \"userId\": \"example\", \"channel\": \"dmm\"}"
publish "{\"commandType\": \"end\", \"transactionId\": \"$id\"}"

for _ in $(seq 300); do
  [ "$(wc -l < "$results")" -ge 2 ] && break
  sleep 0.1
done
kill "$listener" 2>/dev/null || true
cat "$results"
[ "$(wc -l < "$results")" -ge 2 ] || { echo "no query results within 30 s: is the agent started with this key?" >&2; exit 1; }
