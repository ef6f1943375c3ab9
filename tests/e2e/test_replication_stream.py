"""What the replication stream shows through the real server: the append-only
log receives the deterministic forms of writes (absolute deadlines, results
instead of float increments, explicit pops), and DEBUG DIGEST-VALUE of every
kind is a 128-bit digest that survives SAVE and a restart, and DUMP/RESTORE,
unchanged; it depends on the data, not on how it was built."""
import os
import re

from resp_client import encode_command

FAR = 32503680000000  # year 3000, in ms
ZEROS = b"0" * 40




# Every kind, each built so that its internal order differs from a plain
# insertion (several fields, members, field deadlines, consumers).
KINDS = [
    ("str", [("SET", "str", "hello")]),
    ("big", [("SET", "big", "x" * 70000)]),
    ("hll", [("PFADD", "hll", "a", "b", "c"), ("PFCOUNT", "hll")]),
    ("list", [("RPUSH", "list", "a", "b", "c")]),
    ("hash", [("HSET", "hash", *[f"f{i}" if j == 0 else f"v{i}" for i in range(20) for j in range(2)])]),
    ("fhash", [("HSET", "fhash", "f", "v", "g", "w", "h", "x"),
               ("HPEXPIREAT", "fhash", str(FAR), "FIELDS", "2", "f", "g"),
               ("HPEXPIREAT", "fhash", str(FAR + 5), "FIELDS", "1", "h"),
               ("HSET", "fhash", *[f"e{i}" if j == 0 else "v" for i in range(12) for j in range(2)]),
               ("HPEXPIREAT", "fhash", str(FAR + 7), "FIELDS", "12", *[f"e{i}" for i in range(12)])]),
    ("set", [("SADD", "set", *[f"m{i}" for i in range(40)])]),
    ("intset", [("SADD", "intset", "3", "1", "2")]),
    ("zset", [("ZADD", "zset", "1.5", "a", "-inf", "b", "+inf", "c", "1.5", "aa")]),
    ("stream", [("XADD", "stream", "1-1", "f", "v"), ("XADD", "stream", "2-0", "g", "w"),
                ("XGROUP", "CREATE", "stream", "grp", "0"),
                ("XREADGROUP", "GROUP", "grp", "alice", "COUNT", "1", "STREAMS", "stream", ">"),
                ("XREADGROUP", "GROUP", "grp", "bob", "COUNT", "1", "STREAMS", "stream", ">"),
                *[("XGROUP", "CREATECONSUMER", "stream", "grp", f"c{i}") for i in range(12)],
                *[("XGROUP", "CREATE", "stream", f"g{i}", "0") for i in range(12)]]),
    ("doc", [("JSON.SET", "doc", "$", '{"a":[1,2.5,"x"],"b":{"c":null},"d":true}')]),
    ("ts", [("TS.CREATE", "ts", "LABELS", *[f"l{i}" if j == 0 else f"v{i}" for i in range(12) for j in range(2)]),
            ("TS.ADD", "ts", "1000", "1.5"),
            ("TS.ADD", "ts", "2000", "2.5")]),
    ("arr", [("ARSET", "arr", "0", "a"), ("ARSET", "arr", "1000", "b")]),
    ("vset", [("VADD", "vset", "VALUES", "2", "1", "0", "e1"), ("VADD", "vset", "VALUES", "2", "0", "1", "e2")]),
]


def build(c):
    """Builds every kind the server serves; returns the keys built."""
    keys = []
    for key, cmds in KINDS:
        replies = [c.call(*cmd) for cmd in cmds]
        if any(isinstance(r, Exception) and b"unknown command" in str(r).encode() for r in replies):
            continue  # a kind this build does not serve
        for cmd, r in zip(cmds, replies):
            assert not isinstance(r, Exception), (cmd, r)
        keys.append(key)
    return keys


def digests(c, keys):
    return dict(zip(keys, c.call("DEBUG", "DIGEST-VALUE", *keys)))


