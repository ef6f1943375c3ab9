"""Failure detection and failover between real nodes: a silent master is
failed by quorum and serves on when it comes back, CLUSTER FAILOVER hands a
shard to its replica without losing an acknowledged write, a vote is given
only once it is on disk, a new replica counts for WAIT only once its
master's record of it is, and the bus watchdog notices a stalled bus."""
import os
import re
import shutil
import signal
import time
from pathlib import Path

import pytest

import cluster_rig
import holds
import resp_client
from cluster_client import ClusterClient, key_slot
from cluster_nodes import block_nodes_conf_saves
from conftest import eventually, scaled

NODE_TIMEOUT = 1500
# Some of the failovers run with a bus secret: both ends of every bus
# connection then prove it and seal their frames.
SECRET = ["--cluster-bus-secret", "failover-secret"]
THIRD = cluster_rig.SLOTS // 3  # the first master owns slots 0 .. THIRD - 1


def keys_of_first_third(count, prefix="k"):
    keys, i = [], 0
    while len(keys) < count:
        key = f"{prefix}{i}"
        if key_slot(key) < THIRD:
            keys.append(key)
        i += 1
    return keys


def line_of(node, node_id):
    return next((line for line in node.nodes() if line.startswith(node_id)), "")


def flags_of(node, node_id):
    line = line_of(node, node_id)
    return line.split()[2].split(",") if line else []


def three_masters_and(rig, replica_of_first=False):
    a, b, c, d = rig.nodes
    rig.assign_slots([a, b, c])
    rig.meet_all()
    if replica_of_first:
        rig.replicate(d, a)
        eventually(lambda: a.info().get("cluster_state") == "ok" and
                   "connected_slaves:1" in a.call("INFO", "replication").decode(), "the replica follows its master",
                   wait=30.0)
        # Synced, not only connected: a replica still loading its master's
        # data rightly does not stand for election. Once it has synced it is
        # in step and may, whatever it has read since.
        eventually(lambda: "master_link_status:up" in d.call("INFO", "replication").decode(),
                   "the replica's link is up", wait=30.0)
        # The master learns the new role from the replica's heartbeats; until
        # then it refuses the replica's manual failover.
        eventually(lambda: line_of(a, d.id).split()[2:4] == ["slave", a.id], "the master knows its replica",
                   wait=30.0)
    rig.wait_ok()
    return a, b, c, d


# cluster-require-full-coverage: the cluster_state a healthy master reports
# while another master's slots are down, its answer to a key of its own and
# to one of the failed master's (the slot's owner is still that master).
DOWN = "CLUSTERDOWN The cluster is down"
COVERAGE = {"yes": ("fail", DOWN, lambda slot, port: DOWN),
            "no": ("ok", "OK", lambda slot, port: f"MOVED {slot} 127.0.0.1:{port}")}


@pytest.mark.parametrize("coverage", COVERAGE)
def test_silent_master_is_failed_by_quorum_then_serves_on(tmp_path, coverage):
    state, answer, elsewhere = COVERAGE[coverage]
    args = ["--cluster-require-full-coverage", coverage]
    with cluster_rig.running(tmp_path, 4, node_timeout=NODE_TIMEOUT, extra_args=args) as rig:
        a, b, c, d = three_masters_and(rig)
        key = keys_of_first_third(1)[0]
        # A key of the silent master's slots.
        of_c = next(k for k in (f"c{i}" for i in range(1000)) if key_slot(k) >= 2 * THIRD)
        pid = c.server.proc.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            eventually(lambda: any(f"Cluster: Node {c.id} marked FAIL by quorum" in n.log() for n in (a, b, d)),
                       "the masters agree that the silent one failed")
            for n in (a, b, d):
                eventually(lambda n=n: flags_of(n, c.id) == ["master", "fail"], f"{n.port} shows the master failed")
                eventually(lambda n=n: n.info()["cluster_state"] == state, f"{n.port} says the cluster is {state}")
            # A key of a healthy master: refused too while every slot must be
            # served, served without that.
            assert str(a.call("SET", key, "v")) == answer
            assert str(a.call("GET", of_c)) == elsewhere(key_slot(of_c), c.port)
        finally:
            os.kill(pid, signal.SIGCONT)
        # Nobody can take its slots over, so it keeps them and serves on.
        eventually(lambda: "so it serves on" in c.log(), "the failed master learns of the verdict")
        rig.wait_ok(wait=15.0)
        assert a.call("SET", key, "v") == "OK"


