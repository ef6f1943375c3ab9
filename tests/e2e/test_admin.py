"""Administration commands end to end: INFO sections and figures, FLUSHDB /
FLUSHALL / DBSIZE / TIME, CONFIG RESETSTAT, CLIENT over real connections,
CLIENT PAUSE, DEBUG POPULATE and DEBUG SLEEP."""
import os
import re
import threading
import time

import pytest

import resp_client
from conftest import eventually, scaled, start_server

DEFAULT_HEADERS = ["# Server", "# tls", "# Cluster", "# Keyspace", "# Stats", "# Errorstats", "# CPU",
                   "# Replication", "# Memory", "# Clients", "# Persistence"]
ALL_HEADERS = ["# Server", "# tls", "# Cluster", "# Keyspace", "# Keysizes", "# Stats", "# Errorstats", "# CPU",
               "# Commandstats", "# Latencystats", "# Replication", "# Memory", "# Clients", "# Persistence"]


def info(client, *sections):
    return client.call("INFO", *sections).decode()


def headers(text):
    return [l for l in text.split("\r\n") if l.startswith("# ")]


def fields(text):
    out = {}
    for l in text.split("\r\n"):
        if l and not l.startswith("#") and ":" in l:
            k, v = l.split(":", 1)
            out[k] = v
    return out


def test_info_selects_sections_in_fixed_order(client):
    assert headers(info(client)) == DEFAULT_HEADERS
    assert headers(info(client, "default")) == DEFAULT_HEADERS
    assert headers(info(client, "all")) == ALL_HEADERS
    assert headers(info(client, "everything")) == ALL_HEADERS
    assert headers(info(client, "MEMORY", "cpu")) == ["# CPU", "# Memory"]
    assert headers(info(client, "SERVER", "nosuchsection")) == ["# Server"]
    assert client.call_raw("INFO", "nosuchsection") == b"$0\r\n\r\n"
    # Every section ends with one empty line.
    assert info(client, "cluster") == "# Cluster\r\ncluster_enabled:0\r\n\r\n"


def test_info_server_fields_in_order(client):
    text = info(client, "server")
    names = [l.split(":", 1)[0] for l in text.split("\r\n")[1:] if l]
    assert names == ["redis_version", "redis_git_sha1", "redis_git_dirty", "redis_build_id", "redis_mode",
                     "arch_bits", "velmor_version", "velmor_expired_keys_propagated",
                     "velmor_expired_fields_propagated", "os", "tcp_port", "process_id", "run_id",
                     "uptime_in_seconds", "uptime_in_days", "hz", "configured_hz", "multiplexing_api",
                     "atomicvar_api", "gcc_version", "config_file", "slowlog_log_slower_than", "slowlog_max_len",
                     "executable"]
    f = fields(text)
    assert f["multiplexing_api"] in ("io_uring", "epoll")
    assert f["os"].startswith("Linux ")
    assert re.fullmatch(r"[0-9a-f]{40}", f["run_id"])
    assert fields(info(client, "server"))["run_id"] == f["run_id"]
    assert f["tcp_port"] == str(client.sock.getpeername()[1])


def test_info_leaves_out_the_field_expiry_line_when_the_test_knob_asks(tmp_path):
    # The knob counts as set with an empty value too.
    env = dict(os.environ, VELMOR_TEST_NO_FIELD_EXPIRY_CAPABILITY="")
    srv = start_server(tmp_path, env=env)
    try:
        with srv.connect() as c:
            f = fields(info(c, "server"))
            assert "velmor_expired_fields_propagated" not in f
            assert f["velmor_expired_keys_propagated"] == "1"
    finally:
        assert srv.stop() == 0


def test_keyspace_and_counters_move(client):
    assert "db0:" not in info(client, "keyspace")
    client.call("SET", "k", "v")
    assert info(client, "keyspace") == "# Keyspace\r\ndb0:keys=1,expires=0,avg_ttl=0\r\n\r\n"
    before = fields(info(client, "stats"))
    client.call("GET", "k")
    after = fields(info(client, "stats"))
    assert int(after["total_commands_processed"]) == int(before["total_commands_processed"]) + 2
    assert int(fields(info(client, "memory"))["used_memory"]) > 0
    # The start-up check's own connection may still be closing.
    eventually(lambda: fields(info(client, "clients"))["connected_clients"] == "1", "only this connection counted")


