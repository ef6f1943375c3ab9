"""The native snapshot through the real server: SAVE and a restart on the same
data directory bring every kind back with its TTL, BGSAVE runs while writes
go on, a damaged dump.vmr stops the start, an image of release 1.2.0 with the
empty key loads, and DUMP/RESTORE payloads round-trip and are checked."""
import os
import re
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import vmrgen  # noqa: E402

from conftest import (start_server, Server, start_process, wait_until_answers, free_port, refusal_log, START_TIMEOUT,
                      eventually, scaled, stop_all)
from replies import OK, bulk, err, integer, run_table

FAR = 32503680000000  # year 3000, in ms


@pytest.fixture
def launcher(tmp_path):
    """Starts servers on a data directory of their own and restarts them on it;
    a server still running at the end must stop cleanly."""
    running = []

    def launch(data_dir=None):
        if data_dir is None:
            data_dir = tmp_path / "data"
            data_dir.mkdir()
        srv = start_server(data_dir, (), f"server{len(running)}.log")
        running.append(srv)
        return srv

    def restart(srv):
        """kill -9, then a new server on the same directory."""
        srv.kill()
        running.remove(srv)
        return launch(srv.dir)

    launch.restart = restart
    yield launch
    stop_all(running)


def info_field(c, name):
    text = (c.call("INFO", "persistence") + c.call("INFO", "memory")).decode()
    m = re.search(rf"^{name}:(.*)\r$", text, re.M)
    return m.group(1)


def fill_every_kind(c):
    """Keys of every kind the server serves, several with TTLs; returns the keys per database."""
    c.call("SELECT", "0")
    for cmd in [
        ("SET", "str", "hello"),
        ("SET", "big", "x" * 70000, "PXAT", str(FAR)),
        ("SET", "", "the empty key"),
        ("RPUSH", "list", "a", "b", "c"),
        ("HSET", "hash", "f1", "v1", "f2", "v2"),
        ("HSET", "fhash", "f", "v", "g", "w"),
        ("HPEXPIREAT", "fhash", str(FAR), "FIELDS", "1", "f"),
        ("SADD", "set", "m1", "m2"),
        ("ZADD", "zset", "1.5", "a", "-inf", "b", "+inf", "c"),
        ("PEXPIREAT", "zset", str(FAR + 1)),
        ("XADD", "stream", "1-1", "f", "v"),
        ("XADD", "stream", "2-0", "g", "w"),
        ("XGROUP", "CREATE", "stream", "grp", "0"),
        ("XREADGROUP", "GROUP", "grp", "alice", "COUNT", "1", "STREAMS", "stream", ">"),
        ("JSON.SET", "doc", "$", '{"a":[1,2.5,"x"],"b":{"c":null}}'),
        ("TS.CREATE", "ts", "LABELS", "sensor", "t1"),
        ("TS.CREATE", "ts:avg", "LABELS", "sensor", "t1-avg"),
        ("TS.CREATERULE", "ts", "ts:avg", "AGGREGATION", "avg", "60000"),
        ("TS.ADD", "ts", "1000", "1.5"),
        ("PEXPIREAT", "ts", str(FAR + 2)),
    ]:
        reply = c.call(*cmd)
        assert not isinstance(reply, Exception), (cmd, reply)
    c.call("SELECT", "3")
    c.call("SET", "db3", "three", "PXAT", str(FAR + 3))
    c.call("RPUSH", "db3list", "z")
    c.call("SELECT", "0")
    return {0: ["str", "big", "", "list", "hash", "fhash", "set", "zset", "stream", "doc", "ts", "ts:avg"],
            3: ["db3", "db3list"]}


def snapshot_of(c, keys):
    """DUMP payload and PTTL-derived deadline of every key (DUMP fixes every value exactly)."""
    seen = {}
    for db, names in keys.items():
        c.call("SELECT", str(db))
        for k in names:
            seen[(db, k)] = (c.call_raw("DUMP", k), c.call("PEXPIRETIME", k))
    c.call("SELECT", "0")
    return seen


