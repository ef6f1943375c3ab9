#!/usr/bin/python3
"""What a search-schema command and a coordinated search cost on a cluster of
two masters (A owns slots 0-8191, B the rest, written into nodes.conf, with a
bus secret), measured from one client on A, one command at a time:
  - FT.DICTADD d w<i>: A applies it, spreads it to B and, once B applied it,
    looks on both whether it still holds;
  - FT.SEARCH idx hello LIMIT 0 10 over DOCS hashes spread over both masters:
    A asks B for its part (with the marks of the request) and merges.
Each prints the mean, median and 99th percentile latency in ms of COUNT
commands; with --baseline the other binary is measured too, alternating, and
the new/baseline ratios of the means follow. A benchmark, never a test; the
machine is shared, so compare figures only within one run.

  /usr/bin/python3 bench/search_cluster_spread.py [--baseline OLD_BINARY] [BINARY]
Settings (environment): COUNT [300], DOCS [2000], ROUNDS [3 alternations],
A_CPUS [0-1], B_CPUS [2-3].
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import bench_server as bs
import resp_client
from cluster_client import ClusterClient

COUNT = int(os.environ.get("COUNT", "300"))
DOCS = int(os.environ.get("DOCS", "2000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
A_CPUS = os.environ.get("A_CPUS", "0-1")
B_CPUS = os.environ.get("B_CPUS", "2-3")
A_ID = "a" * 40
B_ID = "b" * 40


def write_conf(d, me, ports):
    lines = {
        "a": f"{A_ID} 127.0.0.1:{ports['a']}@{ports['a'] + 10000} master - 0 0 1 connected 0-8191",
        "b": f"{B_ID} 127.0.0.1:{ports['b']}@{ports['b'] + 10000} master - 0 0 2 connected 8192-16383",
    }
    lines[me] = lines[me].replace(" master ", " myself,master ")
    with open(os.path.join(d, "nodes.conf"), "w") as f:
        f.write(lines["a"] + "\n" + lines["b"] + "\nvars currentEpoch 2 lastVoteEpoch 0\n")


def start(binary, d, me, ports, cpus):
    write_conf(d, me, ports)
    cmd = ["taskset", "-c", cpus, os.path.abspath(binary), "--port", str(ports[me]), "--dir", d,
           "--cluster-enabled", "--cluster-bus-secret", "bench", "--threads", "2"]
    with open(os.path.join(d, "server.log"), "wb") as log:
        proc = subprocess.Popen(cmd, cwd=d, stdout=log, stderr=subprocess.STDOUT)
    give_up = time.monotonic() + 60
    while True:
        try:
            c = resp_client.Connection("127.0.0.1", ports[me], timeout=60)
            if c.call("PING") == "PONG":
                return proc, c
        except OSError:
            if time.monotonic() > give_up or proc.poll() is not None:
                bs.kill(proc)
                raise
            time.sleep(0.05)


def timed(c, commands):
    """Latencies in ms, one command after another."""
    out = []
    for words in commands:
        t0 = time.perf_counter()
        reply = c.call(*words)
        out.append((time.perf_counter() - t0) * 1000)
        assert not isinstance(reply, resp_client.Error), (words, reply)
    return out


def measure(binary, round_no):
    with tempfile.TemporaryDirectory() as root:
        da, db = os.path.join(root, "a"), os.path.join(root, "b")
        os.mkdir(da)
        os.mkdir(db)
        ports = {"a": bs.cluster_port(), "b": bs.cluster_port()}
        pa, ca = start(binary, da, "a", ports, A_CPUS)
        pb, cb = start(binary, db, "b", ports, B_CPUS)
        try:
            while ca.call("CLUSTER", "INFO").decode().find("cluster_state:ok") < 0:
                time.sleep(0.05)
            assert ca.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT") == "OK"
            with ClusterClient("127.0.0.1", ports["a"]) as cc:
                for i in range(DOCS):
                    cc.call("HSET", f"doc:{i}", "t", "hello" if i % 3 == 0 else "world")
            spread = timed(ca, [("FT.DICTADD", "d", f"w{round_no}x{i}") for i in range(COUNT)])
            search = timed(ca, [("FT.SEARCH", "idx", "hello", "LIMIT", "0", "10")] * COUNT)
            return {"FT.DICTADD (spread)": spread, "FT.SEARCH (coordinated)": search}
        finally:
            for p in (pa, pb):
                bs.kill(p)


def summary(samples):
    s = sorted(samples)
    return statistics.mean(s), s[len(s) // 2], s[min(len(s) - 1, int(len(s) * 0.99))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--baseline")
    parser.add_argument("binary", nargs="?", default=bs.default_binary())
    args = parser.parse_args()
    binaries = {"new": args.binary}
    if args.baseline:
        binaries["baseline"] = args.baseline
    results = {name: {} for name in binaries}
    for r in range(ROUNDS):
        for name, binary in binaries.items():
            for what, samples in measure(binary, r).items():
                results[name].setdefault(what, []).extend(samples)
    print(f"2 masters, {DOCS} documents, {COUNT} commands a round, {ROUNDS} rounds; A on CPUs {A_CPUS}, B on {B_CPUS}")
    for what in results["new"]:
        for name in binaries:
            mean, median, p99 = summary(results[name][what])
            print(f"  {what:26} {name:9} mean {mean:7.3f} ms  median {median:7.3f} ms  p99 {p99:7.3f} ms")
        if args.baseline:
            ratio = summary(results["new"][what])[0] / summary(results["baseline"][what])[0]
            print(f"  {what:26} new/baseline mean {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
