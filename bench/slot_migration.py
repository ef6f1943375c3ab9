#!/usr/bin/python3
"""Atomic slot migration under write load, and the deletion of the keys of
slots a node no longer owns.

Two masters from hand-written nodes.conf files: A owns 0-8191, B 8192-16383.
A holds KEYS_PER_SLOT 16-byte keys in each of SLOTS slots (1,000 x 1,000 by
default). The load generator drives A with CONNECTIONS SET connections
(16-byte values, keys of one slot that does not move) for DURATION seconds,
twice: once alone (the baseline) and once while B imports the slots with
CLUSTER MIGRATION IMPORT. Printed: keys moved per second (from the import's
start to its end as its STATUS row gives them), the capture pause and the
hand-over pause (from the source's STATUS row: the write pause less the
capture pause), the source's own hand-over line, and the load's p99 in both
runs. Last, A's deletion of the keys it handed over (logged by its migration
thread) in keys per second, from the timestamps of its log lines.

With REPLICAS=1 each master has a replica (RA, RB: nodes.conf by hand too,
RA_CPUS and RB_CPUS, default 8-9 and 10), and after the keys are loaded a
WAIT 1 on A acknowledges them, so that the hand-over keeps them on as many
nodes: B takes the slots over only once its replica holds them.

A benchmark, never a test: hold the machine-wide lock while it runs.

    flock /tmp/velmor-bench.lock /usr/bin/python3 bench/slot_migration.py

VELMOR_BIN names the binary (default: this tree's release build); A_CPUS,
B_CPUS and CLIENT_CPUS pin the sides (default 0-2, 3 and 4-7)."""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import bench_server as bs
import resp_client
from cluster_client import key_slot

