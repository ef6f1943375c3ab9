"""List commands through the real server, exact reply bytes: pushes and pops,
LMPOP, positions, ranges and searches, moves between lists, and what happens
to a list that becomes empty or whose key has expired. Each table row is
(command words, expected bytes) run in order on one connection."""
import time

from conftest import checked_ttl, server_ms
from replies import NIL, NOT_INT, OK, SYNTAX, WRONGTYPE, array, bulk, err, integer, run_table

NULL_ARRAY = b"*-1\r\n"
EMPTY = b"*0\r\n"


def ints(*values):
    return b"*%d\r\n" % len(values) + b"".join(integer(v) for v in values)


def test_pushes_pops_and_emptied_lists(client):
    run_table(client, [
        (("RPUSH", "k", "a", "b", "c"), integer(3)),
        (("LPUSH", "l", "a", "b", "c"), integer(3)),
        (("LRANGE", "k", "0", "-1"), array(["a", "b", "c"])),
        (("LRANGE", "l", "0", "-1"), array(["c", "b", "a"])),
        (("LPUSHX", "none", "x"), integer(0)),
        (("EXISTS", "none"), integer(0)),
        (("RPUSHX", "k", "d", ""), integer(5)),
        (("LLEN", "k"), integer(5)),
        (("LLEN", "none"), integer(0)),
        (("SET", "s", "v"), OK),
        (("LPUSH", "s", "x"), WRONGTYPE),
        (("RPUSHX", "s", "x"), WRONGTYPE),
        (("LPOP", "s"), WRONGTYPE),
        (("LLEN", "s"), WRONGTYPE),
        (("GET", "s"), bulk("v")),
        (("LPOP", "none"), NIL),
        (("LPOP", "none", "2"), NULL_ARRAY),
        (("LPOP", "k", "0"), EMPTY),
        (("LPOP", "k", "-1"), err("ERR value is out of range, must be positive")),
        (("RPOP", "k", "1.5"), NOT_INT),
        (("LPOP", "k", "1", "2"), err("ERR wrong number of arguments for 'lpop' command")),
        (("LPOP", "k"), bulk("a")),
        # A counted pop asks for more than there is: tail first, then the
        # emptied list is gone.
        (("RPOP", "k", "10"), array(["", "d", "c", "b"])),
        (("EXISTS", "k"), integer(0)),
        (("RPOP", "l"), bulk("a")),
        (("LPOP", "l", "2"), array(["c", "b"])),
        (("TYPE", "l"), b"+none\r\n"),
    ])


def test_lmpop(client):
    run_table(client, [
        (("RPUSH", "b", "x", "y", "z"), integer(3)),
        (("SET", "s", "v"), OK),
        (("LMPOP", "0", "b", "LEFT"), err("ERR numkeys should be greater than 0")),
        (("LMPOP", "x", "b", "LEFT"), err("ERR numkeys should be greater than 0")),
        (("LMPOP", "1", "b", "UP"), SYNTAX),
        (("LMPOP", "2", "b", "LEFT"), SYNTAX),
        (("LMPOP", "1", "b", "LEFT", "COUNT", "0"), err("ERR count should be greater than 0")),
        (("LMPOP", "1", "b", "LEFT", "COUNT"), SYNTAX),
        (("LMPOP", "1", "b", "LEFT", "LIMIT", "1"), SYNTAX),
        (("LMPOP", "2", "a", "b", "left"), b"*2\r\n" + bulk("b") + array(["x"])),
        (("LMPOP", "2", "s", "b", "LEFT"), WRONGTYPE),
        (("LMPOP", "1", "a", "RIGHT"), NULL_ARRAY),
        (("LMPOP", "2", "a", "b", "RIGHT", "count", "10"), b"*2\r\n" + bulk("b") + array(["z", "y"])),
        (("EXISTS", "b"), integer(0)),
    ])


def test_index_set_range_trim(client):
    run_table(client, [
        (("RPUSH", "k", "a", "b", "c"), integer(3)),
        (("LINDEX", "k", "-1"), bulk("c")),
        (("LINDEX", "k", "3"), NIL),
        (("LINDEX", "k", "-4"), NIL),
        (("LINDEX", "k", "x"), NOT_INT),
        (("LINDEX", "none", "0"), NIL),
        (("LRANGE", "k", "-100", "100"), array(["a", "b", "c"])),
        (("LRANGE", "k", "2", "1"), EMPTY),
        (("LRANGE", "k", "5", "10"), EMPTY),
        (("LRANGE", "k", "-2", "-1"), array(["b", "c"])),
        (("LRANGE", "k", "-9223372036854775808", "9223372036854775807"), array(["a", "b", "c"])),
        (("LRANGE", "none", "0", "-1"), EMPTY),
        (("LSET", "none", "0", "x"), err("ERR no such key")),
        (("LSET", "k", "3", "x"), err("ERR index out of range")),
        (("LSET", "k", "-3", "A"), OK),
        (("LSET", "k", "a", "A"), NOT_INT),
        (("LRANGE", "k", "0", "0"), array(["A"])),
        (("LTRIM", "k", "0", "-1"), OK),
        (("LTRIM", "k", "1", "-1"), OK),
        (("LRANGE", "k", "0", "-1"), array(["b", "c"])),
        # A range past the end empties the list, and the key goes with it.
        (("LTRIM", "k", "5", "10"), OK),
        (("EXISTS", "k"), integer(0)),
        (("LTRIM", "none", "0", "1"), OK),
        (("SET", "s", "v"), OK),
        (("LTRIM", "s", "0", "1"), WRONGTYPE),
        (("LRANGE", "s", "0", "1"), WRONGTYPE),
    ])


