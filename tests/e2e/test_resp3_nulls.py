"""Which null a RESP3 client gets, exact reply bytes. Commands whose whole
null is the RESP2 form ("$-1" or "*-1") answer it to RESP2 and RESP3 clients
alike; every other whole null, and every null inside an array, is the
client's own ("_" under RESP3). Each table runs on a RESP2 and a RESP3
connection over the same data, so an exemption that is too wide (a RESP3
client getting "$-1" where it should get "_") fails as surely as one that is
too narrow."""
import pytest

from replies import NIL, OK, bulk, integer

NULL_ARRAY = b"*-1\r\n"
NULL3 = b"_\r\n"


@pytest.fixture
def pair(server, client):
    """A RESP2 and a RESP3 connection to one server holding one value of
    every kind, a stream group and an empty database 5."""
    with server.connect() as r3:
        assert r3.call_raw("HELLO", "3").startswith(b"%")
        for cmd in [
            ("SET", "str", "v"),
            ("HSET", "h", "f", "v"),
            ("ZADD", "z", "1", "a"),
            ("SADD", "s", "m"),
            ("RPUSH", "l", "a"),
            ("XADD", "st", "1-1", "f", "v"),
            ("XGROUP", "CREATE", "st", "g", "$"),
            ("JSON.SET", "j", "$", '{"a":[],"n":null}'),
            ("GEOADD", "g", "1", "1", "p"),
            ("TS.CREATE", "t"),
        ]:
            reply = client.call_raw(*cmd)
            assert not reply.startswith(b"-"), (cmd, reply)
        yield client, r3


# (command words, the reply both protocols get). Rows run in order; none of
# them changes the data, so the RESP3 run sees what the RESP2 run saw.
KEPT = [
    # Hashes: HGET and HRANDFIELD without a count.
    (("HGET", "h", "nofield"), NIL),
    (("HGET", "nokey", "f"), NIL),
    (("HRANDFIELD", "nokey"), NIL),
    # Lists: every null, bulk or array, waiting or not.
    (("LPOP", "nokey"), NIL),
    (("LPOP", "nokey", "2"), NULL_ARRAY),
    (("LINDEX", "l", "9"), NIL),
    (("LPOS", "l", "zz"), NIL),
    (("LMOVE", "nokey", "d", "LEFT", "RIGHT"), NIL),
    (("LMPOP", "1", "nokey", "LEFT"), NULL_ARRAY),
    (("LMOVEM", "l", "d", "LEFT", "LEFT", "EXACTLY", "5", "BULK"), NULL_ARRAY),
    (("BLPOP", "nokey", "0.01"), NULL_ARRAY),
    (("BLMOVE", "nokey", "d", "LEFT", "RIGHT", "0.01"), NIL),
    # Sets: the single-member forms on a missing key.
    (("SPOP", "nokey"), NIL),
    (("SRANDMEMBER", "nokey"), NIL),
    # Sorted sets and geo.
    (("ZSCORE", "z", "nomember"), NIL),
    (("ZRANK", "z", "nomember", "WITHSCORE"), NULL_ARRAY),
    (("ZREVRANK", "nokey", "a"), NIL),
    (("ZADD", "z", "INCR", "NX", "1", "a"), NIL),
    (("ZMPOP", "1", "nokey", "MIN"), NULL_ARRAY),
    (("BZPOPMIN", "nokey", "0.01"), NULL_ARRAY),
    (("ZRANDMEMBER", "nokey"), NIL),
    (("GEODIST", "g", "p", "nomember"), NIL),
    # Streams: no stream made, nothing read, a wait that ends empty.
    (("XADD", "nokey", "NOMKSTREAM", "*", "f", "v"), NIL),
    (("XREAD", "STREAMS", "st", "$"), NULL_ARRAY),
    (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "st", ">"), NULL_ARRAY),
    (("XREAD", "BLOCK", "10", "STREAMS", "st", "$"), NULL_ARRAY),
    # Keys of any kind.
    (("DUMP", "nokey"), NIL),
    (("OBJECT", "ENCODING", "nokey"), NIL),
    (("SELECT", "5"), OK),
    (("RANDOMKEY",), NIL),
    (("SELECT", "0"), OK),
    # JSON: a missing key, a legacy path that selects nothing, a SET that
    # did not write.
    (("JSON.GET", "nokey"), NIL),
    (("JSON.OBJLEN", "j", ".missing"), NIL),
    (("JSON.ARRPOP", "nokey"), NIL),
    (("JSON.SET", "j", "$", "1", "NX"), NIL),
    # Time series, arrays and the administrative commands.
    (("TS.GET", "nokey"), NIL),
    (("ARGET", "nokey", "0"), NIL),
    (("MEMORY", "USAGE", "nokey"), NIL),
    (("ACL", "GETUSER", "nosuch"), NIL),
    (("HOTKEYS", "STOP"), NIL),
    (("CLIENT", "GETNAME"), NIL),
]


