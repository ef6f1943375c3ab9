#!/usr/bin/python3
"""What the key-pattern check of the search commands costs: a search whose
index covers doc:, `FT.SEARCH idx pct7 LIMIT 0 10` over DOCS hashes (default
2,000: a cheap search, so that the check weighs as much as it can), through
build/release/bench/loadgen (2 threads x 2 connections, pipeline 1), as the
default user in three settings:
  - alone: no connected client is restricted, so nothing is checked;
  - beside a restricted client: another connection, logged in as a user
    with `~doc:*`, is open, so every command is checked and the default user,
    holding every key, passes at once;
  - restricted: the default user itself holds only `~doc:*`, so the index's
    prefix is judged against its patterns on every search.
Each setting prints queries/s and the server's CPU time per query; with
--baseline the other binary is measured cell by cell, alternating, and the
new/baseline ratios follow. A benchmark, never a test; the machine is
shared, so compare figures only within one run.

  /usr/bin/python3 bench/search_acl_overhead.py [--baseline OLD_BINARY] [BINARY]
Settings (environment): LOADGEN [build/release/bench/loadgen], DOCS [2000],
DURATION [3], ROUNDS [3 alternations], SERVER_CPUS [0-3], LOAD_CPUS [4-5].
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import bench_server

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOADGEN = os.environ.get("LOADGEN", os.path.join(ROOT, "build/release/bench/loadgen"))
DOCS = int(os.environ.get("DOCS", "2000"))
DURATION = os.environ.get("DURATION", "3")
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
LOAD_CPUS = os.environ.get("LOAD_CPUS", "4-5")
QUERY = "FT.SEARCH idx pct7 LIMIT 0 10"
SETTINGS = ("alone", "beside a restricted client", "restricted")


def loadgen(port):
    run = subprocess.run(
        [LOADGEN, "--port", str(port), "--threads", "2", "--connections", "2", "--cpus", LOAD_CPUS, "--pipeline",
         "1", "--duration", DURATION, "--warmup", "1", "--csv", "--command", QUERY],
        capture_output=True, text=True, check=True)
    header, row = [line.split(",") for line in run.stdout.strip().splitlines()[-2:]]
    return {h: float(v) for h, v in zip(header, row)}


def measure(binary):
    """{setting: (queries/s, server CPU µs per query)} of one server."""
    d = tempfile.mkdtemp(prefix="search_acl_overhead.")
    proc, port, c, _ = bench_server.start(binary, d, "--threads", "4", cpu=SERVER_CPUS, timeout=120)
    out = {}
    try:
        assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "body", "TEXT") == "OK"
        for i in range(DOCS):
            c.send("HSET", "doc:%d" % i, "body", "pct%d uniq%d" % (i % 100, i))
        for _ in range(DOCS):
            c.read()
        assert c.call("ACL", "SETUSER", "reader", "on", ">pw", "~doc:*", "+@all") == "OK"
        other = bench_server.resp_client.Connection("127.0.0.1", port, timeout=60)
        for setting in SETTINGS:
            if setting == "beside a restricted client":
                assert other.call("AUTH", "reader", "pw") == "OK"
            elif setting == "restricted":
                assert c.call("ACL", "SETUSER", "default", "resetkeys", "~doc:*") == "OK"
            cpu, t = bench_server.cpu_seconds(proc.pid), time.monotonic()
            r = loadgen(port)
            elapsed = time.monotonic() - t
            # The whole run, warm-up included, at the measured rate.
            out[setting] = (r["requests_per_sec"],
                            (bench_server.cpu_seconds(proc.pid) - cpu) / (r["requests_per_sec"] * elapsed) * 1e6)
            if r.get("errors", 0):
                raise SystemExit("%s: %s: %d errors" % (binary, setting, r["errors"]))
        other.close()
    finally:
        bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline")
    ap.add_argument("binary", nargs="?", default=bench_server.default_binary())
    a = ap.parse_args()
    binaries = [("new", a.binary)] + ([("baseline", a.baseline)] if a.baseline else [])
    runs = {name: [] for name, _ in binaries}
    for _ in range(ROUNDS):
        for name, binary in binaries:
            runs[name].append(measure(binary))
    best = {name: {s: (max(r[s][0] for r in rs), min(r[s][1] for r in rs)) for s in SETTINGS}
            for name, rs in runs.items()}
    print("%s over %d documents, %d rounds of %s s, best of each" % (QUERY, DOCS, ROUNDS, DURATION))
    for s in SETTINGS:
        line = "%-28s" % s
        for name, _ in binaries:
            qps, cpu = best[name][s]
            line += "  %s %7.0f q/s %6.1f us/query" % (name, qps, cpu)
        if a.baseline:
            line += "  ratio q/s %.3f, CPU %.3f" % (best["new"][s][0] / best["baseline"][s][0],
                                                    best["new"][s][1] / best["baseline"][s][1])
        print(line)


if __name__ == "__main__":
    sys.exit(main())
