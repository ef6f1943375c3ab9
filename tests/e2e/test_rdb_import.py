"""RDB import through the real server: a dump.rdb beside no dump.vmr loads at
start, `preload-file rdb:<file>` loads a named file instead of the ordinary
recovery, the refusals stop the start with their texts, and RESTORE takes
RDB-form payloads. Every file and payload comes from tests/fixtures/rdbgen.py."""
import os
import struct
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import rdbgen as g  # noqa: E402

from conftest import start_server, Server, start_process, free_port, refusal_log, START_TIMEOUT, stop_all
from replies import OK, bulk, err, integer, run_table

FAR = 32503680000000  # year 3000, in ms
FAR_S = 4102444800  # year 2100, in s (the seconds opcode is 32 bits)
REFUSE_EMPTY = ("[FATAL] Refusing to start with an empty dataset in place of one that could not be loaded. Fix "
                "the file (or its permissions), or move it out of the working directory to start empty on purpose.")


@pytest.fixture
def start(tmp_path):
    """Starts a server on a data directory holding the given files; every
    server still running at the end must stop cleanly."""
    running = []

    def launch(files, *args, wait=True):
        d = tmp_path / f"data{len(running)}"
        d.mkdir()
        for name, data in files.items():
            (d / name).write_bytes(data)
        if wait:
            srv = start_server(d, args)
        else:
            port = free_port()
            proc, log_path = start_process(d, ["--port", str(port), "--dir", str(d), *args])
            srv = Server(port, str(d), proc, log_path)
        running.append(srv)
        return srv

    yield launch
    stop_all(running)


def refused(srv):
    """The exit status and log of a start that must fail."""
    status = srv.ended(1, START_TIMEOUT)
    return status, refusal_log(srv.log())


# --- one file with every kind the common format has

LONG = "lzf-" + "abcdefgh" * 40


def every_kind_records():
    return [
        g.aux("redis-ver", "7.2.4"),
        g.aux("redis-bits", "64"),
        g.resize(30, 3),
        g.function("#!lua name=lib\nredis.register_function('f', function() return 1 end)"),
        g.key("int8", (0, g.int_string(-5))),
        g.key("int16", (0, g.int_string(-32768))),
        g.key("int32", (0, g.int_string(2000000000))),
        g.key("lzf", (0, g.lzf_string(LONG)), expire_ms=FAR),
        g.key("handlzf", (0, g.lzf_string("abc", packed=g.lzf_literal(b"abc")))),
        g.key("plain", g.v_string("hello")),
        g.key("l1", g.v_list(["a", "b", ""])),
        g.key("l10", g.v_ziplist_list(["x", 7, -300, 100000, 5000000000, "y" * 70])),
        g.key("l14", g.v_ziplists_list([["a", "b"], [1, 2]])),
        g.key("l18", g.v_quicklist([("packed", ["p", 1, -1]), ("plain", "big"), ("packed", ["q"])])),
        g.key("s2", g.v_set(["m1", "m2", "m1"])),
        g.key("s11", g.v_intset([-1, 5, 70000])),
        g.key("s20", g.v_listpack_set(["x", 3])),
        g.key("z3", g.v_zset_text([("a", 1.5), ("b", float("inf")), ("c", float("-inf")), ("d", "1e3")])),
        g.key("z5", g.v_zset_binary([("a", 2.5), ("b", -1.0)])),
        g.key("z12", g.v_ziplist_zset([("a", "1"), ("b", "2.5")])),
        g.key("z17", g.v_listpack_zset([("a", 1), ("b", "-0.5")])),
        g.key("h4", g.v_hash([("f", "1"), ("g", "2"), ("f", "3")])),
        g.key("h13", g.v_ziplist_hash([("f", "1"), ("g", 2)])),
        g.key("h16", g.v_listpack_hash([("f", "v"), ("n", 12)])),
        g.key("h24", g.v_hash_ttl(FAR - 10, [("f", "v", 11), ("g", "w", 0)])),
        g.key("h25", g.v_hash_ttl_listpack([("f", "v", FAR), ("g", "w", 0)])),
        g.key("jtext", g.v_json_text('{"a":[1,2.5,"x"],"b":null}')),
        g.key("jcbor", g.v_json_cbor(bytes.fromhex("830102 03".replace(" ", "")))),
        g.key("jmap", g.v_json_cbor(g.cbor({"k": [True, None, -7, "s"]}))),
        g.key("ttl_s", g.v_string("secs"), expire_s=FAR_S),
        # An expiry, then an auxiliary field, then the key: it still applies.
        b"\xfc" + FAR.to_bytes(8, "little") + g.aux("lua", "x") + bytes([0]) + g.string("bound") + g.string("b"),
        g.key("dup", g.v_string("first"), expire_ms=FAR),
        g.key("dup", g.v_string("second")),
        g.key("past", g.v_string("gone"), expire_ms=1),
        g.select(1),
        g.key("one", g.v_string("in db 1")),
    ]


