#!/usr/bin/python3
"""TS.ADD into series with compaction rules: the server's CPU time per append
and the appends per second, for this build against another one
(BASELINE_BIN), in one run.

100 series ts:<12 digits>, each with two rules (avg over 1 s and max over
60 s) into series of its own; the load generator appends at pipeline 16
over 2 x 25 connections to random series. Three settings of who observes
the writes: the log on (--aof yes), a replica attached, and nobody. The
builds take turns in pairs, the order flipped from one pair to the next;
the ratios printed are new / baseline of the summed figures. A benchmark,
never a test: compare the ratios of one run, not figures across runs.

    BASELINE_BIN=/path/to/old/velmor bench/ts_rules_cpu.py [log|replica|none ...]

Settings (environment, defaults in brackets): VELMOR_BIN [build/release/velmor],
BASELINE_BIN [none: this build alone], LOADGEN [build/release/bench/loadgen],
SERVER_CPUS [0-1], REPLICA_CPUS [2-3], CLIENT_CPUS [4-7], WORKERS [2],
DURATION [4 s of load a run], PAIRS [4], SERIES [100], SIDE_BY_SIDE [none].

SIDE_BY_SIDE runs both builds at once instead of in turn, each on a set of
CPUs of its own, the sets swapped from one pair to the next; its form is two
server/replica/client triples, for example 0-1/2-3/4-6,7-8/9-10/11-13.
"""
import os
import sys
import tempfile
import threading

import bench_server

BIN = bench_server.default_binary()
BASELINE = os.environ.get("BASELINE_BIN", "")
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-1")
REPLICA_CPUS = os.environ.get("REPLICA_CPUS", "2-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
WORKERS = os.environ.get("WORKERS", "2")
DURATION = float(os.environ.get("DURATION", "4"))
PAIRS = int(os.environ.get("PAIRS", "4"))
SERIES = int(os.environ.get("SERIES", "100"))
SIDE_BY_SIDE = os.environ.get("SIDE_BY_SIDE", "")


def make_series(conn):
    for i in range(SERIES):
        k = "ts:%012d" % i
        for c in (("TS.CREATE", k), ("TS.CREATE", k + ":avg"), ("TS.CREATE", k + ":max"),
                  ("TS.CREATERULE", k, k + ":avg", "AGGREGATION", "avg", "1000"),
                  ("TS.CREATERULE", k, k + ":max", "AGGREGATION", "max", "60000")):
            conn.call(*c)


def one_run(binary, mode, cpus=None, ready=None):
    """(server CPU seconds, appends, appends per second) of one run. `cpus`:
    (server, replica, client) CPU lists instead of the settings; `ready`: a
    barrier the run waits at once its series exist, so that two runs take
    their loads at once."""
    server_cpus, replica_cpus, client_cpus = cpus or (SERVER_CPUS, REPLICA_CPUS, CLIENT_CPUS)
    with tempfile.TemporaryDirectory() as d:
        sd, rd = os.path.join(d, "s"), os.path.join(d, "r")
        os.mkdir(sd)
        os.mkdir(rd)
        args = ["--threads", WORKERS] + (["--aof", "yes"] if mode == "log" else [])
        s, port, conn, _ = bench_server.start(binary, sd, *args, cpu=server_cpus)
        procs = [s]
        try:
            if mode == "replica":
                r, _ = bench_server.start_replica(binary, rd, port, "--threads", WORKERS, cpu=replica_cpus)
                procs.append(r)
            make_series(conn)
            if ready is not None:
                ready.wait()
            cpu0 = bench_server.cpu_seconds(s.pid)
            cells = bench_server.loadgen(port, "TS.ADD ts:__rand_int__ * __rand_int__", SERIES, DURATION, client_cpus)
            cpu = bench_server.cpu_seconds(s.pid) - cpu0
            return cpu, int(cells["requests"]), cells["requests_per_sec"]
        finally:
            for p in reversed(procs):
                p.terminate()
                p.wait()


def side_by_side(mode):
    """Both builds at once on CPU sets of their own (SIDE_BY_SIDE), which
    trade places from one pair to the next: a machine whose speed drifts
    slows both alike."""
    sets = [tuple(x.split("/")) for x in SIDE_BY_SIDE.split(",")]
    totals = {"new": [0.0, 0], "baseline": [0.0, 0]}
    for pair in range(PAIRS):
        placed = [("new", BIN, sets[pair % 2]), ("baseline", BASELINE, sets[(pair + 1) % 2])]
        ready = threading.Barrier(2)
        got = {}

        def go(name, binary, cpus):
            got[name] = one_run(binary, mode, cpus, ready)

        threads = [threading.Thread(target=go, args=p) for p in placed]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, (cpu, n, rate) in got.items():
            totals[name][0] += cpu
            totals[name][1] += n
        print(f"{mode:7} pair {pair}: new {got['new'][0] / got['new'][1] * 1e6:.3f} us, baseline "
              f"{got['baseline'][0] / got['baseline'][1] * 1e6:.3f} us server CPU per TS.ADD (new on "
              f"{placed[0][2][0]})", flush=True)
    per = {name: t[0] / t[1] * 1e6 for name, t in totals.items()}
    print(f"{mode:7} total   : new {per['new']:.3f} us, baseline {per['baseline']:.3f} us, side by side, "
          f"new/baseline CPU {per['new'] / per['baseline']:.3f}", flush=True)


def main():
    modes = sys.argv[1:] or ["log", "replica", "none"]
    if SIDE_BY_SIDE and BASELINE:
        for mode in modes:
            side_by_side(mode)
        return
    builds = [("new", BIN)] + ([("baseline", BASELINE)] if BASELINE else [])
    for mode in modes:
        totals = {name: [0.0, 0, 0.0] for name, _ in builds}
        for pair in range(PAIRS):
            order = builds if pair % 2 == 0 else builds[::-1]
            for name, binary in order:
                cpu, n, rate = one_run(binary, mode)
                t = totals[name]
                t[0] += cpu
                t[1] += n
                t[2] += rate
                print(f"{mode:7} pair {pair} {name:8}: {cpu / n * 1e6:.3f} us server CPU per TS.ADD, "
                      f"{rate:.0f} TS.ADD/s", flush=True)
        per = {name: (t[0] / t[1] * 1e6, t[2] / PAIRS) for name, t in totals.items()}
        line = f"{mode:7} total   : " + ", ".join(f"{name} {c:.3f} us {r:.0f}/s" for name, (c, r) in per.items())
        if BASELINE:
            line += (f", new/baseline CPU {per['new'][0] / per['baseline'][0]:.3f}"
                     f" rate {per['new'][1] / per['baseline'][1]:.3f}")
        print(line, flush=True)


if __name__ == "__main__":
    main()
