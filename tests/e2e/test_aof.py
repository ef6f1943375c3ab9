"""The append-only log: its head, records that reach the file before the
reply, transactions as one record, torn tails cut at restart, logs that do
not belong with dump.vmr, crashes under appendfsync always and a full disk."""
import os
import resource
import signal
import struct
import threading
import time

import pytest

import holds
from conftest import (end_process, eventually, free_port, refusal_log, start_process, start_server, stop_all,
                      scaled, START_TIMEOUT)
from resp_client import Error, encode_command

HEAD0 = b"VELMDLT1" + struct.pack("<Q", 0)


@pytest.fixture
def aof_launcher(tmp_path):
    """Starts servers with the log on in a data directory of their own, and
    restarts them there; a server still running at the end must stop cleanly."""
    running = []

    def launch(*extra, data_dir=None, preexec=None):
        if data_dir is None:
            data_dir = tmp_path / f"data{len(running)}"
            data_dir.mkdir()
        srv = start_server(data_dir, ["--aof", *extra], f"server{len(running)}.log", preexec=preexec)
        srv.extra = extra
        running.append(srv)
        return srv

    def restart(srv, *extra):
        """kill -9, then a new server on the same directory."""
        srv.kill()
        running.remove(srv)
        return launch(*(extra or srv.extra), data_dir=srv.dir)

    launch.restart = restart
    launch.running = running
    yield launch
    stop_all(running)


def log_bytes(srv):
    with open(os.path.join(srv.dir, "appendonly.aof"), "rb") as f:
        return f.read()


def test_a_fresh_log_is_a_delta_head_and_writes_land_before_their_reply(aof_launcher):
    srv = aof_launcher()
    assert log_bytes(srv) == HEAD0
    with srv.connect() as c:
        assert c.call("SET", "k", "v") == "OK"
        # The reply came after the records were in the file.
        assert log_bytes(srv) == HEAD0 + encode_command("SELECT", "0") + encode_command("SET", "k", "v")
        c.send("MULTI")
        c.send("SET", "a", "1")
        c.send("INCR", "a")
        c.send("EXEC")
        assert [c.read() for _ in range(4)][-1] == ["OK", 2]
        assert log_bytes(srv).endswith(encode_command("MULTI") + encode_command("SET", "a", "1") +
                                       encode_command("INCR", "a") + encode_command("EXEC"))
        c.send("MULTI")
        c.send("SET", "b", "1")
        c.send("EXEC")
        [c.read() for _ in range(3)]
        # A transaction of one write is logged bare.
        assert log_bytes(srv).endswith(encode_command("INCR", "a") + encode_command("EXEC") +
                                       encode_command("SET", "b", "1"))


def test_a_torn_tail_is_cut_at_restart(aof_launcher):
    srv = aof_launcher()
    with srv.connect() as c:
        for i in range(5):
            assert c.call("INCR", "n") == i + 1
    srv.kill()
    whole = log_bytes(srv)
    torn = b"*3\r\n$3\r\nSET\r\n$1\r\nz\r\n$5\r\nab"
    with open(os.path.join(srv.dir, "appendonly.aof"), "ab") as f:
        f.write(torn)
    aof_launcher.running.remove(srv)
    srv2 = aof_launcher(data_dir=srv.dir)
    with srv2.connect() as c:
        assert c.call("GET", "n") == b"5"
        assert c.call("EXISTS", "z") == 0
    assert ("AOF ended with a partial record or transaction (likely an unclean shutdown); the incomplete tail "
            f"({len(torn)} bytes) is cut off") in srv2.log()
    assert log_bytes(srv2) == whole


def test_an_unfinished_transaction_is_dropped_and_damage_refuses_the_start(aof_launcher, tmp_path):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("SET", "k", "1") == "OK"
    srv.kill()
    aof_launcher.running.remove(srv)
    path = os.path.join(srv.dir, "appendonly.aof")
    with open(path, "ab") as f:
        f.write(encode_command("MULTI") + encode_command("SET", "k", "2"))
    srv2 = aof_launcher(data_dir=srv.dir)
    with srv2.connect() as c:
        assert c.call("GET", "k") == b"1"
    assert ("Revert incomplete MULTI/EXEC transaction in AOF file: its EXEC is not in the file, and its 2 "
            "record(s) are dropped") in srv2.log()
    srv2.kill()
    aof_launcher.running.remove(srv2)

    # Bytes that are no record at all: nothing is applied, the start stops.
    good = os.path.getsize(path)
    with open(path, "ab") as f:
        f.write(b"hello\r\n")
    port = free_port()
    proc, log_path = start_process(srv.dir, ["--port", str(port), "--dir", srv.dir, "--aof"], log_name="bad.log")
    assert proc.wait(START_TIMEOUT) == 1
    text = refusal_log(open(log_path, "rb").read().decode())
    assert (f"[FATAL] appendonly.aof cannot be loaded: bad file format at byte offset {good} of {good + 7} "
            "\u2014 what follows is not a command record") in text


