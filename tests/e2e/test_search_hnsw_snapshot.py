"""HNSW graphs kept in the server's own snapshot: a SAVE writes them, a
restart puts them back with the same nodes, links and tombstones (the next
insert takes the dead id), a document changed or deleted behind the
snapshot's back is brought in line, and a backup's base image carries none.
A command that re-reads a whole hash replaces a changed vector in the graph."""
import os
import struct
import time

import pytest

from conftest import start_server, eventually, stop_all
from resp_client import Error

HNSW2 = ("SCHEMA", "v", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")
GRAPHS = b"VELMHN1\0"
RESTORED = "HNSW graph(s) loaded from snapshot"
PASS_DONE = "Search index startup complete"


def vec(*xs):
    return struct.pack("<%df" % len(xs), *xs)


@pytest.fixture
def node(tmp_path):
    """One data directory; start() runs a server on it, stopping the last one
    (with kill -9 when asked, so that no shutdown save runs)."""
    d = tmp_path / "data"
    d.mkdir()
    running = []

    def start(*extra, kill=False):
        if running:
            last = running.pop()
            if kill:
                last.kill()
            else:
                assert last.stop() == 0
        srv = start_server(d, extra, f"server{time.monotonic_ns()}.log")
        running.append(srv)
        return srv

    yield start
    stop_all(running)


def info(c):
    """FT.INFO h as a dict, once the start-up index pass lets it through."""
    got = {}

    def ready():
        reply = c.call("FT.INFO", "h")
        if isinstance(reply, Error):
            assert str(reply).startswith("LOADING"), reply
            return False
        got.update({k.decode(): v for k, v in zip(reply[::2], reply[1::2])})
        return True

    eventually(ready, "FT.INFO after the start-up index pass")
    return got


def counts(c):
    i = info(c)
    return i["hnsw_live_count"], i["hnsw_tombstone_count"]


def restarted(srv):
    """Waits for the start-up index pass, which brings restored graphs in line."""
    eventually(lambda: PASS_DONE in srv.log(), "the start-up index pass")
    assert RESTORED in srv.log()


def dump(srv):
    with open(os.path.join(srv.dir, "dump.vmr"), "rb") as f:
        return f.read()


def graphs(image):
    """The graph section of an image: (index, field) -> (entry, slots, M,
    EF_CONSTRUCTION), a slot being None or (key, vector, layers)."""
    at = image.find(GRAPHS)
    assert at >= 0, "the image carries no graph"
    pos = at + len(GRAPHS)

    def u32():
        nonlocal pos
        v = struct.unpack_from("<I", image, pos)[0]
        pos += 4
        return v

    def text():
        nonlocal pos
        n = u32()
        pos += n
        return image[pos - n:pos]

    out = {}
    for _ in range(u32()):
        index, field = text(), text()
        pos += 1
        entry = u32() if image[pos - 1] == 1 else None
        slots = []
        for _ in range(u32()):
            pos += 1
            if image[pos - 1] == 0:
                slots.append(None)
                continue
            key = text()
            v = tuple(struct.unpack_from("<f", image, pos + 4 * i)[0] for i in range(u32()))
            pos += 4 * len(v)
            layers = [[u32() for _ in range(u32())] for _ in range(u32())]
            slots.append((key, v, layers))
        out[(index, field)] = (entry, slots, u32(), u32())
    return out


def saved_graph(c, srv):
    assert c.call("SAVE") == "OK"
    return graphs(dump(srv))[(b"h", b"v")]


def test_a_saved_graph_comes_back_with_its_tombstone(node):
    srv = node()
    with srv.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        for i in (1, 2, 3):
            assert c.call("HSET", "h:%d" % i, "v", vec(i, i)) == 1
        assert c.call("DEL", "h:1") == 1
        assert counts(c) == (b"2", b"1")
        before = saved_graph(c, srv)
    entry, slots, m, ef = before
    assert (m, ef) == (16, 200)
    assert slots[0] is None and [s[:2] for s in slots[1:]] == [(b"h:2", (2.0, 2.0)), (b"h:3", (3.0, 3.0))]

    srv = node()
    restarted(srv)
    with srv.connect() as c:
        assert counts(c) == (b"2", b"1")
        # The same ids, vectors and links, and the same entry point unless
        # that was h:1's dead node: then it is a live one.
        after = saved_graph(c, srv)
        assert after[1:] == before[1:]
        assert after[0] == (before[0] if before[0] != 0 else after[0]) and after[0] in (1, 2)
        # The dead id is the next one given out.
        assert c.call("HSET", "h:4", "v", vec(4, 4)) == 1
        assert counts(c) == (b"3", b"0")
        assert saved_graph(c, srv)[1][0][:2] == (b"h:4", (4.0, 4.0))


def test_documents_changed_behind_the_snapshot_are_brought_in_line(node):
    srv = node("--aof")
    with srv.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        for i in (1, 2, 3, 4):
            assert c.call("HSET", "h:%d" % i, "v", vec(i, 0)) == 1
        assert c.call("BGREWRITEAOF") == "Background append only file rewriting started"
        eventually(lambda: os.path.exists(os.path.join(srv.dir, "dump.vmr")) and GRAPHS in dump(srv),
                   "the checkpoint wrote the graph")
        # Written to the log only: the graph in dump.vmr keeps the old state.
        assert c.call("DEL", "h:1") == 1
        assert c.call("HSET", "h:2", "v", vec(10, 0)) == 0

    srv = node("--aof", kill=True)
    restarted(srv)
    with srv.connect() as c:
        # h:2's old node gave its id to its new vector; h:1's node is gone.
        assert counts(c) == (b"3", b"1")
        live = {s[0]: s[1] for s in saved_graph(c, srv)[1] if s is not None}
    assert live == {b"h:2": (10.0, 0.0), b"h:3": (3.0, 0.0), b"h:4": (4.0, 0.0)}


def test_a_backup_base_image_carries_no_graph(node):
    srv = node()
    with srv.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        assert c.call("HSET", "h:1", "v", vec(1, 1)) == 1
        assert c.call("BACKUP", "START") == "OK"
        base = os.path.join(srv.dir, "backupdir", "appendonly.aof.1.base.vmr")

        def written():
            reply = c.call("BACKUP", "STATUS")
            return dict(zip(reply[::2], reply[1::2]))[b"state"] == b"incrementing"

        eventually(written, "the base image")
        with open(base, "rb") as f:
            image = f.read()
        assert c.call("BACKUP", "ABORT") == "OK"
        assert b"VELMDX1\0" in image and GRAPHS not in image
        assert c.call("SAVE") == "OK"
    assert GRAPHS in dump(srv)


def test_a_command_that_rereads_the_whole_hash_keeps_only_an_unchanged_vector(node):
    srv = node()
    with srv.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        assert c.call("HSET", "h:1", "v", vec(1, 1)) == 1
        # HSETEX re-reads the whole hash: the new vector replaces the old one.
        assert c.call("HSETEX", "h:1", "FIELDS", "1", "v", vec(5, 5)) == 1
        # The node's level is drawn at random: a lone node has no neighbour on
        # any of its layers, however many it has.
        replaced = saved_graph(c, srv)[1]
        assert [s[:2] for s in replaced] == [(b"h:1", (5.0, 5.0))]
        assert replaced[0][2] and not any(replaced[0][2])
        # HINCRBY on another field leaves the node as it is: no tombstone.
        assert c.call("HINCRBY", "h:1", "n", "1") == 1
        assert counts(c) == (b"1", b"0")
        assert saved_graph(c, srv)[1] == replaced
