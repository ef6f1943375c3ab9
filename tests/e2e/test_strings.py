"""String commands through the real server, exact reply bytes: the SET family
and its options, single-key reads and writes, multi-key commands, ranges,
counters, digests and LCS. Each table row is (command words, expected bytes)
run in order on one connection."""
import time

import pytest

from replies import NIL, NOT_INT, OK, SYNTAX, WRONGTYPE, bulk, err, integer, run_table


def test_set_get_and_options(client):
    run_table(client, [
        (("SET", "k", "v"), OK),
        (("GET", "k"), bulk("v")),
        (("GET", "missing"), NIL),
        (("SET", "k", "v", "NX", "XX"), SYNTAX),
        (("SET", "k", "v", "XX", "NX"), SYNTAX),
        (("SET", "k", "w", "NX"), NIL),
        (("SET", "k", "w", "XX", "GET"), bulk("v")),
        (("SET", "k", "v", "EX", "0"), err("ERR invalid expire time in 'set' command")),
        (("SET", "k", "v", "EX", "-5"), err("ERR invalid expire time in 'set' command")),
        (("SET", "k", "v", "EX", "abc"), NOT_INT),
        (("SET", "k", "v", "EX", "9223372036854776"), err("ERR invalid expire time in 'set' command")),
        (("SET", "k", "v", "EX", "10", "PX", "100"), SYNTAX),
        (("SET", "k", "v", "KEEPTTL", "EX", "10"), SYNTAX),
        (("SET", "k", "v", "EX", "10", "KEEPTTL"), SYNTAX),
        (("GET", "k"), bulk("w")),
        (("SET", "k", "v", "IFEQ", "nope"), NIL),
        (("SET", "k", "v", "IFEQ", "w"), OK),
        (("SET", "k", "x", "IFDEQ", "short"), err("ERR must be exactly 16 hexadecimal characters")),
        (("SET", "gone", "v", "PXAT", "1"), OK),
        (("GET", "gone"), NIL),
        (("EXISTS", "k", "k", "gone"), integer(2)),
        (("GET",), err("ERR wrong number of arguments for 'get' command")),
    ])


def test_deadlines_and_getex(client):
    run_table(client, [
        (("SET", "k", "v", "PX", "300"), OK),
        (("SET", "k2", "v", "EX", "100"), OK),
        (("SET", "k2", "w", "KEEPTTL"), OK),
        (("GETEX", "k2", "PERSIST", "EX", "1"), SYNTAX),
        (("GETEX", "missing", "EX", "abc"), NIL),
        (("GETEX", "k2", "EX", "abc"), NOT_INT),
        (("GETEX", "k2", "PXAT", "1"), bulk("w")),
        (("GET", "k2"), NIL),
        (("SETEX", "s", "0", "v"), err("ERR invalid expire time in 'setex' command")),
        (("PSETEX", "s", "200", "v"), OK),
        (("GETDEL", "s"), bulk("v")),
        (("GETDEL", "s"), NIL),
        (("GETSET", "g", "1"), NIL),
        (("GETSET", "g", "2"), bulk("1")),
        (("SETNX", "g", "3"), integer(0)),
        (("SETNX", "h", "3"), integer(1)),
    ])
    time.sleep(0.4)
    assert client.call_raw("GET", "k") == NIL


def test_multi_key_commands(client):
    run_table(client, [
        (("MSET", "a", "1", "b", "2", "a", "3"), OK),
        (("MGET", "a", "b", "c"), b"*3\r\n" + bulk("3") + bulk("2") + NIL),
        (("MSETNX", "a", "9", "z", "9"), integer(0)),
        (("MSETNX", "y", "9", "z", "9"), integer(1)),
        (("MSET", "a"), err("ERR wrong number of arguments for 'mset' command")),
        (("MSETEX", "0", "k", "v"), err("ERR invalid numkeys value")),
        (("MSETEX", "2", "k", "v"), err("ERR wrong number of key-value pairs")),
        (("MSETEX", "1", "k", "v", "NX", "XX"), err("ERR NX and XX options are mutually exclusive")),
        (("MSETEX", "2", "a", "1", "q", "2", "XX"), integer(0)),
        (("MSETEX", "2", "p", "1", "q", "2", "NX", "PX", "100000"), integer(1)),
        (("MGET", "p", "q"), b"*2\r\n" + bulk("1") + bulk("2")),
    ])


