#!/usr/bin/env bash
# End-to-end throughput: starts the release server and drives it with Debian's
# redis-benchmark (GET/SET, 50 connections, pipelines of 1 and 16), printing
# requests/s and p50/p99 latency. A benchmark, never a test.
#
# Server and load generator are pinned to separate cores; compare figures only
# within one run (ratios), since the machines are shared and noisy.
#
#   bench/throughput.sh [requests] [server-cpus] [client-cpus]
set -euo pipefail
cd "$(dirname "$0")/.."

REQUESTS=${1:-200000}
SERVER_CPUS=${2:-0-1}
CLIENT_CPUS=${3:-2-3}
BIN=${VELMOR_BIN:-build/release/velmor}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

command -v redis-benchmark >/dev/null || { echo "redis-benchmark missing: run scripts/setup.sh" >&2; exit 1; }
[ -x "$BIN" ] || { echo "$BIN missing: run make build" >&2; exit 1; }

DATA=$(mktemp -d)
taskset -c "$SERVER_CPUS" "$BIN" --port "$PORT" --dir "$DATA" >"$DATA/server.log" 2>&1 &
SERVER=$!
cleanup() { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$DATA"; }
trap cleanup EXIT

for _ in $(seq 1 100); do
  if redis-cli -p "$PORT" PING 2>/dev/null | grep -q PONG; then break; fi
  sleep 0.1
done
redis-cli -p "$PORT" PING 2>/dev/null | grep -q PONG || { echo "server does not answer:"; cat "$DATA/server.log"; exit 1; }

printf "%-6s %-9s %12s %10s %10s\n" test pipeline "requests/s" "p50 ms" "p99 ms"
for pipeline in 1 16; do
  taskset -c "$CLIENT_CPUS" redis-benchmark -p "$PORT" -c 50 -n "$REQUESTS" -P "$pipeline" \
      -t set,get -r 100000 --csv 2>/dev/null |
    tail -n +2 | tr -d '"' |
    awk -F, -v p="$pipeline" '{ printf "%-6s %-9s %12.0f %10s %10s\n", $1, p, $2, $5, $7 }'
done
