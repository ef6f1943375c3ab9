"""One client's long command holds back only its own worker: while it runs, the
connections of the other workers are served, writes to other keys included.

Commands are held mid-run at their failpoint ("running-<command>", reached with
the command gate, write-gate slot and key locks taken), so what a running
command holds back is seen by order, not by timing."""
import os
import select
import socket

import pytest

import resp_client
from conftest import eventually, start_server

WORKERS = 4
OTHERS = 8


def fnv1a(key):
    h = 0xCBF29CE484222325
    for b in key.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def key_in_other_shard(prefix, of):
    """A key starting with `prefix` whose shard differs from `of`'s whatever the
    (power-of-two) shard count: their hashes differ in the lowest bit."""
    return next(f"{prefix}{i}" for i in range(100) if (fnv1a(f"{prefix}{i}") ^ fnv1a(of)) & 1)


class Held:
    """A server that stops at the listed failpoints until released: a command
    name stands for its "running-<command>" point."""

    def __init__(self, tmp_path, points, *args):
        self.points = [p if "-" in p else f"running-{p}" for p in points]
        self.env = dict(os.environ, VELMOR_TEST_FAILPOINTS=",".join(self.points))
        self.args = ("--threads", str(WORKERS), *args)
        self.dir = tmp_path / "data"
        self.dir.mkdir()
        self.srv = start_server(self.dir, self.args, env=self.env)
        self.hits = {}

    def marker(self, point):
        point = point if "-" in point else f"running-{point}"
        return os.path.join(str(self.dir), f"failpoint.{point}.{self.hits.get(point, 0) + 1}")

    def wait_held(self, point):
        eventually(lambda: os.path.exists(self.marker(point)), f"held at {point}")

    def release(self, point):
        os.unlink(self.marker(point))
        point = point if "-" in point else f"running-{point}"
        self.hits[point] = self.hits.get(point, 0) + 1

    def restart(self):
        """kill -9, then the same server again on its directory (no failpoints)."""
        self.srv.kill()
        self.srv = start_server(self.dir, self.args)


@pytest.fixture
def held(tmp_path):
    made = []

    def make(commands, *args):
        h = Held(tmp_path, commands, *args)
        made.append(h)
        return h

    yield make
    for h in made:
        for name in os.listdir(h.dir):
            if name.startswith("failpoint."):
                os.unlink(os.path.join(h.dir, name))
        assert h.srv.stop() == 0, h.srv.log()[-4000:]


def received(conns, want, bufs):
    """How many connections have received exactly `want` so far (reads what
    has arrived without waiting)."""
    socks = {c.sock: i for i, c in enumerate(conns)}
    ready, _, _ = select.select(list(socks), [], [], 0)
    for s in ready:
        try:
            chunk = s.recv(65536, socket.MSG_DONTWAIT)
        except BlockingIOError:
            continue
        bufs[socks[s]] += chunk
    return sum(1 for b in bufs if b == want)


def ping_and_set(conns):
    for i, c in enumerate(conns):
        c.send_raw(resp_client.encode_command("PING") + resp_client.encode_command("SET", f"other:{i}", "v"))
    return [b"" for _ in conns], b"+PONG\r\n+OK\r\n"


# Writes that change one key from keys in other shards: (command, setup, the
# write, its reply). The changed key lies in another shard than the read ones.
SRC = "src"
DEST = key_in_other_shard("dest", SRC)
SRC2 = key_in_other_shard("second", DEST)
ONE_KEY_FROM_OTHERS = [
    ("bitop", [("SETBIT", SRC, "100", "1")], ("BITOP", "NOT", DEST, SRC), 13),
    ("sort", [("RPUSH", SRC, "3", "1", "2")], ("SORT", SRC, "STORE", DEST), 3),
    ("sunionstore", [("SADD", SRC, "a"), ("SADD", SRC2, "b")], ("SUNIONSTORE", DEST, SRC, SRC2), 2),
    ("zunionstore", [("ZADD", SRC, "1", "a")], ("ZUNIONSTORE", DEST, "1", SRC), 1),
    ("copy", [("SET", SRC, "v")], ("COPY", SRC, DEST), 1),
]


