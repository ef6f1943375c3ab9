"""One client's long command holds back only its own worker: while it runs, the
connections of the other workers are served, writes to other keys included.

Commands are held mid-run at their failpoint ("running-<command>", reached with
the command gate, write-gate slot and key stripes taken), so what a running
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
    """A server whose listed commands stop at their failpoint until released."""

    def __init__(self, tmp_path, commands, *args):
        env = dict(os.environ, VELMOR_TEST_FAILPOINTS=",".join(f"running-{c}" for c in commands))
        self.dir = tmp_path / "data"
        self.dir.mkdir()
        self.srv = start_server(self.dir, ("--threads", str(WORKERS), *args), env=env)
        self.hits = {}

    def marker(self, command):
        return os.path.join(str(self.dir), f"failpoint.running-{command}.{self.hits.get(command, 0) + 1}")

    def wait_held(self, command):
        eventually(lambda: os.path.exists(self.marker(command)), f"{command} held at its failpoint")

    def release(self, command):
        os.unlink(self.marker(command))
        self.hits[command] = self.hits.get(command, 0) + 1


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
