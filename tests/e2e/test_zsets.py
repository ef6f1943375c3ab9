"""Sorted-set commands through the real server, exact RESP2 reply bytes: ZADD
flags and INCR, score texts, ranges by rank, score and bytes with LIMIT and
REV, removal by range, algebra with weights and aggregates, pops, random
members and scans. Each table row is (command words, expected bytes) run in
order on one connection. (RESP3 shapes are pinned by the unit tests until the
server negotiates RESP3.)"""
import random

from replies import NIL, NOT_INT, SYNTAX, WRONGTYPE, array, bulk, err, integer, run_table

EMPTY = b"*0\r\n"
NOT_FLOAT = err("ERR value is not a valid float")
NAN = err("ERR resulting score is not a number (NaN)")
BOUND = err("ERR min or max is not a float")
LEXBOUND = err("ERR min or max not valid string range item")


def flat(*items):
    return b"*%d\r\n" % len(items) + b"".join(items)


def test_zadd_flags_conflicts_and_incr(client):
    run_table(client, [
        (("ZADD", "k", "1", "a", "2", "a"), integer(1)),
        (("ZSCORE", "k", "a"), bulk("2")),
        (("ZADD", "k", "CH", "3", "a", "1", "b"), integer(2)),
        (("ZADD", "k", "CH", "3", "a"), integer(0)),
        (("ZADD", "k", "GT", "CH", "1", "a"), integer(0)),
        (("ZADD", "k", "LT", "CH", "1", "a"), integer(1)),
        (("ZADD", "k", "GT", "5", "new"), integer(1)),
        (("ZADD", "missing", "XX", "1", "a"), integer(0)),
        (("EXISTS", "missing"), integer(0)),
        (("ZADD", "k", "NX", "XX", "1", "a"), err("ERR XX and NX options at the same time are not compatible")),
        (("ZADD", "k", "NX", "GT", "1", "a"), err("ERR GT, LT, and/or NX options at the same time are not compatible")),
        (("ZADD", "k", "GT", "LT", "1", "a"), err("ERR GT, LT, and/or NX options at the same time are not compatible")),
        (("ZADD", "k", "nx", "ch"), SYNTAX),
        (("ZADD", "k", "NX", "1"), SYNTAX),
        (("ZADD", "k", "INCR", "1", "a", "2", "b"), err("ERR INCR option supports a single increment-element pair")),
        (("ZADD", "k", "1", "x", "x", "y"), NOT_FLOAT),
        (("ZSCORE", "k", "x"), NIL),
        (("ZADD", "k", b"\xff", "a"), err("ERR flag must be valid UTF-8")),
        (("ZADD", "k", "1", "a", b"\xff", "b"), NOT_FLOAT),
        (("ZADD", "k", "INCR", "NX", "1", "a"), NIL),
        (("ZADD", "k", "incr", "2.5", "a"), bulk("3.5")),
        (("ZADD", "k", "INCR", "0", "a"), bulk("3.5")),
        (("ZADD", "inf", "1", "m", "+inf", "m"), integer(1)),
        (("ZADD", "inf", "INCR", "XX", "-inf", "m"), NAN),
        (("ZINCRBY", "inf", "-inf", "m"), NAN),
        (("ZSCORE", "inf", "m"), bulk("inf")),
        (("ZINCRBY", "z", "2.5", "m"), bulk("2.5")),
        (("ZINCRBY", "z", "x", "m"), NOT_FLOAT),
        (("ZADD", "k", "0x10", "hex"), integer(1)),
        (("ZSCORE", "k", "hex"), bulk("16")),
        (("ZADD", "k", "1e999", "big"), NOT_FLOAT),
        (("SET", "s", "v"), b"+OK\r\n"),
        (("ZADD", "s", "1", "a"), WRONGTYPE),
        (("ZADD", "s", "x", "a"), NOT_FLOAT),
        (("ZINCRBY", "s", "1", "a"), WRONGTYPE),
        (("ZADD", "k"), err("ERR wrong number of arguments for 'zadd' command")),
        (("ZINCRBY", "k", "1"), err("ERR wrong number of arguments for 'zincrby' command")),
    ])


