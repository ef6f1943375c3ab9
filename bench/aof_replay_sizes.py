#!/usr/bin/python3
"""Replay speed of the append-only log at start against the log's size, for
this build against another one (BASELINE_BIN), in one run.

For each size a delta log of SET records (every tenth an INCR) is written
once; then the builds take turns starting on it, in pairs, the order flipped
from one pair to the next. Each start is timed from the process's launch to
its first PING answer, and read off /proc as it answers: user and system CPU
seconds, minor and major page faults, peak resident memory. With COLD=1 the
log's pages are dropped from the page cache before each start (needs root:
/proc/sys/vm/drop_caches), which shows what reading the disk costs; by
default they are read once before each start, so that every start finds
them cached. A benchmark, never a test: compare the figures of one run.

    BASELINE_BIN=/path/to/old/velmor bench/aof_replay_sizes.py [MB ...]

Settings (environment, defaults in brackets): VELMOR_BIN [build/release/velmor],
BASELINE_BIN [none], SERVER_CPUS [0-3], PAIRS [3], COLD [0]. Sizes default to
256 1024 2048 (MB).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import bench_server

BIN = bench_server.default_binary()
BASELINE = os.environ.get("BASELINE_BIN", "")
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
PAIRS = int(os.environ.get("PAIRS", "3"))
COLD = os.environ.get("COLD", "0") == "1"
TICK = os.sysconf("SC_CLK_TCK")


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # minflt, majflt, utime, stime (fields 10, 12, 14, 15 of stat(5))
    return int(fields[7]), int(fields[9]), int(fields[11]) / TICK, int(fields[12]) / TICK


def pinged(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            s.sendall(b"*1\r\n$4\r\nPING\r\n")
            return s.recv(16).startswith(b"+PONG")
    except OSError:
        return False


def one_start(binary, d, log, size_bytes):
    run = os.path.join(d, "run")
    shutil.rmtree(run, ignore_errors=True)
    os.mkdir(run)
    os.link(log, os.path.join(run, "appendonly.aof"))
    if COLD:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("1\n")
    else:
        with open(log, "rb") as f:
            while f.read(1 << 24):
                pass
    port = bench_server.free_port()
    t0 = time.monotonic()
    p = subprocess.Popen(["taskset", "-c", SERVER_CPUS, binary, "--port", str(port), "--dir", run, "--aof", "yes"],
                         cwd=run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, VELMOR_NO_UPDATE_CHECK="1"))
    # taskset execs the server: the child's pid is the server's.
    while not pinged(port):
        if p.poll() is not None:
            raise RuntimeError(f"{binary} exited with {p.returncode}")
        time.sleep(0.01)
    secs = time.monotonic() - t0
    minflt, majflt, user, system = proc_stat(p.pid)
    peak = bench_server.peak_rss_kb(p.pid)
    p.terminate()
    p.wait()
    return dict(secs=secs, mbs=size_bytes / 1048576 / secs, user=user, sys=system, minflt=minflt, majflt=majflt,
                peak_mb=peak / 1024)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [256, 1024, 2048]
    builds = [("new", BIN)] + ([("baseline", BASELINE)] if BASELINE else [])
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as d:
        for size in sizes:
            log = os.path.join(d, "log.aof")
            commands = bench_server.write_replay_log(log, size)
            size_bytes = os.path.getsize(log)
            print(f"log of {size_bytes / 1048576:.0f} MB, {commands} commands ({'cold' if COLD else 'cached'})",
                  flush=True)
            sums = {name: dict(secs=0.0, user=0.0, sys=0.0, minflt=0, majflt=0, peak_mb=0.0) for name, _ in builds}
            for pair in range(PAIRS):
                order = builds if pair % 2 == 0 else builds[::-1]
                for name, binary in order:
                    r = one_start(binary, d, log, size_bytes)
                    for k in sums[name]:
                        sums[name][k] += r[k]
                    print(f"  {size:5} MB pair {pair} {name:8}: {r['mbs']:6.1f} MiB/s, {r['secs']:6.2f} s to ready, "
                          f"user {r['user']:5.2f} s, sys {r['sys']:5.2f} s, faults {r['minflt']} minor "
                          f"{r['majflt']} major, peak RSS {r['peak_mb']:.0f} MB", flush=True)
            line = f"  {size:5} MB total: "
            for name, s in sums.items():
                line += (f"{name} {size_bytes / 1048576 * PAIRS / s['secs']:.1f} MiB/s "
                         f"(user {s['user'] / PAIRS:.2f} s, sys {s['sys'] / PAIRS:.2f} s); ")
            if BASELINE:
                n, b = sums["new"], sums["baseline"]
                line += (f"new/baseline speed {b['secs'] / n['secs']:.3f}, user CPU {n['user'] / b['user']:.3f}, "
                         f"sys CPU {n['sys'] / max(b['sys'], 1e-9):.3f}")
            print(line, flush=True)
            os.unlink(log)


if __name__ == "__main__":
    main()
