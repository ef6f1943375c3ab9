"""The cluster bus between real nodes: meeting, heartbeats and gossip until
every node knows every other and serves, the bus port's protocol checks, the
shared secret and what a process without it can do at a dead node's bus
port, and PUBLISH reaching subscribers on other nodes."""
import contextlib
import hashlib
import hmac
import os
import queue
import re
import resource
import selectors
import socket
import struct
import threading
import time

import pytest

import cluster_rig
from cluster_client import key_slot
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
                       f"Cluster: Failure detection started (interval 100ms, node_timeout {rig.node_timeout}ms)" in node.log(),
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


def know_each_other(*nodes):
    ids = sorted(n.id for n in nodes)
    eventually(lambda: all(sorted(line.split()[0] for line in n.nodes() if "handshake" not in line) == ids
                           for n in nodes), "the nodes know each other")


def test_a_node_bound_to_every_address_joins_by_its_ipv4_address(tmp_path):
    # B's socket names A's IPv4 connections IPv4-mapped (::ffff:127.0.0.1):
    # what B takes for itself, and says of A, is what A reads.
    with cluster_rig.running(tmp_path, 1) as rig:
        (a,) = rig.nodes
        b = rig.add_node(["--protected-mode", "no"], bind="::")
        assert a.call("CLUSTER", "MEET", "127.0.0.1", str(b.port)) == "OK"
        know_each_other(a, b)
        for _ in range(2):
            for node in (a, b):
                assert address(a.id.encode(), node) == "127.0.0.1"
                assert address(b.id.encode(), node) == "127.0.0.1"
            assert "::ffff" not in b.log() and "::ffff" not in (tmp_path / "node1" / "nodes.conf").read_text()
            assert "failed" not in a.log()
            # An ordinary day: B restarts from its nodes.conf and is heard again.
            b.server.stop()
            b.restart()
            eventually(lambda: "fail" not in next(line for line in a.nodes() if line.startswith(b.id)).split()[2],
                       "A hears B again")
            know_each_other(a, b)


def test_a_node_is_met_at_the_address_given_or_refused(tmp_path):
    with cluster_rig.running(tmp_path, 1) as rig:
        (a,) = rig.nodes
        b = rig.add_node(["--protected-mode", "no"], bind="::")
        c = rig.add_node(["--protected-mode", "no"], bind="::")
        for ip in ("::1", "[::1]", "fd00::2"):
            assert str(a.call("CLUSTER", "MEET", ip, str(b.port))) == (
                f"ERR Invalid node address specified: {ip} is an IPv6 address, which the cluster bus cannot carry "
                "(an endpoint ends the address at its first ':'): meet the node by an IPv4 address or a host name")
        assert str(a.call("CLUSTER", "MEET", "a b", str(b.port))) == (
            "ERR Invalid node address specified: 'a b' is neither an IP address nor a host name")
        assert a.info()["cluster_known_nodes"] == "1"
        # An IPv4-mapped address is its IPv4 one; a host name is kept as given
        # (B and C say no address of their own while they learn it, and are
        # then known by the one their connections come from).
        assert a.call("CLUSTER", "MEET", "::ffff:127.0.0.1", str(b.port)) == "OK"
        assert a.call("CLUSTER", "MEET", "localhost", str(c.port)) == "OK"
        know_each_other(a, b, c)
        assert address(b.id.encode(), a) == "127.0.0.1"
        assert address(c.id.encode(), a) in ("localhost", "127.0.0.1")
        # B and C, both bound to ::, know each other by the IPv4 form of
        # what their sockets name each other's connections.
        eventually(lambda: address(c.id.encode(), b) == "127.0.0.1" and address(b.id.encode(), c) == "127.0.0.1",
                   "B and C know each other's addresses")
        for node in (a, b, c):
            assert not any("0.0.0.0" in line or "::ffff" in line or "fail" in line.split()[2] for line in node.nodes())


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


# ---- a process without the bus secret -----------------------------------------

SECRET = "s3cr3t-value"
A_LAST_SLOT = cluster_rig.SLOTS // 3 - 1  # the first of three masters owns 0 .. A_LAST_SLOT
HEX_ID = r"[0-9a-f]{40}"