EVERY_KIND_ROWS = [
    (("GET", "int8"), bulk("-5")),
    (("GET", "int16"), bulk("-32768")),
    (("GET", "int32"), bulk("2000000000")),
    (("GET", "lzf"), bulk(LONG)),
    (("PEXPIRETIME", "lzf"), integer(FAR)),
    (("GET", "handlzf"), bulk("abc")),
    (("GET", "plain"), bulk("hello")),
    (("LRANGE", "l1", "0", "-1"), b"*3\r\n$1\r\na\r\n$1\r\nb\r\n$0\r\n\r\n"),
    (("LRANGE", "l10", "0", "-1"), b"*6\r\n$1\r\nx\r\n$1\r\n7\r\n$4\r\n-300\r\n$6\r\n100000\r\n$10\r\n5000000000\r\n"
     + bulk("y" * 70)),
    (("LRANGE", "l14", "0", "-1"), b"*4\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\n1\r\n$1\r\n2\r\n"),
    (("LRANGE", "l18", "0", "-1"), b"*5\r\n$1\r\np\r\n$1\r\n1\r\n$2\r\n-1\r\n$3\r\nbig\r\n$1\r\nq\r\n"),
    (("SCARD", "s2"), integer(2)),
    (("SMISMEMBER", "s11", "-1", "5", "70000", "6"), b"*4\r\n:1\r\n:1\r\n:1\r\n:0\r\n"),
    (("SMISMEMBER", "s20", "x", "3"), b"*2\r\n:1\r\n:1\r\n"),
    (("ZRANGE", "z3", "0", "-1", "WITHSCORES"),
     b"*8\r\n$1\r\nc\r\n$4\r\n-inf\r\n$1\r\na\r\n$3\r\n1.5\r\n$1\r\nd\r\n$4\r\n1000\r\n$1\r\nb\r\n$3\r\ninf\r\n"),
    (("ZRANGE", "z5", "0", "-1", "WITHSCORES"), b"*4\r\n$1\r\nb\r\n$2\r\n-1\r\n$1\r\na\r\n$3\r\n2.5\r\n"),
    (("ZRANGE", "z12", "0", "-1", "WITHSCORES"), b"*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$3\r\n2.5\r\n"),
    (("ZRANGE", "z17", "0", "-1", "WITHSCORES"), b"*4\r\n$1\r\nb\r\n$4\r\n-0.5\r\n$1\r\na\r\n$1\r\n1\r\n"),
    (("HGETALL", "h4"), b"*4\r\n$1\r\nf\r\n$1\r\n3\r\n$1\r\ng\r\n$1\r\n2\r\n"),
    (("HGETALL", "h13"), b"*4\r\n$1\r\nf\r\n$1\r\n1\r\n$1\r\ng\r\n$1\r\n2\r\n"),
    (("HGETALL", "h16"), b"*4\r\n$1\r\nf\r\n$1\r\nv\r\n$1\r\nn\r\n$2\r\n12\r\n"),
    (("HPEXPIRETIME", "h24", "FIELDS", "2", "f", "g"), b"*2\r\n:%d\r\n:-1\r\n" % FAR),
    (("HPEXPIRETIME", "h25", "FIELDS", "2", "f", "g"), b"*2\r\n:%d\r\n:-1\r\n" % FAR),
    (("JSON.GET", "jtext"), bulk('{"a":[1,2.5,"x"],"b":null}')),
    (("JSON.GET", "jcbor"), bulk("[1,2,3]")),
    (("JSON.GET", "jmap"), bulk('{"k":[true,null,-7,"s"]}')),
    (("PEXPIRETIME", "ttl_s"), integer(FAR_S * 1000)),
    (("PEXPIRETIME", "bound"), integer(FAR)),
    (("GET", "dup"), bulk("second")),
    (("PTTL", "dup"), integer(-1)),
    # Loaded with its past deadline (start-up holds expiry), then found due.
    (("EXISTS", "past"), integer(0)),
    (("SELECT", "1"), OK),
    (("GET", "one"), bulk("in db 1")),
    (("SELECT", "0"), OK),
]


def test_dump_rdb_loads_every_kind(start):
    srv = start({"dump.rdb": g.rdb_file(every_kind_records(), version=11)})
    with srv.connect() as c:
        run_table(c, EVERY_KIND_ROWS)
    log = srv.log()
    assert "Found dump.rdb \u2014 loading Redis RDB snapshot" in log
    assert "Loaded 30 keys from snapshot (4 with a TTL)" in log


# Strings around the loader's one-read size (1 MB), in file order: two that
# follow each other in the middle, one just past it, one of several
# megabytes, and a small one after them; each with its own pattern.
BIG_STRINGS = [(f"s{n}", bytes([65 + i]) * (n - 1) + b"$") for i, n in enumerate(
    (600000, 700000, 800000, 1048577, 3000000, 5))]


def test_strings_past_a_megabyte_load_whole(start):
    srv = start({"dump.rdb": g.rdb_file([g.key(k, g.v_string(v)) for k, v in BIG_STRINGS])})
    with srv.connect() as c:
        for k, v in BIG_STRINGS:
            assert c.call("STRLEN", k) == len(v), k
            assert c.call("GET", k) == v, k


def big_collections(big, element):
    """A list, set, sorted set and hash, each with one long element of `big`
    beside small ones, every long element written by `element`."""
    score = struct.pack("<d", 1.5) + g.string(b"a") + struct.pack("<d", 2.0)
    return [
        g.key("list", (1, g.length(3) + g.string(b"a") + element(big["list"]) + g.string(b"c"))),
        g.key("set", (2, g.length(2) + element(big["set"]) + g.string(b"m"))),
        g.key("zset", (5, g.length(2) + element(big["zset"]) + score)),
        g.key("hash", (4, g.length(2) + g.string(b"f") + element(big["hash"]) + g.string(b"g") + g.string(b"small"))),
    ]


