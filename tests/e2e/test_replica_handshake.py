"""The replica's side of the handshake, against a scripted master: what it
sends, how it reads each answer, which answers end the session with which
failure, the retry, and what REPLICAOF, ROLE and INFO show meanwhile."""
import os
import socket
import struct
import sys
import threading

import pytest

import holds
from conftest import eventually as wait_for
from conftest import a_free_worker, free_port, scaled, start_server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from fake_master import FakeMaster, INFO_VELMOR, bulk, hold  # noqa: E402
from resp_client import Error  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import vmrgen as vmr  # noqa: E402

ID = "a" * 40


def wait_log(srv, text, timeout=10.0):
    return wait_for(lambda: text in srv.log(), repr(text), timeout)


def info_fields(c):
    text = c.call("INFO", "replication")
    if isinstance(text, bytes):
        text = text.decode()
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)


def failing_after_psync(reply):
    def script(link):
        link.serve_handshake()
        link.send(reply)
        hold(link)
    return script


def failing_on(name, answer):
    """Answers `name` with `answer`, everything else as a master would."""
    def script(link):
        while True:
            cmd = link.command()
            if cmd[0].upper() == name:
                if answer is None:
                    return  # close the connection
                link.send(answer)
                hold(link)
                return
            link.send({"PING": b"+PONG\r\n", "INFO": bulk(INFO_VELMOR)}.get(cmd[0].upper(), b"+OK\r\n"))
    return script


HUGE = 10 ** 15

LINK_FAILURES = [
    # (script, failure text the reconnect loop logs)
    (failing_after_psync(b"+FULLRESYNC x\r\n"), "expected +FULLRESYNC or +CONTINUE, got: +FULLRESYNC x"),
    (failing_after_psync(b"-ERR nope\r\n"), "expected +FULLRESYNC or +CONTINUE, got: -ERR nope"),
    (failing_after_psync(b"+CONTINUE\r\n"), "master answered +CONTINUE to a request for a full resync"),
    (failing_after_psync(b"+FULLRESYNC " + ID.encode() + b" 12ab\r\n"),
     "expected numeric replication offset after FULLRESYNC, got `12ab`"),
    (failing_after_psync(b"+FULLRESYNC " + ID.encode() + b" 0\r\n$%d\r\n" % HUGE),
     "bad payload length: $%d" % HUGE),
    (failing_after_psync(b"+FULLRESYNC " + ID.encode() + b" 0\r\n$12x\r\n"), "bad payload length: $12x"),
    (failing_after_psync(b"+FULLRESYNC " + ID.encode() + b" 0\r\n+OK\r\n"),
     "expected payload bulk header, got: +OK"),
    (failing_on("PING", b"-NOAUTH Authentication required.\r\n"),
     "master requires authentication \u2014 set `masterauth` (and `masteruser` for an ACL user) on this replica"),
    (failing_on("PING", b"+WHAT\r\n"), "expected PONG, got: +WHAT"),
    (failing_on("REPLCONF", b"+Ok\r\n"), "REPLCONF listening-port: expected +OK, got: +Ok"),
    (failing_on("INFO", None), "INFO server: master closed the connection"),
    (failing_on("INFO", b"$%d\r\n" % HUGE), "INFO server: reply of %d bytes is longer than 1048576" % HUGE),
    (failing_on("PING", b"+" + b"P" * (2 << 20)), "PING: line from master longer than 1048576 bytes"),
]