def parse_array(buf, pos=0):
    """One RESP array at `pos` (a nested array kept as its raw bytes): its
    elements and where it ends, or None while incomplete."""
    eol = buf.find(b"\r\n", pos)
    if eol < 0:
        return None
    assert buf[pos:pos + 1] == b"*", buf[pos:pos + 20]
    count, pos, out = int(buf[pos + 1:eol]), eol + 2, []
    for _ in range(count):
        if pos >= len(buf):
            return None
        if buf[pos:pos + 1] == b"*":
            inner = parse_array(buf, pos)
            if inner is None:
                return None
            out.append(bytes(buf[pos:inner[1]]))
            pos = inner[1]
            continue
        eol = buf.find(b"\r\n", pos)
        if eol < 0:
            return None
        start = eol + 2
        end = start + int(buf[pos + 1:eol])
        if len(buf) < end + 2:
            return None
        out.append(bytes(buf[start:end]))
        pos = end + 2
    return out, pos


class Frames:
    """The frames a socket receives, one at a time."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def next(self):
        """(elements, raw bytes) of the next frame; None once the peer closed."""
        while True:
            got = parse_array(self.buf) if self.buf else None
            if got:
                raw, self.buf = self.buf[:got[1]], self.buf[got[1]:]
                return got[0], raw
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return None
            if not chunk:
                return None
            self.buf += chunk


def heartbeat(kind, sender, epoch, claims=b"*0\r\n"):
    """A PING or PONG from master `sender` (a rig node) at config `epoch`."""
    endpoint = b"127.0.0.1:%d:%d:%d" % (sender.port, sender.bus_port, epoch)
    return bus_frame(kind, sender.id.encode(), endpoint, b"master", b"", ("raw", b"*0\r\n"), ("raw", claims))


def claims_of_first_master(epoch):
    return b"*1\r\n*3\r\n" + bulk(b"0") + bulk(b"%d" % A_LAST_SLOT) + bulk(b"%d" % epoch)


@contextlib.contextmanager
def impostor_at(port, handler):
    """A plain process's listener on `port` (a dead node's bus port): each
    connection a node makes to it is given to `handler(sock)`, one after the
    other; yields the queue of what the handler returned."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    srv.settimeout(0.1)
    results, stop = queue.Queue(), threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = srv.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(scaled(10.0))
                try:
                    results.put(handler(conn))
                except OSError as e:
                    results.put(("failed", repr(e)))

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield results
    finally:
        stop.set()
        thread.join(scaled(15.0))
        srv.close()


def first(results, wanted, what):
    """The first of the impostor's results that `wanted` accepts."""
    while True:
        try:
            got = results.get(timeout=scaled(20.0))
        except queue.Empty:
            pytest.fail(f"never happened: {what}")
        if wanted(got):
            return got


def relay_then_claim(a, b):
    """Passes A's challenge to the node that dialled, and its answer back to
    A, then tells A, as B, that B owns A's slots at a huge epoch."""
    def handler(dialer):
        with socket.create_connection(("127.0.0.1", a.bus_port), timeout=scaled(10.0)) as up:
            from_a, from_dialer = Frames(up), Frames(dialer)
            dialer.sendall(from_a.next()[1])
            answer = from_dialer.next()
            if answer is None:
                return "the dialer closed"
            up.sendall(answer[1] + heartbeat(b"PING", b, 99999, claims_of_first_master(99999)))
            while (frame := from_a.next()) is not None:
                if frame[0][0] == b"PONG":
                    return "A answered the PING"
            return "A closed"
    return handler


def forge_the_answer(c, b):
    """Gives each dialer a nonce of its own, takes whatever it proves, makes up
    C's proof when the dialer asks for one, and answers its PING with a PONG
    by which B claims A's slots. (who dialled, what happened)."""
    def handler(dialer):
        frames = Frames(dialer)
        dialer.sendall(bus_frame(b"BUSNONCE", os.urandom(16).hex().encode()))
        answer = frames.next()
        if answer is None:
            return None, "closed"
        who = None
        if answer[0][0] == b"BUSDIAL":
            who = answer[0][2].decode()
            dialer.sendall(bus_frame(b"BUSACCEPT", c.id.encode(), os.urandom(32).hex().encode()))
        ping = frames.next()
        if ping is None:
            return who, "closed"
        who = ping[0][1].decode()
        dialer.sendall(heartbeat(b"PONG", b, 99999, claims_of_first_master(99999)))
        # The dialer's next heartbeat on this connection comes after it applied the PONG.
        frames.next()
        return who, "took the PONG"
    return handler


