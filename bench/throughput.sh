#!/usr/bin/env bash
# End-to-end throughput: starts the release server pinned to SERVER_CPUS and
# drives it with our load generator (build/release/bench/loadgen) pinned to
# CLIENT_CPUS. A benchmark, never a test.
#
# One table: server workers (--threads) 1 and 4 x pipeline 1 and 16 x SET:GET
# 1:10 and SET only; 16-byte values, 100,000 keys SET once before the first
# cell, 4 load threads x 25 connections. For each cell: requests/s, latency
# p50/p99/p99.9 (us), error replies, the server's CPU time per request (us,
# user + kernel, over the measured run: steadier than requests/s on a busy
# machine, where other programs take turns on the server's CPUs), its context
# switches per request
# (over the measured run, from /proc), the load generator's CPU use in cores
# (near the number of client CPUs, the client is the limit, not the server)
# and the server's system calls per request with the
# three most frequent (over a separate short run, so that counting them does
# not slow the measured one; perf's syscall tracepoints, or strace -c where
# perf cannot count them; `scripts/setup.sh bench` installs both).
#
# BASELINE_BIN=<other velmor> runs the same table for both binaries, cell by
# cell alternating (both servers run side by side, one driven at a time), and
# prints the new/baseline ratios. Compare figures only within one run: the
# machines are shared and noisy.
#
# CLUSTER_COMPARE=1 does the same with one binary: cluster mode on, every slot
# assigned to the node (so every command is routed and served here), against
# cluster mode off as the baseline. The ratios are the cost of routing.
#
# CLUSTER=1 with BASELINE_BIN runs both binaries in cluster mode, every slot on
# the node: the ratios are what one binary's cluster path costs against the
# other's.
#
#   bench/throughput.sh
#   BASELINE_BIN=/path/to/old/velmor bench/throughput.sh
#   CLUSTER_COMPARE=1 WORKERS=4 RATIOS=1:10 bench/throughput.sh
#   CLUSTER=1 BASELINE_BIN=/path/to/old/velmor bench/throughput.sh
#
# Settings (environment, defaults in brackets): VELMOR_BIN [build/release/velmor],
# BASELINE_BIN [none], CLUSTER_COMPARE [0], CLUSTER [0], LOADGEN [build/release/bench/loadgen], SERVER_CPUS [0-3],
# CLIENT_CPUS [4-7], WORKERS ["1 4"], PIPELINES ["1 16"], RATIOS ["1:10 1:0"],
# THREADS [4], CONNECTIONS [25, per load thread], KEYS [100000],
# VALUE_SIZE [16], DURATION [5 s a cell], WARMUP [1 s],
# SYSCALL_SECONDS [2; 0 skips the system-call count], SYSCALL_TOOL [perf,
# else strace], PORT [random; the baseline uses PORT+1], LOADGEN_IO [auto: the
# load generator's io_uring loop where the kernel runs one, which costs the
# client far less per request than its epoll loop; epoll or uring choose].
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELMOR_BIN:-build/release/velmor}
BASELINE=${BASELINE_BIN:-}
LOADGEN=${LOADGEN:-build/release/bench/loadgen}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
WORKERS=${WORKERS:-1 4}
PIPELINES=${PIPELINES:-1 16}
RATIOS=${RATIOS:-1:10 1:0}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-25}
KEYS=${KEYS:-100000}
VALUE_SIZE=${VALUE_SIZE:-16}
DURATION=${DURATION:-5}
WARMUP=${WARMUP:-1}
SYSCALL_SECONDS=${SYSCALL_SECONDS:-2}
LOADGEN_IO=${LOADGEN_IO:-auto}
PORT=${PORT:-$((20000 + RANDOM % 20000))}

. bench/lib.sh
require_tools "$BIN" "$LOADGEN"
require_baseline "$BASELINE"

# The measured server's own arguments; with CLUSTER_COMPARE the baseline is the
# same binary without them.
NEW_ARGS=()
BASE_ARGS=()
if [ "${CLUSTER_COMPARE:-0}" = 1 ]; then
  [ -z "$BASELINE" ] || { echo "CLUSTER_COMPARE compares $BIN with itself: leave BASELINE_BIN unset" >&2; exit 1; }
  BASELINE=$BIN
  NEW_ARGS=(--cluster-enabled)