def carried_then_flushed():
    """Data carried out of a database (MOVE, COPY ... DB, SWAPDB), then the
    source or the target flushed (FLUSHDB, FLUSHDB ASYNC): each case in a
    database pair of its own, from 2 on."""
    cases, db = [], 2
    for carry in ("MOVE", "COPY", "SWAPDB"):
        for flush in (("FLUSHDB",), ("FLUSHDB", "ASYNC")):
            for flushed in ("source", "target"):
                s, t = db, db + 1
                db += 2
                steps = [("SELECT", s), ("SET", "k", f"{carry}:{s}")]
                if carry == "MOVE":
                    steps.append(("MOVE", "k", t))
                elif carry == "COPY":
                    steps.append(("COPY", "k", "k", "DB", t))
                else:
                    steps += [("SELECT", t), ("SET", "other", f"{carry}:{t}"), ("SWAPDB", s, t)]
                steps += [("SELECT", s if flushed == "source" else t), flush]
                cases.append(steps)
    return cases, db


def every_database(c, count):
    held = {}
    for db in range(count):
        c.call("SELECT", db)
        held[db] = {k: c.call("GET", k) for k in c.call("KEYS", "*")}
    return held


@pytest.mark.parametrize("end", ["kill -9", "SHUTDOWN NOSAVE"])
def test_a_restart_brings_back_data_carried_out_of_a_database_before_its_flush(aof_launcher, end):
    cases, count = carried_then_flushed()
    srv = aof_launcher("--appendfsync", "always", "--databases", str(count))
    with srv.connect() as c:
        # A FLUSHALL empties what came before it, and nothing after it.
        for steps in ([("SET", "gone", "1"), ("MOVE", "gone", 1), ("FLUSHALL",)],
                      [("SET", "k", "before"), ("COPY", "k", "k", "DB", 1), ("FLUSHALL", "ASYNC"),
                       ("SET", "k", "after"), ("MOVE", "k", 1), ("FLUSHDB",)], *cases):
            for step in steps:
                assert not isinstance(c.call(*step), Error), step
        held = every_database(c, count)
        assert held[1] == {b"k": b"after"}
        assert sum(len(keys) for keys in held.values()) == 1 + 2 * 5
        if end == "SHUTDOWN NOSAVE":
            c.send("SHUTDOWN", "NOSAVE")
    if end == "kill -9":
        srv.kill()
    else:
        srv.ended(0)
    aof_launcher.running.remove(srv)
    srv = aof_launcher("--databases", str(count), data_dir=srv.dir)
    with srv.connect() as c:
        assert every_database(c, count) == held


def test_the_expiry_cycle_logs_what_it_removes(aof_launcher):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("SET", "due", "v", "PX", "50") == "OK"
        eventually(lambda: c.call("DBSIZE") == 0, "the cycle's removal")
        # The removal is logged as DEL or UNLINK, as lazyfree-lazy-expire says.
        eventually(lambda: log_bytes(srv).endswith(encode_command("UNLINK", "due")) or
                   log_bytes(srv).endswith(encode_command("DEL", "due")), "the removal in the log")


def test_keys_due_at_start_are_removed_through_the_log(aof_launcher, monkeypatch):
    # Until the log writer runs at start, no removal may happen: it could not
    # be logged. The start is held just before the writer, long enough for the
    # expiry cycle to have run had it not stood still.
    srv = aof_launcher()
    with srv.connect() as c:
        for i in range(3):
            assert c.call("SET", f"due{i}", "v", "PX", "200") == "OK"
        assert c.call("SET", "kept", "v") == "OK"
    srv.kill()
    time.sleep(0.3)
    aof_launcher.running.remove(srv)
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "before-log-writer")
    proc, log_path = start_process(srv.dir, ["--port", str(free_port()), "--dir", srv.dir, "--aof"], "held.log")
    try:
        marker = os.path.join(srv.dir, "failpoint.before-log-writer.1")
        eventually(lambda: os.path.exists(marker) or proc.poll() is not None, "the start held before the writer")
        time.sleep(0.5)
        os.remove(marker)
        eventually(lambda: log_bytes(srv).count(b"due") == 6 or proc.poll() is not None, "the removals in the log")
        with open(log_path, "rb") as f:
            assert b"write records are being lost" not in f.read()
    finally:
        end_process(proc, log_path, "server held before its log writer", signal.SIGKILL, -signal.SIGKILL)
    tail = log_bytes(srv)
    for i in range(3):
        assert tail.count(f"due{i}".encode()) == 2, tail


