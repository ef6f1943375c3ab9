#!/usr/bin/env bash
# TS.ADD against SET through the release server with Debian's redis-benchmark:
# 50 connections, pipelines of 16, requests/s of each and their ratio. Keys are
# spread over 100,000 series (TS.ADD with "*" timestamps); the series are made
# by the first appends. A benchmark, never a test; compare ratios within a run.
#
#   bench/ts_throughput.sh [requests] [server-cpus] [client-cpus]
set -euo pipefail
cd "$(dirname "$0")/.."

REQUESTS=${1:-500000}
SERVER_CPUS=${2:-0-1}
CLIENT_CPUS=${3:-2-3}
BIN=${VELMOR_BIN:-build/release/velmor}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

. bench/server.sh

rate() {
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$PORT" -c 50 -n "$REQUESTS" -P 16 -r 100000 --csv "$@" 2>/dev/null |
    tail -n 1 | tr -d '"' | awk -F, '{ print $2 }'
}
set_rate=$(rate -t set)
ts_rate=$(rate TS.ADD 'ts:__rand_int__' '*' 1.5)
printf "SET     %12.0f requests/s\nTS.ADD  %12.0f requests/s\nratio   %12.2f\n" \
  "$set_rate" "$ts_rate" "$(echo "$ts_rate / $set_rate" | bc -l)"