def test_manual_failover_keeps_every_acknowledged_write(tmp_path):
    with cluster_rig.running(tmp_path, 4, node_timeout=NODE_TIMEOUT, extra_args=SECRET) as rig:
        a, b, c, d = three_masters_and(rig, replica_of_first=True)
        assert str(a.call("CLUSTER", "FAILOVER")) == "ERR You should send CLUSTER FAILOVER to a replica"
        for args, error in ((("NOW",), "ERR syntax: CLUSTER FAILOVER [FORCE | TAKEOVER]"),
                            (("FORCE", "TAKEOVER"), "ERR wrong number of arguments for 'cluster|failover' command")):
            assert str(d.call("CLUSTER", "FAILOVER", *args)) == error

        keys = keys_of_first_third(200)
        with a.connect() as conn:
            for i, key in enumerate(keys):
                assert conn.call("SET", key, str(i)) == "OK"
            assert conn.call("WAIT", "1", "5000") == 1

        assert d.call("CLUSTER", "FAILOVER") == "OK"
        eventually(lambda: f"Cluster: Manual failover requested by {d.id} — writes paused, replica must reach offset"
                   in a.log(), "the master pauses for its replica", wait=30.0)
        eventually(lambda: f"Cluster: Slots of this shard are now owned by {d.id} — following it as a replica"
                   in a.log(), "the old master follows the new one", wait=30.0)
        eventually(lambda: flags_of(d, d.id) == ["myself", "master"], "the replica is master", wait=30.0)
        eventually(lambda: all(flags_of(n, a.id) == ["slave"] for n in (b, c, d)),
                   "everyone sees the old master follow", wait=30.0)
        with d.connect() as conn:
            for i, key in enumerate(keys):
                assert conn.call("GET", key) == str(i).encode(), key
        rig.wait_ok()


def test_takeover_promotes_before_it_answers(tmp_path):
    with cluster_rig.running(tmp_path, 4, node_timeout=NODE_TIMEOUT) as rig:
        a, b, c, d = three_masters_and(rig, replica_of_first=True)
        # The masters started on one config epoch and move apart as their
        # heartbeats meet: the epoch to beat is known once they all differ.
        eventually(lambda: all(len({int(line.split()[6]) for line in n.nodes() if "master" in line.split()[2]}) == 3
                               for n in rig.nodes), "the masters' config epochs are settled")
        highest = max(int(line.split()[6]) for line in d.nodes())
        assert d.call("CLUSTER", "FAILOVER", "takeover") == "OK"
        mine = line_of(d, d.id).split()
        assert mine[2] == "myself,master" and int(mine[6]) == highest + 1
        assert mine[8] == f"0-{THIRD - 1}"
        assert "role:master" in d.call("INFO", "replication").decode()
        eventually(lambda: flags_of(a, a.id) == ["myself", "slave"], "the old master follows the new one")
        rig.wait_ok()


def test_a_replica_that_has_just_synced_stands_when_its_master_dies(tmp_path):
    # Every node holds its replica stream at the start, synced but with
    # nothing read since: a master lost then leaves a replica that knows how
    # old its data is, and stands. Every hold a node reaches is let go, not
    # the first by number: a second session (a reconnect) reaches it again.
    point = "replica-streaming"
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=point)
    with cluster_rig.running(tmp_path, 4, node_timeout=NODE_TIMEOUT, extra_args=SECRET, env=env) as rig, \
            holds.releasing(rig.nodes[3].server.dir, point), \
            holds.releasing(rig.nodes[0].server.dir, point) as master_holds:
        a, b, c, d = three_masters_and(rig, replica_of_first=True)

        # The replica takes over; the old master follows it and has just synced.
        with master_holds.paused():
            assert d.call("CLUSTER", "FAILOVER") == "OK"
            eventually(lambda: holds.held(a.server.dir, point), "the old master has synced with the new one",
                       wait=30.0)
            d.server.kill()
        eventually(lambda: any("Cluster: Starting election for epoch" in line and d.id in line
                               for line in a.log().splitlines()), "the old master stands", wait=30.0)
        eventually(lambda: flags_of(a, a.id) == ["myself", "master"], "the old master is master again", wait=30.0)
        assert "has not been in step with its master" not in a.log()


