"""A replica's full sync through the real server, against a scripted master
that answers the handshake and then sends a payload of the test's choosing:
native images and RDB files, flushing first or staging and swapping, broken
payloads that must leave the local data alone, the failed load after a flush
that empties the replica on purpose, and the log rebase after a sync."""
import contextlib
import os
import sys

import pytest

from conftest import eventually, info_field, start_process, wait_until_answers

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import rdbgen  # noqa: E402
import vmrgen as vmr  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
from fake_master import FakeMaster, hold  # noqa: E402

REPL_ID = b"f" * 40


@pytest.fixture
def scripted_master():
    """A master that answers every PSYNC with +FULLRESYNC, the header
    `$<declared>` and `payload` (cut short and closed when `declared` is
    longer), then keeps the link open."""
    made = []

    def make(payload, declared=None):
        size = len(payload) if declared is None else declared

        def script(link):
            link.serve_handshake()
            link.send(b"+FULLRESYNC %s 0\r\n$%d\r\n" % (REPL_ID, size) + payload)
            if size <= len(payload):
                hold(link)

        m = FakeMaster(script)
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()


def native_image(pairs):
    return vmr.image([[vmr.record(k, vmr.string(v)) for k, v in pairs]] + [[]] * 15)


def follow(c, master):
    assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"


def fill(c, n, prefix="local"):
    for i in range(n):
        assert c.call("SET", f"{prefix}{i}", "x") == "OK"


@contextlib.contextmanager
def following(server_factory, scripted_master, payload, mode, local_keys=0, declared=None):
    """A replica loading in `mode` that holds `local_keys` keys of its own and
    has been told to follow a scripted master sending `payload`: (master,
    replica, connection)."""
    master = scripted_master(payload, declared)
    replica = server_factory("--repl-diskless-load", mode)
    with replica.connect() as c:
        fill(c, local_keys)
        follow(c, master)
        yield master, replica, c


MASTER_KEYS = [("m1", "one"), ("m2", "two"), ("m3", "three")]


@pytest.mark.parametrize(
    "mode,payload,drops",
    [
        ("disabled", native_image(MASTER_KEYS), True),
        ("swapdb", native_image(MASTER_KEYS), False),
        ("disabled", rdbgen.rdb_file([b"\x00" + rdbgen.string(k) + rdbgen.string(v) for k, v in MASTER_KEYS]), False),
    ],
    ids=["native-flush-first", "native-swapdb", "rdb-is-staged"],
)
def test_payload_replaces_the_local_dataset(server_factory, scripted_master, mode, payload, drops):
    with following(server_factory, scripted_master, payload, mode, 2) as (master, replica, c):
        eventually(lambda: c.call("DBSIZE") == 3, "the master's keys replaced the local ones")
        assert [c.call("GET", k) for k, _ in MASTER_KEYS] == [v.encode() for _, v in MASTER_KEYS]
        assert c.call("EXISTS", "local0") == 0
        log = eventually(lambda: "Full sync loaded" in replica.log() and replica.log(), "the load was logged")
        assert "Replication: Full sync loaded: 3 keys (0 with a TTL), replacing 2 local keys" in log
        assert ("Replication: Dropped the 2 local keys before loading 3 from the master" in log) == drops
        assert info_field(c, "persistence", "loading") == "0"
        assert len(master.links) == 1


# Strings around the loader's one-read size (1 MB), in payload order: two
# that follow each other in the middle, one just past it, one of several
# megabytes and a small one after them; each with its own pattern. Then
# random ones long enough to take the payload's pages (4 MiB and more), one
# right after the other, ending inside a page and on one.
BIG_STRINGS = [(f"s{n}", bytes([65 + i]) * (n - 1) + b"$") for i, n in enumerate(
    (600000, 700000, 800000, 1048577, 3000000, 5))] + [
    (f"r{n}", os.urandom(n)) for n in (4 << 20, 6000001, (5 << 20) + 4096 - 37)] + [("after", b"small")]