def test_a_stream_that_breaks_after_failed_attempts_says_why(server_factory):
    # The first attempt fails, so the next one is not announced; that one
    # syncs and streams, and its broken link is told all the same: a session
    # in step with its master is no attempt of an outage.
    image = vmr.image([[vmr.record("k", vmr.string("v"))]] + [[]] * 15)
    arrivals = []

    def script(link):
        arrivals.append(link)
        if len(arrivals) == 1:
            return  # closed before any answer
        link.serve_handshake()
        if len(arrivals) > 2:
            hold(link)
            return
        link.send(b"+FULLRESYNC " + ID.encode() + b" 0\r\n" + bulk(image)[:-2])
        while link.command()[:2] != ["REPLCONF", "ACK"]:
            pass
        # Closed with a reset: the replica's read fails.
        link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    replica = server_factory()
    with FakeMaster(script) as m, replica.connect() as c:
        assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
        wait_log(replica, f"Replication: Synced with 127.0.0.1:{m.port}. Entering command stream.", 30.0)
        failed = f"Replication: Replication link to 127.0.0.1:{m.port} failed: "
        wait_for(lambda: failed in replica.log().split("Entering command stream.", 1)[1], "the broken stream is told",
                 30.0)
        assert replica.log().count(failed) == 2
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_link_failures_are_logged_and_retried(server_factory):
    replica = server_factory()
    with replica.connect() as c:
        for script, text in LINK_FAILURES:
            with FakeMaster(script) as m:
                assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
                wait_log(replica, f"Replication: Replication link to 127.0.0.1:{m.port} failed: {text} "
                                  "\u2014 retrying every 1s")
                # The loop tries again after its 1 s pause, with a new connection.
                m.wait_links(2)
                assert m.errors == []
        assert replica.proc.poll() is None
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_handshake_sends_each_step_in_order(server_factory):
    replica = server_factory("--masterauth", "s3cret")
    psync_seen = threading.Event()

    def script(link):
        link.serve_handshake()
        psync_seen.set()
        hold(link)

    with FakeMaster(script) as m, replica.connect() as c:
        assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
        assert psync_seen.wait(scaled(10))
        link = m.links[0]
        assert link.seen == [
            ["AUTH", "default", "s3cret"],
            ["PING"],
            ["REPLCONF", "listening-port", str(replica.port)],
            ["REPLCONF", "capa", "psync2"],
            ["INFO", "server"],
            ["REPLCONF", "capa", "dataset-digest", "capa", "lost-data"],
            ["PSYNC", "?", "-1"],
        ]
        # Waiting for the master's answer: the link is connecting, the node a
        # read-only replica that still serves reads.
        assert c.call("ROLE") == [b"slave", b"127.0.0.1", m.port, b"connecting", 0]
        fields = info_fields(c)
        assert (fields["role"], fields["master_host"], fields["master_port"], fields["master_link_status"]) == \
            ("slave", "127.0.0.1", str(m.port), "down")
        assert c.call("SET", "x", "1") == Error("READONLY You can't write against a read only replica.")
        assert c.call("GET", "x") is None
        # The foreign settings are remembered, and change nothing.
        for name in ("replica-read-only", "replica-serve-stale-data"):
            assert c.call("CONFIG", "SET", name, "no") == "OK"
            assert c.call("CONFIG", "GET", name) == [name.encode(), b"no"]
        assert c.call("SET", "x", "1") == Error("READONLY You can't write against a read only replica.")
        assert c.call("GET", "x") is None

        assert c.call("REPLICAOF", "NO", "ONE") == "OK"
        assert c.call("SET", "x", "1") == "OK"
        assert c.call("ROLE")[0] == b"master"
        wait_log(replica, f"Replication: Replication session for 127.0.0.1:{m.port} superseded")