def test_insert_remove_and_search(client):
    run_table(client, [
        (("LINSERT", "none", "middle", "p", "e"), SYNTAX),
        (("LINSERT", "none", "BEFORE", "p", "e"), integer(0)),
        (("RPUSH", "k", "a", "p", "b"), integer(3)),
        (("LINSERT", "k", "after", "missing", "e"), integer(-1)),
        (("LINSERT", "k", "after", "p", "e"), integer(4)),
        (("LINSERT", "k", "BEFORE", "p", "s"), integer(5)),
        (("LRANGE", "k", "0", "-1"), array(["a", "s", "p", "e", "b"])),
        (("RPUSH", "r", "x", "a", "x", "x"), integer(4)),
        (("LREM", "r", "-2", "x"), integer(2)),
        (("LRANGE", "r", "0", "-1"), array(["x", "a"])),
        (("RPUSH", "r", "x", "x"), integer(4)),
        (("LREM", "r", "1", "x"), integer(1)),
        (("LRANGE", "r", "0", "-1"), array(["a", "x", "x"])),
        (("LREM", "r", "0", "x"), integer(2)),
        (("LREM", "r", "-9223372036854775808", "nope"), integer(0)),
        (("LREM", "r", "0", "a"), integer(1)),
        (("EXISTS", "r"), integer(0)),
        (("LREM", "none", "0", "a"), integer(0)),
        (("RPUSH", "p", "a", "x", "b", "x"), integer(4)),
        (("LPOS", "p", "x"), integer(1)),
        (("LPOS", "p", "x", "RANK", "-1"), integer(3)),
        (("LPOS", "p", "x", "COUNT", "0"), ints(1, 3)),
        (("LPOS", "p", "x", "RANK", "-1", "COUNT", "0"), ints(3, 1)),
        (("LPOS", "p", "x", "MAXLEN", "2"), integer(1)),
        (("LPOS", "p", "x", "RANK", "2", "MAXLEN", "2"), NIL),
        (("LPOS", "p", "x", "RANK", "3", "COUNT", "5"), EMPTY),
        # A negative rank with MAXLEN looks only at the last MAXLEN entries.
        (("RPUSH", "q", "a", "b", "c", "d", "a"), integer(5)),
        (("LPOS", "q", "a", "RANK", "-1", "MAXLEN", "1"), integer(4)),
        (("LPOS", "q", "b", "RANK", "-1", "MAXLEN", "2"), NIL),
        (("LPOS", "q", "b", "RANK", "-1", "MAXLEN", "4"), integer(1)),
        (("LPOS", "p", "x", "FOO"), integer(1)),
        (("LPOS", "p", "x", "RANK", "2", "RANK", "1"), integer(1)),
        (("LPOS", "none", "x", "COUNT", "1"), EMPTY),
        (("LPOS", "none", "x"), NIL),
        (("LPOS", "p", "x", "RANK", "0"),
         err("ERR RANK can't be zero: use 1 to start from the first match, 2 from the second ... "
             "or use negative to start from the end of the list")),
        (("LPOS", "p", "x", "RANK"),
         err("ERR RANK can't be zero: use 1 to start from the first match, 2 from the second ... "
             "or use negative to start from the end of the list")),
        (("LPOS", "p", "x", "RANK", "-9223372036854775808"), err("ERR value is out of range")),
        (("LPOS", "p", "x", "COUNT", "-1"), NOT_INT),
        (("LPOS", "p", "x", "MAXLEN"), NOT_INT),
    ])


