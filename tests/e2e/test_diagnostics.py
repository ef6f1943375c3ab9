"""Diagnostics end to end: COMMAND (rows, LIST filters, GETKEYS, DOCS), the slow
log, the latency monitor, MEMORY, HOTKEYS, CLIENT PAUSE ALL, and the
persistence, role and compatibility command fronts."""
import signal
import time

import pytest

import conftest
from resp_client import Error


def err(text):
    return Error(text)


# ---- COMMAND --------------------------------------------------------------

def test_command_count_list_and_info_rows(client):
    assert client.call_raw("COMMAND", "COUNT") == b":369\r\n"
    rows = client.call("COMMAND")
    assert len(rows) == 369
    names = [r[0] for r in rows]
    assert names == sorted(names, key=lambda n: n.upper())
    flags = {}
    for r in rows:
        for f in r[2]:
            flags[f] = flags.get(f, 0) + 1
    assert flags == {"write": 160, "readonly": 130, "fast": 85, "movablekeys": 31, "admin": 21, "blocking": 14,
                     "pubsub": 10}
    listed = client.call("COMMAND", "list")
    assert len(listed) == 524
    assert listed[0] == b"append" and listed[368] == b"latency" and listed[369] == b"acl|cat"
    assert len(client.call("COMMAND", "INFO")) == 369


ROWS = [
    # name, arity, flags, first, last, step, categories
    ("get", 2, ["readonly", "fast"], 1, 1, 1, ["@fast", "@read", "@string"]),
    ("mset", -3, ["write"], 1, -2, 2, ["@slow", "@string", "@write"]),
    ("blpop", -3, ["write", "blocking"], 1, -2, 1, ["@blocking", "@list", "@slow", "@write"]),
    ("xread", -4, ["readonly", "blocking", "movablekeys"], 0, 0, 0, ["@blocking", "@read", "@slow", "@stream"]),
    ("select", 2, ["fast"], 0, 0, 0, ["@connection", "@fast"]),
    ("georadius", -6, ["write", "movablekeys"], 0, 0, 0, ["@geo", "@slow", "@write"]),
    ("memory", -2, ["readonly"], 0, 0, 0, ["@slow"]),
    ("vadd", -2, ["write"], 1, 1, 1, ["@slow", "@vector", "@write"]),
    ("ft.search", -1, [], 0, 0, 0, ["@read", "@search", "@slow"]),
    ("json.mset", -4, ["write"], 1, -3, 3, ["@json", "@slow", "@write"]),
    ("bgsave", -1, ["admin"], 0, 0, 0, ["@admin", "@dangerous", "@slow"]),
]


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_command_info_rows(client, row):
    name, arity, flags, first, last, step, cats = row
    got = client.call("COMMAND", "INFO", name.upper())[0]
    assert got == [name.encode(), arity, flags, first, last, step, cats, [], [], []]


def test_command_info_names_and_nulls(client):
    got = client.call("COMMAND", "INFO", "gEt", "client|kill", "nosuch")
    assert got[0][0] == b"get" and got[1] is None and got[2] is None
    assert client.call_raw("COMMAND", "INFO", "nosuch") == b"*1\r\n$-1\r\n"
    assert client.call("COMMAND", "FOO") == err("ERR unknown subcommand 'FOO'. Try COMMAND HELP.")
    assert client.call("COMMAND", "foo") == err("ERR unknown subcommand 'foo'. Try COMMAND HELP.")
    helped = client.call("COMMAND", "HELP")
    assert len(helped) == 17
    assert helped[0] == "COMMAND <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"


def test_command_list_filters(client):
    strings = client.call("COMMAND", "LIST", "FILTERBY", "ACLCAT", "STRING")
    assert len(strings) == 26 and strings[:3] == [b"append", b"decr", b"decrby"]
    assert client.call("COMMAND", "LIST", "FILTERBY", "aclcat", "nosuch") == []
    search = client.call("COMMAND", "LIST", "FILTERBY", "module", "search")
    assert len(search) == 25 and all(n.startswith(b"ft.") for n in search)
    assert len(client.call("COMMAND", "LIST", "FILTERBY", "pattern", "*")) == 524
    assert client.call("COMMAND", "LIST", "FILTERBY", "pattern", "client|k*") == [b"client|kill"]
    for bad in (("FILTERBY", "pattern"), ("FILTERBY", "nosuch", "x"), ("filter", "pattern", "*")):
        assert client.call("COMMAND", "LIST", *bad) == err("ERR syntax error")


