"""Writes into big strings through the real server: the bytes are changed
where they lie when the key alone holds them, and copied once when someone
else does, so a save that began before the write, a key made by COPY and
readers on other connections keep seeing whole values; replicas and the log
receive the same bytes; MEMORY USAGE counts the room appends leave."""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import eventually, start_server, stop_all  # noqa: E402
from test_replica_handshake import info_fields  # noqa: E402

BIG = 200000  # above the size a write copies under the shard lock


def bgsave_done(c):
    return "rdb_bgsave_in_progress:0" in c.call("INFO", "persistence").decode()


# Edits of a big string, each with the value it leaves (as bytes).
def edit(value, command):
    name, args = command[0], command[1:]
    v = bytearray(value)
    if name == "SETRANGE":
        off, data = int(args[1]), args[2].encode() if isinstance(args[2], str) else args[2]
        if len(v) < off + len(data):
            v.extend(b"\0" * (off + len(data) - len(v)))
        v[off:off + len(data)] = data
    elif name == "APPEND":
        v.extend(args[1].encode())
    elif name == "SETBIT":
        off, bit = int(args[1]), int(args[2])
        if len(v) <= off // 8:
            v.extend(b"\0" * (off // 8 + 1 - len(v)))
        mask = 0x80 >> (off % 8)
        v[off // 8] = (v[off // 8] | mask) if bit else (v[off // 8] & ~mask)
    elif name == "BITFIELD":  # SET u8 #n value only
        n, val = int(args[3][1:]), int(args[4])
        if len(v) <= n:
            v.extend(b"\0" * (n + 1 - len(v)))
        v[n] = val
    else:
        raise ValueError(name)
    return bytes(v)


EDITS = [
    ("SETRANGE", "k", "10", "hello"),
    ("SETBIT", "k", "1", "1"),
    ("BITFIELD", "k", "SET", "u8", "#100", "255"),
    ("APPEND", "k", "tail"),
    ("SETRANGE", "k", str(BIG + 50), "past the end"),
    ("SETBIT", "k", str(8 * (BIG + 200)), "1"),
]


def test_a_write_after_a_save_began_leaves_the_saved_value_as_it_was(tmp_path):
    """The save is held after its cut, before it writes anything; the writes
    meanwhile copy the value once and go on in place; the file holds the
    value of the cut, byte for byte."""
    data = tmp_path / "data"
    data.mkdir()
    srv = start_server(data, ("--threads", "2"), env=dict(os.environ, VELMOR_TEST_FAILPOINTS="snapshot-writing"))
    marker = os.path.join(str(data), "failpoint.snapshot-writing.1")
    try:
        with srv.connect() as c:
            # A value made by appends, so the save meets one with room to spare.
            at_cut = b"".join(bytes([i % 251]) * 1000 for i in range(BIG // 1000))
            for i in range(0, BIG, 1000):
                c.call("APPEND", "k", at_cut[i:i + 1000])
            assert c.call("BGSAVE") == "Background saving started"
            eventually(lambda: os.path.exists(marker), "the save held after its cut")
            live = at_cut
            for command in EDITS:
                c.call(*command)
                live = edit(live, command)
            assert c.call("GET", "k") == live
            os.unlink(marker)
            eventually(lambda: bgsave_done(c), "the save finished")
    finally:
        srv.kill()
    srv = start_server(data, ("--threads", "2"))
    try:
        with srv.connect() as c:
            assert c.call("STRLEN", "k") == len(at_cut)
            assert c.call("GET", "k") == at_cut
    finally:
        assert srv.stop() == 0, srv.log()[-4000:]


def test_an_edit_after_copy_leaves_the_copy_as_it_was(client):
    value = b"v" * BIG
    assert client.call("SET", "src", value) == "OK"
    assert client.call("COPY", "src", "dst") == 1
    assert client.call("APPEND", "src", "more") == BIG + 4
    assert client.call("SETRANGE", "src", "0", "X") == BIG + 4
    assert client.call("GET", "dst") == value
    assert client.call("SETBIT", "dst", "1", "0") == 1
    assert client.call("GET", "src") == b"X" + value[1:] + b"more"
    assert client.call("GET", "dst") == b"6" + value[1:]


def test_readers_on_other_connections_never_see_a_torn_value(server):
    """Each write fills a whole block with one letter; GETRANGE, GET and
    BITCOUNT on other connections must always find the block of one letter."""
    block = 8192
    with server.connect() as c:
        c.call("SET", "k", b"a" * BIG)
    stop = threading.Event()
    torn = []

    def write(n):
        with server.connect() as c:
            for i in range(400):
                c.call("SETRANGE", "k", "0", bytes([ord("a") + (2 * i + n) % 26]) * block)
                if i % 20 == 0:
                    c.call("APPEND", "k", "+")

    def read(command):
        with server.connect() as c:
            while not stop.is_set():
                got = c.call(*command)
                if isinstance(got, int):
                    if got % block:
                        torn.append((command[0], got))
                elif len(set(got[:block])) != 1:
                    torn.append((command[0], got[:16]))

    readers = [threading.Thread(target=read, args=(cmd,)) for cmd in
               [("GETRANGE", "k", "0", str(block - 1)), ("GET", "k"), ("BITCOUNT", "k", "0", str(block - 1))]]
    writers = [threading.Thread(target=write, args=(n,)) for n in range(2)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert torn == []
    with server.connect() as c:
        assert c.call("STRLEN", "k") == BIG + 2 * 20


def test_a_replica_and_the_log_receive_the_same_bytes(tmp_path):
    """Edits in place, copies for a reader and growth by appends reach the
    replica and the log as the master holds them: the value digests agree on
    the replica and on the master started again from its log."""
    master_dir, replica_dir = tmp_path / "master", tmp_path / "replica"
    master_dir.mkdir()
    replica_dir.mkdir()
    master = start_server(master_dir, ("--aof",))
    replica = start_server(replica_dir, ())
    try:
        with master.connect() as m, replica.connect() as r:
            assert r.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
            eventually(lambda: info_fields(r)["master_link_status"] == "up", "the link to come up")
            m.call("SET", "k", b"x" * BIG)
            for i in range(300):
                m.call("APPEND", "log", bytes([i % 256]) * 1000)
            for command in EDITS:
                m.call(*command)
            m.call("PFADD", "h", *[f"e{i}" for i in range(100)])
            m.call("PFADD", "h", "one", "more")
            m.call("PFCOUNT", "h")
            m.call("PFMERGE", "h", "h")
            keys = ["k", "log", "h"]
            want = m.call("DEBUG", "DIGEST-VALUE", *keys)
            assert m.call("WAIT", "1", "10000") == 1
            eventually(lambda: r.call("DEBUG", "DIGEST-VALUE", *keys) == want, "the replica to hold the same bytes")
            assert r.call("GET", "log") == m.call("GET", "log")
        master.kill()
        master = start_server(master_dir, ("--aof",))
        with master.connect() as m:
            assert m.call("DEBUG", "DIGEST-VALUE", *keys) == want
    finally:
        stop_all([master, replica])


def size_class(n):
    """The allocator class MEMORY USAGE rounds a string to: multiples of 16
    up to 128, then four classes per power of two."""
    if n <= 128:
        return (n + 15) // 16 * 16
    p = 1 << (n - 1).bit_length()
    step = p // 8
    return (n + step - 1) // step * step


def test_memory_usage_counts_the_room_appends_leave(client):
    """A string grown by appends has room for more: MEMORY USAGE counts it,
    while STRLEN, GETRANGE, DUMP and the restored copy show only the bytes."""
    chunk = b"c" * 900
    for _ in range(5):
        client.call("APPEND", "grown", chunk)
    client.call("SET", "plain", chunk * 5)
    assert client.call("STRLEN", "grown") == 4500
    plain = client.call("MEMORY", "USAGE", "plain")
    assert plain == size_class(len("plain") + 4500 + 20)
    # The last append outgrew the slab's sizes: the copy got half as much room
    # again as the value had (3600 bytes), which puts it in a bigger class.
    assert client.call("MEMORY", "USAGE", "grown") == size_class(len("grown") + 5400 + 20) > plain
    assert client.call("GETRANGE", "grown", "4490", "-1") == b"c" * 10
    assert client.call("RESTORE", "again", "0", client.call("DUMP", "grown")) == "OK"
    assert client.call("GET", "again") == chunk * 5
    grown, plain = client.call("DEBUG", "DIGEST-VALUE", "grown", "plain")
    assert grown == plain
