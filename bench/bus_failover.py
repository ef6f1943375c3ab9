#!/usr/bin/python3
"""Failover time after a master dies: three masters owning a third of the
slots each, a replica of the first, `kill -9` of that master; the time from
the kill until the replica calls itself master and every survivor shows
cluster_state:ok, for node timeouts of 1000 and 2000 ms (ROUNDS each, default
3; a fresh cluster per round). The goal: at most 2 × node timeout + 3 s.

The expected parts: the node timeout (silence until PFAIL), up to 100 ms
until the quorum tick, 500-999 ms of standing delay, the vote round trip,
one 100 ms tick to count the votes, then the new owner's heartbeats.

A benchmark, never a test: hold the machine-wide lock while it runs.

    flock /tmp/velmor-bench.lock /usr/bin/python3 bench/bus_failover.py

VELMOR_BIN names the binary (default: this tree's release build); TIMEOUTS
(default "1000 2000") and ROUNDS change the runs."""
import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("VELMOR_BIN", os.path.join(HERE, "..", "build", "release", "velmor"))
os.environ.setdefault("VELMOR_NO_UPDATE_CHECK", "1")

import cluster_rig  # noqa: E402
from conftest import eventually  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "3"))
TIMEOUTS = [int(t) for t in os.environ.get("TIMEOUTS", "1000 2000").split()]


def flags(node, node_id):
    for line in node.nodes():
        if line.startswith(node_id):
            return line.split()[2].split(",")
    return []


def one_round(timeout_ms):
    with tempfile.TemporaryDirectory() as d, cluster_rig.running(pathlib.Path(d), 4, node_timeout=timeout_ms) as rig:
        a, b, c, r = rig.nodes
        rig.assign_slots([a, b, c])
        rig.meet_all()
        rig.replicate(r, a)
        rig.wait_ok(wait=30.0)
        eventually(lambda: "master_link_status:up" in r.call("INFO", "replication").decode(), "the replica is in step",
                   wait=30.0)
        # Let the replica record that it is in step before its master dies.
        time.sleep(1.0)
        start = time.monotonic()
        a.server.proc.kill()
        a.server.proc.wait()
        survivors = (b, c, r)

        def done():
            if flags(r, r.id) != ["myself", "master"]:
                return False
            return all(n.info()["cluster_state"] == "ok" for n in survivors)

        eventually(done, "the replica took over and every survivor serves", wait=60.0)
        return time.monotonic() - start


def main():
    print(f"{'node timeout':>12}  {'rounds':>6}  {'min s':>6}  {'median s':>8}  {'max s':>6}  {'goal s':>6}")
    for t in TIMEOUTS:
        times = [one_round(t) for _ in range(ROUNDS)]
        goal = 2 * t / 1000 + 3
        print(f"{t:>10}ms  {ROUNDS:>6}  {min(times):>6.2f}  {statistics.median(times):>8.2f}  {max(times):>6.2f}  "
              f"{goal:>6.1f}")


if __name__ == "__main__":
    main()
