#!/usr/bin/python3
"""The keys of one hash slot on a cluster node of KEYS keys (default
1,000,000, made by DEBUG POPULATE: about 61 a slot), and what the operations
built on them cost. With --baseline OLD_BINARY every part runs both binaries,
the baseline first.

Parts (PARTS, default "lookups memory reshard lost"):

- lookups: COUNTKEYSINSLOT, GETKEYSINSLOT and SLOT-STATS on a node that owns
  every slot: fastest and median round trip and the server's own mean time
  per call (INFO commandstats), over a slot of about 61 keys and one of
  BIG_SLOT keys (a hash tag), REPEAT runs each.
- memory: used_memory per key over KEYS keys made by DEBUG POPULATE, on a
  cluster node and on a node without cluster mode, for each value size of
  VALUE_SIZES (default 8 16 24 32 40 48 56 64; entries come in 16-byte size
  classes, so a fixed size shows 0 or 16 bytes of a change and the mean over
  the sizes what a mix of sizes pays).
- reshard: RESHARD_SLOTS slots (default 1,000) moved from a node owning every
  slot to an empty one with the protocol of the standard administration tool:
  per slot, CLUSTER SETSLOT IMPORTING on the target and MIGRATING on the
  source, then CLUSTER GETKEYSINSLOT slot 10 and MIGRATE ... KEYS of what it
  gave until the slot is empty, then SETSLOT NODE on the target and the
  source. Whole time, time per slot, and PINGs answered meanwhile on another
  connection with their worst round trip. The baseline runs BASELINE_SLOTS
  slots (default 20) and the whole is extrapolated.
- lost: the deletion of the keys of the slots a node no longer owns: the node
  holds KEYS keys over every slot, the other master claims half the slots at
  a higher epoch, and the node deletes their keys in the background; keys
  deleted per second, from the first key gone to the last (DBSIZE polled).

A benchmark, never a test: hold the machine-wide lock while it runs.

    flock /tmp/velmor-bench.lock /usr/bin/python3 bench/cluster_slot_scan.py \\
        [--baseline /work/main/build/release/velmor] [BINARY]

VELMOR_BIN names the binary (default: this tree's release build);
SERVER_CPUS (default 2-4) and CLIENT_CPU (default 5) pin the two sides; the
second node of reshard and lost runs on TARGET_CPU (default 6)."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import bench_server as bs
import resp_client
from cluster_client import key_slot

SERVER_CPUS = os.environ.get("SERVER_CPUS", "2-4")
TARGET_CPU = os.environ.get("TARGET_CPU", "6")
CLIENT_CPU = int(os.environ.get("CLIENT_CPU", "5"))
KEYS = int(os.environ.get("KEYS", "1000000"))
REPEAT = int(os.environ.get("REPEAT", "5"))
BIG_SLOT = int(os.environ.get("BIG_SLOT", "5000"))
VALUE_SIZES = [int(v) for v in os.environ.get("VALUE_SIZES", "8 16 24 32 40 48 56 64").split()]
RESHARD_SLOTS = int(os.environ.get("RESHARD_SLOTS", "1000"))
BASELINE_SLOTS = int(os.environ.get("BASELINE_SLOTS", "20"))
PARTS = os.environ.get("PARTS", "lookups memory reshard lost").split()
SLOTS = 16384
A_ID = "a" * 40
B_ID = "b" * 40

SMALL = key_slot("key:1")  # a slot of DEBUG POPULATE's keys, about KEYS / 16384 of them
BIG = key_slot("{big}")

CASES = [
    ("COUNTKEYSINSLOT (~61 keys)", ["CLUSTER", "COUNTKEYSINSLOT", str(SMALL)]),
    ("GETKEYSINSLOT 10 (~61 keys)", ["CLUSTER", "GETKEYSINSLOT", str(SMALL), "10"]),
    ("GETKEYSINSLOT 1000 (~61 keys)", ["CLUSTER", "GETKEYSINSLOT", str(SMALL), "1000"]),
    (f"COUNTKEYSINSLOT ({BIG_SLOT:,} keys)", ["CLUSTER", "COUNTKEYSINSLOT", str(BIG)]),
    (f"GETKEYSINSLOT {BIG_SLOT} ({BIG_SLOT:,} keys)", ["CLUSTER", "GETKEYSINSLOT", str(BIG), str(BIG_SLOT)]),
    ("SLOT-STATS ORDERBY key-count LIMIT 10", ["CLUSTER", "SLOT-STATS", "ORDERBY", "key-count", "LIMIT", "10"]),
    ("SLOT-STATS SLOTSRANGE 0 16383", ["CLUSTER", "SLOT-STATS", "SLOTSRANGE", "0", "16383"]),
    ("SLOT-STATS SLOTSRANGE 7000 7000", ["CLUSTER", "SLOT-STATS", "SLOTSRANGE", "7000", "7000"]),
]


def connect(port, proc):
    give_up = time.monotonic() + 60
    while True:
        try:
            c = resp_client.Connection("127.0.0.1", port, timeout=600)
            if c.call("PING") == "PONG":
                return c
        except OSError:
            if time.monotonic() > give_up or proc.poll() is not None:
                bs.kill(proc)
                raise
            time.sleep(0.05)


def start(binary, d, cpus, *args, port=None):
    port = port or bs.cluster_port()
    cmd = ["taskset", "-c", cpus, binary, "--port", str(port), "--dir", d, *args]
    with open(os.path.join(d, "server.log"), "wb") as log:
        proc = subprocess.Popen(cmd, cwd=d, stdout=log, stderr=subprocess.STDOUT)
    return proc, port, connect(port, proc)


def two_nodes(binary, root, a_slots):
    """A (owning `a_slots`, a "first-last" text, config epoch 1) and B (owning
    none, config epoch 2) from hand-written node files, so that they know
    each other from the start."""
    ports = {"a": bs.cluster_port(), "b": bs.cluster_port()}
    procs, conns = {}, {}
    for me, cpus in (("a", SERVER_CPUS), ("b", TARGET_CPU)):
        d = os.path.join(root, me)
        os.mkdir(d)
        a = f"{A_ID} 127.0.0.1:{ports['a']}@{ports['a'] + 10000} master - 0 0 1 connected {a_slots}"
        b = f"{B_ID} 127.0.0.1:{ports['b']}@{ports['b'] + 10000} master - 0 0 2 connected"
        lines = {"a": a, "b": b}
        lines[me] = lines[me].replace(" master ", " myself,master ", 1)
        with open(os.path.join(d, "nodes.conf"), "w") as f:
            f.write(lines["a"] + "\n" + lines["b"] + "\nvars currentEpoch 2 lastVoteEpoch 0\n")
        procs[me], _, conns[me] = start(binary, d, cpus, "--cluster-enabled", "--cluster-bus-secret", "bench",
                                        port=ports[me])
    return procs, ports, conns


def server_ms(c, args):
    """The server's own mean time per call (INFO commandstats)."""
    name = f"cmdstat_{args[0].lower()}|{args[1].lower()}:"
    for line in c.call("INFO", "commandstats").decode().split("\r\n"):
        if line.startswith(name):
            fields = dict(f.split("=") for f in line[len(name):].split(","))
            return float(fields["usec_per_call"]) / 1000
    return float("nan")