@pytest.mark.parametrize(
    "mode,payload",
    [
        ("disabled", native_image(BIG_STRINGS)),
        ("swapdb", native_image(BIG_STRINGS)),
        ("disabled", rdbgen.rdb_file([b"\x00" + rdbgen.string(k) + rdbgen.string(v) for k, v in BIG_STRINGS])),
    ],
    ids=["native-flush-first", "native-swapdb", "rdb-is-staged"],
)
def test_strings_past_a_megabyte_arrive_whole(server_factory, scripted_master, mode, payload):
    with following(server_factory, scripted_master, payload, mode) as (_, _, c):
        eventually(lambda: c.call("DBSIZE") == len(BIG_STRINGS), "the master's keys arrived")
        for k, v in BIG_STRINGS:
            assert c.call("STRLEN", k) == len(v), k
            assert c.call("GET", k) == v, k
        # Promoted, the long strings are written in place, lengthened and
        # dropped like any other.
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"
        k, v = BIG_STRINGS[-2]
        assert c.call("SETRANGE", k, str(len(v) - 2), "xyz") == len(v) + 1
        assert c.call("GETRANGE", k, "-6", "-1") == v[-5:-2] + b"xyz"
        assert c.call("APPEND", k, "!") == len(v) + 2
        assert c.call("GET", k) == v[:-2] + b"xyz!"
        assert c.call("DEL", *[k for k, _ in BIG_STRINGS]) == len(BIG_STRINGS)


@pytest.mark.parametrize("mode", ["disabled", "swapdb"])
def test_big_elements_arrive_whole(server_factory, scripted_master, mode):
    # Each past the one-read size (1 MB), random, beside small ones; the
    # list's and the hash's long enough to take the payload's pages (4 MiB).
    big = {k: os.urandom(n) for k, n in (("list", (4 << 20) + 3), ("set", 2000000), ("zset", 2000000),
                                         ("hash", 5 << 20))}
    payload = vmr.image([[
        vmr.record("list", vmr.list_([b"a", big["list"], b"c"])),
        vmr.record("set", vmr.set_([big["set"], b"m"])),
        vmr.record("zset", vmr.zset([(big["zset"], 1.5), (b"a", 2.0)])),
        vmr.record("hash", vmr.hash_([(b"f", big["hash"]), (b"g", b"small")])),
    ]] + [[]] * 15)
    with following(server_factory, scripted_master, payload, mode, 3) as (_, _, c):
        eventually(lambda: c.call("DBSIZE") == 4, "the master's keys arrived")
        assert c.call("LRANGE", "list", "0", "-1") == [b"a", big["list"], b"c"]
        assert c.call("SISMEMBER", "set", big["set"]) == 1
        assert c.call("ZSCORE", "zset", big["zset"]) == b"1.5"
        assert c.call("HGET", "hash", "f") == big["hash"]
        assert c.call("HGET", "hash", "g") == b"small"


@pytest.mark.parametrize(
    "mode,payload,declared,logged",
    [
        ("disabled", vmr.cut(native_image(MASTER_KEYS), 5), None,
         "full-sync payload is not a valid VMR image ("),
        ("swapdb", vmr.cut(native_image(MASTER_KEYS), 5), None, "full-sync payload is not a valid VMR image: "),
        ("disabled", b"x" * 10, 100, "master closed the connection 10 bytes into a 100-byte payload"),
    ],
    ids=["damaged-image-flush-first", "damaged-image-swapdb", "closed-inside-payload"],
)
def test_broken_payloads_keep_the_local_data(server_factory, scripted_master, mode, payload, declared, logged):
    with following(server_factory, scripted_master, payload, mode, 4, declared) as (_, replica, c):
        eventually(lambda: logged in replica.log(), f"the failure is logged: {logged}")
        assert c.call("DBSIZE") == 4
        assert c.call("PING") == "PONG"


