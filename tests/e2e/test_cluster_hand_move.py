"""A slot moved by hand (SETSLOT IMPORTING and MIGRATING, MIGRATE, SETSLOT
NODE) between two masters of a replica each, while the target's replica
stands still: keys that WAIT told a client were on one replica stay on two
nodes all the way. The source deletes what it sent only once the target's
replica holds it, and the target takes the slot only once its replica holds
the slot's keys; until then each says why, and the slot and every key stay
where they were. The target dies at the end and its replica, elected in its
place, serves every key.

S, D and M own a third of the slots each (M only so that a majority of
masters can fail D); RS follows S and RD follows D. Slot X of S moves to D."""
import contextlib
import os
import signal

import pytest

import cluster_rig
from acked_writes import keys_in
from cluster_client import ClusterClient, key_slot
from cluster_shards import nodes_view, owners_of
from conftest import eventually
from resp_client import Error

KEYS = 300
VALUE = "v" * 1000


NAMES = keys_in(0, 5460, KEYS, "h")
X = key_slot(NAMES[0])


def in_step(node):
    return "master_link_status:up" in node.call("INFO", "replication").decode()


def count(node):
    return node.call("CLUSTER", "COUNTKEYSINSLOT", str(X))


@contextlib.contextmanager
def moving(tmp_path):
    """S, D, M, RS, RD; every key of X written on S and acknowledged by RS; X
    importing on D and migrating on S."""
    with cluster_rig.running(tmp_path, 5) as rig:
        s, d, m, rs, rd = rig.nodes
        rig.assign_slots([s, d, m])
        rig.meet_all()
        rig.replicate(rs, s)
        rig.replicate(rd, d)
        for r in (rs, rd):
            eventually(lambda r=r: in_step(r), "the replica is in step", wait=30.0)
        rig.wait_ok(wait=30.0)
        with s.connect() as c:
            for at in range(0, KEYS, 100):
                assert c.call("MSET", *[w for k in NAMES[at:at + 100] for w in (k, VALUE + k)]) == "OK"
            assert c.call("WAIT", "1", "5000") == 1
        assert d.call("CLUSTER", "SETSLOT", str(X), "IMPORTING", s.id) == "OK"
        assert s.call("CLUSTER", "SETSLOT", str(X), "MIGRATING", d.id) == "OK"
        yield rig, s, d, rs, rd


@contextlib.contextmanager
def stopped(node):
    os.kill(node.server.proc.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(node.server.proc.pid, signal.SIGCONT)


def kept(d, ms):
    target = f"127.0.0.1:{d.port}"
    return Error(f"TRYAGAIN the keys were sent to {target}, but 0 of the 1 replica(s) of it that must hold them "
                 f"acknowledged them within {ms} ms: writes to them may have been acknowledged by 1 replica(s) of "
                 f"this node, so they are kept here. The copies sent to {target} were deleted there; MIGRATE them "
                 "again once its replicas are in step")


NOT_YET = Error(f"TRYAGAIN the keys this node holds of slot {X} are on 0 of the 1 replica(s) of it that must hold "
                "them before it takes the slot (writes to them may have been acknowledged by as many); CLUSTER "
                "SETSLOT NODE again once its replicas are in step")

# Every form of MIGRATE that deletes what it sends.
FORMS = {
    "one key at a time": lambda d, ms: [("MIGRATE", "127.0.0.1", str(d.port), k, "0", str(ms)) for k in NAMES[:3]],
    "KEYS": lambda d, ms: [("MIGRATE", "127.0.0.1", str(d.port), "", "0", str(ms), "KEYS", *NAMES)],
    "KEYS REPLACE": lambda d, ms: [("MIGRATE", "127.0.0.1", str(d.port), "", "0", str(ms), "REPLACE", "KEYS",
                                    *NAMES)],
}


@pytest.mark.parametrize("form", FORMS)
def test_a_hand_move_keeps_acknowledged_keys_on_two_nodes_while_the_targets_replica_stands_still(tmp_path, form):
    with moving(tmp_path) as (rig, s, d, rs, rd):
        ms = rig.node_timeout
        with stopped(rd):
            with s.connect() as c:
                for words in FORMS[form](d, ms):
                    assert c.call(*words) == kept(d, ms), words
            assert count(s) == KEYS
            assert count(d) == 0
            # A copy deletes nothing here: it goes at once, and the target
            # holds keys of the slot that its replica does not.
            assert s.call("MIGRATE", "127.0.0.1", str(d.port), "", "0", str(ms), "COPY", "KEYS", *NAMES) == "OK"
            assert count(d) == KEYS
            # The target does not take the slot before its replica holds its
            # keys: the source would let them go on hearing its claim.
            assert d.call("CLUSTER", "SETSLOT", str(X), "NODE", d.id) == NOT_YET
            assert all(owners_of(nodes_view(n)).get(X) == s.id for n in (s, d, rs)), "the slot stayed with S"
        # The replica back in step, the move goes through.
        eventually(lambda: in_step(rd) and count(rd) == KEYS, "the target's replica holds the copies", wait=30.0)
        assert s.call("MIGRATE", "127.0.0.1", str(d.port), "", "0", str(ms), "REPLACE", "KEYS", *NAMES) == "OK"
        assert count(s) == 0
        assert d.call("CLUSTER", "SETSLOT", str(X), "NODE", d.id) == "OK"
        assert s.call("CLUSTER", "SETSLOT", str(X), "NODE", d.id) == "OK"
        eventually(lambda: all(owners_of(nodes_view(n)).get(X) == d.id for n in rig.nodes),
                   "every node gives the slot to D", wait=30.0)
        # The target dies; its replica, elected in its place, has every key.
        d.server.kill()
        eventually(lambda: owners_of(nodes_view(s)).get(X) == rd.id, "D's replica takes its slots", wait=60.0)
        with ClusterClient("127.0.0.1", s.port) as client:
            for k in NAMES:
                assert client.call("GET", k) == (VALUE + k).encode(), k
