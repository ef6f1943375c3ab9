#!/usr/bin/env bash
# TS.ADD against SET through the release server, driven by our load generator
# (build/release/bench/loadgen): pipelines of 16, 2 load threads x 25
# connections, the server pinned to SERVER_CPUS and the load to CLIENT_CPUS.
# TS.ADD spreads over 100,000 series with "*" timestamps; the first appends
# make the series. SET and TS.ADD alternate for ROUNDS rounds on one server and
# the ratio is of the summed rates. A benchmark, never a test; compare ratios
# within a run.
#
# BASELINE_BIN=<other velmor> runs the same rounds against a second server
# (side by side, driven one at a time) and prints its figures too.
#
#   bench/ts_throughput.sh
#   BASELINE_BIN=/path/to/old/velmor bench/ts_throughput.sh
#
# Settings (environment, defaults in brackets): VELMOR_BIN
# [build/release/velmor], LOADGEN [build/release/bench/loadgen], SERVER_CPUS
# [0], WORKERS [1], CLIENT_CPUS [2-3], THREADS [2], CONNECTIONS [25, per load
# thread], PIPELINE [16], KEYS [100000], DURATION [3 s a cell], ROUNDS [3],
# PORT [random; the baseline uses PORT+1].
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELMOR_BIN:-build/release/velmor}
BASELINE=${BASELINE_BIN:-}
LOADGEN=${LOADGEN:-build/release/bench/loadgen}
SERVER_CPUS=${SERVER_CPUS:-0}
WORKERS=${WORKERS:-1}
CLIENT_CPUS=${CLIENT_CPUS:-2-3}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-25}
PIPELINE=${PIPELINE:-16}
KEYS=${KEYS:-100000}
DURATION=${DURATION:-3}
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

. bench/lib.sh
require_tools "$BIN" "$LOADGEN"
require_baseline "$BASELINE"

# rate <port> <pid> <command or empty for SET> -> "requests/s server-cpu-us-per-request"
# The CPU figure (ticks over the whole run, warm-up included, per command
# processed) holds up better than the rate on a machine shared with others.
rate() {
  local port=$1 pid=$2 command=$3 args=() c0 c1 t0 t1
  if [ -n "$command" ]; then args=(--command "$command"); else args=(--ratio 1:0); fi
  c0=$(commands_processed "$port")
  t0=$(cpu_ticks "$pid")
  taskset -c "$CLIENT_CPUS" "$LOADGEN" --port "$port" --threads "$THREADS" --connections "$CONNECTIONS" \
    --cpus "$CLIENT_CPUS" --pipeline "$PIPELINE" --keys "$KEYS" --duration "$DURATION" --warmup 0.5 \
    "${args[@]}" --csv >"$DATA/loadgen.csv" 2>"$DATA/loadgen.err" ||
    { echo "loadgen failed:" >&2; cat "$DATA/loadgen.err" >&2; exit 1; }
  # CSV: requests_per_sec,requests,errors,...
  t1=$(cpu_ticks "$pid")
  c1=$(commands_processed "$port")
  local row errors
  row=$(tail -n 1 "$DATA/loadgen.csv")
  errors=$(echo "$row" | cut -d, -f3)
  [ "$errors" = 0 ] || { echo "${command:-SET}: $errors error replies" >&2; exit 1; }
  echo "$(echo "$row" | cut -d, -f1) $(echo "($t1 - $t0) * 1000000 / $(getconf CLK_TCK) / ($c1 - $c0)" | bc -l)"
}

PORTS=("$PORT")
NAMES=("new")
start_server "$BIN" "$PORT" "$SERVER_CPUS" --threads "$WORKERS"
if [ -n "$BASELINE" ]; then
  start_server "$BASELINE" $((PORT + 1)) "$SERVER_CPUS" --threads "$WORKERS"
  PORTS+=($((PORT + 1)))
  NAMES+=("baseline")
fi
PIDS=("${SERVERS[@]}")

declare -A SET_SUM TS_SUM SET_CPU TS_CPU
for i in "${!PORTS[@]}"; do SET_SUM[$i]=0; TS_SUM[$i]=0; SET_CPU[$i]=0; TS_CPU[$i]=0; done
printf "%-9s %5s %12s %12s %7s %12s %12s %7s\n" server round "SET req/s" "TS.ADD req/s" ratio \
  "SET cpu us" "TS.ADD cpu us" "ratio"
for round in $(seq 1 "$ROUNDS"); do
  for i in "${!PORTS[@]}"; do
    read -r s sc < <(rate "${PORTS[$i]}" "${PIDS[$i]}" "")
    read -r t tc < <(rate "${PORTS[$i]}" "${PIDS[$i]}" "TS.ADD ts:__rand_int__ * 1.5")
    SET_SUM[$i]=$(echo "${SET_SUM[$i]} + $s" | bc -l)
    TS_SUM[$i]=$(echo "${TS_SUM[$i]} + $t" | bc -l)
    SET_CPU[$i]=$(echo "${SET_CPU[$i]} + $sc" | bc -l)
    TS_CPU[$i]=$(echo "${TS_CPU[$i]} + $tc" | bc -l)
    printf "%-9s %5d %12.0f %12.0f %7.3f %12.3f %12.3f %7.3f\n" "${NAMES[$i]}" "$round" "$s" "$t" \
      "$(echo "$t / $s" | bc -l)" "$sc" "$tc" "$(echo "$sc / $tc" | bc -l)"
  done
done
# The summary: mean rates and their ratio; mean CPU per request and the
# SET/TS.ADD ratio of those (above 1 would mean TS.ADD is the cheaper).
for i in "${!PORTS[@]}"; do
  printf "%-9s %5s %12.0f %12.0f %7.3f %12.3f %12.3f %7.3f\n" "${NAMES[$i]}" all \
    "$(echo "${SET_SUM[$i]} / $ROUNDS" | bc -l)" "$(echo "${TS_SUM[$i]} / $ROUNDS" | bc -l)" \
    "$(echo "${TS_SUM[$i]} / ${SET_SUM[$i]}" | bc -l)" "$(echo "${SET_CPU[$i]} / $ROUNDS" | bc -l)" \
    "$(echo "${TS_CPU[$i]} / $ROUNDS" | bc -l)" "$(echo "${SET_CPU[$i]} / ${TS_CPU[$i]}" | bc -l)"
done
