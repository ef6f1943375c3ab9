"""Time-series commands through the real server, exact RESP2 reply bytes:
series lifecycle, appends under duplicate policies and retention, counters,
compaction rules, single-series reads, label queries, multi-series and joined
ranges, and TS.READ. Each table row is (command words, expected bytes) run in
order on one connection. (RESP3 shapes are pinned by the unit tests until the
server negotiates RESP3.) Last, a compaction's write beside another client's
write of the same destination, on the master, its replica and the log."""
import os
import select
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import holds  # noqa: E402
from conftest import a_free_worker, eventually  # noqa: E402
from replies import NIL, OK, SYNTAX, WRONGTYPE, bulk, err, integer, run_table  # noqa: E402


def arr(*items):
    return b"*%d\r\n" % len(items) + b"".join(items)


def val(text):
    return b"+" + text.encode() + b"\r\n"


def row(t, *values):
    return arr(integer(t), *(val(v) for v in values))


def pair(a, b):
    return arr(bulk(a), bulk(b))


NO_KEY = err("TSDB: the key does not exist")


def test_create_alter_del(client):
    run_table(client, [
        (("ts.create", "s", "LABELS", "a", "1"), OK),
        (("TS.CREATE", "s", "LABELS", "a", "1"), err("TSDB: key already exists")),
        (("SET", "str", "x"), OK),
        (("TS.CREATE", "str"), err("TSDB: key already exists")),
        (("TS.CREATE",), err("ERR wrong number of arguments for 'ts.create' command")),
        (("TS.CREATE", "bad", "CHUNK_SIZE", "47"),
         err("TSDB: CHUNK_SIZE value must be a multiple of 8 in the range [48 .. 1048576]")),
        (("TS.CREATE", "bad", "IGNORE", "1", "1"), err("TSDB: IGNORE is not supported")),
        (("EXISTS", "bad"), integer(0)),
        (("TS.ALTER", "nosuch", "RETENTION", "x"), err("ERR invalid RETENTION value")),
        (("TS.ALTER", "nosuch"), NO_KEY),
        (("TS.ALTER", "str"), WRONGTYPE),
        (("TS.ALTER", "s", "RETENTION", "100", "DUPLICATE_POLICY", "sum", "LABELS", "x", "1", "x", "2"), OK),
        (("TS.QUERYINDEX", "a=1"), arr()),
        (("TS.QUERYINDEX", "x=2"), arr(bulk("s"))),
        (("TYPE", "s"), b"+TSDB-TYPE\r\n"),
        (("TS.MADD", "s", "5", "1", "s", "10", "2", "s", "15", "3"), arr(integer(5), integer(10), integer(15))),
        (("TS.DEL", "s", "10", "5"), integer(0)),
        (("TS.DEL", "s", "*", "10"), err("ERR invalid from-timestamp")),
        (("TS.DEL", "s", "0", "x"), err("ERR invalid to-timestamp")),
        (("TS.DEL", "s", "+5", "+5"), integer(1)),
        (("TS.DEL", "s", "12", "18446744073709551615"), integer(1)),
        (("TS.GET", "s"), arr(integer(10), val("2"))),
        (("TS.DEL", "s", "0", "18446744073709551615"), integer(1)),
        (("TS.GET", "s"), arr()),
        (("TS.DEL", "nosuch", "0", "1"), NO_KEY),
        (("TS.DEL", "s", "1"), err("ERR wrong number of arguments for 'ts.del' command")),
    ])