def test_a_log_of_a_later_save_than_the_snapshot_is_refused(aof_launcher):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("SET", "k", "v") == "OK"
        assert c.call("SAVE") == "OK"
    srv.kill()
    aof_launcher.running.remove(srv)
    with open(os.path.join(srv.dir, "dump.vmr.gen"), "rb") as f:
        saved = struct.unpack("<Q", f.read(8))[0]
    later = saved + 5
    with open(os.path.join(srv.dir, "appendonly.aof"), "wb") as f:
        f.write(b"VELMDLT1" + struct.pack("<Q", later) + encode_command("SET", "x", "1"))
    port = free_port()
    proc, log_path = start_process(srv.dir, ["--port", str(port), "--dir", srv.dir, "--aof"], log_name="later.log")
    assert proc.wait(START_TIMEOUT) == 1
    text = refusal_log(open(log_path, "rb").read().decode())
    assert (f"[FATAL] appendonly.aof continues from save number {later}, but dump.vmr is save number {saved}: the "
            "two files do not belong together, and the writes made between those saves are in neither") in text
    assert ("[FATAL] Refusing to start with an empty dataset in place of one that could not be loaded.") in text


def test_a_full_history_log_over_a_snapshot_is_refused_not_applied_twice(aof_launcher):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("INCR", "n") == 1
        assert c.call("SAVE") == "OK"
    srv.kill()
    aof_launcher.running.remove(srv)
    with open(os.path.join(srv.dir, "appendonly.aof"), "wb") as f:
        f.write(encode_command("INCR", "n"))  # a bare log: no head
    port = free_port()
    proc, log_path = start_process(srv.dir, ["--port", str(port), "--dir", srv.dir, "--aof"], log_name="bare.log")
    assert proc.wait(START_TIMEOUT) == 1
    text = refusal_log(open(log_path, "rb").read().decode())
    assert "[FATAL] appendonly.aof is a full-history log, not a delta" in text
    assert "move dump.vmr and dump.vmr.gen out of the data directory" in text


def refused_start(data_dir, log_name):
    port = free_port()
    proc, log_path = start_process(data_dir, ["--port", str(port), "--dir", str(data_dir), "--aof"], log_name=log_name)
    assert proc.wait(START_TIMEOUT) == 1
    return refusal_log(open(log_path, "rb").read().decode())


def test_a_log_is_not_replayed_without_the_snapshot_it_continues(aof_launcher, tmp_path):
    srv = aof_launcher("--appendfsync", "always")
    with srv.connect() as c:
        assert c.call("DEBUG", "POPULATE", "20000") == "OK"
        assert c.call_raw("BGREWRITEAOF") == b"+Background append only file rewriting started\r\n"
        eventually(lambda: b"aof_rewrite_in_progress:0" in c.call("INFO", "persistence"), "the rewrite to end")
        assert c.call("SET", "after", "1") == "OK"
    srv.kill()
    aof_launcher.running.remove(srv)
    d = srv.dir
    with open(os.path.join(d, "dump.vmr.gen"), "rb") as f:
        saved = struct.unpack("<Q", f.read(8))[0]
    assert log_bytes(srv)[:16] == b"VELMDLT1" + struct.pack("<Q", saved)

    aside = tmp_path / "aside"
    aside.mkdir()
    os.rename(os.path.join(d, "dump.vmr"), aside / "dump.vmr")
    text = refused_start(d, "no-dump.log")
    assert (f"[FATAL] appendonly.aof continues from save number {saved}, but dump.vmr, which holds that save, is not "
            "in the data directory: replayed alone, the log would start without every key of that save. Put that "
            "dump.vmr back beside it, or move appendonly.aof out of the data directory to start without the writes "
            "it holds") in text
    assert "[FATAL] Refusing to start with an empty dataset" in text

    os.rename(aside / "dump.vmr", os.path.join(d, "dump.vmr"))
    os.rename(os.path.join(d, "dump.vmr.gen"), aside / "dump.vmr.gen")
    text = refused_start(d, "no-gen.log")
    assert (f"[FATAL] appendonly.aof continues from save number {saved}, but dump.vmr.gen, which tells which save "
            "dump.vmr holds, is missing or unreadable: replayed on a dump.vmr of another save, the log would apply "
            "its writes to other data. Put dump.vmr.gen back, or move appendonly.aof out of the data directory to "
            "start from dump.vmr alone") in text

    # Nothing was changed by the refusals: with both files back, every key.
    os.rename(aside / "dump.vmr.gen", os.path.join(d, "dump.vmr.gen"))
    srv = aof_launcher("--appendfsync", "always", data_dir=d)
    with srv.connect() as c:
        assert c.call("DBSIZE") == 20001
        assert c.call("GET", "after") == b"1"