def test_failed_load_after_flushing_leaves_the_replica_empty(server_factory, scripted_master):
    # Kept on purpose: flushing first bounds memory, at the price of an empty
    # replica when the image then fails to load (a JSON body that does not
    # parse passes the check-only reading). It asks for a full resync again.
    payload = vmr.image([[vmr.record("doc", vmr.json_("{not json"))]] + [[]] * 15)
    with following(server_factory, scripted_master, payload, "disabled", 4) as (master, replica, c):
        eventually(lambda: "full-sync payload is not a valid VMR image: " in replica.log(), "the failed load")
        assert "Replication: Dropped the 4 local keys before loading 1 from the master" in replica.log()
        assert c.call("DBSIZE") == 0
        master.wait_links(2)  # a new full resync


def test_failed_log_rebase_is_shown_and_retried(server_factory, scripted_master, monkeypatch):
    # The log's turn-over fails once (the writer's sync of the old log): the
    # rebase onto the synced dataset fails, is shown, and a retry a second
    # later rebases the log.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "turn-over-sync-fails")
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory("--aof")
    with replica.connect() as c:
        follow(c, master)
        eventually(lambda: c.call("DBSIZE") == 3, "the master's keys")
        failed = ("Replication: post-sync AOF rebase failed (failure injected by a test); this replica's AOF does "
                  "not match its dataset \u2014 run BGREWRITEAOF before relying on it")
        eventually(lambda: failed in replica.log(), "the failed rebase")
        eventually(lambda: "Replication: post-sync AOF rebase succeeded on a retry" in replica.log(), "the retry")
        assert info_field(c, "persistence", "aof_rebase_after_sync_status") is None
        assert info_field(c, "persistence", "aof_rebase_after_sync_error") is None
        # The final save at shutdown would meet the same injected failure.
        assert c.call("CONFIG", "SET", "appendonly", "no") == "OK"


@pytest.mark.parametrize("mode", ["disabled", "swapdb"])
def test_no_swap_without_the_durable_mark(server_factory, scripted_master, mode):
    # With the log on, the swap waits for the mark that keeps a restart from
    # rebuilding the old files with the new records; when it cannot be
    # written (a directory in the way of its temporary file), the local
    # dataset stays and the sync is tried again.
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory("--aof", "--repl-diskless-load", mode)
    blocker = os.path.join(replica.dir, "dump.vmr.replaced.tmp")
    os.mkdir(blocker)
    with replica.connect() as c:
        fill(c, 2)
        follow(c, master)
        eventually(lambda: "the dataset could not be marked replaced on disk (" in replica.log(), "the refused swap")
        assert "; the local dataset is untouched" in replica.log()
        assert c.call("DBSIZE") == 2
        os.rmdir(blocker)
        eventually(lambda: c.call("DBSIZE") == 3, "the swap on a later attempt")
        assert c.call("EXISTS", "local0") == 0


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def crash_and_restart(srv, *args):
    """Kills the server with -9 and starts it again on its data directory
    (the same Server object, so that the fixture stops the new process)."""
    srv.kill()
    srv.proc, srv.log_path = start_process(srv.dir, ["--port", str(srv.port), "--dir", srv.dir, *args],
                                           log_name="restarted.log")
    wait_until_answers(srv)