def test_client_buffers_counted_under_their_kind(client):
    # No replica is connected, so every buffered byte (the INFO request itself
    # among them) belongs to a normal client.
    f = fields(info(client, "memory"))
    assert f["mem_clients_slaves"] == "0"
    assert int(f["mem_clients_normal"]) > 0


def test_info_memory_reports_slab_compaction(client):
    # Half the keys deleted leaves the slabs sparse; with the thresholds at
    # their lowest the compaction thread moves the survivors, and INFO shows
    # the objects it moved.
    for name, value in (("activedefrag", "yes"), ("active-defrag-ignore-bytes", "0"),
                        ("active-defrag-threshold-lower", "1")):
        assert client.call("CONFIG", "SET", name, value) == "OK"
    assert client.call("DEBUG", "POPULATE", "50000", "key", "100") == "OK"
    for start in range(0, 50000, 1000):
        client.call("DEL", *[f"key:{i}" for i in range(start + 1, start + 1000, 2)])
    eventually(lambda: fields(info(client, "memory"))["active_defrag_hits"] != "0", "moved objects counted")
    assert fields(info(client, "memory"))["active_defrag_misses"].isdigit()


def test_keyspace_hits_and_misses(client):
    client.call("SET", "k", "v")
    before = fields(info(client, "stats"))
    client.call("GET", "k")
    client.call("GET", "missing")
    after = fields(info(client, "stats"))
    assert int(after["keyspace_hits"]) == int(before["keyspace_hits"]) + 1
    assert int(after["keyspace_misses"]) == int(before["keyspace_misses"]) + 1


def test_expired_keys_counted(client):
    client.call("SET", "e", "v", "PX", "1")
    time.sleep(0.05)
    assert client.call("GET", "e") is None
    assert int(fields(info(client, "stats"))["expired_keys"]) >= 1


def test_commandstats_and_errorstats(client):
    client.call("CONFIG", "RESETSTAT")
    client.call("SET", "a", "1")
    client.call("CONFIG", "GET", "maxmemory")
    assert isinstance(client.call("NOSUCHCMD"), resp_client.Error)
    text = info(client, "commandstats")
    assert re.search(r"cmdstat_set:calls=1,usec=\d+,usec_per_call=\d+\.\d\d,rejected_calls=0,failed_calls=0", text)
    assert "cmdstat_config|get:calls=1" in text
    assert "nosuchcmd" not in text
    err = info(client, "errorstats")
    assert "errorstat_ERR:count=1\r\n" in err


def test_config_resetstat_zeroes_what_it_covers(client):
    client.call("SET", "k", "v")
    client.call("GET", "k")
    assert isinstance(client.call("INCR", "k"), resp_client.Error)
    assert client.call_raw("CONFIG", "RESETSTAT") == b"+OK\r\n"
    f = fields(info(client, "stats"))
    assert f["keyspace_hits"] == "0"
    assert f["total_error_replies"] == "0"
    assert f["total_connections_received"] == "0"
    assert info(client, "errorstats") == "# Errorstats\r\n\r\n"
    # Only INFO itself ran since the reset.
    assert "cmdstat_set" not in info(client, "commandstats")


def test_flush_dbsize_time(client):
    cases = [
        (("FLUSHDB", "LAZY"), b"-ERR syntax error\r\n"),
        (("FLUSHDB", "ASYNC", "SYNC"), b"-ERR syntax error\r\n"),
        (("FLUSHALL", "nope"), b"-ERR syntax error\r\n"),
    ]
    client.call("SET", "a", "1")
    for args, expected in cases:
        assert client.call_raw(*args) == expected
    assert client.call_raw("DBSIZE") == b":1\r\n"
    assert client.call_raw("FLUSHDB", "async") == b"+OK\r\n"
    assert client.call_raw("DBSIZE") == b":0\r\n"
    client.call("SET", "a", "1")
    client.call("SELECT", "1")
    client.call("SET", "b", "1")
    assert client.call_raw("FLUSHDB") == b"+OK\r\n"
    client.call("SELECT", "0")
    assert client.call_raw("DBSIZE") == b":1\r\n"
    client.call("SELECT", "1")
    client.call("SET", "b", "1")
    assert client.call_raw("FLUSHALL", "ASYNC") == b"+OK\r\n"
    assert client.call_raw("DBSIZE") == b":0\r\n"
    client.call("SELECT", "0")
    assert client.call_raw("DBSIZE") == b":0\r\n"
    secs, micros = client.call("TIME")
    assert abs(int(secs) - time.time()) < 5
    assert 0 <= int(micros) < 1000000


