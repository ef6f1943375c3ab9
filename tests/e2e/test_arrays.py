"""Array commands through the real server, exact RESP2 reply bytes: element
writes and the insertion cursor, rings, deletes and key removal, reads and
scans, ARGREP predicates, AROP folds, ARINFO and its slice figures, argument
errors, WRONGTYPE and the keyspace events. RESP3 shapes (nil items, big numbers, the ARINFO map)
are pinned by the unit tests until connections can switch protocol. Each table
row is (command words, expected bytes) run in order on one connection."""
import time

from replies import NIL, NOT_INT, OK, SYNTAX, WRONGTYPE, array, bulk, err, integer, read_exact, run_table

EMPTY = b"*0\r\n"
TOP = "18446744073709551614"  # the highest position
BAD_INDEX = err("ERR invalid array index")


def arity(name):
    return err(f"ERR wrong number of arguments for '{name}' command")


def raw_array(*frames):
    return b"*%d\r\n" % len(frames) + b"".join(frames)


def items(*values):
    """An array reply of bulk strings, None standing for a null bulk."""
    return raw_array(*(NIL if v is None else bulk(v) for v in values))


def ints(*values):
    return raw_array(*(integer(v) for v in values))


def pairs(*pos_values):
    return raw_array(*(raw_array(integer(p), bulk(v)) for p, v in pos_values))


def info(count, length, next_insert, slices, super_dir=0, slice_size=4096, full=None):
    """ARINFO's flat RESP2 reply; `full` = (dense, sparse, avg size, avg fill, avg sparse)."""
    frames = [bulk("count"), integer(count), bulk("len"), integer(length),
              bulk("next-insert-index"), integer(next_insert), bulk("slices"), integer(slices),
              bulk("directory-size"), integer(slices), bulk("super-dir-entries"), integer(super_dir),
              bulk("slice-size"), integer(slice_size)]
    if full is not None:
        dense, sparse, size, fill, sparse_size = full
        frames += [bulk("dense-slices"), integer(dense), bulk("sparse-slices"), integer(sparse),
                   bulk("avg-dense-size"), bulk(size), bulk("avg-dense-fill"), bulk(fill),
                   bulk("avg-sparse-size"), bulk(sparse_size)]
    return raw_array(*frames)


def test_writes_and_position_arguments(client):
    run_table(client, [
        (("ARSET", "a", "0", "x", "y", "z"), integer(3)),
        (("ARSET", "a", "0", "x", "y", "z"), integer(0)),
        (("ARGETRANGE", "a", "0", "2"), items("x", "y", "z")),
        (("ARSET", "a", TOP, "v", "w"), err("ERR array index overflow")),
        (("ARSET", "a", "18446744073709551615", "v"), BAD_INDEX),
        (("ARSET", "a", "+5", "five"), integer(1)),
        (("ARGET", "a", "5"), bulk("five")),
        (("ARGET", "a", "+5"), bulk("five")),
        (("ARSET", "a", "-0", "v"), BAD_INDEX),
        (("ARSET", "a", " 5", "v"), BAD_INDEX),
        (("ARSET", "a", "5 ", "v"), BAD_INDEX),
        (("ARSET", "a", "", "v"), BAD_INDEX),
        (("ARSET", "a", "+", "v"), BAD_INDEX),
        (("ARSET", "a", "++5", "v"), BAD_INDEX),
        (("ARSET", "a", "99999999999999999999", "v"), BAD_INDEX),
        (("ARSET", "a", "1"), arity("arset")),
        (("ARCOUNT", "a"), integer(4)),
        # The highest position takes one value; an ARSET that only replaces
        # still answers with what was empty before.
        (("ARSET", "t", TOP, "v"), integer(1)),
        (("ARSET", "t", TOP, "w"), integer(0)),
        (("ARGET", "t", TOP), bulk("w")),
        (("ARMSET", "m", "5", "a", "5", "b"), integer(1)),
        (("ARGET", "m", "5"), bulk("b")),
        (("ARMSET", "m", "1", "a", "2"), arity("armset")),
        (("ARMSET", "m", "1"), arity("armset")),
        # A bad index anywhere refuses the whole command before anything is written.
        (("ARMSET", "m", "1", "a", "x", "b"), BAD_INDEX),
        (("ARGET", "m", "1"), NIL),
        (("ARMSET", "m", "1", "a", "2", "b"), integer(2)),
        (("ARCOUNT", "m"), integer(3)),
        # Keys are bytes; one that is not UTF-8 works like any other.
        (("ARSET", b"\xff\x00k", "0", "v"), integer(1)),
        (("ARGET", b"\xff\x00k", "0"), bulk("v")),
        (("ARDEL", b"\xff\x00k", "0"), integer(1)),
        (("EXISTS", b"\xff\x00k"), integer(0)),
        (("TYPE", "m"), b"+array\r\n"),
        (("OBJECT", "ENCODING", "m"), bulk("sliced-array")),
    ])