def test_save_then_restart_brings_every_kind_back(launcher):
    srv = launcher()
    with srv.connect() as c:
        assert c.call_raw("SAVE") == OK
        # A fresh 16-database server: magic, u32 16, sixteen empty databases
        # and the checksum.
        with open(os.path.join(srv.dir, "dump.vmr"), "rb") as f:
            assert f.read() == vmrgen.checked(b"VELMOR01" + struct.pack("<I", 16) + b"\0" * 64)
        assert os.path.getsize(os.path.join(srv.dir, "dump.vmr.gen")) == 73
        assert f"Snapshot saved  \u2192 {os.path.join(os.path.realpath(srv.dir), 'dump.vmr')} (16 databases)" in srv.log()
        keys = fill_every_kind(c)
        before = snapshot_of(c, keys)
        rules_before = c.call("TS.INFO", "ts")
        assert c.call_raw("SAVE") == OK
        saves = int(info_field(c, "rdb_saves"))
        assert saves == 2
        assert int(c.call("LASTSAVE")) > 0
    srv = launcher.restart(srv)
    with srv.connect() as c:
        assert snapshot_of(c, keys) == before
        assert c.call("TS.INFO", "ts") == rules_before
        # The label index knows the loaded series.
        assert c.call("TS.QUERYINDEX", "sensor=t1") == [b"ts"]
        assert c.call("HPEXPIRETIME", "fhash", "FIELDS", "2", "f", "g") == [FAR, -1]
        assert c.call("XPENDING", "stream", "grp")[0] == 1
    log = srv.log()
    assert "Found dump.vmr \u2014 loading native snapshot" in log
    assert "Loaded 14 keys from snapshot (4 with a TTL)" in log
    assert "carries no checksum" not in log


def test_keys_due_before_the_restart_do_not_come_back(launcher):
    srv = launcher()
    with srv.connect() as c:
        run_table(c, [
            (("SET", "soon", "v", "PX", "300"), OK),
            (("SET", "stays", "v"), OK),
            (("SAVE",), OK),
        ])
    time.sleep(0.4)
    srv = launcher.restart(srv)
    with srv.connect() as c:
        assert c.call("KEYS", "*") == [b"stays"]


# Strings around the loader's one-read size (1 MB): below it, one just past
# it, two that follow each other in the middle, and one of several megabytes;
# a small one after them. Each filled with its own pattern, so that a value
# loaded in another key's place shows too.
BIG_STRINGS = {f"s{n}": bytes([65 + i]) * (n - 1) + b"$" for i, n in enumerate(
    (4000, 600000, 700000, 800000, 1048576, 1048577, 3000000))}


def saved_then_killed(tmp_path, args, write):
    """Starts a server on a fresh data directory, lets `write(c)` fill it,
    SAVEs, kills it (no final save at exit) and returns the directory and
    whatever `write` returned."""
    data = tmp_path / "data"
    data.mkdir()
    srv = start_server(data, args)
    try:
        with srv.connect() as c:
            written = write(c)
            assert c.call_raw("SAVE") == OK
    finally:
        srv.kill()
    return data, written


@pytest.mark.parametrize("log", [(), ("--aof",)], ids=["snapshot", "with the log"])
def test_strings_past_a_megabyte_come_back_whole(tmp_path, log):
    def write(c):
        for k, v in BIG_STRINGS.items():
            assert c.call_raw("SET", k, v) == OK
        # Grown by appends, as a value built piece by piece is.
        for piece in range(5):
            c.call("APPEND", "grown", bytes([97 + piece]) * 400000)
        assert c.call_raw("SET", "after", "small") == OK

    data, _ = saved_then_killed(tmp_path, log, write)
    srv = start_server(data, log)
    try:
        with srv.connect() as c:
            for k, v in BIG_STRINGS.items():
                assert c.call("STRLEN", k) == len(v), k
                assert c.call("GET", k) == v, k
            assert c.call("GET", "grown") == b"".join(bytes([97 + p]) * 400000 for p in range(5))
            assert c.call("GET", "after") == b"small"
    finally:
        assert srv.stop() == 0, srv.log()[-4000:]