elif [ "${CLUSTER:-0}" = 1 ]; then
  NEW_ARGS=(--cluster-enabled)
  BASE_ARGS=(--cluster-enabled)
fi

# serve_every_slot <port>: gives the cluster node every slot and waits until
# it serves them.
serve_every_slot() {
  bench/vcli -p "$1" CLUSTER ADDSLOTSRANGE 0 16383 >/dev/null
  for _ in $(seq 1 100); do
    if bench/vcli -p "$1" CLUSTER INFO | tr -d '\r' | grep -q '^cluster_state:ok$'; then return 0; fi
    sleep 0.1
  done
  echo "the cluster node on port $1 does not serve its slots" >&2
  exit 1
}

# The system calls counted one by one (besides the total), for the breakdown.
COUNTED_SYSCALLS="read readv recvfrom recvmsg write writev sendto sendmsg epoll_wait epoll_pwait epoll_ctl
  io_uring_enter futex sched_yield nanosleep clock_nanosleep madvise mmap munmap brk accept4 close"

# How the server's system calls are counted: perf's tracepoints, else strace.
SYSCALL_TOOL=${SYSCALL_TOOL:-}
if [ "$SYSCALL_SECONDS" = 0 ]; then
  SYSCALL_TOOL=none
elif [ -z "$SYSCALL_TOOL" ]; then
  SYSCALL_TOOL=none
  if perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1; then
    SYSCALL_TOOL=perf
  elif command -v strace >/dev/null; then
    SYSCALL_TOOL=strace
  fi
fi
if [ "$SYSCALL_TOOL" = perf ]; then
  # keep the ones this kernel has a tracepoint for
  available=""
  for s in $COUNTED_SYSCALLS; do
    if perf stat -e "syscalls:sys_enter_$s" true >/dev/null 2>&1; then available="$available $s"; fi
  done
  COUNTED_SYSCALLS=$available
fi

context_switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'
}

# loadgen_row <port> <ratio> <pipeline> <duration> <warmup> [extra...] -> CSV row
loadgen_row() {
  local port=$1 ratio=$2 pipeline=$3 duration=$4 warmup=$5
  shift 5
  taskset -c "$CLIENT_CPUS" "$LOADGEN" --port "$port" --threads "$THREADS" --connections "$CONNECTIONS" \
    --cpus "$CLIENT_CPUS" --pipeline "$pipeline" --ratio "$ratio" --keys "$KEYS" --value-size "$VALUE_SIZE" \
    --duration "$duration" --warmup "$warmup" --io "$LOADGEN_IO" --csv "$@" 2>"$DATA/loadgen.err" | tail -n 1 ||
    { echo "loadgen failed:" >&2; cat "$DATA/loadgen.err" >&2; exit 1; }
}

