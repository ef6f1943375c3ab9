"""JSON documents through the real server, exact RESP2 reply bytes: whole-value
writes, reads and their legacy/JSONPath reply shapes, path writes, numbers,
merges, and how JSON keys live among the other commands (TYPE, DEL, EXPIRE,
deadlines kept by in-place writes). Each table row is (command words,
expected bytes) run in order on one connection."""
import time

from replies import NIL, OK, SYNTAX, WRONGTYPE, bulk, err, integer, run_table


def arr(*items):
    return b"*%d\r\n" % len(items) + b"".join(items)


def nested(depth):
    return "[" * depth + "]" * depth


def test_set_get_and_number_text(client):
    run_table(client, [
        (("JSON.SET", "k", "$", nested(127)), OK),
        (("JSON.SET", "k", "$", nested(128)), err("ERR invalid JSON")),
        (("JSON.SET", "k", "$", "1e16"), OK),
        (("JSON.GET", "k"), bulk("1e+16")),
        (("JSON.SET", "k", "$", "-0"), OK),
        (("JSON.GET", "k"), bulk("-0.0")),
        (("JSON.SET", "k", "$", "[0.00001,1e15,1.5e-7,3]"), OK),
        (("JSON.GET", "k"), bulk("[0.00001,1000000000000000.0,1.5e-7,3]")),
        (("JSON.SET", "n", "$", "[0.1]", "FPHA", "FP16"), OK),
        (("JSON.GET", "n"), bulk("[0.099975586]")),
        (("json.set", "n", "$", "[0.1]", "fpha", "bf16"), OK),
        (("JSON.GET", "n"), bulk("[0.100097656]")),
        (("JSON.SET", "n", "$", "[1]", "FPHA"), SYNTAX),
        (("JSON.SET", "n", "$", "1", "NX", "XX"), SYNTAX),
        (("JSON.SET", "a", "$.a", "1"), err("ERR new objects must be created at the root")),
        (("JSON.SET", "a", "$", "1", "XX"), NIL),
        (("JSON.SET", "a", "$", '{"a":{},"s":"é\\n"}', "NX"), OK),
        (("JSON.SET", "a", "$.a.b", "[1,2]"), OK),
        (("JSON.SET", "a", "$.x.y", "1"), NIL),
        (("JSON.SET", "a", ".x.y", "1"), err("ERR path does not exist")),
        (("JSON.GET", "a"), bulk('{"a":{"b":[1,2]},"s":"é\\n"}')),
        (("JSON.GET", "a", "$.a[", ), err("ERR invalid path: expected a selector at position 4")),
        (("JSON.GET", "a", "a==1"), err("ERR invalid path: a legacy path cannot contain an expression")),
        (("JSON.GET", "a", ".nope"), err("ERR Path '.nope' does not exist")),
        (("JSON.GET", "a", "$.nope"), bulk("[]")),
        (("JSON.GET", "a", ".a.b", "$.s"), bulk('{".a.b":[[1,2]],"$.s":["é\\n"]}')),
        (("JSON.GET", "a", "INDENT", "  ", "NEWLINE", "\n", "SPACE", " ", "$.a"),
         bulk('[\n  {\n    "b": [\n      1,\n      2\n    ]\n  }\n]')),
        (("JSON.GET", "missing"), NIL),
        (("JSON.GETX", "a"), err("ERR unknown command 'JSON.GETX', with args beginning with: 'a' ")),
    ])


def test_paths_select_in_order(client):
    run_table(client, [
        (("JSON.SET", "r", "$", "[0,1,2,3,4]"), OK),
        (("JSON.GET", "r", "$[::-1]"), bulk("[4,3,2,1,0]")),
        (("JSON.GET", "r", "$[-2:]"), bulk("[3,4]")),
        (("JSON.GET", "r", "$[?@ > 1 && @ % 2 == 0]"), bulk("[2,4]")),
        (("JSON.GET", "r", "$.length()"), bulk("[5]")),
        (("JSON.GET", "r", "sum($[*]) / count($[*])"), bulk("[2.0]")),
        (("JSON.SET", "d", "$", '{"a":{"a":1},"b":[{"a":2}]}'), OK),
        (("JSON.GET", "d", "$..a"), bulk('[{"a":1},1,2]')),
        (("JSON.GET", "d", "$.a~"), bulk('["a"]')),
        (("JSON.GET", "d", "$.b[?@.a =~ '^[0-9]+$']"), bulk("[]")),
        (("JSON.GET", "d", "$..[?@ == 2]"), bulk("[2]")),
    ])


