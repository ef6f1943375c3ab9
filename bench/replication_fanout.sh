#!/usr/bin/env bash
# The cost of feeding replicas: SET with pipeline 16 over 50 connections
# (redis-benchmark) against a master with 0, 1 and 3 streaming replicas
# (tests/tools/fake_replica.py --stream, each reading the whole stream and
# acknowledging once a second), then the latency of WAIT 1 0 right after a
# write with one replica acknowledging at once (bench/replication_wait.py).
# A benchmark, never a test.
#
#   bench/replication_fanout.sh [requests] [server-cpus] [client-cpus]
set -euo pipefail
cd "$(dirname "$0")/.."

REQUESTS=${1:-2000000}
SERVER_CPUS=${2:-0-3}
CLIENT_CPUS=${3:-4-7}
BIN=${VELMOR_BIN:-build/release/velmor}
PORT=${PORT:-$((20000 + RANDOM % 20000))}
SERVER_ARGS="--threads 4 --repl-ping-replica-period 1"

. bench/server.sh

REPLICAS=()
stop_replicas() {
  for pid in "${REPLICAS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  REPLICAS=()
}
trap 'stop_replicas; cleanup' EXIT

run_set() {
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$PORT" -t set -P 16 -c 50 -n "$REQUESTS" -r 100000 -q 2>/dev/null |
    grep -o '[0-9.]* requests per second' | cut -d' ' -f1
}

echo "replicas  SET requests/s (P16, 50 conns)"
for n in 0 1 3; do
  stop_replicas
  for _ in $(seq 1 "$n"); do
    taskset -c "$CLIENT_CPUS" /usr/bin/python3 tests/tools/fake_replica.py --port "$PORT" --stream --quiet &
    REPLICAS+=($!)
  done
  # Until every replica is streaming.
  for _ in $(seq 1 100); do
    [ "$(redis-cli -p "$PORT" INFO replication | grep -c 'state=online')" -ge "$n" ] && break
    sleep 0.1
  done
  printf '%8s  %s\n' "$n" "$(run_set)"
done
stop_replicas

taskset -c "$CLIENT_CPUS" /usr/bin/python3 bench/replication_wait.py "$PORT" "${WAIT_ROUNDS:-2000}"
