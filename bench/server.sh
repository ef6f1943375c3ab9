# Sourced by the redis-benchmark driven scripts of bench/: checks the tools,
# starts the release server pinned to SERVER_CPUS on PORT with a scratch data
# directory (extra arguments in SERVER_ARGS), stops it and removes the
# directory on exit, and waits until it answers PING.
#
# Reads: BIN (the server binary), SERVER_CPUS, PORT, SERVER_ARGS (optional).
# Sets: DATA (the data directory), SERVER (the server's process id).
command -v redis-benchmark >/dev/null || { echo "redis-benchmark missing: run scripts/setup.sh" >&2; exit 1; }
[ -x "$BIN" ] || { echo "$BIN missing: run make build" >&2; exit 1; }

DATA=$(mktemp -d)
# shellcheck disable=SC2086  # SERVER_ARGS is a list of words
taskset -c "$SERVER_CPUS" "$BIN" --port "$PORT" --dir "$DATA" ${SERVER_ARGS:-} >"$DATA/server.log" 2>&1 &
SERVER=$!
cleanup() { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$DATA"; }
trap cleanup EXIT

for _ in $(seq 1 100); do
  if redis-cli -p "$PORT" PING 2>/dev/null | grep -q PONG; then break; fi
  sleep 0.1
done
