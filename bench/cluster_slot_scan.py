#!/usr/bin/python3
"""The CLUSTER subcommands that walk the whole selected database: the time
of one call of COUNTKEYSINSLOT, GETKEYSINSLOT and SLOT-STATS over a database
of KEYS keys (default 1,000,000, made by DEBUG POPULATE) on a cluster node
that owns every slot. Each command runs REPEAT times (default 5); the
fastest and the median are shown, in milliseconds as the client sees them,
with the server's own mean time per call from INFO commandstats (the client's
parsing of a long reply is in the first two only).

A benchmark, never a test: hold the machine-wide lock while it runs.

    flock /tmp/velmor-bench.lock /usr/bin/python3 bench/cluster_slot_scan.py

VELMOR_BIN names the binary (default: this tree's release build);
SERVER_CPU (default 2) and CLIENT_CPU (default 5) pin the two sides."""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import bench_server as bs
import resp_client

SERVER_CPU = int(os.environ.get("SERVER_CPU", "2"))
CLIENT_CPU = int(os.environ.get("CLIENT_CPU", "5"))
KEYS = int(os.environ.get("KEYS", "1000000"))
REPEAT = int(os.environ.get("REPEAT", "5"))

CASES = [
    ("COUNTKEYSINSLOT 7000", ["CLUSTER", "COUNTKEYSINSLOT", "7000"]),
    ("GETKEYSINSLOT 7000 10", ["CLUSTER", "GETKEYSINSLOT", "7000", "10"]),
    ("GETKEYSINSLOT 7000 1000", ["CLUSTER", "GETKEYSINSLOT", "7000", "1000"]),
    ("SLOT-STATS ORDERBY key-count LIMIT 10", ["CLUSTER", "SLOT-STATS", "ORDERBY", "key-count", "LIMIT", "10"]),
    ("SLOT-STATS SLOTSRANGE 0 16383", ["CLUSTER", "SLOT-STATS", "SLOTSRANGE", "0", "16383"]),
    ("SLOT-STATS SLOTSRANGE 7000 7000", ["CLUSTER", "SLOT-STATS", "SLOTSRANGE", "7000", "7000"]),
]


def start(binary, d):
    port = bs.cluster_port()
    cmd = ["taskset", "-c", str(SERVER_CPU), binary, "--port", str(port), "--dir", d, "--cluster-enabled",
           "--cluster-bus-secret", "bench"]
    with open(os.path.join(d, "server.log"), "wb") as log:
        proc = subprocess.Popen(cmd, cwd=d, stdout=log, stderr=subprocess.STDOUT)
    give_up = time.monotonic() + 60
    while True:
        try:
            c = resp_client.Connection("127.0.0.1", port, timeout=600)
            if c.call("PING") == "PONG":
                return proc, c
        except OSError:
            if time.monotonic() > give_up or proc.poll() is not None:
                bs.kill(proc)
                raise
            time.sleep(0.05)


def server_ms(c, args):
    """The server's own mean time per call of the command (INFO commandstats),
    without the reply's trip and the client's parsing."""
    name = f"cmdstat_{args[0].lower()}|{args[1].lower()}:"
    for line in c.call("INFO", "commandstats").decode().split("\r\n"):
        if line.startswith(name):
            fields = dict(f.split("=") for f in line[len(name):].split(","))
            return float(fields["usec_per_call"]) / 1000
    return float("nan")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else bs.default_binary()
    os.sched_setaffinity(0, {CLIENT_CPU})
    with tempfile.TemporaryDirectory() as d:
        proc, c = start(binary, d)
        try:
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
            assert c.call("DEBUG", "POPULATE", str(KEYS)) == "OK"
            assert c.call("DBSIZE") == KEYS
            print(f"{KEYS:,} keys, {REPEAT} runs each, server on CPU {SERVER_CPU}, client on CPU {CLIENT_CPU}")
            print(f"{'command':<42} {'fastest ms':>11} {'median ms':>10} {'server ms':>10} {'reply bytes':>12}")
            for name, args in CASES:
                times = []
                size = 0
                assert c.call("CONFIG", "RESETSTAT") == "OK"
                for _ in range(REPEAT):
                    t0 = time.perf_counter()
                    size = len(c.call_raw(*args))
                    times.append((time.perf_counter() - t0) * 1000)
                print(f"{name:<42} {min(times):>11.1f} {statistics.median(times):>10.1f} "
                      f"{server_ms(c, args):>10.1f} {size:>12,}")
        finally:
            bs.kill(proc)


if __name__ == "__main__":
    main()
