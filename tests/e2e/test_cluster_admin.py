"""The CLUSTER subcommands that change who serves what and who is known
(FLUSHSLOTS, FORGET, REPLICATE, RESET, SETSLOT MIGRATING), per-slot key
statistics, and the write cut that fences those changes against writes in
flight, on nodes whose peers were written into nodes.conf by hand."""

import contextlib
import os
import select
import threading
import time

import pytest

import cluster_rig
import holds
import resp_client
from cluster_client import key_slot
from cluster_nodes import B_ID, C_ID, CLUSTER, block_nodes_conf_saves, info
from conftest import a_free_worker, eventually, free_port, info_field, scaled, server_ms, start_server

Error = resp_client.Error
SELF_ID = "d" * 40


def key_in(slot, prefix="k"):
    return next(k for k in (f"{prefix}{i}" for i in range(200000)) if key_slot(k) == slot)


def nodes_lines(c):
    return [line for line in c.call("CLUSTER", "NODES").decode().split("\n") if line]


def start_with_peers(directory, extra=(), env=None):
    """This node (no slots in the file, so it did not lose a dataset) beside
    B, which owns 8192-16383, and C, B's replica. The peers have no bus port,
    so the bus never calls them, and the node timeout outlasts any test: the
    peers stay as the file says. Once this node takes 0-8191 the cluster serves."""
    port = free_port()
    directory.mkdir()
    (directory / "nodes.conf").write_text(
        f"{SELF_ID} 127.0.0.1:{port}@{port + 10000} myself,master - 0 0 0 connected\n"
        f"{B_ID} 127.0.0.1:1@0 master - 0 0 2 connected 8192-16383\n"
        f"{C_ID} 127.0.0.1:2@0 slave {B_ID} 0 0 2 connected\n"
        "vars currentEpoch 2 lastVoteEpoch 0\n")
    srv = start_server(directory, [*CLUSTER, "--cluster-node-timeout", "3600000", *extra], port=port, env=env)
    with srv.connect() as c:
        assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "8191") == "OK"
        assert info(c)["cluster_state"] == "ok"
    return srv


@pytest.fixture
def node(tmp_path):
    srv = start_with_peers(tmp_path / "node")
    yield srv
    assert srv.stop() == 0


def test_flushslots_needs_an_empty_keyspace_and_releases_only_this_nodes_slots(node):
    key = key_in(7)
    with node.connect() as c:
        assert c.call("SET", key, "v") == "OK"
        assert c.call("CLUSTER", "FLUSHSLOTS") == Error("ERR DB must be empty to perform CLUSTER FLUSHSLOTS.")
        assert info(c)["cluster_slots_assigned"] == "16384"

        assert c.call("DEL", key) == 1
        assert c.call("cluster", "flushslots") == "OK"
        fields = info(c)
        assert (fields["cluster_slots_assigned"], fields["cluster_state"]) == ("8192", "fail")
        lines = {line.split()[0]: line for line in nodes_lines(c)}
        assert lines[SELF_ID].endswith(" connected")
        assert lines[B_ID].endswith(" connected 8192-16383")
        assert c.call("CLUSTER", "COUNTKEYSINSLOT", "7") == 0
    conf = {line.split()[0]: line for line in (node_dir(node) / "nodes.conf").read_text().splitlines()}
    assert conf[SELF_ID].endswith(" connected")
    assert conf[B_ID].endswith(" connected 8192-16383")


def node_dir(srv):
    from pathlib import Path
    return Path(srv.dir)


