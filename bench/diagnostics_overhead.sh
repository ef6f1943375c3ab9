#!/usr/bin/env bash
# What the slow log, the latency monitor and HOTKEYS sampling cost the command
# path: SET and GET half and half over 100,000 keys (3-byte values) at
# pipeline 16, 50 connections (our load generator, build/release/bench/loadgen,
# 2 threads x 25, each round for the given seconds) against one server, with the
# diagnostics off and on in alternating rounds of one run, so that the noise
# of a shared machine falls on both sides alike. Prints the median requests/s
# of each mode and its ratio to "off". A benchmark, never a test.
#
# "slowlog+latency" switches both on with everyday thresholds (10 ms for the
# slow log, 100 ms for the latency monitor), so that the per-command cost is
# the threshold tests plus the rare slow command; "hotkeys" runs a sampling
# session of CPU and NET over every command.
#
#   bench/diagnostics_overhead.sh [seconds] [rounds] [server-cpus] [client-cpus]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-2}
ROUNDS=${2:-5}
SERVER_CPUS=${3:-0-1}
CLIENT_CPUS=${4:-2-3}
BIN=${VELMOR_BIN:-build/release/velmor}
LOADGEN=${LOADGEN:-build/release/bench/loadgen}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

[ -x "$LOADGEN" ] || { echo "$LOADGEN missing: run make build" >&2; exit 1; }
. bench/server.sh

cli() { bench/vcli -p "$PORT" "$@" >/dev/null; }
mode() {
  cli CONFIG SET slowlog-log-slower-than -1 latency-monitor-threshold 0
  cli HOTKEYS STOP || true
  cli HOTKEYS RESET || true
  case "$1" in
    slowlog+latency) cli CONFIG SET slowlog-log-slower-than 10000 latency-monitor-threshold 100 ;;
    hotkeys) cli HOTKEYS START METRICS 2 CPU NET ;;
  esac
}
rate() {
  taskset -c "$CLIENT_CPUS" "$LOADGEN" --port "$PORT" --threads 2 --connections 25 --cpus "$CLIENT_CPUS" \
    --pipeline 16 --ratio 1:1 --keys 100000 --value-size 3 --duration "$SECONDS_EACH" --warmup 0.5 --csv \
    2>"$DATA/loadgen.err" | tail -n 1 | cut -d, -f1 ||
    { echo "loadgen failed:" >&2; cat "$DATA/loadgen.err" >&2; exit 1; }
}

declare -A RATES
MODES=(off slowlog+latency hotkeys)
# The order of the modes turns every round, so that no mode always follows the
# same one.
for round in $(seq 0 $((ROUNDS - 1))); do
  for i in 0 1 2; do
    m=${MODES[$(((i + round) % 3))]}
    mode "$m"
    RATES[$m]+="$(rate) "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
base=$(echo "${RATES[off]}" | median)
printf "%-16s %12s %8s\n" mode "requests/s" ratio
for m in "${MODES[@]}"; do
  r=$(echo "${RATES[$m]}" | median)
  printf "%-16s %12s %8.3f\n" "$m" "$r" "$(echo "$r / $base" | bc -l)"
done
