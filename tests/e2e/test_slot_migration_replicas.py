"""An import takes its slots over only once their keys are on as many nodes
as WAIT promised them on at the source: the source's deletion takes them off
the source and off every replica of it, so the destination's replicas must
hold them first. What was promised is what clients asked WAIT for on the
source, no more than the source's replicas that hold the keys, and every one
of those when the source cannot tell (it started with keys). A destination
with fewer replicas ends the import with the reason; one with nothing
promised of it takes the slots as before.

Nodes are named as in the tests: S (the source), D (the destination), M,
and RS, RD, RM their replicas; keys of slot X of S move to D."""
import contextlib
import os
import signal

import pytest

import cluster_rig
import holds
from cluster_client import ClusterClient, key_slot
from cluster_shards import nodes_view, owners_of
from conftest import eventually

KEYS = 3000
NODE_TIMEOUT = 3000
AOF = ["--aof", "yes", "--appendfsync", "always"]
TAG = next(t for t in (f"t{i}" for i in range(1000)) if key_slot(t) < 5000)
X = key_slot(TAG)
VALUES = {f"{{{TAG}}}:b:{i}": f"v{i}:" + "x" * 200 for i in range(KEYS)}
HANDED_OVER = "slot-handed-over"
# The ways an import says it waits for the destination's replicas: too few
# of them stream now, too few acknowledged what was sent, or too few at all.
WAITING = (b"answered its stream in the last", b"replica(s) of the destination that must hold the slots' keys "
           b"acknowledged them within", b"that writes to them may have been acknowledged by, and this node has")


def count(node, slot=X):
    return node.call("CLUSTER", "COUNTKEYSINSLOT", str(slot))


def in_step(node):
    return "master_link_status:up" in node.call("INFO", "replication").decode()


def is_master(node):
    return "master" in nodes_view(node)[node.id][0]


def write(node, promised):
    """VALUES on `node`; acknowledged by one replica when `promised`, else
    only seen to be on one."""
    with node.connect() as c:
        items = list(VALUES.items())
        for at in range(0, len(items), 500):
            assert c.call("MSET", *[w for kv in items[at:at + 500] for w in kv]) == "OK"
        if promised:
            assert c.call("WAIT", "1", "5000") == 1


@contextlib.contextmanager
def cluster(tmp_path, names, envs=None):
    """Masters S, D (and M) with the replicas `names` lists among RS, RD, RM;
    every node knows every replica and serves."""
    envs = envs or {}
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=AOF) as rig:
        nodes = {}
        for name in names:
            nodes[name] = rig.add_node(env=dict(os.environ, **envs[name]) if name in envs else None)
        masters = [nodes[n] for n in names if not n.startswith("r")]
        rig.assign_slots(masters)
        rig.meet_all()
        replicas = [(nodes[n], nodes[n[1:]]) for n in names if n.startswith("r")]
        for replica, master in replicas:
            rig.replicate(replica, master)
        for replica, master in replicas:
            eventually(lambda r=replica: in_step(r), "the replica is in step", wait=30.0)
            eventually(lambda r=replica, m=master: all(nodes_view(n).get(r.id, (None,))[:2] == (["slave"], m.id)
                                                       for n in rig.nodes),
                       "every node knows the replica", wait=30.0)
        rig.wait_ok(wait=30.0)
        yield rig, nodes


def stop(node, undo):
    os.kill(node.server.proc.pid, signal.SIGSTOP)
    undo.callback(os.kill, node.server.proc.pid, signal.SIGCONT)


def go_on(node):
    os.kill(node.server.proc.pid, signal.SIGCONT)


def kill(node, undo):
    node.server.kill()


FAULTS = {"stopped": (stop, go_on), "restarted": (kill, lambda node: node.restart())}