def test_no_vote_leaves_a_master_before_it_is_saved(tmp_path):
    with cluster_rig.running(tmp_path, 4, node_timeout=NODE_TIMEOUT) as rig:
        a, b, c, d = three_masters_and(rig, replica_of_first=True)
        # C cannot write its nodes.conf any more.
        blocker = block_nodes_conf_saves(Path(c.server.dir))
        a.server.kill()

        started = eventually(lambda: [line for line in d.log().splitlines()
                                      if "Cluster: Starting election for epoch" in line and a.id in line],
                             "the replica stands", wait=30.0)
        epoch = started[0].split("epoch ")[1].split()[0]
        eventually(lambda: f"Cluster: Not voting for {d.id} at epoch {epoch}: could not save the cluster config: "
                   in c.log(), "the master that cannot save does not vote", wait=30.0)
        eventually(lambda: f"Cluster: Election at epoch {epoch} timed out with 1 of 2 votes — abandoning" in d.log(),
                   "one vote is not a quorum", wait=30.0)
        assert flags_of(b, d.id) == ["slave"]

        shutil.rmtree(blocker)
        eventually(lambda: "(2 votes, quorum 2)" in d.log(), "the next election is won", wait=30.0)
        eventually(lambda: flags_of(d, d.id) == ["myself", "master"], "the replica is master", wait=30.0)

        # The old master comes back on its directory and follows the new owner.
        a.restart()
        eventually(lambda: flags_of(a, a.id) == ["myself", "slave"] and line_of(a, a.id).split()[3] == d.id,
                   "the old master follows the new one", wait=30.0)
        assert not any(line.startswith(a.id) and len(line.split()) > 8 for line in d.nodes()), "it owns no slot"


def test_watchdog_sees_a_stalled_bus_while_clients_are_served(tmp_path):
    control = tmp_path / "bus-control"
    control.write_text("")
    env = dict(os.environ, VELMOR_TEST_BUS_CONTROL=str(control))
    with cluster_rig.running(tmp_path, 1, node_timeout=NODE_TIMEOUT, env=env) as rig:
        node = rig.nodes[0]
        rig.assign_slots([node])
        rig.wait_ok()

        def times(line):
            return node.log().count(line)

        # The watchdog measures from the bus's last tick, and a bus stalled at
        # its very first one has none. A stall let go is followed by a tick.
        control.write_text("stall\n")
        eventually(lambda: times("Cluster: (test) the bus is stalled") == 1, "the bus stalls")
        # Every tick from here on reads the file after it is emptied.
        let_go = time.monotonic()
        control.write_text("")
        eventually(lambda: times("Cluster: (test) the bus runs again") == 1, "the bus has ticked")

        control.write_text("stall\n")
        eventually(lambda: times("Cluster: (test) the bus is stalled") == 2, "the bus stalls")
        assert node.call("PING") == "PONG"
        warned = eventually(lambda: [line for line in node.log().splitlines() if "The cluster bus has not run for" in line],
                            "the watchdog warns", wait=30.0)
        # The silence it reports passes the watchdog's limit of 10 s, and is no
        # longer than the time since the bus last ran: after the first stall was
        # let go. How far past the limit depends on when the watchdog looked.
        silent_s = int(re.search(r"has not run for (\d+) s: ", warned[0]).group(1))
        assert 10 <= silent_s <= time.monotonic() - let_go, warned[0]
        assert node.call("SET", "k", "v") == "OK"
        control.write_text("")
        eventually(lambda: times("Cluster: (test) the bus runs again") == 2, "the bus runs again")
        eventually(lambda: "Cluster: The cluster bus is running again" in node.log(), "the watchdog sees it run")
        assert len([l for l in node.log().splitlines() if "has not run for" in l]) == 1


