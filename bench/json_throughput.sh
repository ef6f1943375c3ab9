#!/usr/bin/env bash
# End-to-end throughput of JSON.GET/JSON.SET of "$.a.b" on a 1 KB document
# against GET/SET of a 1 KB string, driven by our load generator
# (build/release/bench/loadgen --command; 2 load threads x 25 connections,
# pipelines of 16, each command for the given seconds after half a second of
# warm-up). A benchmark, never a test; compare the figures of one run only
# (ratios), the machines are shared and noisy.
#
#   bench/json_throughput.sh [seconds] [server-cpus] [client-cpus]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-3}
SERVER_CPUS=${2:-0-1}
CLIENT_CPUS=${3:-2-3}
BIN=${VELMOR_BIN:-build/release/velmor}
LOADGEN=${LOADGEN:-build/release/bench/loadgen}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

[ -x "$LOADGEN" ] || { echo "$LOADGEN missing: run make build" >&2; exit 1; }
. bench/server.sh

PAD=$(head -c 1000 /dev/zero | tr '\0' 'p')
bench/vcli -p "$PORT" SET s "$PAD" >/dev/null
bench/vcli -p "$PORT" JSON.SET j '$' "{\"a\":{\"b\":\"x\"},\"pad\":\"$PAD\"}" >/dev/null

run() {  # label, command (words split at spaces; __data__ is a 1,000-byte value)
  taskset -c "$CLIENT_CPUS" "$LOADGEN" --port "$PORT" --threads 2 --connections 25 --cpus "$CLIENT_CPUS" \
    --pipeline 16 --value-size 1000 --duration "$SECONDS_EACH" --warmup 0.5 --csv --command "$2" 2>"$DATA/loadgen.err" |
    tail -n 1 | awk -F, -v l="$1" '{ printf "%-10s %12.0f requests/s, %s errors\n", l, $1, $3 }' ||
    { echo "loadgen failed:" >&2; cat "$DATA/loadgen.err" >&2; exit 1; }
}
run GET 'GET s'
run SET 'SET s __data__'
run JSON.GET 'JSON.GET j $.a.b'
run JSON.SET 'JSON.SET j $.a.b "y"'
