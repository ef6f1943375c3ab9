"""Key expiry (lazy and background) and eviction under maxmemory, end to end."""
import os
import time

import pytest

import holds
from conftest import a_free_worker, eventually, free_port, scaled, server_ms, start_server
from test_replica_chaos import dataset
from test_replica_handshake import info_fields

OOM = b"-OOM command not allowed when used memory > 'maxmemory'.\r\n"


def info_field(client, name):
    text = client.call("INFO", "stats")
    text = text.decode() if isinstance(text, bytes) else str(text)
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    raise AssertionError(f"{name} not in INFO stats")


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@pytest.mark.parametrize("active", [False, True], ids=["lazy", "background"])
def test_px_key_is_gone_after_its_deadline_and_counted_once(client, active):
    assert client.call_raw("DEBUG", "SET-ACTIVE-EXPIRE", "1" if active else "0") == b"+OK\r\n"
    expired0 = info_field(client, "expired_keys")
    active0 = info_field(client, "expired_keys_active")
    # The read must come before the deadline; one that came too late goes
    # again with a longer time to live (and a fresh count).
    for ttl_ms in (100, 1000, 5000):
        expired0 = info_field(client, "expired_keys")
        active0 = info_field(client, "expired_keys_active")
        assert client.call_raw("SET", "k", "v", "PX", str(ttl_ms)) == b"+OK\r\n"
        if client.call_raw("GET", "k") == b"$1\r\nv\r\n":
            break
    time.sleep(2 * ttl_ms / 1000)
    if active:
        # Nobody touches the key: the background cycle removes it.
        assert wait_for(lambda: info_field(client, "expired_keys") == expired0 + 1)
        assert info_field(client, "expired_keys_active") == active0 + 1
    else:
        time.sleep(0.3)
        assert info_field(client, "expired_keys") == expired0  # nothing ran in the background
    assert client.call_raw("GET", "k") == b"$-1\r\n"
    assert client.call_raw("GET", "k") == b"$-1\r\n"
    assert info_field(client, "expired_keys") == expired0 + 1


def test_noeviction_refuses_writes_with_oom_but_serves_reads(client):
    assert client.call_raw("SET", "keep", "v") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "noeviction") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory", "1") == b"+OK\r\n"
    assert client.call_raw("SET", "k", "v") == OOM
    assert client.call_raw("GET", "keep") == b"$1\r\nv\r\n"
    assert client.call_raw("DEL", "keep") == b":1\r\n"  # allowed while out of memory
    assert client.call_raw("CONFIG", "SET", "maxmemory", "0") == b"+OK\r\n"
    assert client.call_raw("SET", "k", "v") == b"+OK\r\n"


def used_memory(client):
    text = client.call("INFO", "memory")
    text = text.decode() if isinstance(text, bytes) else str(text)
    for line in text.splitlines():
        if line.startswith("used_memory:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("used_memory not in INFO memory")


def test_allkeys_lru_keeps_accepting_writes_and_evicts(client):
    limit = used_memory(client) + 2 * 1024 * 1024
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-lru") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory", str(limit)) == b"+OK\r\n"
    value = "x" * 1000
    for i in range(6000):  # about three times the room
        assert client.call_raw("SET", f"key:{i}", value) == b"+OK\r\n"
    assert info_field(client, "evicted_keys") > 0
    assert client.call_raw("GET", "key:5999") == b"$1000\r\n" + value.encode() + b"\r\n"