def test_a_client_posing_as_replicas_leaves_a_lost_dataset_fenced(tmp_path):
    """A master back without its dataset waits for its replicas to say they
    hold nothing of it. A client allowed to ask for a sync that says so from
    the address of no replica is not counted, however often it asks: the real
    replica, which holds the keys, is still told and takes over with them,
    instead of loading the empty dataset over them."""
    # A node timeout long enough that the held replica is not failed (a
    # failed replica lifts the fence on its own) while the client asks.
    with cluster_rig.running(tmp_path, 4, node_timeout=15000) as rig:
        a, b, c, d = three_masters_and(rig, replica_of_first=True)
        keys = keys_of_first_third(20)
        for key in keys:
            assert a.call("SET", key, "v") == "OK"
        eventually(lambda: d.call("DBSIZE") == len(keys), "the replica holds the keys")
        os.kill(d.server.proc.pid, signal.SIGSTOP)
        try:
            a.server.kill()
            a.restart()
            eventually(lambda: "Cluster: This master came back without its dataset (0 keys loaded" in a.log(),
                       "the master is fenced")
            told = b"+LOSTDATA " + a.id.encode() + b"\r\n"
            waiting = b"-LOSTDATA this master lost its dataset and waits for its other replicas\r\n"
            for port in (d.port + 1, d.port + 2):
                poser = a.server.connect()
                assert poser.call("REPLCONF", "listening-port", str(port)) == "OK"
                assert poser.call("REPLCONF", "capa", "lost-data") == "OK"
                assert poser.call_raw("PSYNC", "?", "-1") == told
                for _ in range(3):
                    assert poser.call_raw("PSYNC", "?", "-1") == waiting
                poser.close()
            assert "not counted" in a.log()
            assert "Lost-dataset fence lifted" not in a.log()
        finally:
            os.kill(d.server.proc.pid, signal.SIGCONT)
        eventually(lambda: flags_of(d, d.id) == ["myself", "master"], "the replica holding the keys takes over",
                   wait=30.0)
        assert d.call("DBSIZE") == len(keys)


SAVING = "nodes-conf-saving"


def link_up_to(node, master):
    text = node.call("INFO", "replication").decode()
    return f"master_port:{master.port}\r\n" in text and "master_link_status:up" in text


@pytest.mark.parametrize("killed", ["before its record is saved", "once its record is saved"])
def test_a_master_killed_right_after_a_replica_attached_loses_no_acknowledged_write(tmp_path, killed):
    """A master counts a new replica for WAIT only once its own record of the
    replica would come back after a crash. While the master's nodes.conf
    saves are held, the replica attaches and holds every key, and WAIT does
    not count it; a kill -9 then loses nothing WAIT acknowledged. Once the
    record is saved WAIT counts the replica, and the master, back without its
    dataset (it has only an older snapshot), waits for that replica to take
    over with the keys instead of serving the snapshot for the replica to
    load over them."""
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=SAVING)
    # The rig's first node is the master: its saves go on at once from its
    # start, but for those held on purpose.
    with cluster_rig.running(tmp_path, 0, node_timeout=5000) as rig, \
            holds.releasing(tmp_path / "node0", SAVING) as saves:
        a = rig.add_node(env=env)
        b, c, d = rig.add_node(), rig.add_node(), rig.add_node()
        rig.assign_slots([a, b, c])
        rig.meet_all()
        rig.wait_ok(wait=30.0)
        older = keys_of_first_third(300, "older")
        keys = keys_of_first_third(100)
        with a.connect() as conn:
            for key in older:
                assert conn.call("SET", key, "old") == "OK"
            assert conn.call("SAVE") == "OK"
        with saves.paused():
            rig.replicate(d, a)
            eventually(lambda: link_up_to(d, a), "the replica's link is up", wait=30.0)
            eventually(lambda: line_of(a, d.id).split()[2:4] == ["slave", a.id], "the master knows its replica",
                       wait=30.0)
            with a.connect() as conn:
                for key in keys:
                    assert conn.call("SET", key, key) == "OK"
                eventually(lambda: d.call("DBSIZE") == len(older) + len(keys), "the replica holds every key")
                assert conn.call("WAIT", "1", "300") == 0
            if killed == "before its record is saved":
                a.server.kill()
        acknowledged = []
        if killed == "once its record is saved":
            with a.connect() as conn:
                assert conn.call("WAIT", "1", str(int(scaled(5.0) * 1000))) == 1
            acknowledged = keys
            a.server.kill()
        a.restart(env=dict(os.environ))

        def served():
            try:
                with ClusterClient("127.0.0.1", b.port) as client:
                    return all(client.call("GET", key) == key.encode() for key in acknowledged)
            except (OSError, RuntimeError, resp_client.Error):
                return False
        eventually(served, "every acknowledged write is served", wait=60.0)
        rig.wait_ok(wait=60.0)