def test_forget_drops_a_peer_with_its_slots_and_the_file_keeps_it_dropped(tmp_path):
    srv = start_with_peers(tmp_path / "node")
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "FORGET", B_ID.upper()) == "OK"
            assert [line.split()[0] for line in nodes_lines(c)] == sorted([SELF_ID, C_ID])
            assert info(c)["cluster_slots_assigned"] == "8192"
            assert c.call("CLUSTER", "FORGET", B_ID) == Error("ERR Unknown node")
            assert c.call("CLUSTER", "FORGET", SELF_ID) == Error("ERR I tried hard but I can't forget myself...")
        assert not any(line.startswith(B_ID) for line in (tmp_path / "node" / "nodes.conf").read_text().splitlines())
    finally:
        assert srv.stop() == 0
    srv = start_server(tmp_path / "node", CLUSTER, log_name="second.log", port=srv.port)
    try:
        with srv.connect() as c:
            assert [line.split()[0] for line in nodes_lines(c)] == sorted([SELF_ID, C_ID])
            assert info(c)["cluster_slots_assigned"] == "8192"
            # A save that fails is reported; the node is gone all the same.
            block_nodes_conf_saves(tmp_path / "node")
            reply = c.call("CLUSTER", "FORGET", C_ID)
            assert isinstance(reply, Error)
            assert reply.text.startswith("ERR FORGET applied in memory but disk save failed: "), reply
            assert [line.split()[0] for line in nodes_lines(c)] == [SELF_ID]
            (tmp_path / "node" / "nodes.conf.tmp").rmdir()
    finally:
        assert srv.stop() == 0


def test_replicate_makes_this_node_follow_a_master_and_a_reset_ends_it(tmp_path):
    with a_master_and_a_node_that_knows_it(tmp_path) as (master, replica, master_id):
        port = replica.port
        with replica.connect() as r:
            assert r.call("CLUSTER", "REPLICATE", master_id.upper()) == "OK"
            mine = next(line for line in nodes_lines(r) if line.startswith(SELF_ID))
            assert mine.split()[2:4] == ["myself,slave", master_id]
            assert r.call("CLUSTER", "MYSHARDID").decode() == master_id
            assert f"{SELF_ID} 127.0.0.1:{port}@{port + 10000} myself,slave {master_id} " in (
                tmp_path / "node" / "nodes.conf").read_text()
            assert r.call("READONLY") == "OK"
            eventually(lambda: r.call("GET", "key:7") == b"7", "the replica holds the master's keys")
            assert info_field(r, "replication", "role") == "slave"

            # A replica's soft reset keeps its keys and makes it a lone master.
            assert r.call("CLUSTER", "RESET") == "OK"
            assert info_field(r, "replication", "role") == "master"
            assert r.call("DBSIZE") == 20
            lines = nodes_lines(r)
            assert len(lines) == 1 and lines[0].split()[2:4] == ["myself,master", "-"]
            assert info(r)["cluster_slots_assigned"] == "0"


@contextlib.contextmanager
def a_master_and_a_node_that_knows_it(tmp_path, env=None):
    """A master owning every slot, with key:0 .. key:19, and a node with no
    slots whose nodes.conf names that master (`env` is the node's)."""
    (tmp_path / "master").mkdir()
    master = start_server(tmp_path / "master", CLUSTER)
    try:
        with master.connect() as m:
            master_id = m.call("CLUSTER", "MYID").decode()
            assert m.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
            for i in range(20):
                assert m.call("SET", f"key:{i}", str(i)) == "OK"
        port = free_port()
        (tmp_path / "node").mkdir()
        (tmp_path / "node" / "nodes.conf").write_text(
            f"{SELF_ID} 127.0.0.1:{port}@{port + 10000} myself,master - 0 0 0 connected\n"
            f"{master_id} 127.0.0.1:{master.port}@{master.port + 10000} master - 0 0 0 connected 0-16383\n"
            "vars currentEpoch 0 lastVoteEpoch 0\n")
        node = start_server(tmp_path / "node", CLUSTER, port=port, env=env)
        try:
            yield master, node, master_id
        finally:
            assert node.stop() == 0
    finally:
        assert master.stop() == 0


def syncs_served(master):
    """Full and partial syncs the master has served: one per replica session."""
    with master.connect() as m:
        return int(info_field(m, "stats", "sync_full")) + int(info_field(m, "stats", "sync_partial_ok"))