# Values whose bytes pass the one-read size (1 MB), each random, beside small
# ones: a string, and an element of each collection kind.
def big_values(c):
    big = {"string": os.urandom(5000000), "list": os.urandom(3000000), "hash": os.urandom(3000000),
           "set": os.urandom(2000000), "zset": os.urandom(2000000)}
    assert c.call_raw("SET", "string", big["string"]) == OK
    assert c.call("RPUSH", "list", "a", big["list"], "c") == 3
    assert c.call("HSET", "hash", "f", big["hash"], "g", "small") == 2
    assert c.call("SADD", "set", big["set"], "m") == 2
    assert c.call("ZADD", "zset", "1.5", big["zset"], "2", "a") == 2
    return big


def check_big_values(c, big, digests):
    assert c.call("GET", "string") == big["string"]
    assert c.call("LINDEX", "list", "1") == big["list"]
    assert c.call("HGET", "hash", "f") == big["hash"]
    assert c.call("SISMEMBER", "set", big["set"]) == 1
    assert c.call("ZSCORE", "zset", big["zset"]) == b"1.5"
    assert c.call("DEBUG", "DIGEST-VALUE", *digests.keys()) == list(digests.values())


@pytest.mark.parametrize("log", [(), ("--aof",)], ids=["snapshot", "with the log"])
def test_big_strings_and_elements_come_back_whole(tmp_path, log):
    def write(c):
        big = big_values(c)
        return big, dict(zip(big, c.call("DEBUG", "DIGEST-VALUE", *big)))

    data, (big, digests) = saved_then_killed(tmp_path, log, write)
    srv = start_server(data, log)
    try:
        with srv.connect() as c:
            check_big_values(c, big, digests)
            # And through a DUMP payload, as RESTORE and MIGRATE read it.
            for k in big:
                assert c.call_raw("RESTORE", k, "0", c.call("DUMP", k), "REPLACE") == OK
            check_big_values(c, big, digests)
    finally:
        assert srv.stop() == 0, srv.log()[-4000:]


def test_bgsave_while_writes_continue(launcher):
    srv = launcher()
    stop = threading.Event()
    written = []

    def writer():
        with srv.connect() as w:
            i = 0
            while not stop.is_set():
                assert w.call_raw("SET", f"k{i}", str(i)) == OK
                written.append(i)
                i += 1

    with srv.connect() as c:
        for i in range(2000):
            c.send("RPUSH", "list", str(i))
        for _ in range(2000):
            c.read_raw()
        t = threading.Thread(target=writer)
        t.start()
        try:
            eventually(lambda: written, "the writer started")
            assert c.call_raw("BGSAVE") == b"+Background saving started\r\n"
            deadline = time.monotonic() + scaled(10)
            while info_field(c, "rdb_bgsave_in_progress") != "0" and time.monotonic() < deadline:
                time.sleep(0.02)
            # Writes kept being served while the save ran.
            count = len(written)
            eventually(lambda: len(written) > count, "writes served after the save")
        finally:
            stop.set()
            t.join()
        assert info_field(c, "rdb_saves") == "1"
        assert info_field(c, "rdb_last_bgsave_status") == "ok"
        assert info_field(c, "mem_not_counted_for_evict") == "0"
    srv = launcher.restart(srv)
    with srv.connect() as c:
        # A point in time: every saved k<i> holds i, and the saved ones are a prefix.
        keys = [k for k in c.call("KEYS", "k*")]
        n = len(keys)
        assert sorted(int(k[1:]) for k in keys) == list(range(n))
        for i in (0, n // 2, n - 1):
            if n:
                assert c.call("GET", f"k{i}") == str(i).encode()
        assert c.call("LLEN", "list") == 2000


# The preload library that records the server's fsync, fdatasync and rename
# calls (tests/support/sync_trace.c); ctest names it, a build of the release
# tree has it here.
SYNC_TRACE = os.environ.get("VELMOR_SYNC_TRACE") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "release", "tests", "libvelmor_sync_trace.so")