def test_add_policies_and_madd(client):
    run_table(client, [
        (("TS.ADD", "s", "1000", "3"), integer(1000)),
        (("TS.ADD", "s", "1000", "2", "ON_DUPLICATE", "SUM"), integer(1000)),
        (("TS.RANGE", "s", "-", "+"), arr(row(1000, "5"))),
        (("TS.ADD", "s", "1000", "9", "DUPLICATE_POLICY", "MIN"), integer(1000)),
        (("TS.ADD", "s", "1000", "1"), integer(1000)),
        (("TS.GET", "s"), arr(integer(1000), val("1"))),
        (("TS.ADD", "s", "5", "nan"), integer(5)),
        (("TS.ADD", "s", "5", "1"), integer(5)),
        (("TS.ADD", "s", "5", "nan"), integer(5)),
        (("TS.RANGE", "s", "0", "10"), arr(row(5, "1"))),
        (("TS.ADD", "s", "1", "abc"), err("ERR invalid value")),
        (("TS.ADD", "s", "-1", "2"), err("ERR invalid timestamp")),
        (("TS.ADD", "s", "9223372036854775808", "2"), err("ERR invalid timestamp")),
        (("TS.ADD", "s", "1", "1", "ON_DUPLICATE", "x"), err("ERR invalid DUPLICATE POLICY")),
        (("TS.ADD", "s"), err("ERR wrong number of arguments for 'ts.add' command")),
        (("TS.CREATE", "b", "DUPLICATE_POLICY", "BLOCK"), OK),
        (("TS.ADD", "b", "1", "1"), integer(1)),
        (("TS.ADD", "b", "1", "2"), err("TSDB: Duplicate sample in BLOCK policy")),
        (("TS.ADD", "b", "1", "2", "ON_DUPLICATE", "FIRST"), integer(1)),
        (("TS.GET", "b"), arr(integer(1), val("1"))),
        (("TS.MADD", "s", "1", "1", "nosuch", "1", "1"), arr(integer(1), NO_KEY)),
        (("TS.MADD", "b", "1", "5", "b", "x", "1", "b", "2", "y", "str", "1", "1"),
         arr(err("TSDB: Duplicate sample in BLOCK policy"), err("ERR invalid timestamp"),
             err("ERR invalid value"), NO_KEY)),
        (("TS.MADD", "s", "1", "1", "b"), err("ERR wrong number of arguments for 'ts.madd' command")),
        (("SET", "str", "x"), OK),
        (("TS.ADD", "str", "1", "1"), WRONGTYPE),
        (("TS.MADD", "str", "1", "1"), arr(WRONGTYPE)),
    ])


def test_default_policy_setting(client):
    run_table(client, [
        (("CONFIG", "SET", "ts-duplicate-policy", "block"), OK),
        (("TS.ADD", "d", "1", "1"), integer(1)),
        (("TS.ADD", "d", "1", "2"), err("TSDB: Duplicate sample in BLOCK policy")),
        (("CONFIG", "SET", "ts-duplicate-policy", "last"), OK),
    ])


def test_retention_is_measured_from_the_new_sample(client):
    run_table(client, [
        (("TS.CREATE", "s", "RETENTION", "100"), OK),
        (("TS.ADD", "s", "1000", "1"), integer(1000)),
        (("TS.ADD", "s", "1050", "1"), integer(1050)),
        (("TS.ADD", "s", "1100", "1"), integer(1100)),
        (("TS.ADD", "s", "500", "1"), integer(500)),
        (("TS.RANGE", "s", "-", "+"), arr(row(500, "1"), row(1050, "1"), row(1100, "1"))),
        (("TS.ADD", "s", "1200", "1", "RETENTION", "0"), integer(1200)),
        (("TS.RANGE", "s", "-", "+"), arr(row(1200, "1"))),
    ])


