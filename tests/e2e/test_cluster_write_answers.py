"""What a node answers to writes across a change of its role.

A master back from a restart on its files, or from a stop longer than the
node timeout, takes no write until it has made sure that it still owns its
slots: a replica of it may have been elected meanwhile (and may have failed
since: the other masters say so), and a write it took would be dropped once
it follows that replica. Its reads are served. A
master that nobody could have replaced (no replica, or a node alone) serves
at once, and so does every node of a cluster restarted whole, once its peers
answer. A replica being promoted never tells a writer that it is read-only:
the writer is sent to the old master, waits, or is served.

The returning master's bus is held at a tick (the bus control file) where a
test must know what it answers before it hears the cluster."""
import contextlib
import os
import signal

import pytest

import cluster_rig
import holds
from cluster_client import key_slot
from cluster_shards import nodes_view, owners_of
from conftest import eventually, scaled
from test_cluster_failover import THIRD, flags_of, keys_of_first_third, three_masters_and

NODE_TIMEOUT = 1500
AOF = ["--aof", "yes", "--appendfsync", "always"]
UNCONFIRMED = "TRYAGAIN this master has not made sure yet that it still owns its slots"
STALLED = "Cluster: (test) the bus is stalled"
READONLY = "READONLY You can't write against a read only replica."
DOWN = "CLUSTERDOWN The cluster is down"


@contextlib.contextmanager
def shard(tmp_path, node_timeout=NODE_TIMEOUT, replica=True, extra_args=AOF, envs=None):
    """Masters A, B, C owning a third of the slots each, and D: A's replica,
    or (replica=False) a master without slots. Each node reads a bus control
    file of its own; `envs` adds to a node's environment by its index;
    (rig, controls)."""
    controls = [tmp_path / f"bus-control-{i}" for i in range(4)]
    envs = envs or {}
    with cluster_rig.running(tmp_path, 0, node_timeout=node_timeout, extra_args=extra_args) as rig:
        for i, control in enumerate(controls):
            control.write_text("")
            rig.add_node(env=dict(os.environ, VELMOR_TEST_BUS_CONTROL=str(control), **envs.get(i, {})))
        three_masters_and(rig, replica_of_first=replica)
        yield rig, controls


def owner_in_view(node, slot):
    return owners_of(nodes_view(node)).get(slot)


def written_everywhere(a):
    """A key of A's slots, set on A and on its replica."""
    key = keys_of_first_third(1)[0]
    with a.connect() as conn:
        assert conn.call("SET", key, "before") == "OK"
        assert conn.call("WAIT", "1", "5000") == 1
    return key


def restart_with_bus_held(node, control):
    """A new process on the node's directory whose bus stands still at its
    first tick: it hears nothing of the cluster until the control is let go."""
    control.write_text("stall\n")
    node.restart()
    eventually(lambda: STALLED in node.log(), f"the bus of {node.port} stands still")


def hold_bus(node, control):
    seen = node.log().count(STALLED)
    control.write_text("stall\n")
    eventually(lambda: node.log().count(STALLED) > seen, f"the bus of {node.port} stands still")


def moved_to(key, node):
    return f"MOVED {key_slot(key)} 127.0.0.1:{node.port}"


def replaced(a, d, others):
    """Until every node but A gives A's slots to D."""
    eventually(lambda: all(owner_in_view(n, 0) == d.id for n in others), "the replica owns the slots in every view",
               wait=30.0)


