"""SET and MULTI/SETx10/EXEC under appendfsync always (every reply waits for
the fdatasync that covers its records), for one binary or against a
baseline: throughput and the server's CPU time per request, over several
runs that alternate the binaries. The server runs pinned to SERVER_CPUS, the
load to CLIENT_CPUS. A benchmark, never a test; compare the figures of one
run only, the machines are shared and noisy.

    bench/aof_always_throughput.py [--baseline OLD_BINARY] [--runs 5] [--seconds 5] [BINARY]

SET load: bench/loadgen, pipeline 1, 2 threads x 25 connections, 16-byte
values. MULTI load: bench/multi_exec_client.py, 8 connections, one command at
a time."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import bench_server

HERE = os.path.dirname(os.path.abspath(__file__))
LOADGEN = os.environ.get("LOADGEN", os.path.join(HERE, "..", "build", "release", "bench", "loadgen"))


def set_load(port, seconds, cpus):
    out = subprocess.run(["taskset", "-c", cpus, LOADGEN, "--port", str(port), "--threads", "2", "--connections",
                          "25", "--pipeline", "1", "--ratio", "1:0", "--keys", "100000", "--value-size", "16",
                          "--duration", str(seconds), "--warmup", "0", "--csv"],
                         capture_output=True, text=True, check=True).stdout.strip().splitlines()
    row = dict(zip(out[0].split(","), out[1].split(",")))
    return float(row["requests"]), float(row["requests_per_sec"])


def multi_load(port, seconds, cpus):
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, os.path.join(HERE, "multi_exec_client.py"),
                          str(port), "multi", str(seconds), "8"], capture_output=True, text=True, check=True).stdout
    per_s = float(out.split()[1])
    return per_s * seconds, per_s


def one_run(binary, seconds, server_cpus, client_cpus):
    d = tempfile.mkdtemp(prefix="velmor-aof-always-")
    proc, port, conn, _ = bench_server.start(binary, d, "--aof", "--appendfsync", "always", "--threads", "2",
                                             cpu=server_cpus)
    try:
        figures = {}
        for name, load in (("SET", set_load), ("MULTI", multi_load)):
            before = bench_server.cpu_seconds(proc.pid)
            units, per_s = load(port, seconds, client_cpus)
            cpu = bench_server.cpu_seconds(proc.pid) - before
            figures[name] = (per_s, cpu / units * 1e6)
        return figures
    finally:
        conn.close()
        bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=bench_server.default_binary())
    ap.add_argument("--baseline")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5)
    args = ap.parse_args()
    server_cpus = os.environ.get("SERVER_CPUS", "0-1")
    client_cpus = os.environ.get("CLIENT_CPUS", "2-5")
    binaries = [("new", args.binary)] + ([("baseline", args.baseline)] if args.baseline else [])
    results = {label: {"SET": [], "MULTI": []} for label, _ in binaries}
    for run in range(args.runs):
        order = binaries if run % 2 == 0 else binaries[::-1]
        for label, b in order:
            for name, (per_s, cpu_us) in one_run(b, args.seconds, server_cpus, client_cpus).items():
                results[label][name].append((per_s, cpu_us))
                print(f"run {run + 1} {label:8} {name:5} {per_s:10.0f}/s  {cpu_us:7.1f} us CPU each", flush=True)
    print(f"\nmedians over {args.runs} runs (SET: per SET; MULTI: per transaction of 10 SETs)")
    for name in ("SET", "MULTI"):
        med = {label: (statistics.median(r[0] for r in results[label][name]),
                       statistics.median(r[1] for r in results[label][name])) for label, _ in binaries}
        line = "  ".join(f"{label} {t:9.0f}/s {c:6.1f} us" for label, (t, c) in med.items())
        if args.baseline:
            (tn, cn), (tb, cb) = med["new"], med["baseline"]
            line += f"   throughput x{tn / tb:.3f}, CPU/request x{cn / cb:.3f}"
        print(f"{name:5} {line}")


if __name__ == "__main__":
    main()
