#!/usr/bin/env bash
# The cost of feeding replicas: SET with pipeline 16 over 50 connections
# (bench/loadgen) against a master with 0, 1 and 3 streaming replicas
# (bench/loadgen/stream_replica: reads the whole stream, acknowledges once a
# second), then the latency of WAIT 1 0 right after a write with one replica
# acknowledging every read at once (bench/loadgen/wait_latency). The server,
# the load client and the replicas run on separate CPUs, so the replicas'
# reading does not take the client's time. A benchmark, never a test.
#
# Settings (environment, defaults in brackets): VELMOR_BIN
# [build/release/velmor], SERVER_CPUS [0-3], CLIENT_CPUS [4-5], REPLICA_CPUS
# ["6 7"; replicas take them in turn], DURATION [5 s a cell], REPLICA_COUNTS
# ["0 1 3"], WAIT_ROUNDS [20000]; each server gets a random port. With
# BASELINE_BIN set, the whole run is made for each binary in turn (new
# first), ROUNDS [1] times, so that the two compare within one run. Before
# the first cell the backlog is filled once (one replica, 64 KiB writes), so
# that no cell pays for the first pass over its memory.
#
#   bench/replication_fanout.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELMOR_BIN:-build/release/velmor}
BENCH_DIR=${BENCH_DIR:-build/release/bench}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-5}
read -r -a REPLICA_CPU_LIST <<<"${REPLICA_CPUS:-6 7}"
DURATION=${DURATION:-5}
for tool in loadgen stream_replica wait_latency; do
  [ -x "$BENCH_DIR/$tool" ] || { echo "$BENCH_DIR/$tool missing: ninja -C build/release $tool" >&2; exit 1; }
done

. bench/lib.sh
require_tools "$BIN"
require_baseline "${BASELINE_BIN:-}"

REPLICAS=()
stop_replicas() {
  for pid in "${REPLICAS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  REPLICAS=()
}
trap 'stop_replicas; cleanup' EXIT

start_replicas() {  # count ack-ms
  for i in $(seq 1 "$1"); do
    "$BENCH_DIR/stream_replica" --port "$PORT" --ack-ms "$2" \
      --cpu "${REPLICA_CPU_LIST[$(((i - 1) % ${#REPLICA_CPU_LIST[@]}))]}" >/dev/null &
    REPLICAS+=($!)
  done
  # Until every replica is streaming.
  for _ in $(seq 1 100); do
    [ "$(bench/vcli -p "$PORT" INFO replication | grep -c 'state=online')" -ge "$1" ] && break
    sleep 0.1
  done
}

# The loadgen line, then the server's CPU time per request over the run
# (warm-up included; steadier than requests/s on a shared machine, where the
# server's threads also wait for CPUs other work holds).
run_set() {
  local before after out rps
  before=$(cpu_ticks "$SERVER")
  out=$("$BENCH_DIR/loadgen" --port "$PORT" --threads 2 --connections 25 --cpus "$CLIENT_CPUS" --pipeline 16 \
    --ratio 1:0 --keys 100000 --duration "$DURATION" --warmup 1 2>&1)
  after=$(cpu_ticks "$SERVER")
  rps=$(grep -o '[0-9.]* requests/s' <<<"$out" | cut -d' ' -f1)
  printf '%s; server CPU %s us/request\n' "$out" \
    "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="$rps" -v d="$DURATION" \
      'BEGIN { printf "%.2f", t / hz * 1e6 / (r * (d + 1)) }')"
}

# One whole run against <binary>, labelled <label>.
run_binary() {  # label binary
  PORT=$((20000 + RANDOM % 20000))
  start_server "$2" "$PORT" "$SERVER_CPUS" --threads 4 --repl-ping-replica-period 1
  SERVER=$STARTED
  # The backlog's memory is touched once, by a minute fraction of the
  # writes of the cells, before any cell.
  start_replicas 1 1000
  "$BENCH_DIR/loadgen" --port "$PORT" --threads 2 --connections 4 --cpus "$CLIENT_CPUS" --pipeline 4 --ratio 1:0 \
    --keys 64 --value-size 65536 --duration 0.5 --warmup 0 >/dev/null 2>&1
  bench/vcli -p "$PORT" FLUSHALL >/dev/null
  stop_replicas
  echo "$1: replicas  SET (P16, 50 conns)"
  for n in ${REPLICA_COUNTS:-0 1 3}; do
    stop_replicas
    start_replicas "$n" 1000
    printf '%8s  %s\n' "$n" "$(run_set)"
  done
  stop_replicas

  start_replicas 1 0
  echo "$1: $("$BENCH_DIR/wait_latency" --port "$PORT" --rounds "${WAIT_ROUNDS:-20000}" --cpu "${CLIENT_CPUS%%[-,]*}")"
  stop_replicas
  stop_servers
}

uptime
for _ in $(seq 1 "${ROUNDS:-1}"); do
  run_binary new "$BIN"
  [ -z "${BASELINE_BIN:-}" ] || run_binary base "$BASELINE_BIN"
done
uptime