def test_flushall_async_frees_in_the_background(client):
    assert client.call_raw("DEBUG", "POPULATE", "5000") == b"+OK\r\n"
    before = int(fields(info(client, "memory"))["lazyfreed_objects"])
    assert client.call_raw("FLUSHALL", "ASYNC") == b"+OK\r\n"
    assert client.call_raw("DBSIZE") == b":0\r\n"
    deadline = time.monotonic() + scaled(5)
    while True:
        f = fields(info(client, "memory"))
        if f["lazyfree_pending_objects"] == "0" and int(f["lazyfreed_objects"]) >= before + 5000:
            break
        assert time.monotonic() < deadline, f
        time.sleep(0.02)


def test_config_front(client):
    assert client.call("CONFIG", "GET", "MAXMEMORY") == [b"maxmemory", b"0"]
    assert client.call("CONFIG", "GET", "port", "port")[0::2] == [b"port"]
    cases = [
        (("CONFIG",), b"-ERR wrong number of arguments for 'config' command\r\n"),
        (("CONFIG", "GET"), b"-ERR wrong number of arguments for 'config|get' command\r\n"),
        (("CONFIG", "SET"), b"-ERR wrong number of arguments for 'config|set' command\r\n"),
        (("CONFIG", "SET", "a", "b", "c"), b"-ERR syntax error\r\n"),
        (("CONFIG", "foo"), b"-ERR unknown subcommand 'foo'. Try CONFIG HELP.\r\n"),
    ]
    for args, expected in cases:
        assert client.call_raw(*args) == expected, args
    assert client.call_raw("CONFIG", "SET", "maxmemory", "1mb") == b"+OK\r\n"
    assert client.call("CONFIG", "GET", "maxmemory") == [b"maxmemory", b"1048576"]
    client.call("CONFIG", "SET", "maxmemory", "0")
    helped = client.call("CONFIG", "HELP")
    assert len(helped) == 11 and helped[-1] == "    Print this help."


def test_client_list_and_info_lines(server):
    with server.connect() as a, server.connect() as b:
        a.call("CLIENT", "SETNAME", "alpha")
        ida = a.call("CLIENT", "ID")
        idb = b.call("CLIENT", "ID")
        line = a.call("CLIENT", "INFO").decode()
        assert line.endswith("\n")
        assert line.startswith(f"id={ida} addr=")
        assert " name=alpha " in line
        # The start-up check's own connection may still be closing.
        def only_ours():
            lines = b.call("CLIENT", "LIST").decode().splitlines()
            return lines if [int(l.split()[0][3:]) for l in lines] == sorted([ida, idb]) else None
        lines = eventually(only_ours, "CLIENT LIST shows just the two connections")
        keys_a = [kv.split("=", 1)[0] for kv in line.split()]
        keys_list = [kv.split("=", 1)[0] for kv in lines[0].split()]
        assert keys_a == keys_list
        only_b = b.call("CLIENT", "LIST", "ID", str(idb)).decode()
        assert only_b.startswith(f"id={idb} ") and only_b.count("\n") == 1
        assert b.call("CLIENT", "GETNAME") is None
        assert a.call("CLIENT", "GETNAME") == b"alpha"


