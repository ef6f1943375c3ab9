#!/usr/bin/env bash
# Replay speed of a large append-only log at start: writes a delta log of
# SET (and every tenth an INCR) records of about SIZE_MB megabytes, starts the
# server on it and reports the "AOF replay" line (commands, MB, seconds) and
# commands per second, and the server's peak resident memory during the
# start against what it holds once loaded. A benchmark, never a test.
#
#   bench/aof_replay.sh            # SIZE_MB=1024 by default
#   SIZE_MB=256 bench/aof_replay.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELMOR_BIN:-build/release/velmor}
SIZE_MB=${SIZE_MB:-1024}
SERVER_CPUS=${SERVER_CPUS:-0-3}
dir=$(mktemp -d /tmp/velmor-aof-replay.XXXXXX)
trap 'rm -rf "$dir"' EXIT

/usr/bin/python3 - "$dir/appendonly.aof" "$SIZE_MB" <<'PY'
import os, sys
sys.path.insert(0, "bench")
import bench_server
n = bench_server.write_replay_log(sys.argv[1], int(sys.argv[2]))
print(f"log: {os.path.getsize(sys.argv[1]) / 1048576:.0f} MB, {n} commands", file=sys.stderr)
PY

port=$((20000 + RANDOM % 20000))
start=$(date +%s.%N)
VELMOR_NO_UPDATE_CHECK=1 taskset -c "$SERVER_CPUS" "$BIN" --port "$port" --dir "$dir" --aof >"$dir/server.log" 2>&1 &
pid=$!
for _ in $(seq 6000); do bench/vcli -p "$port" PING >/dev/null 2>&1 && break; sleep 0.05; done
line=$(grep -o 'AOF replay: .*' "$dir/server.log")
# The start-up's peak resident memory, and what stays once it has loaded.
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
now=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
kill "$pid"; wait "$pid" 2>/dev/null || true
echo "$line"
echo "peak RSS: $((peak / 1024)) MB, RSS once loaded: $((now / 1024)) MB"
echo "$line" | awk '{cmds=$3; for (i=1;i<=NF;i++) if ($i ~ /s$/ && $(i-1)=="in") secs=substr($i,1,length($i)-1); printf "replay: %.0f commands/s\n", cmds/secs}'