def test_msets_and_merges_are_all_or_nothing(client):
    run_table(client, [
        (("JSON.MSET", "a", "$", "{}", "b", "$.x", "1"), err("ERR new objects must be created at the root")),
        (("EXISTS", "a", "b"), integer(0)),
        (("JSON.MSET", "a", "$", "{}", "a", "$.x", "1", "b", "$", "[1]"), OK),
        (("JSON.MGET", "a", "b", "nope", "$.x"), arr(bulk("[1]"), bulk("[]"), NIL)),
        (("JSON.MGET", "a", "b", ".x"), arr(bulk("1"), NIL)),
        (("JSON.MSET", "a", "$", "1", "b"), err("ERR wrong number of arguments for 'json.mset' command")),
        (("JSON.MERGE", "z", "$", "null"), OK),
        (("JSON.GET", "z"), bulk("null")),
        (("JSON.TYPE", "z"), bulk("null")),
        (("JSON.MERGE", "z", "$", "null"), OK),
        (("EXISTS", "z"), integer(0)),
        (("JSON.MERGE", "z", "$.a", "1"), err("ERR key does not exist")),
        (("JSON.SET", "m", "$", '{"a":1,"x":2}'), OK),
        (("JSON.MERGE", "m", "$", '{"a":null,"b":{"c":null,"d":1}}'), OK),
        (("JSON.GET", "m"), bulk('{"x":2,"b":{"d":1}}')),
        (("JSON.MERGE", "m", "$.a.b", "1"), err("ERR path does not exist")),
    ])


def test_path_writes(client):
    run_table(client, [
        (("JSON.SET", "c", "$", '{"a":[1],"b":{},"c":5,"d":"x","e":0.0,"f":-2.5}'), OK),
        (("JSON.CLEAR", "c", "$.*"), integer(3)),
        (("JSON.GET", "c"), bulk('{"a":[],"b":{},"c":0,"d":"x","e":0.0,"f":0}')),
        (("JSON.CLEAR", "nope"), integer(0)),
        (("JSON.SET", "t", "$", '{"flag":true,"n":1,"s":"é","arr":[1,2,3]}'), OK),
        (("JSON.TOGGLE", "t", ".flag"), bulk("false")),
        (("JSON.TOGGLE", "t", "$.flag"), arr(integer(1))),
        (("JSON.TOGGLE", "t", ".n"), err("ERR path is not a boolean")),
        (("JSON.TOGGLE", "t", "$.*"), arr(integer(0), NIL, NIL, NIL)),
        (("JSON.STRAPPEND", "t", "$.s", '"de"'), arr(integer(4))),
        (("JSON.STRAPPEND", "t", "$.s", "de"), err("ERR value must be a JSON string")),
        (("JSON.STRLEN", "t", ".s"), integer(4)),
        (("JSON.ARRAPPEND", "t", "$.arr", "4", '"x"'), arr(integer(5))),
        (("JSON.ARRINSERT", "t", ".arr", "-1", "9"), integer(6)),
        (("JSON.ARRINSERT", "t", ".arr", "7", "9"), err("ERR index out of bounds")),
        (("JSON.ARRINDEX", "t", "$.arr", '"x"'), arr(integer(5))),
        (("JSON.ARRPOP", "t", ".arr"), bulk('"x"')),
        (("JSON.ARRPOP", "t", ".arr", "0"), bulk("1")),
        (("JSON.ARRTRIM", "t", "$.arr", "1", "-2"), arr(integer(2))),
        (("JSON.GET", "t", ".arr"), bulk("[3,4]")),
        (("JSON.ARRLEN", "t", "$.*"), arr(NIL, NIL, NIL, integer(2))),
        (("JSON.OBJLEN", "t"), integer(4)),
        (("JSON.OBJKEYS", "t"), arr(bulk("flag"), bulk("n"), bulk("s"), bulk("arr"))),
        (("JSON.RESP", "t", "$.arr"), arr(arr(b"+[\r\n", integer(3), integer(4)))),
        (("JSON.DEL", "t", "$.arr[*]"), integer(2)),
        (("JSON.FORGET", "t", ".n"), integer(1)),
        (("JSON.GET", "t"), bulk('{"flag":false,"s":"éde","arr":[]}')),
        (("JSON.DEL", "t"), integer(1)),
        (("EXISTS", "t"), integer(0)),
        (("JSON.DEL", "t"), integer(0)),
    ])


