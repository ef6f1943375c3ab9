"""BACKUP through the real server: the subcommands' replies and state
machine, the files of a sealed backup and its manifest, what a restart finds
on disk, the timed removal, and restoring a sealed backup with preload-file."""
import os
import time

import pytest

from conftest import start_server, Server, wait_until_answers, free_port, scaled, stop_all
from replies import OK, bulk, err, array, run_table


@pytest.fixture
def launcher(tmp_path):
    """Servers on data directories of their own, restartable with kill -9."""
    running = []

    def launch(data_dir=None, *extra):
        if data_dir is None:
            data_dir = tmp_path / f"data{len(running)}"
            data_dir.mkdir()
        srv = start_server(data_dir, extra, f"server{len(running)}.log")
        running.append(srv)
        return srv

    def restart(srv, *extra):
        srv.kill()
        running.remove(srv)
        return launch(srv.dir, *extra)

    def discard(srv):
        srv.kill()
        running.remove(srv)

    launch.restart = restart
    launch.discard = discard
    yield launch
    stop_all(running)


def status(c):
    reply = c.call("BACKUP", "STATUS")
    return {reply[i].decode(): reply[i + 1].decode() for i in range(0, len(reply), 2)}


def wait_state(c, want, limit=30.0):
    deadline = time.monotonic() + scaled(limit)
    while time.monotonic() < deadline:
        s = status(c)
        if s["state"] == want:
            return s
        time.sleep(0.02)
    raise AssertionError(f"backup never reached {want}: {status(c)}")


def backup_dir(srv):
    return os.path.join(srv.dir, "backupdir")


def test_replies_of_a_fresh_server(server):
    with server.connect() as c:
        run_table(c, [
            (["BACKUP"], err("ERR wrong number of arguments for 'backup' command")),
            (["BACKUP", "Start", "now"], err("ERR wrong number of arguments for 'backup|start' command")),
            (["BACKUP", "foo"], err("ERR unknown subcommand 'FOO'. Try BACKUP HELP.")),
            (["backup", "status"], array(["state", "idle", "error", "", "start_time", "0", "end_time", "0"])),
            (["BACKUP", "LIST"], b"*0\r\n"),
            (["BACKUP", "SEAL"], err("ERR no backup is in progress")),
            (["BACKUP", "ABORT"], err("ERR no backup is in progress")),
            (["BACKUP", "CLEANUP"], err("ERR there is no backup to clean up")),
        ])
        help_lines = c.call("BACKUP", "HELP")
        assert len(help_lines) == 15 and help_lines[0] == "BACKUP <subcommand>. Subcommands are:"
        c.call("HELLO", "3")
        assert c.call_raw("BACKUP", "STATUS") == (
            b"%4\r\n$5\r\nstate\r\n$4\r\nidle\r\n$5\r\nerror\r\n$0\r\n\r\n"
            b"$10\r\nstart_time\r\n$1\r\n0\r\n$8\r\nend_time\r\n$1\r\n0\r\n")


def test_sealed_backup_files_manifest_and_cleanup(launcher):
    srv = launcher()
    with srv.connect() as c:
        c.call("SET", "before", "1")
        assert c.call_raw("BACKUP", "START") == OK
        assert c.call_raw("BACKUP", "START") == err("ERR a backup is already in progress")
        wait_state(c, "incrementing")
        assert b"backup_in_progress:1\r\n" in c.call("INFO", "persistence")
        c.call("SELECT", "3")
        c.call("SET", "after", "2")
        assert c.call_raw("BACKUP", "SEAL") == OK
        d = backup_dir(srv)
        files = [f.decode() for f in c.call("BACKUP", "LIST")]
        assert files == [os.path.join(d, "appendonly.aof.1.base.vmr"), os.path.join(d, "appendonly.aof.1.incr.aof"),
                         os.path.join(d, "appendonly.aof.manifest")]
        with open(files[2], "rb") as f:
            assert f.read() == (b"file appendonly.aof.1.base.vmr seq 1 type b\n"
                                b"file appendonly.aof.1.incr.aof seq 1 type i\n")
        # The write before the cut is in the base image only; the one after it
        # is in the incremental file, behind the SELECT of its database.
        with open(files[1], "rb") as f:
            incr = f.read()
        assert incr.startswith(b"*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n")
        assert incr.endswith(b"*3\r\n$3\r\nSET\r\n$5\r\nafter\r\n$1\r\n2\r\n")
        assert b"before" not in incr
        s = status(c)
        assert s["state"] == "sealed" and s["error"] == "" and int(s["end_time"]) >= int(s["start_time"]) > 0
        assert b"backup_in_progress:0\r\n" in c.call("INFO", "persistence")
        run_table(c, [
            (["BACKUP", "START"], err("ERR a sealed backup is waiting for BACKUP CLEANUP before another can start")),
            (["BACKUP", "ABORT"], err("ERR the backup is sealed; use BACKUP CLEANUP")),
            (["BACKUP", "SEAL"], err("ERR no backup is in progress")),
        ])
        # CLEANUP removes the backup's files and nothing else of the directory.
        for name in ("notes.txt", "appendonly.aof.mine"):
            with open(os.path.join(d, name), "w") as f:
                f.write("keep")
        assert c.call_raw("BACKUP", "CLEANUP") == OK
        assert sorted(os.listdir(d)) == ["appendonly.aof.mine", "notes.txt"]
        assert status(c)["state"] == "idle"
        assert c.call_raw("BACKUP", "START") == err(f"ERR the backup directory '{'backupdir'}' is not empty")


