"""Blocking commands on a cluster node whose slot goes elsewhere while they
wait: a hand-over (an import), CLUSTER SETSLOT NODE or MIGRATING, a failover,
CLUSTER REPLICATE, the cluster going down. A client blocked on keys of a slot
the node stops serving is answered at once with what it would get if it sent
its command now (the redirection, or CLUSTERDOWN); clients blocked on slots
the node still serves wait on. WAIT names no key: a slot leaving does not end
it, the node becoming a replica does, with the force-unblock error."""
import os
import signal

import pytest

import cluster_rig
import cluster_shards
from cluster_client import key_slot
from cluster_nodes import A_ID, B_ID, three_nodes  # noqa: F401 (fixture)
from conftest import eventually, info_field, scaled
from resp_client import Error

TAG = "{t2}"
SLOT = key_slot(TAG)  # 4748: the first master's, in both layouts
DOWN = Error("CLUSTERDOWN The cluster is down")
FORCED = Error("UNBLOCKED force unblock from blocking operation, instance state changed (master -> replica?)")

# (name, what the key holds first, the blocking command): every key of the
# slot SLOT, every wait without end except one with a long timeout, which
# must not hold the redirection back until its deadline.
KEYED = [
    ("BLPOP", [], ("BLPOP", TAG + "list", "0")),
    ("BLMOVE", [], ("BLMOVE", TAG + "src", TAG + "dst", "LEFT", "RIGHT", "0")),
    ("BZPOPMIN with a timeout", [], ("BZPOPMIN", TAG + "zset", "1000")),
    ("XREADGROUP BLOCK", [("XGROUP", "CREATE", TAG + "group", "g", "$", "MKSTREAM")],
     ("XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", TAG + "group", ">")),
    ("XREAD BLOCK", [], ("XREAD", "BLOCK", "0", "STREAMS", TAG + "stream", "$")),
]


def moved(node):
    return Error(f"MOVED {SLOT} 127.0.0.1:{node.port}")


def blocked(node, n):
    with node.connect() as c:
        eventually(lambda: info_field(c, "clients", "blocked_clients") == str(n), f"{n} client(s) blocked on {node.port}")


def block(node, command, readonly=False):
    """A connection that has sent `command`; its client id in `c.id`."""
    c = node.connect()
    c.id = c.call("CLIENT", "ID")
    if readonly:
        assert c.call("READONLY") == "OK"
    c.send(*command)
    return c


def imported(shards):
    m1 = shards.masters[1]
    task = m1.imported(SLOT, SLOT)
    assert m1.migration(task)["state"] == b"completed"
    return moved(m1)


def setslot_node(shards):
    # Given to the other master by its own SETSLOT: the owner hears of it
    # over the bus, and may still hold keys of the slot (the stream here).
    m1 = shards.masters[1]
    assert m1.call("CLUSTER", "SETSLOT", str(SLOT), "NODE", m1.id) == "OK"
    return moved(m1)


def failover(*mode):
    def change(shards):
        r0 = shards.replicas[0]
        assert r0.call("CLUSTER", "FAILOVER", *mode) == "OK"
        return moved(r0)
    return change


# (change, what it does; each returns the redirection the keyed waits on the
# slot's master get, and whether that master becomes a replica by it)
CHANGES = [("import", imported, False), ("SETSLOT NODE", setslot_node, False), ("FAILOVER", failover(), True),
           ("FAILOVER TAKEOVER", failover("TAKEOVER"), True)]