def test_numbers(client):
    run_table(client, [
        (("JSON.SET", "k", "$", '{"a":1,"b":1.5,"s":"x","big":9223372036854775807}'), OK),
        (("JSON.NUMINCRBY", "k", "$.a", "2"), bulk("[3]")),
        (("JSON.NUMINCRBY", "k", ".a", "2"), bulk("5")),
        (("JSON.NUMINCRBY", "k", "$.b", "1.5"), bulk("[3.0]")),
        (("JSON.NUMMULTBY", "k", "$.*", "2"), err("ERR numeric overflow")),
        (("JSON.GET", "k", "$.a"), bulk("[5]")),
        (("JSON.NUMMULTBY", "k", "$['a','s']", "2"), bulk("[10,null]")),
        (("JSON.NUMINCRBY", "k", ".s", "1"), err("ERR path is not a number")),
        (("JSON.NUMINCRBY", "k", "$.a", '"3"'), err("ERR value must be a number")),
        (("JSON.NUMINCRBY", "nope", "$.a", "3"), NIL),
    ])


def test_json_keys_among_other_commands(client):
    run_table(client, [
        (("JSON.SET", "j", "$", '{"a":1}'), OK),
        (("TYPE", "j"), b"+ReJSON-RL\r\n"),
        (("GET", "j"), WRONGTYPE),
        (("RPUSH", "l", "x"), integer(1)),
        (("JSON.GET", "l"), WRONGTYPE),
        (("JSON.SET", "l", "$", "1"), WRONGTYPE),
        (("JSON.MGET", "l", "j", "$.a"), arr(NIL, bulk("[1]"))),
        (("EXPIRE", "j", "100"), integer(1)),
        (("JSON.SET", "j", "$.b", "2"), OK),
        (("JSON.SET", "j", "$", "3"), OK),
        (("JSON.NUMINCRBY", "j", "$", "1"), bulk("[4]")),
    ])
    ttl = client.call("TTL", "j")
    assert 0 < ttl <= 100
    run_table(client, [
        (("PEXPIRE", "j", "50"), integer(1)),
    ])
    time.sleep(0.2)
    run_table(client, [
        (("JSON.GET", "j"), NIL),
        (("JSON.SET", "j", "$.a", "1"), err("ERR new objects must be created at the root")),
        (("JSON.SET", "j", "$", "1"), OK),
        (("TTL", "j"), integer(-1)),
        (("COPY", "j", "j2"), integer(1)),
        (("JSON.SET", "j2", "$", "2"), OK),
        (("JSON.GET", "j"), bulk("1")),
        (("RENAME", "j2", "j3"), OK),
        (("JSON.GET", "j3"), bulk("2")),
    ])


def test_bad_input_never_hurts_the_server(client):
    # Deep or huge paths and texts are refused with an error reply.
    run_table(client, [
        (("JSON.SET", "k", "$", "[" * 100000), err("ERR invalid JSON")),
        (("JSON.GET", "k", "(" * 100000), err("ERR invalid path: an expression too long or nested too deep at position 64")),
        (("JSON.SET", "k", "$", '{"s":"' + "a" * 10000 + '!"}'), OK),
        (("JSON.GET", "k", "$[?@ =~ '(a+)+$']"), bulk("[]")),
        (("JSON.GET", "k", "$[?@ =~ '(a)\\\\1']"), bulk("[]")),
        (("JSON.DEBUG", "MEMORY", "k", "$.nope"), b"*0\r\n"),
        (("PING",), b"+PONG\r\n"),
    ])


def test_paths_that_multiply_a_small_document_are_refused(client):
    """Each further "..a" over 31 nested "a" members multiplies what a path
    visits and selects: the work a path may do is bounded by the document's
    size, and a path past it is refused at once, reads and writes alike, with
    the document untouched."""
    doc = '{"a":' * 31 + "1" + "}" * 31
    too_many = err("ERR path selects too many values")
    deep = "$" + "..a" * 7
    assert client.call_raw("JSON.SET", "j", "$", doc) == OK
    for cmd in (("JSON.GET", "j", deep), ("JSON.GET", "j", "$", deep), ("JSON.MGET", "j", deep),
                ("JSON.TYPE", "j", deep), ("JSON.DEL", "j", deep), ("JSON.SET", "j", deep, "0"),
                ("JSON.NUMINCRBY", "j", deep, "1")):
        got = client.call_raw(*cmd)
        assert got == too_many, f"{cmd[0]}: {len(got)} bytes: {got[:80]!r}"
    assert client.call_raw("JSON.GET", "j") == bulk(doc)
    # Fewer steps answer in full: 31 choose 3 values, the deepest first.
    reply = client.call("JSON.GET", "j", "$..a..a..a")
    assert reply.count(b"[") == 1 and reply.startswith(b'[{"a":{"a":') and reply.endswith(b",1]")
    assert client.call("JSON.TYPE", "j", "$..a..a..a")[-1] == b"integer"
    assert len(client.call("JSON.TYPE", "j", "$..a..a..a")) == 4495