def test_volatile_policy_evicts_only_keys_with_deadlines(client):
    base = used_memory(client)
    value = "y" * 1000
    for i in range(300):
        assert client.call_raw("SET", f"plain:{i}", value) == b"+OK\r\n"
    for i in range(300):
        assert client.call_raw("SET", f"timed:{i}", value, "EX", "1000") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "volatile-lru") == b"+OK\r\n"
    # Room for about the plain keys only.
    limit = base + (used_memory(client) - base) // 2
    assert client.call_raw("CONFIG", "SET", "maxmemory", str(limit)) == b"+OK\r\n"
    reply = b""
    for i in range(600):
        reply = client.call_raw("SET", f"new:{i}", "z")
        if reply == OOM:
            break
    assert info_field(client, "evicted_keys") > 0
    for i in range(300):
        assert client.call_raw("EXISTS", f"plain:{i}") == b":1\r\n", f"plain:{i}"
    # Once the timed keys are gone nothing more can be evicted.
    assert client.call_raw("CONFIG", "SET", "maxmemory", "1") == b"+OK\r\n"
    assert client.call_raw("SET", "more", "z") == OOM
    assert client.call_raw("EXISTS", "plain:0") == b":1\r\n"


@pytest.mark.parametrize("read,absent", [
    (("GET", "k"), b"$-1\r\n"),
    (("GETBIT", "k", "1"), b":0\r\n"),
    (("BITCOUNT", "k"), b":0\r\n"),
    (("BITPOS", "k", "1"), b":-1\r\n"),
])
def test_due_key_reads_absent_but_is_not_deleted_during_client_pause(client, read, absent):
    assert client.call_raw("DEBUG", "SET-ACTIVE-EXPIRE", "0") == b"+OK\r\n"
    assert client.call_raw("SET", "k", "v", "PX", "50") == b"+OK\r\n"
    time.sleep(0.1)
    expired0 = info_field(client, "expired_keys")
    assert client.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == b"+OK\r\n"
    assert client.call_raw(*read) == absent
    assert info_field(client, "expired_keys") == expired0
    assert client.call_raw("DBSIZE") == b":1\r\n"
    assert client.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
    assert client.call_raw(*read) == absent
    assert info_field(client, "expired_keys") == expired0 + 1


# The volatile policies: with one key that has a deadline, each must choose it.
VOLATILE_POLICIES = ["volatile-random", "volatile-ttl", "volatile-lru", "volatile-lfu", "volatile-lrm"]


def caught_up(master, replica):
    """The replica is linked and has applied, and acknowledged, the master's whole stream."""
    m, r = info_fields(master), info_fields(replica)
    offset = m["master_repl_offset"]
    acked = any(k.startswith("slave") and f"offset={offset}," in v for k, v in m.items())
    return r.get("master_link_status") == "up" and r.get("slave_repl_offset") == offset and acked


def test_an_eviction_is_recorded_after_the_write_it_removes(tmp_path):
    """The only key with a deadline is written by a SET held between its apply
    and its record ("applied-set") while another client's writes need room.
    The eviction must not record its DEL ahead of that SET: the master, its
    replica, and the master restarted from its log after kill -9 hold the same
    keys, under each volatile policy. The other writes are not SETs, which the
    hold would stop too."""
    master_dir, replica_dir = tmp_path / "master", tmp_path / "replica"
    master_dir.mkdir()
    replica_dir.mkdir()
    port = free_port()
    args = ["--aof", "--appendfsync", "always", "--threads", "4"]
    held_env = dict(os.environ, VELMOR_TEST_FAILPOINTS="applied-set")
    master = start_server(master_dir, args, "master.log", port=port, env=held_env)
    replica = start_server(replica_dir, ["--replicaof", "127.0.0.1", str(port)], "replica.log")
    try:
        for n, policy in enumerate(VOLATILE_POLICIES, 1):
            with a_free_worker(master) as admin, replica.connect() as rc:
                eventually(lambda: caught_up(admin, rc), "the replica to follow the master")
                assert admin.call("FLUSHALL") == "OK"
                assert admin.call("CONFIG", "SET", "maxmemory-policy", policy) == "OK"
                evicted0 = info_field(admin, "evicted_keys")
                limit = used_memory(admin) + 1024 * 1024
                assert admin.call("CONFIG", "SET", "maxmemory", str(limit)) == "OK"
                with master.connect() as writer:
                    writer.send("SET", "victim", f"round {n}", "PX", "900000")
                    eventually(lambda: holds.held(str(master_dir), "applied-set"), "the SET held after its apply")
                    # On another worker, while the SET is applied but not
                    # recorded: go over the limit, then write again.
                    with a_free_worker(master) as other:
                        replies = [other.call_raw("APPEND", "ballast", "b" * (4 * 1024 * 1024)),
                                   other.call_raw("INCR", "after")]
                        assert OOM in replies or info_field(other, "evicted_keys") > evicted0, \
                            f"{policy}: no write needed room while the SET was held: {replies}"
                    assert holds.release(str(master_dir), "applied-set") == 1
                    assert writer.read() == "OK"
                assert admin.call("CONFIG", "SET", "maxmemory", "0") == "OK"
                served = dataset(admin)
                eventually(lambda: caught_up(admin, rc), "the replica to apply the round")
                assert dataset(rc) == served, f"{policy}: the replica differs from the master"
            master.kill()
            with holds.releasing(str(master_dir), "applied-set"):  # the replay's SETs go on
                master = start_server(master_dir, args, "master.log", port=port, env=held_env)
            with a_free_worker(master) as c:
                assert dataset(c) == served, f"{policy}: the log brought back another keyspace"
    finally:
        holds.release(str(master_dir), "applied-set")
        for srv in (replica, master):
            srv.stop()