@pytest.mark.parametrize("change, becomes_replica", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_waits_on_a_slot_that_leaves_the_master_are_redirected_at_once(tmp_path, change, becomes_replica):
    with cluster_shards.running(tmp_path) as shards:
        m0, m2 = shards.masters[0], shards.masters[2]
        for _, first, _ in KEYED:
            for words in first:
                assert m0.call(*words) == "OK"
        waits = [block(m0, command) for _, _, command in KEYED]
        # WAIT for more replicas than the master has: it waits until told.
        waiting = block(m0, ("WAIT", "2", "0"))
        # A wait on another master's slot is not its business.
        elsewhere_key = next(f"e{i}" for i in range(1000) if key_slot(f"e{i}") > 10922)
        elsewhere = block(m2, ("BLPOP", elsewhere_key, "0"))
        blocked(m0, len(KEYED) + 1)
        blocked(m2, 1)

        redirection = change(shards)
        # Answered within the client's bound (the old code answered the
        # timeout-less ones never, the other one at its deadline).
        assert [(name, c.read()) for (name, _, _), c in zip(KEYED, waits)] == \
            [(name, redirection) for name, _, _ in KEYED]
        if becomes_replica:
            assert waiting.read() == FORCED
            with pytest.raises(ConnectionError):
                waiting.read()
        else:
            # Still waiting: told to stop, it answers the count of replicas
            # that have its writes.
            blocked(m0, 1)
            assert m0.call("CLIENT", "UNBLOCK", str(waiting.id)) == 1
            assert isinstance(waiting.read(), int)
        assert m2.call("LPUSH", elsewhere_key, "x") == 1
        assert elsewhere.read() == [elsewhere_key.encode(), b"x"]
        for c in waits + [waiting, elsewhere]:
            c.close()


def test_a_replica_told_to_follow_another_master_redirects_the_reads_it_served(tmp_path):
    with cluster_shards.running(tmp_path) as shards:
        m0, m1 = shards.masters[:2]
        r0 = shards.replicas[0]
        # A replica of the slot's master serves a READONLY client's reads, so
        # a blocking read waits there; what would write is sent to the master
        # before it waits, and WAIT is refused on a replica.
        reader = block(r0, ("XREAD", "BLOCK", "0", "STREAMS", TAG + "stream", "$"), readonly=True)
        for name, first, command in KEYED:
            if command[0] != "XREAD":
                assert block(r0, command, readonly=True).read() == moved(m0), name
        assert str(r0.call("WAIT", "1", "0")).startswith("ERR WAIT cannot be used with replica instances")
        blocked(r0, 1)
        # A master without slots that is made a replica: its WAIT ends with
        # the role.
        empty = shards.rig.add_node()
        assert m0.call("CLUSTER", "MEET", "127.0.0.1", str(empty.port)) == "OK"
        waiting = block(empty, ("WAIT", "1", "0"))
        blocked(empty, 1)

        shards.rig.replicate(r0, m1)
        assert reader.read() == moved(m0)
        shards.rig.replicate(empty, m1)
        assert waiting.read() == FORCED
        reader.close()
        waiting.close()


def test_a_slot_given_away_or_migrating_redirects_only_the_waits_it_takes(three_nodes):
    a, b = three_nodes["a"], three_nodes["b"]
    migrating = "{w}"
    m = key_slot(migrating)
    assert m < 8192 and m != SLOT
    other_slot_key = next(k for k in (f"o{i}" for i in range(1000)) if key_slot(k) not in (SLOT, m) and key_slot(k) < 8192)
    with a.connect() as admin:
        assert admin.call("XGROUP", "CREATE", migrating + "s", "g", "$", "MKSTREAM") == "OK"
        given = block(a, ("BLPOP", TAG + "list", "0"))
        stays = block(a, ("BLPOP", other_slot_key, "0"))
        absent = block(a, ("BLPOP", migrating + "list", "0"))
        present = block(a, ("XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", migrating + "s", ">"))
        blocked(a, 4)

        # The owner gives a key-less slot away itself.
        assert admin.call("CLUSTER", "SETSLOT", str(SLOT), "NODE", B_ID) == "OK"
        assert given.read() == Error(f"MOVED {SLOT} 127.0.0.1:{b.port}")
        # A migrating slot sends elsewhere what is not here, and serves on
        # what is: the stream's reader waits until its key has moved.
        with b.connect() as cb:
            assert cb.call("CLUSTER", "SETSLOT", str(m), "IMPORTING", A_ID) == "OK"
        assert admin.call("CLUSTER", "SETSLOT", str(m), "MIGRATING", B_ID) == "OK"
        assert absent.read() == Error(f"ASK {m} 127.0.0.1:{b.port}")
        blocked(a, 2)
        # Asked there, it waits at the importing node, and a push made there
        # wakes it: its wait keeps the ASKING it came with.
        with b.connect() as follower, b.connect() as pusher:
            assert follower.call("ASKING") == "OK"
            follower.send("BLPOP", migrating + "list", "0")
            blocked(b, 1)
            assert pusher.call("ASKING") == "OK"
            assert pusher.call("RPUSH", migrating + "list", "x") == 1
            assert follower.read() == [(migrating + "list").encode(), b"x"]
        assert admin.call("MIGRATE", "127.0.0.1", str(b.port), migrating + "s", "0", "5000") == "OK"
        assert present.read() == Error(f"ASK {m} 127.0.0.1:{b.port}")
        # Untouched: served by the next push.
        blocked(a, 1)
        assert admin.call("LPUSH", other_slot_key, "x") == 1
        assert stays.read() == [other_slot_key.encode(), b"x"]
        for c in (given, stays, absent, present):
            c.close()


# Every command that blocks on keys, on keys of SLOT: (name, what the keys
# hold first, the blocking command).
EVERY_BLOCKING = [
    ("BLPOP", [], ("BLPOP", TAG + "l1", "0")),
    ("BRPOP", [], ("BRPOP", TAG + "l2", "0")),
    ("BLMOVE", [], ("BLMOVE", TAG + "s1", TAG + "d1", "LEFT", "RIGHT", "0")),
    ("BLMOVEM", [], ("BLMOVEM", TAG + "s2", TAG + "d2", "LEFT", "RIGHT", "0")),
    ("BLMPOP", [], ("BLMPOP", "0", "1", TAG + "l3", "LEFT")),
    ("BRPOPLPUSH", [], ("BRPOPLPUSH", TAG + "s3", TAG + "d3", "0")),
    ("BZPOPMIN", [], ("BZPOPMIN", TAG + "z1", "0")),
    ("BZPOPMAX", [], ("BZPOPMAX", TAG + "z2", "0")),
    ("BZMPOP", [], ("BZMPOP", "0", "1", TAG + "z3", "MIN")),
    ("XREAD BLOCK", [], ("XREAD", "BLOCK", "0", "STREAMS", TAG + "x1", "$")),
    ("XREADGROUP BLOCK", [("XGROUP", "CREATE", TAG + "x2", "g", "$", "MKSTREAM")],
     ("XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", TAG + "x2", ">")),
    ("TS.READ BLOCK", [("TS.CREATE", TAG + "t1")], ("TS.READ", TAG + "t1", "$", "BLOCK", "0", "1")),
]


def elected_in_place_of(shards, m0, r0):
    eventually(lambda: all(owner_in_view(n, SLOT) == r0.id for n in shards.nodes if n is not m0),
               "the replica owns the slot in every other view", wait=30.0)


def owner_in_view(node, slot):
    return cluster_shards.owners_of(cluster_shards.nodes_view(node)).get(slot)


def test_waits_of_a_master_stopped_and_replaced_are_redirected_once(tmp_path):
    # The master is stopped past the node timeout, its replica elected, and
    # then it runs again: it learns that it was replaced and follows. A wait
    # wrote nothing, so nothing of it can be lost: each is told where its
    # slot is now, once, and its connection serves on.
    with cluster_shards.running(tmp_path) as shards:
        m0, r0 = shards.masters[0], shards.replicas[0]
        for _, first, _ in EVERY_BLOCKING:
            for words in first:
                assert m0.call(*words) == "OK"
        waits = []
        for _, _, command in EVERY_BLOCKING:
            c = m0.connect(timeout=scaled(60.0))
            c.send(*command)
            waits.append(c)
        # A write answered before its connection's wait: the reply that
        # waits later answers nothing that was written.
        behind_a_push = m0.connect(timeout=scaled(60.0))
        behind_a_push.send("RPUSH", TAG + "pushed", "x")
        behind_a_push.send("BLPOP", TAG + "l4", "0")
        assert behind_a_push.read() == 1
        assert m0.call("WAIT", "1", "5000") == 1
        blocked(m0, len(EVERY_BLOCKING) + 1)

        os.kill(m0.server.proc.pid, signal.SIGSTOP)
        try:
            elected_in_place_of(shards, m0, r0)
        finally:
            os.kill(m0.server.proc.pid, signal.SIGCONT)
        # Sent to the new owner: the node, back, holds the waits until it
        # knows who owns the slot (told that it was marked failed, or by the
        # others' silence it sees), and never sends them away with
        # CLUSTERDOWN meanwhile.
        names = [name for name, _, _ in EVERY_BLOCKING] + ["BLPOP behind a push"]
        waits.append(behind_a_push)
        answers = [(name, c.read()) for name, c in zip(names, waits)]
        assert [(name, got) for name, got in answers if got != moved(r0)] == []
        # Nothing more was owed, and the connection goes on.
        assert [(name, c.call("PING")) for name, c in zip(names, waits)] == [(name, "PONG") for name in names]
        for c in waits:
            c.close()
        assert r0.call("LRANGE", TAG + "pushed", "0", "-1") == [b"x"]


def test_waits_are_answered_when_the_cluster_goes_down(tmp_path):
    # Every slot must be served: a master gone silent takes the cluster
    # down, and a wait on a healthy master's slot gets what a new request
    # would get there.
    with cluster_rig.running(tmp_path, 3, node_timeout=1500,
                             extra_args=["--cluster-require-full-coverage", "yes"]) as rig:
        a, b, c = rig.nodes
        rig.assign_slots([a, b, c])
        rig.meet_all()
        rig.wait_ok()
        waiting = block(a, ("BLPOP", TAG + "list", "0"))
        blocked(a, 1)
        os.kill(c.server.proc.pid, signal.SIGSTOP)
        try:
            assert waiting.read() == Error("CLUSTERDOWN The cluster is down")
            assert a.info()["cluster_state"] == "fail"
        finally:
            os.kill(c.server.proc.pid, signal.SIGCONT)
        waiting.close()
