"""MIGRATE between plain servers: what arrives on the target, what stays here,
and every way the transfer can fail (arguments, connection, the target's
refusals), plus the hold that keeps writers off the keys while they travel.

A scripted target (a listener of the test's own) stands in for a server where
a test needs replies no real server gives or a transfer that does not end.
"""
import os
import signal
import socket
import sys
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from conftest import eventually, free_port, info_field, scaled  # noqa: E402
from resp_client import Error  # noqa: E402

HOST = "127.0.0.1"


def migrate(c, port, key, *options, db="0", timeout="5000"):
    return c.call("MIGRATE", HOST, str(port), key, db, timeout, *options)


def read_commands(data):
    """The complete RESP arrays of bulk strings at the start of `data`."""
    commands, pos = [], 0
    while True:
        end = data.find(b"\r\n", pos)
        if end < 0 or data[pos:pos + 1] != b"*":
            return commands
        count, pos, words = int(data[pos + 1:end]), end + 2, []
        for _ in range(count):
            end = data.find(b"\r\n", pos)
            if end < 0:
                return commands
            size = int(data[pos + 1:end])
            if len(data) < end + 2 + size + 2:
                return commands
            words.append(data[end + 2:end + 2 + size])
            pos = end + 2 + size + 2
        commands.append(words)


class ScriptedTarget:
    """Takes one connection, reads `expect` commands, waits for `release`
    when `hold` is set, then sends `replies` (bytes; None: nothing) and
    closes."""

    def __init__(self, expect, replies, hold=False):
        self.port = free_port()
        self.expect, self.replies = expect, replies
        self.commands = []
        self.got_all = threading.Event()
        self.release = threading.Event()
        if not hold:
            self.release.set()
        self.listener = socket.create_server((HOST, self.port))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            data = b""
            while len(read_commands(data)) < self.expect:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.commands = read_commands(data)
            self.got_all.set()
            self.release.wait(scaled(30))
            if self.replies is not None:
                conn.sendall(self.replies)

    def close(self):
        self.release.set()
        self.listener.close()
        self.thread.join(scaled(30))


@pytest.fixture
def pair(server_factory):
    return server_factory(), server_factory()


def test_a_missing_key_answers_nokey_without_connecting(server):
    listener = socket.create_server((HOST, free_port()))
    listener.setblocking(False)
    with listener, server.connect() as c:
        port = listener.getsockname()[1]
        assert c.call_raw("MIGRATE", HOST, str(port), "nokey", "0", "1000") == b"+NOKEY\r\n"
        assert c.call_raw("MIGRATE", HOST, str(port), "", "0", "1000", "KEYS", "a", "b") == b"+NOKEY\r\n"
        with pytest.raises(BlockingIOError):
            listener.accept()


def test_a_closed_port_is_an_io_error_and_keeps_the_key(server):
    with server.connect() as c:
        c.call("SET", "k", "v")
        reply = migrate(c, free_port(), "k")
        assert isinstance(reply, Error)
        assert reply.text.startswith("IOERR error or timeout connecting to the client: "), reply.text
        assert c.call("GET", "k") == b"v"


def test_keys_arrive_with_their_deadlines_and_leave_here(pair):
    a, b = pair
    with a.connect() as ca, b.connect() as cb:
        assert ca.call("SELECT", "2") == "OK"
        ca.call("SET", "timed", "1", "PX", "600000")
        ca.call("SET", "plain", "2")
        ca.call("RPUSH", "list", "x", "y")
        deadline = ca.call("PEXPIRETIME", "timed")
        assert migrate(ca, b.port, "", "KEYS", "timed", "missing", "plain", "list", db="+3") == "OK"
        assert ca.call("EXISTS", "timed", "plain", "list") == 0
        assert cb.call("SELECT", "3") == "OK"
        assert cb.call("PEXPIRETIME", "timed") == deadline
        assert cb.call("PEXPIRETIME", "plain") == -1
        assert (cb.call("GET", "plain"), cb.call("LRANGE", "list", "0", "-1")) == (b"2", [b"x", b"y"])
        assert cb.call("EXISTS", "missing") == 0