def test_ranges_and_edits(client):
    run_table(client, [
        (("APPEND", "k", "Hello"), integer(5)),
        (("APPEND", "k", " World"), integer(11)),
        (("STRLEN", "k"), integer(11)),
        (("GETRANGE", "k", "0", "-1"), bulk("Hello World")),
        (("GETRANGE", "k", "-3", "-1"), bulk("rld")),
        (("GETRANGE", "k", "5", "2"), bulk("")),
        (("GETRANGE", "k", "-1", "-5"), bulk("")),
        (("SET", "abc", "abc"), OK),
        (("GETRANGE", "abc", "-5", "-10"), bulk("")),  # both indexes before the start
        (("SUBSTR", "k", "0", "4"), bulk("Hello")),
        (("GETRANGE", "missing", "a", "1"), NOT_INT),
        (("SETRANGE", "n", "5", "x"), integer(6)),
        (("GET", "n"), bulk(b"\x00" * 5 + b"x")),
        (("SETRANGE", "e", "0", ""), integer(0)),
        (("EXISTS", "e"), integer(0)),
        (("SETRANGE", "k", "-1", "x"), err("ERR offset is out of range")),
        (("SETRANGE", "k", "536870912", "x"),
         err("ERR string exceeds maximum allowed size (proto-max-bulk-len)")),
    ])


def test_counters(client):
    run_table(client, [
        (("INCR", "c"), integer(1)),
        (("INCRBY", "c", "+41"), integer(42)),
        (("DECRBY", "c", "2"), integer(40)),
        (("DECR", "c"), integer(39)),
        (("SET", "c", "9223372036854775807"), OK),
        (("INCR", "c"), err("ERR increment or decrement would overflow")),
        (("SET", "c", "abc"), OK),
        (("INCR", "c"), NOT_INT),
        (("INCRBY", "c", "5.0"), NOT_INT),
        (("SET", "f", "0.1"), OK),
        (("INCRBYFLOAT", "f", "0.2"), bulk("0.30000000000000004")),
        (("INCRBYFLOAT", "f", "inf"), err("ERR increment would produce NaN or Infinity")),
        (("INCRBYFLOAT", "f", "x"), err("ERR value is not a valid float")),
        (("INCRBYFLOAT", "g", "5.0e3"), bulk("5000")),
        (("INCREX", "i", "BYINT", "5", "UBOUND", "3", "SATURATE"), b"*2\r\n" + integer(3) + integer(3)),
        (("INCREX", "i", "BYFLOAT", "0.5"), b"*2\r\n" + bulk("3.5") + bulk("0.5")),
        (("INCREX", "i", "ENX"), err("ERR ENX flag requires an expiration")),
    ])


def test_digest_delex_lcs(client):
    run_table(client, [
        (("SET", "e", ""), OK),
        (("DIGEST", "e"), bulk("2d06800538d394c2")),
        (("DIGEST", "missing"), NIL),
        (("SET", "k", "v", "IFDEQ", "2D06800538D394C2"), NIL),
        (("SET", "e", "v", "IFDEQ", "2D06800538D394C2"), OK),
        (("DELEX", "e", "FOO", "x"), err("ERR Invalid condition. Use IFEQ, IFNE, IFDEQ, or IFDNE")),
        (("DELEX", "e", "IFEQ", "v"), integer(1)),
        (("DELEX", "e"), integer(0)),
        (("MSET", "a", "ohmytext", "b", "mynewtext"), OK),
        (("LCS", "a", "b"), bulk("mytext")),
        (("LCS", "a", "b", "LEN"), integer(6)),
        (("LCS", "a", "b", "IDX", "MINMATCHLEN", "4", "WITHMATCHLEN"),
         b"*4\r\n" + bulk("matches") + b"*1\r\n*3\r\n*2\r\n:4\r\n:7\r\n*2\r\n:5\r\n:8\r\n:4\r\n"
         + bulk("len") + integer(6)),
        (("LCS", "a", "b", "MINMATCHLEN"), err("ERR MINMATCHLEN requires an integer")),
    ])


