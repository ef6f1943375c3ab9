"""Set commands through the real server, exact reply bytes: membership, moves,
random members and pops, scans, the algebra with its STORE and CARD forms,
and what happens to a set that becomes empty. Member order in listings is
the set's own, so listings are compared as sorted members where it varies.
Each table row is (command words, expected bytes) run in order on one
connection."""
from replies import NIL, NOT_INT, OK, SYNTAX, WRONGTYPE, array, bulk, err, integer, run_table

EMPTY = b"*0\r\n"


def members(client, *cmd):
    """The reply's members, sorted (bytes)."""
    return sorted(client.call(*cmd))


def as_bytes(*items):
    return sorted(i.encode() for i in items)


def test_membership_and_emptied_sets(client):
    run_table(client, [
        (("SADD", "k", "a", "b", "a"), integer(2)),
        (("SADD", "k", "a"), integer(0)),
        (("SADD", "k", ""), integer(1)),
        (("SCARD", "k"), integer(3)),
        (("SCARD", "none"), integer(0)),
        (("SISMEMBER", "k", "a"), integer(1)),
        (("SISMEMBER", "k", "z"), integer(0)),
        (("SISMEMBER", "none", "a"), integer(0)),
        (("SMISMEMBER", "k", "a", "z", ""), b"*3\r\n:1\r\n:0\r\n:1\r\n"),
        (("SMISMEMBER", "none", "a", "b"), b"*2\r\n:0\r\n:0\r\n"),
        (("SMEMBERS", "none"), EMPTY),
        (("SET", "s", "v"), OK),
        (("SADD", "s", "a"), WRONGTYPE),
        (("SREM", "s", "a"), WRONGTYPE),
        (("SCARD", "s"), WRONGTYPE),
        (("SISMEMBER", "s", "a"), WRONGTYPE),
        (("SMEMBERS", "s"), WRONGTYPE),
        (("GET", "s"), bulk("v")),
        (("SREM", "k", "x", "y"), integer(0)),
        (("SREM", "k", "a", "b", "a"), integer(2)),
        (("SREM", "none", "a"), integer(0)),
        (("SMEMBERS", "k"), array([""])),
        # The last member out takes the key with it.
        (("SREM", "k", ""), integer(1)),
        (("EXISTS", "k"), integer(0)),
        (("SADD", "k"), err("ERR wrong number of arguments for 'sadd' command")),
    ])
    client.call("SADD", "m", *[str(i) for i in range(50)])
    assert members(client, "SMEMBERS", "m") == sorted(str(i).encode() for i in range(50))


def test_smove(client):
    run_table(client, [
        (("SADD", "src", "m", "n", "o"), integer(3)),
        (("SET", "str", "v"), OK),
        (("SMOVE", "src", "str", "m"), WRONGTYPE),
        (("SMOVE", "none", "str", "m"), WRONGTYPE),
        (("SMOVE", "str", "src", "m"), WRONGTYPE),
        (("SISMEMBER", "src", "m"), integer(1)),
        (("SMOVE", "none", "dst", "m"), integer(0)),
        (("SMOVE", "src", "src", "m"), integer(1)),
        (("SMOVE", "src", "src", "z"), integer(0)),
        (("SMOVE", "src", "dst", "z"), integer(0)),
        (("EXISTS", "dst"), integer(0)),
        (("SMOVE", "src", "dst", "m"), integer(1)),
        (("SADD", "dst", "n"), integer(1)),
        (("SMOVE", "src", "dst", "n"), integer(1)),
        (("SCARD", "dst"), integer(2)),
        (("SMOVE", "src", "dst", "o"), integer(1)),
        (("EXISTS", "src"), integer(0)),
        (("TTL", "dst"), integer(-1)),
    ])
    assert members(client, "SMEMBERS", "dst") == as_bytes("m", "n", "o")