def test_incrby_decrby(client):
    run_table(client, [
        (("TS.INCRBY", "c", "1", "TIMESTAMP", "100", "LABELS", "a", "1", "RETENTION", "1000"), integer(100)),
        (("TS.INCRBY", "c", "1", "TIMESTAMP", "50"),
         err("TSDB: timestamp must be equal to or higher than the maximum existing timestamp")),
        (("TS.INCRBY", "c", "1", "TIMESTAMP", "100"), integer(100)),
        (("TS.DECRBY", "c", "5", "TIMESTAMP", "101", "LABELS", "b", "2"), integer(101)),
        (("TS.INCRBY", "c", "1e3", "TIMESTAMP", "102", "ON_DUPLICATE", "SUM"), integer(102)),
        (("TS.RANGE", "c", "-", "+"), arr(row(100, "2"), row(101, "-3"), row(102, "997"))),
        (("TS.QUERYINDEX", "a=1"), arr(bulk("c"))),
        (("TS.QUERYINDEX", "b=2"), arr()),
        (("TS.INCRBY", "c", "0x10"), err("ERR invalid value")),
        (("TS.INCRBY", "c"), err("ERR wrong number of arguments")),
        (("TS.INCRBY", "c", "1", "IGNORE", "1", "1"), err("TSDB: IGNORE is not supported")),
        (("SET", "str", "x"), OK),
        (("TS.INCRBY", "str", "1"), WRONGTYPE),
        (("TS.CREATE", "blk", "DUPLICATE_POLICY", "BLOCK"), OK),
        (("TS.INCRBY", "blk", "1", "TIMESTAMP", "7"), integer(7)),
        (("TS.INCRBY", "blk", "1", "TIMESTAMP", "7"), integer(7)),
        (("TS.GET", "blk"), arr(integer(7), val("2"))),
    ])


def test_compaction_rule_and_info(client):
    run_table(client, [
        (("TS.CREATE", "src", "LABELS", "k", "v"), OK),
        (("TS.CREATE", "dst"), OK),
        (("TS.CREATERULE", "src", "dst", "AGGREGATION", "avg", "10"), OK),
        (("TS.ADD", "src", "1", "2"), integer(1)),
        (("TS.ADD", "src", "5", "4"), integer(5)),
        (("TS.RANGE", "dst", "-", "+"), arr()),
        (("TS.ADD", "src", "12", "6"), integer(12)),
        (("TS.RANGE", "dst", "-", "+"), arr(row(0, "3"))),
        (("TS.ADD", "src", "7", "6"), integer(7)),
        (("TS.RANGE", "dst", "-", "+"), arr(row(0, "4"))),
        (("TS.GET", "dst", "LATEST"), arr(integer(10), val("6"))),
        (("TS.GET", "dst", "FOO"), SYNTAX),
        (("TS.GET", "nosuch"), NIL),
        (("TS.INFO", "src"), arr(
            bulk("totalSamples"), bulk("4"), bulk("memoryUsage"), bulk("64"),
            bulk("firstTimestamp"), bulk("1"), bulk("lastTimestamp"), bulk("12"),
            bulk("retentionTime"), bulk("0"), bulk("chunkSize"), bulk("4096"),
            bulk("duplicatePolicy"), bulk("last"), bulk("labels"), arr(pair("k", "v")),
            bulk("sourceKey"), NIL, bulk("rules"), arr(arr(bulk("dst"), bulk("10"), bulk("AVG"), bulk("0"))))),
        (("TS.INFO", "dst", "DEBUG"), arr(
            bulk("totalSamples"), bulk("1"), bulk("memoryUsage"), bulk("16"),
            bulk("firstTimestamp"), bulk("0"), bulk("lastTimestamp"), bulk("0"),
            bulk("retentionTime"), bulk("0"), bulk("chunkSize"), bulk("4096"),
            bulk("duplicatePolicy"), bulk("last"), bulk("labels"), arr(),
            bulk("sourceKey"), bulk("src"), bulk("rules"), arr())),
        (("TS.INFO", "nosuch"), NO_KEY),
        # RENAME of the destination moves the rule with it.
        (("RENAME", "dst", "dst2"), OK),
        (("TS.ADD", "src", "25", "1"), integer(25)),
        (("TS.RANGE", "dst2", "-", "+"), arr(row(0, "4"), row(10, "6"))),
        (("TS.DELETERULE", "src", "dst2"), OK),
        (("TS.DELETERULE", "src", "dst2"), err("TSDB: compaction rule does not exist")),
    ])


