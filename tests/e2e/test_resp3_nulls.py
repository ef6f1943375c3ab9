"""Which null a client gets, exact reply bytes. A RESP2 client gets "$-1" or
"*-1"; a RESP3 client gets "_" wherever a null stands: a whole reply or an
element of an aggregate, from every family that can answer one, after a
blocking wait that timed out, and inside EXEC. A RESP3 client library reads
"$-1" as a bulk string of length -1 and waits for bytes that never come, so
a RESP3 client must never see either RESP2 form. Each table runs on a RESP2
and a RESP3 connection over the same data."""
import pytest

from conftest import eventually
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
            ("SETBIT", "bits", "0", "1"),
            ("HSET", "h", "f", "v"),
            ("ZADD", "z", "1", "a"),
            ("SADD", "s", "m"),
            ("RPUSH", "l", "a"),
            ("XADD", "st", "1-1", "f", "v"),
            ("XGROUP", "CREATE", "st", "g", "$"),
            ("JSON.SET", "j", "$", '{"a":[],"n":null}'),
            ("GEOADD", "g", "1", "1", "p"),
            ("TS.CREATE", "t"),
            # Elements at 0 and 3, the insertion cursor after 3: position 2
            # is a gap among the last items.
            ("ARSET", "ar", "0", "x"),
            ("ARSEEK", "ar", "3"),
            ("ARINSERT", "ar", "y"),
            ("VADD", "vs", "VALUES", "2", "1", "1", "e"),
        ]:
            reply = client.call_raw(*cmd)
            assert not reply.startswith(b"-"), (cmd, reply)
        yield client, r3


def whole(cmd, resp2=NIL):
    """A row whose whole reply is a null."""
    return cmd, resp2, NULL3


def inside(cmd, head, *elements):
    """A row whose reply is an array holding nulls (None) among bulk strings."""
    def encode(null):
        return b"".join(null if e is None else bulk(e) for e in elements)
    return cmd, head + encode(NIL), head + encode(NULL3)