def test_insertion_cursor(client):
    run_table(client, [
        (("ARINSERT", "i", "a"), integer(0)),
        (("ARINSERT", "i", "b", "c"), integer(2)),
        (("ARNEXT", "i"), integer(3)),
        (("ARLASTITEMS", "i", "2"), items("b", "c")),
        (("ARLASTITEMS", "i", "2", "REV"), items("c", "b")),
        (("ARLASTITEMS", "i", "2", "rev"), items("c", "b")),
        (("ARLASTITEMS", "i", "2", "REVERSE"), SYNTAX),
        (("ARLASTITEMS", "i", "10"), items("a", "b", "c")),
        (("ARLASTITEMS", "i", "-1"), EMPTY),
        (("ARLASTITEMS", "i", "x"), NOT_INT),
        (("ARLASTITEMS", "none", "2"), EMPTY),
        (("ARLASTITEMS", "i"), arity("arlastitems")),
        (("ARINSERT", "i"), arity("arinsert")),
        (("ARNEXT", "none"), integer(0)),
        (("ARNEXT", "i", "x"), arity("arnext")),
        # A missing key is not created by the cursor commands.
        (("ARSEEK", "none", "3"), integer(0)),
        (("EXISTS", "none"), integer(0)),
        (("ARSEEK", "i", "18446744073709551616"), BAD_INDEX),
        (("ARSEEK", "i", "x"), BAD_INDEX),
        (("ARSEEK", "i", TOP), integer(1)),
        # Positions above 2^63-1 are bulk strings under RESP2.
        (("ARINSERT", "i", "v"), bulk(TOP)),
        (("ARINSERT", "i", "w"), err("ERR insert index overflow")),
        (("ARNEXT", "i"), NIL),
        (("ARLASTITEMS", "i", "1"), items("v")),
        (("ARLEN", "i"), bulk("18446744073709551615")),
        (("ARCOUNT", "i"), integer(4)),
        (("ARSEEK", "i", "18446744073709551615"), integer(1)),
        (("ARNEXT", "i"), NIL),
        (("ARSEEK", "i", "1"), integer(1)),
        (("ARINSERT", "i", "B", "C"), integer(2)),
        (("ARGETRANGE", "i", "0", "3"), items("a", "B", "C", None)),
        # Written by ARSET only: the cursor is 0, the last items are the top ones.
        (("ARSET", "s", "0", "p0", "p1", "p2", "p3", "p4"), integer(5)),
        (("ARLASTITEMS", "s", "2"), items("p3", "p4")),
        # Gaps below the cursor show as nulls; the count is bounded by the elements.
        (("ARSET", "g", "0", "a"), integer(1)),
        (("ARSET", "g", "5", "f"), integer(1)),
        (("ARSEEK", "g", "5"), integer(1)),
        (("ARLASTITEMS", "g", "5"), items(None, None)),
        (("ARLASTITEMS", "g", "2", "REV"), items(None, None)),
    ])


def test_rings(client):
    run_table(client, [
        (("ARRING", "r", "3", "a", "b", "c", "d"), integer(0)),
        (("ARGETRANGE", "r", "0", "2"), items("d", "b", "c")),
        (("ARNEXT", "r"), integer(1)),
        (("ARLASTITEMS", "r", "3"), items("b", "c", "d")),
        # Shrinking keeps the newest (d, then c by wrapping), renumbered oldest first.
        (("ARRING", "r", "2", "e"), integer(0)),
        (("ARGETRANGE", "r", "0", "1"), items("e", "d")),
        (("ARNEXT", "r"), integer(1)),
        (("ARCOUNT", "r"), integer(2)),
        (("ARRING", "r", "0", "x"), err("ERR ring size must be a positive integer")),
        (("ARRING", "r", "-1", "x"), err("ERR ring size must be a positive integer")),
        (("ARRING", "r", "x", "y"), NOT_INT),
        (("ARRING", "r", "2"), arity("arring")),
        (("ARGETRANGE", "r", "0", "1"), items("e", "d")),
        # A hole just below the cursor stops the kept run early.
        (("ARSET", "h", "0", "a"), integer(1)),
        (("ARSET", "h", "2", "c"), integer(1)),
        (("ARSEEK", "h", "3"), integer(1)),
        (("ARRING", "h", "2", "n"), integer(1)),
        (("ARGETRANGE", "h", "0", "2"), items("c", "n", None)),
        (("ARNEXT", "h"), integer(2)),
        # Growing with the cursor inside the array rebuilds it in ring order.
        (("ARINSERT", "g", "a", "b", "c"), integer(2)),
        (("ARSEEK", "g", "1"), integer(1)),
        (("ARRING", "g", "5", "x"), integer(3)),
        (("ARGETRANGE", "g", "0", "4"), items("b", "c", "a", "x", None)),
        # Growing with the cursor past the end keeps positions as they are.
        (("ARINSERT", "q", "a", "b"), integer(1)),
        (("ARRING", "q", "4", "c", "d", "e"), integer(0)),
        (("ARGETRANGE", "q", "0", "3"), items("e", "b", "c", "d")),
    ])