GETKEYS = [
    (("GETKEYS", "GET", "k"), [b"k"]),
    (("GETKEYSANDFLAGS", "get", "k"), [[b"k", ["RO", "access"]]]),
    (("GETKEYSANDFLAGS", "SORT", "k", "BY", "x", "STORE", "d"), [[b"k", ["RO", "access"]], [b"d", ["OW", "update"]]]),
    (("GETKEYSANDFLAGS", "SSUBSCRIBE", "a", "b"), [[b"a", ["not_key"]], [b"b", ["not_key"]]]),
    (("GETKEYS", "ZUNIONSTORE", "d", "2", "a", "b"), [b"d", b"a", b"b"]),
    (("GETKEYS", "MSET", "a", "1", "b"), [b"a", b"b"]),
    (("GETKEYSANDFLAGS", "VADD", "vs", "VALUES", "1", "2", "e"), [[b"vs", [b"write"]]]),
    (("GETKEYS", "JSON.MSET", "k1", "$", "1", "k2", "$", "2"), [b"k1"]),
    (("GETKEYS", "EVAL", "return 1", "0"), []),
    (("GETKEYS", "GET"), err("ERR Invalid number of arguments specified for command")),
    (("GETKEYS", "PING"), err("ERR The command has no key arguments")),
    (("GETKEYS", "CLIENT", "KILL", "x"), err("ERR The command has no key arguments")),
    (("GETKEYS", "FOO", "k"), err("ERR Invalid command specified")),
    (("GETKEYS", "ZUNIONSTORE", "d", "x", "a"), err("ERR Invalid arguments specified for command")),
    (("GETKEYS", "TS.GET", "k"), err("ERR Invalid arguments specified")),
    (("GETKEYS", "FT.SEARCH", "idx", "q"), err("ERR Invalid arguments specified")),
    (("GETKEYS", "VCARD"), err("ERR Invalid arguments specified")),
    # The arity table refuses a GETKEYS without a command line first.
    (("GETKEYS",), err("ERR wrong number of arguments for 'command|getkeys' command")),
]


def test_command_getkeys(client):
    for args, want in GETKEYS:
        assert client.call("COMMAND", *args) == want, args


def test_command_docs(client):
    assert client.call_raw("COMMAND", "DOCS", "get") == (
        b"*2\r\n$3\r\nget\r\n*10\r\n$7\r\nsummary\r\n$34\r\nReturns the string value of a key.\r\n"
        b"$5\r\nsince\r\n$5\r\n1.0.0\r\n$5\r\ngroup\r\n$6\r\nstring\r\n$10\r\ncomplexity\r\n$4\r\nO(1)\r\n"
        b"$9\r\narguments\r\n*1\r\n*8\r\n$4\r\nname\r\n$3\r\nkey\r\n$4\r\ntype\r\n$3\r\nkey\r\n"
        b"$12\r\ndisplay_text\r\n$3\r\nkey\r\n$14\r\nkey_spec_index\r\n:0\r\n")
    assert client.call_raw("COMMAND", "DOCS", "nosuchcommand", "kill") == b"*0\r\n"
    slaves = client.call("COMMAND", "DOCS", "cluster|slaves", "get")
    assert slaves[0] == b"cluster|slaves" and slaves[2] == b"get"
    fields = dict(zip(slaves[1][::2], slaves[1][1::2]))
    assert fields[b"doc_flags"] == ["deprecated"]
    assert fields[b"replaced_by"] == b"`CLUSTER REPLICAS`"
    every = client.call("COMMAND", "DOCS")
    assert len(every) == 2 * 369 and every[0] == b"append"
    acl = dict(zip(every[every.index(b"acl") + 1][::2], every[every.index(b"acl") + 1][1::2]))
    assert len(acl[b"subcommands"]) == 2 * 13


# ---- SLOWLOG --------------------------------------------------------------