def test_a_log_begun_without_a_snapshot_replays_on_its_own(aof_launcher):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("SET", "a", "1") == "OK"
        assert c.call("SAVE") == "OK"
    srv.kill()
    aof_launcher.running.remove(srv)
    # Starting over without the data on purpose; dump.vmr.gen stays behind.
    os.remove(os.path.join(srv.dir, "dump.vmr"))
    os.remove(os.path.join(srv.dir, "appendonly.aof"))
    srv = aof_launcher(data_dir=srv.dir)
    # The new log continues no save: the dump.vmr.gen left behind names none
    # that is there.
    assert log_bytes(srv) == HEAD0
    with srv.connect() as c:
        assert c.call("SET", "b", "2") == "OK"
    srv = aof_launcher.restart(srv)
    with srv.connect() as c:
        assert c.call("MGET", "a", "b") == [None, b"2"]


@pytest.mark.parametrize("policy", ["always", "everysec"])
def test_kill_9_loses_no_acknowledged_write(aof_launcher, policy):
    srv = aof_launcher("--appendfsync", policy)
    acked = {}
    stop = threading.Event()

    def writer(name):
        n = 0
        try:
            with srv.connect() as c:
                while not stop.is_set():
                    n = c.call("INCR", name)
                    acked[name] = n
        except OSError:
            pass

    threads = [threading.Thread(target=writer, args=(f"counter{i}",)) for i in range(4)]
    for t in threads:
        t.start()
    while sum(acked.values()) < 400:
        pass
    srv.kill()
    stop.set()
    for t in threads:
        t.join()
    aof_launcher.running.remove(srv)
    srv2 = aof_launcher("--appendfsync", policy, data_dir=srv.dir)
    with srv2.connect() as c:
        for name, n in acked.items():
            got = int(c.call("GET", name))
            # Every acknowledged increment is back; one in flight may be too.
            assert n <= got <= n + 1, (name, n, got)


def test_a_full_disk_leaves_no_hole(aof_launcher, monkeypatch):
    limit = 4096

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    # The writer retries a failed batch (each retry tears and cuts again):
    # it is held just after its first cut-back, so the kill below never
    # lands between a torn write and its cut.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "aof-write-failed")
    srv = aof_launcher(preexec=small_files)
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    value = "x" * 300
    with srv.connect() as c:
        # Replies that do not wait for the log keep the test short.
        assert c.call("CONFIG", "SET", "aof-ack-after-write", "no") == "OK"
        # The first record reaches the file on its own (the log writes what
        # is waiting in one batch, and a batch that does not fit is held
        # whole), so the file keeps at least it.
        assert c.call("SET", "k0", value) == "OK"
        eventually(lambda: os.path.getsize(os.path.join(srv.dir, "appendonly.aof")) > len(value),
                   "the first record in the log")
        for i in range(1, 30):
            assert c.call("SET", f"k{i}", value) == "OK"
        eventually(lambda: os.path.exists(os.path.join(srv.dir, "failpoint.aof-write-failed.1")),
                   "a failed write of the log", wait=30.0)
        assert b"aof_last_write_status:err" in c.call("INFO", "persistence")
    size = os.path.getsize(os.path.join(srv.dir, "appendonly.aof"))
    assert size <= limit
    srv.kill()
    aof_launcher.running.remove(srv)
    # The file holds whole records only: it replays without a cut.
    srv2 = aof_launcher(data_dir=srv.dir)
    log = srv2.log()
    assert "incomplete tail" not in log
    with srv2.connect() as c:
        kept = sum(c.call("EXISTS", f"k{i}") for i in range(30))
    assert 0 < kept < 30
    assert os.path.getsize(os.path.join(srv2.dir, "appendonly.aof")) == size


