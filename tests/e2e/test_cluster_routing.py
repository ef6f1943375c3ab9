"""Cluster routing beyond the single command: shard subscriptions, a
transaction whose slots move between its routing and its run, the test hook
that holds a routed command, and the announced identity CONFIG SET changes."""
import os

import pytest

import resp_client
from cluster_client import key_slot
from cluster_nodes import A_ID, B_ID, CLUSTER, hand_written_nodes, info, three_nodes  # noqa: F401 (fixture)
from conftest import eventually, scaled, start_server

Error = resp_client.Error

# Channel names and keys by the slot they hash to: A owns 0-8191, B the rest.
ON_A = next(k for k in (f"ch{i}" for i in range(100)) if 5 != key_slot(k) < 8192)
ON_B = "{user7}.ch"  # slot 16236
MIGRATING = "axh"    # slot 5
assert key_slot(ON_B) == 16236 and key_slot(MIGRATING) == 5


def subscribed(channel, count=1):
    return [b"ssubscribe", channel.encode(), count]


def test_shard_subscriptions_go_to_the_slots_owner(three_nodes):
    a, b, c = three_nodes["a"], three_nodes["b"], three_nodes["c"]
    moved_to_b = Error(f"MOVED 16236 127.0.0.1:{b.port}")
    cases = [
        # (node, command, the frames it answers)
        (a, ("SSUBSCRIBE", ON_B), [moved_to_b]),
        (a, ("SSUBSCRIBE", ON_A, ON_B), [Error("CROSSSLOT Keys in request don't hash to the same slot")]),
        (b, ("SSUBSCRIBE", ON_B, "{user7}.other"), [subscribed(ON_B), subscribed("{user7}.other", 2)]),
        (a, ("SSUBSCRIBE", ON_A), [subscribed(ON_A)]),
        # A replica serves its master's shard channels without READONLY.
        (c, ("SSUBSCRIBE", ON_A), [subscribed(ON_A)]),
        (c, ("SSUBSCRIBE", ON_B), [moved_to_b]),
        # Leaving a channel is never redirected.
        (a, ("SUNSUBSCRIBE", ON_B), [[b"sunsubscribe", ON_B.encode(), 0]]),
        # Publishing is routed by the channel like a key.
        (a, ("SPUBLISH", ON_B, "m"), [moved_to_b]),
    ]
    for node, command, frames in cases:
        with node.connect() as conn:
            conn.send(*command)
            assert [conn.read() for _ in frames] == frames, (node.port, command)
            if command[0] == "SSUBSCRIBE" and not isinstance(frames[0], Error):
                # Subscribed for real: a message published on that node arrives.
                with node.connect() as pub:
                    assert pub.call("READONLY") == "OK"
                    assert pub.call("SPUBLISH", command[1], "hello") == 1
                assert conn.read() == [b"smessage", command[1].encode(), b"hello"]
            else:
                # A refused subscription leaves the connection out of
                # subscriber mode.
                assert conn.call("GET", "{user7}") in (moved_to_b, None)


def test_shard_subscriptions_to_a_migrating_slot(three_nodes):
    a, b = three_nodes["a"], three_nodes["b"]
    with a.connect() as ca, b.connect() as cb:
        assert ca.call("CLUSTER", "SETSLOT", "5", "MIGRATING", B_ID) == "OK"
        assert cb.call("CLUSTER", "SETSLOT", "5", "IMPORTING", A_ID) == "OK"
        # No channel counts as a key held here: the source asks the client to
        # try the target, which sends it back to the owner, ASKING or not.
        assert ca.call("SSUBSCRIBE", MIGRATING) == Error(f"ASK 5 127.0.0.1:{b.port}")
        assert cb.call("SSUBSCRIBE", MIGRATING) == Error(f"MOVED 5 127.0.0.1:{a.port}")
        assert cb.call("ASKING") == "OK"
        assert cb.call("SSUBSCRIBE", MIGRATING) == Error(f"MOVED 5 127.0.0.1:{a.port}")
        # Nothing was subscribed by the refusals: both still answer as usual.
        assert ca.call("PING") == "PONG" and cb.call("PING") == "PONG"