def start_traced(data_dir, trace, *args):
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(SYNC_TRACE), VELMOR_SYNC_TRACE_LOG=str(trace))
    # A sanitizer build wants its runtime first among the preloaded libraries.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return start_server(data_dir, args, env=env)


NOT_REPLACED = "dump.vmr was not replaced"


def unsafe_dump_install(trace, data_dir, since):
    """Why the last replacement of dump.vmr recorded in `trace` after byte
    `since` is not crash-safe, or None when it is: the new snapshot must reach
    the disk under a temporary name before it is renamed over dump.vmr, and
    the rename itself must reach the disk (the directory synced) after it."""
    if not os.path.exists(trace):
        return NOT_REPLACED
    with open(trace, "rb") as f:
        f.seek(since)
        calls = [line.decode(errors="replace").split(" ") for line in f.read().splitlines()]
    directory = os.path.realpath(data_dir)
    dump = os.path.join(directory, "dump.vmr")
    renames = [i for i, c in enumerate(calls) if c[0] == "rename" and c[2] == dump and c[3] == "0"]
    if not renames:
        return NOT_REPLACED
    at = renames[-1]
    tmp = calls[at][1]
    if os.path.dirname(tmp) != directory:
        return f"dump.vmr came from {tmp}, outside its directory"
    if not any(c[0] in ("fsync", "fdatasync") and c[1] == tmp and c[2] == "0" for c in calls[:at]):
        return f"{tmp} was renamed over dump.vmr before it was synced"
    if not any(c[0] in ("fsync", "fdatasync") and c[1] == directory and c[2] == "0" for c in calls[at + 1:]):
        return "the directory was not synced after the rename"
    return None


@pytest.mark.parametrize("log", [(), ("--aof",)], ids=["snapshot", "with the log"])
@pytest.mark.parametrize("save", ["SAVE", "BGSAVE", "shutdown"])
def test_a_saved_snapshot_is_on_disk_before_it_replaces_the_last_one(tmp_path, save, log):
    data = tmp_path / "data"
    data.mkdir()
    trace = tmp_path / "sync.trace"
    srv = start_traced(data, trace, *log)
    try:
        with srv.connect() as c:
            assert c.call_raw("SET", "k", "v") == OK
            since = os.path.getsize(trace) if trace.exists() else 0
            if save == "SAVE":
                assert c.call_raw("SAVE") == OK
            elif save == "BGSAVE":
                assert c.call_raw("BGSAVE") == b"+Background saving started\r\n"
                eventually(lambda: info_field(c, "rdb_bgsave_in_progress") == "0" and
                           unsafe_dump_install(trace, data, since) != NOT_REPLACED, "the background save to end")
        if save == "shutdown":
            assert srv.stop() == 0, srv.log()[-4000:]
        problem = unsafe_dump_install(trace, data, since)
        assert problem is None, problem
    finally:
        assert srv.stop() == 0, srv.log()[-4000:]


def start_on(tmp_path, image):
    d = tmp_path / "data"
    d.mkdir()
    (d / "dump.vmr").write_bytes(image)
    port = free_port()
    proc, log_path = start_process(d, ["--port", str(port), "--dir", str(d)])
    return Server(port, str(d), proc, log_path)


def test_damaged_dump_stops_the_start(tmp_path):
    srv = start_on(tmp_path, b"0123456789ab")
    assert srv.proc.wait(START_TIMEOUT) == 1
    log = refusal_log(srv.log())
    assert "[FATAL] dump.vmr cannot be loaded: bad magic" in log
    assert ("[FATAL] Refusing to start with an empty dataset in place of one that could not be loaded. Fix the file "
            "(or its permissions), or move it out of the working directory to start empty on purpose.") in log