def test_replicate_during_a_slow_nodes_conf_save_starts_one_session(tmp_path):
    # The failure detector sees the node's new role while the command's save
    # is still held and starts following the master; the command, once saved,
    # must not start a second session (a second sync, and a first session
    # that ends unexplained).
    point = "nodes-conf-saving"
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=point)
    directory = tmp_path / "node"
    with holds.releasing(directory, point) as releaser, \
            a_master_and_a_node_that_knows_it(tmp_path, env) as (master, node, master_id):
        before = syncs_served(master)
        replies = []

        def replicate():
            with node.connect(timeout=scaled(120.0)) as r:  # its answer waits for the held save
                replies.append(r.call("CLUSTER", "REPLICATE", master_id))
        command = threading.Thread(target=replicate, daemon=True)
        with releaser.paused():
            command.start()
            eventually(lambda: holds.held(directory, point), "the command's save is held")
            eventually(lambda: f"Cluster: Replication target is now 127.0.0.1:{master.port} — re-pointing" in node.log(),
                       "the failure detector follows the new view during the save", wait=30.0)
            eventually(lambda: syncs_served(master) == before + 1, "the master serves that session", wait=30.0)
        command.join(timeout=scaled(60.0))
        assert replies == ["OK"]
        with node.connect() as r, master.connect() as m:
            mine = next(line for line in nodes_lines(r) if line.startswith(SELF_ID))
            assert mine.split()[2:4] == ["myself,slave", master_id]
            # A write after the command's answer arrives through the session
            # then running: had the command started one, it would be the second.
            assert m.call("SET", "key:after", "x") == "OK"
            assert r.call("READONLY") == "OK"
            eventually(lambda: r.call("GET", "key:after") == b"x", "the replica applies the master's stream")
        assert syncs_served(master) == before + 1
        assert node.log().count("Replication: Connecting to master ") == 1


def test_replicate_whose_save_fails_says_that_it_replicates_all_the_same(tmp_path):
    with a_master_and_a_node_that_knows_it(tmp_path) as (master, node, master_id):
        before = syncs_served(master)
        # The node talks with its master over the bus from its start, and may
        # be saving what it learnt just now.
        block_nodes_conf_saves(tmp_path / "node")
        with node.connect() as r:
            reply = r.call("CLUSTER", "REPLICATE", master_id)
            assert isinstance(reply, Error), reply
            assert reply.text.startswith("ERR REPLICATE applied in memory but disk save failed: "), reply
            assert reply.text.endswith(f" (replicating from 127.0.0.1:{master.port} all the same)"), reply
            assert r.call("READONLY") == "OK"
            eventually(lambda: r.call("GET", "key:7") == b"7", "the replica holds the master's keys")
            assert syncs_served(master) == before + 1
            (tmp_path / "node" / "nodes.conf.tmp").rmdir()
            assert r.call("CLUSTER", "SAVECONFIG") == "OK"
        assert f"{SELF_ID} 127.0.0.1:{node.port}@{node.port + 10000} myself,slave {master_id} " in (
            tmp_path / "node" / "nodes.conf").read_text()


SAVING = "nodes-conf-saving"
STARTING = "replica-start-switching"


def repointing_lines(node):
    return [line for line in node.log().splitlines() if "Cluster: Replication target is now " in line]


def repointed(node, master_port):
    return sum(line.endswith(f" 127.0.0.1:{master_port} — re-pointing") for line in repointing_lines(node))


