"""A replica following a real master: the full sync, the stream, WAIT, the
read-only refusal, a killed link continued without a transfer, the full-sync
guard keeping a replica's keys, the promotion back to master, a replica
that outlives many restarts of its master, and a replica's save continued
across a crash."""
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import holds  # noqa: E402
import pytest  # noqa: E402
from conftest import eventually, scaled, stop_all  # noqa: E402
from resp_client import Error  # noqa: E402
from test_replica_chaos import Node, dataset  # noqa: E402
from test_replica_handshake import info_fields, wait_for, wait_log  # noqa: E402

READONLY = Error("READONLY You can't write against a read only replica.")
# Restarts of the master in the restart test (tests/soak/soak.py asks for more).
MASTER_RESTARTS = int(os.environ.get("VELMOR_MASTER_RESTARTS", "30"))


def follow(replica_conn, master):
    assert replica_conn.call("REPLICAOF", "127.0.0.1", master.port) == "OK"
    wait_for(lambda: info_fields(replica_conn)["master_link_status"] == "up", "the link to come up")


def test_replica_follows_master_and_is_promoted(server_factory):
    a = server_factory()
    b = server_factory()
    with a.connect() as ca, b.connect() as cb:
        ca.call("SET", "before", "1")
        ca.call("HSET", "h", "f", "v")
        follow(cb, a)
        wait_log(b, f"Replication: Connecting to master 127.0.0.1:{a.port}...")
        wait_log(b, "Replication: Full resync from ")
        wait_log(b, f"Replication: Synced with 127.0.0.1:{a.port}. Entering command stream.")
        assert cb.call("GET", "before") == b"1"
        assert cb.call("SET", "x", "1") == READONLY

        assert ca.call("SET", "after", "2") == "OK"
        assert ca.call("WAIT", "1", "1000") == 1
        wait_for(lambda: cb.call("GET", "after") == b"2", "the write to reach the replica")
        assert cb.call("HGET", "h", "f") == b"v"
        fields = info_fields(cb)
        assert (fields["role"], fields["master_port"]) == ("slave", str(a.port))
        assert cb.call("ROLE")[3] == b"connected"

        assert cb.call("REPLICAOF", "NO", "ONE") == "OK"
        assert cb.call("SET", "x", "1") == "OK"
        assert cb.call("GET", "after") == b"2"


def test_killed_link_continues_without_a_transfer(server_factory):
    a = server_factory()
    b = server_factory()
    with a.connect() as ca, b.connect() as cb:
        follow(cb, a)
        for i in range(20):
            ca.call("INCR", "n")
        assert ca.call("WAIT", "1", "2000") == 1
        assert cb.call("CLIENT", "KILL", "TYPE", "master") == 1
        wait_log(b, "Replication: The link to the master was killed (CLIENT KILL) \u2014 reconnecting")
        wait_log(b, "Replication: Partial resync: continuing from offset ")
        wait_for(lambda: info_fields(cb)["master_link_status"] == "up", "the link to come back")
        ca.call("INCR", "n")
        assert ca.call("WAIT", "1", "2000") == 1
        wait_for(lambda: cb.call("GET", "n") == b"21", "the stream to go on")
        assert b.log().count("Replication: Full resync from ") == 1
        # The master end of the link can be cut as well.
        assert ca.call("CLIENT", "KILL", "TYPE", "replica") == 1
        wait_for(lambda: b.log().count("Replication: Partial resync: continuing from offset ") >= 2,
                 "a second continued stream")
        assert cb.call("REPLICAOF", "NO", "ONE") == "OK"


def test_guard_keeps_keys_until_switched_off(server_factory):
    a = server_factory()
    b = server_factory()
    with a.connect() as ca, b.connect() as cb:
        for i in range(10):
            cb.call("SET", f"k{i}", "v")
        assert cb.call("REPLICAOF", "127.0.0.1", a.port) == "OK"
        reason = "the master has no keys, and this replica holds 10"
        wait_log(b, f"Replication: FULL RESYNC REFUSED from 127.0.0.1:{a.port}: {reason}.")
        fields = info_fields(cb)
        assert (fields["replica_full_syncs_refused"], fields["replica_last_sync_refusal"]) == ("1", reason)
        assert cb.call("DBSIZE") == 10
        assert cb.call("CONFIG", "SET", "replica-full-sync-guard", "off") == "OK"
        wait_for(lambda: info_fields(cb)["master_link_status"] == "up", "the sync after the guard went off")
        assert cb.call("DBSIZE") == 0
        ca.call("SET", "k", "m")
        wait_for(lambda: cb.call("GET", "k") == b"m", "the stream")
        assert cb.call("REPLICAOF", "NO", "ONE") == "OK"