def test_release_120_empty_key_in_database_2_loads(tmp_path):
    dbs = [[] for _ in range(16)]
    dbs[2] = [vmrgen.old_empty_key(vmrgen.string("x")), vmrgen.record("k", vmrgen.string("v"))]
    srv = start_on(tmp_path, vmrgen.image(dbs))
    wait_until_answers(srv)
    with srv.connect() as c:
        run_table(c, [
            (("SELECT", "2"), OK),
            (("GET", ""), bulk("x")),
            (("GET", "k"), bulk("v")),
            (("DBSIZE",), integer(2)),
        ])
    assert re.search(r"\[WARN\] snapshot was written by Velmor 1\.2\.0 with the empty key in database\(s\) \[2\], "
                     r"where 1\.2\.0 ends a database \(#441\): read as the empty key, the one reading of \d+ that "
                     r"loads it", srv.log())
    assert srv.stop() == 0


def test_generated_image_loads_as_written(tmp_path):
    g = vmrgen
    dbs = [[] for _ in range(16)]
    dbs[0] = [
        g.record("l", g.list_(["a", "", "c"])),
        g.record("h", g.hash_([("f", "1"), ("g", "2")])),
        g.record("s", g.set_(["m"])),
        g.record("z", g.zset([("a", 1.5), ("b", float("-inf"))])),
        g.record("j", g.json_('{"a":[1,2]}')),
        g.record("fh", g.hash_ttl([("f", "v"), ("gone", "w")], [("f", FAR), ("gone", 1)])),
        g.record("x", g.stream([((1, 1), [("f", "v")])], (1, 1),
                               groups=[("grp", (1, 1), 1, [((1, 1), "alice", 5, 2)], [("alice", 5)])])),
        g.record("t", g.series([(10, 1.5), (20, 2.5)], labels=[("k", "v")], policy="SUM")),
        g.record("old", g.string("due")),
    ]
    dbs[5] = [g.record("five", g.string("5"))]
    srv = start_on(tmp_path, g.image(dbs, g.expiry_section([[("l", FAR), ("old", 1)]] + [[]] * 15)))
    wait_until_answers(srv)
    with srv.connect() as c:
        run_table(c, [
            (("LRANGE", "l", "0", "-1"), b"*3\r\n$1\r\na\r\n$0\r\n\r\n$1\r\nc\r\n"),
            (("PEXPIRETIME", "l"), integer(FAR)),
            (("HGETALL", "h"), b"*4\r\n$1\r\nf\r\n$1\r\n1\r\n$1\r\ng\r\n$1\r\n2\r\n"),
            (("SMEMBERS", "s"), b"*1\r\n$1\r\nm\r\n"),
            (("ZRANGE", "z", "0", "-1", "WITHSCORES"), b"*4\r\n$1\r\nb\r\n$4\r\n-inf\r\n$1\r\na\r\n$3\r\n1.5\r\n"),
            (("JSON.GET", "j"), bulk('{"a":[1,2]}')),
            (("HGETALL", "fh"), b"*2\r\n$1\r\nf\r\n$1\r\nv\r\n"),
            (("XPENDING", "x", "grp"), b"*4\r\n:1\r\n$3\r\n1-1\r\n$3\r\n1-1\r\n*1\r\n*2\r\n$5\r\nalice\r\n$1\r\n1\r\n"),
            (("TS.RANGE", "t", "-", "+"), b"*2\r\n*2\r\n:10\r\n+1.5\r\n*2\r\n:20\r\n+2.5\r\n"),
            (("TS.QUERYINDEX", "k=v"), b"*1\r\n$1\r\nt\r\n"),
            # Loaded with its deadline (start-up holds expiry), then found due.
            (("EXISTS", "old"), integer(0)),
            (("SELECT", "5"), OK),
            (("GET", "five"), bulk("5")),
        ])
    assert "Loaded 10 keys from snapshot (2 with a TTL)" in srv.log()
    # Written as releases before the checksum wrote it: loaded, with a warning.
    assert ("[WARN] dump.vmr carries no checksum (written by an earlier release): it is loaded without a check "
            "for damage") in srv.log()
    assert srv.stop() == 0