@pytest.mark.parametrize("fault_name", FAULTS)
def test_the_destination_takes_the_slot_only_once_its_replica_holds_the_keys(tmp_path, fault_name):
    # The destination's replica cannot take the keys (stopped, or down for
    # its restart) while the import runs; the destination is killed after the
    # take-over and its replica is elected in its place.
    fault, back = FAULTS[fault_name]
    envs = {"s": {"VELMOR_TEST_FAILPOINTS": HANDED_OVER}}
    with cluster(tmp_path, ["s", "d", "m", "rs", "rd", "rm"], envs) as (rig, n), \
            holds.releasing(n["s"].server.dir, HANDED_OVER) as releaser, contextlib.ExitStack() as undo:
        s, d, m, rd = n["s"], n["d"], n["m"], n["rd"]
        write(s, promised=True)
        with releaser.paused():
            fault(rd, undo)
            task = d.call("CLUSTER", "MIGRATION", "IMPORT", str(X), str(X)).decode()
            row = eventually(lambda: (lambda r: r if r["state"] != b"in_progress" or
                                      any(w in r["last_error"] for w in WAITING) else None)(d.migration(task)),
                             "the import ends or waits for the destination's replica", wait=60.0)
            assert row["state"] != b"completed", "the destination took the slot over while its replica was " + \
                fault_name
            assert not holds.held(s.server.dir, HANDED_OVER)
            assert count(s) == KEYS
            # What had arrived of an attempt goes once the attempt is given up.
            eventually(lambda: count(d) == 0, "the destination deletes what had arrived", wait=30.0)
            d.call("CLUSTER", "MIGRATION", "CANCEL", "ID", task)
            eventually(lambda: d.migration(task)["state"] != b"in_progress", "the import ends")
            back(rd)
            eventually(lambda: in_step(rd), "the replica is in step again", wait=30.0)
            eventually(lambda: "fail" not in nodes_view(d)[rd.id][0], "the destination counts its replica again",
                       wait=30.0)
            task = d.call("CLUSTER", "MIGRATION", "IMPORT", str(X), str(X)).decode()
            eventually(lambda: holds.held(s.server.dir, HANDED_OVER), "the source is about to delete the keys",
                       wait=60.0)
            assert d.migration(task)["state"] == b"completed"
            # Every key is on the destination's replica before the source
            # deletes one, and so is the destination's claim: elected in its
            # place, the replica takes the slot along.
            assert count(rd) == KEYS
            assert owners_of(nodes_view(rd))[X] == d.id
            d.server.kill()
            eventually(lambda: is_master(rd), "the destination's replica is elected", wait=60.0)
        eventually(lambda: count(s) == 0, "the source deletes the keys it handed over", wait=30.0)
        with ClusterClient("127.0.0.1", m.port) as client:
            for key, value in VALUES.items():
                assert client.call("GET", key) == value.encode(), key


# Each case: what the writes on S were told, and whether S restarted since.
PROMISES = {
    "nothing promised": (False, False, True),
    "WAIT asked for a replica": (True, False, False),
    "the source restarted since": (False, True, False),
}


@pytest.mark.parametrize("case", PROMISES)
def test_a_destination_without_replicas_takes_only_what_no_wait_promised(tmp_path, case):
    promised, restarted, taken = PROMISES[case]
    with cluster(tmp_path, ["s", "d", "rs"]) as (rig, n):
        s, d, rs = n["s"], n["d"], n["rs"]
        write(s, promised)
        eventually(lambda: count(rs) == KEYS, "the source's replica holds the keys")
        if restarted:
            s.server.kill()
            s.restart()
            eventually(lambda: in_step(rs), "the source's replica is in step again", wait=30.0)
            rig.wait_ok(wait=30.0)
        task = d.imported(X, X)
        row = d.migration(task)
        if taken:
            assert row["state"] == b"completed", row
            assert count(d) == KEYS
            eventually(lambda: count(s) == 0 and count(rs) == 0, "the source and its replica drop the keys")
        else:
            assert row["state"] == b"failed", row
            assert row["last_error"] == (
                f"the keys of slots {X}-{X} are on 1 replica(s) of {s.id} that writes to them may have been "
                "acknowledged by, and this node has 0: it takes the slots over only with as many replicas to hold "
                f"their keys. Give this node 1 more replica(s) first (CLUSTER REPLICATE {d.id} on a node that holds "
                "no slot), then import the slots again").encode()
            assert count(d) == 0 and count(s) == KEYS
            assert owners_of(nodes_view(s))[X] == s.id