def test_slowlog_entries_truncation_and_redaction(client):
    assert client.call_raw("SLOWLOG", "LEN") == b":0\r\n"
    client.call("CLIENT", "SETNAME", "probe")
    client.call("CONFIG", "SET", "slowlog-log-slower-than", "0")
    client.call("SET", "k", "x" * 200)
    client.call("CONFIG", "SET", "masterauth", "hunter2", "maxmemory", "0")
    client.call("MIGRATE", "h", "1", "", "0", "5000", "AUTH2", "user", "pw", "KEYS", "a")
    client.call("RPUSH", "l", *[str(i) for i in range(40)])
    entries = client.call("SLOWLOG", "GET", "-1")
    by_name = {e[3][0]: e for e in reversed(entries)}  # the newest of each name
    ids = [e[0] for e in entries]
    assert ids == sorted(ids, reverse=True)
    long_set = by_name[b"SET"]
    assert long_set[3] == [b"SET", b"k", b"x" * 128 + b"... (72 more bytes)"]
    assert long_set[5] == b"probe" and long_set[6] == 3
    assert long_set[4].startswith(b"127.0.0.1:")
    assert by_name[b"CONFIG"][3] == [b"CONFIG", b"SET", b"masterauth", b"(redacted)", b"maxmemory", b"0"]
    assert by_name[b"MIGRATE"][3][6:] == [b"AUTH2", b"(redacted)", b"(redacted)", b"KEYS", b"a"]
    rpush = by_name[b"RPUSH"]
    assert len(rpush[3]) == 32 and rpush[3][-1] == b"... (11 more arguments)" and rpush[6] == 42
    assert b"hunter2" not in client.call_raw("SLOWLOG", "GET", "-1")


def test_slowlog_limits_reset_and_errors(client):
    client.call("CONFIG", "SET", "slowlog-log-slower-than", "0", "slowlog-max-len", "0")
    client.call("PING")
    assert client.call_raw("SLOWLOG", "LEN") == b":0\r\n"
    client.call("CONFIG", "SET", "slowlog-max-len", "3")
    for _ in range(5):
        client.call("PING")
    assert client.call_raw("SLOWLOG", "LEN") == b":3\r\n"
    first = client.call("SLOWLOG", "GET", "1")[0][0]
    assert first > 3  # the dropped entries took ids too
    client.call("CONFIG", "SET", "slowlog-max-len", "1")
    assert client.call_raw("SLOWLOG", "LEN") == b":1\r\n"
    client.call("CONFIG", "SET", "slowlog-log-slower-than", "-5")
    assert client.call_raw("slowlog", "reset") == b"+OK\r\n"
    client.call("PING")
    assert client.call_raw("SLOWLOG", "GET") == b"*0\r\n"
    assert client.call_raw("SLOWLOG", "GET", "0") == b"*0\r\n"
    stats = client.call("INFO", "stats").decode()
    assert "slowlog_commands_count:" in stats and "slowlog_commands_count:0\r" not in stats
    for args, want in [(("GET", "-2"), "ERR count should be greater than or equal to -1"),
                       (("GET", "x"), "ERR count should be greater than or equal to -1"),
                       (("Foo",), "ERR unknown subcommand 'Foo'. Try SLOWLOG HELP."),
                       ((), "ERR wrong number of arguments for 'slowlog' command")]:
        assert client.call("SLOWLOG", *args) == err(want), args
    assert len(client.call("SLOWLOG", "HELP")) == 12


# ---- LATENCY --------------------------------------------------------------

def test_latency_monitor_records_spikes(client):
    assert client.call_raw("LATENCY", "LATEST") == b"*0\r\n"
    assert client.call("LATENCY", "DOCTOR") == \
        b"I have observed the system for some time and I have no problem to report."
    client.call("CONFIG", "SET", "latency-monitor-threshold", "1")
    client.call("DEBUG", "POPULATE", "200000")
    # A busy machine may add an expire-cycle event; the command's is there.
    latest = [e for e in client.call("LATENCY", "LATEST") if e[0] == b"command"]
    assert len(latest) == 1
    assert latest[0][2] >= 1 and latest[0][3] >= latest[0][2]
    # On a slow machine an earlier command may have crossed 1 ms as well.
    history = client.call("LATENCY", "HISTORY", "command")
    assert history[-1][1] == latest[0][2]
    high = max(h[1] for h in history)
    low = min(h[1] for h in history)
    assert latest[0][3] == high
    graph = client.call("LATENCY", "GRAPH", "command").decode()
    assert graph.startswith(f"command - high {high} ms, low {low} ms")
    assert graph.split("\n")[1] == "-" * 80
    # No more samples from here: on a busy machine the next commands could
    # cross 1 ms themselves.
    client.call("CONFIG", "SET", "latency-monitor-threshold", "0")
    assert client.call_raw("LATENCY", "RESET", "nosuch") == b":0\r\n"
    assert client.call_raw("LATENCY", "RESET", "command", "command") == b":1\r\n"
    assert client.call_raw("LATENCY", "HISTORY", "command") == b"*0\r\n"
    assert client.call("LATENCY", "GRAPH", "command") == err("ERR No samples for event 'command'")