def test_a_replaced_master_back_on_its_files_takes_no_write_until_it_follows(tmp_path):
    with shard(tmp_path) as (rig, controls):
        a, b, c, d = rig.nodes
        key = written_everywhere(a)
        a.server.kill()
        replaced(a, d, (b, c, d))

        restart_with_bus_held(a, controls[0])
        # Its files say it owns the slot; it has not heard otherwise yet.
        assert owner_in_view(a, key_slot(key)) == a.id
        with a.connect() as conn:
            assert conn.call("GET", key) == b"before"
            # SELECT goes on the stream as a write would, and changes no data.
            assert conn.call("SELECT", "0") == "OK"
            assert str(conn.call("SET", key, "taken by the old master")) == UNCONFIRMED
            assert str(conn.call("DEL", key)) == UNCONFIRMED

        controls[0].write_text("")
        eventually(lambda: flags_of(a, a.id) == ["myself", "slave"], "the old master follows the replica", wait=30.0)
        assert str(a.call("SET", key, "after")) == moved_to(key, d)
        assert d.call("GET", key) == b"before"


def test_a_master_back_after_the_replica_elected_in_its_place_failed_takes_no_write(tmp_path):
    # The replica cannot tell it that it was elected: the other masters' word
    # on it must.
    with shard(tmp_path) as (rig, controls):
        a, b, c, d = rig.nodes
        key = written_everywhere(a)
        a.server.kill()
        replaced(a, d, (b, c, d))
        d.server.kill()
        eventually(lambda: all("fail" in flags_of(n, d.id) for n in (b, c)), "the new master is failed too",
                   wait=30.0)

        a.restart()
        eventually(lambda: "fail" in flags_of(a, d.id), "the old master counts its replica failed", wait=30.0)
        eventually(lambda: f"says that its replica {d.id} is a master" in a.log(),
                   "the old master hears that its replica was elected", wait=30.0)
        with a.connect() as conn:
            assert conn.call("GET", key) == b"before"
            assert str(conn.call("SET", key, "taken by the old master")) == UNCONFIRMED

        d.restart()
        eventually(lambda: flags_of(a, a.id) == ["myself", "slave"], "the old master follows the new one", wait=30.0)
        assert d.call("GET", key) == b"before"


def test_a_master_back_on_its_files_serves_writes_once_its_slots_are_confirmed(tmp_path):
    # Back long before the node timeout: nobody failed it, and its replica
    # still follows it.
    with shard(tmp_path, node_timeout=15000) as (rig, controls):
        a, b, c, d = rig.nodes
        key = keys_of_first_third(1)[0]
        a.server.kill()
        restart_with_bus_held(a, controls[0])
        eventually(lambda: "master_link_status:up" in d.call("INFO", "replication").decode(),
                   "the replica is back in step with it", wait=30.0)
        with a.connect() as conn:
            assert str(conn.call("SET", key, "v")) == UNCONFIRMED
            # The replica attached is not counted either: it could be about to
            # follow a master elected in this one's place.
            assert conn.call("WAIT", "1", "100") == 0

        controls[0].write_text("")
        eventually(lambda: a.call("SET", key, "v") == "OK", "its slots are confirmed", wait=30.0)
        with a.connect() as conn:
            assert conn.call("SET", key, "w") == "OK"
            assert conn.call("WAIT", "1", "5000") == 1
        assert flags_of(a, a.id) == ["myself", "master"]


@pytest.mark.parametrize("cluster", ["three masters, no replica", "one node alone"])
def test_a_master_nobody_could_replace_serves_writes_at_once_when_back(tmp_path, cluster):
    with contextlib.ExitStack() as stack:
        if cluster == "one node alone":
            control = tmp_path / "bus-control"
            control.write_text("")
            rig = stack.enter_context(cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=AOF))
            rig.add_node(env=dict(os.environ, VELMOR_TEST_BUS_CONTROL=str(control)))
            rig.assign_slots(rig.nodes)
            rig.wait_ok()
        else:
            rig, controls = stack.enter_context(shard(tmp_path, replica=False))
            control = controls[0]
        a = rig.nodes[0]
        key = keys_of_first_third(1)[0]
        assert a.call("SET", key, "before") == "OK"
        a.server.kill()
        restart_with_bus_held(a, control)
        with a.connect() as conn:
            assert conn.call("GET", key) == b"before"
            assert conn.call("SET", key, "after") == "OK"
        control.write_text("")


