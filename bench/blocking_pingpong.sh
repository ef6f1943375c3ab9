#!/usr/bin/env bash
# BLPOP/LPUSH ping-pong between two connections on the server's two workers
# (bench/blocking_pingpong.py): round trips per second, each one two wake-ups
# of a parked client across workers. A benchmark, never a test.
#
#   bench/blocking_pingpong.sh [seconds] [server-cpus] [client-cpus]
#
# CLUSTER=1 runs it on one cluster node that owns every slot (the parked
# clients then also listen for their slot's routing changes).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_RUN=${1:-5}
SERVER_CPUS=${2:-0-1}
CLIENT_CPUS=${3:-2-3}
BIN=${VELMOR_BIN:-build/release/velmor}
PORT=${PORT:-$((20000 + RANDOM % 20000))}
SERVER_ARGS="--threads 2"
PREFIX=""
if [ "${CLUSTER:-0}" = 1 ]; then
  SERVER_ARGS="$SERVER_ARGS --cluster-enabled"
  PREFIX="{pp}"
fi

. bench/server.sh

if [ -n "$PREFIX" ]; then
  bench/vcli -p "$PORT" CLUSTER ADDSLOTSRANGE 0 16383 >/dev/null
  for _ in $(seq 1 100); do
    bench/vcli -p "$PORT" CLUSTER INFO | grep -q "cluster_state:ok" && break
    sleep 0.1
  done
fi
taskset -c "$CLIENT_CPUS" /usr/bin/python3 bench/blocking_pingpong.py "$PORT" "$SECONDS_RUN" "$PREFIX"