def test_client_errors(client):
    cases = [
        (("CLIENT", "FOO"), b"-ERR unknown subcommand 'FOO'. Try CLIENT HELP.\r\n"),
        (("CLIENT", "SETNAME", "a b"),
         b"-ERR Client names cannot contain spaces, newlines or special characters.\r\n"),
        (("CLIENT", "SETINFO", "LIB-NAME", "a b"),
         b"-ERR lib-name cannot contain spaces, newlines or special characters.\r\n"),
        (("CLIENT", "SETINFO", "FOO", "bar"), b"-ERR Unrecognized option 'FOO'\r\n"),
        (("CLIENT", "SETINFO", "lib-ver", "1.0"), b"+OK\r\n"),
        (("CLIENT", "KILL", "127.0.0.1:1"), b"-ERR No such client\r\n"),
        (("CLIENT", "KILL", "ID", "1", "2", "3"), b"-ERR syntax error\r\n"),
        (("CLIENT", "LIST", "ID", "0"), b"-ERR client-id should be greater than 0\r\n"),
        (("CLIENT", "LIST", "TYPE", "primary"), b"-ERR Unknown client type 'primary'\r\n"),
        (("CLIENT", "KILL", "MAXAGE", "0"), b"-ERR maxage should be greater than 0\r\n"),
        (("CLIENT", "KILL", "MAXAGE", "x"), b"-ERR value is not an integer or out of range\r\n"),
        (("CLIENT", "KILL", "USER", "nobody"), b"-ERR No such user 'nobody'\r\n"),
        (("CLIENT", "LIST", "TYPE", "normal", "SKIPME", "maybe"), b"-ERR syntax error\r\n"),
        (("CLIENT", "PAUSE", "-1"), b"-ERR timeout is negative\r\n"),
        (("CLIENT", "PAUSE", "1.5"), b"-ERR timeout is not an integer or out of range\r\n"),
        (("CLIENT", "PAUSE", "100", "READ"), b"-ERR syntax error\r\n"),
        (("CLIENT", "PAUSE", "0"), b"+OK\r\n"),
        (("CLIENT", "UNBLOCK", "-3"), b"-ERR value is not an integer or out of range\r\n"),
        (("CLIENT", "UNBLOCK", "5", "NOW"), b"-ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR\r\n"),
        (("CLIENT", "UNBLOCK", "999999"), b":0\r\n"),
        (("CLIENT", "REPLY", "MAYBE"), b"-ERR syntax error\r\n"),
        (("CLIENT", "NO-TOUCH", "on"), b"+OK\r\n"),
        (("CLIENT", "NO-EVICT", "maybe"), b"-ERR syntax error\r\n"),
        (("CLIENT", "NO-EVICT", "ON"), b"+OK\r\n"),
        (("CLIENT", "UNPAUSE"), b"+OK\r\n"),
    ]
    for args, expected in cases:
        assert client.call_raw(*args) == expected, args
    assert len(client.call("CLIENT", "HELP")) == 39


def test_client_kill_skips_caller_unless_skipme_no(server):
    with server.connect() as a, server.connect() as b:
        ida = a.call("CLIENT", "ID")
        idb = b.call("CLIENT", "ID")
        assert a.call_raw("CLIENT", "KILL", "ID", str(ida)) == b":0\r\n"
        assert a.call_raw("CLIENT", "KILL", "ID", str(idb)) == b":1\r\n"
        eventually(lambda: f"id={idb} " not in a.call("CLIENT", "LIST").decode(), "the killed client gone")
        a.send("CLIENT", "KILL", "ID", str(ida), "SKIPME", "no")
        assert a.read_raw() == b":1\r\n"
        a.sock.settimeout(scaled(5))
        assert a.sock.recv(100) == b""


# What the leaving client had queued before the pause, and the request the
# pause then holds.
@pytest.mark.parametrize("queued, held", [
    ([], ("SET", "gone", "1")),
    ([("MULTI",), ("SET", "gone", "1")], ("EXEC",)),
])
def test_a_request_held_by_a_pause_is_dropped_when_its_client_leaves(server, queued, held):
    with server.connect() as a:
        with server.connect() as b:
            idb = b.call("CLIENT", "ID")
            for args in queued:
                b.call(*args)
            assert a.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == b"+OK\r\n"
            b.send(*held)
            assert b.read_available(wait=0.2) == b""
        eventually(lambda: f"id={idb} " not in a.call("CLIENT", "LIST").decode(), "the leaving client noticed")
        assert a.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
        time.sleep(0.1)
        assert a.call_raw("EXISTS", "gone") == b":0\r\n"


def test_client_pause_write_holds_writes_not_reads(server):
    with server.connect() as a, server.connect() as b:
        a.call("SET", "k", "v")
        # A read passes during a long write pause: a held one would wait 100 s.
        assert a.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == b"+OK\r\n"
        assert b.call("GET", "k") == b"v"
        b.send("SET", "k", "w")
        assert b.read_available(wait=0.2) == b""
        assert a.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
        assert b.read_raw() == b"+OK\r\n"
        # A short pause ends by itself, not before its time. It is timed from
        # before it was asked for: however late the reply to PAUSE comes, the
        # write cannot be answered sooner than 500 ms after that.
        t0 = time.monotonic()
        assert a.call_raw("CLIENT", "PAUSE", "500", "WRITE") == b"+OK\r\n"
        assert b.call_raw("SET", "k", "w") == b"+OK\r\n"
        assert time.monotonic() - t0 >= 0.45
        # The largest timeout saturates instead of wrapping to a past deadline.
        assert a.call_raw("CLIENT", "PAUSE", "9223372036854775807", "WRITE") == b"+OK\r\n"
        b.send("SET", "k", "held")
        assert b.read_available(wait=0.2) == b""
        assert a.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
        assert b.read_raw() == b"+OK\r\n"
        # Nothing is held any more.
        assert b.call_raw("SET", "k", "x") == b"+OK\r\n"