def test_deletes_and_key_removal(client):
    run_table(client, [
        (("ARSET", "d", "0", "a", "b", "c"), integer(3)),
        (("ARDEL", "d", "7"), integer(0)),
        (("ARDEL", "d", "1", "1"), integer(1)),
        (("ARDEL", "d", "x"), BAD_INDEX),
        (("ARDEL", "d", "0", TOP, "18446744073709551615"), BAD_INDEX),
        (("ARCOUNT", "d"), integer(2)),
        (("ARDELRANGE", "d", "2", "0"), integer(2)),
        (("EXISTS", "d"), integer(0)),
        (("ARSET", "e", "0", *[str(i) for i in range(16)]), integer(16)),
        (("ARDELRANGE", "e", "0", "10", "5", "15"), integer(16)),
        (("EXISTS", "e"), integer(0)),
        (("ARSET", "f", "0", "a"), integer(1)),
        (("ARSET", "f", TOP, "z"), integer(1)),
        (("ARDELRANGE", "f", "0", TOP), integer(2)),
        (("EXISTS", "f"), integer(0)),
        (("ARDELRANGE", "f", "1", "2", "3"), arity("ardelrange")),
        (("ARDELRANGE", "f", "1"), arity("ardelrange")),
        (("ARDELRANGE", "f", "1", "-2"), BAD_INDEX),
        (("ARDEL", "f"), arity("ardel")),
        (("ARDEL", "none", "1"), integer(0)),
        (("ARDELRANGE", "none", "1", "2"), integer(0)),
        # An array whose cursor moved stays without elements until ARSEEK 0.
        (("ARINSERT", "c", "a"), integer(0)),
        (("ARDEL", "c", "0"), integer(1)),
        (("EXISTS", "c"), integer(1)),
        (("ARCOUNT", "c"), integer(0)),
        (("ARLEN", "c"), integer(0)),
        (("ARINFO", "c"), info(0, 0, 1, 0)),
        (("ARINSERT", "c", "b"), integer(1)),
        (("ARDEL", "c", "1"), integer(1)),
        (("ARSEEK", "c", "0"), integer(1)),
        (("EXISTS", "c"), integer(0)),
    ])


def test_keyspace_events_follow_the_reply(server):
    """Each row: a command, its reply, and the keyevent notifications it
    raises (event, key), in order. Writes that changed nothing but replied
    normally still raise theirs; deletes that removed nothing, errors and
    reads raise none; a delete that leaves the key gone adds "del", except
    ARSEEK's own removal of an emptied array."""
    rows = [
        (("ARSET", "k", "0", "a"), integer(1), [("arset", "k")]),
        (("ARSET", "k", "0", "a"), integer(0), [("arset", "k")]),
        (("ARDEL", "k", "7"), integer(0), []),
        (("ARDEL", "k", "0"), integer(1), [("ardel", "k"), ("del", "k")]),
        (("ARINSERT", "c", "a"), integer(0), [("arinsert", "c")]),
        (("ARDEL", "c", "0"), integer(1), [("ardel", "c")]),
        (("ARSEEK", "none", "1"), integer(0), []),
        (("ARSEEK", "c", "0"), integer(1), [("arseek", "c")]),
        (("EXISTS", "c"), integer(0), []),
        (("ARMSET", "m", "1", "x"), integer(1), [("armset", "m")]),
        (("ARRING", "m", "2", "y"), integer(0), [("arring", "m")]),
        (("ARDELRANGE", "m", "0", "9"), integer(2), [("ardelrange", "m")]),
        (("ARDELRANGE", "none", "0", "1"), integer(0), []),
        (("ARSET", "k", "x", "v"), BAD_INDEX, []),
        (("ARGET", "m", "0"), NIL, []),
        (("ARSET", "s", "0", "a", "b"), integer(2), [("arset", "s")]),
        (("ARDELRANGE", "s", "1", "0"), integer(2), [("ardelrange", "s"), ("del", "s")]),
    ]
    pattern = "__keyevent@0__:*"
    with server.connect() as sub, server.connect() as c:
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "EA") == OK
        sub.send("PSUBSCRIBE", pattern)
        read_exact(sub, b"*3\r\n" + bulk("psubscribe") + bulk(pattern) + integer(1))
        want = b""
        for cmd, reply, events in rows:
            assert c.call_raw(*cmd) == reply, cmd
            for name, key in events:
                want += (b"*4\r\n" + bulk("pmessage") + bulk(pattern) + bulk(f"__keyevent@0__:{name}")
                         + bulk(key))
        read_exact(sub, want)
        assert sub.read_available(0.2) == b""