def relay_the_meeting_then_inject(a, b):
    """Lets the one dial that names no node (B's CLUSTER MEET of this
    address) prove itself to A, then writes A a MEET of its own in B's name,
    with a made-up seal, that raises B's config epoch to 99999."""
    def handler(dialer):
        with socket.create_connection(("127.0.0.1", a.bus_port), timeout=scaled(10.0)) as up:
            from_a, from_dialer = Frames(up), Frames(dialer)
            dialer.sendall(from_a.next()[1])
            answer = from_dialer.next()
            if answer is None or (answer[0][0] == b"BUSDIAL" and answer[0][3] != b""):
                return "a heartbeat, left alone"
            up.sendall(answer[1])
            if answer[0][0] == b"BUSDIAL" and from_a.next() is None:
                return "A refused the meeting's proof"
            endpoint = b"127.0.0.1:%d:%d:99999" % (b.port, b.bus_port)
            up.sendall(bus_frame(b"MEET", b.id.encode(), endpoint) +
                       bus_frame(b"BUSMAC", os.urandom(32).hex().encode()))
            while (frame := from_a.next()) is not None:
                if frame[0][0] == b"PONG":
                    return "A answered the MEET"
            return "A closed"
    return handler


# Each attack: the impostor's handler (given A, B and C), which of its
# results is the one to judge (given A), what must have come of it, and the
# line by which A names what it refused.
ATTACKS = {
    # A proof that B or A made to reach C, handed to A.
    "relayed proof": (lambda a, b, c: relay_then_claim(a, b),
                      lambda a: lambda got: got != "the dialer closed",
                      lambda a: "A closed",
                      lambda a, c: r"Cluster: Refused a bus connection from 127\.0\.0\.1:\d+: the proof of "
                                   r"cluster-bus-secret by " + HEX_ID + f" was made to reach {c.id}, not this node"),
    # No relay: a made-up proof of the accepting side, then a forged PONG.
    "forged answer": (lambda a, b, c: forge_the_answer(c, b),
                      lambda a: lambda got: got[0] == a.id,
                      lambda a: (a.id, "closed"),
                      lambda a, c: rf"Cluster: Refused the bus peer at 127\.0\.0\.1:{c.bus_port}: its proof of "
                                   r"cluster-bus-secret is wrong"),
    # A genuine proof (a MEET by address names no node), then a frame of the relay's own.
    "injected frame": (lambda a, b, c: relay_the_meeting_then_inject(a, b),
                       lambda a: lambda got: got != "a heartbeat, left alone",
                       lambda a: "A closed",
                       lambda a, c: r"Cluster: Refused a bus connection from 127\.0\.0\.1:\d+: the seal of a MEET "
                                    r"frame does not match"),
}


@pytest.mark.parametrize("attack", ATTACKS)
def test_a_process_at_a_dead_nodes_bus_port_changes_nothing(tmp_path, attack):
    handler, judged, outcome, line = ATTACKS[attack]
    args = ["--cluster-bus-secret", SECRET, "--cluster-require-full-coverage", "no"]
    with cluster_rig.running(tmp_path, 3, extra_args=args) as rig:
        a, b, c = rig.nodes
        rig.assign_slots(rig.nodes)
        rig.meet_all()
        rig.wait_ok()
        keys = [k for k in (f"k{i}" for i in range(400)) if key_slot(k) <= A_LAST_SLOT]
        with a.connect() as conn:
            for k in keys:
                assert conn.call("SET", k, k) == "OK"
        c.server.kill()
        # Dials cut short, as a killed node's may be, by a reset and by a
        # close: refused and counted, in one line a minute for their kind
        # (the first one's, or one about C's dials), which hides no refusal
        # of another kind.
        cut = int(a.info()["cluster_stats_bus_refused_cut"])
        for reset in (True, False):
            with socket.create_connection(("127.0.0.1", a.bus_port), timeout=scaled(10.0)) as s:
                assert Frames(s).next()[0][0] == b"BUSNONCE"
                if reset:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        eventually(lambda: int(a.info()["cluster_stats_bus_refused_cut"]) >= cut + 2, "A counts the dials cut short")
        with impostor_at(c.bus_port, handler(a, b, c)) as results:
            if attack == "injected frame":
                assert b.call("CLUSTER", "MEET", "127.0.0.1", str(c.port)) == "OK"
            assert first(results, judged(a), attack) == outcome(a)
        eventually(lambda: re.search(line(a, c), a.log()), "A names what it refused")
        assert a.call("ROLE")[0] == b"master"
        mine = next(line for line in a.nodes() if line.startswith(a.id)).split()
        assert mine[2] == "myself,master" and mine[8] == f"0-{A_LAST_SLOT}"
        assert next(line for line in a.nodes() if line.startswith(b.id)).split()[6] != "99999"
        with a.connect() as conn:
            for k in keys:
                assert conn.call("GET", k) == k.encode(), k