@pytest.mark.parametrize("command,setup,write,reply", ONE_KEY_FROM_OTHERS, ids=[c[0] for c in ONE_KEY_FROM_OTHERS])
def test_a_write_reading_other_shards_holds_back_only_its_own_worker(held, command, setup, write, reply):
    h = held([command])
    with h.srv.connect() as c:
        for s in setup:
            c.call(*s)
    writer = h.srv.connect()
    others = [h.srv.connect() for _ in range(OTHERS)]
    try:
        writer.send(*write)
        h.wait_held(command)
        bufs, want = ping_and_set(others)
        # Connections are placed on the workers in turn: those of the held
        # command's worker wait for it, every other one is served meanwhile.
        eventually(lambda: received(others, want, bufs) >= OTHERS - OTHERS // WORKERS,
                   "the other workers' connections served while the write is held")
        h.release(command)
        assert writer.read() == reply
        eventually(lambda: received(others, want, bufs) == OTHERS, "every connection served")
        assert others[0].call("EXISTS", DEST) == 1
    finally:
        writer.close()
        for o in others:
            o.close()


def test_a_write_waiting_for_a_key_a_long_write_holds_does_not_stop_its_worker(held):
    """A write to a key the held write is writing waits for it, but on its
    connection only: the other connections of its worker are served."""
    h = held(["bitop"])
    with h.srv.connect() as c:
        c.call("SETBIT", SRC, "100", "1")
    writer = h.srv.connect()
    waiter = h.srv.connect()
    others = [h.srv.connect() for _ in range(OTHERS)]
    try:
        writer.send("BITOP", "NOT", DEST, SRC)
        h.wait_held("bitop")
        waiter.send("SET", DEST, "mine")
        bufs, want = ping_and_set(others)
        # Only the held command's worker keeps its connections waiting.
        eventually(lambda: received(others, want, bufs) >= OTHERS - OTHERS // WORKERS,
                   "every connection but those of the held command's worker served")
        assert waiter.read_available(0.1) == b""
        h.release("bitop")
        assert writer.read() == 13
        assert waiter.read() == "OK"
        assert others[0].call("GET", DEST) == b"mine"
    finally:
        for c in [writer, waiter, *others]:
            c.close()


def test_a_long_write_holds_back_the_writers_of_its_own_keys_only(held):
    """Thousands of writes to keys other than the held write's are all answered
    while it runs: none waits for it, wherever its key's lock is kept."""
    h = held(["bitop"])
    per_conn = 5000
    with h.srv.connect() as c:
        c.call("SETBIT", SRC, "100", "1")
    writer = h.srv.connect()
    others = [h.srv.connect() for _ in range(OTHERS)]
    try:
        writer.send("BITOP", "NOT", DEST, SRC)
        h.wait_held("bitop")
        for i, o in enumerate(others):
            o.send_raw(b"".join(resp_client.encode_command("SET", f"near:{i}:{j}", "v") for j in range(per_conn)))
        bufs, want = [b"" for _ in others], b"+OK\r\n" * per_conn
        eventually(lambda: received(others, want, bufs) >= OTHERS - OTHERS // WORKERS,
                   "every write of the other workers' connections answered while the write is held")
        h.release("bitop")
        assert writer.read() == 13
        eventually(lambda: received(others, want, bufs) == OTHERS, "every connection served")
    finally:
        for c in [writer, *others]:
            c.close()


def test_connections_opened_while_a_long_command_runs_are_served_at_once(held):
    """A new connection is placed on a worker that is not inside a command: every
    connection opened while one is held (more than one per worker, so that
    placing them in turn would give some to its worker) is answered before it
    ends."""
    h = held(["bitop"])
    with h.srv.connect() as c:
        c.call("SETBIT", SRC, "100", "1")
    writer = h.srv.connect()
    fresh = []
    try:
        writer.send("BITOP", "NOT", DEST, SRC)
        h.wait_held("bitop")
        for _ in range(3 * WORKERS):
            fresh.append(h.srv.connect())
            fresh[-1].send("PING")
        bufs = [b"" for _ in fresh]
        eventually(lambda: received(fresh, b"+PONG\r\n", bufs) == len(fresh),
                   "every connection opened while the command is held answered")
        h.release("bitop")
        assert writer.read() == 13
    finally:
        for c in [writer, *fresh]:
            c.close()


def test_a_write_changing_keys_of_two_shards_still_runs_alone(held):
    """DEL of keys in two shards changes both at once: readers, which take no
    stripes, must not see one gone and the other still there."""
    h = held(["del"])
    k1, k2 = SRC, DEST
    with h.srv.connect() as c:
        c.call("SET", k1, "1")
        c.call("SET", k2, "2")
    writer = h.srv.connect()
    others = [h.srv.connect() for _ in range(OTHERS)]
    try:
        writer.send("DEL", k1, k2)
        h.wait_held("del")
        for o in others:
            o.send("MGET", k1, k2)
        # Nothing is answered while the DEL holds the gate alone.
        assert all(o.read_available(0.3) == b"" for o in others)
        h.release("del")
        assert writer.read() == 2
        assert all(o.read() == [None, None] for o in others)
    finally:
        writer.close()
        for o in others:
            o.close()