def test_a_replicate_whose_save_ends_late_follows_the_master_the_table_names_then(tmp_path):
    # X's REPLICATE of A waits in its save while a REPLICATE of B comes in; the
    # failure detector follows the table meanwhile, to A and then to B. Once
    # the saves go on, neither command may start replication: a start toward
    # A would take a full sync from a master the table (and every peer) no
    # longer names for X, and B would serve another when the detector
    # re-points.
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=f"{SAVING},{STARTING}")
    directory = tmp_path / "node2"  # the rig's third node
    with holds.releasing(directory, SAVING) as saves, holds.releasing(directory, STARTING) as starts, \
            cluster_rig.running(tmp_path, 2) as rig:
        a, b = rig.nodes
        x = rig.add_node(["--threads", "3"], env=env)
        rig.meet_all()
        rig.assign_slots([a, b])
        rig.wait_ok()
        assert (syncs_served(a.server), syncs_served(b.server)) == (0, 0)

        def detector_follows(master):
            holds.release(directory, STARTING)  # the failure detector's start goes on
            return repointed(x, master.port) == 1 and syncs_served(master.server) == 1

        replies = {}

        def replicate(conn, master):
            with conn:
                replies[master.port] = conn.call("CLUSTER", "REPLICATE", master.id)
        with starts.paused():
            with saves.paused():
                first = threading.Thread(target=replicate, args=(x.connect(timeout=scaled(120.0)), a), daemon=True)
                first.start()
                eventually(lambda: holds.held(directory, SAVING), "the first REPLICATE waits in its save")
                eventually(lambda: detector_follows(a), "the failure detector follows A", wait=30.0)
                # Served by another worker: the first one is held in the save.
                second = threading.Thread(target=replicate, args=(a_free_worker(x.server), b), daemon=True)
                second.start()
                eventually(lambda: detector_follows(b), "the failure detector follows B", wait=30.0)
            # Every save goes on now; a start of replication would be held.
            eventually(lambda: len(replies) == 2 or holds.held(directory, STARTING),
                       "both REPLICATEs answer or one starts replication", wait=30.0)
            assert not holds.held(directory, STARTING), "a REPLICATE started replication after its save"
        first.join(timeout=scaled(60.0))
        second.join(timeout=scaled(60.0))
        assert replies == {a.port: "OK", b.port: "OK"}

        for node in rig.nodes:
            eventually(lambda: any(line.startswith(x.id) and line.split()[3] == b.id for line in node.nodes()),
                       f"{node.port} sees X follow B", wait=30.0)
        # B's writes reach X through the session the detector started.
        key = key_in(12000)
        assert b.call("SET", key, "after") == "OK"
        with x.connect() as r:
            assert r.call("READONLY") == "OK"
            eventually(lambda: r.call("GET", key) == b"after", "X applies B's stream")
        assert (syncs_served(a.server), syncs_served(b.server)) == (1, 1)
        assert x.log().count(f"Replication: Connecting to master 127.0.0.1:{a.port}") == 1
        assert repointed(x, b.port) == 1


STALLED = "Cluster: (test) the bus is stalled"
RUNS = "Cluster: (test) the bus runs again"


class BusTicks:
    """The failure detector's ticks one at a time, through the bus control
    file: each tick begins by reading it, and "stall" holds the bus there."""

    def __init__(self, node, control):
        self.node, self.control = node, control

    def stall(self):
        """Returns once the bus waits at the start of a tick."""
        seen = self.node.log().count(STALLED)
        self.control.write_text("stall\n")
        eventually(lambda: self.node.log().count(STALLED) == seen + 1, "the bus stalls")

    def tick(self):
        """Lets the stalled tick run; it has run to its end once the next one stalls."""
        seen = self.node.log().count(RUNS)
        self.control.write_text("")
        eventually(lambda: self.node.log().count(RUNS) == seen + 1, "the bus runs")
        self.stall()


def test_the_failure_detector_leaves_a_start_of_the_named_master_alone(tmp_path):
    # A REPLICATE's start is held after it chose the master and before the
    # node took the replica role. The failure detector, whose view names that
    # master, must take the start for the session and not re-point at every
    # tick (each time a start the starter refuses, and a log line).
    control = tmp_path / "bus-control"
    control.write_text("")
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=STARTING, VELMOR_TEST_BUS_CONTROL=str(control))
    directory = tmp_path / "node"
    with a_master_and_a_node_that_knows_it(tmp_path, env) as (master, node, master_id):
        before = syncs_served(master)
        ticks = BusTicks(node, control)
        # The detector waits at a tick's start: the command's start is the one held.
        ticks.stall()
        replies = []

        def replicate():
            with node.connect(timeout=scaled(60.0)) as r:
                replies.append(r.call("CLUSTER", "REPLICATE", master_id))
        command = threading.Thread(target=replicate, daemon=True)
        try:
            command.start()
            eventually(lambda: holds.held(directory, STARTING), "the command's start is held")
            for _ in range(3):
                ticks.tick()
            assert repointing_lines(node) == []
        finally:
            control.write_text("")
            holds.release(directory, STARTING)
        command.join(timeout=scaled(60.0))
        assert replies == ["OK"]
        with node.connect() as r, master.connect() as m:
            assert m.call("SET", "key:after", "x") == "OK"
            assert r.call("READONLY") == "OK"
            eventually(lambda: r.call("GET", "key:after") == b"x", "the replica applies the master's stream")
        assert syncs_served(master) == before + 1
        assert repointing_lines(node) == []


