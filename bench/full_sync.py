"""A replica's full sync of a large dataset: the time from REPLICAOF to the
loaded dataset, its phases, and the replica's peak RSS, with the local
dataset flushed first (repl-diskless-load disabled) and with the new one
staged beside it and swapped in (swapdb), compared in one run.

The master and the replica each hold `keys` keys (DEBUG POPULATE, distinct
names), so the replica has a dataset to replace. Phases, from the replica's
log: "to header" runs from the replica's connection attempt to the master's
+FULLRESYNC (the handshake, the master's cut and whatever the master does
before it answers), "header to loaded" from there to the loaded dataset
(transfer, any encoding still under way on the master, and the load).

With VELMOR_BASE_BIN naming a second binary, each mode runs with both,
alternating (base, new, base, new ... for `rounds` rounds), and the ratios
new / base are printed. Master and replica are pinned with taskset to
MASTER_CPUS (default 2-3) and REPLICA_CPUS (default 4-5) when the machine has
at least six processors.

Usage: /usr/bin/python3 bench/full_sync.py [keys] [rounds] (default
1,000,000 keys, 1 round), with VELMOR_BIN naming the binary (default
build/release/velmor)."""
import os
import sys
import tempfile
import time

import bench_server
from bench_server import kill, stamp
from bench_server import proc_status_kb as rss_kb


def start(binary, d, cpu, *args):
    return bench_server.start(binary, d, *args, cpu=cpu, deadline=30)


def line_with(lines, text):
    return next(l for l in lines if text in l)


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
                time.sleep(0.005)
            total = time.monotonic() - t0
            while c.call("DBSIZE") != keys:  # LOADING until the flag drops
                time.sleep(0.01)
            peak = rss_kb(proc.pid, "VmHWM")
            lines = open(log_path).read().splitlines()
            connecting = stamp(line_with(lines, "Connecting to master"))
            began = stamp(line_with(lines, "Full resync from"))
            loaded = stamp(line_with(lines, "Full sync loaded"))
            for l in lines:
                if "Replication:" in l and os.environ.get("FULL_SYNC_BENCH_LOG"):
                    print("    " + l)
            return total, began - connecting, loaded - began, peak
        finally:
            kill(proc)


def run_binary(binary, keys, mode, master_cpu, replica_cpu):
    with tempfile.TemporaryDirectory() as d:
        mproc, mport, m, _ = start(binary, d, master_cpu)
        try:
            m.call("DEBUG", "POPULATE", str(keys), "key")
            return one_run(binary, mport, keys, mode, replica_cpu)
        finally:
            kill(mproc)


def show(name, mode, r):
    total, header, load, peak = r
    print(f"  {name:4} {mode:9}: REPLICAOF to loaded {total:.3f} s (to header {header:.3f} s, "
          f"header to loaded {load:.3f} s); replica peak RSS {peak / 1024:.0f} MiB", flush=True)


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    binaries = [("new", bench_server.default_binary())]
    if os.environ.get("VELMOR_BASE_BIN"):
        binaries.insert(0, ("base", os.environ["VELMOR_BASE_BIN"]))
    cpus = os.cpu_count() or 1
    master_cpu = os.environ.get("MASTER_CPUS", "2-3") if cpus >= 6 else None
    replica_cpu = os.environ.get("REPLICA_CPUS", "4-5") if cpus >= 6 else None
    print(f"full sync of {keys} keys into a replica holding {keys} keys of its own; "
          f"load average {os.getloadavg()[0]:.2f}")
    results = {}
    for mode in ("disabled", "swapdb"):
        for _ in range(rounds):
            for name, binary in binaries:
                r = run_binary(binary, keys, mode, master_cpu, replica_cpu)
                results.setdefault((name, mode), []).append(r)
                show(name, mode, r)
    print(f"load average {os.getloadavg()[0]:.2f}; medians:")
    med = {k: [sorted(col)[len(col) // 2] for col in zip(*v)] for k, v in results.items()}
    for (name, mode), r in med.items():
        show(name, mode, r)
    if len(binaries) == 2:
        for mode in ("disabled", "swapdb"):
            n, b = med[("new", mode)], med[("base", mode)]
            print(f"  new / base {mode:9}: total {n[0] / b[0]:.2f}, to header {n[1] / b[1]:.2f}, "
                  f"header to loaded {n[2] / b[2]:.2f}, peak RSS {n[3] / b[3]:.2f}")
    for name, _ in binaries:
        f, s = med[(name, "disabled")], med[(name, "swapdb")]
        print(f"  {name}: flush-first / swapdb: time {f[0] / s[0]:.2f}, peak RSS {f[3] / s[3]:.2f}")


if __name__ == "__main__":
    main()