def test_preload_of_a_backup_loads_its_base_then_its_incremental_log(aof_launcher, tmp_path):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("SET", "base", "1") == "OK"
        assert c.call("RPUSH", "list", "a") == 1
        assert c.call("SAVE") == "OK"
    backup = tmp_path / "backup"
    backup.mkdir()
    with open(os.path.join(srv.dir, "dump.vmr"), "rb") as f:
        (backup / "appendonly.aof.1.base.vmr").write_bytes(f.read())
    (backup / "appendonly.aof.1.incr.aof").write_bytes(
        encode_command("SELECT", "0") + encode_command("RPUSH", "list", "b") + encode_command("SET", "later", "2"))
    (backup / "appendonly.aof.manifest").write_text(
        "file appendonly.aof.1.base.vmr seq 1 type b\nfile appendonly.aof.1.incr.aof seq 1 type i\n")
    empty = tmp_path / "empty"
    empty.mkdir()
    srv2 = aof_launcher("--preload-file", f"aof:{backup / 'appendonly.aof.manifest'}", data_dir=str(empty))
    with srv2.connect() as c:
        assert c.call("GET", "base") == b"1"
        assert c.call("LRANGE", "list", "0", "-1") == [b"a", b"b"]
        assert c.call("GET", "later") == b"2"
    assert "preload-file: 3 commands replayed from" in srv2.log()  # SELECT included


@pytest.mark.parametrize("value, message", [
    ("no-colon-here", "expected aof:<manifest> or rdb:<file>"),
    ("tar:x", "unknown preload type 'tar'"),
    ("RDB:snap.DFS", "snap.DFS is a file of a Dragonfly snapshot in Dragonfly's own format (.dfs)"),
])
def test_preload_values_that_name_nothing_loadable_stop_the_start(tmp_path, value, message):
    d = tmp_path / "data"
    d.mkdir()
    port = free_port()
    proc, log_path = start_process(d, ["--port", str(port), "--dir", str(d), "--preload-file", value])
    assert proc.wait(START_TIMEOUT) == 1
    text = refusal_log(open(log_path, "rb").read().decode())
    assert f"[FATAL] preload-file '{value}' could not be loaded: {message}" in text


def test_waitaof_waits_for_the_local_sync(aof_launcher):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("SET", "k", "v") == "OK"
        # What is awaited is the local sync alone, whatever counts are asked
        # for; no replica ever acknowledges the log, so the second count is 0.
        # A replica asked for without a timeout must not hold the client.
        for numlocal, numreplicas, timeout in [("1", "0", "0"), ("0", "0", "0"), ("1", "1", "0"), ("1", "3", "50")]:
            assert c.call("WAITAOF", numlocal, numreplicas, timeout) == [1, 0], (numlocal, numreplicas, timeout)
        for args, text in [
            (("WAITAOF", "1", "0"), "ERR wrong number of arguments for 'waitaof' command"),
            (("WAITAOF", "x", "0", "0"), "ERR value is not an integer or out of range"),
            (("WAITAOF", "1", "0", "soon"), "ERR timeout is not an integer or out of range"),
            (("WAITAOF", "1", "0", "-1"), "ERR timeout is negative"),
        ]:
            c.send_raw(" ".join(args).encode() + b"\r\n")
            assert c.read().text == text, args


def test_a_cut_longer_than_any_torn_write_keeps_the_file_aside_first(aof_launcher):
    srv = aof_launcher()
    with srv.connect() as c:
        assert c.call("SET", "k", "v") == "OK"
    srv.kill()
    aof_launcher.running.remove(srv)
    path = os.path.join(srv.dir, "appendonly.aof")
    whole = open(path, "rb").read()
    # A length that reaches past the end: read as a record cut short, but the
    # 5 MiB it would cut are more than one batch could have left torn.
    damaged = whole + b"*2\r\n$3\r\nSET\r\n$99999999\r\n" + b"x" * (5 * 1024 * 1024)
    with open(path, "wb") as f:
        f.write(damaged)
    srv2 = aof_launcher(data_dir=srv.dir)
    with srv2.connect() as c:
        assert c.call("GET", "k") == b"v"
    kept = [n for n in os.listdir(srv.dir) if n.startswith("superseded.") and n.endswith("appendonly.aof")]
    assert len(kept) == 1
    assert open(os.path.join(srv.dir, kept[0]), "rb").read() == damaged
    assert f"the file was first kept aside as {kept[0]}" in srv2.log()
    assert log_bytes(srv2) == whole


