"""Generic keyspace commands through the real server, exact reply bytes.
Strings come from SET; lists, sets and sorted sets are created with RESTORE
of a payload built here (the value's tag, u32 count and u32-length parts,
version 10, CRC-64 of the body), so these tests do not depend on the
collection families."""
import json
import struct
import time

import pytest

import resp_client
from conftest import checked_ttl, eventually, info_field, scaled, server_ms
from replies import NIL, NOT_INT, OK, SYNTAX, array, bulk, err, integer, run_table


def crc64(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xAD93D23594C935A9 if crc & 1 else 0)
    return crc


def part(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack("<I", len(b)) + b


LIST, SET, ZSET = 2, 4, 5


def payload(tag, items):
    body = bytes([tag]) + struct.pack("<I", len(items))
    for it in items:
        if tag == ZSET:  # (member, score)
            body += part(it[0]) + struct.pack("<d", it[1])
        else:
            body += part(it)
    return body + struct.pack("<H", 10) + struct.pack("<Q", crc64(body))


def make_list(client, key, items):
    assert client.call_raw("RESTORE", key, "0", payload(LIST, items), "REPLACE") == OK


def make_set(client, key, items):
    assert client.call_raw("RESTORE", key, "0", payload(SET, items), "REPLACE") == OK


def make_zset(client, key, items):
    assert client.call_raw("RESTORE", key, "0", payload(ZSET, items), "REPLACE") == OK


def test_del_unlink_type_touch(client):
    make_list(client, "l", ["a"])
    make_set(client, "s", ["1"])
    make_zset(client, "z", [("m", 1.0)])
    run_table(client, [
        (("SET", "a", "1"), OK),
        (("DEL", "a", "a", "missing"), integer(1)),
        (("DEL",), err("ERR wrong number of arguments for 'del' command")),
        (("SET", "b", "1"), OK),
        (("unLINK", "b", "b"), integer(1)),
        (("SET", "c", "x"), OK),
        (("TOUCH", "c", "c", "nope"), integer(2)),
        (("TYPE", "c"), b"+string\r\n"),
        (("TYPE", "l"), b"+list\r\n"),
        (("TYPE", "s"), b"+set\r\n"),
        (("TYPE", "z"), b"+zset\r\n"),
        (("TYPE", "nope"), b"+none\r\n"),
    ])


def test_unlink_frees_big_values_in_the_background(client):
    def lazyfreed():
        return int(info_field(client, "memory", "lazyfreed_objects"))

    # (value setup, whether UNLINK hands it to the background): more than 64
    # elements, for JSON the top-level array's elements or object's members.
    cases = [
        (("JSON.SET", "j", "$", json.dumps(list(range(65)))), True),
        (("JSON.SET", "j", "$", json.dumps({f"m{i}": i for i in range(65)})), True),
        (("JSON.SET", "j", "$", json.dumps([list(range(100))])), False),
        (("RPUSH", "j", *[str(i) for i in range(65)]), True),
        (("RPUSH", "j", *[str(i) for i in range(64)]), False),
    ]
    for setup, background in cases:
        before = lazyfreed()
        client.call(*setup)
        assert client.call_raw("UNLINK", "j") == integer(1)
        if background:
            for _ in range(400):
                if lazyfreed() == before + 1:
                    break
                time.sleep(0.005)
        assert lazyfreed() == before + (1 if background else 0), setup[:2]


def test_ttl_and_expire_family(client):
    run_table(client, [
        (("SET", "k", "v"), OK),
        (("TTL", "k"), integer(-1)),
        (("PTTL", "missing"), integer(-2)),
        (("EXPIRETIME", "k"), integer(-1)),
        (("EXPIRE", "k", "10", "GT"), integer(0)),
        (("EXPIRE", "k", "10", "XX"), integer(0)),
    ])
    # The deadline counts from the server's time as EXPIRE runs, which lies
    # between its clock's readings before and after.
    before = server_ms(client)
    assert client.call_raw("EXPIRE", "k", "100", "LT") == integer(1)
    after = server_ms(client)
    assert before + 100_000 <= checked_ttl(client, "k") <= after + 100_000
    run_table(client, [
        (("EXPIRE", "k", "10", "NX"), integer(0)),
        (("EXPIRE", "k", "10", "NX", "GT"),
         err("ERR NX and XX, GT or LT options at the same time are not compatible")),
        (("EXPIRE", "k", "10", "GT", "LT"), err("ERR GT and LT options at the same time are not compatible")),
        (("EXPIRE", "k", "10", "w"), err("ERR Unsupported option w")),
        (("EXPIRE", "k", "1.5"), NOT_INT),
        (("EXPIREAT", "k", "9223372036854776"), err("ERR invalid expire time in 'expireat' command")),
        (("PEXPIREAT", "k", "1234567"), integer(1)),  # in the past: deleted
        (("EXISTS", "k"), integer(0)),
        (("SET", "k", "v"), OK),
        (("PEXPIREAT", "k", "99999999999999"), integer(1)),
        (("PEXPIRETIME", "k"), integer(99999999999999)),
        (("EXPIRETIME", "k"), integer(100000000000)),
        (("PERSIST", "k"), integer(1)),
        (("PERSIST", "k"), integer(0)),
        (("TTL", "k"), integer(-1)),
        (("PEXPIRE", "k", "0"), integer(1)),
        (("GET", "k"), NIL),
        (("PEXPIRE", "k", "100"), integer(0)),
    ])
    client.call_raw("SET", "short", "v")
    assert client.call_raw("PEXPIRE", "short", "30") == integer(1)
    time.sleep(0.1)
    run_table(client, [
        (("TTL", "short"), integer(-2)),
        (("DEL", "short"), integer(0)),
    ])


def test_rename_copy_move_swapdb(client):
    run_table(client, [
        (("SET", "a", "1"), OK),
        (("RENAME", "a", "a"), OK),
        (("RENAME", "nope", "nope"), err("ERR no such key")),
        (("SET", "b", "old", "EX", "100"), OK),
        (("RENAME", "a", "b"), OK),
        (("GET", "b"), bulk("1")),
        (("TTL", "b"), integer(-1)),
        (("RENAMENX", "b", "b"), integer(0)),
        (("SET", "c", "3"), OK),
        (("RENAMENX", "b", "c"), integer(0)),
        (("RENAMENX", "b", "d"), integer(1)),
        (("SET", "t1", "v", "EXAT", "4102444800"), OK),
        (("RENAME", "t1", "t2"), OK),
        (("EXPIRETIME", "t2"), integer(4102444800)),  # the source's deadline goes with it
        (("RENAMENX", "t2", "t3"), integer(1)),
        (("EXPIRETIME", "t3"), integer(4102444800)),
        (("COPY", "d", "c"), integer(0)),
        (("COPY", "d", "c", "REPLACE"), integer(1)),
        (("GET", "c"), bulk("1")),
        (("COPY", "d", "x", "DB", "16"), err("ERR invalid DB index")),
        (("COPY", "d", "x", "DB", "-1"), NOT_INT),
        (("COPY", "d", "x", "DB"), NOT_INT),
        (("COPY", "d", "x", "FOO"), SYNTAX),
        (("COPY", "d", "x", "db", "1", "replace"), integer(1)),
        (("MOVE", "d", "0"), integer(0)),
        (("MOVE", "d", "99"), integer(0)),
        (("MOVE", "d", "x"), err("ERR invalid DB index")),
        (("PEXPIRE", "d", "100000"), integer(1)),
        (("MOVE", "d", "2"), integer(1)),
        (("EXISTS", "d"), integer(0)),
        (("SELECT", "2"), OK),
        (("GET", "d"), bulk("1")),
        (("SELECT", "1"), OK),
        (("GET", "x"), bulk("1")),
        (("SET", "only1", "one"), OK),
        (("SELECT", "0"), OK),
        (("SET", "only0", "zero"), OK),
        (("SWAPDB", "0", "1"), OK),
        (("GET", "only1"), bulk("one")),
        (("GET", "only0"), NIL),
        (("SWAPDB", "0", "0"), OK),
        (("SWAPDB", "0", "-1"), err("ERR invalid DB index")),
    ])
    client.call_raw("SELECT", "2")
    assert 0 < client.call("PTTL", "d") <= 100000


def test_keys_scan_randomkey(client):
    assert client.call_raw("RANDOMKEY") == NIL
    for k in ["hello", "hallo", "hxllo", "a*b"]:
        client.call_raw("SET", k, "v")
    assert sorted(client.call("KEYS", "h[ae]llo")) == [b"hallo", b"hello"]
    assert client.call("KEYS", "a\\*b") == [b"a*b"]
    assert client.call("KEYS", "[abc") == []
    assert client.call("RANDOMKEY") in (b"hello", b"hallo", b"hxllo", b"a*b")
    cursor, keys = client.call("SCAN", "0")
    assert cursor == b"0" and sorted(keys) == sorted([b"hello", b"hallo", b"hxllo", b"a*b"])
    make_list(client, "lst", ["x"])
    assert client.call("SCAN", "0", "TYPE", "LIST", "COUNT", "1000") == [b"0", [b"lst"]]
    assert client.call_raw("SCAN", str(65535 << 48)) == b"*2\r\n$1\r\n0\r\n*0\r\n"
    run_table(client, [
        (("SCAN", "-1"), err("ERR invalid cursor")),
        (("SCAN", "0", "COUNT", "0"), SYNTAX),
        (("SCAN", "0", "COUNT", "x"), NOT_INT),
        (("SCAN", "0", "NOVALUES"), SYNTAX),
    ])


def test_expired_keys_are_hidden_but_kept_during_a_client_pause(client):
    assert client.call_raw("DEBUG", "SET-ACTIVE-EXPIRE", "0") == OK
    for k in ("x1", "x2"):
        assert client.call_raw("SET", k, "v", "PX", "1") == OK
    time.sleep(0.05)
    assert client.call_raw("CLIENT", "PAUSE", "60000", "WRITE") == OK
    try:
        assert client.call("KEYS", "nomatch*") == []
        assert client.call("SCAN", "0") == [b"0", []]
        # Every key has expired: after its failed draws RANDOMKEY answers one.
        assert client.call("RANDOMKEY") in (b"x1", b"x2")
        assert client.call("DBSIZE") == 2
    finally:
        assert client.call_raw("CLIENT", "UNPAUSE") == OK
    # Without a pause the same reads delete them.
    assert client.call("KEYS", "nomatch*") == []
    assert client.call("DBSIZE") == 0


def test_scan_full_iteration_while_adding(client):
    for i in range(3000):
        client.send("SET", f"k{i}", "v")
    for i in range(3000):
        client.read_raw()
    seen = []
    cursor = b"0"
    added = 0
    while True:
        cursor, keys = client.call("SCAN", cursor, "MATCH", "k*", "COUNT", "13")
        seen.extend(keys)
        client.call_raw("SET", f"new{added}", "v")
        added += 1
        if cursor == b"0":
            break
    originals = [k for k in seen if not k.startswith(b"new")]
    assert len(originals) == 3000
    assert len(set(originals)) == 3000


def test_sort(client):
    make_list(client, "n", ["3", "1", "2"])
    make_list(client, "mixed", ["a", "1"])
    make_list(client, "w", ["b", "a", "ab"])
    make_zset(client, "z", [("lo", 1.0), ("mid", 2.0), ("hi", 3.0)])
    make_list(client, "abc", ["a", "b", "c"])
    make_list(client, "nums", ["9", "10"])
    run_table(client, [
        (("SORT", "n"), array(["1", "2", "3"])),
        (("SORT", "n", "DESC"), array(["3", "2", "1"])),
        (("SORT", "mixed"), err("ERR One or more scores can't be converted into double")),
        (("SORT", "w", "ALPHA"), array(["a", "ab", "b"])),
        (("SORT", "w", "BY", "nosort"), array(["b", "a", "ab"])),
        (("SORT", "z", "BY", "NOSORT", "DESC"), array(["hi", "mid", "lo"])),
        (("SORT", "nums", "BY", "constant"), array(["10", "9"])),
        (("SET", "w_a", "3"), OK),
        (("SET", "w_b", "1"), OK),
        (("SORT", "abc", "BY", "w_*"), array(["c", "b", "a"])),
        (("SORT", "abc", "ALPHA", "LIMIT", "1", "1", "GET", "#", "GET", "w_*"), array(["b", "1"])),
        (("SORT", "abc", "ALPHA", "LIMIT", "2", "1", "GET", "w_*"), b"*1\r\n$-1\r\n"),
        (("SORT", "n", "LIMIT", "-5", "2"), array(["1", "2"])),
        (("SORT", "n", "LIMIT", "1"), SYNTAX),
        (("SORT", "n", "LIMIT", "a", "1"), NOT_INT),
        (("SORT_RO", "n", "STORE", "dst"), SYNTAX),
        (("SORT", "n", "DESC", "STORE", "dst"), integer(3)),
        (("SORT", "dst", "BY", "nosort"), array(["3", "2", "1"])),
        (("SORT", "missing", "STORE", "dst"), integer(0)),
        (("TYPE", "dst"), b"+none\r\n"),
        (("SET", "str", "x"), OK),
        (("SORT", "str"), err("WRONGTYPE Operation against a key holding the wrong kind of value")),
    ])


def test_sort_by_a_pattern_with_alpha_orders_by_the_values_as_bytes(client):
    # The elements' own order, their numeric order and the order of the names
    # they point at all differ: user 3 has no name (it sorts as the empty
    # string) and user 4's name reads as a number but sorts as bytes.
    make_list(client, "gods", ["2", "4", "1", "3"])
    for cmd in [("SET", "user:1:username", "hera"), ("SET", "user:2:username", "apollo"),
                ("SET", "user:4:username", "10"),
                ("SET", "user:1:favorite_drink", "nectar"), ("SET", "user:2:favorite_drink", "wine"),
                ("SET", "user:4:favorite_drink", "milk"),
                ("HSET", "h_1", "name", "b"), ("HSET", "h_2", "name", "c"), ("HSET", "h_3", "name", "a")]:
        assert not client.call_raw(*cmd).startswith(b"-")
    run_table(client, [
        (("SORT", "gods", "BY", "user:*:username", "ALPHA"), array(["3", "4", "2", "1"])),
        (("SORT", "gods", "BY", "user:*:username", "DESC", "ALPHA", "GET", "user:*:favorite_drink"),
         b"*4\r\n" + bulk("nectar") + bulk("wine") + bulk("milk") + NIL),
        (("SORT", "gods", "BY", "h_*->name", "ALPHA", "LIMIT", "0", "3"), array(["4", "3", "1"])),
    ])


def test_object(client):
    run_table(client, [
        (("SET", "i", "12345"), OK),
        (("OBJECT", "encoding", "i"), bulk("int")),
        (("SET", "p", "+5"), OK),
        (("OBJECT", "ENCODING", "p"), bulk("embstr")),
        (("SET", "r", "x" * 45), OK),
        (("OBJECT", "ENCODING", "r"), bulk("raw")),
        (("OBJECT", "ENCODING", "nope"), NIL),
        (("OBJECT", "REFCOUNT", "i"), integer(1)),
        (("OBJECT", "FOO"), err("ERR unknown subcommand")),
        (("OBJECT", "Freq"), err("ERR wrong number of arguments for 'object|freq' command")),
    ])
    make_set(client, "s", ["1", "2", "3"])
    assert client.call_raw("OBJECT", "ENCODING", "s") == bulk("intset")
    make_set(client, "s", ["1", "2", "a"])
    assert client.call_raw("OBJECT", "ENCODING", "s") == bulk("listpack")
    make_zset(client, "z", [(f"m{i}", float(i)) for i in range(129)])
    assert client.call_raw("OBJECT", "ENCODING", "z") == bulk("skiplist")
    help_lines = client.call("OBJECT", "HELP")
    assert len(help_lines) == 15 and help_lines[-1] == "    Print this help."


def test_dump_restore(client):
    make_list(client, "l", ["a", "b"])
    dumped = client.call("DUMP", "l")
    run_table(client, [
        (("RESTORE", "l2", "0", dumped), OK),
        (("SORT", "l2", "BY", "nosort"), array(["a", "b"])),
        (("TTL", "l2"), integer(-1)),
        (("RESTORE", "l2", "0", "junk"), err("BUSYKEY Target key name already exists.")),
        (("RESTORE", "l2", "0", dumped[:-1] + bytes([dumped[-1] ^ 1]), "REPLACE"),
         err("ERR DUMP payload version or checksum are wrong")),
        (("RESTORE", "k", "-1", dumped), err("ERR invalid TTL value")),
        (("RESTORE", "k", "0", dumped, "FREQ", "256"), err("ERR Invalid FREQ value, must be >= 0 and <= 255")),
        (("DUMP", "nope"), NIL),
    ])


def test_restore_applies_idletime_and_freq(client):
    make_list(client, "l", ["a"])
    dumped = client.call("DUMP", "l")
    # Access stamps are kept only while a policy (or key-access-tracking) needs them.
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-lru") == OK
    assert client.call_raw("RESTORE", "idle", "0", dumped, "IDLETIME", "5000") == OK
    assert client.call("OBJECT", "IDLETIME", "idle") >= 5000
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-lfu") == OK
    assert client.call_raw("RESTORE", "freq", "0", dumped, "FREQ", "100") == OK
    assert client.call("OBJECT", "FREQ", "freq") == 100


# SORT ... STORE whose patterns meet keys and hash fields past their
# deadlines, each in a database of its own: the list the master must store.
DUE_SORTS = [
    ("GET keys", ("SORT", "l", "BY", "nosort", "GET", "o_*", "STORE", "d"), [b"", b"two", b"three"]),
    ("GET fields", ("SORT", "l", "BY", "nosort", "GET", "h_*->f", "STORE", "d"), [b"", b"", b"z"]),
    ("BY keys", ("SORT", "l", "BY", "w_*", "STORE", "d"), [b"1", b"3", b"2"]),
    ("BY fields", ("SORT", "l", "BY", "h_*->g", "STORE", "d"), [b"1", b"2", b"3"]),
    ("BY and GET", ("SORT", "l", "BY", "w_*", "GET", "#", "GET", "o_*", "STORE", "d"),
     [b"1", b"", b"3", b"three", b"2", b"two"]),
]


def stored_lists(c):
    out = {}
    for db in range(len(DUE_SORTS)):
        assert c.call("SELECT", str(db)) == "OK"
        out[DUE_SORTS[db][0]] = c.call("LRANGE", "d", "0", "-1")
    return out


def test_sort_store_over_due_keys_and_fields_stores_one_list_everywhere(launcher):
    """The keys and fields a SORT's patterns find past their deadlines read as
    missing on the master; a replica and the log's replay, which hold them
    until the master's deletions arrive, must read them as missing too: the
    deletions go ahead of the SORT. Active expiry is off so that only the
    SORTs meet them."""
    master = launcher("--aof", "yes", "--appendfsync", "always")
    replica = launcher("--replicaof", "127.0.0.1", str(master.port))
    want = {name: stored for name, _, stored in DUE_SORTS}
    with master.connect() as c, replica.connect() as r:
        eventually(lambda: info_field(r, "replication", "master_link_status") == "up", "the replica's link")
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        # o_1, w_1, all of h_1 and h_2's f fall due together, once all is
        # written: a margin that a loaded machine outran is tried again four
        # times longer.
        for margin_ms in (1000, 4000, 16000, 64000):
            assert c.call("FLUSHALL") == "OK"
            deadline = server_ms(c) + margin_ms
            for db in range(len(DUE_SORTS)):
                for cmd in [("SELECT", str(db)), ("RPUSH", "l", "1", "2", "3"),
                            ("SET", "o_1", "one", "PXAT", str(deadline)), ("SET", "o_2", "two"),
                            ("SET", "o_3", "three"), ("SET", "w_1", "9", "PXAT", str(deadline)),
                            ("SET", "w_2", "2"), ("SET", "w_3", "1"),
                            ("HSET", "h_1", "f", "x", "g", "2"), ("HSET", "h_2", "f", "y", "g", "1"),
                            ("HSET", "h_3", "f", "z", "g", "3"),
                            ("HPEXPIREAT", "h_1", str(deadline), "FIELDS", "2", "f", "g"),
                            ("HPEXPIREAT", "h_2", str(deadline), "FIELDS", "1", "f")]:
                    assert not isinstance(c.call(*cmd), resp_client.Error), cmd
            if server_ms(c) < deadline:
                break
        else:
            pytest.fail("the machine outran every margin")
        assert c.call("WAIT", "1", str(int(scaled(10000)))) == 1
        eventually(lambda: server_ms(c) > deadline, "the deadlines pass", wait=margin_ms / 1000 + 10)
        for db, (name, cmd, stored) in enumerate(DUE_SORTS):
            assert c.call("SELECT", str(db)) == "OK"
            assert c.call(*cmd) == len(stored), name
        assert stored_lists(c) == want
        assert c.call("WAIT", "1", str(int(scaled(10000)))) == 1
        assert stored_lists(r) == want, "the replica stored other lists"
    master = launcher.restart(master)
    with master.connect() as c:
        assert stored_lists(c) == want, "the log's replay stored other lists"