@pytest.mark.parametrize("retry_gets_through", [False, True], ids=["killed-before-a-rebase", "killed-after-the-retry"])
def test_crash_after_a_failed_log_rebase_never_rebuilds_a_mix(server_factory, monkeypatch, retry_gets_through):
    # The log holds the local keys when the sync replaces them; the rebase
    # fails, and the master's stream then writes s1 into the log. Replayed
    # together they would give the local keys plus s1, which is neither the
    # old dataset nor the master's. Every checkpoint pauses at its start, so
    # the test lets the first (failing) one go and the retry only in one case.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "turn-over-sync-fails,checkpoint-cutting")

    def script(link):
        link.serve_handshake()
        payload = native_image(MASTER_KEYS)
        link.send(b"+FULLRESYNC %s 0\r\n$%d\r\n" % (REPL_ID, len(payload)) + payload +
                  b"*3\r\n$3\r\nSET\r\n$2\r\ns1\r\n$1\r\nx\r\n")
        hold(link)

    replica = server_factory("--aof")
    marker = lambda n: os.path.join(replica.dir, f"failpoint.checkpoint-cutting.{n}")  # noqa: E731
    with FakeMaster(script) as master:
        with replica.connect() as c:
            fill(c, 4)
            follow(c, master)
            eventually(lambda: os.path.exists(marker(1)), "the rebase's checkpoint")
            os.remove(marker(1))
            eventually(lambda: "Replication: post-sync AOF rebase failed (failure injected by a test)" in replica.log(),
                       "the failed rebase")
            eventually(lambda: c.call("GET", "s1") == b"x", "the stream's write")
            # The log writer appends on its own thread, a moment after the apply.
            eventually(lambda: b"s1" in read_bytes(os.path.join(replica.dir, "appendonly.aof")), "s1 in the log")
            eventually(lambda: os.path.exists(marker(2)), "the retry's checkpoint")
            assert info_field(c, "persistence", "aof_rebase_after_sync_status") == "err"
            if retry_gets_through:
                os.remove(marker(2))
                eventually(lambda: "Replication: post-sync AOF rebase succeeded on a retry" in replica.log(),
                           "the retry")
            assert c.call("DBSIZE") == 4

        monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
        crash_and_restart(replica, "--aof")
        with replica.connect() as c:
            if retry_gets_through:
                # The retry rebased the log: the master's dataset comes back whole.
                assert c.call("DBSIZE") == 4
                assert [c.call("GET", k) for k in ("m1", "m2", "m3", "s1")] == [b"one", b"two", b"three", b"x"]
                assert "kept aside, never removed by the server" not in replica.log()
                return
            # Neither dataset could be rebuilt whole: the files are kept aside
            # and the replica starts empty, then syncs again.
            assert c.call("DBSIZE") == 0
            assert "Starting with an empty dataset; a replica syncs again from its master" in replica.log()
            aside = [n for n in os.listdir(replica.dir) if n.startswith("superseded.")]
            assert any(n.endswith(".appendonly.aof.prev") for n in aside), aside
            assert any(n.endswith(".appendonly.aof") for n in aside), aside
            follow(c, master)
            eventually(lambda: c.call("DBSIZE") == 4, "the master's dataset again")
            assert c.call("GET", "s1") == b"x"
            assert c.call("EXISTS", "local0") == 0


@pytest.mark.parametrize("promoted", [False, True], ids=["still-a-replica", "promoted"])
@pytest.mark.parametrize("mode", ["disabled", "swapdb"])
@pytest.mark.parametrize("local,incoming,dirtied", [
    ("1", "100", True),   # the sync replaces the watched key
    ("1", None, True),    # deletes it
    (None, "100", True),  # creates it
    (None, None, False),  # neither dataset holds it: nothing changes for it
], ids=["replaced", "deleted", "created", "in-neither"])
def test_a_full_sync_fails_the_transactions_watching_what_it_changes(server_factory, scripted_master, mode,
                                                                     promoted, local, incoming, dirtied):
    # As after FLUSHALL: a check-and-set over a value its client never read
    # must not go through, whether the node stays a replica or is promoted.
    pairs = MASTER_KEYS + ([("k", incoming)] if incoming else [])
    master = scripted_master(native_image(pairs))
    replica = server_factory("--repl-diskless-load", mode)
    with replica.connect() as c, replica.connect() as x:
        fill(c, 2)  # keys of its own, so that "disabled" flushes first
        if local:
            assert c.call("SET", "k", local) == "OK"
        assert x.call("WATCH", "k") == "OK"
        assert x.call("GET", "k") == (local.encode() if local else None)
        follow(c, master)
        eventually(lambda: "Full sync loaded" in replica.log(), "the sync")
        if promoted:
            assert c.call("REPLICAOF", "NO", "ONE") == "OK"
        assert x.call("MULTI") == "OK"
        assert x.call(*(("SET", "k", "2") if promoted else ("GET", "k"))) == "QUEUED"
        done = x.call("EXEC")
        if not dirtied:
            assert done == (["OK"] if promoted else [None])
            return
        assert done is None
        assert c.call("GET", "k") == (incoming.encode() if incoming else None)