def test_debug_populate_and_errors(client):
    assert client.call_raw("DEBUG", "POPULATE", "1000", "k", "16") == b"+OK\r\n"
    assert client.call_raw("DBSIZE") == b":1000\r\n"
    assert client.call("GET", "k:7") == b"value:7" + b"\0" * 9
    client.call("SET", "key:0", "mine")
    assert client.call_raw("DEBUG", "POPULATE", "2") == b"+OK\r\n"
    assert client.call("GET", "key:0") == b"mine"
    assert client.call("GET", "key:1") == b"value:1"
    cases = [
        (("DEBUG", "POPULATE", "-1"), b"-ERR value is out of range, must be positive\r\n"),
        (("DEBUG", "POPULATE", "1", "key", "-5"), b"-ERR value is not an integer or out of range\r\n"),
        (("DEBUG", "POPULATE", "0"), b"+OK\r\n"),
        (("DEBUG", "SLEEP", "abc"), b"-ERR wrong number of arguments for DEBUG sleep\r\n"),
        (("DEBUG", "SLEEP", "-1"), b"-ERR value is out of range\r\n"),
        (("DEBUG", "SLEEP", "0"), b"+OK\r\n"),
        (("DEBUG", "OBJECT", "nokey"), b"-ERR no such key\r\n"),
        (("DEBUG", "NOPE"), b"-ERR unknown subcommand or wrong number of arguments for 'NOPE'. Try DEBUG HELP.\r\n"),
        (("DEBUG", "PROTOCOL", "map"), b"*6\r\n:0\r\n:0\r\n:1\r\n:1\r\n:2\r\n:0\r\n"),
        (("DEBUG", "PROTOCOL", "push"), b"-RESP2 is not supported by this command\r\n"),
        (("DEBUG", "SET-ACTIVE-EXPIRE", "1"), b"+OK\r\n"),
    ]
    for args, expected in cases:
        assert client.call_raw(*args) == expected, args
    obj = client.call("DEBUG", "OBJECT", "key:0").decode()
    assert re.fullmatch(r"Value at:0x0 refcount:1 encoding:embstr serializedlength:\d+ lru:\d+ lru_seconds_idle:\d+",
                        obj)
    assert len(client.call("DEBUG", "HELP")) == 21


def test_debug_populate_refuses_absurd_sizes(client):
    reply = client.call_raw("DEBUG", "POPULATE", "1", "huge", str(1 << 40))
    assert reply.startswith(b"-ERR DEBUG POPULATE would write more than")
    assert client.call_raw("DBSIZE") == b":0\r\n"


def test_debug_sleep_delays_only_its_own_connection(server_factory):
    srv = server_factory("--threads", "1")
    with srv.connect() as a, srv.connect() as b:
        a.send("DEBUG", "SLEEP", "2")
        time.sleep(0.05)
        # The other connection on the same worker is answered while the
        # sleeper still waits for its reply.
        assert b.call_raw("PING") == b"+PONG\r\n"
        assert a.read_available(wait=0) == b""
        assert a.read_raw() == b"+OK\r\n"


def test_debug_sleep_counts_its_whole_sleep(client):
    rows = [
        (("CONFIG", "SET", "slowlog-log-slower-than", "100000"), b"+OK\r\n"),
        (("SLOWLOG", "RESET"), b"+OK\r\n"),
        (("CONFIG", "SET", "latency-monitor-threshold", "100"), b"+OK\r\n"),
        (("DEBUG", "SLEEP", "0.2"), b"+OK\r\n"),
        (("SLOWLOG", "LEN"), b":1\r\n"),
    ]
    for cmd, want in rows:
        assert client.call_raw(*cmd) == want, cmd
    entry = client.call("SLOWLOG", "GET", "1")[0]
    assert entry[2] >= 200000 and entry[3] == [b"DEBUG", b"SLEEP", b"0.2"]
    assert client.call("LATENCY", "LATEST")[0][0] == b"command"


