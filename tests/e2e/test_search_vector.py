"""HNSW vector fields end to end: the graph counts FT.INFO shows through
deletes and rewrites, compaction on request and once tombstones pile up,
the compaction thread, and the memory an index's graph takes."""
import os
import struct

from conftest import eventually
from resp_client import Error

HNSW2 = ("SCHEMA", "v", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")


def info(c, name):
    reply = c.call("FT.INFO", name)
    assert not isinstance(reply, Error), reply
    return {k.decode(): v for k, v in zip(reply[::2], reply[1::2])}


def counts(c, name):
    i = info(c, name)
    return i["hnsw_live_count"], i["hnsw_tombstone_count"], i["hnsw_tombstone_ratio"]


def vec(*xs):
    return struct.pack("<%df" % len(xs), *xs)


def test_counts_follow_deletes_and_rewrites(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        for i in (1, 2, 3):
            assert c.call("HSET", "h:%d" % i, "v", vec(i, i)) == 1
        assert counts(c, "h") == (b"3", b"0", b"0.0000")
        assert c.call("DEL", "h:1") == 1
        assert counts(c, "h") == (b"2", b"1", b"0.3333")
        assert c.call("DEL", "h:1") == 0
        assert counts(c, "h") == (b"2", b"1", b"0.3333")
        # A new vector for a document: its old node dies and the id comes straight back.
        assert c.call("HSET", "h:2", "v", vec(9, 9)) == 0
        assert counts(c, "h")[:2] == (b"2", b"1")
        assert c.call("HSET", "h:4", "v", vec(4, 4)) == 1
        assert counts(c, "h")[:2] == (b"3", b"0")


def test_debug_compact_rebuilds_and_logs(server):
    with server.connect() as c:
        assert c.call("FT.CREATE", "h", "ON", "HASH", "PREFIX", "1", "h:", *HNSW2) == "OK"
        for i in (1, 2, 3, 4):
            c.call("HSET", "h:%d" % i, "v", vec(i, 0))
        c.call("DEL", "h:4")
        assert c.call("FT.DEBUG", "COMPACT", "h", "v") == "OK"
        eventually(lambda: "HNSW compaction complete for 'h' field 'v': 3 live vectors" in server.log(),
                   "the compaction's log line")
        assert counts(c, "h") == (b"3", b"0", b"0.0000")
        # A dropped index is refused by the worker, not by the command.
        assert c.call("FT.DEBUG", "COMPACT", "h", "v") == "OK"
        eventually(lambda: server.log().count("HNSW compaction complete for 'h'") == 2, "the second rebuild")


def test_tombstones_past_a_fifth_queue_a_compaction(server):
    with server.connect() as c:
        for name, n in (("c", 320), ("d", 321)):
            assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", name + ":", *HNSW2) == "OK"
            for i in range(n):
                c.call("HSET", "%s:%d" % (name, i), "v", vec(i, i % 7))
            for i in range(64):
                assert c.call("DEL", "%s:%d" % (name, i)) == 1
        eventually(lambda: "HNSW compaction complete for 'c' field 'v': 256 live vectors" in server.log(),
                   "the rebuild of c")
        eventually(lambda: counts(c, "c")[:2] == (b"256", b"0"), "c's new graph")
        # 64 of 321 is under a fifth: d keeps its tombstones.
        assert counts(c, "d")[:2] == (b"257", b"64")
        assert "for 'd'" not in server.log()


def test_the_compaction_thread_runs_and_graph_blocks_are_counted(server):
    comm = set()
    for tid in os.listdir("/proc/%d/task" % server.proc.pid):
        with open("/proc/%d/task/%s/comm" % (server.proc.pid, tid)) as f:
            comm.add(f.read().strip())
    assert "hnsw-compaction" in comm
    # The fill below takes seconds under the sanitizers on a loaded machine.
    with server.connect(timeout=300) as c:
        blob = vec(*([0.5] * 128))
        for i in range(2000):
            c.call("HSET", "m:%d" % i, "v", blob)

        def used():
            for line in c.call("INFO", "memory").decode().splitlines():
                if line.startswith("used_memory:"):
                    return int(line.split(":")[1])

        before = used()
        assert c.call("FT.CREATE", "m", "ON", "HASH", "PREFIX", "1", "m:", "SCHEMA", "v", "VECTOR", "HNSW", "6",
                      "TYPE", "FLOAT32", "DIM", "128", "DISTANCE_METRIC", "L2") == "OK"
        eventually(lambda: info(c, "m")["hnsw_live_count"] == b"2000", "the backfill", wait=120)
        # Blocks 0..7 hold ids 0..2039: 1,348,440 bytes at dim 128, M 16.
        assert used() - before >= 1348440


def test_a_written_blob_that_does_not_decode_takes_the_old_vector_out(server):
    # Each case writes one document with a good vector, then rewrites some of
    # its fields: the graph must hold a vector only while the hash does.
    cases = [
        ("blob one byte short", ("v", vec(1, 2)[:-1]), b"0"),
        ("blob one byte long", ("v", vec(1, 2) + b"\0"), b"0"),
        ("empty blob", ("v", b""), b"0"),
        ("blob beside another field", ("t", "x", "v", vec(1, 2, 3)), b"0"),
        ("only another field", ("t", "x"), b"1"),
        ("a good blob again", ("v", vec(5, 6)), b"1"),
    ]
    with server.connect() as c:
        for n, (why, fields, live) in enumerate(cases):
            name = "w%d" % n
            assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", name + ":", *HNSW2) == "OK"
            assert c.call("HSET", name + ":1", "v", vec(1, 1)) == 1
            assert c.call("HSET", name + ":1", *fields) in (0, 1), why
            assert info(c, name)["hnsw_live_count"] == live, why
            # A later good blob brings the document back.
            c.call("HSET", name + ":1", "v", vec(7, 7))
            assert info(c, name)["hnsw_live_count"] == b"1", why