def test_a_shard_subscription_queued_in_a_transaction_is_routed_when_it_runs(three_nodes):
    b = three_nodes["b"]
    with three_nodes["a"].connect() as ca:
        assert ca.call("MULTI") == "OK"
        assert ca.call("SSUBSCRIBE", ON_B) == "QUEUED"
        assert ca.call("EXEC") == [Error(f"MOVED 16236 127.0.0.1:{b.port}")]
        assert ca.call("PING") == "PONG"


def test_exec_takes_the_one_shot_asking_flag(three_nodes):
    a, b = three_nodes["a"], three_nodes["b"]
    with a.connect() as ca, b.connect() as cb:
        assert ca.call("CLUSTER", "SETSLOT", "5", "MIGRATING", B_ID) == "OK"
        assert cb.call("CLUSTER", "SETSLOT", "5", "IMPORTING", A_ID) == "OK"
        moved = Error(f"MOVED 5 127.0.0.1:{a.port}")
        assert cb.call("ASKING") == "OK"
        assert cb.call("MULTI") == "OK"
        assert cb.call("PING") == "QUEUED"
        assert cb.call("EXEC") == ["PONG"]
        # The flag went with EXEC: the next command is not asked.
        assert cb.call("GET", MIGRATING) == moved
        # A command queued takes it too, and routes as asked.
        assert cb.call("ASKING") == "OK"
        assert cb.call("MULTI") == "OK"
        assert cb.call("GET", MIGRATING) == "QUEUED"
        assert cb.call("DISCARD") == "OK"
        assert cb.call("GET", MIGRATING) == moved


STALLED = "stallkey"


class HeldNode:
    """A node owning every slot whose commands naming STALLED wait, once
    routed, at the failpoint "routed" until the test lets them go. Two
    workers: connections go to them in turn, so every second connection is
    served while the first one's worker waits."""

    def __init__(self, tmp_path):
        self.dir = tmp_path / "held"
        self.dir.mkdir()
        env = dict(os.environ, VELMOR_TEST_STALL_KEYS=f",{STALLED},,other,", VELMOR_TEST_FAILPOINTS="routed")
        self.srv = start_server(self.dir, [*CLUSTER, "--threads", "2"], env=env)
        self.hits = 0
        with self.srv.connect() as c:
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"

    def marker(self):
        return os.path.join(str(self.dir), f"failpoint.routed.{self.hits + 1}")

    def wait_held(self):
        eventually(lambda: os.path.exists(self.marker()), "a command held at the routed failpoint")

    def release(self):
        os.unlink(self.marker())
        self.hits += 1

    def other_worker(self):
        """A connection served by a worker other than the held one."""
        for _ in range(4):
            conn = self.srv.connect(timeout=scaled(1.0))
            try:
                if conn.call("PING") == "PONG":
                    return conn
            except OSError:
                pass
            conn.close()
        raise AssertionError("no connection on a free worker")


@pytest.fixture
def held_node(tmp_path):
    node = HeldNode(tmp_path)
    yield node
    for name in os.listdir(node.dir):
        if name.startswith("failpoint."):
            os.unlink(os.path.join(node.dir, name))
    assert node.srv.stop() == 0, node.srv.log()[-4000:]


SLOT = key_slot(STALLED)


def test_a_transaction_whose_slot_went_away_after_routing_is_refused_whole(held_node):
    with held_node.srv.connect() as held:
        assert held.call("SET", "{%s}seen" % STALLED, "1") == "OK"
        assert held.call("MULTI") == "OK"
        assert held.call("SET", STALLED, "v") == "QUEUED"
        assert held.call("INCR", "{%s}seen" % STALLED) == "QUEUED"
        held.send("EXEC")
        held_node.wait_held()
        with held_node.other_worker() as other:
            assert other.call("CLUSTER", "DELSLOTS", str(SLOT)) == "OK"
            held_node.release()
            # Routed again inside the gate: nothing of the queue ran.
            assert held.read() == Error(f"CLUSTERDOWN Hash slot {SLOT} is not served")
            # (Reads of the held key itself would be held too: look around it.)
            assert other.call("DBSIZE") == 1
            assert other.call("CLUSTER", "ADDSLOTS", str(SLOT)) == "OK"
            assert other.call("GET", "{%s}seen" % STALLED) == b"1"
        # The transaction is over: the connection is out of MULTI.
        assert held.call("EXEC") == Error("ERR EXEC without MULTI")