SLOTS = int(os.environ.get("SLOTS", "1000"))
KEYS_PER_SLOT = int(os.environ.get("KEYS_PER_SLOT", "1000"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "50"))
DURATION = float(os.environ.get("DURATION", "8"))
A_CPUS = os.environ.get("A_CPUS", "0-2")
B_CPUS = os.environ.get("B_CPUS", "3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
REPLICAS = os.environ.get("REPLICAS", "0") == "1"
RA_CPUS = os.environ.get("RA_CPUS", "8-9")
RB_CPUS = os.environ.get("RB_CPUS", "10")
A_ID = "a" * 40
B_ID = "b" * 40
RA_ID = "c" * 40
RB_ID = "d" * 40
HERE = os.path.dirname(os.path.abspath(__file__))


def tag_for(slot, taken):
    """A short hash tag whose slot is `slot`."""
    i = 0
    while True:
        t = f"t{i}"
        if key_slot(t) == slot and t not in taken:
            return t
        i += 1


def write_conf(d, me, ports):
    lines = {
        "a": f"{A_ID} 127.0.0.1:{ports['a']}@{ports['a'] + 10000} master - 0 0 1 connected 0-8191",
        "b": f"{B_ID} 127.0.0.1:{ports['b']}@{ports['b'] + 10000} master - 0 0 2 connected 8192-16383",
    }
    if REPLICAS:
        lines["ra"] = f"{RA_ID} 127.0.0.1:{ports['ra']}@{ports['ra'] + 10000} slave {A_ID} 0 0 1 connected"
        lines["rb"] = f"{RB_ID} 127.0.0.1:{ports['rb']}@{ports['rb'] + 10000} slave {B_ID} 0 0 2 connected"
    lines[me] = lines[me].replace(" master ", " myself,master ").replace(" slave ", " myself,slave ")
    with open(os.path.join(d, "nodes.conf"), "w") as f:
        f.write("\n".join(lines.values()) + "\nvars currentEpoch 2 lastVoteEpoch 0\n")


def start(binary, d, me, ports, cpus):
    write_conf(d, me, ports)
    cmd = ["taskset", "-c", cpus, binary, "--port", str(ports[me]), "--dir", d, "--cluster-enabled",
           "--cluster-bus-secret", "bench", "--threads", "3" if me == "a" else "1"]
    with open(os.path.join(d, "server.log"), "wb") as log:
        proc = subprocess.Popen(cmd, cwd=d, stdout=log, stderr=subprocess.STDOUT)
    give_up = time.monotonic() + 60
    while True:
        try:
            c = resp_client.Connection("127.0.0.1", ports[me], timeout=600)
            if c.call("PING") == "PONG":
                return proc, c
        except OSError:
            if time.monotonic() > give_up or proc.poll() is not None:
                bs.kill(proc)
                raise
            time.sleep(0.05)


def load(port, tag):
    """Runs the load generator; its CSV row as a dict."""
    loadgen = os.path.join(HERE, "..", "build", "release", "bench", "loadgen")
    out = subprocess.run(
        [loadgen, "--port", str(port), "--threads", "2", "--connections", str(CONNECTIONS // 2), "--cpus",
         CLIENT_CPUS, "--ratio", "1:0", "--value-size", "16", "--duration", str(DURATION), "--warmup", "1",
         "--command", f"SET {{{tag}}}:__rand_int__ __data__", "--csv"],
        check=True, capture_output=True, text=True).stdout.strip().splitlines()
    return dict(zip(out[0].split(","), out[1].split(",")))


def row_of(c, task_id):
    row = c.call("CLUSTER", "MIGRATION", "STATUS", "ID", task_id)[0]
    return {row[i].decode(): row[i + 1] for i in range(0, len(row), 2)}


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else bs.default_binary()
    with tempfile.TemporaryDirectory() as root:
        da, db = os.path.join(root, "a"), os.path.join(root, "b")
        os.mkdir(da)
        os.mkdir(db)
        ports = {"a": bs.cluster_port(), "b": bs.cluster_port()}
        if REPLICAS:
            ports.update(ra=bs.cluster_port(), rb=bs.cluster_port())
        pa, ca = start(binary, da, "a", ports, A_CPUS)
        pb, cb = start(binary, db, "b", ports, B_CPUS)
        replicas = []
        try:
            if REPLICAS:
                for name, cpus in (("ra", RA_CPUS), ("rb", RB_CPUS)):
                    d = os.path.join(root, name)
                    os.mkdir(d)
                    replicas.append(start(binary, d, name, ports, cpus))
                give_up = time.monotonic() + 60
                while not all("master_link_status:up" in c.call("INFO", "replication").decode() for _, c in replicas):
                    assert time.monotonic() < give_up, "the replicas are not in step"
                    time.sleep(0.1)
            # A master started from its nodes.conf takes writes once it has
            # made sure it still owns its slots (TRYAGAIN until then).
            ready = next(k for k in (f"ready{i}" for i in range(100000)) if SLOTS <= key_slot(k) < 8192)
            give_up = time.monotonic() + 60
            while str(ca.call("SET", ready, "1")).startswith("TRYAGAIN"):
                assert time.monotonic() < give_up, "A does not take writes"
                time.sleep(0.1)
            assert ca.call("DEL", ready) == 1
            taken = set()
            for slot in range(SLOTS):
                tag = tag_for(slot, taken)
                taken.add(tag)
                assert ca.call("DEBUG", "POPULATE", str(KEYS_PER_SLOT), "{" + tag + "}", "16") == "OK"
            total = SLOTS * KEYS_PER_SLOT
            assert ca.call("DBSIZE") == total, ca.call("DBSIZE")
            if REPLICAS:
                assert ca.call("WAIT", "1", "120000") == 1
            load_tag = tag_for(5000, taken)
            print(f"{total:,} keys in slots 0-{SLOTS - 1} on A; {CONNECTIONS} SET connections on one other slot, "
                  f"{DURATION:g} s a run; A on CPUs {A_CPUS}, B on {B_CPUS}, load on {CLIENT_CPUS}" +
                  (f"; replicas on {RA_CPUS} and {RB_CPUS}, the keys acknowledged with WAIT 1" if REPLICAS else ""))

            base = load(ports["a"], load_tag)

            result = {}

            def migrate():
                time.sleep(1.5)
                task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "0", str(SLOTS - 1)).decode()
                while row_of(cb, task_id)["state"] == b"in_progress":
                    time.sleep(0.01)
                result["b"] = row_of(cb, task_id)
                while row_of(ca, task_id)["state"] == b"in_progress":
                    time.sleep(0.01)
                result["a"] = row_of(ca, task_id)

            t = threading.Thread(target=migrate)
            t.start()
            during = load(ports["a"], load_tag)
            t.join()
            rb, ra = result["b"], result["a"]
            assert rb["state"] == b"completed", rb
            assert cb.call("DBSIZE") == total
            elapsed_ms = max(rb["end_time"] - rb["start_time"], 1)
            capture = ra["capture_pause_ms"]
            handover = ra["write_pause_ms"] - capture
            print(f"migration: {total / elapsed_ms * 1000:,.0f} keys/s ({elapsed_ms} ms from the attempt's start to the "
                  f"take-over), capture pause {capture} ms ({capture * 100000 / total:.1f} ms per 100,000 keys), "
                  f"hand-over pause {handover} ms")
            with open(os.path.join(da, "server.log")) as f:
                log = f.read().splitlines()
            for line in log:
                if "Cluster: handover of slots" in line:
                    print("  " + line.split("] ", 1)[1])
            print(f"load p99: {float(base['p99_us']):.0f} us alone, {float(during['p99_us']):.0f} us during the "
                  f"migration ({float(during['p99_us']) / float(base['p99_us']):.2f}x); requests/s "
                  f"{float(base['requests_per_sec']):,.0f} / {float(during['requests_per_sec']):,.0f}, errors "
                  f"{base['errors']} / {during['errors']}")
            start_line = next(l for l in log if "Cluster: handover of slots" in l)
            end_line = next(l for l in log if re.search(r"Cluster: Slots 0-\d+ migrated to", l))
            deleted_s = max(bs.stamp(end_line) - bs.stamp(start_line), 1e-6)
            print(f"deletion of the {total:,} handed-over keys on A: {deleted_s * 1000:.0f} ms, "
                  f"{total / deleted_s:,.0f} keys/s (held writes resume before it)")
        finally:
            bs.kill(pa)
            bs.kill(pb)
            for proc, _ in replicas:
                bs.kill(proc)


if __name__ == "__main__":
    main()