@pytest.mark.parametrize("element", [g.string, g.lzf_string], ids=["plain", "compressed"])
def test_big_elements_and_compressed_strings_load_whole(start, element):
    # Each past the one-read size (1 MB), random, beside small ones.
    big = {k: os.urandom(2000000) for k in ("list", "set", "zset", "hash", "packed")}
    srv = start({"dump.rdb": g.rdb_file(big_collections(big, element) + [
        g.key("packed", (0, g.lzf_string(big["packed"]))),
    ])})
    with srv.connect() as c:
        assert c.call("LRANGE", "list", "0", "-1") == [b"a", big["list"], b"c"]
        assert c.call("SISMEMBER", "set", big["set"]) == 1
        assert c.call("SCARD", "set") == 2
        assert c.call("ZSCORE", "zset", big["zset"]) == b"1.5"
        assert c.call("HGET", "hash", "f") == big["hash"]
        assert c.call("HGET", "hash", "g") == b"small"
        assert c.call("GET", "packed") == big["packed"]


@pytest.mark.parametrize("key,element", [("list", g.string), ("set", g.lzf_string), ("zset", g.string),
                                         ("hash", g.lzf_string)], ids=["list", "set lzf", "zset", "hash lzf"])
def test_files_cut_inside_a_big_element_are_refused(start, key, element):
    big = {k: os.urandom(2000000) for k in ("list", "set", "zset", "hash")}
    whole = g.rdb_file(big_collections(big, element))
    # Half-way through the key's long element.
    at = whole.index(element(big[key])) + 1000000
    srv = start({"dump.rdb": whole[:at]}, wait=False)
    status, log = refused(srv)
    assert status == 1
    assert "[FATAL] dump.rdb cannot be loaded: unexpected end of file\n" in log
    assert REFUSE_EMPTY in log


def test_preload_rdb_loads_the_same_and_touches_nothing_else(start, tmp_path):
    path = tmp_path / "elsewhere.rdb"
    path.write_bytes(g.rdb_file(every_kind_records(), version=11))
    other = g.rdb_file([g.key("from_dump_rdb", g.v_string("x"))])
    srv = start({"dump.rdb": other}, "--preload-file", "RDB:" + str(path))
    with srv.connect() as c:
        run_table(c, EVERY_KIND_ROWS + [(("EXISTS", "from_dump_rdb"), integer(0))])
    log = srv.log()
    assert f"preload-file: loading {path}" in log
    assert "preload-file: 30 keys from the base snapshot" in log
    assert "Found dump.rdb" not in log
    d = srv.dir
    assert open(os.path.join(d, "dump.rdb"), "rb").read() == other
    assert not os.path.exists(os.path.join(d, "dump.vmr"))
    assert not os.path.exists(os.path.join(d, "appendonly.aof"))


def test_checksum_modes(start, tmp_path):
    records = [g.key("k", g.v_string("value")), g.key("n", g.v_list(["a"]))]
    for mode in ("right", "zero"):
        srv = start({"dump.rdb": g.rdb_file(records, version=11, checksum=mode)})
        with srv.connect() as c:
            assert c.call_raw("GET", "k") == bulk("value")
    # One value byte changed: the checksum no longer matches.
    damaged = g.rdb_file(records, version=11).replace(b"value", b"valuE")
    srv = start({"dump.rdb": damaged}, wait=False)
    status, log = refused(srv)
    assert status == 1
    assert ("[FATAL] dump.rdb cannot be loaded: RDB: wrong RDB checksum: the file is damaged (to load it all the "
            "same, set rdbchecksum no in the config file)\n") in log
    assert REFUSE_EMPTY in log
    conf = tmp_path / "velmor.conf"
    conf.write_text("rdbchecksum no\n")
    srv = start({"dump.rdb": damaged}, "--configfile", str(conf))
    with srv.connect() as c:
        assert c.call_raw("GET", "k") == bulk("valuE")
    # Version 4 has no checksum: the file ends at 0xFF.
    srv = start({"dump.rdb": g.rdb_file(records, version=4, checksum="absent")})
    with srv.connect() as c:
        assert c.call_raw("GET", "k") == bulk("value")
    # Bytes after the trailer are never read.
    srv = start({"dump.rdb": g.rdb_file(records, version=11, trailing=b"junk")})
    with srv.connect() as c:
        assert c.call_raw("DBSIZE") == integer(2)