def test_latency_histogram_and_errors(client):
    client.call("SET", "k", "v")
    client.call("CLIENT", "GETNAME")
    client.call("CLIENT", "ID")
    hist = client.call("LATENCY", "HISTOGRAM", "SET", "client")
    names = hist[::2]
    assert names == [b"client|getname", b"client|id", b"set"]
    detail = hist[5]
    assert detail[0] == b"calls" and detail[1] == 1 and detail[2] == b"histogram_usec"
    assert detail[3][1::2][-1] == 1
    assert client.call_raw("LATENCY", "HISTOGRAM", "nosuch") == b"*0\r\n"
    for args, want in [(("GRAPH",), "ERR wrong number of arguments for 'latency|graph' command"),
                       (("HISTORY",), "ERR wrong number of arguments for 'latency|history' command"),
                       (("nope",), "ERR unknown subcommand 'nope'. Try LATENCY HELP."),
                       ((), "ERR wrong number of arguments for 'latency' command")]:
        assert client.call("LATENCY", *args) == err(want), args
    assert len(client.call("latency", "help")) == 17


# ---- MEMORY ---------------------------------------------------------------

def test_memory_usage_estimates_and_errors(client):
    client.call("SET", "abcde", "x" * 10)
    assert client.call_raw("MEMORY", "USAGE", "abcde") == b":48\r\n"
    client.call("SET", "abcde", "x" * 200)
    assert client.call_raw("MEMORY", "USAGE", "abcde") == b":256\r\n"
    client.call("RPUSH", "l" * 24, "aaaa", "bb")
    client.call("RPUSH", "l" * 25, "aaaa", "bb")
    short = client.call("MEMORY", "USAGE", "l" * 24)
    assert short == 144 + 3 * 2
    assert client.call("MEMORY", "USAGE", "l" * 25) == short + 25
    assert client.call("MEMORY", "USAGE", "l" * 24, "SAMPLES", "0") == short
    assert client.call_raw("MEMORY", "USAGE", "missing") == b"$-1\r\n"
    for args, want in [(("USAGE",), "ERR wrong number of arguments for 'memory|usage' command"),
                       (("USAGE", "abcde", "SAMPLES", "-1"), "ERR syntax error"),
                       (("USAGE", "abcde", "SAMPLES", "abc"), "ERR value is not an integer or out of range"),
                       (("USAGE", "abcde", "SAMPLES"), "ERR syntax error"),
                       (("USAGE", "abcde", "COUNT", "1"), "ERR syntax error"),
                       (("FOO",), "ERR unknown subcommand 'FOO'. Try MEMORY HELP."),
                       (("foo",), "ERR unknown subcommand 'foo'. Try MEMORY HELP.")]:
        assert client.call("MEMORY", *args) == err(want), args


def test_memory_stats_doctor_and_the_rest(client):
    stats = client.call("MEMORY", "stats")
    assert len(stats) == 40
    assert stats[::2] == [
        b"used_memory", b"used_memory_human", b"used_memory_rss", b"used_memory_rss_human", b"used_memory_peak",
        b"used_memory_peak_human", b"used_memory_vsize", b"used_memory_vsize_human", b"used_memory_peak_perc",
        b"mem_fragmentation_ratio", b"mem_fragmentation_bytes", b"allocator_frag_ratio", b"allocator_frag_bytes",
        b"allocator_rss_ratio", b"allocator_rss_bytes", b"rss_overhead_ratio", b"rss_overhead_bytes",
        b"active_defrag_running", b"lazyfree_pending_objects", b"lazyfreed_objects"]
    assert int(stats[1]) > 0 and int(stats[5]) > 0
    assert client.call("MEMORY", "DOCTOR").startswith(b"Hi Quill")
    assert client.call_raw("MEMORY", "PURGE") == b"+OK\r\n"
    assert client.call("MEMORY", "MALLOC-STATS") == b"Stats not supported for the current allocator"
    assert len(client.call("MEMORY", "HELP")) == 14


# ---- HOTKEYS --------------------------------------------------------------