# syscalls_per_request <port> <pid> <ratio> <pipeline> -> "total top3" or "- -"
syscalls_per_request() {
  local port=$1 pid=$2 ratio=$3 pipeline=$4 out="$DATA/syscalls.out" tracer
  if [ "$SYSCALL_TOOL" = none ]; then echo "- -"; return; fi
  local before after
  before=$(commands_processed "$port")
  if [ "$SYSCALL_TOOL" = perf ]; then
    # Counting starts disabled and is switched on and off through perf's
    # control fifo, whose acks say when it really is (attaching takes a while).
    local events=(-e raw_syscalls:sys_enter) s
    for s in $COUNTED_SYSCALLS; do events+=(-e "syscalls:sys_enter_$s"); done
    rm -f "$DATA/ctl" "$DATA/ack" && mkfifo "$DATA/ctl" "$DATA/ack"
    perf stat -x, -D -1 --control "fifo:$DATA/ctl,$DATA/ack" "${events[@]}" -p "$pid" -o "$out" >/dev/null 2>&1 &
    tracer=$!
    # read-write opens never block, even should perf have failed to start
    exec 8<>"$DATA/ctl" 9<>"$DATA/ack"
    echo enable >&8 && read -r -t 10 _ <&9 || true
    loadgen_row "$port" "$ratio" "$pipeline" "$SYSCALL_SECONDS" 0 >/dev/null
    echo disable >&8 && read -r -t 10 _ <&9 || true
    exec 8>&- 9<&-
    kill -INT "$tracer" 2>/dev/null || true
  else
    timeout -s INT "$(awk -v s="$SYSCALL_SECONDS" 'BEGIN { print s + 1 }')" \
      strace -c -f -p "$pid" -o "$out" >/dev/null 2>&1 &
    tracer=$!
    sleep 0.5
    loadgen_row "$port" "$ratio" "$pipeline" "$SYSCALL_SECONDS" 0 >/dev/null
  fi
  wait "$tracer" || true
  after=$(commands_processed "$port")
  local requests=$((after - before))
  if [ "$SYSCALL_TOOL" = perf ]; then
    # lines: count,unit,event,...
    awk -F, -v n="$requests" '
      $3 == "raw_syscalls:sys_enter" { total = $1 }
      $3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ && $1 > 0 { n3 = $3; sub("syscalls:sys_enter_", "", n3); c[n3] = $1 + 0 }
      END {
        if (n <= 0 || total == "") { print "- -"; exit }
        top = ""
        for (k = 0; k < 3; k++) {
          best = ""; for (s in c) if (best == "" || c[s] > c[best]) best = s
          if (best == "") break
          top = top (top == "" ? "" : ",") sprintf("%s:%.2f", best, c[best] / n); delete c[best]
        }
        printf "%.2f %s\n", total / n, top
      }' "$out"
  else
    # strace -c rows: % time, seconds, usecs/call, calls, [errors,] syscall
    awk -v n="$requests" '
      $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { c[$NF] = $4 + 0; total += $4 }
      END {
        if (n <= 0 || total == "") { print "- -"; exit }
        top = ""
        for (k = 0; k < 3; k++) {
          best = ""; for (s in c) if (best == "" || c[s] + 0 > c[best] + 0) best = s
          if (best == "") break
          top = top (top == "" ? "" : ",") sprintf("%s:%.2f", best, c[best] / n); delete c[best]
        }
        printf "%.2f %s\n", total / n, top
      }' "$out"
  fi
}

# prefill <port>: SETs every key once (and runs a moment), so that GETs hit.
prefill() {
  loadgen_row "$1" 1:10 16 0.1 0 --prefill >/dev/null
}