def test_a_start_right_after_an_abort_is_not_refused_for_the_aborted_files(launcher):
    # The aborted backup's thread may still be writing its base image when
    # START comes; its files are not a stranger's.
    srv = launcher()
    with srv.connect() as c:
        c.send_raw(b"".join(b"*3\r\n$3\r\nSET\r\n$%d\r\nk%d\r\n$100\r\n%s\r\n" % (len(b"k%d" % i), i, b"v" * 100)
                            for i in range(20000)))
        for _ in range(20000):
            c.read_raw()
        for _ in range(40):
            assert c.call_raw("BACKUP", "START") == OK
            assert c.call_raw("BACKUP", "ABORT") == OK
        assert c.call_raw("BACKUP", "START") == OK
        wait_state(c, "incrementing")
        assert c.call_raw("BACKUP", "SEAL") == OK


def test_abort_and_a_new_start_after_it(launcher):
    srv = launcher()
    with srv.connect() as c:
        assert c.call_raw("BACKUP", "START") == OK
        assert c.call_raw("BACKUP", "ABORT") == OK
        s = status(c)
        assert (s["state"], s["error"], s["end_time"]) == ("failed", "aborted", "0")
        assert c.call_raw("BACKUP", "SEAL") == err("ERR no backup is in progress")
        # START removes the aborted backup's files first.
        assert c.call_raw("BACKUP", "START") == OK
        wait_state(c, "incrementing")
        assert c.call_raw("BACKUP", "SEAL") == OK
        names = sorted(os.listdir(backup_dir(srv)))
        assert names == ["appendonly.aof.2.base.vmr", "appendonly.aof.2.incr.aof", "appendonly.aof.manifest"]
        with open(os.path.join(backup_dir(srv), "appendonly.aof.2.incr.aof"), "rb") as f:
            assert f.read() == b""


def test_data_directory_is_refused(launcher, tmp_path):
    d = tmp_path / "data9"
    d.mkdir()
    for name in (".", str(d)):
        srv = launcher(d, "--backupdirname", name)
        with srv.connect() as c:
            assert c.call_raw("BACKUP", "START") == err(
                f"ERR the backup directory '{name}' is the data directory: set backupdirname to a directory of its own")
            assert status(c)["state"] == "idle"
        assert srv.stop() == 0


def test_restart_finds_sealed_and_interrupted_backups(launcher):
    srv = launcher()
    with srv.connect() as c:
        assert c.call_raw("BACKUP", "START") == OK
        wait_state(c, "incrementing")
        assert c.call_raw("BACKUP", "SEAL") == OK
        listed = c.call("BACKUP", "LIST")
    srv = launcher.restart(srv)
    assert "Backup: a sealed backup is in 'backupdir' (BACKUP LIST, BACKUP CLEANUP)" in srv.log()
    with srv.connect() as c:
        assert status(c)["state"] == "sealed"
        assert c.call("BACKUP", "LIST") == listed
        assert c.call_raw("BACKUP", "START") == err(
            "ERR a sealed backup is waiting for BACKUP CLEANUP before another can start")
        assert c.call_raw("BACKUP", "CLEANUP") == OK
        assert c.call_raw("BACKUP", "START") == OK
        wait_state(c, "incrementing")
    # Killed mid-backup: the next start calls it interrupted, and CLEANUP
    # removes it (the later sequence number shows in the names).
    d = backup_dir(srv)
    assert "appendonly.aof.2.base.vmr" in os.listdir(d)
    with open(os.path.join(d, "unrelated"), "w") as f:
        f.write("x")
    srv = launcher.restart(srv)
    with srv.connect() as c:
        s = status(c)
        assert (s["state"], s["error"]) == ("failed", "interrupted by a restart")
        assert c.call_raw("BACKUP", "CLEANUP") == OK
        assert os.listdir(d) == ["unrelated"]