def test_reads_and_scans(client):
    run_table(client, [
        (("ARSET", "a", "0", "x", "y", "z"), integer(3)),
        (("ARGET", "none", "0"), NIL),
        (("ARGET", "a", "3"), NIL),
        (("ARGET", "a", "18446744073709551615"), BAD_INDEX),
        (("ARGET", "a"), arity("arget")),
        (("ARMGET", "a", "2", "9", "0", "2"), items("z", None, "x", "z")),
        (("ARMGET", "none", "1", "2"), items(None, None)),
        (("ARMGET", "none", "1", "x"), BAD_INDEX),
        (("ARGETRANGE", "a", "3", "1"), items(None, "z", "y")),
        (("ARGETRANGE", "a", "1", "1"), items("y")),
        (("ARGETRANGE", "none", "0", "2"), items(None, None, None)),
        (("ARGETRANGE", "a", "0", "1000000"), err("ERR range exceeds maximum of 1000000 items")),
        (("ARGETRANGE", "a", "1000000", "0"), err("ERR range exceeds maximum of 1000000 items")),
        (("ARGETRANGE", "a", "0", TOP), err("ERR range exceeds maximum of 1000000 items")),
        (("ARGETRANGE", "a", "0"), arity("argetrange")),
        (("ARCOUNT", "none"), integer(0)),
        (("ARLEN", "none"), integer(0)),
        (("ARSET", "n", "9", "v"), integer(1)),
        (("ARCOUNT", "n"), integer(1)),
        (("ARLEN", "n"), integer(10)),
        (("ARSET", "s", "0", "a", "b", "c"), integer(3)),
        (("ARSET", "s", "7", "h"), integer(1)),
        (("ARSET", "s", "10", "k"), integer(1)),
        (("ARSET", "s", "11", "l"), integer(1)),
        (("ARSCAN", "s", "0", "10"), pairs((0, "a"), (1, "b"), (2, "c"), (7, "h"), (10, "k"))),
        (("ARSCAN", "s", "10", "0"), pairs((10, "k"), (7, "h"), (2, "c"), (1, "b"), (0, "a"))),
        (("ARSCAN", "s", "0", "10", "LIMIT", "2"), pairs((0, "a"), (1, "b"))),
        (("ARSCAN", "s", "10", "0", "limit", "2"), pairs((10, "k"), (7, "h"))),
        (("ARSCAN", "s", "3", "6"), EMPTY),
        (("ARSCAN", "none", "0", "10"), EMPTY),
        (("ARSCAN", "s", "0", "10", "LIMIT", "0"), err("ERR LIMIT must be a positive integer")),
        (("ARSCAN", "s", "0", "10", "LIMIT", "x"), NOT_INT),
        (("ARSCAN", "s", "0", "10", "COUNT", "2"), SYNTAX),
        (("ARSCAN", "s", "0", "10", "LIMIT"), arity("arscan")),
        (("ARSCAN", "s", "x", "10"), BAD_INDEX),
        (("ARSET", "big", TOP, "top"), integer(1)),
        (("ARSCAN", "big", TOP, TOP), raw_array(raw_array(bulk(TOP), bulk("top")))),
        (("ARLEN", "big"), bulk("18446744073709551615")),
    ])
    # The widest range allowed answers every position.
    reply = client.call_raw("ARGETRANGE", "a", "0", "999999")
    assert reply.startswith(b"*1000000\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n$-1\r\n")
    assert len(reply) == len(b"*1000000\r\n") + 3 * 7 + 999997 * 5