def test_a_cluster_restarted_whole_serves_writes_again(tmp_path):
    # Every master waits for its peers' word, which each peer gives whatever
    # it waits for itself.
    with shard(tmp_path) as (rig, _):
        keys = [next(k for k in (f"w{i}" for i in range(10000)) if lo <= key_slot(k) < hi)
                for lo, hi in ((0, THIRD), (THIRD, 2 * THIRD), (2 * THIRD, cluster_rig.SLOTS))]
        for node, key in zip(rig.nodes, keys):
            assert node.call("SET", key, "before") == "OK"
        for node in rig.nodes:
            node.server.kill()
        for node in rig.nodes:
            node.restart()
        for node, key in zip(rig.nodes, keys):
            eventually(lambda n=node, k=key: n.call("SET", k, "after") == "OK", f"{node.port} takes writes again",
                       wait=30.0)
        a, d = rig.nodes[0], rig.nodes[3]
        assert flags_of(a, a.id) == ["myself", "master"] and flags_of(a, d.id) == ["slave"]


@pytest.mark.parametrize("bus", ["held through the stop", "running"])
def test_a_replaced_master_resumed_after_a_stop_takes_no_write(tmp_path, bus):
    with shard(tmp_path) as (rig, controls):
        a, b, c, d = rig.nodes
        key = written_everywhere(a)
        if bus == "held through the stop":
            # Only the writes themselves can tell the silence then.
            hold_bus(a, controls[0])
        os.kill(a.server.proc.pid, signal.SIGSTOP)
        try:
            replaced(a, d, (b, c, d))
            # Sent while it is stopped: read once it runs again.
            waiting = a.connect(timeout=scaled(30.0))
            waiting.send("SET", key, "sent during the stop")
        finally:
            os.kill(a.server.proc.pid, signal.SIGCONT)
        # Refused; with its bus running also refused whole once it reads that
        # it was failed, or sent to the new owner once it hears of it.
        answers = {UNCONFIRMED}
        if bus == "running":
            answers |= {DOWN, moved_to(key, d)}
        with waiting:
            assert str(waiting.read()) in answers
            assert str(waiting.call("SET", key, "after the stop")) in answers
            assert str(waiting.call("GET", key)) in answers - {UNCONFIRMED} | {"b'before'"}

        controls[0].write_text("")
        eventually(lambda: flags_of(a, a.id) == ["myself", "slave"], "the old master follows the replica", wait=30.0)

        # Down until its view has heard the others again since it ran (a slow
        # machine's stop leaves them silent in it a while), then redirected:
        # never taken.
        def redirected():
            got = str(a.call("SET", key, "x"))
            assert got in (DOWN, moved_to(key, d)), got
            return got == moved_to(key, d)
        eventually(redirected, "the old master sends writes to the new owner", wait=30.0)
        assert d.call("GET", key) == b"before"


def promote(a, d, form):
    if form == "kill -9 of its master":
        a.server.kill()
    else:
        assert d.call("CLUSTER", "FAILOVER", *([] if form == "default" else [form])) == "OK"


@pytest.mark.parametrize("form", ["TAKEOVER", "FORCE", "default", "kill -9 of its master"])
def test_writers_on_a_replica_being_promoted_never_hear_it_is_read_only(tmp_path, form):
    with shard(tmp_path, extra_args=()) as (rig, _):
        a, b, c, d = rig.nodes
        keys = keys_of_first_third(64)
        writers = cluster_rig.PortWriters(d, lambda w, n: keys[(w + 4 * n) % len(keys)])
        try:
            eventually(lambda: writers.count() > 100, "the writers write")
            promote(a, d, form)
            eventually(lambda: flags_of(d, d.id) == ["myself", "master"], "the replica is master", wait=30.0)
            eventually(lambda: writers.count("OK") > 100, "the new master takes the writes", wait=30.0)
        finally:
            writers.close()
        # Before the promotion the writers are sent to the old master (MOVED),
        # or told the cluster is down while it is failed.
        assert writers.answers[READONLY] == 0, f"{writers.answers[READONLY]} of {writers.count()} writes told READONLY"
        told = sorted(x for x in writers.answers if x != "OK" and not x.startswith("MOVED "))
        assert set(told) <= {DOWN}, told