def test_sealed_backup_is_removed_after_its_keep_time(launcher):
    srv = launcher()
    with srv.connect() as c:
        assert c.call_raw("CONFIG", "SET", "backup-sealed-ttl", "1") == OK
        assert c.call_raw("BACKUP", "START") == OK
        wait_state(c, "incrementing")
        assert c.call_raw("BACKUP", "SEAL") == OK
        wait_state(c, "idle")
        assert os.listdir(backup_dir(srv)) == []


def test_seal_and_abort_while_the_base_image_is_written(launcher, monkeypatch):
    # The worker is held before the first byte of the base image.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "snapshot-writing")
    srv = launcher()
    marker = os.path.join(srv.dir, "failpoint.snapshot-writing.1")
    with srv.connect() as c:
        c.call("SET", "k", "v")
        assert c.call_raw("BACKUP", "START") == OK
        deadline = time.monotonic() + scaled(30)
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert c.call_raw("BACKUP", "SEAL") == err("ERR the base snapshot is still being written; try again")
        assert status(c)["state"] == "snapshotting"
        assert c.call("BACKUP", "LIST") == []
        assert c.call_raw("BACKUP", "ABORT") == OK
        os.remove(marker)
        # The worker finds its backup aborted: it removes its base image and
        # never starts the incremental file.
        d = backup_dir(srv)
        deadline = time.monotonic() + scaled(30)
        while os.listdir(d) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert os.listdir(d) == []
        s = status(c)
        assert (s["state"], s["error"]) == ("failed", "aborted")
    # Its final save would stop at the failpoint again.
    launcher.discard(srv)


def test_base_image_that_cannot_be_written_fails_the_backup(tmp_path):
    import resource
    import subprocess
    from conftest import velmor_bin
    data = tmp_path / "data"
    data.mkdir()
    port = free_port()

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

    with open(data / "server.log", "wb") as log:
        proc = subprocess.Popen([velmor_bin(), "--port", str(port), "--dir", str(data)], cwd=str(data),
                                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                preexec_fn=small_files)
    srv = Server(port, str(data), proc, str(data / "server.log"))
    try:
        wait_until_answers(srv)
        with srv.connect() as c:
            c.call("SET", "big", "x" * 200000)
            assert c.call_raw("BACKUP", "START") == OK
            s = wait_state(c, "failed")
            assert s["error"] == "could not write the base snapshot: File too large (os error 27)"
            assert c.call("BACKUP", "LIST") == []
            assert c.call_raw("BACKUP", "SEAL") == err("ERR no backup is in progress")
            assert c.call_raw("BACKUP", "CLEANUP") == OK
            assert os.listdir(data / "backupdir") == []
    finally:
        srv.kill()


def test_preloading_a_sealed_backup_gives_the_same_data(launcher, tmp_path):
    srv = launcher()
    with srv.connect() as c:
        c.call("SET", "base", "in the image")
        c.call("RPUSH", "list", "a", "b")
        assert c.call_raw("BACKUP", "START") == OK
        wait_state(c, "incrementing")
        c.call("SET", "incr", "in the incremental file")
        c.call("RPUSH", "list", "c")
        c.call("SELECT", "2")
        c.call("HSET", "h", "f", "v")
        c.call("DEL", "nothing")
        assert c.call_raw("BACKUP", "SEAL") == OK
        c.call("SET", "later", "not in the backup")
        manifest = c.call("BACKUP", "LIST")[2].decode()
    empty = tmp_path / "restored"
    empty.mkdir()
    restored = launcher(empty, "--preload-file", "aof:" + manifest)
    with restored.connect() as c:
        assert c.call("MGET", "base", "incr", "later") == [b"in the image", b"in the incremental file", None]
        assert c.call("LRANGE", "list", "0", "-1") == [b"a", b"b", b"c"]
        c.call("SELECT", "2")
        assert c.call("HGETALL", "h") == [b"f", b"v"]