def test_spop_and_srandmember(client):
    run_table(client, [
        (("SPOP", "none"), NIL),
        (("SPOP", "none", "3"), EMPTY),
        (("SRANDMEMBER", "none"), NIL),
        (("SRANDMEMBER", "none", "3"), EMPTY),
        (("SADD", "one", "x"), integer(1)),
        (("SRANDMEMBER", "one"), bulk("x")),
        (("SRANDMEMBER", "one", "-5"), array(["x"] * 5)),
        (("SRANDMEMBER", "one", "0"), EMPTY),
        (("SRANDMEMBER", "one", "x"), NOT_INT),
        (("SRANDMEMBER", "one", "-9223372036854775808"), err("ERR value is out of range")),
        (("SRANDMEMBER", "one", "-9223372036854775807"),
         err("ERR SRANDMEMBER count is out of range: a negative count may ask for at most 16777216 members")),
        (("SPOP", "one", "0"), EMPTY),
        (("SPOP", "one", "-1"), err("ERR value is out of range, must be positive")),
        (("SPOP", "one", "1.0"), NOT_INT),
        (("SPOP", "one"), bulk("x")),
        (("EXISTS", "one"), integer(0)),
        (("SET", "s", "v"), OK),
        (("SPOP", "s"), WRONGTYPE),
        (("SRANDMEMBER", "s", "1"), WRONGTYPE),
    ])
    client.call("SADD", "k", "a", "b", "c")
    assert members(client, "SRANDMEMBER", "k", "5") == as_bytes("a", "b", "c")
    two = client.call("SRANDMEMBER", "k", "2")
    assert len(set(two)) == 2 and set(two) <= {b"a", b"b", b"c"}
    assert set(client.call("SRANDMEMBER", "k", "-20")) <= {b"a", b"b", b"c"}
    assert members(client, "SPOP", "k", "10") == as_bytes("a", "b", "c")
    assert client.call_raw("EXISTS", "k") == integer(0)


def test_sscan(client):
    small = ["m%02d" % i for i in range(100)]
    client.call("SADD", "small", *small)
    reply = client.call("SSCAN", "small", "0")
    assert reply[0] == b"0" and sorted(reply[1]) == sorted(m.encode() for m in small)
    # A small set is answered whole whatever the cursor and COUNT.
    reply = client.call("SSCAN", "small", "12345", "COUNT", "1")
    assert reply[0] == b"0" and len(reply[1]) == 100

    big = ["member:%d" % i for i in range(10000)]
    for i in range(0, len(big), 1000):
        client.call("SADD", "big", *big[i:i + 1000])
    first = client.call("SSCAN", "big", "0", "COUNT", "10")
    assert first[0] != b"0" and 0 < len(first[1]) <= 10
    seen, cursor, calls = set(), b"0", 0
    while True:
        cursor, page = client.call("SSCAN", "big", cursor, "COUNT", "100")
        seen.update(page)
        calls += 1
        if cursor == b"0":
            break
    assert seen == {m.encode() for m in big} and calls > 1

    client.call("SADD", "words", "apple", "avocado", "banana")
    run_table(client, [
        (("SSCAN", "none", "0"), b"*2\r\n" + bulk("0") + EMPTY),
        (("SSCAN", "words", "abc"), err("ERR invalid cursor")),
        (("SSCAN", "words", "0", "COUNT", "0"), SYNTAX),
        (("SSCAN", "words", "0", "COUNT", "x"), NOT_INT),
        (("SSCAN", "words", "0", "NOVALUES"), SYNTAX),
        (("SSCAN", "words", "0", "MATCH"), SYNTAX),
    ])
    cursor, page = client.call("SSCAN", "words", "0", "match", "a*")
    assert cursor == b"0" and sorted(page) == [b"apple", b"avocado"]


def test_algebra_listings(client):
    client.call("SADD", "a", "1", "2", "3", "4")
    client.call("SADD", "b", "3", "4", "5")
    client.call("SET", "s", "v")
    assert members(client, "SINTER", "a", "b") == as_bytes("3", "4")
    assert members(client, "SUNION", "a", "b", "none") == as_bytes("1", "2", "3", "4", "5")
    assert members(client, "SDIFF", "a", "b", "none") == as_bytes("1", "2")
    assert members(client, "SINTER", "a", "a") == as_bytes("1", "2", "3", "4")
    assert members(client, "SUNION", "a", "a", "none") == as_bytes("1", "2", "3", "4")
    run_table(client, [
        (("SINTER", "a", "none"), EMPTY),
        (("SINTER", "none", "a", "s"), WRONGTYPE),
        (("SUNION", "a", "s"), WRONGTYPE),
        (("SDIFF", "a", "a"), EMPTY),
        (("SDIFF", "none", "a"), EMPTY),
        (("SINTER",), err("ERR wrong number of arguments for 'sinter' command")),
    ])


