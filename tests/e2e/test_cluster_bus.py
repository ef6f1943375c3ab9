"""The cluster bus between real nodes: meeting, heartbeats and gossip until
every node knows every other and serves, the bus port's protocol checks, the
shared secret, and PUBLISH reaching subscribers on other nodes."""
import re
import socket

import cluster_rig
from conftest import eventually, free_port, scaled


def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)


def bus_frame(*elements):
    """A bus frame; an element given as ("raw", bytes) is a nested array."""
    out = b"*%d\r\n" % len(elements)
    for e in elements:
        out += e[1] if isinstance(e, tuple) else bulk(e)
    return out


def read_closed(sock, wait=5.0):
    """Reads until the peer closes; the bytes it sent before."""
    sock.settimeout(scaled(wait))
    got = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return got
        got += chunk


def epochs(node):
    """Config epoch of every node in `node`'s view, by id."""
    return {line.split()[0]: int(line.split()[6]) for line in node.nodes()}


def test_four_masters_meet_gossip_and_serve(tmp_path):
    with cluster_rig.running(tmp_path, 4) as rig:
        a, b, c, d = rig.nodes
        for node in rig.nodes:
            assert f"Cluster: Bus listener bound on 127.0.0.1:{node.port + 10000}" in node.log()
            # The bus's loops log their start once the bus thread runs them.
            eventually(lambda node=node: "Cluster: Heartbeat loop started (interval 1s)" in node.log() and
                       "Cluster: Failure detection started (interval 100ms, node_timeout 1500ms)" in node.log(),
                       f"the bus loops of {node.port} run")
        sent_before = {node.port: int(node.info()["cluster_stats_messages_sent"]) for node in rig.nodes}

        rig.assign_slots([a, b, c])
        # A meets the others; B, C and D learn of each other only through gossip.
        rig.meet_all(via=a)
        rig.wait_ok(wait=5.0)

        for node in rig.nodes:
            i = node.info()
            assert i["cluster_known_nodes"] == "4"
            assert int(i["cluster_stats_messages_sent"]) > sent_before[node.port]
            assert int(i["cluster_stats_messages_received"]) > 0
        # Every master started at config epoch 0; the collisions leave them all apart.
        eventually(lambda: all(len(set(epochs(n).values())) == 4 for n in rig.nodes), "config epochs are distinct")
        assert epochs(a) == epochs(d)
        sent = int(d.info()["cluster_stats_messages_sent"])
        eventually(lambda: int(d.info()["cluster_stats_messages_sent"]) > sent, "heartbeats go on")

        # A key of B's slots, asked of A and of D (which owns none), is redirected to B.
        key = next(k for k in (f"key{i}" for i in range(1000))
                   if 5461 <= a.call("CLUSTER", "KEYSLOT", k) <= 10921)
        slot = a.call("CLUSTER", "KEYSLOT", key)
        for asked in (a, d):
            assert str(asked.call("GET", key)) == f"MOVED {slot} 127.0.0.1:{b.port}"
        assert b.call("SET", key, "v") == "OK"


def test_bus_port_protocol(tmp_path):
    with cluster_rig.running(tmp_path, 1, extra_args=["--loglevel", "verbose"]) as rig:
        (a,) = rig.nodes
        # A frame that cannot be a message closes the connection, unanswered.
        with socket.create_connection(("127.0.0.1", a.bus_port)) as s:
            s.sendall(b"*1\r\n$4\r\nPING\r\n")
            assert read_closed(s) == b""
        eventually(lambda: re.search(r"Cluster: Bus connection error from 127\.0\.0\.1:\d+: "
                                     r"bus protocol error: PING expects 7 fields, got 1", a.log()),
                   "the protocol error is logged")

        # A complete PING from a node nobody introduced is answered, and adds nobody.
        stranger = b"f" * 40
        ping = bus_frame(b"PING", stranger, b"127.0.0.1:7000:17000:0", b"master", b"",
                         ("raw", b"*0\r\n"), ("raw", b"*0\r\n"))
        with socket.create_connection(("127.0.0.1", a.bus_port)) as s:
            s.settimeout(scaled(5.0))
            s.sendall(ping)
            expected = b"*7\r\n$4\r\nPONG\r\n$40\r\n" + a.id.encode() + b"\r\n"
            reply = b""
            while len(reply) < len(expected):
                chunk = s.recv(4096)
                assert chunk, "closed instead of answering"
                reply += chunk
            assert reply.startswith(expected)
        assert a.info()["cluster_known_nodes"] == "1"
        assert not any(line.startswith(stranger.decode()) for line in a.nodes())


def test_meet_of_a_port_nobody_listens_on(tmp_path):
    with cluster_rig.running(tmp_path, 1) as rig:
        (a,) = rig.nodes
        dead = free_port()
        assert a.call("CLUSTER", "MEET", "127.0.0.1", str(dead)) == "OK"
        eventually(lambda: f"Cluster: MEET 127.0.0.1:{dead} failed: " in a.log(), "the failed meeting is logged")
        assert not any("handshake" in line for line in a.nodes())
        assert a.info()["cluster_known_nodes"] == "1"
        # A second MEET of a known address adds no placeholder of its own.
        assert a.call("CLUSTER", "MEET", "127.0.0.1", str(a.port)) == "OK"
        assert not any("handshake" in line for line in a.nodes())


def test_nodes_with_different_secrets_never_meet(tmp_path):
    with cluster_rig.running(tmp_path, 0) as rig:
        a = rig.add_node(["--cluster-bus-secret", "left"])
        b = rig.add_node(["--cluster-bus-secret", "right"])
        assert a.call("CLUSTER", "MEET", "127.0.0.1", str(b.port)) == "OK"
        eventually(lambda: re.search(r"Cluster: Refused a bus connection from 127\.0\.0\.1:\d+: wrong cluster-bus-secret",
                                     b.log()), "B refuses A's proof")
        eventually(lambda: f"Cluster: MEET 127.0.0.1:{b.port} failed: " in a.log(), "A's meeting fails")
        for node, other in ((a, b), (b, a)):
            assert node.info()["cluster_known_nodes"] == "1"
            assert not any(line.startswith(other.id) for line in node.nodes())


def test_nodes_sharing_a_secret_meet(tmp_path):
    with cluster_rig.running(tmp_path, 2, extra_args=["--cluster-bus-secret", "shared"]) as rig:
        rig.assign_slots(rig.nodes)
        rig.meet_all()
        rig.wait_ok()


def test_publish_reaches_subscribers_on_other_nodes(tmp_path):
    with cluster_rig.running(tmp_path, 3) as rig:
        a, b, c = rig.nodes
        rig.assign_slots([a, b])
        rig.meet_all()
        rig.wait_ok()
        with b.connect() as sub_b, c.connect() as sub_c:
            for s in (sub_b, sub_c):
                s.call("SUBSCRIBE", "news")
            # The publisher counts only its own node's receivers.
            assert a.call("PUBLISH", "news", "hello") == 0
            for s in (sub_b, sub_c):
                assert s.read() == [b"message", b"news", b"hello"]
            # What a node received from the bus it delivers, and passes on to nobody.
            with a.connect() as sub_a:
                sub_a.call("SUBSCRIBE", "news")
                assert b.call("PUBLISH", "news", "again") == 1
                assert sub_a.read() == [b"message", b"news", b"again"]
                assert sub_c.read() == [b"message", b"news", b"again"]