def test_hotkeys_start_errors(client):
    cases = [
        ((), "ERR METRICS is required"),
        (("COUNT", "5"), "ERR METRICS is required"),
        (("METRICS", "3", "CPU"), "ERR METRICS count must be 1 or 2"),
        (("METRICS", "2", "CPU"), "ERR syntax error"),
        (("METRICS", "2", "CPU", "CPU"), "ERR METRICS must be CPU and/or NET, each at most once"),
        (("METRICS", "1", "CPU", "METRICS", "1", "CPU"), "ERR METRICS must be CPU and/or NET, each at most once"),
        (("METRICS", "1", "CPU", "COUNT", "0"), "ERR COUNT must be between 1 and 1000"),
        (("METRICS", "1", "CPU", "COUNT", "1001"), "ERR COUNT must be between 1 and 1000"),
        (("METRICS", "1", "CPU", "DURATION", "0"), "ERR DURATION must be a positive number of seconds"),
        (("METRICS", "1", "CPU", "SAMPLE", "-1"), "ERR SAMPLE ratio must be a positive integer"),
        (("METRICS", "1", "NET", "SLOTS", "1", "5"), "ERR SLOTS can only be used in cluster mode"),
        (("METRICS", "1", "CPU", "FOO"), "ERR syntax error"),
    ]
    for args, want in cases:
        assert client.call("HOTKEYS", "START", *args) == err(want), args
    for args, want in [((), "ERR wrong number of arguments for 'hotkeys' command"),
                       (("GET", "x"), "ERR wrong number of arguments for 'hotkeys|get' command"),
                       (("stop", "x"), "ERR wrong number of arguments for 'hotkeys|stop' command"),
                       (("foo",), "ERR unknown subcommand 'FOO'. Try HOTKEYS HELP.")]:
        assert client.call("HOTKEYS", *args) == err(want), args
    assert client.call_raw("HOTKEYS", "GET") == b"$-1\r\n"
    assert len(client.call("HOTKEYS", "HELP")) == 12


def test_hotkeys_session_lifecycle(client):
    assert client.call_raw("HOTKEYS", "START", "METRICS", "2", "cpu", "NET", "COUNT", "1000") == b"+OK\r\n"
    assert client.call("HOTKEYS", "START", "METRICS", "1", "CPU") == err("ERR hotkeys tracking is already in progress")
    client.call("SET", "hot", "v")
    for _ in range(3):
        client.call("GET", "hot")
    client.call("GET", "cold")
    got = client.call("HOTKEYS", "GET")[0]
    fields = dict(zip(got[::2], got[1::2]))
    assert fields[b"tracking-active"] == 1 and fields[b"sample-ratio"] == 1
    assert fields[b"selected-slots"] == [[0, 16383]]
    assert list(fields) == [b"tracking-active", b"sample-ratio", b"selected-slots", b"all-commands-all-slots-us",
                            b"net-bytes-all-commands-all-slots", b"collection-start-time-unix-ms",
                            b"collection-duration-ms", b"total-cpu-time-user-ms", b"total-cpu-time-sys-ms",
                            b"total-net-bytes", b"by-cpu-time-us", b"by-net-bytes"]
    net = fields[b"by-net-bytes"]
    assert net[0] == b"hot" and net[2] == b"cold"
    # SET hot v: (3+16)+(3+16)+(1+16) + 5 bytes of reply; three GETs of 9 bytes each.
    assert net[1] == (19 + 19 + 17 + 5) + 3 * (19 + 19 + 7)
    # HOTKEYS itself is never charged.
    assert fields[b"total-net-bytes"] == net[1] + net[3]
    assert client.call("HOTKEYS", "RESET") == \
        err("ERR hotkeys tracking is active; stop it with HOTKEYS STOP before resetting")
    assert client.call_raw("HOTKEYS", "STOP") == b"+OK\r\n"
    assert client.call_raw("HOTKEYS", "STOP") == b"$-1\r\n"
    assert client.call("HOTKEYS", "GET")[0][1] == 0
    assert client.call_raw("HOTKEYS", "RESET") == b"+OK\r\n"
    assert client.call_raw("HOTKEYS", "GET") == b"$-1\r\n"
    # NET only: no CPU entries; an enormous duration saturates instead of
    # ending the session at once.
    assert client.call_raw("HOTKEYS", "START", "METRICS", "1", "NET", "DURATION", "18446744073709551615") == b"+OK\r\n"
    got = client.call("HOTKEYS", "GET")[0]
    assert got[1] == 1
    assert b"total-cpu-time-user-ms" not in got and b"by-cpu-time-us" not in got
    assert client.call_raw("HOTKEYS", "STOP") == b"+OK\r\n"


# ---- CLIENT PAUSE ALL -----------------------------------------------------

