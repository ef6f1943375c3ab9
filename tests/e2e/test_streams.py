"""Stream commands through the real server, exact reply bytes: appends and
their IDs, trimming exact and by whole nodes, idempotent producers, ranges,
XREAD, consumer groups (reads, pending lists, acknowledgements, claims,
negative acknowledgements), deletion under reference policies and XINFO.
Each table row is (command words, expected bytes) run in order on one
connection. RESP3 shapes are pinned by the unit tests (no HELLO yet)."""
from conftest import eventually, info_field
from replies import NIL, NOT_INT, OK, SYNTAX, WRONGTYPE, array, bulk, err, integer, run_table

NULL_ARRAY = b"*-1\r\n"
EMPTY = b"*0\r\n"
BAD_ID = err("ERR Invalid stream ID specified as stream command argument")
MAX = "18446744073709551615"


def entry(id_, *fields):
    return b"*2\r\n" + bulk(id_) + array(list(fields))


def entries(*items):
    return b"*%d\r\n" % len(items) + b"".join(items)


def streams(*pairs):
    """A RESP2 multi-stream reply: [[key, entries], ...]."""
    return b"*%d\r\n" % len(pairs) + b"".join(b"*2\r\n" + bulk(k) + e for k, e in pairs)


def ints(*values):
    return b"*%d\r\n" % len(values) + b"".join(integer(v) for v in values)


def ids(*values):
    return array(list(values))


def pending(client, *args):
    """Extended XPENDING rows with the idle time shown as "t" (a time that
    depends on the clock) or -1 (a delivery time that is no time)."""
    return [(i.decode(), o.decode(), "t" if idle >= 0 else -1, n)
            for i, o, idle, n in client.call("XPENDING", *args)]


def test_xadd_ids_and_argument_errors(client):
    run_table(client, [
        (("XADD", "s", "1", "f", "v"), bulk("1-0")),
        (("XADD", "s", "1-*", "f", "v"), bulk("1-1")),
        (("XADD", "s", "1-*", "f", "v"), bulk("1-2")),
        (("XADD", "s", "+5-+3", "f", "v"), bulk("5-3")),
        (("XADD", "s", "5-3", "f", "v"), err("ERR The ID specified in XADD is equal or smaller than the target stream top item")),
        (("XADD", "s", "4-*", "f", "v"), err("ERR The ID specified in XADD is equal or smaller than the target stream top item")),
        (("XADD", "n", "0-*", "f", "v"), bulk("0-1")),
        (("XADD", "z", "0", "f", "v"), err("ERR The ID specified in XADD must be greater than 0-0")),
        (("XADD", "z", "+0-0", "f", "v"), err("ERR The ID specified in XADD must be greater than 0-0")),
        (("XADD", "z", "1-2-3", "f", "v"), BAD_ID),
        (("XADD", "z", "x-*", "f", "v"), BAD_ID),
        (("XADD", "z", "*", "f"), err("ERR wrong number of arguments for 'xadd' command")),
        (("XADD", "z", "*", "f", "v", "g"), err("ERR wrong number of arguments: field-value pairs required")),
        (("XADD", "z", "MAXLEN", "5", "*", "f"), err("ERR wrong number of arguments: field-value pairs required")),
        (("XADD", "z", "NOMKSTREAM", "MAXLEN", "1", "LIMIT"), err("ERR syntax error, LIMIT cannot be used without the special ~ option")),
        (("XADD", "z", "MAXLEN", "10", "LIMIT", "5", "*", "f", "v"), err("ERR syntax error, LIMIT cannot be used without the special ~ option")),
        (("XADD", "z", "MAXLEN", "~", "10", "LIMIT", "x", "*", "f", "v"), err("ERR The LIMIT argument must be >= 0.")),
        (("XADD", "z", "MAXLEN", "~", "10", "LIMIT", "-1", "*", "f", "v"), err("ERR The LIMIT argument must be >= 0.")),
        (("EXISTS", "z"), integer(0)),
        # Options take their arguments even at the end: no ID is left.
        (("XADD", "z", "NOMKSTREAM", "KEEPREF", "MAXLEN", "~", "5"), err("ERR syntax error: missing ID")),
        # An unreadable threshold is dropped without an error.
        (("XADD", "z", "MAXLEN", "abc", "1-0", "f", "v"), bulk("1-0")),
        (("XADD", "q", "NOMKSTREAM", "*", "f", "v"), NIL),
        (("EXISTS", "q"), integer(0)),
        (("HSET", "h", "f", "v"), integer(1)),
        (("XADD", "h", "NOMKSTREAM", "*", "f", "v"), WRONGTYPE),
        (("XADD", "h", "*", "f", "v"), WRONGTYPE),
        (("XLEN", "h"), WRONGTYPE),
        (("XLEN", "s"), integer(4)),
        (("XLEN", "none"), integer(0)),
        (("XADD", "m", MAX + "-" + MAX, "f", "v"), bulk(MAX + "-" + MAX)),
        (("XADD", "m", "*", "f", "v"), err("ERR The stream has exhausted the last possible ID, unable to add more items")),
        (("XADD", "m2", "5-" + MAX, "f", "v"), bulk("5-" + MAX)),
        (("XADD", "m2", "5-*", "f", "v"), err("ERR The ID specified in XADD is equal or smaller than the target stream top item")),
        (("XADD", "m2", "6-*", "f", "v"), bulk("6-0")),
        # Duplicate fields are kept as given.
        (("XADD", "d", "1-1", "a", "1", "a", "2", "", ""), bulk("1-1")),
        (("XRANGE", "d", "-", "+"), entries(entry("1-1", "a", "1", "a", "2", "", ""))),
    ])


def test_xadd_generated_ids_increase(client):
    first = client.call("XADD", "s", "*", "f", "v")
    second = client.call("XADD", "s", "*", "f", "v")
    ms1, seq1 = map(int, first.split(b"-"))
    ms2, seq2 = map(int, second.split(b"-"))
    assert (ms2, seq2) > (ms1, seq1)
    # A last ID ahead of the clock continues its millisecond.
    ahead = ms1 + 10_000_000
    assert client.call("XADD", "s", "%d-5" % ahead, "f", "v") == b"%d-5" % ahead
    assert client.call("XADD", "s", "*", "f", "v") == b"%d-6" % ahead