def test_stream_with_groups_and_pending_entries(start):
    fields = [("f", "1"), ("g", "2")]
    node1 = g.stream_node((1000, 0), [(1000, 0, fields, False), (1000, 1, [("h", "x")], False),
                                      (1001, 0, fields, True)])
    node2 = g.stream_node((2000, 5), [(2000, 5, [("f", "3"), ("g", "4")], False)])
    group = {"name": "grp", "last": (2000, 5), "read": 3,
             "pel": [((1000, 0), 1700000000000, 2), ((1000, 1), 1700000000500, 1), ((2000, 5), -1, 1)],
             "consumers": [("alice", 1700000001000, 1700000000900, [(1000, 0), (2000, 5)]),
                           ("bob", 1700000002000, 0, [(1000, 1)])]}
    stream = g.v_stream(21, [node1, node2], 3, (2000, 5), first=(1000, 0), max_deleted=(1001, 0), added=4,
                        groups=[group])
    empty = g.v_stream(15, [], 0, (7, 7))
    old = g.v_stream(15, [node2], 1, (2000, 5), groups=[{"name": "g15", "last": (2000, 5)}])
    srv = start({"dump.rdb": g.rdb_file([g.key("s", stream), g.key("e", empty), g.key("o", old)], version=11)})
    with srv.connect() as c:
        run_table(c, [
            (("XRANGE", "s", "-", "+"),
             b"*3\r\n*2\r\n$6\r\n1000-0\r\n*4\r\n$1\r\nf\r\n$1\r\n1\r\n$1\r\ng\r\n$1\r\n2\r\n"
             b"*2\r\n$6\r\n1000-1\r\n*2\r\n$1\r\nh\r\n$1\r\nx\r\n"
             b"*2\r\n$6\r\n2000-5\r\n*4\r\n$1\r\nf\r\n$1\r\n3\r\n$1\r\ng\r\n$1\r\n4\r\n"),
            (("XPENDING", "s", "grp"),
             b"*4\r\n:3\r\n$6\r\n1000-0\r\n$6\r\n2000-5\r\n*2\r\n*2\r\n$5\r\nalice\r\n$1\r\n2\r\n"
             b"*2\r\n$3\r\nbob\r\n$1\r\n1\r\n"),
            (("XLEN", "e"), integer(0)),
        ])
        full = c.call("XINFO", "STREAM", "s", "FULL")
        info = dict(zip(full[::2], full[1::2]))
        assert info[b"length"] == 3
        assert info[b"last-generated-id"] == b"2000-5"
        assert info[b"max-deleted-entry-id"] == b"1001-0"
        assert info[b"entries-added"] == 4
        (grp,) = info[b"groups"]
        grp = dict(zip(grp[::2], grp[1::2]))
        assert grp[b"name"] == b"grp"
        assert grp[b"last-delivered-id"] == b"2000-5"
        assert grp[b"entries-read"] == 3
        assert grp[b"pel-count"] == 3
        assert grp[b"pending"] == [[b"1000-0", b"alice", 1700000000000, 2], [b"1000-1", b"bob", 1700000000500, 1],
                                   [b"2000-5", b"alice", 0, 1]]
        consumers = [dict(zip(x[::2], x[1::2])) for x in grp[b"consumers"]]
        by_name = {x[b"name"]: x for x in consumers}
        assert by_name[b"alice"][b"seen-time"] == 1700000001000
        assert by_name[b"alice"][b"active-time"] == 1700000000900
        assert by_name[b"alice"][b"pel-count"] == 2
        assert by_name[b"bob"][b"seen-time"] == 1700000002000
        assert by_name[b"bob"][b"pel-count"] == 1
        assert c.call("XINFO", "STREAM", "e")[c.call("XINFO", "STREAM", "e").index(b"last-generated-id") + 1] \
            == b"7-7"
        # Layout 15: entries-added is the length; the group's read counter is estimated.
        groups = c.call("XINFO", "GROUPS", "o")
        g15 = dict(zip(groups[0][::2], groups[0][1::2]))
        assert g15[b"entries-read"] == 1


def test_stream_layouts_26_and_27(start):
    # Producer records are timed by their entry IDs: recent ones stay tracked.
    now = int(time.time() * 1000)
    a, b = (now, 0), (now + 1, 0)
    node = g.stream_node(a, [(a[0], 0, [("f", "v")], False), (b[0], 0, [("f", "w")], False)])
    group = {"name": "grp", "last": b, "read": 2,
             "pel": [(a, 1700000000000, 3), (b, 1700000000000, 1)],
             "consumers": [("c", 1, 0, [a])], "released": [b]}
    idmp = (100, 50, [("p1", [("i1", a), ("i2", b)]), ("p0", [])], 7, 1)
    stream = g.v_stream(27, [node], 2, b, first=a, added=2, groups=[group], idmp=idmp)
    srv = start({"dump.rdb": g.rdb_file([g.key("s", stream)], version=11)})
    with srv.connect() as c:
        full = c.call("XINFO", "STREAM", "s", "FULL")
        info = dict(zip(full[::2], full[1::2]))
        assert (info[b"idmp-duration"], info[b"idmp-maxsize"]) == (100, 50)
        # The producer without records is not kept.
        assert (info[b"pids-tracked"], info[b"iids-tracked"]) == (1, 2)
        assert (info[b"iids-added"], info[b"iids-duplicates"]) == (7, 1)
        (grp,) = info[b"groups"]
        grp = dict(zip(grp[::2], grp[1::2]))
        assert grp[b"pending"][0] == [b"%d-0" % a[0], b"c", 1700000000000, 3]
        # The released entry has no owner and its delivery time is 0.
        assert grp[b"pending"][1][0] == b"%d-0" % b[0]
        assert grp[b"pending"][1][2:] == [0, 1]


# --- refusals: each generated file stops the start with its text

K = g.key


def module_value(name):
    return g.v_module(name, 1, ["x"])


