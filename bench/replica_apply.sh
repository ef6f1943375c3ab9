#!/usr/bin/env bash
# A replica applying its master's stream: SET at pipeline 16 over 50
# connections (2 load threads x 25) on the master, the replica's applied
# SETs per second and its lag behind the master (bench/replica_lag.py), and
# the replica's GET throughput while it applies, as a ratio of its GET
# throughput when idle. Master, replica and load generator are pinned to
# their own CPUs. A benchmark, never a test: compare figures within one run.
#
#   bench/replica_apply.sh
#
# Settings (environment, defaults in brackets): VELMOR_BIN [build/release/velmor],
# LOADGEN [build/release/bench/loadgen], MASTER_CPUS [0-1], REPLICA_CPUS [2-3],
# CLIENT_CPUS [4-7], WORKERS [2], DURATION [5], WARMUP [1]; TRACKING [none]:
# default or bcast keeps a client-side-caching connection on both servers
# while they are measured (bench/tracking_client.py), reading the keys of
# TRACKING_WHAT (default) or watching it as a prefix (bcast) [nomatch:].
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELMOR_BIN:-build/release/velmor}
LOADGEN=${LOADGEN:-build/release/bench/loadgen}
MASTER_CPUS=${MASTER_CPUS:-0-1}
REPLICA_CPUS=${REPLICA_CPUS:-2-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
WORKERS=${WORKERS:-2}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
TRACKING=${TRACKING:-none}
TRACKING_WHAT=${TRACKING_WHAT:-nomatch:}

. bench/lib.sh
require_tools "$BIN" "$LOADGEN"
MPORT=$((20000 + RANDOM % 20000))
RPORT=$((MPORT + 1))

load() {  # port ratio seconds [extra…]
  local port=$1 ratio=$2 secs=$3
  shift 3
  taskset -c "$CLIENT_CPUS" "$LOADGEN" --port "$port" --threads 2 --connections 25 --pipeline 16 \
    --ratio "$ratio" --keys 100000 --value-size 16 --duration "$secs" --warmup "$WARMUP" "$@" 2>&1 | tail -1
}
rate() { grep -o '[0-9.]* requests/s' <<<"$1" | cut -d' ' -f1 || echo 0; }

VELMOR_NO_UPDATE_CHECK=1 start_server "$BIN" "$MPORT" "$MASTER_CPUS" --threads "$WORKERS"
VELMOR_NO_UPDATE_CHECK=1 start_server "$BIN" "$RPORT" "$REPLICA_CPUS" --threads "$WORKERS"
bench/vcli -p "$RPORT" REPLICAOF 127.0.0.1 "$MPORT" >/dev/null
for _ in $(seq 200); do
  bench/vcli -p "$RPORT" INFO replication | grep -q 'master_link_status:up' && break
  sleep 0.05
done
# Every key once, through the master, so that the replica's GETs hit.
load "$MPORT" 1:0 2 --prefill >/dev/null
sleep 1
if [ "$TRACKING" != none ]; then
  taskset -c "$CLIENT_CPUS" /usr/bin/python3 bench/tracking_client.py "$TRACKING" "$TRACKING_WHAT" "$MPORT" "$RPORT" \
    >"$DATA/tracking.txt" &
  TRACKER=$!
  sleep 0.5
fi

idle=$(load "$RPORT" 0:1 "$DURATION")
echo "replica GET, idle:                  $idle"

# SET on the master while the lag is sampled.
taskset -c "$CLIENT_CPUS" /usr/bin/python3 bench/replica_lag.py "$MPORT" "$RPORT" "$((DURATION + WARMUP))" \
  >"$DATA/lag.txt" &
LAG=$!
master=$(load "$MPORT" 1:0 "$DURATION")
wait "$LAG"
echo "master SET, P16 x 50:               $master"
echo "replica while applying:             $(cat "$DATA/lag.txt")"

# GET on the replica while the master takes SETs.
load "$MPORT" 1:0 "$((DURATION + 2))" >/dev/null &
BG=$!
sleep 1
busy=$(load "$RPORT" 0:1 "$DURATION")
wait "$BG"
echo "replica GET, while applying:        $busy"
awk -v a="$(rate "$busy")" -v b="$(rate "$idle")" 'BEGIN { if (b > 0) printf "replica GET busy/idle ratio:        %.2f\n", a / b }'
if [ "$TRACKING" != none ]; then
  kill "$TRACKER"
  wait "$TRACKER" || true
  echo "tracking ($TRACKING $TRACKING_WHAT):       $(cat "$DATA/tracking.txt")"
fi
