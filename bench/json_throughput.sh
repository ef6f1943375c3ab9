#!/usr/bin/env bash
# End-to-end throughput of JSON.GET/JSON.SET of "$.a.b" on a 1 KB document
# against GET/SET of a 1 KB string, with Debian's redis-benchmark (50
# connections, pipelines of 16). A benchmark, never a test; compare the
# figures of one run only (ratios), the machines are shared and noisy.
#
#   bench/json_throughput.sh [requests] [server-cpus] [client-cpus]
set -euo pipefail
cd "$(dirname "$0")/.."

REQUESTS=${1:-200000}
SERVER_CPUS=${2:-0-1}
CLIENT_CPUS=${3:-2-3}
BIN=${VELMOR_BIN:-build/release/velmor}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

. bench/server.sh

PAD=$(head -c 1000 /dev/zero | tr '\0' 'p')
redis-cli -p "$PORT" SET s "$PAD" >/dev/null
redis-cli -p "$PORT" JSON.SET j '$' "{\"a\":{\"b\":\"x\"},\"pad\":\"$PAD\"}" >/dev/null

run() {  # label, command words...
  local label=$1
  shift
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$PORT" -c 50 -n "$REQUESTS" -P 16 --csv "$@" 2>/dev/null |
    tail -n 1 | tr -d '"' | awk -F, -v l="$label" '{ printf "%-10s %12.0f requests/s\n", l, $2 }'
}
run GET GET s
run SET SET s "$PAD"
run JSON.GET JSON.GET j '$.a.b'
run JSON.SET JSON.SET j '$.a.b' '"y"'