def stats_row(slot, keys):
    return [slot, [b"key-count", keys, b"cpu-usec", 0, b"network-bytes-in", 0, b"network-bytes-out", 0]]


def test_a_slot_that_still_holds_keys_is_not_given_away(node):
    assert key_slot("axh") == 5
    with node.connect() as c:
        assert c.call("SET", "axh", "1") == "OK"
        assert c.call("CLUSTER", "SETSLOT", "5", "NODE", B_ID) == Error(
            "ERR Can't assign hashslot 5 to a different node while I still hold keys for this hash slot.")
        assert c.call("GET", "axh") == b"1"
        assert c.call("DEL", "axh") == 1
        assert c.call("CLUSTER", "SETSLOT", "5", "NODE", B_ID) == "OK"
        assert c.call("GET", "axh") == Error("MOVED 5 127.0.0.1:1")


def test_a_takeover_whose_save_fails_says_so_and_the_promotion_stands(tmp_path):
    port = free_port()
    directory = tmp_path / "node"
    directory.mkdir()
    (directory / "nodes.conf").write_text(
        f"{SELF_ID} 127.0.0.1:{port}@{port + 10000} myself,slave {B_ID} 0 0 0 connected\n"
        f"{B_ID} 127.0.0.1:1@0 master - 0 0 2 connected 0-16383\n"
        "vars currentEpoch 2 lastVoteEpoch 0\n")
    srv = start_server(directory, [*CLUSTER, "--cluster-node-timeout", "3600000"], port=port)
    try:
        block_nodes_conf_saves(directory)
        with srv.connect() as c:
            reply = c.call("CLUSTER", "FAILOVER", "TAKEOVER")
            assert isinstance(reply, Error), reply
            assert reply.text.startswith("ERR FAILOVER TAKEOVER applied in memory but disk save failed: "), reply
            mine = next(line for line in nodes_lines(c) if line.startswith(SELF_ID)).split()
            assert mine[2:4] == ["myself,master", "-"] and mine[8] == "0-16383"
            assert info_field(c, "replication", "role") == "master"
            (directory / "nodes.conf.tmp").rmdir()
            assert c.call("CLUSTER", "SAVECONFIG") == "OK"
        # A take-over without a vote: the rank it holds comes from its old
        # master (which never won an election), which it names.
        assert (f"{SELF_ID} 127.0.0.1:{port}@{port + 10000} myself,master,grant=0,by=takeover,replaced={B_ID} - "
                in (directory / "nodes.conf").read_text())
    finally:
        assert srv.stop() == 0


def test_slot_stats_counts_the_keys_of_owned_slots(node):
    two, five = key_in(2), key_in(5)
    with node.connect() as c:
        for k in (two, "{" + two + "}x", five):
            assert c.call("SET", k, "v") == "OK"
        # A key past its deadline that expiry has not removed yet counts too.
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        assert c.call("SET", "{" + five + "}gone", "v", "PX", "1") == "OK"
        set_at = server_ms(c)
        eventually(lambda: server_ms(c) > set_at + 1, "the key's deadline passes")
        assert c.call("CLUSTER", "SLOT-STATS", "ORDERBY", "key-count", "LIMIT", "3") == [
            stats_row(2, 2), stats_row(5, 2), stats_row(0, 0)]
        assert c.call("CLUSTER", "SLOT-STATS", "SLOTSRANGE", "8191", "8192") == [stats_row(8191, 0)]
        assert c.call("CLUSTER", "COUNTKEYSINSLOT", "5") == 2
        assert c.call("HELLO", "3")
        assert c.call("CLUSTER", "SLOT-STATS", "SLOTSRANGE", "2", "2") == [stats_row(2, 2)]