def test_copy_keeps_the_key_here_and_replace_overwrites_there(pair):
    a, b = pair
    with a.connect() as ca, b.connect() as cb:
        ca.call("SET", "k", "new")
        cb.call("SET", "k", "old")
        assert migrate(ca, b.port, "k", "COPY", "REPLACE") == "OK"
        assert (ca.call("GET", "k"), cb.call("GET", "k")) == (b"new", b"new")


def test_a_refused_restore_is_reported_while_the_other_keys_move(pair):
    a, b = pair
    with a.connect() as ca, b.connect() as cb:
        for k in ("k1", "k2", "k3"):
            ca.call("SET", k, "here-" + k)
        cb.call("SET", "k2", "there")
        reply = migrate(ca, b.port, "", "KEYS", "k1", "k2", "k3")
        assert reply == Error("ERR Target instance replied with error: BUSYKEY Target key name already exists.")
        assert [ca.call("GET", k) for k in ("k1", "k2", "k3")] == [None, b"here-k2", None]
        assert [cb.call("GET", k) for k in ("k1", "k2", "k3")] == [b"here-k1", b"there", b"here-k3"]


def test_auth_refused_deletes_nothing_and_the_right_password_moves(pair):
    a, b = pair
    with a.connect() as ca, b.connect() as cb:
        assert cb.call("CONFIG", "SET", "requirepass", "secret") == "OK"
        ca.call("SET", "k", "v")
        reply = migrate(ca, b.port, "k", "AUTH", "wrong")
        assert isinstance(reply, Error)
        assert reply.text.startswith("ERR Target instance replied with error to AUTH: WRONGPASS"), reply.text
        assert ca.call("GET", "k") == b"v"
        # No AUTH: SELECT is the first thing refused.
        reply = migrate(ca, b.port, "k")
        assert reply.text.startswith("ERR Target instance replied with error to SELECT: NOAUTH"), reply.text
        # A later AUTH2 replaces the earlier AUTH.
        assert migrate(ca, b.port, "k", "AUTH", "wrong", "AUTH2", "default", "secret") == "OK"
        assert ca.call("EXISTS", "k") == 0
        assert cb.call("AUTH", "secret") == "OK"
        assert cb.call("GET", "k") == b"v"


@pytest.mark.parametrize("args, error", [
    (["h", "1", "k", "0"], "ERR wrong number of arguments for 'migrate' command"),
    ([b"\xff", "1", "k", "0", "0"], "ERR invalid host"),
    (["h", "65536", "k", "0", "0"], "ERR invalid port"),
    (["h", "-1", "k", "0", "0"], "ERR invalid port"),
    (["h", "1", "k", "-1", "0"], "ERR value is not an integer or out of range"),
    (["h", "1", "k", "0", "1.5"], "ERR value is not an integer or out of range"),
    (["h", "1", "k", "0", "0", "FAST"], "ERR syntax error"),
    (["h", "1", "k", "0", "0", "AUTH"], "ERR syntax error"),
    (["h", "1", "k", "0", "0", "AUTH2", "u"], "ERR syntax error"),
    (["h", "1", "", "0", "0"], "ERR syntax error"),
    (["h", "1", "", "0", "0", "KEYS"], "ERR syntax error"),
    (["h", "1", "k", "0", "0", "KEYS", "a"],
     "ERR When using MIGRATE KEYS option, the key argument must be set to the empty string"),
], ids=["too-few", "host-not-utf8", "port-too-big", "port-negative", "db-negative", "timeout-not-integer",
        "unknown-option", "auth-without-password", "auth2-without-password", "empty-key-without-keys",
        "keys-without-keys", "keys-with-a-key"])
def test_argument_errors(server, args, error):
    with server.connect() as c:
        c.call("SET", "k", "v")
        assert c.call("MIGRATE", *args) == Error(error)
        assert c.call("GET", "k") == b"v"