def test_score_texts(client):
    rows = []
    for score, text in [("100000000", "1e+8"), ("2.5e9", "2.5e+9"), ("0.0000001", "1e-7"), ("inf", "inf"),
                        ("-inf", "-inf"), ("99999999", "99999999"), ("-3", "-3"), ("1.5", "1.5"), ("-0", "-0"),
                        ("0.1", "0.1"), ("123456789.5", "123456789.5")]:
        rows.append((("ZADD", "t", score, "m"), integer(0) if rows else integer(1)))
        rows.append((("ZSCORE", "t", "m"), bulk(text)))
    run_table(client, rows)


def test_rank_ranges_rev_and_store(client):
    run_table(client, [
        (("ZADD", "k", "1", "a", "2", "b", "3", "c"), integer(3)),
        (("ZRANGE", "k", "0", "-1"), array(["a", "b", "c"])),
        (("ZRANGE", "k", "-2", "-1"), array(["b", "c"])),
        (("ZRANGE", "k", "0", "-1", "REV"), array(["c", "b", "a"])),
        (("ZRANGE", "k", "-100", "0"), array(["a"])),
        (("ZRANGE", "k", "2", "1"), EMPTY),
        (("ZRANGE", "k", "5", "10"), EMPTY),
        (("ZREVRANGE", "k", "0", "0"), array(["c"])),
        (("ZREVRANGE", "k", "0", "0", "withscores"), array(["c", "3"])),
        (("ZREVRANGE", "k", "0", "0", "FOO"), SYNTAX),
        (("ZRANGE", "k", "0", "-1", "WITHSCORES"), array(["a", "1", "b", "2", "c", "3"])),
        (("ZRANGE", "missing", "0", "99999999999"), EMPTY),
        (("ZRANGE", "k", "0", "1.5"), NOT_INT),
        (("ZRANK", "k", "a"), integer(0)),
        (("ZREVRANK", "k", "a"), integer(2)),
        (("ZRANK", "k", "c", "WITHSCORE"), flat(integer(2), bulk("3"))),
        (("ZRANK", "k", "zz"), NIL),
        (("ZRANK", "k", "zz", "WITHSCORE"), b"*-1\r\n"),
        (("ZRANK", "k", "a", "WITHSCORES"), SYNTAX),
        (("ZRANK", "k", "a", "x", "y"), err("ERR wrong number of arguments for 'zrank' command")),
        (("ZRANGESTORE", "d", "k", "1", "-1"), integer(2)),
        (("ZRANGE", "d", "0", "-1", "WITHSCORES"), array(["b", "2", "c", "3"])),
        (("SET", "str", "v"), b"+OK\r\n"),
        (("ZRANGESTORE", "str", "k", "0", "0"), integer(1)),
        (("TYPE", "str"), b"+zset\r\n"),
        (("SET", "str2", "v"), b"+OK\r\n"),
        (("ZRANGESTORE", "d", "str2", "0", "-1"), WRONGTYPE),
        (("ZRANGE", "d", "0", "-1"), array(["b", "c"])),
        (("ZRANGESTORE", "d", "k", "5", "9"), integer(0)),
        (("EXISTS", "d"), integer(0)),
        (("ZRANGESTORE", "d", "missing", "0", "-1"), integer(0)),
        (("ZRANGE", "str", "0", "-1"), array(["a"])),
        (("GET", "str"), WRONGTYPE),
    ])