def test_xadd_and_xtrim_trimming(client):
    rows = [(("XADD", "s", "%d-0" % i, "f", "v"), bulk("%d-0" % i)) for i in range(1, 11)]
    run_table(client, rows + [
        (("XADD", "s", "MAXLEN", "8", "11-0", "f", "v"), bulk("11-0")),
        (("XLEN", "s"), integer(8)),
        (("XADD", "s", "MINID", "=", "6", "12-0", "f", "v"), bulk("12-0")),
        (("XRANGE", "s", "-", "+", "COUNT", "1"), entries(entry("6-0", "f", "v"))),
        (("XADD", "s", "MAXLEN", "5", "MINID", "9", "13-0", "f", "v"), bulk("13-0")),
        (("XRANGE", "s", "-", "-"), EMPTY),
        (("XLEN", "s"), integer(5)),
        (("XTRIM", "s", "MAXLEN", "2"), integer(3)),
        (("XTRIM", "s", "MAXLEN", "2"), integer(0)),
        (("XTRIM", "s", "MINID", "13"), integer(1)),
        (("XTRIM", "s", "MAXLEN", "=", "0"), integer(1)),
        (("XLEN", "s"), integer(0)),
        (("EXISTS", "s"), integer(1)),
        (("XTRIM", "none", "MAXLEN", "0"), integer(0)),
        (("XTRIM", "h"), err("ERR wrong number of arguments for 'xtrim' command")),
        (("XTRIM", "s", "SIZE", "1"), SYNTAX),
        (("XTRIM", "s", "MAXLEN", "~"), SYNTAX),
        (("XTRIM", "s", "MAXLEN", "-1"), NOT_INT),
        (("XTRIM", "s", "MINID", "x"), BAD_ID),
        (("XTRIM", "s", "MAXLEN", "10", "LIMIT", "5"), err("ERR syntax error, LIMIT cannot be used without the special ~ option")),
        (("XTRIM", "s", "MAXLEN", "~", "10", "LIMIT", "-1"), err("ERR The LIMIT argument must be >= 0.")),
        (("XTRIM", "s", "MAXLEN", "~", "10", "LIMIT", "abc"), err("ERR The LIMIT argument must be >= 0.")),
        (("XTRIM", "s", "MAXLEN", "~", "10", "LIMIT"), SYNTAX),
        (("XTRIM", "s", "MAXLEN", "1", "FOO"), SYNTAX),
        (("SET", "str", "v"), OK),
        (("XTRIM", "str", "MAXLEN", "1"), WRONGTYPE),
    ])


def test_approximate_trimming_removes_whole_nodes(client):
    # 250 appends of identical short fields: nodes begin at 0, 100 and 200.
    for i in range(1, 251):
        client.call("XADD", "s", "%d-0" % i, "f", "v")
    run_table(client, [
        (("XTRIM", "s", "MAXLEN", "~", "120"), integer(100)),
        (("XTRIM", "s", "MAXLEN", "~", "120"), integer(0)),
        (("XTRIM", "s", "MAXLEN", "~", "10"), integer(100)),
        (("XLEN", "s"), integer(50)),
        (("XTRIM", "s", "MAXLEN", "~", "0", "LIMIT", "10"), integer(0)),
        (("XTRIM", "s", "MAXLEN", "~", "0", "LIMIT", "0"), integer(50)),
    ])
    for i in range(1, 31):
        client.call("XADD", "t", "%d-0" % i, "f", "v")
    run_table(client, [
        (("XTRIM", "t", "MINID", "~", "31"), integer(30)),
        # The whole stream is one node: "~ 0" removes it, the key stays.
        (("XADD", "u", "MAXLEN", "~", "0", "1-0", "f", "v"), bulk("1-0")),
        (("XLEN", "u"), integer(0)),
        (("EXISTS", "u"), integer(1)),
    ])
    # XADD with "~" over nodes of 100, 100 and 1 entries: a node goes only
    # when what is left still holds the threshold.
    for i in range(1, 201):
        client.call("XADD", "v", "%d-0" % i, "f", "v")
    run_table(client, [
        (("XADD", "v", "MAXLEN", "~", "150", "201-0", "f", "v"), bulk("201-0")),
        (("XLEN", "v"), integer(201)),
        (("XADD", "v", "MAXLEN", "~", "100", "202-0", "f", "v"), bulk("202-0")),
        (("XLEN", "v"), integer(102)),
    ])


def test_trimming_with_reference_policies(client):
    for i in range(1, 6):
        client.call("XADD", "s", "%d-0" % i, "f", "v")
    run_table(client, [
        (("XGROUP", "CREATE", "s", "g", "0"), OK),
        (("XREADGROUP", "GROUP", "g", "c", "COUNT", "2", "STREAMS", "s", ">"),
         streams(("s", entries(entry("1-0", "f", "v"), entry("2-0", "f", "v"))))),
        (("XACK", "s", "g", "1-0"), integer(1)),
        # 2-0 is pending and 3-0.. not yet delivered: ACKED removes only 1-0.
        (("XTRIM", "s", "MAXLEN", "0", "ACKED"), integer(1)),
        (("XTRIM", "s", "MINID", "9", "ACKED"), integer(0)),
        (("XLEN", "s"), integer(4)),
        # DELREF removes entries and their pending references.
        (("XTRIM", "s", "MAXLEN", "3", "DELREF"), integer(1)),
        (("XPENDING", "s", "g"), b"*4\r\n:0\r\n$-1\r\n$-1\r\n*0\r\n"),
    ])


def test_idempotent_producers(client):
    first = client.call("XADD", "s", "IDMP", "p", "i1", "*", "f", "v")
    run_table(client, [
        (("XADD", "s", "IDMP", "p", "i1", "*", "f", "other"), bulk(first)),
        (("XLEN", "s"), integer(1)),
        (("XADD", "s", "IDMP", "p", "i1", "5-*", "f", "v"), err("ERR IDMP/IDMPAUTO can be used only with auto-generated IDs")),
        (("XADD", "s", "IDMP", "p", "", "*", "f", "v"), err("ERR IDMP requires a non-empty idempotent ID")),
        (("XADD", "s", "IDMP", "", "", "*", "f", "v"), err("ERR IDMP requires a non-empty producer ID")),
        (("XADD", "s", "IDMPAUTO", "", "*", "f", "v"), err("ERR IDMPAUTO requires a non-empty producer ID")),
        (("XADD", "s", "IDMP", "p", "i", "IDMPAUTO", "p", "*", "f", "v"), err("ERR syntax error, IDMP/IDMPAUTO specified multiple times")),
    ])
    auto = client.call("XADD", "s", "IDMPAUTO", "q", "*", "a", "1", "b", "2")
    # The same pairs in another order are the same attempt; (ab, c) is not (a, bc).
    assert client.call("XADD", "s", "IDMPAUTO", "q", "*", "b", "2", "a", "1") == auto
    one = client.call("XADD", "s", "IDMPAUTO", "r", "*", "ab", "c")
    assert client.call("XADD", "s", "IDMPAUTO", "r", "*", "a", "bc") != one
    run_table(client, [
        (("XLEN", "s"), integer(4)),
        # A duplicate answers the recorded ID even after the entry is gone.
        (("XDEL", "s", first), integer(1)),
        (("XADD", "s", "IDMP", "p", "i1", "*", "f", "v"), bulk(first)),
        (("XIDMPRECORD", "s", "p", "i9", "1-1"), err("ERR No such message in stream")),
        (("XIDMPRECORD", "s", "p", "i9", auto.decode()), OK),
        (("XIDMPRECORD", "s", "p", "i9", auto.decode()), OK),
        (("XIDMPRECORD", "s", "p", "i9", one.decode()), err("ERR IID already exists for this producer with a different stream ID")),
        (("XIDMPRECORD", "s", "", "i9", one.decode()), err("ERR producer ID must be non-empty")),
        (("XIDMPRECORD", "s", "p", "", one.decode()), err("ERR idempotent ID must be non-empty")),
        (("XIDMPRECORD", "s", "p", "i", "x"), BAD_ID),
        (("XIDMPRECORD", "none", "p", "i", "1-1"), err("ERR no such key")),
        (("XADD", "s", "IDMP", "p", "i9", "*", "f", "v"), bulk(auto)),
    ])