@pytest.mark.parametrize("replies, error", [
    (None, "IOERR error or timeout reading to target instance: connection closed by target instance"),
    (b"+OK\r\n+OK\r\n:1\r\n", "ERR Target instance replied with error: :1"),
    (b"+OK\r\n+OK\r\n$2\r\nOK\r\n", "ERR Target instance replied with error: $2"),
    (b"+OK\r\n+OK\r\n--ERR twice\r\n", "ERR Target instance replied with error: ERR twice"),
    (b"+OK\r\n+OK\r\n", "IOERR error or timeout reading to target instance: connection closed by target instance"),
], ids=["closed-at-once", "integer", "bulk", "dashes", "closed-mid-way"])
def test_what_the_target_answers_decides_what_stays(server, replies, error):
    target = ScriptedTarget(expect=3, replies=replies)
    try:
        with server.connect() as c:
            c.call("SET", "k", "v")
            assert migrate(c, target.port, "k", "REPLACE") == Error(error)
            assert c.call("GET", "k") == b"v"
        assert target.commands[0] == [b"SELECT", b"0"]
        assert target.commands[1] == [b"ASKING"]
        assert target.commands[2][:3] == [b"RESTORE", b"k", b"0"] and target.commands[2][4:] == [b"REPLACE"]
    finally:
        target.close()


def test_a_silent_target_times_out(server):
    target = ScriptedTarget(expect=3, replies=None, hold=True)
    try:
        with server.connect() as c:
            c.call("SET", "k", "v")
            assert migrate(c, target.port, "k", timeout="200") == \
                Error("IOERR error or timeout reading to target instance: timed out")
            assert c.call("GET", "k") == b"v"
    finally:
        target.close()


def test_writers_wait_for_the_keys_in_flight_and_nothing_is_lost(server_factory):
    """One worker: while the key travels, other clients are served, a write to
    the key waits, and it lands after the deletion rather than being lost."""
    a = server_factory("--threads", "1")
    target = ScriptedTarget(expect=3, replies=b"+OK\r\n+OK\r\n+OK\r\n", hold=True)
    try:
        with a.connect() as mover, a.connect() as writer, a.connect() as other:
            mover.call("SET", "k", "old")
            mover.send("MIGRATE", HOST, str(target.port), "k", "0", "10000")
            assert target.got_all.wait(scaled(10))
            assert other.call("PING") == "PONG"
            assert other.call("SET", "unrelated", "1") == "OK"
            writer.send("SET", "k", "new")
            assert writer.read_available(0.3) == b""
            target.release.set()
            assert mover.read() == "OK"
            assert writer.read() == "OK"
            assert mover.call("GET", "k") == b"new"
    finally:
        target.close()


def test_a_transfer_waiting_on_its_target_holds_up_no_other_writer(pair):
    """Nothing that waits on the network keeps the write gate: a second MIGRATE
    (which stops every writer once) and writes of other keys go through while
    the first waits for a silent target."""
    a, b = pair
    target = ScriptedTarget(expect=3, replies=b"+OK\r\n+OK\r\n+OK\r\n", hold=True)
    try:
        with a.connect() as slow, a.connect(timeout=scaled(5.0)) as c, b.connect() as cb:
            slow.call("SET", "k1", "v1")
            c.call("SET", "k2", "v2")
            slow.send("MIGRATE", HOST, str(target.port), "k1", "0", "60000")
            assert target.got_all.wait(scaled(10))
            assert migrate(c, b.port, "k2") == "OK"
            assert c.call("SET", "other", "x") == "OK"
            assert cb.call("GET", "k2") == b"v2"
            target.release.set()
            assert slow.read() == "OK"
            assert c.call("EXISTS", "k1", "k2") == 0
    finally:
        target.close()


def test_two_moves_of_one_key_take_turns(pair):
    """A key is never sent to two targets: the second MIGRATE of it waits for
    the first and then finds nothing to move."""
    a, b = pair
    target = ScriptedTarget(expect=3, replies=b"+OK\r\n+OK\r\n+OK\r\n", hold=True)
    try:
        with a.connect() as first, a.connect() as second, b.connect() as cb:
            first.call("SET", "k", "v")
            first.send("MIGRATE", HOST, str(target.port), "k", "0", "60000")
            assert target.got_all.wait(scaled(10))
            second.send("MIGRATE", HOST, str(b.port), "k", "0", "60000")
            assert second.read_available(0.3) == b""
            target.release.set()
            assert first.read() == "OK"
            assert second.read() == "NOKEY"
            assert cb.call("EXISTS", "k") == 0
    finally:
        target.close()