def fill(c, keys, size):
    """Keys k:0.. holding `size` bytes each, sent in pipelined batches."""
    for start in range(0, keys, 500):
        batch = range(start, min(keys, start + 500))
        for i in batch:
            c.send("SET", f"k:{i}", "v" * size)
        assert [c.read() for _ in batch] == ["OK"] * len(batch)


# The cuts an eviction started by CONFIG SET maxmemory may meet, each held at
# a pause point inside its cut: the point, the master's arguments, and how the
# cut is started.
CUTS = [
    ("a log rewrite", "checkpoint-frozen", ["--aof", "yes", "--appendfsync", "always"], "BGREWRITEAOF"),
    ("a replica's sync", "full-sync-registering", [], "REPLICAOF"),
]


@pytest.mark.parametrize("cut, point, args, start", CUTS, ids=[c[0] for c in CUTS])
def test_an_eviction_by_config_set_stays_on_its_side_of_a_cut(tmp_path, cut, point, args, start):
    """CONFIG SET maxmemory evicts while a cut is held: a victim's removal and
    its DEL must fall on one side of the cut. Else a rewrite's snapshot keeps
    keys whose DELs went to the log it replaces (they come back after kill
    -9), and a replica misses DELs that its starting offset already counts
    (its offset never reaches the master's)."""
    master_dir, replica_dir = tmp_path / "master", tmp_path / "replica"
    master_dir.mkdir()
    replica_dir.mkdir()
    port = free_port()
    master_args = [*args, "--maxmemory-policy", "allkeys-random"]
    held_env = dict(os.environ, VELMOR_TEST_FAILPOINTS=point)
    master = start_server(master_dir, master_args, "master.log", port=port, env=held_env)
    replica = later = None
    try:
        with master.connect() as c:
            empty = counted_for_eviction(c)
            fill(c, 6000, 700)
            # Half of what the keys take must go.
            limit = empty + (counted_for_eviction(c) - empty) // 2
            if start == "BGREWRITEAOF":
                assert c.call("BGREWRITEAOF") == "Background append only file rewriting started"
            else:
                replica = start_server(replica_dir, ["--replicaof", "127.0.0.1", str(port)], "replica.log")
            eventually(lambda: holds.held(str(master_dir), point), f"{cut} held inside its cut")
            with a_free_worker(master) as other:
                assert other.call("CONFIG", "SET", "maxmemory", str(limit)) == "OK"
            assert holds.release(str(master_dir), point) == 1
            later = holds.Releaser(str(master_dir), point)  # a cut taken again goes on at once
            if replica is None:
                eventually(lambda: info_fields_of(c, "persistence")["aof_rewrite_in_progress"] == "0",
                           "the rewrite to end")
            else:
                with replica.connect() as rc:
                    eventually(lambda: info_fields_of(rc, "replication").get("master_link_status") == "up",
                               "the replica's sync to end")
            # Whatever the held cut kept from being evicted goes now.
            assert c.call("CONFIG", "SET", "maxmemory", str(limit)) == "OK"
            assert c.call("CONFIG", "SET", "maxmemory", "0") == "OK"
            assert info_field(c, "evicted_keys") > 0
            served = dataset(c)
            if replica is not None:
                with replica.connect() as rc:
                    eventually(lambda: caught_up(c, rc), "the replica's offset to reach the master's")
                    assert dataset(rc) == served
        if replica is None:
            master.kill()
            master = start_server(master_dir, master_args, "master.log", port=port)
            with master.connect() as c:
                assert dataset(c) == served, "evicted keys came back after kill -9"
    finally:
        if later is not None:
            later.close()
        holds.release(str(master_dir), point)
        for srv in (replica, master):
            if srv is not None:
                srv.stop()


