#!/usr/bin/env bash
# The speed of the master's link to one fast replica (bench/loadgen/
# stream_replica, which reads in large blocks and applies nothing).
#
# continuation: the backlog is filled first (64 KiB SETs while no replica is
#   attached), then a replica asks to be continued from the oldest offset the
#   backlog holds and the bytes it reads are timed: the link's own speed,
#   from the ring to the socket, with nothing else running.
# live: one replica streams while the load client writes 64 KiB SETs; the
#   replica's read rate (bounded by how fast the master takes the writes).
#
# With BASELINE_BIN set, each figure is taken for both binaries in turn, in
# the one run. Pinning: SERVER_CPUS [0-1], REPLICA_CPU [2], CLIENT_CPUS [4-5].
# Settings: VELMOR_BIN [build/release/velmor], BACKLOG [2147483648], FILL
# [536870912 bytes, at least], LIVE_SECONDS [4], ROUNDS [2]. A benchmark, never a test.
#
#   flock /work/tmp/bench.lock bench/replication_stream.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELMOR_BIN:-build/release/velmor}
BASE=${BASELINE_BIN:-}
BENCH_DIR=${BENCH_DIR:-build/release/bench}
SERVER_CPUS=${SERVER_CPUS:-0-1}
REPLICA_CPU=${REPLICA_CPU:-2}
CLIENT_CPUS=${CLIENT_CPUS:-4-5}
BACKLOG=${BACKLOG:-2147483648}
FILL=${FILL:-536870912}
LIVE_SECONDS=${LIVE_SECONDS:-4}
ROUNDS=${ROUNDS:-2}
for tool in loadgen stream_replica; do
  [ -x "$BENCH_DIR/$tool" ] || { echo "$BENCH_DIR/$tool missing: ninja -C build/release $tool" >&2; exit 1; }
done

. bench/lib.sh
require_tools "$BIN"
require_baseline "$BASE"

info_field() {  # port field
  bench/vcli -p "$1" INFO replication | tr -d '\r' | awk -F: -v f="$2" '$1 == f { print $2 }'
}

load() {  # port seconds
  "$BENCH_DIR/loadgen" --port "$1" --threads 2 --connections 4 --cpus "$CLIENT_CPUS" --pipeline 4 \
    --ratio 1:0 --keys 512 --value-size 65536 --duration "$2" --warmup 0 >/dev/null 2>&1
}

one() {  # label binary
  local label=$1 bin=$2 port=$((20000 + RANDOM % 20000))
  start_server "$bin" "$port" "$SERVER_CPUS" --threads 2 --repl-ping-replica-period 0 --repl-backlog-size "$BACKLOG"
  # live: a replica streams while the writes come.
  "$BENCH_DIR/stream_replica" --port "$port" --cpu "$REPLICA_CPU" --seconds "$LIVE_SECONDS" >"$DATA/live" &
  local rep=$!
  sleep 0.3
  load "$port" "$((LIVE_SECONDS + 1))"
  wait "$rep" || true
  printf '%-5s live          %s\n' "$label" "$(sed 's/^stream_replica: //' "$DATA/live")"
  # continuation: FILL bytes written with no replica attached, then read
  # from the first of them (a command's start).
  for _ in $(seq 1 50); do [ "$(info_field "$port" connected_slaves)" = 0 ] && break; sleep 0.1; done
  local id start end
  start=$(info_field "$port" master_repl_offset)
  end=$start
  while [ $((end - start)) -lt "$FILL" ]; do
    load "$port" 0.25
    end=$(info_field "$port" master_repl_offset)
  done
  id=$(info_field "$port" master_replid)
  "$BENCH_DIR/stream_replica" --port "$port" --cpu "$REPLICA_CPU" --continue "$id:$((start + 1))" \
    --bytes "$((end - start))" >"$DATA/cont"
  printf '%-5s continuation  %s\n' "$label" "$(sed 's/^stream_replica: //' "$DATA/cont")"
  stop_servers
}

uptime
for _ in $(seq 1 "$ROUNDS"); do
  one new "$BIN"
  [ -z "$BASE" ] || one base "$BASE"
done
uptime