def test_xcfgset(client):
    for i in range(1, 6):
        client.call("XADD", "s", "%d-0" % i, "f", "v")
    run_table(client, [
        (("XCFGSET", "none", "FOO", "1"), err("ERR no such key")),
        (("XCFGSET", "s"), err("ERR At least one parameter must be specified")),
        (("XCFGSET", "s", "IDMP-DURATION", "0"), err("ERR IDMP-DURATION must be between 1 and 86400 seconds")),
        (("XCFGSET", "s", "IDMP-DURATION", "+5"), NOT_INT),
        (("XCFGSET", "s", "IDMP-MAXSIZE", "10001"), err("ERR IDMP-MAXSIZE must be between 1 and 10000 entries")),
        (("XCFGSET", "s", "IDMP-MAXSIZE", "5", "IDMP-MAXSIZE", "6"), err("ERR IDMP-MAXSIZE specified multiple times")),
        (("XCFGSET", "s", "MAX-ENTRIES"), SYNTAX),
        (("XCFGSET", "s", "FOO", "1"), SYNTAX),
        (("XCFGSET", "s", "MAX-ENTRIES", "-1"), NOT_INT),
        (("XCFGSET", "s", "MAX-DELETED-ENTRY-ID", "x"), BAD_ID),
        (("XCFGSET", "s", "MAX-ENTRIES", "2"), OK),
        (("XRANGE", "s", "-", "+"), entries(entry("4-0", "f", "v"), entry("5-0", "f", "v"))),
        # The cap holds after every append, whatever the append asked.
        (("XADD", "s", "MAXLEN", "100", "6-0", "f", "v"), bulk("6-0")),
        (("XLEN", "s"), integer(2)),
        (("XCFGSET", "s", "MAX-ENTRIES", "0", "IDMP-DURATION", "50", "IDMP-MAXSIZE", "7"), OK),
        (("XADD", "s", "7-0", "f", "v"), bulk("7-0")),
        (("XLEN", "s"), integer(3)),
    ])
    info = client.call("XINFO", "STREAM", "s")
    fields = dict(zip(info[::2], info[1::2]))
    # The cap's own removal raised it; the append's trims do not.
    assert fields[b"max-deleted-entry-id"] == b"3-0"
    assert fields[b"idmp-duration"] == 50 and fields[b"idmp-maxsize"] == 7


def test_ranges(client):
    for id_ in ("1-1", "5-3", "5-4", "6-0", "7-" + MAX):
        client.call("XADD", "s", id_, "f", id_)
    e = {i: entry(i, "f", i) for i in ("1-1", "5-3", "5-4", "6-0", "7-" + MAX)}
    run_table(client, [
        (("XRANGE", "s", "-", "+"), entries(e["1-1"], e["5-3"], e["5-4"], e["6-0"], e["7-" + MAX])),
        (("XREVRANGE", "s", "+", "-"), entries(e["7-" + MAX], e["6-0"], e["5-4"], e["5-3"], e["1-1"])),
        (("XRANGE", "s", "5", "5"), entries(e["5-3"], e["5-4"])),
        (("XRANGE", "s", "(5-3", "5-4"), entries(e["5-4"])),
        (("XRANGE", "s", "(5", "(7"), entries(e["5-3"], e["5-4"], e["6-0"])),
        (("XRANGE", "s", "(7-" + MAX, "+"), EMPTY),
        (("XRANGE", "s", "+5", "+6"), entries(e["5-3"], e["5-4"], e["6-0"])),
        (("XRANGE", "s", "(" + MAX + "-" + MAX, "+"), err("ERR invalid start ID for the interval")),
        (("XRANGE", "s", "-", "(0-0"), err("ERR invalid end ID for the interval")),
        (("XRANGE", "s", "(+", "+"), BAD_ID),
        (("XRANGE", "s", "-", "(-"), BAD_ID),
        (("XRANGE", "s", "abc", "+"), BAD_ID),
        (("XRANGE", "s", "1-2-3", "+"), BAD_ID),
        (("XRANGE", "s", "-", ""), BAD_ID),
        (("XRANGE", "s", "+", "-"), EMPTY),
        (("XRANGE", "s", "-", "+", "COUNT", "0"), EMPTY),
        (("XRANGE", "s", "-", "+", "COUNT", "2", "COUNT", "1"), entries(e["1-1"])),
        (("XRANGE", "s", "-", "+", "COUNT", "-1", "FOO", "BAR"), entries(e["1-1"], e["5-3"], e["5-4"], e["6-0"], e["7-" + MAX])),
        (("XREVRANGE", "s", "+", "-", "COUNT", "1"), entries(e["7-" + MAX])),
        (("XREVRANGE", "s", "6", "5-4"), entries(e["6-0"], e["5-4"])),
        (("XRANGE", "none", "-", "+"), EMPTY),
        (("XRANGE", "s", "-"), err("ERR wrong number of arguments for 'xrange' command")),
        (("SET", "str", "v"), OK),
        (("XRANGE", "str", "+", "-"), WRONGTYPE),
    ])


def test_xread(client):
    for key, id_ in (("a", "1-0"), ("a", "2-0"), ("a", "3-0"), ("b", "1-0"), ("b", "2-0")):
        client.call("XADD", key, id_, "f", key + id_)
    a = {i: entry(i, "f", "a" + i) for i in ("1-0", "2-0", "3-0")}
    b = {i: entry(i, "f", "b" + i) for i in ("1-0", "2-0")}
    run_table(client, [
        (("XREAD", "STREAMS", "a", "0"), streams(("a", entries(a["1-0"], a["2-0"], a["3-0"])))),
        (("XREAD", "STREAMS", "a", "$"), NULL_ARRAY),
        (("XREAD", "STREAMS", "a", "+"), streams(("a", entries(a["3-0"])))),
        (("XREAD", "STREAMS", "none", "+"), NULL_ARRAY),
        (("XREAD", "STREAMS", "a", "nonsense"), streams(("a", entries(a["1-0"], a["2-0"], a["3-0"])))),
        (("XREAD", "COUNT", "2", "STREAMS", "a", "b", "0", "1"), streams(("a", entries(a["1-0"], a["2-0"])), ("b", entries(b["2-0"])))),
        (("XREAD", "MAXCOUNT", "4", "STREAMS", "a", "b", "0", "0"), streams(("a", entries(a["1-0"], a["2-0"], a["3-0"])), ("b", entries(b["1-0"])))),
        (("XREAD", "MAXSIZE", "1", "STREAMS", "a", "b", "0", "0"), streams(("a", entries(a["1-0"])))),
        (("XREAD", "COUNT", "0", "STREAMS", "a", "0"), NULL_ARRAY),
        (("XREAD", "COUNT", "abc", "FOO", "STREAMS", "a", "2"), streams(("a", entries(a["3-0"])))),
        # BLOCK with data answers at once.
        (("XREAD", "BLOCK", "0", "STREAMS", "a", "2-0"), streams(("a", entries(a["3-0"])))),
        (("XREAD", "BLOCK", "x", "STREAMS", "a", "$"), NULL_ARRAY),
        (("SET", "str", "v"), OK),
        (("XREAD", "STREAMS", "str", "b", "0", "1"), streams(("b", entries(b["2-0"])))),
        (("XREAD", "COUNT", "5", "MAXCOUNT", "4", "STREAMS", "a", "0"), err("ERR MAXCOUNT must be greater than or equal to COUNT")),
        (("XREAD", "MAXCOUNT", "0", "STREAMS", "a", "0"), err("ERR MAXCOUNT must be a positive integer")),
        (("XREAD", "MAXSIZE", "STREAMS", "a", "0"), NOT_INT),
        (("XREAD", "CLAIM", "10", "STREAMS", "a", "0"), err("ERR The CLAIM option is only supported by XREADGROUP. You called XREAD instead.")),
        (("XREAD", "COUNT", "1", "CLAIM"), err("ERR Unbalanced 'xread' list of streams: for each stream key an ID, '+', or '$' must be specified.")),
        (("XREAD", "STREAMS", "a", "b", "0"), err("ERR Unbalanced 'xread' list of streams: for each stream key an ID, '+', or '$' must be specified.")),
        (("XREAD", "STREAMS", "a"), err("ERR wrong number of arguments for 'xread' command")),
    ])