def test_without_cluster_mode_the_membership_commands_refuse(server):
    with server.connect() as c:
        for args in (["FLUSHSLOTS"], ["FORGET", B_ID], ["REPLICATE", B_ID], ["SLOT-STATS", "ORDERBY", "key-count"]):
            assert c.call("CLUSTER", *args) == Error("ERR This instance has cluster support disabled"), args


def test_a_hard_reset_inside_a_transaction_logs_its_emptying_after_the_transactions_writes(tmp_path):
    (tmp_path / "node").mkdir()
    srv = start_server(tmp_path / "node", [*CLUSTER, "--aof"])
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
            assert c.call("SET", "before", "1") == "OK"
            assert c.call("MULTI") == "OK"
            assert c.call("SET", "inside", "2") == "QUEUED"
            assert c.call("CLUSTER", "RESET", "HARD") == "QUEUED"
            assert c.call("EXEC") == ["OK", "OK"]
            assert c.call("DBSIZE") == 0
            new_id = c.call("CLUSTER", "MYID").decode()
    finally:
        srv.kill()
    srv = start_server(tmp_path / "node", [*CLUSTER, "--aof"], log_name="second.log", port=srv.port)
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "MYID").decode() == new_id
            assert c.call("DBSIZE") == 0
    finally:
        assert srv.stop() == 0


def test_a_hard_reset_answers_once_its_emptying_is_synced_to_the_log(tmp_path):
    # The reset is acknowledged like any write: killed the moment it answers,
    # the node comes back empty, not with the keys it had before.
    args = [*CLUSTER, "--aof", "--appendfsync", "always"]
    (tmp_path / "node").mkdir()
    srv = start_server(tmp_path / "node", args)
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
            assert c.call("SET", "k", "v") == "OK"
            assert c.call("CLUSTER", "RESET", "HARD") == "OK"
    finally:
        srv.kill()
    srv = start_server(tmp_path / "node", args, log_name="second.log", port=srv.port)
    try:
        with srv.connect() as c:
            assert c.call("DBSIZE") == 0
    finally:
        assert srv.stop() == 0


def test_slot_changes_inside_a_transaction_run_in_place(node):
    with node.connect() as c:
        assert c.call("MULTI") == "OK"
        assert c.call("CLUSTER", "SETSLOT", "5", "MIGRATING", B_ID) == "QUEUED"
        assert c.call("CLUSTER", "SETSLOT", "6", "NODE", B_ID) == "QUEUED"
        assert c.call("CLUSTER", "FLUSHSLOTS") == "QUEUED"
        assert c.call("EXEC") == ["OK", "OK", "OK"]
        lines = {line.split()[0]: line for line in nodes_lines(c)}
        assert lines[B_ID].endswith(" connected 6 8192-16383")
        assert lines[SELF_ID].endswith(f" connected [5->-{B_ID}]")


def test_a_hard_reset_fails_the_transactions_watching_its_keys(server_factory):
    srv = server_factory(*CLUSTER)
    with srv.connect() as watcher, srv.connect() as admin:
        assert admin.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
        assert admin.call("SET", "watched", "1") == "OK"
        assert watcher.call("WATCH", "watched") == "OK"
        assert admin.call("CLUSTER", "RESET", "HARD") == "OK"
        assert watcher.call("MULTI") == "OK"
        assert watcher.call("PING") == "QUEUED"
        assert watcher.call("EXEC") is None


# ---- the write cut -------------------------------------------------------------------------------