# Appends to src, whose rule sums 10 ms buckets into dst, after samples at 1
# and 12 (dst holds bucket 0 = 1); what dst holds after each.
@pytest.mark.parametrize("append, dst_after", [
    (("TS.ADD", "src", "15", "1"), arr(row(0, "1"))),  # into the open bucket
    (("TS.ADD", "src", "25", "1"), arr(row(0, "1"), row(10, "1"))),  # closes bucket 10
    (("TS.MADD", "src", "25", "1"), arr(row(0, "1"), row(10, "1"))),
    (("TS.INCRBY", "src", "1", "TIMESTAMP", "25"), arr(row(0, "1"), row(10, "1"))),
    (("TS.ADD", "src", "3", "1"), arr(row(0, "2"))),  # a late sample: bucket 0 again
], ids=["open-bucket", "closing-add", "closing-madd", "closing-incrby", "late-sample"])
def test_a_compactions_write_voids_a_transaction_watching_its_destination(server, client, append, dst_after):
    # The server writes dst on its own, as another client's write would.
    run_table(client, [
        (("TS.CREATE", "src"), OK),
        (("TS.CREATE", "dst"), OK),
        (("TS.CREATERULE", "src", "dst", "AGGREGATION", "sum", "10"), OK),
        (("TS.ADD", "src", "1", "1"), integer(1)),
        (("TS.ADD", "src", "12", "1"), integer(12)),
        (("WATCH", "dst"), OK),
    ])
    with server.connect() as other:
        assert other.call_raw(*append)[:1] in (b":", b"*")
        assert other.call_raw("TS.RANGE", "dst", "-", "+") == dst_after
    written = dst_after != arr(row(0, "1"))
    run_table(client, [
        (("MULTI",), OK),
        (("SET", "t", "done"), b"+QUEUED\r\n"),
        (("EXEC",), b"*-1\r\n" if written else b"*1\r\n+OK\r\n"),
    ])


def test_range_options_and_value_texts(client):
    run_table(client, [
        (("TS.ADD", "s", "1", "2"), integer(1)),
        (("TS.ADD", "s", "12", "6"), integer(12)),
        (("TS.RANGE", "s", "-", "+", "EMPTY", "AGGREGATION", "last", "5"), arr(row(0, "2"), row(5, "2"), row(10, "6"))),
        (("TS.REVRANGE", "s", "-", "+", "COUNT", "1"), arr(row(12, "6"))),
        (("TS.RANGE", "s", "-", "+", "AGGREGATION", "avg,max", "100"), arr(row(0, "4", "6"))),
        (("TS.RANGE", "s", "-", "+", "EMPTY", "AGGREGATION", "avg", "5"), arr(row(0, "2"), row(5, "NaN"), row(10, "6"))),
        (("TS.RANGE", "s", "+", "+"), err("TSDB: wrong fromTimestamp")),
        (("TS.RANGE", "s", "-", "-"), err("TSDB: wrong toTimestamp")),
        (("TS.RANGE", "s", "-", "+", "WITHLABELS"), SYNTAX),
        (("TS.RANGE", "s", "-", "+", "ALIGN", "start", "AGGREGATION", "avg", "5"),
         err("TSDB: start alignment can only be used with explicit start timestamp")),
        (("TS.RANGE", "nosuch", "-", "+"), NO_KEY),
        (("TS.RANGE", "s", "-"), err("ERR wrong number of arguments for TS.RANGE/REVRANGE")),
        (("TS.ADD", "v", "1", "1e21"), integer(1)),
        (("TS.ADD", "v", "2", "-0.0"), integer(2)),
        (("TS.ADD", "v", "3", "0.001"), integer(3)),
        (("TS.ADD", "v", "4", "-inf"), integer(4)),
        (("TS.RANGE", "v", "-", "+"),
         arr(row(1, "1000000000000000000000"), row(2, "-0"), row(3, "0.001"), row(4, "-inf"))),
    ])