def bgsave_done(c):
    return "rdb_bgsave_in_progress:0" in c.call("INFO", "persistence").decode()


def test_a_save_keeps_big_values_as_at_its_cut_while_their_writers_go_on(held):
    """Big collections are encoded after the save's cut and big strings are
    copied off the shard's lock: the first writer of such a value copies it
    for the save, nobody waits for the save's own work, and the file still
    holds every value as it was at the cut."""
    h = held(["snapshot-writing"])
    n = 1000
    text = b"t" * 100000
    with h.srv.connect() as c:
        c.call("HSET", "hash", *[x for i in range(n) for x in (f"f{i}", "v")])
        c.call("ZADD", "zset", *[x for i in range(n) for x in (str(i), f"m{i}")])
        c.call("RPUSH", "list", *[str(i) for i in range(n)])
        c.call("SADD", "untouched", *[str(i) for i in range(n)])
        c.call("SADD", "deleted", *[str(i) for i in range(n)])
        c.call("SET", "text", text)
        assert c.call("BGSAVE") == "Background saving started"
        # The save's writer waits after the cut, before it writes anything.
        h.wait_held("snapshot-writing")
        assert c.call("HSET", "hash", "new", "v") == 1
        assert c.call("ZADD", "zset", "5", "new") == 1
        assert c.call("RPUSH", "list", "new") == n + 1
        assert c.call("DEL", "deleted") == 1
        assert c.call("SETRANGE", "text", "0", "changed") == len(text)
        assert c.call("APPEND", "text", "more") == len(text) + 4
        assert c.call("SET", "later", "v") == "OK"
        h.release("snapshot-writing")
        eventually(lambda: bgsave_done(c), "the save finished")
    h.restart()
    with h.srv.connect() as c:
        assert c.call("HLEN", "hash") == n
        assert c.call("HEXISTS", "hash", "new") == 0
        assert c.call("ZCARD", "zset") == n
        assert c.call("ZSCORE", "zset", "new") is None
        assert c.call("LRANGE", "list", "-1", "-1") == [str(n - 1).encode()]
        assert c.call("SCARD", "untouched") == n
        assert c.call("SCARD", "deleted") == n
        assert c.call("GET", "text") == text
        assert c.call("EXISTS", "later") == 0


def key_in_same_shard(prefix, of):
    """A key starting with `prefix` in `of`'s shard whatever the shard count
    (up to 65536): their hashes agree in the low 16 bits."""
    return next(f"{prefix}{i}" for i in range(10 ** 7) if (fnv1a(f"{prefix}{i}") ^ fnv1a(of)) & 0xFFFF == 0)


def test_a_save_encodes_big_collections_after_its_cut(held):
    """While the save encodes a big collection, writes to other keys go on:
    the cut that holds every writer back is over by then."""
    h = held(["snapshot-encoding"])
    with h.srv.connect() as c, h.srv.connect() as other:
        c.call("HSET", "hash", *[x for i in range(1000) for x in (f"f{i}", "v")])
        assert c.call("BGSAVE") == "Background saving started"
        h.wait_held("snapshot-encoding")
        other.send("SET", "other", "v")
        bufs = [b""]
        eventually(lambda: received([other], b"+OK\r\n", bufs), "a write to another key answered")
        h.release("snapshot-encoding")
        eventually(lambda: bgsave_done(c), "the save finished")
    h.restart()
    with h.srv.connect() as c:
        assert c.call("HLEN", "hash") == 1000
        assert c.call("EXISTS", "other") == 0


def test_a_copy_of_a_big_string_keeps_no_other_key_of_its_shard_waiting(held):
    """A write that must copy a big string (a save holds the old bytes, or the
    value grows) copies it with the shard free: another key of the same shard
    is written and read meanwhile."""
    h = held(["string-rewriting"])
    neighbour = key_in_same_shard("n", "big")
    with h.srv.connect() as c, h.srv.connect() as other:
        c.call("SET", "big", b"x" * 200000)
        c.send("SETRANGE", "big", "199999", "yz")
        h.wait_held("string-rewriting")
        other.send("SET", neighbour, "v")
        other.send("GET", neighbour)
        bufs = [b""]
        eventually(lambda: received([other], b"+OK\r\n$1\r\nv\r\n", bufs), "the neighbour written and read")
        h.release("string-rewriting")
        assert c.read() == 200001
        assert c.call("GETRANGE", "big", "199998", "-1") == b"xyz"