def expired_key(srv, c):
    """k is due, and only a lookup removes it."""
    with holds.releasing(srv.dir, "aof-fsync-before-reply"):
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        margin = 100
        while True:
            assert c.call("SET", "k", "v", "PX", str(margin)) == "OK"
            due = c.call("PEXPIRETIME", "k")
            if due > 0:
                break
            # A loaded machine let the deadline pass before it was read (and
            # the read removed the key): again with a longer margin.
            margin *= 4
        eventually(lambda: time.time() * 1000 > due + 1, "the key's deadline", wait=10.0 + margin / 1000)


# What a reply waits for: the request, what it needs first, the records it
# logs (any one of them), its reply.
REPLIES_AFTER_SYNC = [
    ("a write", None, ("SET", "k", "v"), [encode_command("SET", "k", "v")], b"+OK\r\n"),
    ("a read that removes an expired key", expired_key, ("GET", "k"),
     [encode_command("DEL", "k"), encode_command("UNLINK", "k")], b"$-1\r\n"),
]


@pytest.mark.parametrize("how, before, request_words, records, reply", REPLIES_AFTER_SYNC,
                         ids=[r[0] for r in REPLIES_AFTER_SYNC])
def test_under_appendfsync_always_no_reply_leaves_before_the_fsync(aof_launcher, monkeypatch, how, before,
                                                                   request_words, records, reply):
    # The log writer is held at every arrival between writing records and
    # syncing them; the test releases each arrival in turn.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "aof-fsync-before-reply")
    srv = aof_launcher("--appendfsync", "always")
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")

    def held():
        return sorted(f for f in os.listdir(srv.dir) if f.startswith("failpoint.aof-fsync-before-reply."))

    held_after_write = 0
    got = b""
    try:
        with srv.connect() as c:
            if before:
                before(srv, c)
            c.send(*request_words)
            deadline = time.monotonic() + scaled(30)
            while not got:
                assert time.monotonic() < deadline, "no reply once the writer was released"
                markers = held()
                if markers:
                    if any(record in log_bytes(srv) for record in records):
                        # Written, not yet synced: the reply waits for the sync.
                        assert c.read_available(0.3) == b"", "a reply left before its record was synced"
                        held_after_write += 1
                    os.remove(os.path.join(srv.dir, markers[0]))
                    continue
                got = c.read_available(0.05)
        assert got == reply
        assert held_after_write >= 1, "the reply came before the writer was held between its write and its sync"
    finally:
        # Held arrivals would hold a clean stop too.
        srv.kill()
        aof_launcher.running.remove(srv)


def test_a_command_queued_inside_multi_is_answered_without_waiting_for_the_log(aof_launcher, monkeypatch):
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "aof-fsync-before-reply")
    srv = aof_launcher("--appendfsync", "always")
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    with srv.connect() as c, holds.releasing(srv.dir, "aof-fsync-before-reply") as syncs:
        with syncs.paused():
            # Every sync would wait here: nothing queued has run, so nothing
            # of it is in the log to wait for.
            assert c.call("MULTI") == "OK"
            assert c.call("SET", "k", "v") == "QUEUED"
        assert c.call("EXEC") == ["OK"]
    assert encode_command("SET", "k", "v") in log_bytes(srv)


def test_waitaof_inside_a_transaction_answers_from_what_is_synced(aof_launcher):
    srv = aof_launcher("--appendfsync", "always")
    with srv.connect() as c:
        assert c.call("SET", "k", "v") == "OK"
        for words in (("MULTI",), ("WAITAOF", "1", "0", "0"), ("SET", "k", "w"), ("WAITAOF", "1", "0", "0")):
            c.send(*words)
        assert [c.read() for _ in range(4)] == ["OK", "QUEUED", "QUEUED", "QUEUED"]
        # Everything before the transaction is synced; its own write is not
        # yet, until EXEC hands it to the log.
        assert c.call("EXEC") == [[1, 0], "OK", [0, 0]]
        assert c.call("WAITAOF", "1", "0", "0") == [1, 0]