def used_memory(c):
    for line in c.call("INFO", "memory").decode().split("\r\n"):
        if line.startswith("used_memory:"):
            return int(line.split(":")[1])
    raise RuntimeError("no used_memory")


def keys_in(c, first, last):
    """Keys of slots first..last, from one SLOT-STATS call (a node that owns
    them)."""
    rows = c.call("CLUSTER", "SLOT-STATS", "SLOTSRANGE", str(first), str(last))
    return sum(dict(zip(metrics[::2], metrics[1::2]))[b"key-count"] for _, metrics in rows)


def lookups(binary):
    with tempfile.TemporaryDirectory() as d:
        proc, _, c = start(binary, d, SERVER_CPUS, "--cluster-enabled", "--cluster-bus-secret", "bench")
        try:
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", str(SLOTS - 1)) == "OK"
            assert c.call("DEBUG", "POPULATE", str(KEYS)) == "OK"
            assert c.call("DEBUG", "POPULATE", str(BIG_SLOT), "{big}") == "OK"
            assert c.call("DBSIZE") == KEYS + BIG_SLOT
            print(f"  {'command':<40} {'fastest ms':>11} {'median ms':>10} {'server ms':>10} {'reply bytes':>12}")
            for name, args in CASES:
                times = []
                size = 0
                assert c.call("CONFIG", "RESETSTAT") == "OK"
                for _ in range(REPEAT):
                    t0 = time.perf_counter()
                    size = len(c.call_raw(*args))
                    times.append((time.perf_counter() - t0) * 1000)
                print(f"  {name:<40} {min(times):>11.3f} {statistics.median(times):>10.3f} "
                      f"{server_ms(c, args):>10.3f} {size:>12,}")
        finally:
            bs.kill(proc)