def test_config_set_maxmemory_evicts_nothing_while_a_pause_holds_writes(client):
    """The writes a pause holds back are the ones that make room, as they
    come: an eviction while writes are paused would move the master away
    from what a failover's hand-over waits for."""
    assert client.call("CONFIG", "SET", "maxmemory-policy", "allkeys-random") == "OK"
    empty = counted_for_eviction(client)
    fill(client, 2000, 700)
    limit = empty + (counted_for_eviction(client) - empty) // 2
    assert client.call("CLIENT", "PAUSE", "100000", "WRITE") == "OK"
    assert client.call("CONFIG", "SET", "maxmemory", str(limit)) == "OK"
    assert (info_field(client, "evicted_keys"), client.call("DBSIZE")) == (0, 2000)
    assert client.call("CLIENT", "UNPAUSE") == "OK"
    assert client.call("SET", "more", "v") == "OK"
    assert info_field(client, "evicted_keys") > 0


def counted_for_eviction(c):
    """The memory figure eviction compares with maxmemory."""
    memory = info_fields_of(c, "memory")
    return int(memory["used_memory"]) - int(memory["mem_not_counted_for_evict"])


def info_fields_of(c, section):
    text = c.call("INFO", section)
    text = text.decode() if isinstance(text, bytes) else str(text)
    return dict(line.split(":", 1) for line in text.splitlines() if ":" in line)


# What the background expiry finds due, by kind: how to write it (every
# deadline 100 ms away), and how many keys the master keeps once it is gone.
DUE_WORK = [
    ("keys", [*(("SET", f"gone:{i}", "v", "PX", "100") for i in range(20)), ("SET", "live", "v")], 1),
    ("hash fields", [("HSET", "h", "f", "1", "g", "2"), ("HPEXPIRE", "h", "100", "FIELDS", "1", "f"),
                     ("HSET", "emptied", "f", "1"), ("HPEXPIRE", "emptied", "100", "FIELDS", "1", "f"),
                     ("SET", "live", "v")], 2),
]


@pytest.mark.parametrize("writes, kept", [w[1:] for w in DUE_WORK], ids=[w[0] for w in DUE_WORK])
def test_a_replica_registering_during_a_background_expiry_gets_its_deletions(tmp_path, writes, kept):
    """The background expiry of a master that nobody listens to has found its
    due keys or fields and is held before removing them, while a replica
    registers and takes its snapshot, which still holds them. The removal
    must then be sent to the replica: one that went unrecorded, as if nobody
    listened still, would leave them on the replica for good."""
    master_dir, replica_dir = tmp_path / "master", tmp_path / "replica"
    master_dir.mkdir()
    replica_dir.mkdir()
    point = "active-expiry-removing"
    master = start_server(master_dir, [], "master.log", env=dict(os.environ, VELMOR_TEST_FAILPOINTS=point))
    replica = None
    try:
        with master.connect() as c:
            for command in writes:
                c.call(*command)
            eventually(lambda: holds.held(str(master_dir), point), "the background expiry held before its removal")
            replica = start_server(replica_dir, ["--replicaof", "127.0.0.1", str(master.port)], "replica.log")
            with replica.connect() as rc:
                eventually(lambda: info_fields_of(rc, "replication").get("master_link_status") == "up",
                           "the replica's sync to end")
                with holds.releasing(str(master_dir), point):
                    eventually(lambda: c.call("DBSIZE") == kept, "the master's removals")
                    eventually(lambda: caught_up(c, rc), "the replica's offset to reach the master's")
                    assert rc.call("DBSIZE") == kept
                    assert dataset(rc) == dataset(c)
    finally:
        holds.release(str(master_dir), point)
        for srv in (replica, master):
            if srv is not None:
                srv.stop()