def cut_threads(srv):
    names = []
    for task in os.listdir(f"/proc/{srv.proc.pid}/task"):
        try:
            with open(f"/proc/{srv.proc.pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names.count("vm-cluster-cut")


# Answered by a worker whatever holds the command gate.
ALIVE = ("DEBUG", "SLEEP", "0")


def free_worker_connections(srv, want):
    """Connections served by the worker that is not stopped at the
    failpoint: those that answer at once. The server has two workers and
    hands connections out in turn, so about half of them answer."""
    conns = [srv.connect() for _ in range(2 * want + 2)]
    for c in conns:
        c.send(*ALIVE)
    ready = set()
    deadline = time.monotonic() + scaled(5.0)
    while len(ready) < want and time.monotonic() < deadline:
        readable, _, _ = select.select([c.sock for c in conns if c.sock not in ready], [], [], 0.1)
        ready.update(readable)
    free = [c for c in conns if c.sock in ready]
    assert len(free) >= want, "no worker left to serve the test"
    for c in free:
        assert c.read() == "OK"
    return free[:want], [c for c in conns if c not in free[:want]]


@pytest.mark.parametrize("command, answer, after", [
    # The key test sees the write that was in flight: a master with keys
    # refuses a soft reset, and a keyspace with keys refuses FLUSHSLOTS.
    (["CLUSTER", "RESET"], Error("ERR CLUSTER RESET can't be called with master nodes containing keys"), "16384"),
    (["CLUSTER", "FLUSHSLOTS"], Error("ERR DB must be empty to perform CLUSTER FLUSHSLOTS."), "16384"),
    # OK means the write admitted before the slot started migrating is done.
    (["CLUSTER", "SETSLOT", "5", "MIGRATING", B_ID], "OK", "16384"),
])
def test_slot_changes_wait_for_writes_in_flight_without_stopping_their_worker(tmp_path, command, answer, after):
    env = {**os.environ, "VELMOR_TEST_FAILPOINTS": "running-set"}
    srv = start_with_peers(tmp_path / "node", ["--threads", "2"], env=env)
    marker = tmp_path / "node" / "failpoint.running-set.1"
    key = "{axh}in-flight"
    assert key_slot(key) == 5
    writer = srv.connect()
    opened = []
    try:
        writer.send("SET", key, "v")
        eventually(marker.exists, "the write stops at its failpoint, holding its write-gate slot")
        (admin, probe), opened = free_worker_connections(srv, 2)
        opened += [admin, probe]
        admin.send(*command)
        eventually(lambda: cut_threads(srv) == 1, "the cut waits on its own thread")
        # The worker of the waiting command serves its other connections.
        assert probe.call("PING") == "PONG"
        assert probe.call("CLUSTER", "COUNTKEYSINSLOT", "5") == 0
        marker.unlink()
        assert writer.read() == "OK"
        assert admin.read() == answer
        assert info(probe)["cluster_slots_assigned"] == after
        assert probe.call("GET", key) == b"v"
        eventually(lambda: cut_threads(srv) == 0, "the cut's thread ends")
    finally:
        if marker.exists():
            marker.unlink()
        for c in [writer, *opened]:
            c.close()
        assert srv.stop() == 0


def test_giving_a_slot_away_waits_for_a_command_that_runs_alone(tmp_path):
    # FLUSHALL runs alone; stopped at its failpoint it holds the whole command
    # gate. The hand-over of slot 3 must not check for keys beside it.
    env = {**os.environ, "VELMOR_TEST_FAILPOINTS": "running-flushall"}
    srv = start_with_peers(tmp_path / "node", ["--threads", "2"], env=env)
    marker = tmp_path / "node" / "failpoint.running-flushall.1"
    key = key_in(3)
    flusher = srv.connect()
    opened = []
    try:
        assert flusher.call("SET", key, "v") == "OK"
        flusher.send("FLUSHALL")
        eventually(marker.exists, "FLUSHALL stops at its failpoint, holding the gate alone")
        (admin, probe), opened = free_worker_connections(srv, 2)
        opened += [admin, probe]
        admin.send("CLUSTER", "SETSLOT", "3", "NODE", B_ID)
        # Nothing answers SETSLOT while FLUSHALL holds the gate, yet the
        # worker of the waiting command serves its other connections.
        assert probe.call(*ALIVE) == "OK"
        assert admin.read_available(0.2) == b""
        marker.unlink()
        assert flusher.read() == "OK"
        assert admin.read() == "OK"
        owner = next(line for line in nodes_lines(probe) if line.startswith(B_ID))
        assert owner.endswith(" 3 8192-16383")
    finally:
        if marker.exists():
            marker.unlink()
        for c in [flusher, *opened]:
            c.close()
        assert srv.stop() == 0