REFUSALS = [
    (b"KEYDB0011xxxx", "not a Redis or Valkey RDB file"),
    (g.rdb_file([], version="00a9"), "RDB: not a Redis RDB file: its version is not a number"),
    (g.rdb_file([], version="0000"), "RDB: not a Redis RDB file: its version is not a number"),
    (g.rdb_file([], dialect="VALKEY", version=81),
     "RDB: Valkey RDB version 81 is newer than the one this server reads (80, Valkey 9.0 and 9.1)"),
    (g.rdb_file([], dialect="VALKEY", version=79),
     "RDB: a VALKEY header with RDB version 79, which Valkey does not write"),
    (g.rdb_file([], dialect="VALKEY", version="x80"), "RDB: a VALKEY header without an RDB version"),
    (g.rdb_file([g.key("k", g.v_string("v"))])[:-9], "failed to fill whole buffer"),
    (g.rdb_file([g.key("k", g.v_string("v"))])[:-4], "RDB: the file ends before its checksum: it is cut short"),
    (g.rdb_file([g.select(20)]),
     "RDB: the file has keys in database 20, and this server has 16 databases: start it with databases 21 or more"),
    (g.rdb_file([g.select(70000)]),
     "RDB: the file has keys in database 70000, a number more likely of a damaged file than of a server's "
     "databases (this server has 16)"),
    (g.rdb_file([b"\xf6"]),
     "RDB: function libraries in Redis 7.0's pre-release format (opcode 0xF6) are not supported"),
    (g.rdb_file([b"\xf3"]), "RDB: module key metadata (opcode 0xF3) is not supported"),
    (g.rdb_file([b"\xf2"]), "RDB: hash templates (opcode 0xF2) are not supported"),
    (g.rdb_file([b"\xf1"]), "RDB: unknown opcode 0xf1"),
    (g.rdb_file([g.aux("shard-count", "4")]),
     "RDB: this is one file of a Dragonfly snapshot in Dragonfly's own format (.dfs), which keeps each shard's "
     "keys in a file of its own; save one in RDB format (Dragonfly's SAVE RDB) and load that"),
    (g.rdb_file([g.aux("keydb-subexpire-when", "5")]), "RDB: a KeyDB member TTL without its member"),
    (g.rdb_file([g.module_aux("someother", ["x"])]),
     "RDB: data of module type someother (opcode 0xF7) is not supported"),
    (g.rdb_file([g.module_aux("ft_index0", ["x"], when_opcode=1)]), "RDB: module aux data: bad when_opcode"),
    (g.rdb_file([K("k", (28, b""))]), "unsupported RDB type 28"),
    (g.rdb_file([K("k", module_value("graphdata"))]), "RDB: values of module type graphdata are not supported"),
    (g.rdb_file([K("k", (7, g.length(g.module_id("ReJSON-RL", 3)) + g.module_data(["1", "2"])))]),
     "RDB: a RedisJSON value is not one string"),
    (g.rdb_file([K("k", g.v_json_cbor(b"\x83\x01\x02"))]), "RDB: malformed CBOR"),
    (g.rdb_file([K("k", g.v_zset_text([("m", b"abc")]))]), "bad double encoding"),
    (g.rdb_file([K("k", (3, g.length(1) + g.string("m") + b"\xfd"))]), "Zset with NAN score detected"),
    (g.rdb_file([K("k", g.v_ziplist_zset([("m", "x")]))]), "bad ziplist zset score"),
    (g.rdb_file([K("k", (18, g.length(1) + g.length(3) + g.string("x")))]), "unknown quicklist container 3"),
    (g.rdb_file([K("k", (16, g.string(g.listpack(["a"], end=False))))]), "malformed listpack"),
    (g.rdb_file([K("k", (0, g.lzf_string("abc", declared=5000)))]), "LZF original length out of range"),
    (g.rdb_file([K("k", (0, g.lzf_string("abcd", packed=g.lzf_literal(b"abc"), declared=4)))]),
     "LZF decompression failed"),
    (g.rdb_file([K("k", (0, b"\x82"))]), "unknown RDB length encoding 0x82"),
    (g.rdb_file([K("k", (25, b"\0" * 8 + g.string(g.listpack(["f", "v"]))))]),
     "RDB: hash listpack is not field, value, TTL triples"),
    (g.rdb_file([K("k", g.v_hash_ttl_listpack([("f", "v", -5)]))]), "RDB: negative count in a listpack"),
    (g.rdb_file([K("k", g.v_hash_ttl(-1, [("f", "v", 5)]))]), "RDB: bad hash expiry"),
    # Streams
    (g.rdb_file([K("k", g.v_stream(19, [(b"short", g.listpack([]))], 0, (0, 0)))]),
     "RDB: stream node key is not a stream ID"),
    (g.rdb_file([K("k", g.v_stream(19, [g.stream_node((1000, 5), [], raw_items=[0, 0, 0, 7])], 0, (0, 0)))]),
     "RDB: stream master entry is not closed by 0"),
    (g.rdb_file([K("k", g.v_stream(19, [g.stream_node((1000, 5), [(1003, -1, [("f", "v")], False)])], 1,
                                   (1003, 0)))]),
     "RDB: stream entry ID out of range"),
    (g.rdb_file([K("k", g.v_stream(19, [g.stream_node((1, 0), [(1, 0, [("f", "v")], False),
                                                              (2, 0, [("f", "v")], True)], counts=(1, 0))],
                                   1, (2, 0)))]),
     "RDB: stream node's entry counts do not match its entries"),
    (g.rdb_file([K("k", g.v_stream(19, [g.stream_node((1, 0), [(1, 0, [("f", "v")], False)])], 2, (1, 0)))]),
     "RDB: stream length does not match its entries"),
    (g.rdb_file([K("k", g.v_stream(19, [], 0, (0, 0), groups=[
        {"name": "g", "last": (0, 0), "pel": [((1, 0), 0, 1), ((1, 0), 0, 1)]}]))]),
     "RDB: a pending entry is listed twice"),
    (g.rdb_file([K("k", g.v_stream(21, [], 0, (0, 0), groups=[
        {"name": "g", "last": (0, 0), "pel": [((1, 0), 0, 1)],
         "consumers": [("a", 1, 1, [(1, 0)]), ("b", 1, 1, [(1, 0)])]}]))]),
     "RDB: a consumer owns an entry the group does not"),
    (g.rdb_file([K("k", g.v_stream(27, [], 0, (0, 0), groups=[
        {"name": "g", "last": (0, 0), "pel": [((1, 0), 0, 1)], "consumers": [("a", 1, 1, [(1, 0)])],
         "released": [(1, 0)]}]))]),
     "RDB: a released entry is owned or not pending"),
    # Dialects
    (g.rdb_file([K("k", (23, b""))], dialect="VALKEY", version=80),
     "RDB: RDB type 23 is not one Valkey 9.0 or 9.1 writes"),
    (g.rdb_file([K("k", g.v_valkey_hash([("a", "1", -2)]))], dialect="VALKEY", version=80),
     "RDB: bad hash field expiry"),
    (g.rdb_file([K("k", g.v_valkey_hash([("a", "1", -1), ("a", "2", -1)]))], dialect="VALKEY", version=80),
     "RDB: duplicate hash fields"),
    (g.rdb_file([g.slot_import("j1", [(0, 99), (200, 299)])], dialect="VALKEY", version=80),
     "RDB: the file holds a Valkey slot migration into this node that was in progress when it was saved (job j1, "
     "slots 0-99 200-299): the keys of those slots are not all there. Finish or cancel the migration on the "
     "Valkey node, then save the file again"),
    (g.rdb_file([K("k", (22, g.length(0)))], version=12), "unsupported RDB type 22"),
    (g.rdb_file([K("k", (30, g.string("[1]")))], version=12), "unsupported RDB type 30"),
    (g.rdb_file([K("k", g.v_dragonfly_json("[1,"))], version=9),
     "RDB: Dragonfly JSON k: the text is not one JSON value"),
    (g.rdb_file([K("k", g.v_dragonfly_json("[" * 128 + "]" * 128))], version=9),
     "RDB: Dragonfly JSON k nested too deeply"),
    (g.rdb_file([K("k", g.v_dragonfly_set([("m", g.dragonfly_seconds(FAR))]))], version=9),
     "RDB: the set k has members with their own TTLs (Dragonfly's SADDEX): Velmor keeps no TTLs for set members, "
     "and loading them without theirs would keep members Dragonfly is going to delete"),
    (g.rdb_file([K("k", g.v_dragonfly_hash([("f", "v", "5 ")]))], version=9), "RDB: bad Dragonfly member expiry"),
    (g.rdb_file([K("k", (35, b""))], version=9),
     "RDB: the key k is a count-min sketch (Dragonfly's RDB type 35), which Velmor does not have"),
    (g.rdb_file([K("k", (33, b""))], version=9),
     "RDB: the key k is a Bloom filter (Dragonfly's RDB type 33), which Velmor does not have"),
    (g.rdb_file([K("k", (36, b""))], version=9),
     "RDB: the key k is a top-k (Dragonfly's RDB type 36), which Velmor does not have"),
    (g.rdb_file([K("k", (37, b""))], version=9),
     "RDB: the key k is a Cuckoo filter (Dragonfly's RDB type 37), which Velmor does not have"),
    (g.rdb_file([K("cron", (64, b""))], version=9),
     "RDB: the key cron is a KeyDB cron job (KEYDB.CRON, RDB type 64), which Velmor does not have"),
    (g.rdb_file([b"\xc9"], version=9),
     "RDB: the file has Dragonfly's compressed blocks (opcode 201, zstd), which Velmor does not read: save it "
     "again from Dragonfly started with --compression_mode=0"),
    (g.rdb_file([b"\xca"], version=9),
     "RDB: the file has Dragonfly's compressed blocks (opcode 202, LZ4), which Velmor does not read: save it "
     "again from Dragonfly started with --compression_mode=0"),
    (g.rdb_file([b"\xc8"], version=9),
     "RDB: Dragonfly's replication opcode 200 in a file: only its own replicas read it"),
    (g.rdb_file([b"\xde"], version=9), "RDB: Dragonfly's search index data (opcode 222) is not supported"),
    (g.rdb_file([b"\xe0"], version=9),
     "RDB: Dragonfly's tagged chunks (opcode 224, a value split across the snapshot's streams) are not read"),
    (g.rdb_file([b"\xcd"], version=9), "RDB: Dragonfly's opcode 205 is not supported"),
    (g.rdb_file([g.dragonfly_flags(2, memcached=7)], version=9),
     "RDB: a key has memcached flags (Dragonfly's memcached protocol), which Velmor has nowhere to keep"),
    (g.rdb_file([K("k", g.v_set(["m"])), g.keydb_subexpire("m", "5")]),
     "RDB: the set k has a member with its own TTL (KeyDB's EXPIREMEMBER): Velmor keeps no TTLs for set members, "
     "and loading the member without its TTL would keep it after KeyDB deletes it"),
    (g.rdb_file([K("l", g.v_list(["m"])), g.keydb_subexpire("m", "5")]), "RDB: KeyDB member TTL on l, a list"),
    (g.rdb_file([K("k", g.v_hash([("m", "1")])), g.keydb_subexpire("m", "17x")]),
     "RDB: bad KeyDB member expiry for k"),
]