def test_replica_lives_through_restarts_of_its_master(tmp_path):
    # A master restarted from its log fingerprints its dataset, and the
    # replica fingerprints its own on the blocking pool to be continued
    # without a transfer: every restart runs that step once more, and the
    # replica's FLUSHALL after it walks every shard it holds. A step that
    # released its handle on the keyspace once more than it took it frees
    # the keyspace when the other holders are used up, at about the
    # sixteenth restart.
    (tmp_path / "m").mkdir()
    (tmp_path / "r").mkdir()
    master = Node(tmp_path / "m", "--aof", "yes", "--appendfsync", "always")
    replica = Node(tmp_path / "r", "--replicaof", "127.0.0.1", str(master.port))
    try:
        with replica.connect() as cr:
            wait_for(lambda: info_fields(cr)["master_link_status"] == "up", "the first sync")
        for restart in range(MASTER_RESTARTS):
            with master.connect() as cm:
                assert cm.call("FLUSHALL") == "OK"
                for i in range(20):
                    assert cm.call("SET", f"k{i % 5}", f"{restart}:{i}") == "OK"
                assert cm.call("WAIT", "1", str(int(scaled(5000)))) == 1
            master.kill()
            master.start()
            with master.connect() as cm:
                replid = info_fields(cm)["master_replid"]
            wait_log(replica.srv, f"This dataset is the master's at the start of its stream {replid}")
            with replica.connect() as cr:
                wait_for(lambda: info_fields(cr)["master_link_status"] == "up", f"the link after restart {restart}")
        with master.connect() as cm, replica.connect() as cr:
            assert cm.call("FLUSHALL") == "OK"
            assert cm.call("SET", "last", "1") == "OK"
            assert cm.call("WAIT", "1", str(int(scaled(5000)))) == 1
            assert dataset(cr) == dataset(cm)
    finally:
        stop_all([replica.srv, master.srv])


def save_after_a_batch(replica, releasers, master_conn, save_conn):
    # The replica has applied INCR and let go of its write-gate slot; the
    # batch is not finished when the save cuts.
    with releasers["replica-batch-applied"].paused():
        assert master_conn.call("INCR", "c") == 2
        eventually(lambda: holds.held(replica.dir, "replica-batch-applied"), "the batch held at its end")
        assert save_conn.call("SAVE") == "OK"


def save_begun_before_the_write(replica, releasers, master_conn, save_conn):
    # The save has begun when INCR is applied; its cut comes after it.
    with releasers["applied-incr"].paused(), releasers["checkpoint-cutting"].paused():
        assert master_conn.call("INCR", "c") == 2
        eventually(lambda: holds.held(replica.dir, "applied-incr"), "INCR held once applied")
        saved = []
        t = threading.Thread(target=lambda: saved.append(save_conn.call("SAVE")))
        t.start()
        eventually(lambda: holds.held(replica.dir, "checkpoint-cutting"), "the save held before its cut")
        holds.release(replica.dir, "applied-incr")
        holds.release(replica.dir, "checkpoint-cutting")
        t.join()
        assert saved == ["OK"]


@pytest.mark.parametrize("aof, points, save", [
    (False, ["replica-batch-applied"], save_after_a_batch),
    (True, ["replica-batch-applied"], save_after_a_batch),
    (True, ["applied-incr", "checkpoint-cutting"], save_begun_before_the_write),
], ids=["after a batch", "after a batch, log on", "save begun before the write, log on"])
def test_a_replica_continued_from_its_save_applies_no_write_twice(launcher, monkeypatch, aof, points, save):
    # The offset saved beside a replica's dump names the same point of the
    # stream as the data in it: a restart that continues the stream from there
    # is sent exactly the writes the dump lacks.
    master = launcher("--repl-ping-replica-period", "0")
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", ",".join(points))
    args = ["--replicaof", "127.0.0.1", str(master.port)] + (["--aof"] if aof else [])
    replica = launcher(*args)
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    releasers = {p: holds.Releaser(replica.dir, p) for p in points}
    try:
        with master.connect() as mc, replica.connect() as rc, replica.connect() as sc:
            wait_for(lambda: info_fields(rc)["master_link_status"] == "up", "the link to come up")
            assert mc.call("INCR", "c") == 1
            # The first INCR is applied, recorded and past every hold (its
            # value shows before it is recorded).
            wait_for(lambda: info_fields(rc)["slave_repl_offset"] == info_fields(mc)["master_repl_offset"] and
                     not any(holds.held(replica.dir, p) for p in points), "the first INCR on the replica")
            assert rc.call("GET", "c") == b"1"
            save(replica, releasers, mc, sc)
    finally:
        for r in releasers.values():
            r.close()
    replica = launcher.restart(replica)
    wait_log(replica, "Replication: Partial resync: continuing from offset ")
    with master.connect() as mc, replica.connect() as rc:
        assert mc.call("INCR", "c") == 3
        wait_for(lambda: info_fields(rc)["slave_repl_offset"] == info_fields(mc)["master_repl_offset"],
                 "the replica to catch up")
        assert rc.call("GET", "c") == b"3"