def test_wrong_type(client):
    client.call("SET", "str", "v")
    client.call("RPUSH", "list", "v")
    commands = [
        ("ARSET", "K", "0", "v"), ("ARMSET", "K", "0", "v"), ("ARINSERT", "K", "v"),
        ("ARRING", "K", "2", "v"), ("ARNEXT", "K"), ("ARSEEK", "K", "0"), ("ARDEL", "K", "0"),
        ("ARDELRANGE", "K", "0", "1"), ("ARGET", "K", "0"), ("ARMGET", "K", "0"),
        ("ARGETRANGE", "K", "0", "1"), ("ARCOUNT", "K"), ("ARLEN", "K"), ("ARLASTITEMS", "K", "1"),
        ("ARSCAN", "K", "0", "1"), ("ARGREP", "K", "0", "1", "EXACT", "v"), ("AROP", "K", "0", "1", "SUM"),
        ("ARINFO", "K"),
    ]
    for key in ("str", "list"):
        run_table(client, [(tuple(key if w == "K" else w for w in cmd), WRONGTYPE) for cmd in commands])
    run_table(client, [(("GET", "str"), bulk("v")), (("LLEN", "list"), integer(1))])


def test_argrep(client):
    client.call("ARSET", "k", "0", "abc", "ABC", "abcd", "aBCd", "", "Apple", "\xc9t\xe9", b"\xff\xfe", "aa")
    rows = [
        (("ARGREP", "k", "0", "10", "EXACT", "abc"), ints(0)),
        (("ARGREP", "k", "0", "10", "EXACT", "abc", "NOCASE"), ints(0, 1)),
        (("ARGREP", "k", "0", "10", "MATCH", "bc", "NOCASE"), ints(0, 1, 2, 3)),
        (("ARGREP", "k", "0", "10", "MATCH", "bc"), ints(0, 2)),
        (("ARGREP", "k", "0", "10", "MATCH", ""), ints(0, 1, 2, 3, 4, 5, 6, 7, 8)),
        # GLOB and RE never match an element that is not valid UTF-8.
        (("ARGREP", "k", "0", "10", "GLOB", "*"), ints(0, 1, 2, 3, 4, 5, 6, 8)),
        (("ARGREP", "k", "0", "10", "GLOB", "a?c*"), ints(0, 2)),
        (("ARGREP", "k", "0", "10", "GLOB", "\xe9*", "NOCASE"), ints(6)),
        (("ARGREP", "k", "0", "10", "RE", "^a", "NOCASE"), ints(0, 1, 2, 3, 5, 8)),
        (("ARGREP", "k", "0", "10", "RE", "d$"), ints(2, 3)),
        (("ARGREP", "k", "0", "10", "RE", "."), ints(0, 1, 2, 3, 5, 6, 8)),
        (("ARGREP", "k", "0", "10", "EXACT", "abc", "EXACT", "aa"), ints(0, 8)),
        (("ARGREP", "k", "0", "10", "EXACT", "abc", "EXACT", "aa", "AND"), EMPTY),
        (("ARGREP", "k", "0", "10", "MATCH", "b", "RE", "d$", "AND"), ints(2)),
        (("ARGREP", "k", "0", "10", "MATCH", "b", "RE", "d$", "AND", "OR"), ints(0, 2, 3)),
        (("ARGREP", "k", "-", "+", "EXACT", "aa"), ints(8)),
        (("ARGREP", "k", "+", "-", "MATCH", "a", "LIMIT", "2"), ints(8, 3)),
        (("ARGREP", "k", "10", "0", "MATCH", "a", "LIMIT", "1"), ints(8)),
        (("ARGREP", "k", "0", "10", "MATCH", "a", "LIMIT", "2"), ints(0, 2)),
        (("ARGREP", "k", "0", "10", "EXACT", "aa", "WITHVALUES"), pairs((8, "aa"))),
        (("ARGREP", "k", "0", "3", "EXACT", "zzz"), EMPTY),
        (("ARGREP", "none", "0", "10", "EXACT", "a"), EMPTY),
        # Start and end are read only once the array is found.
        (("ARGREP", "none", "x", "5", "EXACT", "a"), EMPTY),
        (("ARGREP", "k", "x", "5", "EXACT", "a"), BAD_INDEX),
        (("ARGREP", "k", "0", TOP + "0", "EXACT", "a"), BAD_INDEX),
        # Errors, in the order the arguments are read.
        (("ARGREP", "k", "0", "10", "EXACT"), arity("argrep")),
        (("ARGREP", "k", "0", "10", "NOCASE", "EXACT"), SYNTAX),
        (("ARGREP", "k", "0", "10", "NOCASE", "WITHVALUES"), SYNTAX),
        (("ARGREP", "k", "0", "10", "EXACTLY", "a"), SYNTAX),
        (("ARGREP", "k", "0", "10", "EXACT", "a", "LIMIT", "0"), err("ERR LIMIT must be positive")),
        (("ARGREP", "k", "0", "10", "EXACT", "a", "LIMIT", "x"), NOT_INT),
        (("ARGREP", "k", "0", "10", "RE", ""), err("ERR regular expression is empty")),
        (("ARGREP", "k", "0", "10", "RE", "(a)\\1"),
         err("ERR regular expression backreferences are not supported")),
        (("ARGREP", "k", "0", "10", "RE", "\\\\1"), EMPTY),
        (("ARGREP", "k", "0", "10", "RE", "\\0"), EMPTY),
        (("ARGREP", "k", "0", "10", "RE", "a("), err("ERR invalid regular expression: missing ): a(")),
        (("ARGREP", "k", "0", "10", "RE", b"\xff"), err("ERR RE pattern must be valid UTF-8")),
        (("ARGREP", "k", "0", "10", "GLOB", b"\xff"), err("ERR GLOB pattern must be valid UTF-8")),
        (("ARGREP", "k", "0", "10", "RE", "a" * 2049),
         err("ERR regular expression is too long, maximum is 2048 bytes")),
        (("ARGREP", "k", "0", "10", "RE", "a" * 2048), EMPTY),
    ]
    run_table(client, rows)
    many = ["ARGREP", "k", "0", "10"]
    for i in range(250):
        many += ["EXACT", str(i)]
    assert client.call_raw(*many) == EMPTY
    too_many = err("ERR too many predicates, maximum is 250")
    assert client.call_raw(*many, "EXACT", "x") == too_many
    assert client.call_raw(*many, "RE", "x") == too_many