@pytest.mark.parametrize("auth, user, expected", [
    ("", "", None),
    ("pw", "", ["AUTH", "default", "pw"]),
    ("pw", "alice", ["AUTH", "alice", "pw"]),
])
def test_auth_uses_configured_credentials(server, auth, user, expected):
    seen = threading.Event()

    def script(link):
        link.serve_handshake()
        seen.set()
        hold(link)

    with FakeMaster(script) as m, server.connect() as c:
        assert c.call("CONFIG", "SET", "masterauth", auth) == "OK"
        assert c.call("CONFIG", "SET", "masteruser", user) == "OK"
        assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
        assert seen.wait(scaled(10))
        first = m.links[0].seen[0]
        assert (first if first[0] == "AUTH" else None) == expected
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_refused_auth_and_accepted_ping_forms(server_factory):
    replica = server_factory("--masterauth", "pw")
    with replica.connect() as c:
        with FakeMaster(failing_on("AUTH", b"-WRONGPASS invalid username-password pair\r\n")) as m:
            assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
            wait_log(replica, "failed: master rejected AUTH: WRONGPASS invalid username-password pair")
        # A PING answered as a bulk string passes, and the handshake goes on.
        reached = threading.Event()

        def script(link):
            link.serve_handshake(ping=b"$4\r\nPONG\r\n")
            reached.set()
            hold(link)

        with FakeMaster(script) as m:
            assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
            assert reached.wait(scaled(10))
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_lost_data_keeps_local_keys_unless_the_guard_is_off(server_factory):
    replica = server_factory()
    psyncs = []

    def script(link):
        psyncs.append(link.serve_handshake())
        link.send(b"+LOSTDATA " + ID.encode() + b"\r\n")
        # With the guard off the replica asks for a full resync at once.
        cmd = link.command()
        psyncs.append(cmd[1:])
        hold(link)

    with replica.connect() as c:
        for i in range(10):
            c.call("SET", f"k{i}", "v")
        with FakeMaster(script) as m:
            assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
            text = "the master lost its dataset in a restart, and this replica holds 10 keys of it"
            wait_log(replica, f"Replication: NOT syncing from 127.0.0.1:{m.port}: {text}. "
                              "The local dataset has been kept.")
            fields = info_fields(c)
            assert fields["replica_full_syncs_refused"] == "1"
            assert fields["replica_last_sync_refusal"] == text
            assert c.call("DBSIZE") == 10
            assert c.call("CONFIG", "SET", "replica-full-sync-guard", "off") == "OK"
            wait_for(lambda: len(psyncs) >= 3, "PSYNC ? -1 after +LOSTDATA")
            assert psyncs[-1] == ["?", "-1"]
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_a_newer_replicaof_supersedes_a_waiting_session(server):
    with FakeMaster(lambda link: (link.serve_handshake(), hold(link))) as first, \
            FakeMaster(lambda link: (link.serve_handshake(), hold(link))) as second, server.connect() as c:
        assert c.call("REPLICAOF", "127.0.0.1", first.port) == "OK"
        first.wait_links(1)
        wait_for(lambda: first.links[0].seen and first.links[0].seen[-1][0] == "PSYNC", "PSYNC")
        # SLAVEOF is the older name of the same command.
        assert c.call("SLAVEOF", "127.0.0.1", second.port) == "OK"
        second.wait_links(1)
        # The old session notices within a tick and closes its connection.
        assert first.links[0].closed.wait(scaled(10)) or wait_for(lambda: first.links[0].closed.is_set(), "close")
        wait_log(server, f"Replication: Replication session for 127.0.0.1:{first.port} superseded")
        # The same address again changes nothing.
        assert c.call("REPLICAOF", "127.0.0.1", second.port) == "OK"
        wait_log(server, f"Replication: REPLICAOF 127.0.0.1:{second.port} \u2014 already following this master")
        assert len(second.links) == 1
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_replicaof_no_one_while_a_start_takes_the_role_leaves_a_master(tmp_path):
    # A REPLICAOF is held after it chose its master and before it took the
    # replica role; REPLICAOF NO ONE answered meanwhile has the last word: the
    # node ends a master that takes writes, not a replica of nobody.
    point = "replica-start-switching"
    directory = tmp_path / "node"
    directory.mkdir()
    node = start_server(directory, ["--threads", "4"], env=dict(os.environ, VELMOR_TEST_FAILPOINTS=point))
    try:
        replies = []

        def replicaof():
            with node.connect(timeout=scaled(60.0)) as r:
                replies.append(r.call("REPLICAOF", "127.0.0.1", free_port()))
        command = threading.Thread(target=replicaof, daemon=True)
        command.start()
        wait_for(lambda: holds.held(directory, point), "the start is held")
        with a_free_worker(node) as c:
            assert c.call("REPLICAOF", "NO", "ONE") == "OK"
            holds.release(directory, point)
            command.join(timeout=scaled(60.0))
            assert replies == ["OK"]
            assert c.call("ROLE")[0] == b"master"
            assert info_fields(c)["role"] == "master"
            assert c.call("SET", "k", "v") == "OK"
            assert c.call("CONFIG", "GET", "replicaof") == [b"replicaof", b""]
    finally:
        holds.release(directory, point)
        assert node.stop() == 0


def followed(c):
    """The master ROLE names, as "host port"; "" when ROLE says master."""
    role = c.call("ROLE")
    return f"{role[1].decode()} {role[2]}" if role[0] == b"slave" else ""