def memory(binary):
    print(f"  {'value bytes':>11} {'standalone B/key':>17} {'cluster B/key':>14} {'difference':>11}")
    diffs = []
    for size in VALUE_SIZES:
        per_key = {}
        for mode, args in (("standalone", ()), ("cluster", ("--cluster-enabled", "--cluster-bus-secret", "bench"))):
            with tempfile.TemporaryDirectory() as d:
                proc, _, c = start(binary, d, SERVER_CPUS, *args)
                try:
                    before = used_memory(c)
                    assert c.call("DEBUG", "POPULATE", str(KEYS), "key", str(size)) == "OK"
                    per_key[mode] = (used_memory(c) - before) / KEYS
                finally:
                    bs.kill(proc)
        diffs.append(per_key["cluster"] - per_key["standalone"])
        print(f"  {size:>11} {per_key['standalone']:>17.1f} {per_key['cluster']:>14.1f} {diffs[-1]:>+11.1f}")
    print(f"  mean difference over the sizes: {statistics.mean(diffs):+.1f} bytes per key")


class Pinger(threading.Thread):
    """PINGs on a connection of its own until stopped: count and worst round trip."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.c = resp_client.Connection("127.0.0.1", port, timeout=600)
        self.stop = threading.Event()
        self.times = []

    def run(self):
        while not self.stop.is_set():
            t0 = time.perf_counter()
            self.c.call("PING")
            self.times.append(time.perf_counter() - t0)
            time.sleep(0.001)


def reshard(binary, slots):
    with tempfile.TemporaryDirectory() as root:
        procs, ports, conns = two_nodes(binary, root, f"0-{SLOTS - 1}")
        ca, cb = conns["a"], conns["b"]
        try:
            assert ca.call("DEBUG", "POPULATE", str(KEYS)) == "OK"
            moved = keys_in(ca, 0, slots - 1)
            pinger = Pinger(ports["a"])
            pinger.start()
            t0 = time.perf_counter()
            for slot in range(slots):
                s = str(slot)
                assert cb.call("CLUSTER", "SETSLOT", s, "IMPORTING", A_ID) == "OK"
                assert ca.call("CLUSTER", "SETSLOT", s, "MIGRATING", B_ID) == "OK"
                while True:
                    keys = ca.call("CLUSTER", "GETKEYSINSLOT", s, "10")
                    if not keys:
                        break
                    reply = ca.call("MIGRATE", "127.0.0.1", str(ports["b"]), "", "0", "60000", "KEYS", *keys)
                    assert reply == "OK", reply
                assert cb.call("CLUSTER", "SETSLOT", s, "NODE", B_ID) == "OK"
                assert ca.call("CLUSTER", "SETSLOT", s, "NODE", B_ID) == "OK"
            elapsed = time.perf_counter() - t0
            pinger.stop.set()
            pinger.join()
            assert cb.call("DBSIZE") == moved, (cb.call("DBSIZE"), moved)
            worst = max(pinger.times) * 1000 if pinger.times else float("nan")
            line = (f"  {slots:,} slots ({moved:,} keys): {elapsed:.2f} s, {elapsed / slots * 1000:.1f} ms a slot; "
                    f"PINGs meanwhile {len(pinger.times):,}, worst {worst:.1f} ms")
            if slots != RESHARD_SLOTS:
                line += f"; {RESHARD_SLOTS:,} slots would take about {elapsed / slots * RESHARD_SLOTS:.0f} s"
            print(line)
        finally:
            for p in procs.values():
                bs.kill(p)


def lost(binary):
    with tempfile.TemporaryDirectory() as root:
        procs, ports, conns = two_nodes(binary, root, f"0-{SLOTS - 1}")
        ca, cb = conns["a"], conns["b"]
        try:
            assert ca.call("DEBUG", "POPULATE", str(KEYS)) == "OK"
            half = SLOTS // 2
            claimed = keys_in(ca, 0, half - 1)
            # B takes the first half in its own view; its heartbeats claim
            # them at its higher epoch, and A gives them up.
            assert cb.call("CLUSTER", "DELSLOTSRANGE", "0", str(half - 1)) == "OK"
            assert cb.call("CLUSTER", "ADDSLOTSRANGE", "0", str(half - 1)) == "OK"
            poll = resp_client.Connection("127.0.0.1", ports["a"], timeout=600)
            given_up = first = last = None
            size = KEYS
            give_up = time.monotonic() + 300
            while size > KEYS - claimed and time.monotonic() < give_up:
                if given_up is None:
                    # A's view shows B owning the slots: the deletion begins.
                    line = next(l for l in poll.call("CLUSTER", "NODES").decode().split("\n") if l.startswith(B_ID))
                    if f" 0-{half - 1}" in line:
                        given_up = time.perf_counter()
                now_size = poll.call("DBSIZE")
                t = time.perf_counter()
                if now_size < size:
                    first = first or t
                    last = t
                    size = now_size
                time.sleep(0.001)
            deleted = KEYS - size
            span = (last - first) if first and last and last > first else float("nan")
            whole = (last - min(given_up, first)) if given_up and last else float("nan")
            print(f"  {deleted:,} of {claimed:,} keys of {half:,} lost slots deleted: {span * 1000:.0f} ms from the "
                  f"first key gone to the last, {deleted / span:,.0f} keys/s; {whole * 1000:.0f} ms from the "
                  f"slots given up, {deleted / whole:,.0f} keys/s")
        finally:
            for p in procs.values():
                bs.kill(p)


def run_parts(binary, label, baseline):
    print(f"== {label}: {binary}")
    if "lookups" in PARTS:
        print("lookups:")
        lookups(binary)
    if "memory" in PARTS:
        print("memory:")
        memory(binary)
    if "reshard" in PARTS:
        print("reshard:")
        reshard(binary, min(BASELINE_SLOTS, RESHARD_SLOTS) if baseline else RESHARD_SLOTS)
    if "lost" in PARTS:
        print("lost slots:")
        lost(binary)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary", nargs="?", default=bs.default_binary())
    parser.add_argument("--baseline", help="another binary, run first")
    a = parser.parse_args()
    os.sched_setaffinity(0, {CLIENT_CPU})
    print(f"{KEYS:,} keys; server on CPUs {SERVER_CPUS}, client on {CLIENT_CPU}; parts: {' '.join(PARTS)}")
    if a.baseline:
        run_parts(a.baseline, "baseline", True)
    run_parts(a.binary, "this build", False)


if __name__ == "__main__":
    main()