@pytest.mark.parametrize("image,message", [
    (vmrgen.cut(vmrgen.image([[vmrgen.record("k", vmrgen.string("v"))]]), 2),
     "dump.vmr cannot be loaded: the snapshot ends before its last database does: it is cut short"),
    (vmrgen.image([[]], b"VELMEX1\0" + vmrgen.u32(1) + vmrgen.u32(1)),
     "dump.vmr cannot be loaded: the snapshot ends inside its expiry section: it is cut short"),
    (vmrgen.image([[]] * 17 + [[vmrgen.record("k", vmrgen.string("v"))]]),
     "dump.vmr cannot be loaded: the file has keys in database 17, and this server has 16 databases: "
     "start it with databases 18 or more"),
    (vmrgen.image([[vmrgen.record("k", vmrgen.json_("{"))]]),
     "dump.vmr cannot be loaded: JSON document does not parse"),
])
def test_generated_damage_is_refused(tmp_path, image, message):
    srv = start_on(tmp_path, image)
    assert srv.proc.wait(START_TIMEOUT) == 1
    assert f"[FATAL] {message}\n" in refusal_log(srv.log())


DAMAGED = ("[FATAL] dump.vmr cannot be loaded: its checksum does not match its contents: it was damaged after it "
           "was written")


def test_a_flipped_bit_anywhere_in_a_saved_dump_is_refused(tmp_path):
    d = tmp_path / "saved"
    d.mkdir()
    srv = start_server(d)
    with srv.connect() as c:
        keys = fill_every_kind(c)
        assert c.call("DEBUG", "POPULATE", "20000", "k", "12") == "OK"
        for i in range(0, 20000, 7):
            c.send("PEXPIREAT", f"k:{i}", str(FAR + i))
        for i in range(0, 20000, 7):
            assert c.read() == 1
        assert c.call_raw("SAVE") == OK
        before = snapshot_of(c, keys)
    assert srv.stop() == 0
    good = (d / "dump.vmr").read_bytes()
    expiry = good.index(b"VELMEX1\0")
    # Header, records of every kind, string records, the expiry section, the
    # last record byte before the checksum and the checksum itself.
    positions = [9, 12, 40, len(good) // 4, len(good) // 2, 3 * len(good) // 4, expiry + 30, len(good) - 17,
                 len(good) - 1]
    for n, at in enumerate(positions):
        bad = bytearray(good)
        bad[at] ^= 1 << (n % 8)
        flipped = tmp_path / f"flip{n}"
        flipped.mkdir()
        (flipped / "dump.vmr").write_bytes(bytes(bad))
        port = free_port()
        proc, log_path = start_process(flipped, ["--port", str(port), "--dir", str(flipped)])
        assert proc.wait(START_TIMEOUT) == 1, at
        log = refusal_log(open(log_path).read())
        assert DAMAGED in log, (at, log[-2000:])
    srv = start_server(d, (), "again.log")
    with srv.connect() as c:
        assert snapshot_of(c, keys) == before
        c.call("SELECT", "0")
        assert c.call("DBSIZE") == len(keys[0]) + 20000
        assert c.call("GET", "k:19999") == b"value:19999\0"
        assert c.call("PEXPIRETIME", "k:19999") == FAR + 19999
    assert srv.stop() == 0


