#!/usr/bin/python3
"""The replica's CPU time per command it applies from its master's stream,
for this build against another one (BASELINE_BIN), in one run.

For each workload a master and a replica of one build are started (each
pinned to its own CPUs, --threads 2 unless WORKERS says otherwise), the
master takes a load, and the replica's user + system CPU time from just
before the load until it has applied the whole stream is divided by the
number of commands the load sent. The builds take turns in pairs, the order
flipped from one pair to the next, and the ratio printed is new / baseline of
the summed CPU times per command. Workloads:

  set      SET over 100,000 keys (loadgen, pipeline 16, 2 x 25 connections)
  incr     INCR over 10 hot keys (the same load)
  multi    MULTI, 10 SETs, EXEC (pipelined blocks from this script)

The replica's CPU per command grows as its master's rate falls (fewer
commands share each wake-up), so a master that takes fewer commands a second
makes its replica look dearer: MASTER_BIN gives both builds' replicas the
same master, and the ratio then is the applier's alone.

A benchmark, never a test: the machines are noisy; compare the ratios of one
run, not figures across runs.

    BASELINE_BIN=/path/to/old/velmor bench/replica_apply_cpu.py [workload ...]

Settings (environment, defaults in brackets): VELMOR_BIN [build/release/velmor],
BASELINE_BIN [none: this build alone], LOADGEN [build/release/bench/loadgen],
MASTER_BIN [none: each build is its own replica's master], MASTER_CPUS [0-1],
REPLICA_CPUS [2-3], CLIENT_CPUS [4-7], WORKERS [2], DURATION [4 s of load a
run], PAIRS [4].
"""
import os
import socket
import sys
import tempfile
import threading
import time

import bench_server

BIN = bench_server.default_binary()
BASELINE = os.environ.get("BASELINE_BIN", "")
MASTER = os.environ.get("MASTER_BIN", "")
MASTER_CPUS = os.environ.get("MASTER_CPUS", "0-1")
REPLICA_CPUS = os.environ.get("REPLICA_CPUS", "2-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
WORKERS = os.environ.get("WORKERS", "2")
DURATION = float(os.environ.get("DURATION", "4"))
PAIRS = int(os.environ.get("PAIRS", "4"))


def loadgen(port, command, keys):
    """The load generator for DURATION s; the number of requests it sent."""
    return int(bench_server.loadgen(port, command, keys, DURATION, CLIENT_CPUS)["requests"])


def multi_blocks(port):
    """Pipelined MULTI / 10 SETs / EXEC blocks on 4 connections for DURATION s;
    the number of commands sent (12 a block)."""
    block = b"*1\r\n$5\r\nMULTI\r\n" + b"".join(
        b"*3\r\n$3\r\nSET\r\n$6\r\nmk:%03d\r\n$16\r\n" % i + b"v" * 16 + b"\r\n" for i in range(10)
    ) + b"*1\r\n$4\r\nEXEC\r\n"
    per_write = 16
    reply_bytes = len(b"+OK\r\n" + b"+QUEUED\r\n" * 10 + b"*10\r\n" + b"+OK\r\n" * 10)
    sent = [0] * 4

    def run(i):
        s = socket.create_connection(("127.0.0.1", port))
        end = time.monotonic() + DURATION
        while time.monotonic() < end:
            s.sendall(block * per_write)
            want = reply_bytes * per_write
            while want > 0:
                want -= len(s.recv(min(want, 1 << 20)))
            sent[i] += 12 * per_write
        s.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(sent)


WORKLOADS = {
    "set": lambda port: loadgen(port, "SET key:__rand_int__ __data__", 100000),
    "incr": lambda port: loadgen(port, "INCR hot:__rand_int__", 10),
    "multi": multi_blocks,
}


def one_run(binary, workload):
    """CPU seconds of the replica and the commands applied, for one run."""
    with tempfile.TemporaryDirectory() as d:
        md, rd = os.path.join(d, "m"), os.path.join(d, "r")
        os.mkdir(md)
        os.mkdir(rd)
        m, mport, mc, _ = bench_server.start(MASTER or binary, md, "--threads", WORKERS, cpu=MASTER_CPUS)
        try:
            r, rc = bench_server.start_replica(binary, rd, mport, "--threads", WORKERS, cpu=REPLICA_CPUS)
        except BaseException:
            m.terminate()
            m.wait()
            raise
        try:
            cpu0 = bench_server.cpu_seconds(r.pid)
            sent = WORKLOADS[workload](mport)
            target = int(bench_server.info_field(mc, "replication", "master_repl_offset"))
            deadline = time.monotonic() + 60
            while int(bench_server.info_field(rc, "replication", "slave_repl_offset") or 0) < target:
                if time.monotonic() > deadline:
                    raise RuntimeError("the replica never caught up")
                time.sleep(0.01)
            return bench_server.cpu_seconds(r.pid) - cpu0, sent
        finally:
            for p in (r, m):
                p.terminate()
                p.wait()


def main():
    workloads = sys.argv[1:] or list(WORKLOADS)
    builds = [("new", BIN)] + ([("baseline", BASELINE)] if BASELINE else [])
    for w in workloads:
        totals = {name: [0.0, 0] for name, _ in builds}
        for pair in range(PAIRS):
            order = builds if pair % 2 == 0 else builds[::-1]
            for name, binary in order:
                cpu, sent = one_run(binary, w)
                totals[name][0] += cpu
                totals[name][1] += sent
                print(f"{w:6} pair {pair} {name:8}: {cpu / sent * 1e6:.3f} us replica CPU per applied command "
                      f"({sent} commands)", flush=True)
        per = {name: t[0] / t[1] * 1e6 for name, t in totals.items()}
        line = f"{w:6} total   : " + ", ".join(f"{name} {v:.3f} us" for name, v in per.items())
        if BASELINE:
            line += f", new/baseline {per['new'] / per['baseline']:.3f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