def test_argrep_glob_nocase_lowers_by_the_full_mapping(client):
    # Pattern and element are both lower-cased with the context of the whole
    # text: a capital sigma that ends a word becomes the final small sigma, and
    # a dotted capital I becomes two characters (i and a combining dot above).
    client.call("ARSET", "u", "0", "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2", "\u0130x", "\u03a3\u0391")
    run_table(client, [
        (("ARGREP", "u", "0", "9", "GLOB", "\u03c3\u03b1\u03c2", "NOCASE"), ints(0, 1)),
        (("ARGREP", "u", "0", "9", "GLOB", "\u03a3\u0391\u03a3", "NOCASE"), ints(0, 1)),
        (("ARGREP", "u", "0", "9", "GLOB", "\u03c3*", "NOCASE"), ints(0, 1, 3)),
        (("ARGREP", "u", "0", "9", "GLOB", "i\u0307x", "NOCASE"), ints(2)),
        (("ARGREP", "u", "0", "9", "GLOB", "\u03c3\u03b1\u03c2"), ints(1)),
    ])


def test_argrep_regex_runs_in_linear_time(client):
    # A pattern that backtracking engines take exponential time on; the walk
    # holds the shard's read lock, so it must finish in one pass.
    client.call("ARSET", "long", "0", "a" * 100000 + "b")
    assert client.call_raw("ARGREP", "long", "0", "0", "RE", "(a+)+$") == EMPTY
    assert client.call_raw("ARGREP", "long", "0", "0", "RE", "(a+)+c") == EMPTY
    assert client.call_raw("ARGREP", "long", "0", "0", "RE", "^(a+)+b$") == ints(0)