def test_label_queries(client):
    run_table(client, [
        (("TS.CREATE", "t1", "LABELS", "a", "1", "region", "east"), OK),
        (("TS.CREATE", "t2", "LABELS", "a", "2", "region", "west"), OK),
        (("TS.CREATE", "t3", "LABELS", "a", "3", "region", "east"), OK),
        (("TS.CREATE", "t4", "LABELS", "b", "1"), OK),
        (("TS.ADD", "t1", "10", "1.5"), integer(10)),
        (("TS.QUERYINDEX", "a=(1,2)"), arr(bulk("t1"), bulk("t2"))),
        (("TS.QUERYINDEX", "a!=(1,2)"), arr(bulk("t3"), bulk("t4"))),
        (("TS.QUERYINDEX", "a="), arr(bulk("t4"))),
        (("TS.QUERYINDEX", "nofilter"), err("ERR FILTER is required for TS.QUERYINDEX")),
        (("TS.MGET", "FOO", "FILTER", "a=3"), arr(arr(bulk("t3"), arr(), arr()))),
        (("TS.MGET", "SELECTED_LABELS", "region", "zz", "a", "FILTER", "a=1"),
         arr(arr(bulk("t1"), arr(pair("region", "east"), pair("a", "1")), arr(integer(10), val("1.5"))))),
        (("TS.MGET", "FILTER", "a=1", "WITHLABELS"), arr(arr(bulk("t1"), arr(), arr(integer(10), val("1.5"))))),
        (("TS.MGET", "WITHLABELS", "FILTER", "x"), err("ERR FILTER is required for TS.MGET")),
        (("TS.QUERYLABELS", "values", "region", "FILTER", "a!="), arr(bulk("east"), bulk("west"))),
        (("TS.QUERYLABELS", "LABELS"), arr(bulk("a"), bulk("b"), bulk("region"))),
        (("TS.QUERYLABELS", "VALUES"), err("TSDB: VALUES requires a label")),
        (("TS.QUERYLABELS", "KEYS"), err("TSDB: expected LABELS or VALUES")),
        (("TS.QUERYLABELS", "LABELS", "t=1"), SYNTAX),
        (("TS.QUERYLABELS", "LABELS", "FILTER"), SYNTAX),
        (("TS.QUERYLABELS", "LABELS", "FILTER", "a=1", "x"), err("TSDB: failed parsing labels")),
        (("TS.QUERYLABELS",), err("ERR wrong number of arguments for 'TS.QUERYLABELS' command")),
        # Deleted and renamed series leave the index; other databases are apart.
        (("DEL", "t2"), integer(1)),
        (("TS.QUERYINDEX", "a=(1,2)"), arr(bulk("t1"))),
        (("RENAME", "t1", "r1"), OK),
        (("TS.QUERYINDEX", "a=1"), arr(bulk("r1"))),
        (("TS.CREATE", "t1", "LABELS", "z", "1"), OK),
        (("TS.QUERYINDEX", "a=1"), arr(bulk("r1"))),
        (("SELECT", "1"), OK),
        (("TS.CREATE", "r1", "LABELS", "a", "1"), OK),
        (("TS.QUERYINDEX", "region=east"), arr()),
        (("MOVE", "r1", "0"), integer(0)),
        (("TS.CREATE", "m", "LABELS", "moved", "yes"), OK),
        (("MOVE", "m", "0"), integer(1)),
        (("TS.QUERYINDEX", "moved=yes"), arr()),
        (("SELECT", "0"), OK),
        (("TS.QUERYINDEX", "moved=yes"), arr(bulk("m"))),
        (("TS.QUERYINDEX", "a=1"), arr(bulk("r1"))),
        (("COPY", "r1", "c1"), integer(1)),
        (("TS.QUERYINDEX", "a=1"), arr(bulk("c1"), bulk("r1"))),
        (("FLUSHDB",), OK),
        (("TS.QUERYINDEX", "a=1"), arr()),
        (("SELECT", "1"), OK),
        (("TS.QUERYINDEX", "a=1"), arr(bulk("r1"))),
    ])


