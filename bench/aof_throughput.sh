#!/usr/bin/env bash
# SET throughput with the append-only log off, under appendfsync everysec and
# under appendfsync always (replies wait for the log: aof-ack-after-write
# yes, the default). Pipelines 1 and 16, 50 connections (2 load threads x 25),
# 16-byte values. The server runs pinned to SERVER_CPUS, the load generator to
# CLIENT_CPUS. A benchmark, never a test: compare figures within one run only.
#
#   bench/aof_throughput.sh
#
# Settings (environment, defaults in brackets): VELMOR_BIN [build/release/velmor],
# LOADGEN [build/release/bench/loadgen], SERVER_CPUS [0-3], CLIENT_CPUS [4-7],
# WORKERS [4], DURATION [5], WARMUP [1], PIPELINES ["1 16"], MODES ["off everysec always"].
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELMOR_BIN:-build/release/velmor}
LOADGEN=${LOADGEN:-build/release/bench/loadgen}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
WORKERS=${WORKERS:-4}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
PIPELINES=${PIPELINES:-1 16}
MODES=${MODES:-off everysec always}
. bench/lib.sh
require_tools "$BIN" "$LOADGEN"

run_cell() {
  local mode=$1 pipeline=$2 port args
  port=$((20000 + RANDOM % 20000))
  args=(--threads "$WORKERS")
  case $mode in
    everysec) args+=(--aof --appendfsync everysec) ;;
    always) args+=(--aof --appendfsync always) ;;
  esac
  VELMOR_NO_UPDATE_CHECK=1 start_server "$BIN" "$port" "$SERVER_CPUS" "${args[@]}"
  local line
  line=$(taskset -c "$CLIENT_CPUS" "$LOADGEN" --port "$port" --threads 2 --connections 25 --pipeline "$pipeline" \
    --ratio 1:0 --keys 100000 --value-size 16 --duration "$DURATION" --warmup "$WARMUP" 2>&1 | tail -1)
  printf '%-9s pipeline %-3s %s\n' "$mode" "$pipeline" "$line"
  stop_servers
  rm -rf "${DATA:?}/$port"
}

for p in $PIPELINES; do
  for m in $MODES; do run_cell "$m" "$p"; done
done