def test_score_and_lex_ranges_with_limit(client):
    run_table(client, [
        (("ZADD", "k", "1", "a", "2", "b", "3", "c"), integer(3)),
        (("ZRANGE", "k", "(1", "3", "BYSCORE"), array(["b", "c"])),
        (("ZRANGE", "k", "3", "(1", "BYSCORE", "REV"), array(["c", "b"])),
        (("ZRANGE", "k", "1", "3", "BYSCORE", "REV"), EMPTY),
        (("ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "1", "1"), array(["b"])),
        (("ZRANGEBYSCORE", "k", "(1", "(1"), EMPTY),
        (("ZRANGEBYSCORE", "k", "1", "1"), array(["a"])),
        (("ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "0", "0"), EMPTY),
        (("ZRANGEBYSCORE", "k", "(+inf", "+inf"), EMPTY),
        (("ZRANGEBYSCORE", "k", "-inf", "+inf", "WITHSCORES", "LIMIT", "2", "-1"), array(["c", "3"])),
        (("ZREVRANGEBYSCORE", "k", "+inf", "-inf", "LIMIT", "0", "2"), array(["c", "b"])),
        (("ZRANGEBYSCORE", "missing", "x", "1"), BOUND),
        (("ZRANGEBYSCORE", "k", "1", "3 "), BOUND),
        (("ZADD", "z", "0", "neg", "-0", "pos"), integer(2)),
        (("ZRANGEBYSCORE", "z", "0", "0"), array(["neg", "pos"])),
        (("ZADD", "lex", "1", "b", "2", "a"), integer(2)),
        (("ZRANGEBYLEX", "lex", "-", "+"), array(["b", "a"])),
        (("ZREVRANGEBYLEX", "lex", "+", "-"), array(["a", "b"])),
        (("ZADD", "eq", "0", "b", "0", "aa", "0", "a", "0", "c"), integer(4)),
        (("ZRANGEBYLEX", "eq", "[aa", "(c"), array(["aa", "b"])),
        (("ZRANGEBYLEX", "eq", "-", "+", "LIMIT", "1", "2"), array(["aa", "b"])),
        (("ZRANGE", "eq", "+", "-", "BYLEX", "REV", "LIMIT", "0", "3"), array(["c", "b", "aa"])),
        (("ZRANGEBYLEX", "eq", "a", "+"), LEXBOUND),
        (("ZRANGEBYLEX", "eq", "-", "+", "WITHSCORES"), SYNTAX),
        (("ZLEXCOUNT", "lex", "-", "+"), integer(2)),
        (("ZLEXCOUNT", "missing", "x", "+"), LEXBOUND),
        (("ZCOUNT", "k", "-inf", "+inf"), integer(3)),
        (("ZCOUNT", "k", "(1", "3"), integer(2)),
        (("ZCOUNT", "k", "5", "1"), integer(0)),
        (("ZCOUNT", "k", "1e999", "+inf"), integer(0)),
        (("ZCOUNT", "missing", "0", "x"), BOUND),
    ])


def index_range(ordered, start, stop, rev=False):
    """ZRANGE start stop [REV] over a model list in rank order."""
    n = len(ordered)
    if start < 0:
        start = max(start + n, 0)
    if stop < 0:
        stop += n
    stop = min(stop, n - 1)
    if n == 0 or stop < start:
        return []
    seq = ordered[::-1] if rev else ordered
    return seq[start:stop + 1]


def test_ranks_and_offsets_across_a_large_set(client):
    """Thousands of members span many tree nodes: ranks, index ranges, LIMIT
    offsets both ways, counts and removal by rank, against a model of the
    order (score, then member bytes)."""
    rng = random.Random(7)
    scores = {}
    while len(scores) < 3000:
        scores[b"%x" % rng.randrange(1 << 20)] = rng.randint(1, 40)
    flat_members = sorted({b"%x" % rng.randrange(1 << 16) for _ in range(2500)})

    def load(key, pairs):
        for i in range(0, len(pairs), 500):
            args = ["ZADD", key]
            for member, score in pairs[i:i + 500]:
                args += [str(score), member]
            client.call_raw(*args)

    load("big", list(scores.items()))
    load("flat", [(m, 0) for m in flat_members])

    def model():
        return [m for m, _ in sorted(scores.items(), key=lambda kv: (kv[1], kv[0]))]

    def check_order(ordered):
        n = len(ordered)
        rows = [(("ZCARD", "big"), integer(n))]
        for member in rng.sample(ordered, 40) + [ordered[0], ordered[-1]]:
            r = ordered.index(member)
            rows.append((("ZRANK", "big", member), integer(r)))
            rows.append((("ZREVRANK", "big", member), integer(n - 1 - r)))
            rows.append((("ZRANK", "big", member, "WITHSCORE"), b"*2\r\n" + integer(r) + bulk(str(scores[member]))))
        for start, stop in [(0, 9), (n // 2, n // 2 + 9), (n - 10, -1), (-n // 3, -n // 3 + 5), (1500, 1400),
                            (n - 3, n + 50), (-n - 5, 2)]:
            for rev in (False, True):
                cmd = ("ZRANGE", "big", str(start), str(stop)) + (("REV",) if rev else ())
                rows.append((cmd, array(index_range(ordered, start, stop, rev))))
        for lo, hi, off, cnt in [(5, 30, 0, 10), (5, 30, 700, 10), (1, 40, 2990, 50), (10, 10, 3, -1),
                                 (20, 25, 10000, 5), (3, 38, 1234, 0)]:
            inside = [m for m in ordered if lo <= scores[m] <= hi]
            take = inside[off:] if cnt < 0 else inside[off:off + cnt]
            back = inside[::-1][off:] if cnt < 0 else inside[::-1][off:off + cnt]
            rows.append((("ZRANGEBYSCORE", "big", str(lo), str(hi), "LIMIT", str(off), str(cnt)), array(take)))
            rows.append((("ZREVRANGEBYSCORE", "big", str(hi), str(lo), "LIMIT", str(off), str(cnt)), array(back)))
            rows.append((("ZRANGE", "big", "(%d" % lo, str(hi), "BYSCORE", "LIMIT", str(off), str(cnt)),
                         array([m for m in ordered if lo < scores[m] <= hi][off:][:None if cnt < 0 else cnt])))
            rows.append((("ZCOUNT", "big", str(lo), "(%d" % hi), integer(sum(lo <= scores[m] < hi for m in ordered))))
        # Byte bounds over mixed scores: members pass by bytes, in score order.
        rows.append((("ZLEXCOUNT", "big", "[4", "(a"), integer(sum(b"4" <= m < b"a" for m in ordered))))
        rows.append((("ZRANGEBYLEX", "big", "[4", "(a", "LIMIT", "100", "5"),
                     array([m for m in ordered if b"4" <= m < b"a"][100:105])))
        run_table(client, rows)

    ordered = model()
    check_order(ordered)
    # One score throughout: byte bounds seek, offsets count from them.
    f = flat_members
    rows = []
    for lo, hi in [(b"[3", b"(c"), (b"(3", b"[c"), (b"-", b"[8"), (b"[c", b"+"), (b"[zz", b"+"), (b"[b", b"(b"),
                   (b"(" + f[100], b"[" + f[2000])]:
        def passes(m, lo=lo, hi=hi):
            low = lo == b"-" or (m >= lo[1:] if lo[:1] == b"[" else m > lo[1:])
            high = hi == b"+" or (m <= hi[1:] if hi[:1] == b"[" else m < hi[1:])
            return low and high
        inside = [m for m in f if passes(m)]
        rows.append((("ZLEXCOUNT", "flat", lo, hi), integer(len(inside))))
        rows.append((("ZRANGEBYLEX", "flat", lo, hi, "LIMIT", "7", "20"), array(inside[7:27])))
        rows.append((("ZREVRANGEBYLEX", "flat", hi, lo, "LIMIT", "7", "20"), array(inside[::-1][7:27])))
    rows.append((("ZREMRANGEBYLEX", "flat", b"[" + f[10], b"(" + f[1010]), integer(1000)))
    rows.append((("ZRANGE", "flat", "5", "14"), array(f[5:10] + f[1010:1015])))
    run_table(client, rows)
    # Removal by rank and by score, then every check again.
    run_table(client, [(("ZREMRANGEBYRANK", "big", "1000", "1999"), integer(1000))])
    for m in ordered[1000:2000]:
        del scores[m]
    doomed = [m for m in scores if 10 <= scores[m] < 20]
    run_table(client, [(("ZREMRANGEBYSCORE", "big", "10", "(20"), integer(len(doomed)))])
    for m in doomed:
        del scores[m]
    check_order(model())


def test_removal_by_member_and_range(client):
    run_table(client, [
        (("ZADD", "k", "1", "a", "2", "b", "3", "c"), integer(3)),
        (("ZREM", "k", "a", "a", "zz"), integer(1)),
        (("ZREM", "missing", "a"), integer(0)),
        (("ZREMRANGEBYSCORE", "k", "2", "+inf"), integer(2)),
        (("EXISTS", "k"), integer(0)),
        (("ZADD", "k", "1", "a", "2", "b", "3", "c"), integer(3)),
        (("ZREMRANGEBYLEX", "k", "[a", "[c"), integer(3)),
        (("ZADD", "k", "1", "a", "2", "b", "3", "c"), integer(3)),
        (("ZREMRANGEBYRANK", "k", "5", "10"), integer(0)),
        (("ZREMRANGEBYRANK", "k", "2", "1"), integer(0)),
        # Malformed indexes are refused instead of read as 0, which would
        # delete the lowest member.
        (("ZREMRANGEBYRANK", "k", "x", "y"), NOT_INT),
        (("ZREMRANGEBYRANK", "k", "0", "1.5"), NOT_INT),
        (("ZCARD", "k"), integer(3)),
        # The key is looked at first: missing, or of another kind.
        (("ZREMRANGEBYRANK", "nokey", "x", "y"), integer(0)),
        (("SET", "str", "v"), b"+OK\r\n"),
        (("ZREMRANGEBYRANK", "str", "x", "y"), WRONGTYPE),
        (("ZREMRANGEBYRANK", "k", "-100", "100"), integer(3)),
        (("ZCARD", "k"), integer(0)),
        (("ZADD", "k", "1", "a", "2", "b"), integer(2)),
        (("ZREMRANGEBYRANK", "k", "0", "-1"), integer(2)),
        (("EXISTS", "k"), integer(0)),
        (("SET", "s", "v"), b"+OK\r\n"),
        (("ZREM", "s", "a"), WRONGTYPE),
        (("ZCOUNT", "s", "5", "1"), WRONGTYPE),
        (("ZREMRANGEBYSCORE", "s", "5", "1"), WRONGTYPE),
        (("ZCARD", "s"), WRONGTYPE),
    ])


def test_algebra_weights_and_aggregates(client):
    run_table(client, [
        (("ZADD", "a", "1", "x", "2", "y"), integer(2)),
        (("ZADD", "b", "10", "y", "20", "z"), integer(2)),
        (("ZUNION", "2", "a", "b", "WITHSCORES"), array(["x", "1", "y", "12", "z", "20"])),
        (("ZUNION", "2", "a", "b", "WEIGHTS", "2", "3", "WITHSCORES"), array(["x", "2", "y", "34", "z", "60"])),
        (("ZUNION", "2", "a", "b", "AGGREGATE", "count", "WEIGHTS", "2", "3", "WITHSCORES"),
         array(["x", "2", "z", "3", "y", "5"])),
        (("ZUNION", "2", "a", "b", "Aggregate", "Count", "AGGREGATE", "MIN", "WITHSCORES"),
         array(["x", "1", "y", "2", "z", "20"])),
        (("ZUNION", "2", "a", "b", "aggregate", "max", "withscores"), array(["x", "1", "y", "10", "z", "20"])),
        (("ZINTER", "2", "a", "b", "WITHSCORES"), array(["y", "12"])),
        (("ZINTER", "2", "a", "b", "AGGREGATE", "COUNT", "WITHSCORES"), array(["y", "2"])),
        (("ZINTER", "2", "a", "missing"), EMPTY),
        (("ZDIFF", "2", "a", "b", "WITHSCORES", "withscores"), array(["x", "1"])),
        (("ZDIFF", "2", "missing", "b"), EMPTY),
        (("ZINTERCARD", "2", "a", "b"), integer(1)),
        (("ZINTERCARD", "2", "a", "b", "LIMIT", "0"), integer(1)),
        (("ZINTERCARD", "2", "a", "missing"), integer(0)),
        (("ZINTERCARD", "2", "a", "b", "LIMIT", "-1"), err("ERR LIMIT can't be negative")),
        (("ZINTERCARD", "2", "a", "b", "LIMIT"), SYNTAX),
        (("ZUNION", "0", "a"), err("ERR at least 1 input key is needed for 'zunion' command")),
        (("ZUNION", "-1", "a"), err("ERR at least 1 input key is needed for 'zunion' command")),
        (("ZUNIONSTORE", "d", "0", "a"), err("ERR at least 1 input key is needed for 'zunionstore' command")),
        (("ZUNION", "x", "a"), NOT_INT),
        (("ZUNION", "3", "a", "b"), SYNTAX),
        (("ZUNION", "+2", "a", "b"), array(["x", "y", "z"])),
        (("ZUNION", "2", "a", "b", "WEIGHTS", "1"), err("ERR weight value is not a float")),
        (("ZUNION", "2", "a", "b", "WEIGHTS", "1", "AGGREGATE", "SUM"), err("ERR weight value is not a float")),
        (("ZUNION", "2", "a", "b", "WEIGHTS", "1", "2", "3"), SYNTAX),
        (("ZUNION", "2", "a", "b", "AGGREGATE"), SYNTAX),
        (("ZUNION", "1", "a", "FOO"), SYNTAX),
        (("ZDIFF", "1", "a", "FOO"), SYNTAX),
        (("ZDIFFSTORE", "d", "1", "a", "WITHSCORES"), SYNTAX),
        (("ZUNIONSTORE", "d", "1", "a", "WITHSCORES"), SYNTAX),
    ])


def test_algebra_inputs_and_destinations(client):
    run_table(client, [
        (("ZADD", "a", "1", "x", "2", "y"), integer(2)),
        (("ZADD", "inf", "+inf", "x"), integer(1)),
        (("ZADD", "ninf", "-inf", "x"), integer(1)),
        (("SET", "str", "v"), b"+OK\r\n"),
        (("ZUNION", "2", "a", "inf", "WEIGHTS", "1", "0", "WITHSCORES"), array(["x", "1", "y", "2"])),
        (("ZUNION", "2", "inf", "ninf", "WITHSCORES"), array(["x", "0"])),
        (("ZINTER", "3", "a", "missing", "str"), EMPTY),
        (("ZINTER", "3", "a", "str", "missing"), WRONGTYPE),
        (("ZDIFF", "2", "missing", "str"), WRONGTYPE),
        (("ZUNION", "2", "a", "str"), WRONGTYPE),
        # ZDIFFSTORE reports an input of another kind as ZDIFF does, instead
        # of reading it as empty.
        (("ZDIFFSTORE", "d", "2", "a", "str"), WRONGTYPE),
        (("EXISTS", "d"), integer(0)),
        (("ZDIFFSTORE", "d", "2", "a", "inf"), integer(1)),
        (("ZRANGE", "d", "0", "-1", "WITHSCORES"), array(["y", "2"])),
        (("ZUNIONSTORE", "str", "2", "a", "inf"), integer(2)),
        (("TYPE", "str"), b"+zset\r\n"),
        (("EXPIRE", "d", "100"), integer(1)),
        (("ZINTERSTORE", "d", "2", "a", "a"), integer(2)),
        (("TTL", "d"), integer(-1)),
        (("ZRANGE", "d", "0", "-1", "WITHSCORES"), array(["x", "2", "y", "4"])),
        (("ZINTERSTORE", "d", "2", "a", "missing"), integer(0)),
        (("EXISTS", "d"), integer(0)),
        (("ZUNIONSTORE", "a", "2", "a", "inf", "AGGREGATE", "MAX"), integer(2)),
        (("ZRANGE", "a", "0", "-1", "WITHSCORES"), array(["y", "2", "x", "inf"])),
        (("ZADD", "ties", "1", "b", "1", "a", "1", "ab"), integer(3)),
        (("ZUNION", "1", "ties"), array(["a", "ab", "b"])),
    ])


def test_pops(client):
    run_table(client, [
        (("ZPOPMIN", "missing"), EMPTY),
        (("ZADD", "k", "1", "a", "2", "b", "3", "c", "1", "aa"), integer(4)),
        (("ZPOPMIN", "k", "0"), EMPTY),
        (("ZPOPMIN", "k"), array(["a", "1"])),
        (("ZPOPMAX", "k", "2"), array(["c", "3", "b", "2"])),
        (("ZPOPMIN", "k", "-1"), err("ERR value is out of range, must be positive")),
        (("ZPOPMIN", "k", "x"), NOT_INT),
        (("ZPOPMIN", "k", "1", "2"), err("ERR wrong number of arguments")),
        (("ZPOPMAX", "k", "10"), array(["aa", "1"])),
        (("EXISTS", "k"), integer(0)),
        (("ZADD", "b", "1", "m", "2", "n"), integer(2)),
        (("ZMPOP", "2", "missing", "b", "MAX", "COUNT", "5"),
         b"*2\r\n" + bulk("b") + b"*2\r\n" + array(["n", "2"]) + array(["m", "1"])),
        (("ZMPOP", "2", "missing", "b", "MIN"), b"*-1\r\n"),
        (("SET", "s", "v"), b"+OK\r\n"),
        (("ZADD", "b", "1", "m"), integer(1)),
        (("ZMPOP", "2", "s", "b", "MIN"), WRONGTYPE),
        (("ZMPOP", "0", "b", "MIN"), err("ERR numkeys should be greater than 0")),
        (("ZMPOP", "1", "b", "MIN", "COUNT", "0"), err("ERR count should be greater than 0")),
        (("ZMPOP", "1", "b", "LEFT"), SYNTAX),
        (("ZMPOP", "1", "b", "MIN", "COUNT"), SYNTAX),
        (("ZPOPMIN", "s"), WRONGTYPE),
    ])


def test_random_members(client):
    run_table(client, [
        (("ZRANDMEMBER", "missing"), NIL),
        (("ZRANDMEMBER", "missing", "5"), EMPTY),
        (("ZADD", "one", "1", "m"), integer(1)),
        (("ZRANDMEMBER", "one"), bulk("m")),
        (("ZRANDMEMBER", "one", "-3"), array(["m", "m", "m"])),
        (("ZRANDMEMBER", "one", "-2", "withscores"), array(["m", "1", "m", "1"])),
        (("ZRANDMEMBER", "one", "0"), EMPTY),
        (("ZRANDMEMBER", "one", "1", "SCORES"), SYNTAX),
        (("ZRANDMEMBER", "one", "1", "WITHSCORES", "x"), SYNTAX),
        (("ZRANDMEMBER", "one", "x"), NOT_INT),
        (("ZRANDMEMBER", "one", "-9223372036854775808"), err("ERR value is out of range")),
        (("ZRANDMEMBER", "one", "4611686018427387904", "WITHSCORES"), err("ERR value is out of range")),
        (("ZRANDMEMBER", "one", "4611686018427387904"), array(["m"])),
        # A huge negative count would build a reply beyond any memory: refused.
        (("ZRANDMEMBER", "one", "-9223372036854775807"), err("ERR value is out of range")),
        (("ZRANDMEMBER", "one", "-4611686018427387903", "WITHSCORES"), err("ERR value is out of range")),
    ])
    client.call("ZADD", "three", "1", "a", "2", "b", "3", "c")
    got = client.call("ZRANDMEMBER", "three", "10")
    assert sorted(got) == [b"a", b"b", b"c"]


def test_scans(client):
    run_table(client, [
        (("ZSCAN", "missing", "0"), b"*2\r\n" + bulk("0") + EMPTY),
        (("ZSCAN", "missing", "x"), err("ERR invalid cursor")),
        (("ZADD", "k", "1", "a"), integer(1)),
        (("ZSCAN", "k", "12345"), b"*2\r\n" + bulk("0") + array(["a", "1"])),
        (("ZSCAN", "k", "0", "NOSCORES"), b"*2\r\n" + bulk("0") + array(["a"])),
        (("ZSCAN", "k", "0", "MATCH", "b*"), b"*2\r\n" + bulk("0") + EMPTY),
    ])
    members = {("member-%04d-" % i + "x" * 60).encode() for i in range(1000)}
    args = ["ZADD", "big"]
    for i, m in enumerate(sorted(members)):
        args += [str(i), m]
    assert client.call(*args) == 1000
    seen = []
    cursor = b"0"
    calls = 0
    while True:
        cursor, items = client.call("ZSCAN", "big", cursor, "COUNT", "10")
        seen += items[0::2]
        calls += 1
        if cursor == b"0":
            break
    assert calls > 1
    assert sorted(seen) == sorted(members)
