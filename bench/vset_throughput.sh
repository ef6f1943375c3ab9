#!/usr/bin/env bash
# VADD over the network: dim-128 VALUES vectors sent by our load generator
# (build/release/bench/loadgen --command) to the release server, server pinned
# to SERVER_CPUS and the client to CLIENT_CPUS. Two cells: KEYS keys (element
# names drawn from KEYS too) and one hot key. For each: VADDs per second, and
# the server's CPU time per command (user + system, over the whole cell), the
# steadier figure where other work shares the machine. A benchmark, never a
# test.
#
# BASELINE_BIN=<other velmor> runs both binaries side by side, cell by cell
# alternating, and prints the new/baseline ratios (rate, and CPU per command). Compare figures only within
# one run: the machines are shared and noisy.
#
# Settings (environment, defaults in brackets): VELMOR_BIN
# [build/release/velmor], BASELINE_BIN [none], LOADGEN
# [build/release/bench/loadgen], SERVER_CPUS [0-3], CLIENT_CPUS [4-7],
# WORKERS [4], THREADS [2], CONNECTIONS [25, per load thread], PIPELINES
# ["16 1", the depths to run; PIPELINE=n runs one],
# KEYS [1000], DURATION [5 s a cell], WARMUP [1 s], ROUNDS [1],
# FIXED_VECTOR [0], PORT [random; the baseline uses PORT+1].
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${VELMOR_BIN:-build/release/velmor}
BASELINE=${BASELINE_BIN:-}
LOADGEN=${LOADGEN:-build/release/bench/loadgen}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
WORKERS=${WORKERS:-4}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-25}
PIPELINES=${PIPELINES:-${PIPELINE:-16 1}}
KEYS=${KEYS:-1000}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
ROUNDS=${ROUNDS:-1}
PORT=${PORT:-$((20000 + RANDOM % 20000))}
. bench/lib.sh
require_tools "$BIN" "$LOADGEN"

# 128 values as text, as a client library would send them: each request's
# drawn anew by the load generator (FIXED_VECTOR=1: one vector for all, which
# lets the server's processor learn its signs).
if [ "${FIXED_VECTOR:-0}" = 1 ]; then
  VALUES=$(awk 'BEGIN { srand(7); for (i = 0; i < 128; i++) printf " %.6f", rand() * 2 - 1 }')
else
  VALUES=$(for _ in $(seq 1 128); do printf ' __rand_float__'; done)
fi

# user_ticks <pid>: user-space CPU time the process has used, in clock ticks.
user_ticks() {
  awk '{ print $14 }' /proc/"$1"/stat
}

# vadd_cell <port> <pid> <key> <pipeline> -> "requests/s cpu-us/command user-cpu-us/command"
vadd_cell() {
  local n0 t0 u0 rate n1 t1 u1
  n0=$(commands_processed "$1")
  t0=$(cpu_ticks "$2")
  u0=$(user_ticks "$2")
  rate=$(taskset -c "$CLIENT_CPUS" "$LOADGEN" --port "$1" --threads "$THREADS" --connections "$CONNECTIONS" \
    --cpus "$CLIENT_CPUS" --pipeline "$4" --keys "$KEYS" --duration "$DURATION" --warmup "$WARMUP" \
    --command "VADD $3 VALUES 128$VALUES e:__rand_int__" --csv 2>"$DATA/loadgen.err" | tail -n 1 | cut -d, -f1) ||
    { echo "loadgen failed:" >&2; cat "$DATA/loadgen.err" >&2; exit 1; }
  t1=$(cpu_ticks "$2")
  u1=$(user_ticks "$2")
  n1=$(commands_processed "$1")
  awk -v r="$rate" -v t=$((t1 - t0)) -v u=$((u1 - u0)) -v n=$((n1 - n0)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.2f %.2f\n", r, (n > 0 ? t / hz * 1e6 / n : 0), (n > 0 ? u / hz * 1e6 / n : 0) }'
}

start_server "$BIN" "$PORT" "$SERVER_CPUS" --threads "$WORKERS"
[ -n "$BASELINE" ] && start_server "$BASELINE" $((PORT + 1)) "$SERVER_CPUS" --threads "$WORKERS"
PIDS=("${SERVERS[@]}")

printf '%-6s %4s %10s %12s %8s' cell pipe "VADD/s" "cpu-us/cmd" "user-us"
[ -n "$BASELINE" ] && printf ' %12s %12s %8s %8s %8s %8s' "base VADD/s" "base cpu-us" "base usr" "rate" "cpu" "user"
printf '\n'
for round in $(seq 1 "$ROUNDS"); do
  for pipe in $PIPELINES; do
    for cell in many hot; do
      key="vs:__rand_int__"
      [ "$cell" = hot ] && key="vs:hot"
      read -r rate cpu usr <<<"$(vadd_cell "$PORT" "${PIDS[0]}" "$key" "$pipe")"
      printf '%-6s %4s %10.0f %12.2f %8.2f' "$cell" "$pipe" "$rate" "$cpu" "$usr"
      if [ -n "$BASELINE" ]; then
        read -r brate bcpu busr <<<"$(vadd_cell $((PORT + 1)) "${PIDS[1]}" "$key" "$pipe")"
        printf ' %12.0f %12.2f %8.2f %8.2f %8.2f %8.2f' "$brate" "$bcpu" "$busr" \
          "$(awk -v a="$rate" -v b="$brate" 'BEGIN { print a / b }')" \
          "$(awk -v a="$cpu" -v b="$bcpu" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
          "$(awk -v a="$usr" -v b="$busr" 'BEGIN { print (b > 0 ? a / b : 0) }')"
      fi
      printf '\n'
    done
  done
done