def test_long_lcs_is_refused_and_server_stays_up(client):
    big = "a" * 100000
    assert client.call_raw("MSET", "x", big, "y", big) == OK
    assert client.call_raw("LCS", "x", "y").startswith(b"-ERR LCS inputs too large")
    # LEN is bounded too: 10^10 cells are refused at once rather than holding the worker.
    assert client.call_raw("LCS", "x", "y", "LEN") == err(
        "ERR LCS inputs too large: the LEN form is limited to 134217728 table cells (use shorter values)")
    small = "b" * 5000
    assert client.call_raw("MSET", "s", small, "t", small) == OK
    assert client.call_raw("LCS", "s", "t", "LEN") == integer(5000)
    assert client.call_raw("PING") == b"+PONG\r\n"


def test_bit_commands(client):
    run_table(client, [
        (("SETBIT", "b", "7", "1"), integer(0)),
        (("SETBIT", "b", "0", "1"), integer(0)),
        (("GET", "b"), bulk(b"\x81")),
        (("GETBIT", "b", "7"), integer(1)),
        (("SETBIT", "b", "4294967296", "1"), err("ERR bit offset is not an integer or out of range")),
        (("SETBIT", "b", "0", "2"), err("ERR bit is not an integer or out of range")),
        # The bit reads as a small number first: leading zeros and "+" are fine.
        (("SETBIT", "b", "1", "+0001"), integer(0)),
        (("SETBIT", "b", "1", "00000000"), integer(1)),
        (("SETBIT", "b", "0", "0256"), err("ERR bit is not an integer or out of range")),
        (("SETBIT", "b", "0", "+"), err("ERR bit is not an integer or out of range")),
        (("BITCOUNT", "b"), integer(2)),
        (("BITCOUNT", "b", "0"), SYNTAX),
        (("BITCOUNT", "b", "0", "0", "BIT"), integer(1)),
        (("BITPOS", "b", "0"), integer(1)),
        (("BITPOS", "b", "2"), err("ERR The bit argument must be 1 or 0.")),
        (("SET", "y", b"\x0f"), OK),
        (("BITOP", "NOT", "r", "y"), integer(1)),
        (("GET", "r"), bulk(b"\xf0")),
        (("BITOP", "NOT", "r", "y", "b"), err("ERR BITOP NOT must be called with a single source key")),
        (("BITOP", "FOO", "r", "y"), err('ERR Don\'t know what to do for "foo"')),
    ])


def test_hyperloglog(client):
    run_table(client, [
        (("PFADD", "h", "a", "b", "c"), integer(1)),
        (("PFADD", "h", "a"), integer(0)),
        (("PFCOUNT", "h"), integer(3)),
        (("PFADD", "g", "c", "d"), integer(1)),
        (("PFCOUNT", "h", "g"), integer(4)),
        (("PFMERGE", "m", "h", "g"), OK),
        (("PFCOUNT", "m"), integer(4)),
        (("SET", "s", "abc"), OK),
        (("PFCOUNT", "s"), err("WRONGTYPE Key is not a valid HyperLogLog string value.")),
        (("SET", "sp", b"HYLL\x01" + b"\x00" * 11), OK),
        (("PFCOUNT", "sp"), err("INVALIDOBJ Corrupted HLL object detected")),
        (("SET", "sp", b"HYLL\x01" + b"\x00" * 11 + b"\x7f\xff"), OK),
        (("PFDEBUG", "DECODE", "sp"), bulk("Z:16384")),
        (("PFADD", "sp", "x"), integer(1)),
        (("PFDEBUG", "ENCODING", "sp"), b"+dense\r\n"),
        (("PFSELFTEST",), OK),
    ])
    assert len(client.call_raw("GET", "h")) == len(bulk(b"x" * 12304))