def test_inside_a_transaction(pair):
    a, b = pair
    with a.connect() as ca, b.connect() as cb:
        ca.call("SET", "k", "v")
        assert ca.call("MULTI") == "OK"
        assert migrate(ca, b.port, "k") == "QUEUED"
        assert ca.call("EXISTS", "k") == "QUEUED"
        assert ca.call("EXEC") == ["OK", 0]
        assert cb.call("GET", "k") == b"v"


def test_a_replica_copies_but_does_not_move_and_its_master_sends_the_deletion(server_factory):
    master, replica, target = server_factory(), server_factory(), server_factory()
    with master.connect() as cm, replica.connect() as cr, target.connect() as ct:
        assert cr.call("REPLICAOF", HOST, str(master.port)) == "OK"
        eventually(lambda: info_field(cr, "replication", "master_link_status") == "up", "the link is up")
        cm.call("SET", "k", "v")
        eventually(lambda: cr.call("GET", "k") == b"v", "the key reaches the replica")
        assert migrate(cr, target.port, "k") == Error("READONLY You can't write against a read only replica.")
        assert migrate(cr, target.port, "k", "COPY") == "OK"
        assert ct.call("GET", "k") == b"v"
        assert ct.call("DEL", "k") == 1
        assert migrate(cm, target.port, "k") == "OK"
        eventually(lambda: cr.call("EXISTS", "k") == 0, "the deletion reaches the replica")
        assert ct.call("GET", "k") == b"v"


@pytest.mark.parametrize("cluster, target_kind, ending, copies_left", [
    # This node still owns the keys' slot and the target answers: the copies
    # sent are deleted there again.
    (True, "server", "The copies sent to {} were deleted there; MIGRATE them again", 0),
    # Outside cluster mode nobody can tell whose the keys are: the copies stay.
    (False, "server", "The copy sent to {} may be older; MIGRATE them again with REPLACE", 2),
    # The target hangs up after the transfer: the copies could not be taken
    # back, and the reply says so.
    (True, "hangs up", "The copy sent to {} may be older; MIGRATE them again with REPLACE", None),
])
def test_keys_changed_mid_transfer_stay_here_and_their_copies_are_taken_back_when_ours(
        server_factory, monkeypatch, cluster, target_kind, ending, copies_left):
    keys = ["{t}a", "{t}b"]
    target = server_factory() if target_kind == "server" else None
    scripted = None
    if target is None:
        # AUTH-less: SELECT, then ASKING and RESTORE per key.
        scripted = ScriptedTarget(expect=5, replies=b"+OK\r\n" * 5)
    port = target.port if target else scripted.port
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "migrate-keys-changed")
    a = server_factory(*(("--cluster-enabled",) if cluster else ()))
    try:
        with a.connect() as c:
            if cluster:
                assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
                eventually(lambda: b"cluster_state:ok" in c.call("CLUSTER", "INFO"), "the node serves")
            for k in keys:
                assert c.call("SET", k, "v" + k) == "OK"
            reply = c.call("MIGRATE", HOST, str(port), "", "0", "5000", "KEYS", *keys)
            assert reply == Error("TRYAGAIN keys were written while being migrated, and kept here: '{t}a', '{t}b'. "
                                  + ending.format(f"{HOST}:{port}"))
            assert c.call("MGET", *keys) == [b"v{t}a", b"v{t}b"]
        if target is not None:
            with target.connect() as ct:
                assert ct.call("EXISTS", *keys) == copies_left
                # What the target holds is what was sent.
                if copies_left:
                    assert ct.call("MGET", *keys) == [b"v{t}a", b"v{t}b"]
    finally:
        if scripted is not None:
            scripted.close()


def kept_for_replicas(port, got, needed, ms, ending):
    target = f"{HOST}:{port}"
    return Error(f"TRYAGAIN the keys were sent to {target}, but {got} of the {needed} replica(s) of it that must hold "
                 f"them acknowledged them within {ms} ms: writes to them may have been acknowledged by {needed} "
                 f"replica(s) of this node, so they are kept here. The copies sent to {target} {ending}")


MAY_STAY = "may stay there; MIGRATE them again with REPLACE once its replicas are in step"


