"""A replica's full sync of a large dataset: the time from REPLICAOF to the
loaded dataset and the transfer and load alone, and the replica's peak RSS, with the local
dataset flushed first (repl-diskless-load disabled) and with the new one
staged beside it and swapped in (swapdb), compared in one run.

The master and the replica each hold `keys` keys (DEBUG POPULATE, distinct
names), so the replica has a dataset to replace. Server processes are pinned
to separate cores (taskset) when the machine has at least four.

Usage: /usr/bin/python3 bench/full_sync.py [keys] (default 1,000,000), with
VELMOR_BIN naming the binary (default build/release/velmor)."""
import os
import sys
import tempfile
import time

import bench_server
from bench_server import kill, stamp
from bench_server import proc_status_kb as rss_kb


def start(binary, d, cpu, *args):
    return bench_server.start(binary, d, *args, cpu=cpu, deadline=30)


def info(c, name):
    for line in c.call("INFO", "replication").decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None


def one_run(binary, master_port, keys, mode, cpu):
    with tempfile.TemporaryDirectory() as d:
        proc, _, c, log_path = start(binary, d, cpu, "--repl-diskless-load", mode,
                                     "--replica-full-sync-guard", "off")
        try:
            c.call("DEBUG", "POPULATE", str(keys), "local")
            before = rss_kb(proc.pid, "VmRSS")
            t0 = time.monotonic()
            assert c.call("REPLICAOF", "127.0.0.1", str(master_port)) == "OK"
            # Loaded: the log says so (the link may come up later).
            while "Full sync loaded" not in open(log_path).read():
                time.sleep(0.01)
            total = time.monotonic() - t0
            while c.call("DBSIZE") != keys:  # LOADING until the flag drops
                time.sleep(0.01)
            peak = rss_kb(proc.pid, "VmHWM")
            lines = open(log_path).read().splitlines()
            began = next(l for l in lines if "Full resync from" in l)
            loaded = next(l for l in lines if "Full sync loaded" in l)
            for l in lines:
                if "Replication:" in l and os.environ.get("FULL_SYNC_BENCH_LOG"):
                    print("    " + l)
            return total, stamp(loaded) - stamp(began), before, peak
        finally:
            kill(proc)


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    binary = bench_server.default_binary()
    cpus = os.cpu_count() or 1
    master_cpu, replica_cpu = (cpus - 2, cpus - 1) if cpus >= 4 else (None, None)
    with tempfile.TemporaryDirectory() as d:
        mproc, mport, m, _ = start(binary, d, master_cpu)
        try:
            m.call("DEBUG", "POPULATE", str(keys), "key")
            print(f"full sync of {keys} keys into a replica holding {keys} keys of its own")
            results = {}
            for mode in ("disabled", "swapdb"):
                total, load, before, peak = one_run(binary, mport, keys, mode, replica_cpu)
                results[mode] = (total, load, before, peak)
                print(f"  {mode:9} (flush first: {mode != 'swapdb'!s:5}): REPLICAOF to loaded {total:.3f} s, "
                      f"transfer + load {load:.3f} s; RSS before {before / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB")
            f, s = results["disabled"], results["swapdb"]
            print(f"  peak RSS flush-first / swapdb: {f[3] / s[3]:.2f}; time flush-first / swapdb: {f[0] / s[0]:.2f}")
        finally:
            kill(mproc)


if __name__ == "__main__":
    main()