def test_mrange_listing_and_grouping(client):
    run_table(client, [
        (("TS.CREATE", "m1", "LABELS", "g", "x", "n", "1"), OK),
        (("TS.CREATE", "m2", "LABELS", "g", "x", "n", "2"), OK),
        (("TS.CREATE", "m3", "LABELS", "g", "y"), OK),
        (("TS.MADD", "m1", "1", "1", "m1", "2", "2", "m2", "2", "10", "m2", "3", "nan", "m3", "1", "5"),
         arr(*(integer(t) for t in (1, 2, 2, 3, 1)))),
        (("TS.MRANGE", "-", "+", "WITHLABELS", "FILTER", "g=x"), arr(
            arr(bulk("m1"), arr(pair("g", "x"), pair("n", "1")), arr(row(1, "1"), row(2, "2"))),
            arr(bulk("m2"), arr(pair("g", "x"), pair("n", "2")), arr(row(2, "10"), row(3, "NaN"))))),
        (("TS.MREVRANGE", "-", "+", "COUNT", "1", "SELECTED_LABELS", "n", "zz", "FILTER", "g!="), arr(
            arr(bulk("m1"), arr(pair("n", "1"), arr(bulk("zz"), NIL)), arr(row(2, "2"))),
            arr(bulk("m2"), arr(pair("n", "2"), arr(bulk("zz"), NIL)), arr(row(3, "NaN"))),
            arr(bulk("m3"), arr(arr(bulk("n"), NIL), arr(bulk("zz"), NIL)), arr(row(1, "5"))))),
        (("TS.MRANGE", "-", "+", "WITHLABELS", "FILTER", "g!=", "GROUPBY", "g", "REDUCE", "sum"), arr(
            arr(bulk("g=x"), arr(pair("g", "x"), pair("__reducer__", "sum"), pair("__source__", "m1,m2")),
                arr(row(1, "1"), row(2, "12"), row(3, "NaN"))),
            arr(bulk("g=y"), arr(pair("g", "y"), pair("__reducer__", "sum"), pair("__source__", "m3")),
                arr(row(1, "5"))))),
        (("TS.MRANGE", "-", "+", "FILTER", "g=x", "GROUPBY", "g", "REDUCE", "count"), arr(
            arr(bulk("g=x"), arr(), arr(row(1, "1"), row(2, "2"), row(3, "0"))))),
        (("TS.MRANGE", "0", "1", "EXCLUDEEMPTY", "FILTER", "g=x"),
         arr(arr(bulk("m1"), arr(), arr(row(1, "1"))))),
        (("TS.MRANGE", "0", "1", "FILTER", "g=x", "EXCLUDEEMPTY"),
         arr(arr(bulk("m1"), arr(), arr(row(1, "1"))))),
        (("TS.MRANGE", "-", "+", "FILTER", "nomatch=1"), arr()),
        (("TS.MRANGE", "-", "+", "FILTER", "g=x", "WITHLABELS"), err("TSDB: failed parsing labels")),
        (("TS.MRANGE", "-", "+", "FILTER", "g=x", "GROUPBY", "g", "REDUCE", "last"), err("TSDB: failed parsing reducer")),
        (("TS.MRANGE", "-", "+", "FILTER", "g=x", "GROUPBY", "g", "BY", "sum"), SYNTAX),
        (("TS.MRANGE", "-", "+", "FILTER", "g=x", "GROUPBY", "g", "REDUCE", "sum", "EXCLUDEEMPTY"),
         err("TSDB: EXCLUDEEMPTY cannot be used together with GROUPBY")),
        (("TS.MRANGE", "-", "+", "AGGREGATION", "avg,max", "10", "FILTER", "g=x", "GROUPBY", "g", "REDUCE", "sum"),
         err("TSDB: GROUPBY/REDUCE is not permitted when multiple aggregators are specified")),
        (("TS.MRANGE", "-", "+", "SELECTED_LABELS", "FILTER", "g=x"),
         err("TSDB: SELECTED_LABELS one or more arguments are missing")),
        (("TS.MRANGE", "-", "+", "WITHLABELS", "x"), SYNTAX),
        (("TS.MRANGE", "-", "+", "WITHLABELS"), err("ERR wrong number of arguments for TS.MRANGE/MREVRANGE")),
        (("TS.MRANGE", "-", "+", "COUNT", "1", "LATEST"), err("ERR FILTER is required for TS.MRANGE/MREVRANGE")),
    ])