def test_client_pause_all_holds_reads_until_unpause(server):
    with server.connect() as a, server.connect() as b:
        a.call("SET", "k", "v")
        assert a.call_raw("CLIENT", "PAUSE", "100000", "ALL") == b"+OK\r\n"
        b.send("GET", "k")
        b.send("PING")
        assert b.read_available(wait=0.3) == b""
        # A command with a wrong argument count is never held.
        assert a.call_raw("GET") == b"-ERR wrong number of arguments for 'get' command\r\n"
        assert a.call_raw("client", "unpause") == b"+OK\r\n"
        assert b.read_raw() == b"$1\r\nv\r\n"
        assert b.read_raw() == b"+PONG\r\n"


# The requests a connection answers itself (transactions, subscriptions,
# login) meet a pause like the others: all of them under ALL; under WRITE what
# may write, such as a queued SET, and not a queued GET. `before` runs ahead
# of the pause.
@pytest.mark.parametrize("mode, before, sent, reply, held", [
    ("ALL", [], ("MULTI",), b"+OK\r\n", True),
    ("ALL", [], ("WATCH", "k"), b"+OK\r\n", True),
    ("ALL", [], ("UNWATCH",), b"+OK\r\n", True),
    ("ALL", [], ("RESET",), b"+RESET\r\n", True),
    ("ALL", [], ("SUBSCRIBE", "c"), b"*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n", True),
    ("ALL", [("MULTI",)], ("GET", "k"), b"+QUEUED\r\n", True),
    ("ALL", [("MULTI",)], ("EXEC",), b"*0\r\n", True),
    ("WRITE", [("MULTI",)], ("SET", "k", "v"), b"+QUEUED\r\n", True),
    ("WRITE", [("MULTI",)], ("GET", "k"), b"+QUEUED\r\n", False),
    ("WRITE", [], ("MULTI",), b"+OK\r\n", False),
    ("WRITE", [], ("SUBSCRIBE", "c"), b"*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n", False),
])
def test_client_pause_holds_requests_the_connection_answers(server, mode, before, sent, reply, held):
    with server.connect() as a, server.connect() as b:
        for args in before:
            b.call(*args)
        assert a.call_raw("CLIENT", "PAUSE", "100000", mode) == b"+OK\r\n"
        b.send(*sent)
        if held:
            assert b.read_available(wait=0.3) == b""
            assert a.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
        assert b.read_raw() == reply


def test_client_pause_write_then_all_becomes_all(server):
    with server.connect() as a, server.connect() as b:
        assert a.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == b"+OK\r\n"
        assert b.call_raw("GET", "k") == b"$-1\r\n"
        assert a.call_raw("CLIENT", "PAUSE", "10", "ALL") == b"+OK\r\n"
        b.send("GET", "k")
        assert b.read_available(wait=0.3) == b""
        assert a.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
        assert b.read_raw() == b"$-1\r\n"


def blocked_clients(client):
    return int(conftest.info_field(client, "clients", "blocked_clients"))


# Clients a pause held run their commands before a client that arrives after
# CLIENT UNPAUSE: the newcomer's element comes after all of theirs. (A WRITE
# pause, so that INFO can show them held.)
def test_client_pause_lets_held_clients_run_before_newcomers(server):
    held_ids = [str(i).encode() for i in range(5)]
    with server.connect() as a, server.connect() as newcomer:
        held = [server.connect() for _ in held_ids]
        try:
            assert a.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == b"+OK\r\n"
            for c, i in zip(held, held_ids):
                c.send("RPUSH", "l", i)
            conftest.eventually(lambda: blocked_clients(a) == len(held), "every client held")
            assert a.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
            assert newcomer.call_raw("RPUSH", "l", "new") == b":6\r\n"
            assert sorted(c.read() for c in held) == [1, 2, 3, 4, 5]
        finally:
            for c in held:
                c.close()
        got = a.call("LRANGE", "l", "0", "-1")
        assert sorted(got[:5]) == held_ids and got[5] == b"new"
        assert blocked_clients(a) == 0