@pytest.mark.parametrize("data,message", REFUSALS, ids=[m[:48] for _, m in REFUSALS])
def test_refusals_stop_the_start(start, data, message):
    srv = start({"dump.rdb": data}, wait=False)
    status, log = refused(srv)
    assert status == 1
    assert f"[FATAL] dump.rdb cannot be loaded: {message}\n" in log
    assert REFUSE_EMPTY in log


# --- what the dialects and the other servers' member expiries load as

def test_dialect_values_load(start):
    past = g.dragonfly_seconds(1000 * 1675209700)  # 2023, long past
    files = {
        "valkey": g.rdb_file([
            K("vh", g.v_valkey_hash([("a", "1", FAR), ("b", "2", -1)])),
            K("vp", g.v_valkey_hash([("a", "1", -1)])),
            K("vnone", g.v_valkey_hash([])),
            K("l", g.v_list(["x"])),
        ], dialect="VALKEY", version=80),
        "dragonfly": g.rdb_file([
            g.dragonfly_flags(1), K("sticky", g.v_string("s")),
            K("dj", g.v_dragonfly_json('{"a":1}')),
            K("dh", g.v_dragonfly_hash([("f", "v", g.dragonfly_seconds(FAR)), ("g", "w", "-1")])),
            K("ds", g.v_dragonfly_set([("x", "-1"), ("y", past)])),
            K("dgone", g.v_dragonfly_set([("y", past)])),
            K("vh22", g.v_valkey_hash([("a", "1", FAR)])),
            g.module_aux("ft_index0", ["idx"]), g.module_aux("scdtype00", ["d"]),
        ], version=9),
        "keydb": g.rdb_file([
            K("kh", g.v_hash([("f", "1"), ("g", "2")])), g.keydb_subexpire("f", " %d " % FAR),
            K("kg", g.v_hash([("f", "1")])), g.keydb_subexpire("zz", "5"),
            # Kept with its past deadline while start-up holds expiry, then due.
            K("kpast", g.v_hash([("f", "1")]), expire_ms=1), g.keydb_subexpire("f", "5"),
        ]),
    }
    srv = start({"dump.rdb": files["valkey"]})
    with srv.connect() as c:
        run_table(c, [
            (("HPEXPIRETIME", "vh", "FIELDS", "2", "a", "b"), b"*2\r\n:%d\r\n:-1\r\n" % FAR),
            (("HGETALL", "vp"), b"*2\r\n$1\r\na\r\n$1\r\n1\r\n"),
            (("EXISTS", "vnone"), integer(0)),
            (("LRANGE", "l", "0", "-1"), b"*1\r\n$1\r\nx\r\n"),
        ])
    srv = start({"dump.rdb": files["dragonfly"]})
    with srv.connect() as c:
        run_table(c, [
            (("GET", "sticky"), bulk("s")),
            (("JSON.GET", "dj"), bulk('{"a":1}')),
            (("HPEXPIRETIME", "dh", "FIELDS", "2", "f", "g"), b"*2\r\n:%d\r\n:-1\r\n" % (FAR // 1000 * 1000)),
            (("SMEMBERS", "ds"), b"*1\r\n$1\r\nx\r\n"),
            (("EXISTS", "dgone"), integer(0)),
            (("HPEXPIRETIME", "vh22", "FIELDS", "1", "a"), b"*1\r\n:%d\r\n" % FAR),
        ])
    log = srv.log()
    assert ("RDB: 1 keys were sticky in Dragonfly (STICK, never evicted): Velmor has no such flag, and they load "
            "as any other key") in log
    assert log.count("RDB: the search module's index definitions and dictionaries are not loaded; run FT.CREATE "
                     "and FT.DICTADD again to make them") == 1
    srv = start({"dump.rdb": files["keydb"]})
    with srv.connect() as c:
        run_table(c, [
            (("HPEXPIRETIME", "kh", "FIELDS", "2", "f", "g"), b"*2\r\n:%d\r\n:-1\r\n" % FAR),
            (("HGETALL", "kg"), b"*2\r\n$1\r\nf\r\n$1\r\n1\r\n"),
            (("EXISTS", "kpast"), integer(0)),
        ])


# --- the preload road

def test_preload_refusals(start, tmp_path):
    summary = tmp_path / "summary.rdb"
    summary.write_bytes(g.rdb_file([g.aux("redis-ver", "999.999.999")]))
    empty = tmp_path / "empty.rdb"
    empty.write_bytes(g.rdb_file([g.aux("redis-ver", "7.2.0")]))
    bad = tmp_path / "bad.rdb"
    bad.write_bytes(g.rdb_file([g.select(20)]))
    cases = [
        ("just-a-path", "expected aof:<manifest> or rdb:<file>"),
        ("Zip:x", "unknown preload type 'zip'"),
        (f"rdb:{tmp_path}/snap.DFS",
         f"{tmp_path}/snap.DFS is a file of a Dragonfly snapshot in Dragonfly's own format (.dfs), which keeps each "
         "shard's keys in a file of its own; save one in RDB format (Dragonfly's SAVE RDB) and load that"),
        (f"rdb:{summary}",
         f"{summary} was written by Dragonfly and holds no keys: it is the summary file of a snapshot in "
         "Dragonfly's own format (.dfs), or a snapshot of an empty Dragonfly. Save the data in RDB format "
         "(Dragonfly's SAVE RDB) and load that"),
        (f"rdb:{bad}", "RDB: the file has keys in database 20, and this server has 16 databases: start it with "
                       "databases 21 or more"),
    ]
    for value, message in cases:
        srv = start({}, "--preload-file", value, wait=False)
        status, log = refused(srv)
        assert status == 1, value
        assert f"[FATAL] preload-file '{value}' could not be loaded: {message}\n" in log
        assert "Refusing to start" not in log
    # An RDB file without keys that Dragonfly did not write loads as empty.
    srv = start({}, "--preload-file", f"rdb:{empty}")
    with srv.connect() as c:
        assert c.call_raw("DBSIZE") == integer(0)
    assert "preload-file: 0 keys from the base snapshot" in srv.log()


# --- RESTORE of RDB-form payloads

def test_restore_rdb_payloads(client):
    s = g.v_string("abc")
    wrong = err("ERR DUMP payload version or checksum are wrong")
    bad = err("ERR Bad data format")
    rows = []
    for i, version in enumerate([1, 9, 11, 12, 15, 80]):
        rows.append((("RESTORE", f"ok{i}", "0", g.payload(s, version=version)), OK))
        rows.append((("GET", f"ok{i}"), bulk("abc")))
    for version in [16, 79, 81, 65535]:
        rows.append((("RESTORE", "no", "0", g.payload(s, version=version)), wrong))
    rows += [
        (("RESTORE", "z", "0", g.payload(s, checksum="zero")), OK),
        (("RESTORE", "no", "0", g.payload(s, checksum="wrong")), wrong),
        (("RESTORE", "ts", "0", g.payload(s, trailing=g.mvcc_record("1700000000000"))), OK),
        (("RESTORE", "no", "0", g.payload(s, trailing=g.mvcc_record("17000a"))), bad),
        (("RESTORE", "no", "0", g.payload(s, trailing=g.mvcc_record(""))), bad),
        (("RESTORE", "no", "0", g.payload(s, trailing=b"\xfa" + g.string("other") + g.string("1"))), bad),
        (("RESTORE", "no", "0", g.payload(s, trailing=g.mvcc_record("1") + b"\x00")), bad),
        (("RESTORE", "j11", "0", g.payload(g.v_dragonfly_json('{"a":[1]}'), version=11)), OK),
        (("JSON.GET", "j11"), bulk('{"a":[1]}')),
        (("RESTORE", "no", "0", g.payload(g.v_dragonfly_json('{"a":[1]}'), version=12)), bad),
        (("RESTORE", "c", "0", g.payload(g.v_json_cbor(bytes.fromhex("83010203")))), OK),
        (("JSON.GET", "c"), bulk("[1,2,3]")),
        (("RESTORE", "v80", "0", g.payload(g.v_valkey_hash([("a", "1", FAR)]), version=80)), OK),
        (("HPEXPIRETIME", "v80", "FIELDS", "1", "a"), b"*1\r\n:%d\r\n" % FAR),
        (("RESTORE", "v11", "0", g.payload(g.v_valkey_hash([("a", "1", -1)]), version=11)), OK),
        (("HGETALL", "v11"), b"*2\r\n$1\r\na\r\n$1\r\n1\r\n"),
        (("RESTORE", "no", "0", g.payload(g.v_valkey_hash([]), version=80)), bad),
        (("RESTORE", "no", "0", g.payload((23, b""), version=80)), bad),
        (("RESTORE", "no", "0", g.payload(g.v_dragonfly_set([("y", "0")]), version=9)), bad),
        (("RESTORE", "no", "0", g.payload((35, b""), version=9)), bad),
        (("RESTORE", "q", "0", g.payload(g.v_quicklist([("packed", ["a", 1])]))), OK),
        (("LRANGE", "q", "0", "-1"), b"*2\r\n$1\r\na\r\n$1\r\n1\r\n"),
        (("RESTORE", "no", "0", g.payload((16, g.string(g.listpack(["a"], end=False))))), bad),
        (("EXISTS", "no"), integer(0)),
    ]
    run_table(client, rows)


def test_restore_of_a_large_rdb_set(client):
    members = [str(i) for i in range(10000)]
    assert client.call_raw("RESTORE", "big", "0", g.payload(g.v_set(members))) == OK
    assert client.call_raw("SCARD", "big") == integer(10000)
    assert client.call_raw("RESTORE", "big16", "0", g.payload(g.v_intset(list(range(-500, 500))))) == OK
    assert client.call_raw("SCARD", "big16") == integer(1000)
