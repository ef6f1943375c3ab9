"""Checkpoints of the append-only log through the real server: BGREWRITEAOF's
replies and the files it leaves, SAVE with the log on, and the crash matrix:
the process killed (-9) while a checkpoint is frozen at each named failpoint
must come back with every acknowledged write, counters exact."""
import os
import re
import signal
import struct
import subprocess
import time

import pytest

import resp_client
from conftest import end_process, stop_all, start_server, free_port, refusal_log, scaled, velmor_bin
from replies import OK, err

STARTED = b"+Background append only file rewriting started\r\n"


class Launcher:
    """Servers on one data directory, started with extra arguments and an
    environment of failpoints, killed with -9 and started again."""

    def __init__(self, tmp_path):
        self.dir = tmp_path / "data"
        self.dir.mkdir()
        self.running = []
        self.logs = 0

    def start(self, *extra, failpoints=None):
        env = dict(os.environ)
        env.pop("VELMOR_TEST_FAILPOINTS", None)
        if failpoints:
            env["VELMOR_TEST_FAILPOINTS"] = failpoints
        srv = start_server(self.dir, extra, f"server{self.logs}.log", env=env)
        self.logs += 1
        self.running.append(srv)
        return srv

    def kill(self, srv):
        srv.kill()
        self.running.remove(srv)

    def path(self, name):
        return os.path.join(str(self.dir), name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


@pytest.fixture
def launcher(tmp_path):
    l = Launcher(tmp_path)
    yield l
    stop_all(l.running)


def wait_for(pred, what, limit=30.0):
    deadline = time.monotonic() + scaled(limit)
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


def info(c, name):
    for line in c.call("INFO", "persistence").decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    raise KeyError(name)


def wait_checkpoint_done(c):
    wait_for(lambda: info(c, "aof_rewrite_in_progress") == "0", "the checkpoint to end")


def test_bgrewriteaof_off_and_on(launcher):
    srv = launcher.start()
    with srv.connect() as c:
        assert c.call_raw("BGREWRITEAOF") == err("ERR AOF is not enabled")
    srv.stop()
    launcher.running.remove(srv)

    srv = launcher.start("--aof")
    with srv.connect() as c:
        c.call("SET", "k", "v")
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_checkpoint_done(c)
        assert info(c, "aof_last_bgrewrite_status") == "ok"
        gen = launcher.read("dump.vmr.gen")
        assert len(gen) == 25 and gen[24] == 0
        g = struct.unpack_from("<Q", gen, 0)[0]
        assert g >= 1
        # The log is the delta of that generation: its head, nothing before it.
        assert launcher.read("appendonly.aof") == b"VELMDLT1" + struct.pack("<Q", g)
        assert not os.path.exists(launcher.path("appendonly.aof.prev"))
        assert info(c, "aof_base_size") == "16"
        c.call("SET", "k2", "v2")
        assert launcher.read("appendonly.aof") == (b"VELMDLT1" + struct.pack("<Q", g) +
                                                   b"*3\r\n$3\r\nSET\r\n$2\r\nk2\r\n$2\r\nv2\r\n")
        # SAVE with the log on is a checkpoint too: the next generation.
        assert c.call_raw("SAVE") == OK
        g2 = struct.unpack_from("<Q", launcher.read("dump.vmr.gen"), 0)[0]
        assert g2 == g + 1
        assert launcher.read("appendonly.aof") == b"VELMDLT1" + struct.pack("<Q", g2)
    launcher.kill(srv)
    srv = launcher.start("--aof")
    with srv.connect() as c:
        assert c.call("MGET", "k", "k2") == [b"v", b"v2"]


def test_bgrewriteaof_during_a_checkpoint_asks_for_exactly_one_more(launcher):
    srv = launcher.start("--aof", failpoints="checkpoint-cutting")
    first = launcher.path("failpoint.checkpoint-cutting.1")
    second = launcher.path("failpoint.checkpoint-cutting.2")
    with srv.connect() as c:
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_for(lambda: os.path.exists(first), "the first checkpoint")
        assert info(c, "aof_rewrite_in_progress") == "1"
        for _ in range(3):
            assert c.call_raw("BGREWRITEAOF") == STARTED
        os.remove(first)
        wait_for(lambda: os.path.exists(second), "the second checkpoint")
        os.remove(second)
        wait_checkpoint_done(c)
        assert not os.path.exists(launcher.path("failpoint.checkpoint-cutting.3"))
        assert info(c, "aof_last_bgrewrite_status") == "ok"
        # SHUTDOWN's final save is a checkpoint too: let it through.
    launcher.kill(srv)


def test_failed_turn_over_is_reported_and_loses_nothing(launcher):
    srv = launcher.start("--aof", failpoints="turn-over-sync-fails")
    with srv.connect() as c:
        c.call("SET", "a", "1")
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_checkpoint_done(c)
        assert info(c, "aof_last_bgrewrite_status") == "err"
        c.call("SET", "b", "2")
    assert "AOF: BGREWRITEAOF failed: failure injected by a test" in srv.log()
    launcher.kill(srv)
    srv = launcher.start("--aof")
    with srv.connect() as c:
        assert c.call("MGET", "a", "b") == [b"1", b"2"]


# (failpoint, whether commands are still served while the marker exists)
# Writer-side points hold the log lock: replies wait under appendfsync always,
# so the writes sent meanwhile are not acknowledged before the kill.
MATRIX = [
    ("checkpoint-cutting", True),
    ("turn-over-moved-aside", False),
    ("turn-over-syncing", True),
    ("checkpoint-turned-over", True),
    ("dump-installing", True),
    ("checkpoint-finished", True),
]

COUNTERS = [b"c0", b"c1", b"c2"]


class Counters:
    def __init__(self, conn):
        self.c = conn
        self.acked = {k: 0 for k in COUNTERS}

    def bump(self, rounds):
        for _ in range(rounds):
            for k in COUNTERS:
                assert self.c.call("INCR", k) == self.acked[k] + 1
                self.acked[k] += 1


def check_back(srv, acked, in_flight=()):
    with srv.connect() as c:
        for k in COUNTERS:
            got = int(c.call("GET", k) or 0)
            extra = 1 if k in in_flight else 0
            assert acked[k] <= got <= acked[k] + extra, (k, got, acked[k])


@pytest.mark.parametrize("point,served", MATRIX, ids=[m[0] for m in MATRIX])
def test_crash_at_each_checkpoint_step(launcher, point, served):
    srv = launcher.start("--aof", "--appendfsync", "always", failpoints=point)
    marker = launcher.path(f"failpoint.{point}.1")
    with srv.connect() as c:
        n = Counters(c)
        n.bump(20)
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_for(lambda: os.path.exists(marker), f"the marker of {point}")
        in_flight = ()
        if served:
            n.bump(10)
        else:
            with srv.connect() as late:
                late.send("INCR", COUNTERS[0])
                in_flight = (COUNTERS[0],)
                time.sleep(0.2)
                launcher.kill(srv)
        if srv in launcher.running:
            launcher.kill(srv)
    os.remove(marker)
    srv = launcher.start("--aof", "--appendfsync", "always")
    check_back(srv, n.acked, in_flight)
    # No temporary snapshot of the killed checkpoint outlives the start.
    assert [f for f in os.listdir(launcher.dir) if re.fullmatch(r"dump\.vmr\.\d+\.\d+\.tmp", f)] == []
    # The restarted server checkpoints cleanly and keeps every count.
    with srv.connect() as c:
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_checkpoint_done(c)
        assert info(c, "aof_last_bgrewrite_status") == "ok"
    launcher.kill(srv)
    srv = launcher.start("--aof")
    check_back(srv, n.acked, in_flight)


def test_a_stopped_checkpoint_is_not_replayed_without_the_snapshot_it_started_from(launcher, tmp_path):
    srv = launcher.start("--aof", "--appendfsync", "always", failpoints="checkpoint-turned-over")
    marker = launcher.path("failpoint.checkpoint-turned-over.1")
    second = launcher.path("failpoint.checkpoint-turned-over.2")
    with srv.connect() as c:
        n = Counters(c)
        n.bump(10)
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_for(lambda: os.path.exists(marker), "the first checkpoint's turn-over")
        os.remove(marker)
        wait_checkpoint_done(c)
        n.bump(10)
        # The second checkpoint is killed after its turn-over: appendonly.aof.prev
        # goes on from the first checkpoint's dump.vmr.
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_for(lambda: os.path.exists(second), "the second checkpoint's turn-over")
        launcher.kill(srv)
    os.remove(second)
    base = struct.unpack("<Q", launcher.read("appendonly.aof.prev")[8:16])[0]
    assert base > 0
    os.rename(launcher.path("dump.vmr"), tmp_path / "dump.vmr")
    port = free_port()
    proc = subprocess.Popen([velmor_bin(), "--port", str(port), "--dir", str(launcher.dir), "--aof"],
                            cwd=str(launcher.dir), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    out = proc.communicate(timeout=scaled(60))[0].decode()
    assert proc.returncode == 1
    refusal_log(out)
    assert (f"[FATAL] appendonly.aof.prev continues from save number {base}, but dump.vmr, which holds that save, "
            "is not in the data directory") in out
    os.rename(tmp_path / "dump.vmr", launcher.path("dump.vmr"))
    srv = launcher.start("--aof")
    check_back(srv, n.acked)


def test_crash_while_a_turn_over_appends_to_an_old_log(launcher):
    # The first checkpoint fails after its turn-over (its old log's sync is
    # made to fail), so appendonly.aof.prev stays; the second one appends the
    # log to it and is killed before the new log is in place.
    srv = launcher.start("--aof", failpoints="turn-over-sync-fails,turn-over-appended")
    marker = launcher.path("failpoint.turn-over-appended.1")
    with srv.connect() as c:
        n = Counters(c)
        n.bump(10)
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_checkpoint_done(c)
        assert info(c, "aof_last_bgrewrite_status") == "err"
        assert os.path.exists(launcher.path("appendonly.aof.prev"))
        n.bump(10)
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_for(lambda: os.path.exists(marker), "the append to the old log")
        assert os.path.exists(launcher.path("appendonly.aof.prev.len"))
        with srv.connect() as late:
            late.send("INCR", COUNTERS[0])
            time.sleep(0.2)
            launcher.kill(srv)
    os.remove(marker)
    srv = launcher.start("--aof")
    check_back(srv, n.acked, (COUNTERS[0],))
    with srv.connect() as c:
        assert c.call_raw("BGREWRITEAOF") == STARTED
        wait_checkpoint_done(c)
        assert info(c, "aof_last_bgrewrite_status") == "ok"
    assert not os.path.exists(launcher.path("appendonly.aof.prev"))
    launcher.kill(srv)
    srv = launcher.start("--aof")
    check_back(srv, n.acked, (COUNTERS[0],))


def test_crash_while_a_new_log_replaces_the_old_ones(launcher):
    srv = launcher.start("--aof")
    with srv.connect() as c:
        n = Counters(c)
        n.bump(10)
        assert c.call_raw("SAVE") == OK
        n.bump(3)  # in the log only
    launcher.kill(srv)
    # Started with the log off, the server goes on from dump.vmr alone, and
    # its save keeps aside the log it never had as its own.
    srv = launcher.start()
    with srv.connect() as c:
        n.c = c
        n.acked = {k: int(c.call("GET", k)) for k in COUNTERS}
        assert set(n.acked.values()) == {10}
        n.bump(5)
        assert c.call_raw("SAVE") == OK
    launcher.kill(srv)
    names = os.listdir(str(launcher.dir))
    assert "appendonly.aof" not in names and any(name.startswith("superseded.") for name in names)
    # A save with the log off after the log's writes: the next start with the
    # log on starts a new log (keeping the old one aside) and is killed while
    # it removes the old files.
    srv = launcher.start("--aof")
    with srv.connect() as c:
        n.c = c
        n.bump(2)
        assert c.call("CONFIG", "SET", "appendonly", "no") == "OK"
        assert c.call_raw("SAVE") == OK
    launcher.kill(srv)
    proc_env = "new-log-removing"
    marker = launcher.path("failpoint.new-log-removing.1")
    port = free_port()
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=proc_env)
    with open(launcher.path("server-new-log.log"), "wb") as log:
        proc = subprocess.Popen([velmor_bin(), "--port", str(port), "--dir", str(launcher.dir), "--aof"],
                                cwd=str(launcher.dir), stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env)
    try:
        wait_for(lambda: os.path.exists(marker), "the new log's removals")
    finally:
        end_process(proc, launcher.path("server-new-log.log"), "server held removing logs", signal.SIGKILL,
                    -signal.SIGKILL)
    os.remove(marker)
    srv = launcher.start("--aof")
    check_back(srv, n.acked)
    assert any(name.startswith("superseded.") for name in os.listdir(str(launcher.dir)))
    with srv.connect() as c:
        n.c = c
        n.bump(1)
    launcher.kill(srv)
    srv = launcher.start("--aof")
    check_back(srv, n.acked)


def test_automatic_rewrite_when_the_log_has_grown(launcher):
    # Base size 0 after start: any log of at least the minimum size is folded
    # in by the next pass of the automatic thread (every 10 s).
    srv = launcher.start("--aof", "--aof-rewrite-min-size", "1000")
    with srv.connect() as c:
        for i in range(50):
            c.call("SET", f"key:{i}", "x" * 20)
        assert int(info(c, "aof_current_size")) >= 1000
        wait_for(lambda: os.path.exists(launcher.path("dump.vmr.gen")), "the automatic checkpoint", limit=60)
        wait_checkpoint_done(c)
        assert int(info(c, "aof_base_size")) < 1000
    assert "AOF: auto-checkpoint: 0.00 MB is 100%+ above the 0.00 MB baseline — folding into dump.vmr" in srv.log()
    launcher.kill(srv)
    srv = launcher.start("--aof")
    with srv.connect() as c:
        assert c.call("DBSIZE") == 50


def test_config_set_appendonly_yes_starts_a_log_on_a_checkpoint(launcher):
    srv = launcher.start()
    with srv.connect() as c:
        n = Counters(c)
        n.bump(5)
        assert c.call_raw("CONFIG", "SET", "appendonly", "yes") == OK
        assert c.call_raw("CONFIG", "SET", "appendonly", "yes") == OK
        assert c.call("CONFIG", "GET", "appendonly") == [b"appendonly", b"yes"]
        gen = launcher.read("dump.vmr.gen")
        assert len(gen) == 25
        assert launcher.read("appendonly.aof") == b"VELMDLT1" + gen[:8]
        n.bump(5)
    launcher.kill(srv)
    srv = launcher.start("--aof")
    check_back(srv, n.acked)


def test_turning_the_log_on_keeps_a_log_of_an_earlier_run_aside(launcher):
    srv = launcher.start("--aof")
    with srv.connect() as c:
        c.call("SET", "old", "1")
    launcher.kill(srv)
    old_log = launcher.read("appendonly.aof")
    srv = launcher.start()
    with srv.connect() as c:
        assert c.call_raw("CONFIG", "SET", "appendonly", "yes") == OK
        assert info(c, "aof_superseded_files") == "1"
    kept = [n for n in os.listdir(str(launcher.dir)) if n.startswith("superseded.")]
    assert len(kept) == 1 and kept[0].endswith(".appendonly.aof")
    assert launcher.read(kept[0]) == old_log
    assert f"AOF: appendonly.aof was left by an earlier run and is not part of this dataset, and the AOF turned " \
           f"on starts a new log. It is kept as {kept[0]}, which the server never removes." in srv.log()
    launcher.kill(srv)


def test_a_kept_log_goes_back_in_as_its_warning_says(launcher):
    # The warning's own commands, run in the data directory with the server's
    # address filled in, send the kept writes: the delta log after its head,
    # and the same records as a bare log (a file that starts with *).
    srv = launcher.start("--aof")
    with srv.connect() as c:
        c.call("SET", "old", "1")
        c.call("RPUSH", "list", "a", "b")
    launcher.kill(srv)
    srv = launcher.start()
    with srv.connect() as c:
        assert c.call_raw("CONFIG", "SET", "appendonly", "yes") == OK
        assert c.call("DBSIZE") == 0
    kept = next(n for n in os.listdir(str(launcher.dir)) if n.startswith("superseded."))
    assert launcher.read(kept).startswith(b"VELMDLT1")
    with open(launcher.path("bare.aof"), "wb") as f:
        f.write(launcher.read(kept)[16:])
    said = re.search(r"send them to the server \(`([^`]*)` for a file that starts with VELMDLT1, `([^`]*)` for a "
                     r"file that starts with \*\)", srv.log())
    assert said, srv.log()
    delta, bare = said.groups()
    for command in (delta, bare.replace(kept, "bare.aof")):
        with srv.connect() as c:
            assert c.call_raw("FLUSHALL") == OK
        subprocess.run(command.replace("HOST PORT", f"127.0.0.1 {srv.port}"), shell=True, cwd=str(launcher.dir),
                       check=True, capture_output=True, timeout=scaled(60))
        with srv.connect() as c:
            assert c.call("GET", "old") == b"1", command
            assert c.call("LRANGE", "list", "0", "-1") == [b"a", b"b"], command


@pytest.mark.parametrize("released", [False, True], ids=["held", "released"])
def test_crash_while_the_log_is_being_turned_on(launcher, released):
    # Held after the log was switched on and before its snapshot is written:
    # a write served meanwhile is in the new log, but that log goes on from
    # a snapshot not yet on disk, so the write's reply and a WAITAOF wait for
    # it. Killed there, the server comes back as the save before left it;
    # once the turning on answered, with every write.
    srv = launcher.start("--appendfsync", "always", failpoints="aof-enabling")
    marker = launcher.path("failpoint.aof-enabling.1")
    with srv.connect() as c, srv.connect() as w, srv.connect() as r:
        assert c.call("RPUSH", "l", "a") == 1
        assert c.call_raw("SAVE") == OK
        assert c.call("RPUSH", "l", "b") == 2
        c.send("CONFIG", "SET", "appendonly", "yes")
        wait_for(lambda: os.path.exists(marker), "the log to be switched on")
        w.send("RPUSH", "l", "c")
        w.send("WAITAOF", "1", "0", "0")
        wait_for(lambda: r.call("LLEN", "l") == 3, "the write")
        assert w.read_available(0.3) == b"", "a reply before the snapshot its log goes on from"
        if released:
            os.remove(marker)
            assert c.read_raw() == OK
            assert (w.read(), w.read()) == (3, [1, 0])
        launcher.kill(srv)
    if not released:
        os.remove(marker)
    srv = launcher.start("--aof")
    with srv.connect() as c:
        assert c.call("LRANGE", "l", "0", "-1") == ([b"a", b"b", b"c"] if released else [b"a"])