def test_debug_populate_is_a_write_its_log_and_replica_hold(tmp_path):
    """DEBUG POPULATE makes keys as writes do: a WATCH of one of them fails
    the transaction, the replica gets them, and a restart from the log after
    kill -9 brings them back."""
    from test_expiry import caught_up
    from test_replica_chaos import dataset
    master_dir, replica_dir = tmp_path / "master", tmp_path / "replica"
    master_dir.mkdir()
    replica_dir.mkdir()
    args = ["--aof", "yes", "--appendfsync", "always"]
    master = start_server(master_dir, args, "master.log")
    replica = start_server(replica_dir, ["--replicaof", "127.0.0.1", str(master.port)], "replica.log")
    try:
        with master.connect() as c, master.connect() as watcher, replica.connect() as rc:
            eventually(lambda: caught_up(c, rc), "the replica to sync")
            assert c.call("SET", "pop:3", "mine") == "OK"
            assert watcher.call("WATCH", "pop:7") == "OK"
            assert c.call("DEBUG", "POPULATE", "2000", "pop", "16") == "OK"
            assert watcher.call("MULTI") == "OK"
            assert watcher.call("SET", "after", "1") == "QUEUED"
            assert watcher.call("EXEC") is None
            assert c.call("DBSIZE") == 2000 and c.call("GET", "pop:3") == b"mine"
            served = dataset(c)
            eventually(lambda: caught_up(c, rc), "the replica's offset to reach the master's")
            assert dataset(rc) == served
        master.kill()
        master = start_server(master_dir, args, "master.log", port=master.port)
        with master.connect() as c:
            assert dataset(c) == served
    finally:
        replica.stop()
        master.stop()


# (case, the key a client watches and tracks, what is there first, whether
# DEBUG POPULATE 3 tells of it)
POPULATE_TOLD = [
    ("its subcommand is not a key", "POPULATE", None, False),
    ("a key it makes", "key:0", None, True),
    ("a key it leaves as it is", "key:1", "kept", False),
    ("an expired key it replaces", "key:2", "expired", True),
    ("a key past its count", "key:3", None, False),
]


def invalidations(c):
    """The keys of the invalidations pushed to `c` until it has been quiet a
    moment, frame by frame."""
    frames, got = [], b""
    while True:
        more = c.read_available(0.3)
        if not more:
            break
        got += more
    pos = 0
    while pos < len(got):
        value, pos = resp_client._parse_at(got, pos)
        assert isinstance(value, resp_client.Push) and value[0] == b"invalidate", value
        frames.append([k.decode() for k in value[1]])
    return frames


def test_debug_populate_tells_of_the_keys_it_makes_and_of_no_other(server):
    # The clients that watch or track a key it makes or replaces hear of it
    # as of a SET of it; a key of its subcommand's name, one it leaves alone
    # and one it does not make hear nothing.
    with server.connect() as admin, server.connect() as tracker, server.connect() as broadcast:
        assert admin.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        for _, key, first, _ in POPULATE_TOLD:
            if first == "kept":
                assert admin.call("SET", key, "kept") == "OK"
            elif first == "expired":
                assert admin.call("SET", key, "old", "PX", "100") == "OK"
        tracker.call("HELLO", "3")
        assert tracker.call("CLIENT", "TRACKING", "ON") == "OK"
        broadcast.call("HELLO", "3")
        assert broadcast.call("CLIENT", "TRACKING", "ON", "BCAST") == "OK"
        watchers = []
        for _, key, _, _ in POPULATE_TOLD:
            tracker.call("GET", key)
            watcher = server.connect()
            assert watcher.call("WATCH", key) == "OK"
            watchers.append(watcher)
        due = admin.call("PEXPIRETIME", "key:2")
        eventually(lambda: time.time() * 1000 > due + 1, "key:2's deadline")

        assert admin.call("DEBUG", "POPULATE", "3") == "OK"
        told = [key for _, key, _, is_told in POPULATE_TOLD if is_told]
        assert invalidations(tracker) == [[key] for key in told]
        # (The expired key's expiry is told apart from its replacement.)
        assert {key for frame in invalidations(broadcast) for key in frame} == set(told)
        assert [(case, watcher.call("MULTI"), watcher.call("PING"), watcher.call("EXEC"))
                for (case, _, _, _), watcher in zip(POPULATE_TOLD, watchers)] == \
            [(case, "OK", "QUEUED", None if is_told else ["PONG"]) for case, _, _, is_told in POPULATE_TOLD]
        assert admin.call("GET", "key:1") == b"kept"
        assert (admin.call("GET", "key:2"), admin.call("PTTL", "key:2")) == (b"value:2", -1)
        for watcher in watchers:
            watcher.close()