# measure <port> <pid> <ratio> <pipeline> -> sets ROW:
# "req/s p50 p99 p999 errors cpu/req ctx/req client-cores sys/req top3"
measure() {
  local port=$1 pid=$2 ratio=$3 pipeline=$4
  local c0 c1 n0 n1 t0 t1 row ctx cpu sys
  c0=$(context_switches "$pid")
  t0=$(cpu_ticks "$pid")
  n0=$(commands_processed "$port")
  row=$(loadgen_row "$port" "$ratio" "$pipeline" "$DURATION" "$WARMUP")
  c1=$(context_switches "$pid")
  t1=$(cpu_ticks "$pid")
  n1=$(commands_processed "$port")
  ctx=$(awk -v c=$((c1 - c0)) -v n=$((n1 - n0)) 'BEGIN { if (n > 0) printf "%.3f", c / n; else print "-" }')
  cpu=$(awk -v t=$((t1 - t0)) -v n=$((n1 - n0)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.2f", t * 1e6 / hz / n; else print "-" }')
  sys=$(syscalls_per_request "$port" "$pid" "$ratio" "$pipeline")
  # requests_per_sec,requests,errors,p50_us,p99_us,p999_us,client_cpu_cores
  ROW=$(echo "$row" | awk -F, -v cpu="$cpu" -v ctx="$ctx" -v sys="$sys" '{ print $1, $4, $5, $6, $3, cpu, ctx, $7, sys }')
}

ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
ratio_label() { [ "${1#*:}" = 0 ] && echo "SET" || echo "$1"; }

echo "server $BIN on CPUs $SERVER_CPUS; loadgen ($LOADGEN_IO loop) $THREADS threads x $CONNECTIONS connections on CPUs $CLIENT_CPUS;"
echo "$KEYS keys (set once first), $VALUE_SIZE-byte values, ${DURATION}s a cell after ${WARMUP}s warm-up; system calls counted by $SYSCALL_TOOL"
if [ -z "$BASELINE" ]; then
  printf "%-7s %-4s %-7s %11s %9s %9s %9s %6s %9s %8s %7s %7s  %s\n" workers pipe SET:GET "requests/s" "p50 us" "p99 us" \
    "p99.9 us" errors "cpu us/rq" "ctxsw/rq" "client" "sys/rq" "top system calls per request"
else
  if [ "${#BASE_ARGS[@]}" -ne 0 ]; then
    echo "baseline $BASELINE, both in cluster mode with every slot on the node (same CPUs, alternating cell by cell)"
  elif [ "${#NEW_ARGS[@]}" -ne 0 ]; then
    echo "cluster mode, every slot on the node, against cluster mode off as the baseline (same binary, same CPUs, alternating cell by cell)"
  else
    echo "baseline $BASELINE (same CPUs, alternating cell by cell)"
  fi
  printf "%-7s %-4s %-7s %11s %11s %6s %9s %9s %6s %9s %8s %6s %7s %7s %7s\n" workers pipe SET:GET "requests/s" \
    "base req/s" ratio "p99 us" "base p99" ratio "cpu us/rq" "base" ratio "sys/rq" "base" "client"
fi

base_first=no
for workers in $WORKERS; do
  start_server "$BIN" "$PORT" "$SERVER_CPUS" --threads "$workers" "${NEW_ARGS[@]}"
  PID=$STARTED
  if [ "${#NEW_ARGS[@]}" -ne 0 ]; then serve_every_slot "$PORT"; fi
  prefill "$PORT"
  if [ -n "$BASELINE" ]; then
    start_server "$BASELINE" "$((PORT + 1))" "$SERVER_CPUS" --threads "$workers" "${BASE_ARGS[@]}"
    BASE_PID=$STARTED
    if [ "${#BASE_ARGS[@]}" -ne 0 ]; then serve_every_slot "$((PORT + 1))"; fi
    prefill "$((PORT + 1))"
  fi
  for pipeline in $PIPELINES; do
    for ratio in $RATIOS; do
      if [ -n "$BASELINE" ] && [ "$base_first" = yes ]; then
        measure "$((PORT + 1))" "$BASE_PID" "$ratio" "$pipeline"
        BASE_ROW=$ROW
      fi
      measure "$PORT" "$PID" "$ratio" "$pipeline"
      read -r rps p50 p99 p999 errors cpu ctx client sys top <<<"$ROW"
      if [ -z "$BASELINE" ]; then
        printf "%-7s %-4s %-7s %11s %9s %9s %9s %6s %9s %8s %7s %7s  %s\n" "$workers" "$pipeline" "$(ratio_label "$ratio")" \
          "$rps" "$p50" "$p99" "$p999" "$errors" "$cpu" "$ctx" "$client" "$sys" "$top"
      else
        if [ "$base_first" = no ]; then
          measure "$((PORT + 1))" "$BASE_PID" "$ratio" "$pipeline"
          BASE_ROW=$ROW
        fi
        # which binary goes first alternates, so that drift favours neither
        base_first=$([ "$base_first" = yes ] && echo no || echo yes)
        read -r brps _ bp99 _ _ bcpu _ _ bsys _ <<<"$BASE_ROW"
        printf "%-7s %-4s %-7s %11s %11s %6s %9s %9s %6s %9s %8s %6s %7s %7s %7s\n" "$workers" "$pipeline" \
          "$(ratio_label "$ratio")" "$rps" "$brps" "$(ratio_of "$rps" "$brps")" "$p99" "$bp99" \
          "$(ratio_of "$p99" "$bp99")" "$cpu" "$bcpu" "$(ratio_of "$cpu" "$bcpu")" "$sys" "$bsys" "$client"
      fi
    done
  done
  stop_servers
done