def test_arop(client):
    client.call("ARSET", "m", "0", "1", "2", "3")
    client.call("ARSET", "w", "0", " 12 ", "3.5", "abc")
    client.call("ARSET", "u", "0", "\u00a012\u3000", "1e-400", "inf", "-inf", "nan", "0x10", "1_000", "1e999", "", " ")
    client.call("ARSET", "b", "0", "3.9", "-3.9")
    client.call("ARSET", "x", "0", "6", "3")
    client.call("ARSET", "huge", "0", "1e30")
    client.call("ARSET", "inf", "0", "1e308", "1e308")
    client.call("ARSET", "t", "0", "ABC", "abc", "", "abc")
    client.call("ARSET", "neg", "0", "-0", "0.5", "-1.5")
    # Integers above 2^53 and long digit runs are rounded like any decimal text.
    client.call("ARSET", "wide", "0", "9007199254740993", "+99999999999999999999", "-1E2")
    run_table(client, [
        (("AROP", "m", "0", "9", "SUM"), bulk("6")),
        (("AROP", "m", "0", "9", "MAX"), bulk("3")),
        (("AROP", "m", "0", "9", "MIN"), bulk("1")),
        (("AROP", "m", "0", "9", "XOR"), integer(0)),
        (("AROP", "m", "0", "9", "AND"), integer(0)),
        (("AROP", "m", "0", "9", "OR"), integer(3)),
        (("AROP", "m", "0", "9", "USED"), integer(3)),
        (("AROP", "m", "9", "0", "SUM"), bulk("6")),
        (("AROP", "m", "1", "1", "sum"), bulk("2")),
        (("AROP", "w", "0", "9", "SUM"), bulk("15.5")),
        (("AROP", "w", "0", "9", "MIN"), bulk("3.5")),
        (("AROP", "w", "0", "9", "MAX"), bulk("12")),
        (("AROP", "w", "0", "9", "USED"), integer(3)),
        (("AROP", "u", "0", "20", "SUM"), bulk("12")),
        (("AROP", "u", "1", "20", "MAX"), bulk("0")),
        (("AROP", "u", "2", "20", "SUM"), NIL),
        (("AROP", "u", "2", "20", "AND"), NIL),
        (("AROP", "u", "2", "20", "USED"), integer(8)),
        (("AROP", "u", "0", "20", "MATCH", ""), integer(1)),
        (("AROP", "b", "0", "9", "AND"), integer(1)),
        (("AROP", "x", "0", "9", "XOR"), integer(5)),
        (("AROP", "huge", "0", "9", "OR"), integer(9223372036854775807)),
        (("AROP", "inf", "0", "9", "SUM"), bulk("inf")),
        (("AROP", "neg", "0", "0", "SUM"), bulk("0")),
        (("AROP", "neg", "0", "9", "SUM"), bulk("-1")),
        (("AROP", "wide", "0", "0", "SUM"), bulk("9007199254740992")),
        (("AROP", "wide", "1", "1", "MAX"), bulk("100000000000000000000")),
        (("AROP", "wide", "0", "9", "MIN"), bulk("-100")),
        (("AROP", "wide", "0", "9", "AND"), integer(9007199254740992 & 9223372036854775807 & -100)),
        (("AROP", "t", "0", "9", "MATCH", "abc"), integer(2)),
        (("AROP", "t", "0", "9", "match", "ABC"), integer(1)),
        (("AROP", "t", "0", "9", "MATCH", ""), integer(1)),
        (("AROP", "t", "100", "200", "SUM"), NIL),
        (("AROP", "t", "100", "200", "USED"), integer(0)),
        (("AROP", "t", "100", "200", "MATCH", "abc"), integer(0)),
        (("AROP", "none", "0", "9", "USED"), NIL),
        (("AROP", "none", "0", "9", "MATCH", "a"), NIL),
        (("AROP", "none", "0", "9", "SUM"), NIL),
        (("AROP", "m", "0", "9", "MATCH"), arity("arop")),
        (("AROP", "m", "0", "9", "MATCH", "a", "b"), arity("arop")),
        (("AROP", "m", "0", "9"), arity("arop")),
        (("AROP", "m", "0", "9", "SUM", "x"), SYNTAX),
        (("AROP", "m", "0", "9", "AVG"), SYNTAX),
        (("AROP", "m", "x", "9", "SUM"), BAD_INDEX),
        (("AROP", "m", "0", "-1", "AVG"), BAD_INDEX),
    ])