def raced_replicaof(node, pairs):
    """Each pair of REPLICAOF arguments is sent at once from two connections
    (each new connection goes to the next of the node's workers), on a master
    each time. After both answered,
    CONFIG GET replicaof and slaveof and INFO name the master ROLE names, or
    none when it says master. The master followed at the end is returned."""
    with node.connect() as c, node.connect() as x, node.connect() as y:
        for first, second in pairs:
            assert c.call("REPLICAOF", "NO", "ONE") == "OK"
            x.send("REPLICAOF", *first)
            y.send("REPLICAOF", *second)
            assert (x.read(), y.read()) == ("OK", "OK")
            master = followed(c)
            assert c.call("CONFIG", "GET", "replicaof", "slaveof") == [
                b"replicaof", master.encode(), b"slaveof", master.encode()], (first, second)
            info = info_fields(c)
            shown = f"{info['master_host']} {info['master_port']}" if info["role"] == "slave" else ""
            assert shown == master, (first, second)
        return master


NO_ONE = ("NO", "ONE")


def test_raced_replicaof_leaves_config_on_the_master_followed(tmp_path):
    with FakeMaster(lambda link: (link.serve_handshake(), hold(link))) as a, \
            FakeMaster(lambda link: (link.serve_handshake(), hold(link))) as b:
        to_a, to_b = ("127.0.0.1", a.port), ("127.0.0.1", b.port)
        node = start_server(tmp_path, ["--threads", "4"])
        try:
            rounds = [(to_a, to_b), (to_b, to_a), (to_a, NO_ONE), (NO_ONE, to_b)] * 50 + [(to_a, to_b)]
            master = raced_replicaof(node, rounds)
            # Asked for the master it follows, the node changes nothing,
            # CONFIG included.
            with node.connect() as c:
                assert c.call("REPLICAOF", *master.split()) == "OK"
                assert c.call("CONFIG", "GET", "replicaof") == [b"replicaof", master.encode()]
                assert c.call("REPLICAOF", "NO", "ONE") == "OK"
        finally:
            assert node.stop() == 0


def reached_psync(links):
    return any(link.seen and link.seen[-1][0] == "PSYNC" for link in links)


@pytest.mark.parametrize("race", ["two masters", "a master and no one"])
def test_config_rewrite_after_raced_replicaof_restarts_on_the_master_followed(tmp_path, race):
    with FakeMaster(lambda link: (link.serve_handshake(), hold(link))) as a, \
            FakeMaster(lambda link: (link.serve_handshake(), hold(link))) as b:
        to_a, to_b = ("127.0.0.1", a.port), ("127.0.0.1", b.port)
        last = (to_a, to_b) if race == "two masters" else (to_b, NO_ONE)
        conf = tmp_path / "velmor.conf"
        conf.write_text("threads 4\n")
        directory = tmp_path / "node"
        directory.mkdir()
        node = start_server(directory, ["--configfile", str(conf)])
        try:
            master = raced_replicaof(node, [last] * 40)
            with node.connect() as c:
                assert c.call("CONFIG", "REWRITE") == "OK"
        finally:
            assert node.stop() == 0
        written = [line for line in conf.read_text().splitlines() if line.startswith("replicaof")]
        assert written == ([f"replicaof {master}"] if master else [])
        seen = {m: len(m.links) for m in (a, b)}
        node = start_server(directory, ["--configfile", str(conf)])
        try:
            with node.connect() as c:
                assert followed(c) == master
                assert c.call("CONFIG", "GET", "replicaof") == [b"replicaof", master.encode()]
            # The restarted node's session reaches PSYNC at the master it
            # follows, and at no other.
            chosen = {f"127.0.0.1 {m.port}": m for m in (a, b)}.get(master)
            if chosen:
                wait_for(lambda: reached_psync(chosen.links[seen[chosen]:]), "PSYNC from the restarted node")
            assert not any(reached_psync(m.links[seen[m]:]) for m in (a, b) if m is not chosen)
        finally:
            assert node.stop() == 0


