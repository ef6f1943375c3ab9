"""A replica's full sync through the real server, against a scripted master
that answers the handshake and then sends a payload of the test's choosing:
native images and RDB files, flushing first or staging and swapping, broken
payloads that must leave the local data alone, the failed load after a flush
that empties the replica on purpose, and the log rebase after a sync."""
import contextlib
import os
import sys

import pytest

import holds
from conftest import a_free_worker, eventually, info_field, start_process, wait_until_answers
from resp_client import Error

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


def synced(replica, c):
    """Waits for the sync's load to be logged and for the node to serve
    again: the line comes before the loading flag drops."""
    eventually(lambda: "Full sync loaded" in replica.log() and info_field(c, "persistence", "loading") == "0",
               "the sync")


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
        eventually(lambda: info_field(c, "persistence", "loading") == "0", "the end of the load")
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


# The temporary names the synced dataset's image takes, one per attempt.
def image_names(pid, attempts):
    return [f"dump.vmr.{pid}.{(1 << 62) + n}.tmp" for n in range(attempts)]


@pytest.mark.parametrize("mode,blocked,refusal", [
    # Flushing first, the drop waits for the mark that tells a restart where
    # the files stood.
    ("disabled", lambda pid: ["dump.vmr.replaced.tmp"], "the dataset could not be marked replaced on disk ("),
    # The master's dataset is on disk before it goes live.
    ("swapdb", lambda pid: image_names(pid, 64), "the full-sync payload could not be written to disk ("),
], ids=["flush-first-needs-the-mark", "swap-needs-the-image"])
def test_no_swap_without_the_files_it_needs(server_factory, scripted_master, mode, blocked, refusal):
    # With the log on, when what the swap needs on disk cannot be written (a
    # directory in the way), the local dataset stays and the sync is tried
    # again.
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory("--aof", "--repl-diskless-load", mode)
    with replica.connect() as c:
        blockers = [os.path.join(replica.dir, n) for n in blocked(info_field(c, "server", "process_id"))]
        for b in blockers:
            os.mkdir(b)
        fill(c, 2)
        follow(c, master)
        eventually(lambda: refusal in replica.log(), "the refused swap")
        assert "; the local dataset is untouched" in replica.log()
        assert c.call("DBSIZE") == 2
        for b in blockers:
            os.rmdir(b)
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
def test_crash_after_a_failed_log_turn_over_keeps_the_masters_dataset(server_factory, monkeypatch, retry_gets_through):
    # The master's dataset is on disk before it goes live; the log's turn-over
    # onto it then fails (its sync of the old log), and so does the rebase
    # that follows, until a retry gets through in one case. The master's
    # stream meanwhile writes s1. Every checkpoint pauses at its start, so the
    # test lets the first (failing) rebase go and the retry only in one case.
    # Killed at either point, the restart holds the master's dataset and s1,
    # never the local keys.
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
            eventually(lambda: "Replication: the AOF could not be turned over onto the synced dataset (failure "
                       "injected by a test)" in replica.log(), "the failed turn-over")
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
            assert c.call("DBSIZE") == 4
            assert [c.call("GET", k) for k in ("m1", "m2", "m3", "s1")] == [b"one", b"two", b"three", b"x"]
            assert "kept aside, never removed by the server" not in replica.log()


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
        synced(replica, c)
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


def restart(srv, *args):
    """Starts the server again on its data directory once it has ended."""
    srv.proc, srv.log_path = start_process(srv.dir, ["--port", str(srv.port), "--dir", srv.dir, *args],
                                           log_name="restarted.log")
    wait_until_answers(srv)


OWN, MASTERS = "own", "master's"

# The steps of a full sync with the log on, in order, each with the dataset
# the files rebuild from there on, and whether the step holds the checkpoint
# lock (a SHUTDOWN then waits for it to end).
SYNC_STEPS = [
    ("full-sync-dropped", OWN, False),      # the local keys freed (flushing first only)
    ("full-sync-loaded", OWN, False),       # the master's dataset in memory, not live
    ("dump-installing", OWN, True),         # its dump.vmr recorded, not yet renamed into place
    ("full-sync-installed", MASTERS, True),  # dump.vmr is the master's; the old log still open
    ("turn-over-moved-aside", MASTERS, True),  # the swap done, the old log moved aside
    ("full-sync-swapped", MASTERS, False),   # live, and the log continues dump.vmr
]


# Staging drops nothing before the load.
STOPS = [(mode, *step) for mode in ("disabled", "swapdb") for step in SYNC_STEPS
         if not (mode == "swapdb" and step[0] == "full-sync-dropped")]


