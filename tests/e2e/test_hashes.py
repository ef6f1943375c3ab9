"""Hash commands through the real server, exact RESP2 reply bytes: plain field
commands and counters, field deadlines (per-field codes, conditions, reads),
fields and keys disappearing past their deadlines, HGETEX/HSETEX options,
HRANDFIELD, HSCAN and HIMPORT. RESP3 shapes are pinned by the unit tests until
connections can switch protocol."""
import os
import time

import pytest

import resp_client
from conftest import eventually, info_field, scaled, server_ms
from replies import NIL, NOT_INT, OK, SYNTAX, WRONGTYPE, array, bulk, err, integer, run_table


def ints(*values):
    return b"*%d\r\n" % len(values) + b"".join(integer(v) for v in values)


def ceil_seconds(ms):
    return -(-ms // 1000)


def raw_array(*frames):
    return b"*%d\r\n" % len(frames) + b"".join(frames)


def arity(name):
    return err(f"ERR wrong number of arguments for '{name}' command")


NUMFIELDS_MISMATCH = err("ERR The `numfields` parameter must match the number of arguments")
NOT_POSITIVE = err("ERR Number of fields must be a positive integer")
FIELDS_MISSING_AT = err("ERR Mandatory argument FIELDS is missing or not at the right position")
NEGATIVE = err("ERR invalid expire time, must be >= 0")
FAR = 70000000000000  # an absolute deadline in ms far ahead, below 2^46


def test_plain_field_commands_and_insertion_order(client):
    run_table(client, [
        (("HSET", "h", "a", "1", "b", "2", "a", "3"), integer(2)),
        (("HGET", "h", "a"), bulk("3")),
        (("HGET", "h", "zz"), NIL),
        (("HGET", "missing", "a"), NIL),
        (("HSET", "h", "c"), arity("hset")),
        (("HSET", "h", "c", "1", "d"), arity("hset")),
        (("HMSET", "h", "c", "3"), OK),
        (("HSETNX", "h", "c", "9"), integer(0)),
        (("HSETNX", "h", "d", "4"), integer(1)),
        (("HSETNX", "new", "f", "v"), integer(1)),
        (("HMGET", "h", "a", "zz", "d"), raw_array(bulk("3"), NIL, bulk("4"))),
        (("HMGET", "missing", "a", "b"), raw_array(NIL, NIL)),
        (("HLEN", "h"), integer(4)),
        (("HLEN", "missing"), integer(0)),
        (("HEXISTS", "h", "b"), integer(1)),
        (("HEXISTS", "h", "zz"), integer(0)),
        (("HSTRLEN", "h", "a"), integer(1)),
        (("HSTRLEN", "h", "zz"), integer(0)),
        (("HDEL", "h", "b", "b", "zz"), integer(1)),
        (("HDEL", "h", "zz"), integer(0)),
        (("HDEL", "missing", "a"), integer(0)),
        # Removing a middle field keeps the order of the others.
        (("HKEYS", "h"), array(["a", "c", "d"])),
        (("HVALS", "h"), array(["3", "3", "4"])),
        (("HGETALL", "h"), array(["a", "3", "c", "3", "d", "4"])),
        (("HGETALL", "missing"), b"*0\r\n"),
        (("HKEYS", "missing"), b"*0\r\n"),
        (("HGETDEL", "h", "FIELDS", "2", "a", "a"), raw_array(bulk("3"), NIL)),
        (("HGETDEL", "missing", "FIELDS", "1", "a"), raw_array(NIL)),
        (("HGETDEL", "h", "FIELDS", "2", "a"), NUMFIELDS_MISMATCH),
        (("HGETDEL", "h", "FIELDZ", "1", "a"), FIELDS_MISSING_AT),
        (("HDEL", "h", "c", "d"), integer(2)),
        # The key goes with its last field.
        (("EXISTS", "h"), integer(0)),
        (("TYPE", "new"), b"+hash\r\n"),
        (("HSET", "b", b"\xff\xfe", b"\x00v"), integer(1)),
        (("HGETALL", "b"), array([b"\xff\xfe", b"\x00v"])),
    ])


def test_counters(client):
    run_table(client, [
        (("HINCRBY", "h", "n", "+5"), integer(5)),
        (("HINCRBY", "h", "n", " 5"), NOT_INT),
        (("HINCRBY", "h", "n", "5.0"), NOT_INT),
        (("HINCRBY", "h", "n", ""), NOT_INT),
        (("HINCRBY", "h", "n", "-"), NOT_INT),
        (("HSET", "h", "z", "007", "big", "9223372036854775807", "s", "abc"), integer(3)),
        (("HINCRBY", "h", "z", "1"), integer(8)),
        (("HGET", "h", "z"), bulk("8")),
        (("HINCRBY", "h", "big", "1"), err("ERR increment or decrement would overflow")),
        (("HGET", "h", "big"), bulk("9223372036854775807")),
        (("HINCRBY", "h", "s", "1"), err("ERR hash value is not an integer")),
        (("HINCRBYFLOAT", "f", "x", "1e400"), err("ERR value is NaN or Infinity")),
        (("HINCRBYFLOAT", "f", "x", "abc"), err("ERR value is not a valid float")),
        (("EXISTS", "f"), integer(0)),
        (("HINCRBYFLOAT", "f", "x", "3"), bulk("3")),
        (("HSET", "f", "p", "0.2", "i", "inf", "e", "1.5e2"), integer(3)),
        (("HINCRBYFLOAT", "f", "p", "0.1"), bulk("0.30000000000000004")),
        (("HINCRBYFLOAT", "f", "i", "1"), err("ERR increment would produce NaN or Infinity")),
        (("HINCRBYFLOAT", "f", "e", "0"), bulk("150")),
        (("HINCRBYFLOAT", "f", "s", "1e21"), bulk("1" + "0" * 21)),
        (("HINCRBYFLOAT", "h", "s", "1"), err("ERR hash value is not a float")),
    ])


def test_an_increment_keeps_the_fields_deadline(client):
    run_table(client, [
        (("HSET", "h", "f", "1", "g", "1"), integer(2)),
        (("HPEXPIREAT", "h", str(FAR), "FIELDS", "2", "f", "g"), ints(1, 1)),
        (("HINCRBYFLOAT", "h", "f", "0.5"), bulk("1.5")),
        (("HINCRBY", "h", "g", "1"), integer(2)),
        (("HPEXPIRETIME", "h", "FIELDS", "2", "f", "g"), ints(FAR, FAR)),
    ])


def test_other_kinds_are_the_wrong_type(client):
    client.call("SET", "s", "v")
    commands = [
        ("HSET", "s", "f", "v"), ("HSETNX", "s", "f", "v"), ("HGET", "s", "f"), ("HMGET", "s", "f"),
        ("HDEL", "s", "f"), ("HLEN", "s"), ("HEXISTS", "s", "f"), ("HKEYS", "s"), ("HVALS", "s"),
        ("HGETALL", "s"), ("HINCRBY", "s", "f", "1"), ("HINCRBYFLOAT", "s", "f", "1"), ("HSTRLEN", "s", "f"),
        ("HRANDFIELD", "s"), ("HSCAN", "s", "0"), ("HGETDEL", "s", "FIELDS", "1", "f"),
        ("HEXPIRE", "s", "10", "FIELDS", "1", "f"), ("HPERSIST", "s", "FIELDS", "1", "f"),
        ("HTTL", "s", "FIELDS", "1", "f"), ("HGETEX", "s", "EX", "10", "FIELDS", "1", "f"),
        ("HSETEX", "s", "FIELDS", "1", "f", "v"),
    ]
    for cmd in commands:
        assert client.call_raw(*cmd) == WRONGTYPE, cmd
    # An invalid increment is refused before the key is looked at.
    assert client.call_raw("HINCRBY", "s", "f", "x") == NOT_INT
    assert client.call_raw("GET", "s") == bulk("v")


def test_hexpire_family_per_field_codes(client):
    client.call("HSET", "h", "a", "1", "b", "2", "c", "3")
    run_table(client, [
        (("HEXPIRE", "missing", "10", "FIELDS", "2", "a", "b"), ints(-2, -2)),
        # None of the named fields exists: the hash stays plain.
        (("HEXPIRE", "h", "10", "FIELDS", "1", "zz"), ints(-2)),
        (("OBJECT", "ENCODING", "h"), bulk("listpack")),
        (("HEXPIRE", "h", "100", "FIELDS", "2", "a", "zz"), ints(1, -2)),
        (("OBJECT", "ENCODING", "h"), bulk("listpackex")),
        (("HEXPIRE", "h", "100", "NX", "FIELDS", "2", "a", "b"), ints(0, 1)),
        (("HEXPIRE", "h", "50", "FIELDS", "1", "c", "XX"), ints(0)),
        (("HEXPIRE", "h", "200", "GT", "FIELDS", "2", "a", "c"), ints(1, 0)),
        # Not later than the deadline just set (a second of slack: the
        # commands' clocks may be a millisecond apart).
        (("HEXPIRE", "h", "199", "GT", "FIELDS", "1", "a"), ints(0)),
        (("HEXPIRE", "h", "150", "LT", "FIELDS", "2", "a", "c"), ints(1, 1)),
        (("HEXPIRE", "h", "10", "NX", "NX", "FIELDS", "1", "a"), ints(0)),
        (("HPERSIST", "h", "FIELDS", "3", "a", "a", "zz"), ints(1, -1, -2)),
        (("HPERSIST", "missing", "FIELDS", "1", "a"), ints(-2)),
        # A time already come deletes the field; named twice, the second is gone.
        (("HEXPIRE", "h", "0", "FIELDS", "2", "a", "a"), ints(2, -2)),
        (("HEXPIREAT", "h", "0", "FIELDS", "1", "b"), ints(2)),
        (("HPEXPIREAT", "h", "1", "FIELDS", "1", "c"), ints(2)),
        (("EXISTS", "h"), integer(0)),
    ])


def test_hexpire_argument_errors(client):
    client.call("HSET", "h", "a", "1")
    run_table(client, [
        (("HEXPIRE", "h", "10", "FIELDS", "0", "a"), err("ERR Parameter `numFields` should be greater than 0")),
        (("HEXPIRE", "h", "10", "FIELDS", "2", "a"), err("ERR wrong number of arguments")),
        (("HEXPIRE", "h", "10", "FIELDS", "1", "a", "b"), err("ERR unknown argument: b")),
        (("HEXPIRE", "h", "10", "NX", "XX", "FIELDS", "1", "a"), err("ERR Multiple condition flags specified")),
        (("HEXPIRE", "h", "10", "FIELDS", "1", "a", "FIELDS", "1", "a"),
         err("ERR FIELDS keyword specified multiple times")),
        (("HEXPIRE", "h", "10", "NX", "a", "b", "c"), err("ERR unknown argument: a")),
        (("HEXPIRE", "h", "10", "NX", "GT", "XX"), err("ERR missing FIELDS argument")),
        (("HEXPIRE", "h", "x", "FIELDS", "1", "a"), NOT_INT),
        (("HEXPIRE", "h", "-1", "FIELDS", "1", "a"), NEGATIVE),
        (("HEXPIRE", "h", "70368744178", "FIELDS", "1", "a"), err("ERR invalid expire time in 'hexpire' command")),
        (("HEXPIRE", "h", "70368744177", "FIELDS", "1", "a"), err("ERR invalid expire time in 'hexpire' command")),
        (("HPEXPIRE", "h", "70368744177664", "FIELDS", "1", "a"),
         err("ERR invalid expire time in 'hpexpire' command")),
        (("HEXPIREAT", "h", "-1", "FIELDS", "1", "a"), NEGATIVE),
        (("HEXPIREAT", "h", "70368744178", "FIELDS", "1", "a"), err("ERR invalid expire time in 'hexpireat' command")),
        (("HPEXPIREAT", "h", "70368744177664", "FIELDS", "1", "a"),
         err("ERR invalid expire time in 'hpexpireat' command")),
        (("HEXPIREAT", "h", "70368744177", "FIELDS", "1", "a"), ints(1)),
        (("HPEXPIREAT", "h", "70368744177663", "FIELDS", "1", "a"), ints(1)),
        (("HEXPIRE", "h", "10", "FIELDS", "1"), arity("hexpire")),
        (("HPERSIST", "h", "FIELDS", "1"), arity("hpersist")),
    ])


def test_deadline_reads(client):
    client.call("HSET", "h", "a", "1", "b", "2")
    run_table(client, [
        (("HPEXPIREAT", "h", str(FAR + 1), "FIELDS", "1", "a"), ints(1)),
        (("HPEXPIRETIME", "h", "FIELDS", "3", "a", "b", "zz"), ints(FAR + 1, -1, -2)),
        (("HEXPIRETIME", "h", "FIELDS", "1", "a"), ints(FAR // 1000 + 1)),  # rounded up
        (("HTTL", "missing", "FIELDS", "2", "a", "b"), ints(-2, -2)),
        (("HTTL", "h", "FIELDS", "2", "a"), NUMFIELDS_MISMATCH),
        (("HTTL", "h", "FIELDS", "0", "a"), NOT_POSITIVE),
        (("HTTL", "h", "FIELDS", "1"), arity("httl")),
        (("HTTL", "h", "fields", "1", "b"), ints(-1)),
        (("HPTTL", "h", "NOPE", "1", "b"), FIELDS_MISSING_AT),
        (("HSTRLEN", "h"), arity("hstrlen")),
    ])
    # A relative deadline counts from the server's own time as the command
    # runs, which lies between its clock's readings (TIME) before and after;
    # so do the times that HPTTL and HTTL count the rest from. The amount keeps
    # the field alive through any stall of a loaded machine.
    amount = 100_000
    before = server_ms(client)
    assert client.call("HPEXPIRE", "h", str(amount), "FIELDS", "1", "b") == [1]
    after = server_ms(client)
    expire_time = client.call("HPEXPIRETIME", "h", "FIELDS", "1", "b")[0]
    assert before + amount <= expire_time <= after + amount
    before = server_ms(client)
    pttl = client.call("HPTTL", "h", "FIELDS", "1", "b")[0]
    ttl = client.call("HTTL", "h", "FIELDS", "1", "b")[0]
    after = server_ms(client)
    assert expire_time - after <= pttl <= expire_time - before
    assert ceil_seconds(expire_time - after) <= ttl <= ceil_seconds(expire_time - before)  # rounded up


# A command that writes a new value over a field, and its reply.
@pytest.mark.parametrize("overwrite, reply", [
    (("HSET", "h", "f", "v2"), integer(0)),
    (("HMSET", "h", "f", "v2"), OK),
])
def test_a_field_written_over_loses_its_deadline(client, overwrite, reply):
    run_table(client, [
        (("HSET", "h", "f", "v", "other", "o"), integer(2)),
        (("HPEXPIREAT", "h", str(FAR), "FIELDS", "2", "f", "other"), ints(1, 1)),
        (overwrite, reply),
        # The field written over is persistent again; its neighbour keeps its deadline.
        (("HPEXPIRETIME", "h", "FIELDS", "2", "f", "other"), ints(-1, FAR)),
        (("HTTL", "h", "FIELDS", "1", "f"), ints(-1)),
        (("HGET", "h", "f"), bulk("v2")),
    ])


def test_fields_disappear_past_their_deadline_and_the_key_with_the_last(client):
    client.call("HSET", "h", "a", "1", "b", "2", "c", "3")
    client.call("HSET", "gone", "x", "1")
    assert client.call_raw("HPEXPIRE", "h", "20", "FIELDS", "2", "a", "c") == ints(1, 1)
    assert client.call_raw("HPEXPIRE", "gone", "20", "FIELDS", "1", "x") == ints(1)
    time.sleep(0.1)
    run_table(client, [
        (("HGETALL", "h"), array(["b", "2"])),
        (("HLEN", "h"), integer(1)),
        (("HGET", "h", "a"), NIL),
        (("HTTL", "h", "FIELDS", "1", "a"), ints(-2)),
    ])
    # Nobody reads "gone": active expiry removes its last field and the key.
    deadline = time.monotonic() + scaled(10)
    while client.call("DBSIZE") != 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert client.call_raw("DBSIZE") == integer(1)
    assert client.call_raw("EXISTS", "gone") == integer(0)


# Key commands of every family on a hash whose fields are all due: each
# answers as for a missing key and makes no key; with the log listening,
# the hash is deleted before the command's own record, by the command's
# lookup. Each row runs in a database of its own, its place in the list,
# where the hash "h" is the only key; MOVE moves into MOVE_TO, which no row
# uses. Two more databases, after the rows', hold such a hash for MOVE and
# COPY ... DB to move into.
MOVE_TO = 63
QUEUED = b"+QUEUED\r\n"
DUE_HASH_ROWS = [
    [(("EXISTS", "h"), integer(0))],
    [(("TYPE", "h"), b"+none\r\n")],
    [(("TOUCH", "h"), integer(0))],
    [(("EXPIRE", "h", "100"), integer(0))],
    [(("PEXPIRE", "h", "100000"), integer(0))],
    [(("PERSIST", "h"), integer(0))],
    [(("TTL", "h"), integer(-2))],
    [(("OBJECT", "ENCODING", "h"), NIL)],
    [(("OBJECT", "FREQ", "h"), NIL)],
    [(("OBJECT", "IDLETIME", "h"), NIL)],
    [(("DUMP", "h"), NIL)],
    [(("COPY", "h", "c"), integer(0))],
    [(("MOVE", "h", str(MOVE_TO)), integer(0))],
    [(("RENAME", "h", "z"), err("ERR no such key"))],
    [(("RENAMENX", "h", "z"), err("ERR no such key"))],
    [(("DEL", "h"), integer(0))],
    [(("UNLINK", "h"), integer(0))],
    [(("SORT", "h"), b"*0\r\n")],
    [(("GET", "h"), NIL)],
    [(("SCAN", "0", "COUNT", "100000"), b"*2\r\n" + bulk("0") + b"*0\r\n")],
    [(("KEYS", "*"), b"*0\r\n")],
    [(("RANDOMKEY",), NIL)],
    # Watched when it was already gone, so the transaction runs.
    [(("WATCH", "h"), OK), (("MULTI",), OK), (("EXISTS", "h"), QUEUED), (("EXEC",), ints(0))],
]


def hset_then(*cmd):
    return lambda c: [c.call("HSET", "h", "a", "1", "b", "2"), c.call(*cmd)][1]


# Ways to give the hash's last fields their deadlines, each with the time
# from its command to them; None for an absolute time ahead (HPEXPIREAT),
# which the test chooses.
GIVE_DEADLINES = {
    "HPEXPIRE": (hset_then("HPEXPIRE", "h", "50", "FIELDS", "2", "a", "b"), 50),
    "HEXPIRE": (hset_then("HEXPIRE", "h", "1", "FIELDS", "2", "a", "b"), 1000),
    "HPEXPIREAT": (None, None),
    "HSETEX PX": (lambda c: c.call("HSETEX", "h", "PX", "50", "FIELDS", "2", "a", "1", "b", "2"), 50),
    "HSETEX EX": (lambda c: c.call("HSETEX", "h", "EX", "1", "FIELDS", "2", "a", "1", "b", "2"), 1000),
    "HGETEX PX": (hset_then("HGETEX", "h", "PX", "50", "FIELDS", "2", "a", "b"), 50),
    # Nothing listens: the answers are the same, a write that only looked
    # may leave the hidden hash to active expiry, as it leaves a due key.
    "HPEXPIRE, no log": (hset_then("HPEXPIRE", "h", "50", "FIELDS", "2", "a", "b"), 50),
    # The deadlines lie ahead across a restart, and fall due after it.
    "restart from the snapshot": (None, None),
    "restart from the log": (None, None),
}


def give_every_row_its_hash(c, way, at=None):
    """Every row's hash, with deadlines `at` (the absolute ways) or as the
    way gives them; the time by which all of them have passed, or None when
    `at` had passed before a command set it."""
    give, after_ms = GIVE_DEADLINES[way]
    ok = True
    for db in range(len(DUE_HASH_ROWS) + 2):
        assert c.call("SELECT", str(db)) == "OK"
        if give is None:
            c.call("HSET", "h", "a", "1", "b", "2")
            codes = c.call("HPEXPIREAT", "h", str(at), "FIELDS", "2", "a", "b")
        else:
            codes = give(c)
        # The field-deadline commands answer 1 per field (2 for a field whose
        # deadline had passed, which went at once), HSETEX 1, HGETEX the
        # values.
        ok = ok and codes in ([1, 1], 1, [b"1", b"2"])
    assert c.call("SELECT", "0") == "OK"
    if not ok:
        return None
    return at if give is None else server_ms(c) + after_ms


@pytest.mark.parametrize("way", GIVE_DEADLINES)
def test_a_hash_whose_fields_are_all_due_is_a_missing_key(launcher, way):
    """Nothing but the lookup of each command can delete the hashes here:
    active expiry is off, so a command that found the hash (or left its
    fields for later) answers as for a key, or makes one."""
    # A restart from the snapshot runs without the log, which a restart would
    # read instead.
    listening = way not in ("HPEXPIRE, no log", "restart from the snapshot")
    args = ["--databases", str(MOVE_TO + 1)]
    if listening:
        args += ["--aof", "yes", "--appendfsync", "always"]
    srv = launcher(*args)
    c = srv.connect()
    assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
    if GIVE_DEADLINES[way][0] is not None:
        deadline = give_every_row_its_hash(c, way)
        assert deadline is not None
    else:
        # An absolute time must still lie ahead when the last command sets it
        # and, across a restart, when active expiry is off again (or the
        # active pass may delete the fields first): a margin that a loaded
        # machine outran is tried again four times longer.
        margin_ms = 1000
        for attempt in range(5):
            assert c.call("FLUSHALL") == "OK"
            deadline = give_every_row_its_hash(c, way, server_ms(c) + margin_ms)
            margin_ms *= 4
            if deadline is None:
                continue
            if way.startswith("restart"):
                if way == "restart from the snapshot":
                    assert c.call("SAVE") == "OK"
                c.close()
                srv = launcher.restart(srv)
                c = srv.connect()
                assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
            if server_ms(c) < deadline:
                break
        assert deadline is not None and server_ms(c) < deadline, "the machine outran every margin"
        assert c.call("DBSIZE") == 1
    # The wait covers the margin the deadlines were given, however long a
    # loaded machine made it.
    left_s = max(0, deadline - server_ms(c)) / 1000
    eventually(lambda: server_ms(c) > deadline, "the fields' deadlines pass", wait=left_s + 10)
    for db, steps in enumerate(DUE_HASH_ROWS):
        assert c.call("SELECT", str(db)) == "OK"
        for cmd, want in steps:
            got = c.call_raw(*cmd)
            assert got == want, f"{way}, database {db}: {cmd!r} -> {got!r}"
        if listening:
            assert c.call("DBSIZE") == 0, f"{way}: {steps[-1][0]!r} left a key"
        else:
            assert c.call("KEYS", "*") == [], f"{way}: {steps[-1][0]!r} made a key"
    assert c.call("SELECT", str(MOVE_TO)) == "OK"
    assert c.call("DBSIZE") == 0
    # Into another database the hash is missing too: the key moves in.
    into = len(DUE_HASH_ROWS)
    for cmd in (("MOVE", "h", str(into)), ("COPY", "h", "h", "DB", str(into + 1))):
        assert c.call("SET", "h", "v") == "OK"
        assert c.call(*cmd) == 1, f"{way}: {cmd!r}"
        assert c.call("DEL", "h") == (0 if cmd[0] == "MOVE" else 1)
    for db in (into, into + 1):
        assert c.call("SELECT", str(db)) == "OK"
        assert c.call("GET", "h") == b"v", f"{way}, database {db}"
    c.close()


def test_the_removal_of_a_hash_whose_fields_are_all_due_reaches_log_replica_and_events(server_factory):
    """A command's lookup that finds a hash with nothing left removes it as
    field expiry does: "hexpired" and "del" for the key, its removal in the
    log and on the replica."""
    master = server_factory("--aof", "yes")
    replica = server_factory()
    with master.connect() as cm, replica.connect() as cr, master.connect() as sub:
        assert cr.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
        eventually(lambda: info_field(cr, "replication", "master_link_status") == "up", "the link is up")
        assert cm.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        assert cm.call("CONFIG", "SET", "notify-keyspace-events", "Kgh") == "OK"
        cm.call("HSET", "h", "a", "1", "b", "2")
        assert cm.call("HPEXPIRE", "h", "50", "FIELDS", "2", "a", "b") == [1, 1]
        assert cm.call("WAIT", "1", "5000") == 1
        deadline = max(cm.call("HPEXPIRETIME", "h", "FIELDS", "2", "a", "b"))
        assert sub.call("SUBSCRIBE", "__keyspace@0__:h") == [b"subscribe", b"__keyspace@0__:h", 1]
        eventually(lambda: server_ms(cm) > deadline, "the fields' deadlines pass")
        assert cr.call("DBSIZE") == 1
        assert cm.call("TYPE", "h") == "none"
        assert sub.read() == [b"message", b"__keyspace@0__:h", b"hexpired"]
        assert sub.read() == [b"message", b"__keyspace@0__:h", b"del"]
        assert cm.call("WAIT", "1", "5000") == 1
        assert cr.call("DBSIZE") == 0
    # DEL, or UNLINK as lazyfree-lazy-expire says.
    eventually(lambda: any(cmd in (["DEL", "h"], ["UNLINK", "h"]) for cmd in logged_commands(master)),
               "the removal logged")


def test_hgetex_options(client):
    client.call("HSET", "h", "a", "1", "b", "2")
    run_table(client, [
        (("HGETEX", "h", "FIELDS", "2", "a", "zz"), raw_array(bulk("1"), NIL)),
        (("OBJECT", "ENCODING", "h"), bulk("listpack")),  # a read converts nothing
        (("HGETEX", "h", "FIELDS", "1", "a", "PXAT", str(FAR)), raw_array(bulk("1"))),
        (("HPEXPIRETIME", "h", "FIELDS", "1", "a"), ints(FAR)),
        (("HGETEX", "h", "PERSIST", "FIELDS", "2", "a", "b"), raw_array(bulk("1"), bulk("2"))),
        (("HPEXPIRETIME", "h", "FIELDS", "1", "a"), ints(-1)),
        (("HGETEX", "h", "EX", "10", "FIELDS", "1", "zz"), raw_array(NIL)),
        (("HGETEX", "h", "EX", "10", "PX", "10", "FIELDS", "1", "a"),
         err("ERR Only one of EX, PX, EXAT, PXAT or PERSIST arguments can be specified")),
        (("HGETEX", "h", "FIELDS", "1", "a", "EX"), err("ERR missing expire time")),
        (("HGETEX", "h", "FIELDS", "1", "a", "NX"), err("ERR unknown argument: NX")),
        (("HGETEX", "h", "FIELDS", "0", "a"), err("ERR invalid number of fields")),
        (("HGETEX", "h", "EX", "10"), arity("hgetex")),
        (("HGETEX", "h", "EX", "-1", "FIELDS", "1", "a"), NEGATIVE),
        (("HGETEX", "h", "EX", "x", "FIELDS", "1", "a"), NOT_INT),
        (("HGETEX", "h", "EXAT", "70368744178", "FIELDS", "1", "a"),
         err("ERR invalid expire time in 'hgetex' command")),
        (("HGETEX", "h", "PX", "0", "FIELDS", "2", "a", "a"), raw_array(bulk("1"), NIL)),
        (("HGETEX", "h", "EXAT", "1", "FIELDS", "1", "b"), raw_array(bulk("2"))),
        (("EXISTS", "h"), integer(0)),
        (("HGETEX", "missing", "FIELDS", "1", "a"), raw_array(NIL)),
    ])


def test_hsetex_options(client):
    run_table(client, [
        (("HSETEX", "h", "FXX", "FIELDS", "1", "a", "1"), integer(0)),
        (("EXISTS", "h"), integer(0)),
        (("HSETEX", "h", "FNX", "PXAT", str(FAR), "FIELDS", "2", "a", "1", "b", "2"), integer(1)),
        (("HSETEX", "h", "FNX", "FIELDS", "1", "a", "9"), integer(0)),
        (("HSETEX", "h", "FXX", "FIELDS", "2", "a", "9", "zz", "9"), integer(0)),
        (("HSETEX", "h", "KEEPTTL", "FIELDS", "1", "a", "3"), integer(1)),
        (("HPEXPIRETIME", "h", "FIELDS", "1", "a"), ints(FAR)),
        (("HSETEX", "h", "FIELDS", "1", "a", "4"), integer(1)),
        (("HPEXPIRETIME", "h", "FIELDS", "2", "a", "b"), ints(-1, FAR)),
        (("HGETALL", "h"), array(["a", "4", "b", "2"])),
        # The legacy form: seconds first; with KEEPTTL only fields without a
        # deadline get the new one.
        (("HSETEX", "h", "100", "KEEPTTL", "FIELDS", "2", "a", "5", "b", "6"), integer(1)),
        (("HPEXPIRETIME", "h", "FIELDS", "1", "b"), ints(FAR)),
        (("HTTL", "h", "FIELDS", "1", "a"), ints(100)),
        (("HSETEX", "h", "0", "FIELDS", "1", "a", "v"), err("ERR invalid expire time, must be > 0")),
        (("HSETEX", "h", "10", "EX", "5", "FIELDS", "1", "a", "v"),
         err("ERR Only one of EX, PX, EXAT, PXAT or KEEPTTL arguments can be specified")),
        (("HSETEX", "h", "KEEPTTL", "EX", "10", "FIELDS", "1", "a", "v"),
         err("ERR Only one of EX, PX, EXAT, PXAT or KEEPTTL arguments can be specified")),
        (("HSETEX", "h", "FNX", "FXX", "FIELDS", "1", "a", "v"),
         err("ERR Only one of FXX or FNX arguments can be specified")),
        (("HSETEX", "h", "FIELDS", "2", "a", "v"), err("ERR wrong number of arguments")),
        (("HSETEX", "h"), err("ERR missing FIELDS argument")),
        (("HSETEX", "h", "10", "FIELDS", "1", "a"), arity("hsetex")),
        (("HSETEX", "h", "10", "a", "v", "FIELDS", "1", "a", "v"), SYNTAX),
        (("HSETEX", "h", "EXAT", "-1", "FIELDS", "1", "a", "v"), NEGATIVE),
        # A time already come writes and then deletes.
        (("HSETEX", "h", "PX", "0", "FIELDS", "2", "a", "v", "b", "v"), integer(1)),
        (("EXISTS", "h"), integer(0)),
        (("HSETEX", "p", "PX", "0", "FIELDS", "1", "a", "v"), integer(1)),
        (("EXISTS", "p"), integer(0)),
    ])


def test_hrandfield(client):
    client.call("HSET", "h", "a", "1", "b", "2", "c", "3")
    run_table(client, [
        (("HRANDFIELD", "missing"), NIL),
        (("HRANDFIELD", "missing", "3"), b"*0\r\n"),
        (("HRANDFIELD", "h", "0"), b"*0\r\n"),
        (("HRANDFIELD", "h", "WITHVALUES"), NOT_INT),
        (("HRANDFIELD", "h", "1", "WITHVALUE"), SYNTAX),
        (("HRANDFIELD", "h", "1", "WITHVALUES", "x"), SYNTAX),
        (("HRANDFIELD", "h", "4611686018427387904", "WITHVALUES"), err("ERR value is out of range")),
        (("HRANDFIELD", "h", "-10000001"),
         err("ERR value is out of range, a negative count must not exceed 10000000 in absolute value")),
    ])
    assert client.call("HRANDFIELD", "h") in (b"a", b"b", b"c")
    assert sorted(client.call("HRANDFIELD", "h", "5")) == [b"a", b"b", b"c"]
    picks = client.call("HRANDFIELD", "h", "-5")
    assert len(picks) == 5 and set(picks) <= {b"a", b"b", b"c"}
    flat = client.call("HRANDFIELD", "h", "2", "WITHVALUES")
    assert len(flat) == 4 and len({flat[0], flat[2]}) == 2
    values = {b"a": b"1", b"b": b"2", b"c": b"3"}
    assert flat[1] == values[flat[0]] and flat[3] == values[flat[2]]
    assert len(client.call("HRANDFIELD", "h", "-4", "WITHVALUES")) == 8


def test_hscan(client):
    client.call("HSET", "small", *[x for i in range(10) for x in (f"f{i}", str(i))])
    run_table(client, [
        (("HSCAN", "missing", "0"), raw_array(bulk("0"), b"*0\r\n")),
        (("HSCAN", "small", "0", "NOSCORES"), SYNTAX),
        (("HSCAN", "small", "0", "COUNT", "0"), SYNTAX),
        (("HSCAN", "small", "0", "TYPE", "hash"), SYNTAX),
        (("HSCAN", "small", "x"), err("ERR invalid cursor")),
        (("HSCAN", "small", "0", "COUNT", "x"), NOT_INT),
        (("HSCAN", "small", "0", "MATCH"), SYNTAX),
    ])
    # A compact hash comes whole, whatever the cursor.
    cursor, items = client.call("HSCAN", "small", "12345", "COUNT", "2")
    assert cursor == b"0" and len(items) == 20
    cursor, items = client.call("HSCAN", "small", "0", "MATCH", "f1*", "NOVALUES")
    assert (cursor, items) == (b"0", [b"f1"])

    for start in range(0, 1000, 200):
        client.call("HSET", "big", *[x for i in range(start, start + 200) for x in (f"k{i}", f"v{i}")])
    seen, cursor, calls = [], b"0", 0
    while True:
        cursor, items = client.call("HSCAN", "big", cursor)
        assert len(items) <= 20
        seen += items[0::2]
        calls += 1
        if cursor == b"0":
            break
    assert sorted(seen) == sorted(f"k{i}".encode() for i in range(1000))
    assert calls > 1
    cursor, items = client.call("HSCAN", "big", "0", "MATCH", "nothing*")
    assert cursor != b"0" and items == []


def test_himport_field_sets_end_with_reset_and_only_set_waits_for_a_write_pause(server, client):
    assert client.call_raw("HIMPORT", "PREPARE", "fs", "f") == OK
    assert client.call_raw("RESET") == b"+RESET\r\n"
    assert client.call_raw("HIMPORT", "SET", "k", "fs", "1") == \
        err("ERR no such fieldset 'fs'; define it with HIMPORT PREPARE on this connection")
    assert client.call_raw("HIMPORT", "DISCARDALL") == integer(0)
    with server.connect() as pauser:
        assert pauser.call_raw("CLIENT", "PAUSE", "60000", "WRITE") == OK
        try:
            # Field sets live on the connection: only SET writes the keyspace.
            run_table(client, [
                (("HIMPORT", "PREPARE", "fs", "f"), OK),
                (("HIMPORT", "DISCARD", "nope"), integer(0)),
                (("HIMPORT", "DISCARDALL"), integer(1)),
            ])
            assert len(client.call("HIMPORT", "HELP")) == 11
            client.send("HIMPORT", "SET", "k", "fs", "1")
            assert client.read_available(0.2) == b""
        finally:
            assert pauser.call_raw("CLIENT", "UNPAUSE") == OK
    assert client.read_raw() == \
        err("ERR no such fieldset 'fs'; define it with HIMPORT PREPARE on this connection")


def test_himport_flows(server, client):
    help_reply = client.call("HIMPORT", "HELP", "extra")
    assert len(help_reply) == 11 and help_reply[0].startswith("HIMPORT <subcommand>")
    client.call("SET", "k", "old", "EX", "100")
    run_table(client, [
        (("HIMPORT", "prepare", "fs", "name", "age"), OK),
        (("HIMPORT", "Set", "k", "fs", "ann", "7"), OK),
        (("HGETALL", "k"), array(["name", "ann", "age", "7"])),
        (("TTL", "k"), integer(-1)),
        (("HIMPORT", "SET", "k", "fs", "bob"),
         err("ERR number of values (1) does not match the fieldset's field count (2)")),
        (("HIMPORT", "PREPARE", "fs", "x"), OK),  # replaces the list
        (("HIMPORT", "SET", "k", "fs", "1"), OK),
        (("HGETALL", "k"), array(["x", "1"])),
        (("HIMPORT", "PREPARE", "d", "a", "a"), err("ERR duplicate field name 'a' in fieldset")),
        (("HIMPORT", "SET", "k", "d", "1", "2"),
         err("ERR no such fieldset 'd'; define it with HIMPORT PREPARE on this connection")),
        (("HIMPORT", "frob"), err("ERR unknown subcommand 'FROB'. Try HIMPORT HELP.")),
        (("HIMPORT",), arity("himport")),
        (("HIMPORT", "SET", "k", "fs"), arity("himport|set")),
        (("HIMPORT", "PREPARE", "fs"), arity("himport|prepare")),
        (("HIMPORT", "DISCARD"), arity("himport|discard")),
        (("HIMPORT", "DISCARDALL", "x"), arity("himport|discardall")),
        (("HIMPORT", "PREPARE", "other", "f"), OK),
        (("HIMPORT", "DISCARD", "nope"), integer(0)),
        (("HIMPORT", "DISCARD", "other"), integer(1)),
        (("HIMPORT", "DISCARDALL"), integer(1)),
        (("HIMPORT", "DISCARDALL"), integer(0)),
    ])
    client.call("HIMPORT", "PREPARE", "mine", "f")
    with server.connect() as other:
        assert other.call_raw("HIMPORT", "SET", "k", "mine", "1") == \
            err("ERR no such fieldset 'mine'; define it with HIMPORT PREPARE on this connection")
    # A connection holds a bounded number of field sets.
    for i in range(1023):
        client.send("HIMPORT", "PREPARE", f"s{i}", "f")
    for _ in range(1023):
        assert client.read_raw() == OK
    assert client.call_raw("HIMPORT", "PREPARE", "one-more", "f") == \
        err("ERR too many fieldsets on this connection (at most 1024)")


def logged_commands(srv):
    """The whole commands of the server's append-only log, after its head; a
    record the log writer is still writing is left for the next read."""
    with open(os.path.join(srv.dir, "appendonly.aof"), "rb") as f:
        data = f.read()[16:]
    out, pos = [], 0
    while pos < len(data):
        try:
            cmd, pos = resp_client._parse_at(data, pos)
        except (resp_client.ProtocolError, ValueError, IndexError):
            break
        out.append([a.decode() for a in cmd])
    return out


@pytest.mark.parametrize("by", ["active expiry", "a read"])
def test_many_fields_falling_due_at_once_are_deleted_in_bounded_slices(server_factory, by):
    """A hash whose 5,000 fields fall due at one instant loses them a slice at
    a time, each slice its own HDEL, so that no deletion keeps the hash's
    shard (and every key in it) for the time of all of them."""
    srv = server_factory("--aof")
    fields = [f"f{i}" for i in range(5000)]
    with srv.connect() as c:
        # Nothing expires until every field is overdue: the deletion then
        # starts with all 5,000 due at once, however late each step ran.
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        margin_ms = 200
        for attempt in range(5):
            key = f"h{attempt}"
            c.call("HSET", key, "kept", "v", *[x for f in fields for x in (f, "v")])
            deadline = server_ms(c) + margin_ms
            codes = c.call("HPEXPIREAT", key, str(deadline), "FIELDS", str(len(fields)), *fields)
            if codes == [1] * len(fields):
                break
            # The command reached the server past the deadline and deleted
            # the fields at once (2): try again on another hash, further ahead.
            assert codes == [2] * len(fields), codes[:3]
            margin_ms *= 4
        assert codes == [1] * len(fields), "every deadline was already past when set"
        expired_before = int(info_field(c, "stats", "expired_subkeys"))
        eventually(lambda: server_ms(c) > deadline, "the fields' deadline passes", wait=margin_ms / 1000 + 10)
        if by == "a read":
            assert c.call("HGETALL", key) == [b"kept", b"v"]
        else:
            assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "1") == "OK"
        eventually(lambda: int(info_field(c, "stats", "expired_subkeys")) == expired_before + len(fields),
                   "every field expired")
        assert c.call("HGETALL", key) == [b"kept", b"v"]
    def hdels():
        return [cmd[2:] for cmd in logged_commands(srv) if cmd[:2] == ["HDEL", key]]
    # The log writer runs on its own: the deletions reach the file a little
    # after they happened.
    eventually(lambda: sum(len(h) for h in hdels()) >= len(fields), "every deletion logged")
    hdels = hdels()
    assert len(hdels) > 1
    assert max(len(h) for h in hdels) <= 1024
    assert sorted(f for h in hdels for f in h) == sorted(fields)


# Commands that set no field deadline, and RESTOREs of payloads holding
# fields already due: each row its own key, what it runs there and what the
# last command answers.
NO_DEADLINE_SET = [
    ("HPEXPIRE XX of a field without one", [("HSET", "k", "a", "1"), ("HPEXPIRE", "k", "100000", "XX", "FIELDS", "1", "a")],
     [0]),
    ("HPEXPIRE GT of a field without one", [("HSET", "k", "a", "1"), ("HPEXPIRE", "k", "100000", "GT", "FIELDS", "1", "a")],
     [0]),
    ("HSETEX FNX of a present field", [("HSET", "k", "a", "1"), ("HSETEX", "k", "FNX", "PX", "100000", "FIELDS", "1", "a", "2")],
     0),
    ("HSETEX FXX of a missing field", [("HSET", "k", "a", "1"), ("HSETEX", "k", "FXX", "PX", "100000", "FIELDS", "1", "b", "2")],
     0),
    ("HPEXPIRE to a time past", [("HSET", "k", "a", "1", "b", "2"), ("HPEXPIRE", "k", "0", "FIELDS", "1", "a")], [2]),
    ("HGETEX to a time past", [("HSET", "k", "a", "1", "b", "2"), ("HGETEX", "k", "PX", "0", "FIELDS", "1", "a")], [b"1"]),
    ("RESTORE beside a live field", [("RESTORE", "k", "0", "due and live")], "OK"),
    ("RESTORE of fields all due", [("RESTORE", "k", "0", "all due")], "OK"),
]


def how_the_hash_is_held(c, db):
    """What a client can see of the row's hash, and of how it is held."""
    assert c.call("SELECT", str(db)) == "OK"
    if c.call("EXISTS", "k") == 0:
        return c.call("DBSIZE")
    dump = c.call("DUMP", "k")
    return (sorted(c.call("HGETALL", "k")), c.call("OBJECT", "ENCODING", "k"), dump[0],
            c.call("MEMORY", "USAGE", "k"), c.call("DEBUG", "DIGEST-VALUE", "k"))


def test_a_hash_is_held_alike_by_master_replica_and_log(launcher):
    """A command that sets no deadline leaves a hash of the kind a replica
    and the log (which never see a command that changed nothing) have; a
    RESTORE drops the fields already due, and keeps no hash without fields.
    Active expiry is off on the master, so nothing but the rows touches the
    keys."""
    master = launcher("--aof", "yes", "--appendfsync", "always")
    replica = launcher("--replicaof", "127.0.0.1", str(master.port))
    with master.connect() as c:
        eventually(lambda: info_field(c, "replication", "connected_slaves") == "1", "the replica's link")
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        # The payloads: dumped while their fields are live, restored once
        # some are due (a margin a loaded machine outran is tried again
        # longer).
        for margin_ms in (300, 1200, 4800, 19200):
            c.call("DEL", "src1", "src2")
            deadline = server_ms(c) + margin_ms
            c.call("HSET", "src1", "a", "1", "b", "2")
            c.call("HSET", "src2", "a", "1")
            given = [c.call("HPEXPIREAT", src, str(deadline), "FIELDS", "1", "a") for src in ("src1", "src2")]
            payloads = {"due and live": c.call("DUMP", "src1"), "all due": c.call("DUMP", "src2")}
            if server_ms(c) < deadline:
                break
        else:
            pytest.fail("the machine outran every margin")
        assert given == [[1], [1]]
        eventually(lambda: server_ms(c) > deadline, "the fields fall due", wait=margin_ms / 1000 + 10)
        for db, (name, cmds, reply) in enumerate(NO_DEADLINE_SET):
            assert c.call("SELECT", str(db)) == "OK"
            got = None
            for cmd in cmds:
                if cmd[0] == "RESTORE":
                    cmd = cmd[:3] + (payloads[cmd[3]],)
                got = c.call(*cmd)
            assert got == reply, name
            if name == "RESTORE beside a live field":
                # No due field is left for the first read to delete under a WATCH.
                assert c.call("WATCH", "k") == "OK"
                assert c.call("HGET", "k", "a") is None
                assert c.call("MULTI") == "OK"
                assert c.call("PING") == "QUEUED"
                assert c.call("EXEC") == ["PONG"]
        assert c.call("SELECT", "0") == "OK"
        assert c.call("DEL", "src1", "src2") == 1  # src2, every field due, is gone already
        # What the restored hash beside a live field must hold: that field alone.
        assert c.call("HSET", "alone", "b", "2") == 1
        alone = c.call("DEBUG", "DIGEST-VALUE", "alone")
        on_master = {name: how_the_hash_is_held(c, db) for db, (name, _, _) in enumerate(NO_DEADLINE_SET)}
        assert c.call("WAIT", "1", str(int(scaled(10000)))) == 1
    assert on_master["RESTORE of fields all due"] == 0
    assert on_master["RESTORE beside a live field"][4] == alone
    with replica.connect() as r:
        on_replica = {name: how_the_hash_is_held(r, db) for db, (name, _, _) in enumerate(NO_DEADLINE_SET)}
    master = launcher.restart(master)
    with master.connect() as c:
        after_restart = {name: how_the_hash_is_held(c, db) for db, (name, _, _) in enumerate(NO_DEADLINE_SET)}
    assert on_replica == on_master, "the replica holds the hashes otherwise"
    assert after_restart == on_master, "the log's replay holds the hashes otherwise"