def test_store_forms(client):
    client.call("SADD", "a", "1", "2", "3")
    client.call("SADD", "e", "3", "9")
    run_table(client, [
        (("SET", "d", "old"), OK),
        (("EXPIRE", "d", "100"), integer(1)),
        (("SINTERSTORE", "d", "a", "e"), integer(1)),
        (("TYPE", "d"), b"+set\r\n"),
        (("TTL", "d"), integer(-1)),
        (("SMEMBERS", "d"), array(["3"])),
        (("EXPIRE", "d", "100"), integer(1)),
        # The destination is also a source: its old members count.
        (("SUNIONSTORE", "d", "d", "e"), integer(2)),
        (("TTL", "d"), integer(-1)),
        (("SET", "str", "v"), OK),
        (("SINTERSTORE", "d", "a", "str"), WRONGTYPE),
        (("SCARD", "d"), integer(2)),
        # An empty result stores nothing and removes what was there.
        (("SDIFFSTORE", "d", "a", "a"), integer(0)),
        (("EXISTS", "d"), integer(0)),
        (("SET", "d", "x"), OK),
        (("SINTERSTORE", "d", "a", "none"), integer(0)),
        (("EXISTS", "d"), integer(0)),
        (("SDIFFSTORE", "d", "a", "e"), integer(2)),
        (("SUNIONSTORE", "d"), err("ERR wrong number of arguments for 'sunionstore' command")),
    ])
    assert members(client, "SMEMBERS", "d") == as_bytes("1", "2")


def test_card_forms(client):
    client.call("SADD", "a", *[str(i) for i in range(5)])
    client.call("SADD", "b", *[str(i) for i in range(3, 10)])
    client.call("SET", "s", "v")
    numkeys = err("ERR numkeys should be greater than 0")
    too_few = err("ERR Number of keys can't be greater than number of args")
    negative = err("ERR LIMIT can't be negative")
    run_table(client, [
        (("SINTERCARD", "2", "a", "b"), integer(2)),
        (("SINTERCARD", "2", "a", "b", "LIMIT", "1"), integer(1)),
        (("SINTERCARD", "1", "a", "limit", "0"), integer(5)),
        (("SINTERCARD", "2", "a", "none"), integer(0)),
        (("SINTERCARD", "0", "a"), numkeys),
        (("SINTERCARD", "x", "a"), numkeys),
        (("SINTERCARD", "-1", "a"), numkeys),
        (("SINTERCARD", "+", "a"), numkeys),
        (("SINTERCARD", "3", "a", "b"), too_few),
        (("SINTERCARD", "1", "a", "LIMIT"), SYNTAX),
        (("SINTERCARD", "1", "a", "LIMIT", "-1"), negative),
        (("SINTERCARD", "1", "a", "LIMIT", "x"), negative),
        (("SINTERCARD", "1", "a", "LIMIT", "1", "LIMIT", "2"), SYNTAX),
        (("SINTERCARD", "2", "a", "s"), WRONGTYPE),
        (("SUNIONCARD", "2", "a", "b"), integer(10)),
        (("SUNIONCARD", "2", "a", "b", "LIMIT", "3"), integer(3)),
        (("SUNIONCARD", "2", "a", "b", "APPROX", "LIMIT", "5", "APPROX"), integer(5)),
        (("SUNIONCARD", "1", "a", "LIMIT", "5", "LIMIT", "2"), integer(2)),
        (("SUNIONCARD", "1", "a", "LIMIT", "0"), integer(5)),
        (("SUNIONCARD", "2", "a", "none"), integer(5)),
        (("SUNIONCARD", "2", "a", "s"), WRONGTYPE),
        (("SUNIONCARD", "1", "a", "LIMIT"), SYNTAX),
        (("SUNIONCARD", "a"), err("ERR wrong number of arguments for 'sunioncard' command")),
        (("SDIFFCARD", "2", "a", "b"), integer(3)),
        (("SDIFFCARD", "2", "a", "b", "LIMIT", "2"), integer(2)),
        (("SDIFFCARD", "2", "a", "a"), integer(0)),
        (("SDIFFCARD", "2", "none", "a"), integer(0)),
        (("SDIFFCARD", "3", "b", "none", "b"), integer(0)),
        (("SDIFFCARD", "1", "a", "APPROX"), SYNTAX),
        (("SDIFFCARD", "0", "a"), numkeys),
        (("SDIFFCARD", "5", "a"), too_few),
        (("SDIFFCARD", "1", "a", "LIMIT", "-3"), negative),
        (("SDIFFCARD", "a"), err("ERR wrong number of arguments for 'sdiffcard' command")),
    ])


def test_object_encoding(client):
    client.call("SADD", "ints", *[str(i) for i in range(512)])
    client.call("SADD", "many_ints", *[str(i) for i in range(513)])
    client.call("SADD", "words", "a", "b")
    client.call("SADD", "long", "x" * 65)
    client.call("SADD", "many_words", *["w%d" % i for i in range(129)])
    for key, want in [("ints", "intset"), ("many_ints", "hashtable"), ("words", "listpack"),
                      ("long", "hashtable"), ("many_words", "hashtable")]:
        assert client.call_raw("OBJECT", "ENCODING", key) == bulk(want), key