@pytest.mark.parametrize("end", ["kill -9", "SHUTDOWN"])
@pytest.mark.parametrize("mode,point,held,under_lock", STOPS, ids=[f"{m}-{p}" for m, p, _, _ in STOPS])
def test_a_node_stopped_in_its_full_sync_comes_back_with_a_whole_dataset(server_factory, scripted_master,
                                                                          monkeypatch, mode, point, held,
                                                                          under_lock, end):
    # The node was made a replica at run time: it comes back as a master,
    # with its own keys or the master's, never with none or a mix.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", point)
    args = ("--aof", "--appendfsync", "always")
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory(*args, "--repl-diskless-load", mode)
    with replica.connect() as c:
        fill(c, 20)
        follow(c, master)
        eventually(lambda: holds.held(replica.dir, point), f"the full sync at {point}")
        if end == "kill -9":
            replica.kill()
        else:
            c.send("SHUTDOWN")
            if under_lock:
                # The final save waits for the step, which then ends (and
                # the save itself goes by the same point).
                releaser = holds.Releaser(replica.dir, point)
                replica.ended(0)
                releaser.close()
            else:
                replica.ended(0)
            if not under_lock:
                said = ("the next start loads the dataset this node held before the sync, which dump.vmr and "
                        "the AOF still hold" if held == OWN else
                        "the next start loads the master's dataset, which dump.vmr and the AOF already hold")
                assert said in replica.log()
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    if end == "SHUTDOWN" and under_lock:
        held = MASTERS  # the sync went on to its end before the shutdown
    restart(replica, *args)
    with replica.connect() as c:
        if held == OWN:
            assert c.call("DBSIZE") == 20
            assert c.call("EXISTS", "local0", "local19", "m1") == 2
        else:
            assert c.call("DBSIZE") == 3
            assert [c.call("GET", k) for k, _ in MASTER_KEYS] == [v.encode() for _, v in MASTER_KEYS]
        assert c.call("ROLE")[0] == b"master"
        assert c.call("SET", "after", "1") == "OK"
    assert "Starting with an empty dataset" not in replica.log()


@pytest.mark.parametrize("mode", ["disabled", "swapdb"])
def test_a_full_sync_during_a_turning_on_of_the_log_waits_for_it(server_factory, scripted_master, monkeypatch, mode):
    # The log is turned on (held, switched on, its snapshot of the node's own
    # keys not yet written) when the master's dataset arrives: the swap (and,
    # flushing first, the drop of the local keys) waits for the turning on to
    # end and then goes live as a sync with the log on, so that the files
    # rebuild the master's dataset and the writes after it.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "aof-enabling,full-sync-loaded")
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory("--appendfsync", "always", "--repl-diskless-load", mode)
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    with replica.connect() as c, replica.connect() as turning:
        fill(c, 20)
        turning.send("CONFIG", "SET", "appendonly", "yes")
        eventually(lambda: holds.held(replica.dir, "aof-enabling"), "the turning on, switched on")
        follow(c, master)
        if mode == "swapdb":
            eventually(lambda: holds.held(replica.dir, "full-sync-loaded"), "the master's dataset loaded")
            holds.release(replica.dir, "full-sync-loaded")
        else:
            eventually(lambda: "Receiving full-sync payload" in replica.log(), "the master's payload")
            assert "Dropped the 20 local keys" not in replica.log()
        holds.release(replica.dir, "aof-enabling")
        assert turning.read() == "OK"
        if mode == "disabled":
            eventually(lambda: holds.held(replica.dir, "full-sync-loaded"), "the master's dataset loaded")
            holds.release(replica.dir, "full-sync-loaded")
        eventually(lambda: c.call("DBSIZE") == 3, "the master's dataset live")
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"
        assert c.call("SET", "after", "1") == "OK"
    replica.kill()
    # The sync's own turn-over put the log onto the master's dataset.
    assert "rebasing it onto the synced dataset" not in replica.log()
    restart(replica, "--aof", "yes")
    with replica.connect() as c:
        assert c.call("DBSIZE") == 4
        assert [c.call("GET", k) for k, _ in MASTER_KEYS] == [v.encode() for _, v in MASTER_KEYS]
        assert c.call("GET", "after") == b"1"


@pytest.mark.parametrize("mode", ["disabled", "swapdb"])
def test_without_the_log_a_shutdown_in_a_full_sync_leaves_the_last_save(server_factory, scripted_master,
                                                                       monkeypatch, mode):
    # Without the log only dump.vmr survives a stop: the shutdown does not
    # save the partial dataset, and says that the next start loads the save
    # made before the sync (which lacks the keys written after it).
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "full-sync-loaded")
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory("--repl-diskless-load", mode)
    with replica.connect() as c:
        fill(c, 20)
        assert c.call("SAVE") == "OK"
        fill(c, 5, prefix="unsaved")
        follow(c, master)
        eventually(lambda: holds.held(replica.dir, "full-sync-loaded"), "the loaded payload")
        c.send("SHUTDOWN")
        replica.ended(0)
    assert "the next start loads dump.vmr as it was saved before this sync" in replica.log()
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    restart(replica)
    with replica.connect() as c:
        assert c.call("DBSIZE") == 20
        assert c.call("ROLE")[0] == b"master"