def test_consumer_group_reads_and_pending_lists(client):
    for i in range(1, 5):
        client.call("XADD", "s", "%d-0" % i, "f", "v%d" % i)
    e = {i: entry("%d-0" % i, "f", "v%d" % i) for i in range(1, 5)}
    nogroup = err("NOGROUP No such key 's' or consumer group 'nog' in XREADGROUP with GROUP option")
    run_table(client, [
        (("XREADGROUP", "GROUP", "nog", "c", "STREAMS", "s", ">"), nogroup),
        (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "none", ">"), err("NOGROUP No such key 'none' or consumer group 'g' in XREADGROUP with GROUP option")),
        (("XGROUP", "CREATE", "s", "g", "0"), OK),
        (("XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "s", ">"), streams(("s", entries(e[1], e[2])))),
        (("XREADGROUP", "GROUP", "g", "bob", "COUNT", "1", "STREAMS", "s", ">"), streams(("s", entries(e[3])))),
        (("XREADGROUP", "GROUP", "g", "bob", "NOACK", "STREAMS", "s", ">"), streams(("s", entries(e[4])))),
        (("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">"), NULL_ARRAY),
        (("XREADGROUP", "GROUP", "g", "carol", "BLOCK", "10", "STREAMS", "s", ">"), NULL_ARRAY),
        # History: the consumer's own pending entries, an empty list when none.
        (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"), streams(("s", entries(e[1], e[2])))),
        (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "1"), streams(("s", entries(e[2])))),
        (("XREADGROUP", "GROUP", "g", "carol", "STREAMS", "s", "0"), streams(("s", EMPTY))),
        # An entry deleted while pending shows once as its ID and a null, and
        # leaves the pending list then.
        (("XDEL", "s", "2-0"), integer(1)),
        (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"), streams(("s", entries(e[1], b"*2\r\n" + bulk("2-0") + NIL)))),
        (("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"), streams(("s", entries(e[1])))),
        (("XPENDING", "s", "g"), b"*4\r\n:2\r\n" + bulk("1-0") + bulk("3-0") + b"*2\r\n*2\r\n" + bulk("alice") + bulk("1") + b"*2\r\n" + bulk("bob") + bulk("1")),
        (("XPENDING", "s", "g", "IDLE", "999999999", "-", "+", "10"), EMPTY),
        (("XPENDING", "s", "g", "-", "+", "10", "nobody"), EMPTY),
        (("XPENDING", "s", "g", "-", "+", "0"), EMPTY),
        (("XPENDING", "s", "g", "(3", "+"), EMPTY),
        (("XPENDING", "s", "g", "+", "-"), EMPTY),
        (("XPENDING", "s", "g", "x", "+"), BAD_ID),
        (("XPENDING", "s", "nog"), err("NOGROUP No such consumer group")),
        (("XPENDING", "none", "g"), err("ERR no such key")),
        (("XACK", "s", "g", "1-0", "x"), BAD_ID),
        (("XACK", "s", "g", "1-0", "1-0", "3-0", "9-0"), integer(2)),
        (("XACK", "s", "nog", "2-0"), integer(0)),
        (("XACK", "none", "g", "2-0"), integer(0)),
        (("XPENDING", "s", "g"), b"*4\r\n:0\r\n" + NIL + NIL + EMPTY),
        (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "$"), err("ERR The $ ID is meaningless in the context of XREADGROUP")),
        (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "x"), BAD_ID),
        (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s"), err("ERR wrong number of arguments for 'xreadgroup' command")),
        (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "t", ">"), err("ERR Unbalanced 'xreadgroup' list of streams: for each stream key an ID or '>' must be specified.")),
        (("XREADGROUP", "GRUPO", "g", "c", "STREAMS", "s", ">"), SYNTAX),
        (("XREADGROUP", "GROUP", "g", "c", "FOO", "STREAMS", "s", ">"), SYNTAX),
        (("XREADGROUP", "GROUP", "g", "c", "COUNT", "x", "STREAMS", "s", ">"), NOT_INT),
        (("XREADGROUP", "GROUP", "g", "c", "BLOCK", "-1", "STREAMS", "s", ">"), err("ERR timeout is negative")),
        (("XREADGROUP", "GROUP", "g", "c", "BLOCK", "x", "STREAMS", "s", ">"), err("ERR timeout is not an integer or out of range")),
        (("XREADGROUP", "GROUP", "g", "c", "CLAIM", "01", "STREAMS", "s", ">"), err("ERR min-idle-time is not an integer or out of range")),
        (("XREADGROUP", "GROUP", "g", "c", "CLAIM", "-5", "STREAMS", "s", ">"), err("ERR min-idle-time must be a positive integer")),
        (("SET", "str", "v"), OK),
        (("XREADGROUP", "GROUP", "g", "c", "STREAMS", "str", ">"), WRONGTYPE),
    ])


def test_claim_read_and_caps(client):
    for i in range(1, 4):
        client.call("XADD", "s", "%d-0" % i, "f", "v%d" % i)
    run_table(client, [
        (("XGROUP", "CREATE", "s", "g", "0"), OK),
        (("XREADGROUP", "GROUP", "g", "a", "COUNT", "1", "STREAMS", "s", ">"), streams(("s", entries(entry("1-0", "f", "v1"))))),
        (("XCLAIM", "s", "g", "a", "0", "1-0", "TIME", "5000000000000", "RETRYCOUNT", "3", "JUSTID"), ids("1-0")),
    ])
    # CLAIM 0 takes the idle entry of another consumer first, then new ones.
    reply = client.call("XREADGROUP", "GROUP", "g", "b", "COUNT", "2", "CLAIM", "0", "STREAMS", "s", ">")
    [[key, got]] = reply
    assert key == b"s" and got[0][:2] == [b"1-0", [b"f", b"v1"]] and got[0][3] == 3
    assert got[1] == [b"2-0", [b"f", b"v2"], 0, 0]
    assert pending(client, "s", "g", "-", "+", "10", "b") == [("1-0", "b", "t", 4), ("2-0", "b", "t", 1)]
    run_table(client, [
        # MAXSIZE below the first entry's size still delivers that entry.
        (("XADD", "t", "1-0", "f", "v"), bulk("1-0")),
        (("XADD", "t", "2-0", "f", "v"), bulk("2-0")),
        (("XGROUP", "CREATE", "t", "g", "0"), OK),
        (("XREADGROUP", "GROUP", "g", "c", "MAXSIZE", "1", "STREAMS", "t", "s", ">", ">"), streams(("t", entries(entry("1-0", "f", "v"))))),
        (("XREADGROUP", "GROUP", "g", "c", "MAXCOUNT", "1", "STREAMS", "t", "s", ">", ">"), streams(("t", entries(entry("2-0", "f", "v"))))),
    ])


def test_xclaim_and_xautoclaim(client):
    for i in range(1, 6):
        client.call("XADD", "s", "%d-0" % i, "f", "v%d" % i)
    e = {i: entry("%d-0" % i, "f", "v%d" % i) for i in range(1, 6)}
    client.call("XGROUP", "CREATE", "s", "g", "0")
    client.call("XREADGROUP", "GROUP", "g", "a", "COUNT", "3", "STREAMS", "s", ">")
    run_table(client, [
        (("XCLAIM", "s", "g", "b", "3600000", "1-0"), EMPTY),
        (("XCLAIM", "s", "g", "b", "0", "1-0"), entries(e[1])),
        (("XCLAIM", "s", "g", "b", "0", "5-0"), EMPTY),
        (("XCLAIM", "s", "g", "b", "0", "5-0", "FORCE"), entries(e[5])),
        (("XCLAIM", "s", "g", "b", "0", "4-0", "FORCE", "JUSTID"), ids("4-0")),
        (("XCLAIM", "s", "g", "c", "0", "2-0", "IDLE", "1000", "TIME", "5", "JUSTID"), ids("2-0")),
    ])
    assert pending(client, "s", "g", "-", "+", "10") == [
        ("1-0", "b", "t", 2), ("2-0", "c", -1, 1), ("3-0", "a", "t", 1), ("4-0", "b", "t", 1), ("5-0", "b", "t", 2)]
    run_table(client, [
        (("XPENDING", "s", "g", "IDLE", "0", "2-0", "2-0"), b"*1\r\n*4\r\n" + bulk("2-0") + bulk("c") + b":-1\r\n:1\r\n"),
        (("XCLAIM", "s", "g", "c", "0", "4-0", "RETRYCOUNT", "9", "JUSTID", "LASTID", "9-0"), ids("4-0")),
        (("XDEL", "s", "3-0"), integer(1)),
        (("XCLAIM", "s", "g", "c", "0", "3-0", "1-0"), entries(e[1])),
        (("XPENDING", "s", "g", "3-0", "3-0"), EMPTY),
        (("XCLAIM", "s", "g", "c", "x", "1-0"), err("ERR Invalid min-idle-time argument for XCLAIM")),
        (("XCLAIM", "s", "g", "c", "0", "1-0", "x"), BAD_ID),
        (("XCLAIM", "s", "g", "c", "0", "1-0", "IDLE", "x"), NOT_INT),
        (("XCLAIM", "s", "g", "c", "0", "1-0", "LASTID"), BAD_ID),
        (("XCLAIM", "s", "g", "c", "0", "1-0", "FORCE", "x"), SYNTAX),
        (("XCLAIM", "none", "g", "c", "0", "1-0"), err("NOGROUP No such key 'none' or consumer group 'g'")),
        (("XCLAIM", "s", "nog", "c", "0", "1-0"), err("NOGROUP No such key 's' or consumer group 'nog'")),
        (("XCLAIM", "s", "g", "c", "0"), err("ERR wrong number of arguments for 'xclaim' command")),
        # XAUTOCLAIM walks from the cursor; the dropped IDs are listed apart.
        (("XDEL", "s", "4-0"), integer(1)),
        (("XAUTOCLAIM", "s", "g", "d", "0", "0", "COUNT", "2"), b"*3\r\n" + bulk("4-0") + entries(e[1], e[2]) + EMPTY),
        (("XAUTOCLAIM", "s", "g", "d", "0", "4-0", "JUSTID"), b"*3\r\n" + bulk("0-0") + ids("5-0") + ids("4-0")),
        (("XPENDING", "s", "g"), b"*4\r\n:3\r\n" + bulk("1-0") + bulk("5-0") + b"*1\r\n*2\r\n" + bulk("d") + bulk("3")),
        (("XAUTOCLAIM", "s", "g", "d", "3600000", "-"), b"*3\r\n" + bulk("0-0") + EMPTY + EMPTY),
        (("XAUTOCLAIM", "s", "g", "d", "0", "0", "COUNT", "0"), err("ERR COUNT must be > 0")),
        (("XAUTOCLAIM", "s", "g", "d", "0", "0", "COUNT", "576460752303423488"), err("ERR COUNT must be > 0")),
        (("XAUTOCLAIM", "s", "g", "d", "0", "0", "COUNT", "576460752303423487"), b"*3\r\n" + bulk("0-0") + entries(e[1], entry("2-0", "f", "v2"), e[5]) + EMPTY),
        (("XAUTOCLAIM", "s", "g", "d", "x", "0"), err("ERR Invalid min-idle-time argument for XAUTOCLAIM")),
        (("XAUTOCLAIM", "s", "g", "d", "0", "x"), BAD_ID),
        (("XAUTOCLAIM", "s", "g", "d", "0", "0", "FOO"), SYNTAX),
        (("XAUTOCLAIM", "s", "nog", "d", "0", "0"), err("NOGROUP No such key 's' or consumer group 'nog'")),
    ])
    # XAUTOCLAIM examines at most COUNT x 10 entries of those too young.
    for i in range(1, 21):
        client.call("XADD", "y", "%d-0" % i, "f", "v")
    client.call("XGROUP", "CREATE", "y", "g", "0")
    client.call("XREADGROUP", "GROUP", "g", "a", "STREAMS", "y", ">")
    assert client.call_raw("XAUTOCLAIM", "y", "g", "b", "3600000", "0", "COUNT", "1") == b"*3\r\n" + bulk("11-0") + EMPTY + EMPTY
    # A dropped entry counts toward COUNT as a claimed one does: the walk
    # stops once claimed plus dropped reach COUNT.
    for i in range(1, 5):
        client.call("XADD", "z", "%d-0" % i, "f", "v")
    client.call("XGROUP", "CREATE", "z", "g", "0")
    client.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "z", ">")
    client.call("XDEL", "z", "1-0", "3-0")
    run_table(client, [
        (("XAUTOCLAIM", "z", "g", "bob", "0", "0", "COUNT", "1"), b"*3\r\n" + bulk("2-0") + EMPTY + ids("1-0")),
        (("XAUTOCLAIM", "z", "g", "bob", "0", "2-0", "COUNT", "2"),
         b"*3\r\n" + bulk("4-0") + entries(entry("2-0", "f", "v")) + ids("3-0")),
    ])


def test_xnack(client):
    for i in range(1, 4):
        client.call("XADD", "s", "%d-0" % i, "f", "v")
    client.call("XGROUP", "CREATE", "s", "g", "0")
    client.call("XREADGROUP", "GROUP", "g", "a", "COUNT", "2", "STREAMS", "s", ">")
    client.call("XCLAIM", "s", "g", "a", "0", "1-0", "RETRYCOUNT", "3", "JUSTID")
    run_table(client, [
        (("XNACK", "s", "g", "silent", "IDS", "1", "1-0"), integer(1)),
        (("XNACK", "s", "g", "FAIL", "IDS", "2", "2-0", "3-0"), integer(1)),
        (("XNACK", "s", "g", "FATAL", "FORCE", "IDS", "2", "3-0", "9-0"), integer(1)),
        (("XPENDING", "s", "g", "-", "+", "10"),
         b"*3\r\n" + b"*4\r\n" + bulk("1-0") + bulk("") + b":-1\r\n:2\r\n" + b"*4\r\n" + bulk("2-0") + bulk("") + b":-1\r\n:1\r\n"
         + b"*4\r\n" + bulk("3-0") + bulk("") + b":-1\r\n:9223372036854775807\r\n"),
        (("XNACK", "s", "g", "FATAL", "RETRYCOUNT", "7", "IDS", "1", "3-0"), integer(1)),
        (("XPENDING", "s", "g", "3-0", "3-0"), b"*1\r\n*4\r\n" + bulk("3-0") + bulk("") + b":-1\r\n:7\r\n"),
        # Handed-back entries look idle for about the time since the epoch.
        (("XAUTOCLAIM", "s", "g", "c", "3600000", "0", "JUSTID"), b"*3\r\n" + bulk("0-0") + ids("1-0", "2-0", "3-0") + EMPTY),
        (("XNACK", "s", "g", "maybe", "IDS", "1", "1-0"), err("ERR mode must be SILENT, FAIL, or FATAL")),
        (("XNACK", "s", "g", "FAIL", "IDS", "2", "1-1"), err("ERR number of IDs doesn't match numids")),
        (("XNACK", "s", "g", "FAIL", "IDS", "0", "1-1"), err("ERR numids must be a positive integer")),
        (("XNACK", "s", "g", "FAIL", "IDS", "2147483648", "1-1"), err("ERR numids must be a positive integer")),
        (("XNACK", "s", "g", "FAIL", "IDS", "1", "1-1", "2-2"), err("ERR Unrecognized XNACK option '2-2'")),
        (("XNACK", "s", "g", "FAIL", "RETRYCOUNT", "1", "FORCE"), err("ERR syntax error, expected IDS keyword")),
        (("XNACK", "s", "g", "FAIL", "RETRYCOUNT", "-1", "IDS", "1", "1-0"), err("ERR Invalid RETRYCOUNT value, must be >= 0")),
        (("XNACK", "s", "g", "FAIL", "IDS", "1", "1-0", "retrycount"), err("ERR Unrecognized XNACK option 'retrycount'")),
        (("XNACK", "s", "g", "FAIL", "IDS", "1", "x"), BAD_ID),
        (("XNACK", "s", "nog", "FAIL", "IDS", "1", "1-0"), err("NOGROUP No such key 's' or consumer group 'nog'")),
        (("XNACK", "none", "g", "FAIL", "IDS", "1", "1-0"), err("NOGROUP No such key 'none' or consumer group 'g'")),
        (("XNACK", "s", "g", "FAIL", "IDS"), err("ERR wrong number of arguments for 'xnack' command")),
    ])


def test_xgroup(client):
    client.call("XADD", "s", "1-0", "f", "v")
    client.call("XADD", "s", "2-0", "f", "v")
    must_exist = err("ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the MKSTREAM option to create an empty stream automatically.")
    run_table(client, [
        (("XGROUP", "CREATE", "none", "g", "$"), must_exist),
        (("XGROUP", "CREATE", "none", "g", "x", "MKSTREAM"), BAD_ID),
        (("EXISTS", "none"), integer(0)),
        (("XGROUP", "CREATE", "new", "g", "$", "MKSTREAM"), OK),
        (("XLEN", "new"), integer(0)),
        (("XGROUP", "create", "s", "g", "$"), OK),
        (("XGROUP", "CREATE", "s", "g", "0"), err("BUSYGROUP Consumer Group name already exists")),
        (("XGROUP", "CREATE", "s", "g2", "0", "ENTRIESREAD", "-2"), err("ERR value for ENTRIESREAD must be positive or -1")),
        (("XGROUP", "CREATE", "s", "g2", "0", "ENTRIESREAD", "x"), NOT_INT),
        (("XGROUP", "create", "s", "g2", "$", "FOO"), err("ERR unknown subcommand or wrong number of arguments for 'create'. Try XGROUP HELP.")),
        (("XGROUP", "CREATE", "s", "g2", "0", "ENTRIESREAD", "1000"), OK),
        (("XGROUP", "SETID", "s", "g", "0", "ENTRIESREAD", "0"), OK),
        (("XGROUP", "SETID", "s", "g", "0", "FOO", "1"), SYNTAX),
        (("XGROUP", "SETID", "s", "g", "0", "ENTRIESREAD"), err("ERR wrong number of arguments for 'xgroup|setid' command")),
        (("XGROUP", "SETID", "none", "g", "x"), must_exist),
        (("XGROUP", "SETID", "s", "nog", "0"), err("NOGROUP No such consumer group 'nog' for key name 's'")),
        (("XGROUP", "SETID", "s", "g", "x"), BAD_ID),
        (("XGROUP", "CREATECONSUMER", "s", "g", "c1"), integer(1)),
        (("XGROUP", "CREATECONSUMER", "s", "g", "c1"), integer(0)),
        (("XGROUP", "CREATECONSUMER", "s", "nog", "c1"), err("NOGROUP No such consumer group 'nog' for key name 's'")),
        (("XREADGROUP", "GROUP", "g", "c1", "STREAMS", "s", ">"), streams(("s", entries(entry("1-0", "f", "v"), entry("2-0", "f", "v"))))),
        (("XGROUP", "DELCONSUMER", "s", "g", "c1"), integer(2)),
        (("XGROUP", "DELCONSUMER", "s", "g", "c1"), integer(0)),
        (("XLEN", "s"), integer(2)),
        (("XPENDING", "s", "g"), b"*4\r\n:0\r\n$-1\r\n$-1\r\n*0\r\n"),
        (("XGROUP", "DESTROY", "s", "g"), integer(1)),
        (("XGROUP", "DESTROY", "s", "g"), integer(0)),
        (("XGROUP", "DESTROY", "none", "g"), must_exist),
        (("XGROUP", "FOO", "s"), err("ERR unknown subcommand 'FOO'. Try XGROUP HELP.")),
        (("XGROUP", "HELP", "x"), err("ERR wrong number of arguments for 'xgroup|help' command")),
        (("XGROUP", "DESTROY", "s"), err("ERR wrong number of arguments for 'xgroup|destroy' command")),
        (("SET", "str", "v"), OK),
        (("XGROUP", "CREATE", "str", "g", "$", "MKSTREAM"), WRONGTYPE),
        (("XGROUP", "DESTROY", "str", "g"), WRONGTYPE),
    ])
    help_ = client.call("XGROUP", "HELP")
    assert len(help_) == 17 and help_[0] == "XGROUP <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"
    assert help_[-2:] == ["HELP", "    Print this help."]


def test_deletion_with_reference_policies(client):
    for i in range(1, 7):
        client.call("XADD", "s", "%d-0" % i, "f", "v")
    client.call("XGROUP", "CREATE", "s", "g", "0")
    client.call("XREADGROUP", "GROUP", "g", "a", "COUNT", "3", "STREAMS", "s", ">")
    run_table(client, [
        (("XDEL", "s", "1-0", "nonsense", "1-0", "9-0"), integer(1)),
        (("XDEL", "none", "1-0"), integer(0)),
        (("XDELEX", "s", "ACKED", "IDS", "2", "2-0", "6-0"), ints(2, 2)),
        (("XDELEX", "s", "IDS", "2", "2-0", "9-9"), ints(1, -1)),
    ])
    # KEEPREF deleted 2-0 and left its pending entry.
    assert pending(client, "s", "g", "2-0", "2-0", "1", "a", "ignored") == [("2-0", "a", "t", 1)]
    run_table(client, [
        (("XDELEX", "s", "DELREF", "IDS", "1", "2-0"), ints(-1)),
        (("XPENDING", "s", "g", "2-0", "2-0"), EMPTY),
        (("XDELEX", "s", "DELREF", "IDS", "1", "3-0"), ints(1)),
        (("XDELEX", "none", "IDS", "2", "1-0", "2-0"), ints(-1, -1)),
        (("XDELEX", "s", "IDS", "0", "1-1"), err("ERR Number of IDs must be a positive integer")),
        (("XDELEX", "s", "IDS", "3", "1-1"), err("ERR The `numids` parameter must match the number of arguments")),
        (("XDELEX", "s", "KEEPREF", "DELREF", "IDS", "1", "1-1"), SYNTAX),
        (("XDELEX", "s", "REF", "IDS", "1", "1-1", "KEEPREF"), SYNTAX),
        (("XDELEX", "s", "KEEPREF", "1-1", "2-2"), SYNTAX),
        (("XDELEX", "s", "IDS", "1", "x"), BAD_ID),
        # XACKDEL: acknowledged and deleted, kept for another group, not pending.
        (("XGROUP", "CREATE", "s", "h", "0"), OK),
        (("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">"), streams(("s", entries(entry("4-0", "f", "v"), entry("5-0", "f", "v"), entry("6-0", "f", "v"))))),
        # Acknowledged in g, kept: group h has not read them (1-0's entry
        # went with XDEL, which left g's pending entry).
        (("XACKDEL", "s", "g", "ACKED", "IDS", "3", "4-0", "1-0", "1-0"), ints(2, 2, -1)),
        (("XACKDEL", "s", "g", "5-0", "6-0"), ints(1, 1)),
        (("XACKDEL", "s", "nog", "IDS", "1", "4-0"), ints(-1)),
        (("XACKDEL", "none", "g", "IDS", "1", "4-0"), ints(-1)),
        (("XRANGE", "s", "-", "+"), entries(entry("4-0", "f", "v"))),
        (("SET", "str", "v"), OK),
        (("XDEL", "str", "1-0"), WRONGTYPE),
        (("XDELEX", "str", "IDS", "1", "1-0"), WRONGTYPE),
    ])


def test_xsetid(client):
    for i in (1, 3, 7):
        client.call("XADD", "s", "%d-0" % i, "f", "v")
    run_table(client, [
        (("XSETID", "s", "5-0"), err("ERR The ID specified in XSETID is smaller than the target stream top item")),
        (("XSETID", "s", "9-0", "ENTRIESADDED", "1"), err("ERR The entries_added specified in XSETID is smaller than the target stream length")),
        (("XSETID", "none", "9-0", "MAXDELETEDID", "10-0"), err("ERR The ID specified in XSETID is smaller than the provided max_deleted_entry_id")),
        (("XSETID", "none", "9-0"), err("ERR no such key")),
        (("XSETID", "s", "9-0", "ENTRIESADDED", "-1"), err("ERR entries_added must be positive")),
        (("XSETID", "s", "9-0", "ENTRIESADDED"), SYNTAX),
        (("XSETID", "s", "x"), BAD_ID),
        (("XSETID", "s", "9-0", "ENTRIESADDED", "10", "MAXDELETEDID", "8-0"), OK),
        (("XSETID", "s", "7-5", "ENTRIESADDED", "3"), err("ERR The ID specified in XSETID is smaller than current max_deleted_entry_id")),
        (("XADD", "s", "9-0", "f", "v"), err("ERR The ID specified in XADD is equal or smaller than the target stream top item")),
        (("XADD", "s", "9-*", "f", "v"), bulk("9-1")),
    ])
    info = client.call("XINFO", "STREAM", "s")
    fields = dict(zip(info[::2], info[1::2]))
    assert fields[b"entries-added"] == 11 and fields[b"max-deleted-entry-id"] == b"8-0"
    assert fields[b"last-generated-id"] == b"9-1"


def test_xinfo_stream_groups_consumers(client):
    for i in range(1, 6):
        client.call("XADD", "s", "%d-0" % i, "f", "v%d" % i)
    client.call("XGROUP", "CREATE", "s", "g", "0")
    client.call("XGROUP", "CREATE", "s", "a", "$")
    client.call("XREADGROUP", "GROUP", "g", "bob", "COUNT", "2", "STREAMS", "s", ">")
    client.call("XGROUP", "CREATECONSUMER", "s", "g", "alice")
    info = client.call_raw("XINFO", "STREAM", "s")
    expect_head = (b"*32\r\n" + bulk("length") + integer(5) + bulk("radix-tree-keys") + integer(1)
                   + bulk("radix-tree-nodes") + integer(2) + bulk("last-generated-id") + bulk("5-0")
                   + bulk("max-deleted-entry-id") + bulk("0-0") + bulk("entries-added") + integer(5)
                   + bulk("recorded-first-entry-id") + bulk("1-0") + bulk("groups") + integer(2)
                   + bulk("idmp-duration") + integer(100) + bulk("idmp-maxsize") + integer(100)
                   + bulk("pids-tracked") + integer(0) + bulk("iids-tracked") + integer(0)
                   + bulk("iids-added") + integer(0) + bulk("iids-duplicates") + integer(0)
                   + bulk("first-entry") + entry("1-0", "f", "v1") + bulk("last-entry") + entry("5-0", "f", "v5"))
    assert info == expect_head
    run_table(client, [
        (("XINFO", "GROUPS", "s"),
         b"*2\r\n*12\r\n" + bulk("name") + bulk("a") + bulk("consumers") + integer(0) + bulk("pending") + integer(0)
         + bulk("last-delivered-id") + bulk("5-0") + bulk("entries-read") + NIL + bulk("lag") + integer(0)
         + b"*12\r\n" + bulk("name") + bulk("g") + bulk("consumers") + integer(2) + bulk("pending") + integer(2)
         + bulk("last-delivered-id") + bulk("2-0") + bulk("entries-read") + integer(2) + bulk("lag") + integer(3)),
        (("XINFO", "GROUPS", "none"), err("ERR no such key")),
        (("XINFO", "CONSUMERS", "s", "nog"), err("NOGROUP No such consumer group")),
        (("XINFO", "CONSUMERS", "none", "g"), err("ERR no such key")),
        (("XINFO", "FOO", "s"), err("ERR unknown subcommand 'FOO'. Try XINFO HELP.")),
        (("XINFO", "HELPX"), err("ERR wrong number of arguments for 'xinfo' command")),
        (("XINFO", "GROUPS", "s", "extra"), err("ERR wrong number of arguments for 'xinfo|groups' command")),
        (("XINFO", "STREAM"), err("ERR wrong number of arguments for 'xinfo|stream' command")),
        (("XINFO", "STREAM", "s", "FULLY"), SYNTAX),
        (("XINFO", "STREAM", "s", "FULL", "COUNT"), SYNTAX),
        (("XINFO", "STREAM", "s", "FULL", "5"), SYNTAX),
        (("XINFO", "STREAM", "s", "FULL", "COUNT", "-1"), NOT_INT),
        (("XINFO", "STREAM", "none", "FULL", "COUNT", "-1"), err("ERR no such key")),
        (("HSET", "h", "f", "v"), integer(1)),
        (("XINFO", "STREAM", "h"), WRONGTYPE),
    ])
    consumers = client.call("XINFO", "CONSUMERS", "s", "g")
    assert [c[:4] for c in consumers] == [[b"name", b"alice", b"pending", 0], [b"name", b"bob", b"pending", 2]]
    assert consumers[0][6:] == [b"inactive", -1] and consumers[1][6] == b"inactive" and consumers[1][7] >= 0
    # A group behind a deletion inside its range has no known lag.
    client.call("XDEL", "s", "4-0")
    groups = client.call("XINFO", "GROUPS", "s")
    assert groups[1][8:] == [b"entries-read", 2, b"lag", None]


def test_xinfo_stream_full(client):
    for i in range(1, 26):
        client.call("XADD", "s", "%d-0" % i, "f", "v")
    client.call("XGROUP", "CREATE", "s", "g", "0")
    client.call("XREADGROUP", "GROUP", "g", "bob", "COUNT", "5", "STREAMS", "s", ">")
    client.call("XCLAIM", "s", "g", "amy", "0", "1-0", "JUSTID")
    client.call("XNACK", "s", "g", "FAIL", "IDS", "1", "2-0")
    client.call("XCLAIM", "s", "g", "bob", "0", "3-0", "TIME", "1099511627776", "JUSTID")

    def full(*extra):
        reply = client.call("XINFO", "STREAM", "s", "FULL", *extra)
        assert len(reply) == 30
        return dict(zip(reply[::2], reply[1::2]))

    assert len(full()[b"entries"]) == 10
    assert len(full("COUNT", "3")[b"entries"]) == 3
    assert len(full("COUNT", "0")[b"entries"]) == 25
    assert len(full("COUNT", "-0")[b"entries"]) == 25
    assert len(full("COUNT", "+3")[b"entries"]) == 3
    f = full("COUNT", "2")
    assert f[b"length"] == 25 and f[b"recorded-first-entry-id"] == b"1-0"
    assert f[b"entries"][0] == [b"1-0", [b"f", b"v"]]
    [group] = f[b"groups"]
    assert len(group) == 16
    g = dict(zip(group[::2], group[1::2]))
    assert g[b"name"] == b"g" and g[b"last-delivered-id"] == b"5-0"
    assert g[b"entries-read"] == 5 and g[b"lag"] == 20
    assert g[b"pel-count"] == 5 and g[b"nacked-count"] == 1
    assert len(g[b"pending"]) == 2
    assert g[b"pending"][0][:2] == [b"1-0", b"amy"]
    assert g[b"pending"][1][:3] == [b"2-0", b"", 0]
    amy, bob = g[b"consumers"]
    assert len(amy) == 10
    a = dict(zip(amy[::2], amy[1::2]))
    b = dict(zip(bob[::2], bob[1::2]))
    assert a[b"name"] == b"amy" and a[b"pel-count"] == 1 and a[b"active-time"] == a[b"seen-time"]
    assert b[b"name"] == b"bob" and b[b"pel-count"] == 3 and len(b[b"pending"]) == 2
    assert b[b"pending"][0] == [b"3-0", 1099511627776, 1]


def test_stream_family_arity(client):
    run_table(client, [
        (("XLEN",), err("ERR wrong number of arguments for 'xlen' command")),
        (("XADD", "s", "*", "f"), err("ERR wrong number of arguments for 'xadd' command")),
        (("XDEL", "s"), err("ERR wrong number of arguments for 'xdel' command")),
        (("XACK", "s", "g"), err("ERR wrong number of arguments for 'xack' command")),
        (("XPENDING", "s"), err("ERR wrong number of arguments for 'xpending' command")),
        (("XAUTOCLAIM", "s", "g", "c", "0"), err("ERR wrong number of arguments for 'xautoclaim' command")),
        (("XIDMPRECORD", "s", "p", "i"), err("ERR wrong number of arguments for 'xidmprecord' command")),
        (("XSETID", "s"), err("ERR wrong number of arguments for 'xsetid' command")),
    ])


def pending_state(c, keys, groups):
    """Every group's pending list: the summary's bytes and the extended
    form's IDs, owners and delivery counts (idle times follow each node's
    clock)."""
    state = {}
    for key in keys:
        for group in groups:
            rows = c.call("XPENDING", key, group, "-", "+", "100")
            state[key, group] = (c.call_raw("XPENDING", key, group),
                                 [(i.decode(), o.decode(), n) for i, o, _idle, n in rows])
    return state


def test_history_reads_after_trims_leave_master_replica_and_log_one_pending_list(launcher):
    """A history read meets pending entries whose stream entries a trim or
    XDEL removed: each shows once as its ID and a null and leaves the
    group's pending list, and what the master sends and logs for the read
    gives its replica and a restart from its log the same lists, with the
    same delivery counts."""
    master = launcher("--aof", "yes", "--appendfsync", "always")
    replica = launcher()
    trims = {"maxlen": ("XTRIM", "maxlen", "MAXLEN", "2"),
             "minid": ("XTRIM", "minid", "MINID", "4"),
             "xdel": ("XDEL", "xdel", "2-0", "4-0")}
    groups = ("g1", "g2")
    with master.connect() as cm, replica.connect() as cr:
        assert cr.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
        eventually(lambda: info_field(cr, "replication", "master_link_status") == "up", "the link is up")
        for key, trim in trims.items():
            for i in range(1, 6):
                cm.call("XADD", key, "%d-0" % i, "f", "v%d" % i)
            for g in groups:
                assert cm.call("XGROUP", "CREATE", key, g, "0") == "OK"
            cm.call("XREADGROUP", "GROUP", "g1", "a", "COUNT", "3", "STREAMS", key, ">")
            cm.call("XREADGROUP", "GROUP", "g1", "b", "STREAMS", key, ">")
            cm.call("XREADGROUP", "GROUP", "g2", "a", "STREAMS", key, ">")
            cm.call(*trim)
            # Twice: the second read finds only what is left, one delivery on.
            for _ in range(2):
                for g, consumer in (("g1", "a"), ("g1", "b"), ("g2", "a")):
                    cm.call("XREADGROUP", "GROUP", g, consumer, "STREAMS", key, "0")

        def gone(id_):
            return b"*2\r\n" + bulk(id_) + NIL
        run_table(cm, [
            # MAXLEN 2 left 4-0 and 5-0: a's three entries went with one read.
            (("XREADGROUP", "GROUP", "g1", "a", "STREAMS", "maxlen", "0"), streams(("maxlen", EMPTY))),
            (("XDEL", "xdel", "5-0"), integer(1)),
            (("XREADGROUP", "GROUP", "g1", "b", "STREAMS", "xdel", "0"), streams(("xdel", entries(gone("5-0"))))),
            (("XREADGROUP", "GROUP", "g1", "b", "STREAMS", "xdel", "0"), streams(("xdel", EMPTY))),
        ])
        assert pending(cm, "maxlen", "g2", "-", "+", "10") == [("4-0", "a", "t", 3), ("5-0", "a", "t", 3)]
        assert pending(cm, "xdel", "g1", "-", "+", "10") == [("1-0", "a", "t", 3), ("3-0", "a", "t", 3)]
        on_master = pending_state(cm, trims, groups)
        assert cm.call("WAIT", "1", "5000") == 1
        assert pending_state(cr, trims, groups) == on_master
    master = launcher.restart(master)
    with master.connect() as cm:
        assert pending_state(cm, trims, groups) == on_master