def test_the_one_way_proof_of_an_older_version_is_refused_by_name(tmp_path):
    with cluster_rig.running(tmp_path, 1, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        (a,) = rig.nodes
        with socket.create_connection(("127.0.0.1", a.bus_port), timeout=scaled(10.0)) as s:
            frames = Frames(s)
            (word, nonce), _ = frames.next()
            assert word == b"BUSNONCE" and re.fullmatch(rb"[0-9a-f]{32}", nonce)
            # What a node of the older handshake answers: the secret's proof over the nonce alone.
            proof = hmac.new(SECRET.encode(), b"velmor cluster bus v1" + nonce, hashlib.sha256).hexdigest()
            s.sendall(bus_frame(b"BUSAUTH", proof.encode()) + heartbeat(b"PING", a, 0))
            assert frames.next() is None, "answered a node that proved the secret one way only"
        eventually(lambda: re.search(r"Cluster: Refused a bus connection from 127\.0\.0\.1:\d+: it answered BUSAUTH, "
                                     r"the one-way proof of an older version", a.log()),
                   "the refusal names the old proof")


def open_files(limit):
    """For a node's start: at most `limit` open descriptors, soft and hard."""
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


class Flood:
    """`count` connections to a bus port that never prove the secret, kept up
    as a process without it would keep them: each one the node closes, and
    each one older than 4 s (before the node's wait for a proof ends it), is
    opened again, at most `per_tick` of them every 0.1 s."""

    def __init__(self, port, count, per_tick=20):
        self.port, self.count, self.per_tick = port, count, per_tick
        self.opened = 0
        self._open = {}  # socket -> when it was opened (monotonic)
        self._selector = selectors.DefaultSelector()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        for s in list(self._open):
            self._drop(s)
        self._selector.close()

    def _drop(self, s):
        self._selector.unregister(s)
        del self._open[s]
        s.close()

    def _run(self):
        while not self._stop.is_set():
            for key, _ in self._selector.select(timeout=0):
                try:
                    closed = not key.fileobj.recv(4096)
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
                if closed:
                    self._drop(key.fileobj)
            now = time.monotonic()
            for s, at in list(self._open.items()):
                if now - at > 4.0:
                    self._drop(s)
            for _ in range(min(self.per_tick, self.count - len(self._open))):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                self._open[s] = now
                self._selector.register(s, selectors.EVENT_READ)
                self.opened += 1
            self._stop.wait(0.1)


def test_connections_that_never_prove_the_secret_leave_room_for_clients_and_peers(tmp_path):
    with cluster_rig.running(tmp_path, 0, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        # The flood alone would take every descriptor A may open.
        a = rig.add_node(preexec=open_files(256))
        b = rig.add_node()
        rig.assign_slots([a, b])
        rig.meet_all()
        rig.wait_ok()
        with Flood(a.bus_port, 300) as flood:
            eventually(lambda: flood.opened >= 600, "the flood has gone on for a while")
            # What it holds of A's descriptors is a small share of them.
            assert len(os.listdir(f"/proc/{a.server.proc.pid}/fd")) < 128
            for _ in range(3):
                assert a.call("PING") == "PONG"
            # The peer that proved the secret before is heard as ever...
            seen = int(a.info()["cluster_stats_messages_received"])
            eventually(lambda: int(a.info()["cluster_stats_messages_received"]) > seen + 3,
                       "B's heartbeats still reach A")
            # ... and one that proves it now gets in: C dials A back once met.
            c = rig.add_node()
            assert a.call("CLUSTER", "MEET", "127.0.0.1", str(c.port)) == "OK"
            rig.wait_ok(wait=30.0)
            assert a.call("PING") == "PONG"
        assert "Too many open files" not in a.log()
        # Hundreds refused, a line a minute for each kind of refusal.
        assert a.log().count("Cluster: Refused a bus connection from") < 20
        eventually(lambda: re.search(r"Cluster: Refused a bus connection from 127\.0\.0\.1:\d+: it had not proved the "
                                     r"secret yet when newer connections took its place \(at most 16 may wait to\)",
                                     a.log()), "A names what it closed")


# ---- what peers say of themselves and others, and the node's nodes.conf ------

def node_id_for(*numbers):
    """A node id of its own for each tuple of small numbers."""
    return b"".join(b"%02x" % n for n in numbers).ljust(40, b"e")


def meet(sender, ip=b"127.0.0.1"):
    return bus_frame(b"MEET", sender, ip + b":7000:17000:0")


def ping(sender, ip=b"127.0.0.1", flags=b"master", gossip=()):
    """A PING of master `sender` gossiping entries (id, endpoint, flags)."""
    entries = b"*%d\r\n" % len(gossip) + b"".join(bus_frame(g, e, f, b"") for g, e, f in gossip)
    return bus_frame(b"PING", sender, ip + b":7000:17000:0", flags, b"", ("raw", entries), ("raw", b"*0\r\n"))


def answered(node, frame):
    """Sends `frame` on a connection of its own: whether the node answered it
    (PONG) rather than closing the connection unanswered."""
    with socket.create_connection(("127.0.0.1", node.bus_port), timeout=scaled(10.0)) as s:
        s.sendall(frame)
        got = Frames(s).next()
        assert got is None or got[0][0] == b"PONG", got
        return got is not None


def address_of(node, id_):
    """(ip, host name) of `id_` in the node's CLUSTER NODES, read as the
    nodes.conf reader reads an address; None when the node has no line for it."""
    line = next((line for line in node.nodes() if line.startswith(id_.decode())), None)
    if line is None:
        return None
    address = line.split(" ")[1]
    address, _, host = address.partition(",")
    return address.split("@")[0].rpartition(":")[0], host


def persisted_view(node):
    """CLUSTER NODES without what nodes.conf does not keep (failure marks,
    times, link states), line by line as the node shows it."""
    view = []
    for line in node.nodes():
        words = line.split(" ")
        if len(words) > 2:
            words[2] = ",".join(f for f in words[2].split(",") if f not in ("fail?", "fail"))
        view.append(" ".join(w for i, w in enumerate(words) if i not in (4, 5, 7)))
    return sorted(view)


def field_values(plain):
    """Texts a peer might give for a field whose plain value is `plain`: a
    byte of every value put in its middle, and what a stranger would craft
    (the address and line break of a node line; a host name that ends its
    line and begins another readable one)."""
    crafted = [b"10.9.9.9 x\nyy", b"h master - 0 0 0 connected\n" + b"d" * 40 + b" 10.6.6.6:7000@17000"]
    return [plain[:2] + bytes([v]) + plain[2:] for v in range(256)] + crafted


def address(id_, node):
    found = address_of(node, id_)
    return found and found[0]


def host(id_, node):
    found = address_of(node, id_)
    return found and found[1]


# Each field a peer gives that nodes.conf keeps: the frames that give the
# i-th value (after any MEET that must introduce their sender first), the id
# of the node the field is about, and which part of its record holds it.
FIELDS = {
    "address in a MEET": (lambda i, v: ([], meet(node_id_for(1, i), ip=v)), lambda i: node_id_for(1, i), address),
    "address in a PING": (lambda i, v: ([meet(node_id_for(2, i))], ping(node_id_for(2, i), ip=v)),
                          lambda i: node_id_for(2, i), address),
    "host name in a PING": (lambda i, v: ([meet(node_id_for(3, i))], ping(node_id_for(3, i), flags=b"master,host=" + v)),
                            lambda i: node_id_for(3, i), host),
    "address in gossip": (lambda i, v: ([meet(node_id_for(4))], ping(node_id_for(4), gossip=[
                              (node_id_for(4, 1, i), v + b":7001:17001:0", b"master")])),
                          lambda i: node_id_for(4, 1, i), address),
    "host name in gossip": (lambda i, v: ([meet(node_id_for(5))], ping(node_id_for(5), gossip=[
                                (node_id_for(5, 1, i), b"127.0.0.1:7001:17001:0", b"master,host=" + v)])),
                            lambda i: node_id_for(5, 1, i), host),
}


@pytest.mark.parametrize("field", FIELDS)
def test_what_peers_say_is_refused_or_comes_back_from_nodes_conf(tmp_path, field):
    frames_of, about, part = FIELDS[field]
    values = field_values(b"10.9.9.9" if part is address else b"host-1")
    # The node gives up on none of the peers it is told of while the test runs.
    with cluster_rig.running(tmp_path, 1, node_timeout=600000) as rig:
        (a,) = rig.nodes
        before, taken = {}, {}
        began = time.monotonic()
        for i, value in enumerate(values):
            introductions, frame = frames_of(i, value)
            assert all(answered(a, f) for f in introductions)
            before[i] = part(about(i), a)
            taken[i] = answered(a, frame)
        # Every one counted, logged a line a minute.
        refused = sum(not t for t in taken.values())
        assert int(a.info()["cluster_stats_bus_refused_field"]) == refused
        # The line comes at once, then at most once a minute while refusals go
        # on (a slow build sends the frames for longer).
        lines = a.log().count("Cluster: Refused a bus connection from")
        assert 1 <= lines <= 1 + int((time.monotonic() - began) // 60), lines
        assert a.call("CLUSTER", "SAVECONFIG") == "OK"
        view = persisted_view(a)
        a.server.kill()
        a.restart()
        assert persisted_view(a) == view
        # Refused: nothing changed. Taken: held as given (a host name up to a
        # comma, which ends a word of the flag text).
        for i, value in enumerate(values):
            want = value.split(b",")[0].decode(errors="replace") if taken[i] else before[i]
            assert part(about(i), a) == want, (value, taken[i])
        # A line break, a blank or a byte that is no text goes nowhere; a
        # letter, a digit, a dash or a dot does.
        assert not any(taken[v] for v in (0x00, 0x0a, 0x0d, 0x20, 0x40, 0xff)), taken
        assert all(taken[v] for v in (ord("a"), ord("Z"), ord("7"), ord("-"), ord(".")))
        assert not any(taken[i] for i in range(256, len(values)))


# A refused field is counted and logged whichever reader turns it away: the
# check of what the node would keep (a blank in an address), or the decoder
# (an address that is no text, or holds a colon: an endpoint cuts it there).
REFUSED_ADDRESSES = {
    "a blank": (b"a b", r"a MEET from e+ gives its address as \"a b\", which is neither an IP address nor a host name"),
    "a bracketed IPv6 address": (b"[::1]", r"a MEET gives a field this node cannot read: bad client port: $"),
    "an IPv6 address": (b"fd00::2", r"a MEET gives a field this node cannot read: bad client port: $"),
    "no text": (b"10.9.\xff.9", r"a MEET gives a field this node cannot read: bad endpoint utf8$"),
}


@pytest.mark.parametrize("case", REFUSED_ADDRESSES)
def test_every_refused_address_is_counted_and_logged(tmp_path, case):
    ip, line = REFUSED_ADDRESSES[case]
    with cluster_rig.running(tmp_path, 1) as rig:
        (a,) = rig.nodes
        assert not answered(a, meet(b"e" * 40, ip=ip))
        assert a.info()["cluster_stats_bus_refused_field"] == "1"
        eventually(lambda: re.search(r"\[WARN\] Cluster: Refused a bus connection from 127\.0\.0\.1:\d+: " + line,
                                     a.log(), re.MULTILINE), "the refusal is logged")
        assert a.info()["cluster_known_nodes"] == "1"
        # Counted one by one, logged a line a minute.
        assert not answered(a, meet(b"e" * 40, ip=ip))
        assert a.info()["cluster_stats_bus_refused_field"] == "2"
        assert a.log().count("Cluster: Refused a bus connection from") == 1