@pytest.mark.parametrize("mode", ["disabled", "swapdb"])
def test_the_image_a_real_master_sends_is_what_a_restart_loads(server_factory, mode):
    # The payload is written as the replica's dump.vmr before it goes live:
    # killed right after the sync, the replica comes back with the master's
    # dataset, deadlines, collections and index definitions included.
    master = server_factory()
    replica = server_factory("--aof", "--repl-diskless-load", mode)
    with master.connect() as m, replica.connect() as c:
        assert m.call("SET", "s", "v", "EX", "1000") == "OK"
        assert m.call("HSET", "h", "f", "1", "g", "2") == 2
        assert m.call("RPUSH", "l", "a", "b") == 2
        assert m.call("ZADD", "z", "1", "x") == 1
        assert m.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "h", "SCHEMA", "f", "TEXT") == "OK"
        fill(c, 5)
        assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
        synced(replica, c)
        digest = m.call("DEBUG", "DIGEST")
        assert c.call("DEBUG", "DIGEST") == digest
    crash_and_restart(replica, "--aof")
    with replica.connect() as c:
        assert c.call("DEBUG", "DIGEST") == digest
        assert 0 < c.call("TTL", "s") <= 1000
        assert c.call("FT._LIST") == [b"idx"]


def saving_is_over(replica, c, request):
    """The save that `request` started has ended, its reply read."""
    if request == ("SAVE",):
        assert c.read() == "OK"
        return
    assert not isinstance(c.read(), Error)
    field = "rdb_bgsave_in_progress" if request == ("BGSAVE",) else "aof_rewrite_in_progress"
    with a_free_worker(replica) as admin:
        eventually(lambda: info_field(admin, "persistence", field) == "0", f"the end of {request[0]}")


@pytest.mark.parametrize("request_", [("SAVE",), ("BGSAVE",), ("BGREWRITEAOF",)], ids=lambda r: r[0])
def test_a_save_under_way_as_a_flushing_sync_starts_saves_the_local_dataset(server_factory, scripted_master,
                                                                            monkeypatch, request_):
    # The save holds the checkpoint lock, about to freeze the dataset, when
    # the master's payload arrives: the sync waits for it before dropping the
    # local keys, so that it saves them, not the emptied dataset; killed
    # while loading, the node comes back with its own keys.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "checkpoint-cutting,full-sync-dropped")
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory("--aof", "yes", "--appendfsync", "always", "--repl-diskless-load", "disabled",
                             "--threads", "4")
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    with replica.connect() as saver:
        fill(saver, 20)
        saver.send(*request_)
        eventually(lambda: holds.held(replica.dir, "checkpoint-cutting"), "the save, about to freeze")
        with a_free_worker(replica) as c:
            follow(c, master)
            eventually(lambda: "Receiving full-sync payload" in replica.log(), "the master's payload")
        holds.release(replica.dir, "checkpoint-cutting")
        saving_is_over(replica, saver, request_)
        eventually(lambda: holds.held(replica.dir, "full-sync-dropped"), "the local keys dropped")
    replica.kill()
    restart(replica, "--aof", "yes")
    with replica.connect() as c:
        assert c.call("DBSIZE") == 20
        assert c.call("EXISTS", "local0", "local19", "m1") == 2


# (the log at start, what is asked for while the sync loads)
ASKED_WHILE_LOADING = [("yes", ("SAVE",)), ("no", ("SAVE",)), ("yes", ("BGSAVE",)), ("no", ("BGSAVE",)),
                       ("yes", ("BGREWRITEAOF",)), ("no", ("CONFIG", "SET", "appendonly", "yes"))]


@pytest.mark.parametrize("aof,request_", ASKED_WHILE_LOADING, ids=[f"{r[0]}-log-{a}" for a, r in ASKED_WHILE_LOADING])
def test_nothing_saves_the_dropped_dataset_while_a_flushing_sync_loads(server_factory, scripted_master,
                                                                      monkeypatch, aof, request_):
    # Asked for between the drop of the local keys and the swap, a save or a
    # turn-on of the log is refused; killed then, the node comes back with the
    # dataset it saved before the sync.
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", "full-sync-dropped")
    master = scripted_master(native_image(MASTER_KEYS))
    replica = server_factory("--aof", aof, "--appendfsync", "always", "--repl-diskless-load", "disabled")
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    with replica.connect() as c:
        fill(c, 20)
        assert c.call("SAVE") == "OK"
        follow(c, master)
        eventually(lambda: holds.held(replica.dir, "full-sync-dropped"), "the local keys dropped")
        refused = c.call(*request_)
        assert isinstance(refused, Error), refused
        if request_[0] == "CONFIG":
            assert "a full sync dropped the local dataset and is loading the master's" in refused.text
            assert c.call("CONFIG", "GET", "appendonly") == [b"appendonly", b"no"]
    replica.kill()
    restart(replica, "--aof", aof)
    with replica.connect() as c:
        assert c.call("DBSIZE") == 20
        assert c.call("EXISTS", "local0", "local19", "m1") == 2
