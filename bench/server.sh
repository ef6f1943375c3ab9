# Sourced by the scripts of bench/ that drive one server (with bench/loadgen or
# a Python client): starts the release server pinned to SERVER_CPUS on PORT
# with a scratch data directory (extra arguments in SERVER_ARGS), stops it and
# removes the directory on exit, and waits until it answers PING (asked with
# bench/vcli); exits the script if it never does. The scripts run from the top
# of the tree.
#
# Reads: BIN (the server binary), SERVER_CPUS, PORT, SERVER_ARGS (optional).
# Sets: DATA (the data directory), SERVER (the server's process id).
[ -x "$BIN" ] || { echo "$BIN missing: run make build" >&2; exit 1; }

DATA=$(mktemp -d)
# shellcheck disable=SC2086  # SERVER_ARGS is a list of words
taskset -c "$SERVER_CPUS" "$BIN" --port "$PORT" --dir "$DATA" ${SERVER_ARGS:-} >"$DATA/server.log" 2>&1 &
SERVER=$!
cleanup() { kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$DATA"; }
trap cleanup EXIT

answered=no
for _ in $(seq 1 100); do
  if bench/vcli -p "$PORT" PING 2>/dev/null | grep -q PONG; then answered=yes; break; fi
  sleep 0.1
done
if [ "$answered" = no ]; then
  echo "server $BIN does not answer on port $PORT:" >&2
  cat "$DATA/server.log" >&2
  exit 1
fi
