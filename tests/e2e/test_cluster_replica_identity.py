"""A cluster replica is known to its master by the node id it proves on its
replication link (CLUSTER PEERNONCE / PEERPROOF, the proof nodes give each
other), never by the address its connection comes from. A replica that
announces another address or port (a container, NAT) counts for WAIT and
min-replicas-to-write as soon as its master's record of it is on disk, with a
bus secret or without one; a connection that claims a replica's id without
its proof, or proves the id of a node that does not follow this master, is
served and never counted.

Without a bus secret the proof's key is the one the master hands each node in
the PINGs it sends to the bus address its node table holds for that node's
id: what a bus without a secret believes, and nothing more."""
import os
import pathlib
import sys

import pytest

import cluster_rig
from cluster_shards import SECRET
from conftest import eventually, free_port, scaled
from node_proof import proof

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
from fake_replica import FakeReplica  # noqa: E402

NODE_TIMEOUT = 2000
UNPROVEN = "proved no cluster node id on its link"


def addresses():
    """How the replica is reached, by name: the arguments of its node."""
    return {
        "an announced ip": dict(bind="0.0.0.0", extra_args=["--cluster-announce-ip", "127.0.0.2"]),
        "an announced port": dict(extra_args=["--cluster-announce-port", str(free_port())]),
        "its own address": {},
    }


def wait_ms(seconds):
    return str(int(scaled(seconds) * 1000))


def master_and_replica(rig, replica_args):
    m = rig.add_node()
    r = rig.add_node(**replica_args)
    assert m.call("CLUSTER", "ADDSLOTSRANGE", "0", str(cluster_rig.SLOTS - 1)) == "OK"
    rig.meet_all()
    rig.replicate(r, m)
    cluster_rig.following(r)
    eventually(lambda: any(line.startswith(r.id) and f" slave {m.id} " in line for line in m.nodes()),
               "the master knows its replica")
    return m, r


@pytest.mark.parametrize("bus", ["with a secret", "open"])
@pytest.mark.parametrize("address", list(addresses()))
def test_a_replica_counts_for_wait_whatever_address_it_announces(tmp_path, address, bus):
    args = SECRET if bus == "with a secret" else []
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=args) as rig:
        m, r = master_and_replica(rig, addresses()[address])
        with m.connect() as c:
            assert c.call("SET", "k", "v") == "OK"
            assert c.call("WAIT", "1", wait_ms(10.0)) == 1
            assert c.call("CONFIG", "SET", "min-replicas-to-write", "1") == "OK"
            assert c.call("SET", "k", "w") == "OK"
            assert c.call("WAIT", "1", wait_ms(10.0)) == 1
        assert UNPROVEN not in m.log()
        with r.connect() as c:
            assert c.call("READONLY") == "OK"
            assert c.call("GET", "k") == b"w"


def test_a_replica_that_claims_an_id_not_its_own_is_not_counted(tmp_path):
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=SECRET) as rig:
        m, r = master_and_replica(rig, {})
        x = rig.add_node()  # a master of no slot: no replica of m
        assert m.call("CLUSTER", "MEET", "127.0.0.1", str(x.port)) == "OK"
        eventually(lambda: any(line.startswith(x.id) for line in m.nodes()), "the master knows the other node")

        # From the replica's own address and port, naming its id, without
        # the secret its proof needs.
        claims_r = FakeReplica(m.port, listening_port=r.port)
        nonce = claims_r.call("CLUSTER", "PEERNONCE")[1:].split(b" ")[0].decode()
        assert claims_r.call("CLUSTER", "PEERPROOF", r.id, m.id, "0" * 64) == \
            f"-ERR the proof of node {r.id} does not hold".encode()
        assert claims_r.psync().startswith(b"+FULLRESYNC ")
        # Proving an id it can prove (this test holds the secret) that is no
        # replica of this master.
        proves_x = FakeReplica(m.port, listening_port=r.port)
        nonce = proves_x.call("CLUSTER", "PEERNONCE")[1:].split(b" ")[0].decode()
        assert proves_x.call("CLUSTER", "PEERPROOF", x.id, m.id, proof("s", nonce, x.id, m.id)) == b"+OK"
        assert proves_x.psync().startswith(b"+FULLRESYNC ")
        with claims_r, proves_x, m.connect() as c:
            assert c.call("SET", "k", "v") == "OK"
            # Both say they hold everything, and more.
            for poser in (claims_r, proves_x):
                poser.ack(10 ** 12)
            assert c.call("WAIT", "3", wait_ms(1.0)) == 1, "the replica alone"
            assert c.call("CONFIG", "SET", "min-replicas-to-write", "2") == "OK"
            assert str(c.call("SET", "k", "w")) == "NOREPLICAS Not enough good replicas to write."
        assert UNPROVEN in m.log()


def test_while_nodes_conf_cannot_be_saved_the_disk_is_named_and_the_failure_told_once(tmp_path):
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT) as rig:
        m, r = rig.add_node(), rig.add_node()
        assert m.call("CLUSTER", "ADDSLOTSRANGE", "0", str(cluster_rig.SLOTS - 1)) == "OK"
        rig.meet_all()
        eventually(lambda: any(line.startswith(m.id) for line in r.nodes()), "the replica knows the master")
        # A directory where the master's save writes its temporary file: every
        # save fails from now on, as on a full disk.
        blocker = pathlib.Path(m.server.dir) / "nodes.conf.tmp"

        def blocked():
            # A save under way has its temporary file there for a moment.
            try:
                blocker.mkdir()
            except FileExistsError:
                return False
            return True
        eventually(blocked, "the saves' temporary name is taken by a directory")
        assert r.call("CLUSTER", "REPLICATE", m.id) == "OK"
        eventually(lambda: "Serving replica " in m.log(), "the master serves its replica", wait=30.0)
        [line] = [line for line in m.log().splitlines() if "Serving replica " in line]
        assert "before this master's record of it is on disk (nodes.conf cannot be saved: " in line, line
        # Saves are asked for at every heartbeat meanwhile.
        received = int(m.info()["cluster_stats_messages_received"])
        eventually(lambda: int(m.info()["cluster_stats_messages_received"]) >= received + 10,
                   "ten more heartbeats, each asking for a save")
        assert m.log().count("could not save the cluster config file") == 1
        with m.connect() as c:
            assert c.call("SET", "k", "v") == "OK"
            assert c.call("WAIT", "1", wait_ms(0.3)) == 0, "no record of it would survive a crash"
        blocker.rmdir()
        eventually(lambda: "Cluster: nodes.conf is saved again" in m.log(), "the saves succeed again")
        with m.connect() as c:
            assert c.call("WAIT", "1", wait_ms(10.0)) == 1
