#!/usr/bin/python3
"""What the cluster bus costs.

    flock /tmp/velmor-bench.lock /usr/bin/python3 bench/cluster_bus.py idle [BINARY]
    flock /tmp/velmor-bench.lock /usr/bin/python3 bench/cluster_bus.py set [BINARY]

idle: six nodes (three masters, each with one replica) left alone for
`IDLE_SECONDS` (60) once every node serves: the CPU the bus thread of each
node uses (share of one core), the bus messages each node sends per second,
and the bytes per second one link between two nodes carries (both
directions: each node's PING and the other's PONG once a second, the frames'
sizes read from a PING/PONG exchange on the bus port).

set: SET throughput of one master of an idle three-node cluster against a
lone cluster node owning every slot, in one run, alternating (`ROUNDS`, 3),
the server pinned to `SERVER_CPUS` (0-3) and the load generator to
`CLIENT_CPUS` (4-7); the keys carry a hash tag of the master's own slots so
that no request is redirected. Prints requests/s of both and their ratio.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("VELMOR_BIN", os.path.join(ROOT, "build", "release", "velmor"))

import cluster_rig  # noqa: E402
from conftest import start_server  # noqa: E402
import pathlib  # noqa: E402

IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
LOADGEN = os.path.join(ROOT, "build", "release", "bench", "loadgen")
TICKS = os.sysconf("SC_CLK_TCK")


def bus_thread_ticks(pid):
    """utime + stime of the bus thread ("velmor-clus-bus") of `pid`."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if name == "velmor-clus-bus":
            fields = stat[stat.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
    return total


def frame_sizes(node):
    """Sizes of a PING as a node sends it (its PONG's twin) and of its PONG."""
    stranger = b"f" * 40
    gossip = b"*0\r\n"
    ping = b"*7\r\n$4\r\nPING\r\n$40\r\n" + stranger + b"\r\n$22\r\n127.0.0.1:7000:17000:0\r\n$6\r\nmaster\r\n$0\r\n\r\n" + gossip + gossip
    with socket.create_connection(("127.0.0.1", node.bus_port)) as s:
        s.settimeout(5)
        s.sendall(ping)
        time.sleep(0.2)
        pong = s.recv(1 << 20)
    # A node's PING has the same fields as its PONG.
    return len(pong), len(pong)


def idle(binary):
    os.environ["VELMOR_BIN"] = binary
    with tempfile.TemporaryDirectory() as tmp:
        with cluster_rig.running(pathlib.Path(tmp), 6) as rig:
            masters, replicas = rig.nodes[:3], rig.nodes[3:]
            rig.assign_slots(masters)
            rig.meet_all()
            rig.wait_ok(wait=30)
            for r, m in zip(replicas, masters):
                rig.replicate(r, m)
            rig.wait_ok(wait=30)
            time.sleep(5)  # settle: replicas' first syncs done
            before = {n.port: (bus_thread_ticks(n.server.proc.pid), int(n.info()["cluster_stats_messages_sent"]))
                      for n in rig.nodes}
            start = time.monotonic()
            time.sleep(IDLE_SECONDS)
            elapsed = time.monotonic() - start
            print(f"idle 6-node cluster, {elapsed:.0f} s")
            print(f"{'node':>8} {'role':>8} {'bus CPU (% of a core)':>22} {'messages sent/s':>16}")
            shares = []
            for n in rig.nodes:
                ticks, sent = before[n.port]
                cpu = (bus_thread_ticks(n.server.proc.pid) - ticks) / TICKS / elapsed * 100
                rate = (int(n.info()["cluster_stats_messages_sent"]) - sent) / elapsed
                shares.append(cpu)
                role = "master" if n in masters else "replica"
                print(f"{n.port:>8} {role:>8} {cpu:>22.3f} {rate:>16.1f}")
            ping, pong = frame_sizes(masters[0])
            print(f"bus CPU per node: max {max(shares):.3f}% of a core, mean {statistics.mean(shares):.3f}%")
            print(f"frames: PING {ping} B, PONG {pong} B; one link carries 2 x (PING + PONG) = "
                  f"{2 * (ping + pong)} B/s of frames (TCP/IP overhead not counted)")


def loadgen(port, command):
    out = subprocess.run([LOADGEN, "--port", str(port), "--threads", "4", "--connections", "25", "--cpus", CLIENT_CPUS,
                          "--pipeline", "16", "--keys", "100000", "--value-size", "16", "--duration", "5",
                          "--warmup", "1", "--command", command, "--csv"],
                         capture_output=True, text=True, check=True).stdout.strip().split("\n")
    header, row = out[0].split(","), out[1].split(",")
    values = dict(zip(header, row))
    errors = float(values.get("errors", "0") or 0)
    if errors:
        raise RuntimeError(f"{errors} error replies: {values}")
    return float(values["requests_per_sec"])


def pin(server):
    subprocess.run(["taskset", "-a", "-p", "-c", SERVER_CPUS, str(server.proc.pid)], check=True,
                   capture_output=True)


def set_throughput(binary):
    os.environ["VELMOR_BIN"] = binary
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "lone").mkdir()
        lone = start_server(tmp / "lone", ["--cluster-enabled", "--bind", "127.0.0.1"])
        try:
            with lone.connect() as c:
                assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
            (tmp / "cluster").mkdir()
            with cluster_rig.running(tmp / "cluster", 3) as rig:
                rig.assign_slots(rig.nodes)
                rig.meet_all()
                rig.wait_ok(wait=30)
                master = rig.nodes[0]
                tag = next(t for t in (f"t{i}" for i in range(1000))
                           if master.call("CLUSTER", "KEYSLOT", "{" + t + "}") < 5461)
                command = "SET {" + tag + "}:__rand_int__ __data__"
                for server in (lone, *[n.server for n in rig.nodes]):
                    pin(server)
                results = {"lone": [], "cluster": []}
                for _ in range(ROUNDS):
                    results["lone"].append(loadgen(lone.port, command))
                    results["cluster"].append(loadgen(master.port, command))
                lone_rps = statistics.median(results["lone"])
                cluster_rps = statistics.median(results["cluster"])
                print(f"SET, pipeline 16, 100 connections, {ROUNDS} rounds of 5 s (medians)")
                print(f"lone node owning every slot : {lone_rps:>12.0f} req/s  {results['lone']}")
                print(f"master of an idle 3-node one: {cluster_rps:>12.0f} req/s  {results['cluster']}")
                print(f"ratio cluster / lone        : {cluster_rps / lone_rps:.3f}")
        finally:
            lone.stop()


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "idle"
    binary = sys.argv[2] if len(sys.argv) > 2 else os.environ["VELMOR_BIN"]
    {"idle": idle, "set": set_throughput}[what](os.path.abspath(binary))


if __name__ == "__main__":
    main()