def test_resp2_nulls_reach_resp3_clients_unchanged(pair):
    r2, r3 = pair
    for conn in (r2, r3):
        for cmd, want in KEPT:
            got = conn.call_raw(*cmd)
            assert got == want, f"{cmd!r} -> {got!r}"


# (command words, RESP2 reply, RESP3 reply): nulls of the client's protocol.
OWN = [
    # Whole replies the pipeline turns into RESP3's null.
    (("GET", "nokey"), NIL, NULL3),
    (("SET", "str", "x", "NX"), NIL, NULL3),
    (("GETDEL", "nokey"), NIL, NULL3),
    (("DIGEST", "nokey"), NIL, NULL3),
    # Whole replies a family writes in the client's protocol itself, beside
    # its other nulls that stay RESP2's.
    (("JSON.ARRPOP", "j", ".a"), NIL, NULL3),
    (("JSON.RESP", "j", ".n"), NIL, NULL3),
    (("HOTKEYS", "GET"), NIL, NULL3),
    # Nulls inside arrays, from families whose whole nulls stay RESP2's.
    (("HMGET", "h", "nofield"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    (("ZMSCORE", "z", "nomember"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    (("GEOPOS", "g", "nomember"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    (("JSON.MGET", "nokey", "$"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    (("JSON.ARRPOP", "j", "$.a"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    (("SORT", "l", "BY", "nosort", "GET", "nokey*"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
]


def test_other_nulls_follow_the_client_protocol(pair):
    r2, r3 = pair
    for cmd, want2, want3 in OWN:
        assert r2.call_raw(*cmd) == want2, cmd
        assert r3.call_raw(*cmd) == want3, cmd


def test_a_transaction_keeps_each_commands_own_null(pair):
    # Inside EXEC each queued command's null is decided by that command, not
    # by EXEC; an EXEC that a WATCH aborted answers RESP3's null.
    r2, r3 = pair
    queued = [("GET", "nokey"), ("HGET", "h", "nofield"), ("LPOP", "nokey"), ("BLPOP", "nokey", "0")]
    want = {r2: b"*4\r\n" + NIL + NIL + NIL + NULL_ARRAY, r3: b"*4\r\n" + NULL3 + NIL + NIL + NULL_ARRAY}
    for conn in (r2, r3):
        assert conn.call_raw("MULTI") == OK
        for cmd in queued:
            assert conn.call_raw(*cmd) == b"+QUEUED\r\n"
        assert conn.call_raw("EXEC") == want[conn]

    assert r3.call_raw("WATCH", "w") == OK
    assert r2.call_raw("SET", "w", "1") == OK
    assert r3.call_raw("MULTI") == OK
    assert r3.call_raw("GET", "w") == b"+QUEUED\r\n"
    assert r3.call_raw("EXEC") == NULL3
    assert r3.call_raw("GET", "w") == bulk("1")
    assert r2.call_raw("DEL", "w") == integer(1)