def test_replicaof_ends_blocked_clients(server):
    with FakeMaster(lambda link: (link.serve_handshake(), hold(link))) as m, server.connect() as c:
        blocked = [server.connect() for _ in range(3)]
        for b in blocked:
            b.send("BLPOP", "q", "0")
        wait_for(lambda: "blocked_clients:3" in c.call("INFO", "clients").decode(), "three blocked clients")
        assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
        for b in blocked:
            assert b.read() == Error(
                "UNBLOCKED force unblock from blocking operation, instance state changed (master -> replica?)")
            b.close()
        wait_log(server, "Replication: ended 3 blocked client(s): this node is now a replica")
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_replicaof_at_start_follows_the_master(server_factory):
    seen = threading.Event()

    def script(link):
        link.serve_handshake()
        seen.set()
        hold(link)

    with FakeMaster(script) as m:
        replica = server_factory("--replicaof", "127.0.0.1", str(m.port))
        assert seen.wait(scaled(10))
        with replica.connect() as c:
            assert c.call("ROLE")[:3] == [b"slave", b"127.0.0.1", m.port]
            assert c.call("REPLICAOF", "NO", "ONE") == "OK"


@pytest.mark.parametrize("digest_line, second_psync", [
    # An empty replica's dataset digest is 0: it is the master's at the start
    # of that stream, so it asks to be continued from offset 1.
    (b"+DIGEST " + ID.encode() + b" 0", [ID, "1"]),
    (b"+DIGEST " + ID.encode() + b" +0", [ID, "1"]),
    (b"+DIGEST " + ID[:39].encode() + b" 0", ["?", "-1"]),
    (b"+DIGEST " + ID.encode() + b" 1f", ["?", "-1"]),
    (b"+DIGEST " + ID.encode() + b" 10000000000000000", ["?", "-1"]),
    (b"+DIGEST " + ID.encode(), ["?", "-1"]),
])
def test_digest_answer_chooses_the_second_psync(server, digest_line, second_psync):
    psyncs = []

    def script(link):
        psyncs.append(link.serve_handshake())
        link.send(digest_line + b"\r\n")
        psyncs.append(link.command()[1:])
        link.send(b"+CONTINUE " + b"b" * 40 + b"\r\n" if second_psync[0] == ID else b"+FULLRESYNC x\r\n")
        hold(link)

    with FakeMaster(script) as m, server.connect() as c:
        assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
        wait_for(lambda: len(psyncs) >= 2, "the second PSYNC")
        assert psyncs == [["?", "-1"], second_psync]
        if second_psync[0] == ID:
            wait_log(server, f"Replication: This dataset is the master's at the start of its stream {ID} "
                             "\u2014 asking to be continued from there")
            wait_log(server, "Replication: Partial resync: continuing from offset 0 \u2014 no dataset transfer")
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_select_keeps_the_resync_point_of_a_former_master(server):
    """A master that becomes a replica keeps the point of its own stream its
    dataset is at, until a write changes the dataset. SELECT changes none: the
    first PSYNC still asks to be continued from that point."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
    from fake_replica import FakeReplica  # noqa: E402
    from conftest import info_field

    selected = threading.Event()
    psyncs = []

    def script(link):
        first = link.command()  # the replica is connected: its point is held
        assert selected.wait(scaled(10))
        link.send({"PING": b"+PONG\r\n", "INFO": bulk(INFO_VELMOR)}.get(first[0].upper(), b"+OK\r\n"))
        psyncs.append(link.serve_handshake())
        link.send(b"+FULLRESYNC x\r\n")
        hold(link)

    with server.connect() as c, FakeReplica(server.port) as r:
        assert r.psync().startswith(b"+FULLRESYNC ")
        assert c.call("SET", "k", "v") == "OK"
        own_id = info_field(c, "replication", "master_replid")
        wait_for(lambda: info_field(c, "replication", "master_repl_offset") != "0", "the write on the stream")
        offset = int(info_field(c, "replication", "master_repl_offset"))
        with FakeMaster(script) as m:
            assert c.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
            m.wait_links(1)
            for db in ("1", "0"):
                assert c.call("SELECT", db) == "OK"
            selected.set()
            wait_for(lambda: psyncs, "the PSYNC")
            assert psyncs[0] == [own_id, str(offset + 1)]
            assert c.call("REPLICAOF", "NO", "ONE") == "OK"