def test_arinfo_and_slice_shapes(client):
    run_table(client, [
        (("ARSET", "one", "0", "v"), integer(1)),
        (("ARINFO", "one"), info(1, 1, 0, 1)),
        (("ARINFO", "one", "full"), info(1, 1, 0, 1, full=(0, 1, "0", "0", "4"))),
        (("ARINFO", "one", "FULLY"), SYNTAX),
        (("ARINFO", "one", "X"), SYNTAX),
        (("ARINFO", "one", "FULL", "x"), arity("arinfo")),
        (("ARINFO",), arity("arinfo")),
        (("ARINFO", "none"), EMPTY),
        (("ARINFO", "none", "FULL"), EMPTY),
        # Ten items fill a sparse slice (capacity 4, 8, 10); the eleventh
        # turns it dense with a window of 16.
        (("ARSET", "p", "0", *"abcdefghij"), integer(10)),
        (("ARINFO", "p", "FULL"), info(10, 10, 0, 1, full=(0, 1, "0", "0", "10"))),
        (("ARSET", "p", "10", "k"), integer(1)),
        (("ARINFO", "p", "FULL"), info(11, 11, 0, 1, full=(1, 0, "16", "0.6875", "0"))),
        # A window of 16 stays dense however few items remain.
        (("ARDELRANGE", "p", "5", "10"), integer(6)),
        (("ARINFO", "p", "FULL"), info(5, 5, 0, 1, full=(1, 0, "16", "0.3125", "0"))),
        # A run of 40 is made dense at once and widens to 64; down to five
        # items it turns sparse with capacity kmin.
        (("ARSET", "q", "0", *[str(i) for i in range(40)]), integer(40)),
        (("ARINFO", "q", "FULL"), info(40, 40, 0, 1, full=(1, 0, "64", "0.625", "0"))),
        (("ARDELRANGE", "q", "6", "39"), integer(34)),
        (("ARINFO", "q", "FULL"), info(6, 6, 0, 1, full=(1, 0, "64", "0.09375", "0"))),
        (("ARDEL", "q", "5"), integer(1)),
        (("ARINFO", "q", "FULL"), info(5, 5, 0, 1, full=(0, 1, "0", "0", "5"))),
        # The cursor: exhausted reads as 0 here.
        (("ARSEEK", "q", "18446744073709551615"), integer(1)),
        (("ARINFO", "q"), info(5, 5, 0, 1)),
        (("ARSEEK", "q", "9"), integer(1)),
        (("ARINFO", "q"), info(5, 5, 9, 1)),
        (("ARSET", "hi", TOP, "v"), integer(1)),
        (("ARINFO", "hi"), raw_array(
            bulk("count"), integer(1), bulk("len"), bulk("18446744073709551615"),
            bulk("next-insert-index"), integer(0), bulk("slices"), integer(1),
            bulk("directory-size"), integer(1), bulk("super-dir-entries"), integer(0),
            bulk("slice-size"), integer(4096))),
    ])


def test_slice_settings(client):
    try:
        run_table(client, [
            # Every slice dense from its first item: windows of 8 and 16.
            (("CONFIG", "SET", "array-sparse-kmax", "0"), OK),
            (("ARSET", "d", "0", *"abcdef"), integer(6)),
            (("ARSET", "d", "4096", *"abcdefghijkl"), integer(12)),
            (("ARINFO", "d", "FULL"), info(18, 4108, 0, 2, full=(2, 0, "12", "0.75", "0"))),
            (("CONFIG", "SET", "array-sparse-kmax", "10"), OK),
            # The slice size is fixed when an array is made.
            (("CONFIG", "SET", "array-slice-size", "256"), OK),
            (("ARSET", "s", "0", "v"), integer(1)),
            (("ARINFO", "s"), info(1, 1, 0, 1, slice_size=256)),
            (("ARINFO", "d"), info(18, 4108, 0, 2)),
        ])
        # super-dir-entries: 0 for up to slice-size slices, 1 for one more.
        args = ["ARMSET", "s"]
        for i in range(1, 256):
            args += [str(i * 256), "v"]
        assert client.call_raw(*args) == integer(255)
        assert client.call_raw("ARINFO", "s") == info(256, 255 * 256 + 1, 0, 256, 0, slice_size=256)
        assert client.call_raw("ARSET", "s", str(256 * 256), "v") == integer(1)
        assert client.call_raw("ARINFO", "s") == info(257, 256 * 256 + 1, 0, 257, 1, slice_size=256)
    finally:
        client.call("CONFIG", "SET", "array-slice-size", "4096")
        client.call("CONFIG", "SET", "array-sparse-kmax", "10")


def test_expired_arrays(client):
    run_table(client, [
        (("ARSET", "e", "0", "a", "b"), integer(2)),
        (("PEXPIRE", "e", "1"), integer(1)),
    ])
    time.sleep(0.05)
    run_table(client, [
        (("ARGET", "e", "0"), NIL),
        (("ARDEL", "e", "0"), integer(0)),
        (("ARSEEK", "e", "1"), integer(0)),
        (("ARSET", "e", "1", "c"), integer(1)),
        (("ARGETRANGE", "e", "0", "1"), items(None, "c")),
        (("TTL", "e"), integer(-1)),
    ])