def test_new_sketches_follow_the_write_format_in_force(client):
    # The fifth header byte tells the formats apart: 1 legacy, 0 redis.
    for fmt, byte in (("redis", b"\x00"), ("LEGACY", b"\x01"), ("Redis", b"\x00")):
        assert client.call_raw("CONFIG", "SET", "hll-write-format", fmt) == OK
        for key, command in ((f"a{fmt}", ("PFADD", f"a{fmt}", "x")), (f"m{fmt}", ("PFMERGE", f"m{fmt}"))):
            client.call_raw(*command)
            assert client.call_raw("GETRANGE", key, "4", "4") == bulk(byte), (fmt, command)


def test_edits_of_big_values_match_a_model(client):
    """Values of 64 KiB and more are rewritten off the shard's lock: every edit
    still lands exactly where a plain rewrite would put it, deadlines kept."""
    big = bytearray(b"abcdefgh" * 20000)  # 160,000 bytes
    client.call("SET", "big", bytes(big), "PX", "100000000")

    def setrange(offset, data):
        end = offset + len(data)
        if end > len(big):
            big.extend(b"\0" * (end - len(big)))
        big[offset:end] = data
        return len(big)

    def setbit(bit, on):
        byte = bit // 8
        if byte >= len(big):
            big.extend(b"\0" * (byte + 1 - len(big)))
        old = big[byte] >> (7 - bit % 8) & 1
        big[byte] = big[byte] | (0x80 >> bit % 8) if on else big[byte] & ~(0x80 >> bit % 8) & 0xFF
        return old

    assert client.call("SETRANGE", "big", "5", "XYZ") == setrange(5, b"XYZ")
    assert client.call("SETRANGE", "big", "170000", "tail") == setrange(170000, b"tail")
    assert client.call("APPEND", "big", "++") == len(big) + 2
    big.extend(b"++")
    assert client.call("SETBIT", "big", "9", "1") == setbit(9, 1)
    assert client.call("SETBIT", "big", str(8 * 180000 + 3), "1") == setbit(8 * 180000 + 3, 1)
    assert client.call("BITFIELD", "big", "SET", "u8", "16", "255") == [big[2]]
    big[2] = 255
    assert client.call("GET", "big") == bytes(big)
    assert 0 < client.call("PTTL", "big") <= 100000000
    assert client.call("BITOP", "NOT", "inverse", "big") == len(big)
    assert client.call("GET", "inverse") == bytes(b ^ 0xFF for b in big)


def test_keepttl_keeps_the_deadline_on_every_set_form(client):
    # Each row writes (the value changes) and keeps the deadline of EX 100.
    assert client.call_raw("SET", "k", "v", "EX", "100") == OK
    for args, reply, value in [
        (("SET", "k", "w", "XX", "KEEPTTL"), OK, "w"),
        (("SET", "k", "x", "GET", "KEEPTTL"), bulk("w"), "x"),
        (("SET", "k", "y", "IFEQ", "x", "KEEPTTL"), OK, "y"),
        (("SET", "k", "z", "IFNE", "nope", "KEEPTTL"), OK, "z"),
        (("SET", "k", "u", "XX", "GET", "KEEPTTL"), bulk("z"), "u"),
        (("SET", "k", "t", "IFDNE", "0123456789abcdef", "KEEPTTL"), OK, "t"),
        (("SET", "k", "s", "KEEPTTL"), OK, "s"),
    ]:
        assert client.call_raw(*args) == reply, args
        assert client.call_raw("GET", "k") == bulk(value), args
        assert 90 < client.call("TTL", "k") <= 100, args
