#!/usr/bin/env bash
# End-to-end throughput of MULTI / SET x10 / EXEC at pipeline 1 (each command
# waits for its reply), with and without a WATCH before MULTI (the WATCHed
# queue of plain SETs takes EXEC's all-SET path), against plain SET at
# pipeline 1. A benchmark, never a test; compare the figures of one run only,
# the machines are shared and noisy.
#
#   bench/multi_exec_throughput.sh [seconds] [connections] [server-cpus] [client-cpus]
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-5}
CONNECTIONS=${2:-8}
SERVER_CPUS=${3:-0-1}
CLIENT_CPUS=${4:-2-5}
BIN=${VELMOR_BIN:-build/release/velmor}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

. bench/server.sh

for mode in set multi watch; do
  taskset -c "$CLIENT_CPUS" /usr/bin/python3 bench/multi_exec_client.py "$PORT" "$mode" "$SECONDS_EACH" "$CONNECTIONS"
done