def test_nrange_joins_on_timestamps(client):
    run_table(client, [
        (("TS.MADD", "a", "1", "10"), arr(NO_KEY)),
        (("TS.ADD", "a", "1", "10"), integer(1)),
        (("TS.ADD", "a", "2", "20"), integer(2)),
        (("TS.ADD", "b", "2", "200"), integer(2)),
        (("TS.ADD", "b", "3", "300"), integer(3)),
        (("TS.NRANGE", "2", "a", "b", "-", "+"), arr(
            arr(integer(1), arr(val("10"), val("NaN"))),
            arr(integer(2), arr(val("20"), val("200"))),
            arr(integer(3), arr(val("NaN"), val("300"))))),
        (("TS.NREVRANGE", "2", "a", "b", "-", "+", "COUNT", "1"), arr(arr(integer(3), arr(val("NaN"), val("300"))))),
        (("TS.NRANGE", "2", "a", "b", "-", "+", "AGGREGATION", "avg,max", "sum", "10"),
         arr(arr(integer(0), arr(val("15"), val("20"), val("500"))))),
        (("TS.NRANGE", "2", "a", "a", "-", "+", "AGGREGATION", "avg"),
         err("TSDB: wrong number of aggregators for the number of keys")),
        (("TS.NRANGE", "+2", "a", "a", "-", "+", "COUNT", "1"),
         arr(arr(integer(1), arr(val("10"), val("10"))))),
        (("TS.NRANGE", "0", "a", "-", "+"), err("TSDB: numkeys must be a positive integer")),
        (("TS.NRANGE", "2x", "a", "-", "+"), err("TSDB: numkeys must be a positive integer")),
        (("TS.NRANGE", "3", "a", "b", "-", "+"), err("TSDB: numkeys does not match the number of keys given")),
        (("TS.NRANGE", "1", "a", "-", "+", "WITHLABELS"), SYNTAX),
        (("TS.NRANGE", "2", "a", "nosuch", "-", "+"), NO_KEY),
        (("TS.NREVRANGE", "1", "a", "-"), err("ERR wrong number of arguments for 'TS.NREVRANGE' command")),
    ])


def test_read(client):
    run_table(client, [
        (("TS.READ", "nosuch", "-"), arr()),
        (("TS.ADD", "r", "1", "1"), integer(1)),
        (("TS.ADD", "r", "2", "2"), integer(2)),
        (("TS.ADD", "r", "3", "3"), integer(3)),
        (("TS.READ", "r", "-"), arr(arr(integer(1), val("1")), arr(integer(2), val("2")), arr(integer(3), val("3")))),
        (("TS.READ", "r", "+"), arr(arr(integer(3), val("3")))),
        (("TS.READ", "r", "$"), arr()),
        (("TS.READ", "r", "2", "MAX_COUNT", "1"), arr(arr(integer(2), val("2")))),
        (("TS.READ", "r", "x"), err("TSDB: invalid timestamp")),
        # Nothing newer arrives within the time: the (empty) samples.
        (("TS.READ", "r", "$", "BLOCK", "10", "1"), arr()),
        (("TS.READ", "r", "$", "BLOCK", "0"), err("ERR wrong number of arguments for 'TS.READ' command")),
        (("TS.READ", "r", "$", "BLOCK", "x", "1"), err("TSDB: invalid BLOCK milliseconds")),
        (("TS.READ", "r", "$", "BLOCK", "0", "0"), err("TSDB: min_count must be a positive integer")),
        (("TS.READ", "r", "$", "MAX_COUNT", "0"), err("TSDB: max_count must be a positive integer")),
        (("TS.READ", "r", "$", "MAX_COUNT", "1", "BLOCK", "0", "2"), err("TSDB: min_count cannot be greater than max_count")),
        (("TS.READ", "r", "$", "FOO"), err("ERR wrong number of arguments for 'TS.READ' command")),
        (("SET", "str", "x"), OK),
        (("TS.READ", "str", "x"), WRONGTYPE),
    ])