def test_a_transaction_routed_while_its_slots_stayed_runs(held_node):
    with held_node.srv.connect() as held:
        assert held.call("MULTI") == "OK"
        assert held.call("SET", STALLED, "v") == "QUEUED"
        held.send("EXEC")
        held_node.wait_held()
        with held_node.other_worker() as other:
            # A slot command moves the routing generation without moving
            # this transaction's slot: routed again, it still runs here.
            assert other.call("CLUSTER", "SETSLOT", str(SLOT), "STABLE") == "OK"
            held_node.release()
            assert held.read() == ["OK"]
            assert other.call("DBSIZE") == 1


def test_a_write_held_after_routing_is_routed_again_when_its_slot_went_away(held_node):
    with held_node.srv.connect() as held:
        held.send("SET", STALLED, "v")
        held_node.wait_held()
        with held_node.other_worker() as other:
            assert other.call("CLUSTER", "DELSLOTS", str(SLOT)) == "OK"
            held_node.release()
            assert held.read() == Error(f"CLUSTERDOWN Hash slot {SLOT} is not served")
            # Only listed keys, byte for byte, are held: " stallkey" runs at once.
            assert other.call("CLUSTER", "ADDSLOTS", str(SLOT)) == "OK"
        assert held.call("SET", " " + STALLED, "v") == "OK"
        assert held.call("DBSIZE") == 1
        assert not os.path.exists(held_node.marker())


def test_config_set_of_the_announced_identity_reaches_the_topology_replies(server_factory):
    srv = server_factory(*CLUSTER)
    with srv.connect() as c:
        my_id = c.call("CLUSTER", "MYID").decode()
        assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
        assert c.call("CONFIG", "SET", "cluster-announce-hostname", "node-a.example") == "OK"
        assert c.call("CONFIG", "SET", "cluster-announce-client-port", "7001") == "OK"
        assert c.call("CONFIG", "GET", "cluster-announce-hostname") == [b"cluster-announce-hostname", b"node-a.example"]

        line = c.call("CLUSTER", "NODES").decode().split("\n")[0]
        assert line.startswith(f"{my_id} 127.0.0.1:7001@{srv.port + 10000},node-a.example myself,master "), line
        [[first, last, master]] = c.call("CLUSTER", "SLOTS")
        assert (first, last) == (0, 16383)
        assert master[:3] == [b"127.0.0.1", 7001, my_id.encode()]
        assert master[3] == [b"hostname", b"node-a.example"]
        [shard] = c.call("CLUSTER", "SHARDS")
        node = dict(zip(shard[3][0][::2], shard[3][0][1::2]))
        assert (node[b"port"], node[b"hostname"], node[b"endpoint"]) == (7001, b"node-a.example", b"127.0.0.1")

        # The preferred endpoint decides what clients are told to connect to.
        assert c.call("CONFIG", "SET", "cluster-preferred-endpoint-type", "hostname") == "OK"
        assert c.call("CLUSTER", "SLOTS")[0][2][:2] == [b"node-a.example", 7001]
        assert dict(zip(*[iter(c.call("CLUSTER", "SHARDS")[0][3][0])] * 2))[b"endpoint"] == b"node-a.example"
        assert c.call("CONFIG", "SET", "cluster-preferred-endpoint-type", "unknown-endpoint") == "OK"
        assert c.call("CLUSTER", "SLOTS")[0][2][:2] == [None, 7001]
        assert c.call("CONFIG", "GET", "cluster-preferred-endpoint-type")[1] == b"unknown-endpoint"

        assert c.call("CONFIG", "SET", "cluster-replica-validity-factor", "3") == "OK"
        assert c.call("CONFIG", "GET", "cluster-replica-validity-factor")[1] == b"3"
        refusals = [
            ("cluster-announce-hostname", "a_b"),
            ("cluster-announce-client-port", "65536"),
            ("cluster-preferred-endpoint-type", "dns"),
            ("cluster-replica-validity-factor", "-1"),
        ]
        for name, value in refusals:
            assert isinstance(c.call("CONFIG", "SET", name, value), Error), name
        assert c.call("CLUSTER", "NODES").decode().split(" ")[1] == f"127.0.0.1:7001@{srv.port + 10000},node-a.example"
        # The hostname is written to nodes.conf at once.
        eventually(lambda: "node-a.example" in (srv_path(srv) / "nodes.conf").read_text(), "nodes.conf names the host")


def srv_path(srv):
    from pathlib import Path
    return Path(srv.dir)