# A held client whose command then blocks, or that leaves or is killed while
# held, does not keep a newcomer waiting, and is no longer counted as held.
@pytest.mark.parametrize("held_cmd, leaves", [
    (("BLPOP", "q", "0"), None),
    (("RPUSH", "l", "x"), "close"),
    (("RPUSH", "l", "x"), "kill"),
])
def test_client_pause_newcomer_not_kept_by_a_held_client_that_went_on(server, held_cmd, leaves):
    with server.connect() as a, server.connect() as newcomer:
        b = server.connect()
        try:
            idb = b.call("CLIENT", "ID")
            assert a.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == b"+OK\r\n"
            b.send(*held_cmd)
            conftest.eventually(lambda: blocked_clients(a) == 1, "the client held")
            if leaves == "close":
                b.close()
            elif leaves == "kill":
                assert a.call_raw("CLIENT", "KILL", "ID", str(idb)) == b":1\r\n"
            if leaves:
                conftest.eventually(lambda: blocked_clients(a) == 0, "the leaving client no longer held")
            assert a.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
            assert newcomer.call_raw("SET", "k", "v") == b"+OK\r\n"
            if not leaves:
                # BLPOP waits for its key, counted as a blocking wait only.
                conftest.eventually(lambda: blocked_clients(a) == 1, "BLPOP blocking")
                assert newcomer.call_raw("RPUSH", "q", "e") == b":1\r\n"
                assert b.read_raw() == b"*2\r\n$1\r\nq\r\n$1\r\ne\r\n"
        finally:
            b.close()
        assert blocked_clients(a) == 0
        assert a.call_raw("EXISTS", "l") == b":0\r\n"


# ---- Persistence, role and compatibility fronts ---------------------------

def test_persistence_fronts(client):
    assert isinstance(client.call("LASTSAVE"), int)
    assert client.call_raw("SAVE") == b"+OK\r\n"
    assert client.call("BGREWRITEAOF") == err("ERR AOF is not enabled")
    assert client.call("SHUTDOWN", "foo") == \
        err("ERR SHUTDOWN requires NOSAVE, SAVE, NOW, FORCE, or ABORT, not 'FOO'")
    assert client.call_raw("SHUTDOWN", "ABORT") == b"+OK\r\n"
    # NOSAVE and ABORT before the accept loop's next look: the server runs on.
    client.send("SHUTDOWN", "NOSAVE")
    client.send("SHUTDOWN", "ABORT")
    assert client.read_raw() == b"+OK\r\n" and client.read_raw() == b"+OK\r\n"
    time.sleep(0.2)
    assert client.call_raw("PING") == b"+PONG\r\n"


def test_bgsave_shows_in_info(client):
    assert client.call_raw("BGSAVE", "SCHEDULE") == b"+Background saving started\r\n"
    deadline = time.monotonic() + conftest.scaled(5)
    while "rdb_bgsave_in_progress:1" in client.call("INFO", "persistence").decode() and time.monotonic() < deadline:
        time.sleep(0.02)
    text = client.call("INFO", "persistence").decode()
    assert "rdb_last_bgsave_status:ok" in text
    assert "rdb_saves:1" in text


def test_role_and_replicaof(client):
    assert client.call("ROLE") == [b"master", 0, []]
    cases = [
        (("no", "two"), "ERR syntax: REPLICAOF NO ONE"),
        (("host", "70000"), "ERR invalid port"),
        (("host", "-1"), "ERR invalid port"),
        # The arity table answers a wrong count before the command does.
        (("host",), "ERR wrong number of arguments for 'replicaof' command"),
    ]
    for args, want in cases:
        assert client.call("REPLICAOF", *args) == err(want), args
    assert client.call_raw("REPLICAOF", "no", "one") == b"+OK\r\n"
    assert client.call_raw("SLAVEOF", "127.0.0.1", "1") == b"+OK\r\n"
    # Nothing listens on port 1: the replica thread is between "connect"
    # (waiting to retry) and "connecting" (dialling).
    role = client.call("ROLE")
    assert role[:3] == [b"slave", b"127.0.0.1", 1] and role[4] == 0, role
    assert role[3] in (b"connect", b"connecting"), role
    assert client.call("SET", "k", "v") == err("READONLY You can't write against a read only replica.")
    assert client.call_raw("REPLICAOF", "NO", "ONE") == b"+OK\r\n"
    assert client.call("ROLE")[0] == b"master"
    assert client.call_raw("SET", "k", "v") == b"+OK\r\n"