def test_temporary_snapshots_of_killed_saves_are_removed_at_start(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS="dump-installing")
    srv = start_server(d, (), "first.log", env=env)
    marker = d / "failpoint.dump-installing.1"
    with srv.connect() as c:
        assert c.call("DEBUG", "POPULATE", "1000") == "OK"
        assert c.call_raw("BGSAVE") == b"+Background saving started\r\n"
        eventually(marker.exists, "the save to stop before it installs its file")
    srv.kill()
    os.remove(marker)
    killed = srv.proc.pid
    left = f"dump.vmr.{killed}.0.tmp"
    size = (d / left).stat().st_size
    assert size > 1000
    # name: whether it is still there after the start. The data directory is
    # locked by the new server, so a temporary snapshot of any other process
    # id is stale, even one that names a running process (this test's).
    planted = {
        f"dump.vmr.{os.getpid()}.7.tmp": False,
        "dump.vmr.1.0.tmp": False,
        "dump.vmr.12.x.tmp": True,
        "dump.vmr.12.tmp": True,
        "dump.vmr.-5.0.tmp": True,
        "dump.vmr.gen.tmp": True,
        "xdump.vmr.5.0.tmp": True,
        "dump.vmr.5.0.tmpx": True,
    }
    for name in planted:
        (d / name).write_bytes(b"x" * 10)
    (d / "dump.vmr.99.0.tmp").mkdir()
    srv = start_server(d, (), "second.log")
    try:
        assert not (d / left).exists()
        for name, kept in planted.items():
            assert (d / name).exists() == kept, name
        assert (d / "dump.vmr.99.0.tmp").is_dir()
        log = srv.log()
        assert (f"[WARN] Removed {left} ({size} bytes): the unfinished snapshot of an earlier process "
                f"(pid {killed}) that stopped while it saved") in log
        assert f"Removed dump.vmr.{os.getpid()}.7.tmp (10 bytes)" in log
        assert "Removed dump.vmr.1.0.tmp (10 bytes)" in log
    finally:
        assert srv.stop() == 0


def payload(body):
    """A native payload: body, version 10, the CRC-64 of the body."""
    crc = 0
    for b in body:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xAD93D23594C935A9 if crc & 1 else 0)
    return body + b"\x0a\x00" + struct.pack("<Q", crc)


def test_dump_and_restore(client):
    abc = bytes.fromhex("0103000000616263 0A00 AE39EE38156691D7".replace(" ", ""))
    assert payload(b"\x01\x03\x00\x00\x00abc") == abc
    run_table(client, [
        (("SET", "s", "abc"), OK),
        (("DUMP", "s"), bulk(abc)),
        (("RESTORE", "s2", "0", abc), OK),
        (("GET", "s2"), bulk("abc")),
        (("RESTORE", "s2", "0", abc), err("BUSYKEY Target key name already exists.")),
        (("RESTORE", "s2", "0", abc[:-1] + b"\x00"), err("BUSYKEY Target key name already exists.")),
        (("RESTORE", "s3", "0", abc[:-1] + b"\x00"), err("ERR DUMP payload version or checksum are wrong")),
        (("RESTORE", "s3", "0", b"\x01" * 9), err("ERR DUMP payload version or checksum are wrong")),
        (("RESTORE", "s3", "0", b"\x0a\x00" + b"\x00" * 8), err("ERR Bad data format")),
        (("RESTORE", "s3", "0", payload(b"\x02\x05\x00\x00\x00")), err("ERR Bad data format")),
        (("RESTORE", "s3", "0", payload(b"\x07\x01\x00\x00\x00{")), err("ERR Bad data format")),
        (("RESTORE", "s3", "0", payload(b"\x08\x00\x00\x00\x00")), err("ERR Bad data format")),
        (("RESTORE", "s3", "0", payload(b"\x10")), err("ERR Bad data format")),
        (("RESTORE", "s2", "0", abc, "REPLACE"), OK),
        (("EXISTS", "s3"), integer(0)),
    ])
    # Every kind comes back equal, a series without its rule.
    keys = fill_every_kind(client)
    for k in keys[0]:
        dumped = client.call_raw("DUMP", k)
        p = client.call("DUMP", k)
        assert client.call_raw("RESTORE", "copy", "0", p, "REPLACE") == OK
        assert client.call_raw("DUMP", "copy") == dumped, k
    client.call("DEL", "copy")
    assert client.call_raw("RESTORE", "copy", "0", client.call("DUMP", "ts")) == OK
    info = client.call("TS.INFO", "copy")
    assert info[info.index(b"rules") + 1] == []
    assert sorted(client.call("TS.QUERYINDEX", "sensor=t1")) == [b"copy", b"ts"]