def test_digest_value_form_and_missing_keys(client):
    keys = build(client)
    assert {"str", "list", "hash", "set", "zset", "stream", "doc", "ts"} <= set(keys)
    d = digests(client, keys)
    for key, value in d.items():
        assert re.fullmatch(rb"00000000[0-9a-f]{32}", value), (key, value)
    # Every kind digests differently; a missing key gives forty zeros.
    assert len(set(d.values())) == len(d)
    assert client.call("DEBUG", "DIGEST-VALUE", "missing", "str") == [ZEROS, d["str"]]
    assert client.call("DEBUG", "DIGEST-VALUE") == []
    # Equal values under other keys digest alike, however they were built.
    client.call("RPUSH", "list2", "a")
    client.call("RPUSH", "list2", "b", "c")
    client.call("HSET", "hash2", *[f"f{i}" if j == 0 else f"v{i}" for i in reversed(range(20)) for j in range(2)])
    client.call("SADD", "set2", *[f"m{i}" for i in reversed(range(40))])
    assert client.call("DEBUG", "DIGEST-VALUE", "list2", "hash2", "set2") == [d["list"], d["hash"], d["set"]]
    # The order of a list is data.
    client.call("RPUSH", "list3", "c", "b", "a")
    assert client.call("DEBUG", "DIGEST-VALUE", "list3") != [d["list"]]


def test_digest_value_survives_dump_restore_and_a_restart(launcher):
    srv = launcher()
    with srv.connect() as c:
        keys = build(c)
        before = digests(c, keys)
        # DUMP/RESTORE under another key gives the same digest for every kind.
        for key in keys:
            payload = c.call("DUMP", key)
            assert c.call("RESTORE", key + ":copy", "0", payload) == "OK", key
        copies = c.call("DEBUG", "DIGEST-VALUE", *[k + ":copy" for k in keys])
        assert dict(zip(keys, copies)) == before
        assert c.call("SAVE") == "OK"
    srv = launcher.restart(srv)
    with srv.connect() as c:
        assert digests(c, keys) == before
        assert c.call("DEBUG", "DIGEST-VALUE", *[k + ":copy" for k in keys]) == copies


def test_the_log_receives_the_deterministic_forms(launcher):
    srv = launcher("--aof")
    with srv.connect() as c:
        assert c.call("SET", "k", "v", "EX", "1000") == "OK"
        deadline = c.call("PEXPIRETIME", "k")
        assert c.call("SET", "f", "10.5") == "OK"
        result = c.call("INCRBYFLOAT", "f", "0.1")
        assert c.call("SETEX", "s", "1000", "x") == "OK"
        s_deadline = c.call("PEXPIRETIME", "s")
        assert c.call("RPUSH", "l", "a", "b") == 2
        assert c.call("BLPOP", "none", "l", "0") == [b"l", b"a"]
        assert c.call("EXPIRE", "l", "-1") == 1
        with open(os.path.join(srv.dir, "appendonly.aof"), "rb") as f:
            log = f.read()
    for record in [encode_command("SET", "k", "v", "PXAT", str(deadline)),
                   encode_command("SET", "f", result, "KEEPTTL"),
                   encode_command("SET", "s", "x", "PXAT", str(s_deadline)),
                   encode_command("LPOP", "l"),
                   encode_command("DEL", "l")]:
        assert record in log, record
    for sent in [b"EX", b"INCRBYFLOAT", b"SETEX", b"BLPOP", b"EXPIRE"]:
        assert b"$%d\r\n%s\r\n" % (len(sent), sent) not in log, sent
    # Replayed after a crash, the log gives back exactly the same data.
    srv = launcher.restart(srv)
    with srv.connect() as c:
        assert c.call("PEXPIRETIME", "k") == deadline
        assert c.call("GET", "f") == result
        assert c.call("PEXPIRETIME", "s") == s_deadline
        assert c.call("EXISTS", "l") == 0