SYNC = "aof-fsync-before-reply"
STREAMING = "replica-streaming"


def read_on_replica(d, *words):
    with d.connect() as c:
        assert c.call("READONLY") == "OK"
        return c.call(*words)


def acknowledged(a, d, d_streams, key):
    # The pop reaches D, which applies it and says so (WAIT counts a replica
    # that acknowledged the whole stream, the pop's offset with it).
    assert a.call("WAIT", "1", str(int(scaled(10.0) * 1000))) == 1
    assert read_on_replica(d, "LLEN", key) == 0
    return b"e1", []


def never_received(a, d, d_streams, key):
    # D's link starts again and stands still before it reads anything more:
    # the pop never reaches it.
    before = len(holds.held(d.server.dir, STREAMING))
    d_streams.pause()
    assert a.call("CLIENT", "KILL", "TYPE", "replica") == 1
    eventually(lambda: len(holds.held(d.server.dir, STREAMING)) > before, "the replica's new link stands still")
    return None, [b"e1"]


# (case, what D has of the pop before it is elected: the reply the popper
# gets, None for none, its connection closed; what D holds then)
HELD_REPLIES = [("the replica had acknowledged the write", acknowledged),
                ("the replica never received the write", never_received)]


@pytest.mark.parametrize("replica_has", [h[1] for h in HELD_REPLIES], ids=[h[0] for h in HELD_REPLIES])
def test_a_reply_held_by_the_log_through_a_replacement_is_sent_when_the_new_owner_holds_its_write(
        tmp_path, replica_has):
    # The pop is applied and streamed; its reply waits for the log's sync
    # while the master's bus is stalled and its replica is elected. Once the
    # master follows the replica, the reply is true if the replica holds the
    # pop; where that cannot be known, the connection ends unanswered and
    # the element stays for the client's retry: neither lost nor given twice.
    envs = {0: {"VELMOR_TEST_FAILPOINTS": SYNC}, 3: {"VELMOR_TEST_FAILPOINTS": STREAMING}}
    with contextlib.ExitStack() as stack:
        # Released from the start (the nodes' directories are known before
        # they are made), and to the end, so that the nodes stop.
        syncs = stack.enter_context(holds.releasing(tmp_path / "node0", SYNC))
        d_streams = stack.enter_context(holds.releasing(tmp_path / "node3", STREAMING))
        rig, controls = stack.enter_context(shard(tmp_path, envs=envs))
        a, b, c, d = rig.nodes
        key = keys_of_first_third(1, "q")[0]
        assert a.call("RPUSH", key, "e1") == 1
        assert a.call("WAIT", "1", "5000") == 1
        popper = stack.enter_context(a.connect(timeout=scaled(60.0)))
        with syncs.paused():
            held = len(holds.held(a.server.dir, SYNC))
            if replica_has is never_received:
                reply, on_d = replica_has(a, d, d_streams, key)
            popper.send("LPOP", key)
            eventually(lambda: len(holds.held(a.server.dir, SYNC)) > held, "the pop's reply waits for the sync")
            if replica_has is acknowledged:
                reply, on_d = replica_has(a, d, d_streams, key)
            hold_bus(a, controls[0])
            replaced(a, d, (b, c, d))
        controls[0].write_text("")
        if reply is None:
            with pytest.raises(ConnectionError):
                popper.read()
        else:
            assert popper.read() == reply
            assert popper.call("PING") == "PONG"
        eventually(lambda: flags_of(a, a.id) == ["myself", "slave"], "the old master follows the replica", wait=30.0)
        d_streams.close()
        assert d.call("LRANGE", key, "0", "-1") == on_d
