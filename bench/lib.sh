# shellcheck shell=bash
# Sourced by the load-generator benchmarks of bench/: the settings checks, a
# scratch directory removed on exit together with the servers started, a
# pinned server start that waits for PING, and the readings taken from a
# running server. Single commands go through our own client, bench/vcli; the
# scripts run from the top of the tree.
#
# Sets: DATA (the scratch directory), SERVERS (the ids of the servers started).

# require_tools <file>...: every file is executable.
require_tools() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "$f missing: run make build" >&2; exit 1; }
  done
}

# require_baseline <binary or empty>: an optional second binary exists.
require_baseline() {
  [ -z "$1" ] || [ -x "$1" ] || { echo "$1 missing" >&2; exit 1; }
}

DATA=$(mktemp -d)
SERVERS=()

stop_servers() {
  local pid
  for pid in "${SERVERS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SERVERS[@]}"; do wait "$pid" 2>/dev/null || true; done
  SERVERS=()
}

cleanup() {
  stop_servers
  rm -rf "$DATA"
}
trap cleanup EXIT

# start_server <binary> <port> <cpus> [server arguments...] -> id in $STARTED
# Runs the server pinned to <cpus> with its own directory $DATA/<port> (made
# afresh) and waits until it answers PING; exits the script if it never does.
start_server() {
  local bin=$1 port=$2 cpus=$3 dir="$DATA/$2"
  shift 3
  rm -rf "$dir" && mkdir -p "$dir"
  taskset -c "$cpus" "$bin" --port "$port" --dir "$dir" "$@" >"$dir/server.log" 2>&1 &
  STARTED=$!
  SERVERS+=("$STARTED")
  for _ in $(seq 1 100); do
    if bench/vcli -p "$port" PING 2>/dev/null | grep -q PONG; then return 0; fi
    sleep 0.1
  done
  echo "server $bin does not answer on port $port:" >&2
  cat "$dir/server.log" >&2
  exit 1
}

# commands_processed <port>: the server's total_commands_processed.
commands_processed() {
  bench/vcli -p "$1" INFO stats | tr -d '\r' | awk -F: '$1 == "total_commands_processed" { print $2 }'
}

# cpu_ticks <pid>: CPU time the process has used, in clock ticks (user +
# system, all threads).
cpu_ticks() {
  awk '{ print $14 + $15 }' /proc/"$1"/stat
}