def a_master_with_an_acknowledged_replica(server_factory, keys):
    """A master whose replica acknowledged `keys` with WAIT 1: it holds them
    on two nodes."""
    master, replica = server_factory(), server_factory()
    with master.connect() as cm, replica.connect() as cr:
        assert cr.call("REPLICAOF", HOST, str(master.port)) == "OK"
        eventually(lambda: info_field(cr, "replication", "master_link_status") == "up", "the link is up")
        for k in keys:
            assert cm.call("SET", k, "v" + k) == "OK"
        assert cm.call("WAIT", "1", "5000") == 1
    return master, replica


# Every form that deletes here, and COPY, which deletes nothing and so waits
# for nothing.
@pytest.mark.parametrize("form", ["one key", "KEYS", "REPLACE", "AUTH", "COPY"])
def test_keys_leave_only_once_as_many_replicas_of_the_target_hold_them(server_factory, form):
    keys = ["a"] if form == "one key" else ["a", "b", "c"]
    master, _ = a_master_with_an_acknowledged_replica(server_factory, keys)
    auth = ("--requirepass", "pw") if form == "AUTH" else ()
    target = server_factory(*auth)
    target_replica = server_factory(*(("--masterauth", "pw") if auth else ()))
    with target_replica.connect() as cr:
        assert cr.call("REPLICAOF", HOST, str(target.port)) == "OK"
        eventually(lambda: info_field(cr, "replication", "master_link_status") == "up", "the target's link is up")
    ms = int(scaled(0.5) * 1000)
    options = {"one key": (), "KEYS": (), "REPLACE": ("REPLACE",), "AUTH": ("AUTH", "pw"), "COPY": ("COPY",)}[form]

    def move(c):
        if form == "one key":
            return migrate(c, target.port, "a", timeout=str(ms))
        return migrate(c, target.port, "", *options, "KEYS", *keys, timeout=str(ms))

    with master.connect() as c:
        os.kill(target_replica.proc.pid, signal.SIGSTOP)
        try:
            reply = move(c)
        finally:
            os.kill(target_replica.proc.pid, signal.SIGCONT)
        assert reply == ("OK" if form == "COPY" else kept_for_replicas(target.port, 0, 1, ms, MAY_STAY))
        assert c.call("EXISTS", *keys) == len(keys)
        with target.connect() as ct:
            if auth:
                assert ct.call("AUTH", "pw") == "OK"
            assert ct.call("EXISTS", *keys) == len(keys)
            if form != "COPY":
                # The target's replica in step again, the keys go.
                with target_replica.connect() as cr:
                    eventually(lambda: cr.call("EXISTS", *keys) == len(keys), "the target's replica holds them")
                if form == "one key":
                    assert migrate(c, target.port, "a", "REPLACE", timeout=str(ms)) == "OK"
                else:
                    assert migrate(c, target.port, "", "REPLACE", *options[-2:] if auth else (), "KEYS", *keys,
                                   timeout=str(ms)) == "OK"
                assert c.call("EXISTS", *keys) == 0
                assert ct.call("MGET", *keys) == [b"v" + k.encode() for k in keys]


def test_one_wait_for_the_targets_replicas_ends_the_transfer(server_factory):
    """However many keys move, the target is asked once, after the last
    RESTORE, for as many replicas as were promised here; its count decides."""
    keys = ["a", "b", "c"]
    for answer, reply in [(b":0\r\n", None), (b":1\r\n", "OK")]:
        master, _ = a_master_with_an_acknowledged_replica(server_factory, keys)
        # SELECT, ASKING and RESTORE per key, then WAIT.
        target = ScriptedTarget(expect=8, replies=b"+OK\r\n" * 7 + answer)
        try:
            with master.connect() as c:
                got = migrate(c, target.port, "", "KEYS", *keys, timeout="500")
                if reply is None:
                    assert got == kept_for_replicas(target.port, 0, 1, 500, MAY_STAY)
                    assert c.call("EXISTS", *keys) == 3
                else:
                    assert got == reply
                    assert c.call("EXISTS", *keys) == 0
            assert target.commands[-1] == [b"WAIT", b"1", b"500"]
            assert [w[0] for w in target.commands].count(b"WAIT") == 1
        finally:
            target.close()