# (command words, RESP2 reply, RESP3 reply), one or more rows per family.
# Rows run in order; none of them changes the data, so the RESP3 run sees
# what the RESP2 run saw.
NULLS = [
    # Strings and bitmaps.
    whole(("GET", "nokey")),
    whole(("SET", "str", "x", "NX")),
    whole(("GETDEL", "nokey")),
    whole(("DIGEST", "nokey")),
    inside(("MGET", "str", "nokey"), b"*2\r\n", "v", None),
    inside(("BITFIELD", "bits", "OVERFLOW", "FAIL", "INCRBY", "u2", "0", "5"), b"*1\r\n", None),
    # Keys of any kind.
    whole(("DUMP", "nokey")),
    whole(("OBJECT", "ENCODING", "nokey")),
    whole(("OBJECT", "IDLETIME", "nokey")),
    (("SELECT", "5"), OK, OK),
    whole(("RANDOMKEY",)),
    (("SELECT", "0"), OK, OK),
    inside(("SORT", "l", "BY", "nosort", "GET", "#", "GET", "nokey*"), b"*2\r\n", "a", None),
    # Lists, waiting or not.
    whole(("LPOP", "nokey")),
    whole(("RPOP", "nokey", "2"), NULL_ARRAY),
    whole(("LINDEX", "l", "9")),
    whole(("LPOS", "l", "zz")),
    whole(("LMOVE", "nokey", "d", "LEFT", "RIGHT")),
    whole(("LMPOP", "1", "nokey", "LEFT"), NULL_ARRAY),
    whole(("LMOVEM", "l", "d", "LEFT", "LEFT", "EXACTLY", "5", "BULK"), NULL_ARRAY),
    whole(("BLPOP", "nokey", "0.01"), NULL_ARRAY),
    whole(("BLMOVE", "nokey", "d", "LEFT", "RIGHT", "0.01")),
    whole(("BRPOPLPUSH", "nokey", "d", "0.01")),
    whole(("BLMPOP", "0.01", "1", "nokey", "LEFT"), NULL_ARRAY),
    # Sets.
    whole(("SPOP", "nokey")),
    whole(("SRANDMEMBER", "nokey")),
    # Hashes.
    whole(("HGET", "h", "nofield")),
    whole(("HRANDFIELD", "nokey")),
    inside(("HMGET", "h", "nofield", "f"), b"*2\r\n", None, "v"),
    # Sorted sets and geo.
    whole(("ZSCORE", "z", "nomember")),
    whole(("ZRANK", "z", "nomember", "WITHSCORE"), NULL_ARRAY),
    whole(("ZREVRANK", "nokey", "a")),
    whole(("ZADD", "z", "XX", "INCR", "1", "nomember")),
    whole(("ZMPOP", "1", "nokey", "MIN"), NULL_ARRAY),
    whole(("ZRANDMEMBER", "nokey")),
    whole(("BZPOPMIN", "nokey", "0.01"), NULL_ARRAY),
    whole(("BZMPOP", "0.01", "1", "nokey", "MIN"), NULL_ARRAY),
    (("ZMSCORE", "z", "nomember"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    whole(("GEODIST", "g", "p", "nomember")),
    (("GEOPOS", "g", "nomember"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    # Streams: no stream made, nothing read, a wait that ends empty.
    whole(("XADD", "nokey", "NOMKSTREAM", "*", "f", "v")),
    whole(("XREAD", "STREAMS", "st", "$"), NULL_ARRAY),
    whole(("XREADGROUP", "GROUP", "g", "c", "STREAMS", "st", ">"), NULL_ARRAY),
    whole(("XREAD", "BLOCK", "10", "STREAMS", "st", "$"), NULL_ARRAY),
    (("XPENDING", "st", "g"), b"*4\r\n:0\r\n" + NIL + NIL + b"*0\r\n", b"*4\r\n:0\r\n" + NULL3 + NULL3 + b"*0\r\n"),
    # JSON.
    whole(("JSON.GET", "nokey")),
    whole(("JSON.OBJLEN", "j", ".missing")),
    whole(("JSON.ARRPOP", "j", ".a")),
    whole(("JSON.SET", "j", "$", "1", "NX")),
    whole(("JSON.RESP", "j", ".n")),
    inside(("JSON.MGET", "nokey", "$"), b"*1\r\n", None),
    (("JSON.ARRPOP", "j", "$.a"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
    # Time series, arrays and vector sets.
    whole(("TS.GET", "nokey")),
    whole(("ARGET", "nokey", "0")),
    whole(("AROP", "ar", "100", "200", "MAX")),
    inside(("ARMGET", "ar", "0", "1"), b"*2\r\n", "x", None),
    inside(("ARLASTITEMS", "ar", "2"), b"*2\r\n", None, "y"),
    whole(("VEMB", "vs", "nomember")),
    whole(("VRANDMEMBER", "nokey")),
    # Administration, access control and the connection.
    whole(("MEMORY", "USAGE", "nokey")),
    whole(("HOTKEYS", "STOP")),
    whole(("HOTKEYS", "GET")),
    whole(("ACL", "GETUSER", "nosuch")),
    whole(("CLIENT", "GETNAME")),
    (("COMMAND", "INFO", "nosuch"), b"*1\r\n" + NIL, b"*1\r\n" + NULL3),
]


def test_each_client_gets_the_null_of_its_protocol(pair):
    r2, r3 = pair
    for cmd, want2, want3 in NULLS:
        assert r2.call_raw(*cmd) == want2, cmd
        assert r3.call_raw(*cmd) == want3, cmd


def test_a_wait_ended_by_client_unblock_answers_the_protocols_null(server, pair):
    r2, r3 = pair
    for conn, want in ((r2, NULL_ARRAY), (r3, NULL3)):
        me = conn.call("CLIENT", "ID")
        conn.send("BLPOP", "nokey", "0")
        with server.connect() as other:
            # UNBLOCK answers 0 until the BLPOP has parked.
            eventually(lambda: other.call_raw("CLIENT", "UNBLOCK", str(me)) == integer(1), "the BLPOP to park")
        assert conn.read_raw() == want


def test_inside_exec_every_null_follows_the_protocol(pair):
    # Each queued command's null, whichever family answers it; a blocking
    # command inside a transaction answers at once. An EXEC that a WATCH
    # aborted is itself a null.
    r2, r3 = pair
    queued = [("GET", "nokey"), ("HGET", "h", "nofield"), ("LPOP", "nokey"), ("BLPOP", "nokey", "0"),
              ("ZRANK", "z", "nomember", "WITHSCORE"), ("XREAD", "STREAMS", "st", "$"), ("TS.GET", "nokey"),
              ("CLIENT", "GETNAME"), ("HMGET", "h", "nofield")]
    want = {
        r2: b"*9\r\n" + NIL + NIL + NIL + NULL_ARRAY + NULL_ARRAY + NULL_ARRAY + NIL + NIL + b"*1\r\n" + NIL,
        r3: b"*9\r\n" + NULL3 * 8 + b"*1\r\n" + NULL3,
    }
    for conn in (r2, r3):
        assert conn.call_raw("MULTI") == OK
        for cmd in queued:
            assert conn.call_raw(*cmd) == b"+QUEUED\r\n"
        assert conn.call_raw("EXEC") == want[conn]

    for conn, aborted in ((r2, NULL_ARRAY), (r3, NULL3)):
        other = r3 if conn is r2 else r2
        assert conn.call_raw("WATCH", "w") == OK
        assert other.call_raw("SET", "w", "1") == OK
        assert conn.call_raw("MULTI") == OK
        assert conn.call_raw("GET", "w") == b"+QUEUED\r\n"
        assert conn.call_raw("EXEC") == aborted
        assert other.call_raw("DEL", "w") == integer(1)