# How src comes to feed dst: (the commands before the first appends, the
# commands after them).
RULE = ("TS.CREATERULE", "src", "dst", "AGGREGATION", "sum", "10")
FEEDING = {
    "rule before the appends": ([("TS.CREATE", "dst"), RULE], []),
    "rule after the appends": ([("TS.CREATE", "dst")], [RULE]),
    "destination renamed after the appends": ([("TS.CREATE", "old"), RULE[:2] + ("old",) + RULE[3:]],
                                              [("RENAME", "old", "dst")]),
}


@pytest.mark.parametrize("other", [("TS.DEL", "dst", "0", "0"), ("TS.ADD", "dst", "0", "100", "ON_DUPLICATE", "LAST")],
                         ids=["TS.DEL", "TS.ADD"])
@pytest.mark.parametrize("feeding", list(FEEDING))
def test_a_compaction_and_another_write_of_its_destination_keep_one_order(launcher, monkeypatch, other, feeding):
    # An append to src closes bucket 0 and writes it into dst; another client
    # writes the same sample of dst meanwhile. Whichever goes first, the
    # master, its replica and the master's log agree on what dst holds.
    # With the rule made, or its destination renamed, after the first
    # appends, the appending connection's worker learned src's destinations
    # as they were then: the append that compacts must find dst all the same.
    points = ["applied-ts.incrby", "write-keys-refused"]
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", ",".join(points))
    master = launcher("--aof", "--appendfsync", "always")
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    replica = launcher("--replicaof", "127.0.0.1", str(master.port))
    applied, refused = (holds.Releaser(master.dir, p) for p in points)
    try:
        with master.connect() as c, replica.connect() as rc:
            eventually(lambda: b"connected_slaves:1" in c.call("INFO", "replication"), "the replica")
            before, after = FEEDING[feeding]
            for words in [("TS.CREATE", "src")] + before:
                assert c.call(*words) == "OK"
            assert c.call("TS.ADD", "src", "1", "1") == 1
            assert c.call("TS.ADD", "src", "2", "1") == 2
            for words in after:
                assert c.call(*words) == "OK"
            with a_free_worker(master) as b:
                with applied.paused(), refused.paused():
                    c.send("TS.INCRBY", "src", "1", "TIMESTAMP", "10")
                    eventually(lambda: holds.held(master.dir, "applied-ts.incrby"), "the append held once applied")
                    b.send(*other)
                    # The other write either runs now, beside the held
                    # compaction, or waits for its keys.
                    eventually(lambda: select.select([b.sock], [], [], 0)[0] or
                               holds.held(master.dir, "write-keys-refused"), "the other write to run or wait")
                    holds.release(master.dir, "applied-ts.incrby")
                    assert c.read() == 10
                b.read()
            want = c.call("TS.RANGE", "dst", "-", "+")
            offset = c.call("INFO", "replication").split(b"master_repl_offset:")[1].split(b"\r")[0]
            eventually(lambda: rc.call("INFO", "replication").split(b"slave_repl_offset:")[1].split(b"\r")[0] == offset,
                       "the replica to catch up")
            assert rc.call("TS.RANGE", "dst", "-", "+") == want
    finally:
        applied.close()
        refused.close()
    master = launcher.restart(master)
    with master.connect() as c:
        assert c.call("TS.RANGE", "dst", "-", "+") == want