def test_compatibility_answers_and_refusals(client):
    # PSYNC and SYNC hand the connection over to a replica link
    # (test_replication_master.py).
    assert client.call_raw("REPLCONF", "listening-port", "abc") == b"+OK\r\n"
    assert client.call_raw("REPLCONF", "ACK", "100") == b"+OK\r\n"
    modules = client.call("MODULE", "list")
    assert [m[1] for m in modules] == [b"search", b"ReJSON", b"timeseries", b"vectorset"]
    assert len(modules[0]) == 8
    assert client.call("MODULE", "LOADEX", "x") == err(
        "ERR MODULE LOAD, LOADEX and UNLOAD are not supported: Velmor does not load modules. Search, JSON, time "
        "series and vector sets are built in (MODULE LIST).")
    assert len(client.call("MODULE", "HELP")) == 11
    assert client.call("LOLWUT", "VERSION", "5", "1", "2", "x") == err("ERR value is not an integer or out of range")
    assert client.call("LOLWUT", "VERSION", "abc") == err("ERR value is not an integer or out of range")
    logo = client.call("LOLWUT", "VERSION", "6", "1", "2", "x")
    assert logo == client.call("LOLWUT", "abc")
    assert logo.startswith(b"\n\n        ") and logo.endswith(b"\n        Velmor version 1.2.2, bits 64\n\n")
    # Every scripting and function command says only that there is no
    # scripting engine: no build or package that would have one exists.
    refusal = err("ERR this server has no scripting engine: EVAL, SCRIPT, FUNCTION and FCALL are not available")
    for args in (("EVAL", "return 1", "0"), ("EVALSHA", "a" * 40, "0"), ("EVAL_RO", "return 1", "0"),
                 ("EVALSHA_RO", "a" * 40, "0"), ("SCRIPT", "LOAD", "x"), ("FUNCTION", "LIST"),
                 ("FCALL", "f", "0"), ("FCALL_RO", "f", "0")):
        assert client.call(*args) == refusal, args
    assert client.call("FAILOVER").text.startswith("ERR FAILOVER is not supported by Velmor.")


@pytest.mark.parametrize("args, name", [
    (("MEMORY", "STATS", "extra"), "memory|stats"),
    (("MEMORY", "doctor", "extra"), "memory|doctor"),
    (("MODULE",), "module"),
    (("MODULE", "LIST", "extra"), "module|list"),
    (("LATENCY", "HISTORY", "event", "extra"), "latency|history"),
    (("CLIENT", "SETINFO", "lib-name", "x", "extra"), "client|setinfo"),
])
def test_the_argument_count_is_checked_before_the_command_runs(client, args, name):
    # The counts of the command table come first: words the command itself
    # would ignore are refused before it runs, and nothing is changed.
    assert client.call(*args) == err(f"ERR wrong number of arguments for '{name}' command")
    assert b"lib-name=x " not in client.call("CLIENT", "INFO")


# ---- Small faults ---------------------------------------------------------

def test_config_set_duplicate_parameter_text(client):
    assert client.call_raw("CONFIG", "SET", "maxmemory", "1", "MAXMEMORY", "2") == (
        b"-ERR CONFIG SET failed (possibly related to argument 'maxmemory') -" + b" " * 30 +
        b"duplicate parameter\r\n")


def test_stop_signal_while_waiting_for_the_data_directory(server, tmp_path):
    # A second server on the same data directory waits for its lock; a
    # SIGTERM then ends it cleanly instead of killing it with the default action.
    port = conftest.free_port()
    proc, log_path = conftest.start_process(server.dir, ["--port", str(port), "--dir", server.dir], "second.log")
    try:
        deadline = time.monotonic() + conftest.scaled(10)
        while time.monotonic() < deadline:
            with open(log_path, "rb") as f:
                if b"is in use by another process" in f.read():
                    break
            time.sleep(0.05)
        conftest.end_process(proc, log_path, "second server", signal.SIGTERM, 0)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    with open(log_path, "rb") as f:
        assert b"SIGTERM received while waiting for the data directory" in f.read()
    with server.connect() as c:
        assert c.call_raw("PING") == b"+PONG\r\n"


def test_hotkeys_keeps_the_hot_key_among_many_cold_ones(client):
    # COUNT 1 keeps 1024 keys (pruned at 2048): the hot key outlives thousands
    # of keys charged once each.
    assert client.call_raw("HOTKEYS", "START", "METRICS", "1", "NET", "COUNT", "1") == b"+OK\r\n"
    for _ in range(50):
        client.call("GET", "hot")
    for i in range(5000):
        client.send("GET", f"cold:{i}")
    for _ in range(5000):
        client.read_raw()
    got = client.call("HOTKEYS", "GET")[0]
    fields = dict(zip(got[::2], got[1::2]))
    assert fields[b"by-net-bytes"] == [b"hot", 50 * (19 + 19 + 5)]
    assert client.call_raw("HOTKEYS", "STOP") == b"+OK\r\n"