def test_a_replicas_catch_up_deletions_go_to_its_own_log(tmp_path):
    """A replica that followed a master of a release that sends no deletions
    goes on with one that sends them and says it has only just started: it
    deletes itself the keys and fields whose deadline passed before that
    start (that master dropped them unsent). Its own log must hold those
    deletions: else a restart from that log brings them back past their
    deadline."""
    from fake_master import INFO_VELMOR, FakeMaster, hold
    from resp_client import encode_command
    master_dir, replica_dir = tmp_path / "master", tmp_path / "replica"
    master_dir.mkdir()
    replica_dir.mkdir()
    master = start_server(master_dir, [], "master.log")
    replica = start_server(replica_dir, ["--replicaof", "127.0.0.1", str(master.port), "--aof", "yes"],
                           "replica.log")

    def continuing(info):
        def script(link):
            link.serve_handshake(info=info)
            link.send(b"+CONTINUE\r\n")
            hold(link)
        return script

    old_release = "# Server\r\nvelmor_version:1.1.0\r\nuptime_in_seconds:100\r\n"
    just_started = INFO_VELMOR.replace("uptime_in_seconds:100", "uptime_in_seconds:0")
    try:
        with master.connect() as c, replica.connect() as rc:
            # The first master keeps the keys past their deadline, however
            # slow the machine: if it expired them itself, their deletions
            # would reach the replica before it switches masters and leave
            # the catch-up nothing to remove.
            assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
            for i in range(3):
                assert c.call("SET", f"due:{i}", "v", "PX", "100") == "OK"
            assert c.call("HSET", "h", "f", "1", "g", "2") == 2
            assert c.call("HPEXPIRE", "h", "100", "FIELDS", "1", "f") == [1]
            assert c.call("SET", "live", "v") == "OK"
            eventually(lambda: caught_up(c, rc), "the replica to sync")
            # Nothing but the catch-up removes them.
            assert rc.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
            deadline = server_ms(c) + 100
            with FakeMaster(continuing(old_release)) as old:
                assert rc.call("REPLICAOF", "127.0.0.1", str(old.port)) == "OK"
                old.wait_links(1)
                eventually(lambda: info_fields_of(rc, "replication").get("master_link_status") == "up",
                           "the link to the old release")
            # The deadlines lie more than a second before the new master's
            # start, which it says is now.
            while server_ms(rc) < deadline + 1500:
                time.sleep(0.1)
            with FakeMaster(continuing(just_started)) as new:
                assert rc.call("REPLICAOF", "127.0.0.1", str(new.port)) == "OK"
                eventually(lambda: rc.call("DBSIZE") == 2 and "Removed 1 hash fields" in replica.log(),
                           "the catch-up")

                def logged():
                    log = b"".join(p.read_bytes() for p in sorted(replica_dir.rglob("appendonly*")) if p.is_file())
                    deletions = [encode_command(word, f"due:{i}") for word in ("DEL", "UNLINK") for i in range(3)]
                    return (sum(d in log for d in deletions) == 3 and encode_command("HDEL", "h", "f") in log)
                eventually(logged, "the catch-up's deletions in the replica's own log")
                assert rc.call("REPLICAOF", "NO", "ONE") == "OK"
    finally:
        replica.stop()
        master.stop()