def test_single_moves(client):
    run_table(client, [
        (("SET", "str", "v"), OK),
        (("LMOVE", "src", "str", "LEFT", "RIGHT"), NIL),
        (("EXISTS", "src"), integer(0)),
        (("LMOVE", "src", "dst", "UP", "DOWN"), SYNTAX),
        (("RPUSH", "src", "a", "b"), integer(2)),
        (("LMOVE", "src", "str", "LEFT", "RIGHT"), WRONGTYPE),
        (("LMOVE", "str", "src", "LEFT", "RIGHT"), WRONGTYPE),
        (("LRANGE", "src", "0", "-1"), array(["a", "b"])),
        (("LMOVE", "src", "dst", "left", "right"), bulk("a")),
        (("RPOPLPUSH", "src", "dst"), bulk("b")),
        (("EXISTS", "src"), integer(0)),
        (("LRANGE", "dst", "0", "-1"), array(["b", "a"])),
        (("RPUSH", "r", "a", "b", "c"), integer(3)),
        (("LMOVE", "r", "r", "LEFT", "RIGHT"), bulk("a")),
        (("LRANGE", "r", "0", "-1"), array(["b", "c", "a"])),
        (("RPOPLPUSH", "r", "r"), bulk("a")),
        (("LRANGE", "r", "0", "-1"), array(["a", "b", "c"])),
    ])


def test_lmovem_orders_and_errors(client):
    def fill(key):
        client.call("DEL", key, "dst")
        client.call("RPUSH", key, "a", "b", "c", "d")

    # (from, to, mode) -> the reply, which is also the order placed in dst.
    cases = [
        ("LEFT", "RIGHT", "OBO", ["a", "b"]),
        ("LEFT", "RIGHT", "BULK", ["a", "b"]),
        ("LEFT", "LEFT", "OBO", ["b", "a"]),
        ("LEFT", "LEFT", "BULK", ["a", "b"]),
        ("RIGHT", "RIGHT", "OBO", ["d", "c"]),
        ("RIGHT", "RIGHT", "BULK", ["c", "d"]),
        ("RIGHT", "LEFT", "OBO", ["c", "d"]),
        ("RIGHT", "LEFT", "BULK", ["c", "d"]),
    ]
    for frm, to, mode, want in cases:
        fill("src")
        client.call("RPUSH", "dst", "z")
        case = (frm, to, mode)
        assert client.call_raw("LMOVEM", "src", "dst", frm, to, "COUNT", "2", mode) == array(want), case
        placed = want + ["z"] if to == "LEFT" else ["z"] + want
        assert client.call_raw("LRANGE", "dst", "0", "-1") == array(placed), case
    fill("src")
    run_table(client, [
        (("LMOVEM", "src", "dst", "RIGHT", "RIGHT", "EXACTLY", "5", "BULK"), NULL_ARRAY),
        (("LLEN", "src"), integer(4)),
        (("LMOVEM", "src", "dst", "RIGHT", "RIGHT", "count", "5", "bulk"), array(["a", "b", "c", "d"])),
        (("EXISTS", "src"), integer(0)),
        (("LMOVEM", "src", "dst", "LEFT", "RIGHT"), EMPTY),
        (("LMOVEM", "dst", "src", "LEFT", "RIGHT"), array(["a"])),
        (("LMOVEM", "src", "dst", "LEFT", "RIGHT", "COUNT", "0", "OBO"),
         err("ERR count should be greater than 0")),
        (("LMOVEM", "src", "dst", "LEFT", "RIGHT", "COUNT", "x", "OBO"),
         err("ERR count should be greater than 0")),
        (("LMOVEM", "src", "dst", "LEFT", "RIGHT", "COUNT", "2"), SYNTAX),
        (("LMOVEM", "src", "dst", "LEFT", "RIGHT", "MANY", "2", "OBO"), SYNTAX),
        (("LMOVEM", "src", "dst", "LEFT", "RIGHT", "COUNT", "2", "ALL"), SYNTAX),
        (("LMOVEM", "src", "dst", "UP", "RIGHT"), SYNTAX),
        (("LMOVEM", "src", "dst", "LEFT"), err("ERR wrong number of arguments for 'lmovem' command")),
    ])


def test_deadlines(client):
    assert client.call_raw("RPUSH", "t", "a") == integer(1)
    before = server_ms(client)
    assert client.call_raw("EXPIRE", "t", "100") == integer(1)
    after = server_ms(client)
    run_table(client, [
        (("RPUSH", "t", "b"), integer(2)),
        (("LPOP", "t"), bulk("a")),
    ])
    # Pushes and pops keep the deadline EXPIRE set.
    assert before + 100_000 <= checked_ttl(client, "t") <= after + 100_000
    run_table(client, [
        (("RPUSH", "gone", "a"), integer(1)),
        (("PEXPIRE", "gone", "1"), integer(1)),
    ])
    time.sleep(0.05)
    run_table(client, [
        (("LLEN", "gone"), integer(0)),
        (("RPUSH", "gone", "fresh"), integer(1)),
        (("TTL", "gone"), integer(-1)),
        (("LRANGE", "gone", "0", "-1"), array(["fresh"])),
    ])


def test_object_encoding(client):
    client.call("RPUSH", "small", "a", "b")
    client.call("RPUSH", "big", *(["x" * 100] * 100))
    assert client.call_raw("OBJECT", "ENCODING", "small") == bulk("listpack")
    assert client.call_raw("OBJECT", "ENCODING", "big") == bulk("quicklist")
