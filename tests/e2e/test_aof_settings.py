"""The log's settings changed while clients run: appendonly turned on (or off
and on again), appendfsync and aof-ack-after-write changed, rewrites. A
request held or parked across the change logs its writes when it runs and
its reply waits for them, as when the log was on from the start; kill -9 then
loses nothing that was acknowledged, and WAITAOF claims no sync it lacks,
whatever step of turning the log on the kill stops."""
import bisect
import os
import random
import resource
import threading
import time

import pytest

import holds
from conftest import eventually, info_field, start_server, stop_all
from resp_client import Error, ProtocolError

SEED = int(os.environ.get("VELMOR_AOF_SETTINGS_SEED", "20261219"))
ROUNDS = int(os.environ.get("VELMOR_AOF_SETTINGS_ROUNDS", "3"))


@pytest.fixture
def launch(tmp_path):
    """Starts a server in a data directory of its own (or the one given);
    `launch.kill(srv)` ends one with kill -9. Those still running at the end
    must stop cleanly."""
    running = []

    def start(*args, data_dir=None, env=None, preexec=None):
        if data_dir is None:
            data_dir = tmp_path / f"data{len(running)}"
            data_dir.mkdir()
        srv = start_server(data_dir, list(args), f"server{len(running)}.log", env=env, preexec=preexec)
        running.append(srv)
        return srv

    def kill(srv):
        srv.kill()
        running.remove(srv)

    start.kill = kill
    yield start
    stop_all(running)


def blocked(admin, n):
    eventually(lambda: info_field(admin, "clients", "blocked_clients") == str(n), f"{n} client(s) held")


def turn_off_first(admin, start):
    """A log on at start is turned off before the requests are held, so that
    the change they straddle turns it on again."""
    if start == "yes":
        assert admin.call("CONFIG", "SET", "appendonly", "no") == "OK"


@pytest.mark.parametrize("start", ["no", "yes"])
def test_transactions_held_across_turning_the_log_on_are_in_it(launch, start):
    srv = launch("--aof", start, "--appendfsync", "always", "--threads", "4")
    admin = srv.connect()
    clients = [srv.connect() for _ in range(8)]
    last = {}

    def queue(i):
        for words in (("MULTI",), ("INCR", f"ctr:{i}")):
            clients[i].send(*words)
        assert [clients[i].read() for _ in range(2)] == ["OK", "QUEUED"]

    def execute(i):
        clients[i].send("EXEC")

    def answer(i):
        last[i] = clients[i].read()[0]

    for _ in range(3):
        for i in range(8):
            queue(i)
            execute(i)
            answer(i)
    turn_off_first(admin, start)
    # Every client's EXEC waits at the pause, read while the log is off, and
    # runs once the log is on.
    for i in range(8):
        queue(i)
    assert admin.call("CLIENT", "PAUSE", "60000", "WRITE") == "OK"
    for i in range(8):
        execute(i)
    blocked(admin, 8)
    assert admin.call("CONFIG", "SET", "appendonly", "yes") == "OK"
    assert admin.call("CLIENT", "UNPAUSE") == "OK"
    for i in range(8):
        answer(i)

    # And on, all at once: EXECs wait for one another to close the gate.
    def run(i):
        for _ in range(50):
            queue(i)
            execute(i)
            answer(i)
        assert clients[i].call("WAITAOF", "1", "0", "5000") == [1, 0]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(last) == 8 and all(v == 54 for v in last.values()), last
    launch.kill(srv)
    srv = launch("--aof", "yes", data_dir=srv.dir)
    with srv.connect() as c:
        assert {i: int(c.call("GET", f"ctr:{i}")) for i in range(8)} == last


def over_the_limit(c):
    """Memory past maxmemory under volatile-random, with `victim` the only key
    eviction may take: the next write evicts it."""
    assert c.call("CONFIG", "SET", "maxmemory-policy", "volatile-random") == "OK"
    assert c.call("SET", "victim", "x" * 100000, "EX", "100000") == "OK"
    assert c.call("SET", "filler", "x" * 100000) == "OK"
    used = int(info_field(c, "memory", "used_memory"))
    assert c.call("CONFIG", "SET", "maxmemory", str(used + 50000)) == "OK"
    assert c.call("SET", "filler2", "x" * 100000) == "OK"
    assert c.call("EXISTS", "victim") == 1


def queued(*commands):
    def run(c):
        for words in commands:
            assert not isinstance(c.call(*words), Error), words
    return run


# A request held or parked while the log is off, which writes once the log is
# on: what goes before it, what it sends, what wakes it (None: CLIENT
# UNPAUSE; else the pause is not used), its replies, and what the restart
# must find.
HELD = [
    ("a write held by a pause", None, [("SET", "k", "v")], None, ["OK"], ("GET", "k"), b"v"),
    ("a pipeline held by a pause", None, [("INCR", "c")] * 3, None, [1, 2, 3], ("GET", "c"), b"3"),
    ("a transaction held by a pause", queued(("MULTI",), ("INCR", "c"), ("INCR", "d")), [("EXEC",)], None,
     [[1, 1]], ("MGET", "c", "d"), [b"1", b"1"]),
    ("a blocking pop woken by a push", None, [("BLPOP", "q", "0")], ("RPUSH", "q", "a", "b"), [[b"q", b"a"]],
     ("LRANGE", "q", "0", "-1"), [b"b"]),
    ("a write held by a pause that evicts", over_the_limit, [("SET", "k", "v")], None, ["OK"],
     ("EXISTS", "victim", "victim", "k"), 1),  # k alone
]


@pytest.mark.parametrize("start", ["no", "yes"])
@pytest.mark.parametrize("how, before, requests, wake, replies, read, found", HELD, ids=[h[0] for h in HELD])
def test_a_request_held_across_turning_the_log_on_logs_its_writes(launch, start, how, before, requests, wake,
                                                                  replies, read, found):
    # Every sync under appendfsync always passes a pause point, let through
    # at once except while the test looks at the reply.
    srv = launch("--aof", start, "--appendfsync", "always",
                 env=dict(os.environ, VELMOR_TEST_FAILPOINTS="aof-fsync-before-reply"))
    syncs = holds.Releaser(srv.dir, "aof-fsync-before-reply")
    try:
        with srv.connect() as admin, srv.connect() as c:
            turn_off_first(admin, start)
            if before:
                before(c)
            if wake is None:
                assert admin.call("CLIENT", "PAUSE", "60000", "WRITE") == "OK"
            for words in requests:
                c.send(*words)
            blocked(admin, 1)
            assert admin.call("CONFIG", "SET", "appendonly", "yes") == "OK"
            with syncs.paused():
                # The push that wakes the pop waits for its own sync too.
                admin.send(*(wake or ("CLIENT", "UNPAUSE")))
                eventually(lambda: holds.held(srv.dir, "aof-fsync-before-reply"), "a sync of the log")
                assert c.read_available(0.3) == b"", "a reply left before its writes were synced"
            assert not isinstance(admin.read(), Error)
            assert [c.read() for _ in replies] == replies
    finally:
        syncs.close()
    launch.kill(srv)
    srv = launch("--aof", "yes", data_dir=srv.dir)
    with srv.connect() as c:
        assert c.call(*read) == found


# ---- replies around a turning on held after the log was switched on, before its snapshot

# The pause points of a turning on, in the order it passes them.
TURN_ON_HOLDS = ["aof-enabling", "snapshot-writing", "dump-installing", "aof-enabling-installed",
                 "new-log-removing", "checkpoint-finished"]

class HeldTurnOn:
    """CONFIG SET appendonly yes, sent on a connection of its own and held at
    aof-enabling: the log is switched on and its snapshot not yet written."""

    def __init__(self, srv):
        self.srv = srv
        self.c = srv.connect()
        self.c.send("CONFIG", "SET", "appendonly", "yes")
        eventually(lambda: holds.held(srv.dir, "aof-enabling"), "the turning on held")

    def release(self):
        """Lets it go on; its answer."""
        holds.release(self.srv.dir, "aof-enabling")
        return self.c.read()


TURN_ON_FAILED = "ERR CONFIG SET failed (possibly related to argument 'appendonly') - enabling AOF failed: "
LOG_OFF = Error("ERR WAITAOF cannot be used when numlocal is set but appendonly is disabled.")


def turned_off_meanwhile(srv, admin):
    held = HeldTurnOn(srv)
    assert admin.call("CONFIG", "SET", "appendonly", "no") == "OK"
    assert held.release() == Error(TURN_ON_FAILED + "the AOF was turned off while it was being turned on")
    assert admin.call("CONFIG", "GET", "appendonly") == [b"appendonly", b"no"]


def turned_on_again_meanwhile(srv, admin):
    held = HeldTurnOn(srv)
    with srv.connect() as other:
        other.send("CONFIG", "SET", "appendonly", "yes")
        assert other.read_available(0.3) == b"", "OK before the log counts"
        assert held.release() == "OK"
        assert other.read() == "OK"


def a_transaction_meanwhile(srv, admin):
    held = HeldTurnOn(srv)
    with srv.connect() as c:
        for words in (("MULTI",), ("SET", "y", "1"), ("EXEC",)):
            c.send(*words)
        # It runs while the snapshot is held; its reply waits for the log.
        eventually(lambda: admin.call("GET", "y") == b"1", "the transaction's write")
        assert held.release() == "OK"
        assert [c.read() for _ in range(3)] == ["OK", "QUEUED", ["OK"]]


def waitaof_once_turned_off(srv, admin):
    assert admin.call("SET", "a", "1") == "OK"
    assert admin.call("CONFIG", "SET", "appendonly", "no") == "OK"
    assert admin.call("SET", "b", "1") == "OK"
    assert admin.call("WAITAOF", "1", "0", "100") == LOG_OFF
    assert admin.call("WAITAOF", "0", "0", "100") == [0, 0]


AROUND = [
    ("appendonly no meanwhile", "no", turned_off_meanwhile),
    ("appendonly yes again meanwhile", "no", turned_on_again_meanwhile),
    ("a transaction meanwhile", "no", a_transaction_meanwhile),
    ("WAITAOF once the log is turned off", "yes", waitaof_once_turned_off),
]


@pytest.mark.parametrize("start, case", [a[1:] for a in AROUND], ids=[a[0] for a in AROUND])
def test_replies_around_turning_the_log_on_say_what_holds(launch, start, case):
    srv = launch("--aof", start, "--appendfsync", "always",
                 env=dict(os.environ, VELMOR_TEST_FAILPOINTS="aof-enabling"))
    with srv.connect() as admin:
        case(srv, admin)


# What WAITAOF answers while the turning on is held at each point: a write
# made meanwhile is in no log start-up would read back until the new log is
# in place and counted (the snapshot installed is not enough), so WAITAOF
# claims no sync and says so at its timeout; from then on it is synced.
WAITAOF_WHILE_HELD = list(zip(TURN_ON_HOLDS, [[0, 0]] * 5 + [[1, 0]]))


@pytest.mark.parametrize("point, answer", WAITAOF_WHILE_HELD, ids=TURN_ON_HOLDS)
def test_waitaof_while_the_turning_on_is_held_claims_only_what_a_restart_brings_back(launch, point, answer):
    srv = launch("--aof", "no", "--appendfsync", "always", env=dict(os.environ, VELMOR_TEST_FAILPOINTS=point))
    # Arrivals go on at once but the turning on's (the shutdown's save passes
    # some of the points again).
    releaser = holds.Releaser(srv.dir, point)
    try:
        with srv.connect() as turning, srv.connect() as writer, srv.connect() as admin:
            with releaser.paused():
                turning.send("CONFIG", "SET", "appendonly", "yes")
                eventually(lambda: holds.held(srv.dir, point), f"the turning on held at {point}")
                writer.send("SET", "k", "v")
                eventually(lambda: admin.call("GET", "k") == b"v", "the write made")
                assert admin.call("WAITAOF", "1", "0", "100") == answer
            assert turning.read() == "OK"
            assert writer.read() == "OK"
            assert admin.call("WAITAOF", "1", "0", "0") == [1, 0]
    finally:
        srv.stop()
        releaser.close()



# ---- a transaction that turns the log on

TURN_ON = ("CONFIG", "SET", "appendonly", "yes")
TURNED_OFF = Error(TURN_ON_FAILED + "the AOF was turned off while it was being turned on")


def nothing(srv, other):
    return [], ["OK", 6], "yes", b"7"


def nothing_turned_on_twice(srv, other):
    return [], ["OK", 6, "OK"], "yes", b"7"


def the_watched_key_written(srv, other):
    # The write's reply waits for the log the turn-on switched on.
    other.send("SET", "w", "2")
    with srv.connect() as look:
        eventually(lambda: look.call("GET", "w") == b"2", "the watched key written")
    return ["OK"], None, "no", None


def turned_off_by_another_client(srv, other):
    assert other.call("CONFIG", "SET", "appendonly", "no") == "OK"
    return [], [TURNED_OFF, 6], "no", None


# (case, the queue after MULTI, what another client does while the turn-on
# is held; that gives the replies to it still to read, EXEC's reply,
# appendonly after it, and n after a restart with the log on)
IN_TRANSACTION = [
    ("turned on", [TURN_ON, ("INCR", "n")], nothing),
    ("turned on twice", [TURN_ON, ("INCR", "n"), TURN_ON], nothing_turned_on_twice),
    ("the watched key written meanwhile", [TURN_ON, ("INCR", "n")], the_watched_key_written),
    ("turned off by another client meanwhile", [TURN_ON, ("INCR", "n")], turned_off_by_another_client),
]


@pytest.mark.parametrize("queue, meanwhile", [t[1:] for t in IN_TRANSACTION], ids=[t[0] for t in IN_TRANSACTION])
def test_a_transaction_that_turns_the_log_on_answers_what_it_came_to(launch, queue, meanwhile):
    # The turn-on runs before the queue, off the worker: the worker's other
    # connections go on (one worker here), EXEC answers once it is done,
    # with the turn-on's true outcome, and the writes acknowledged around it
    # come back after kill -9.
    srv = launch("--aof", "no", "--appendfsync", "always", "--threads", "1",
                 env=dict(os.environ, VELMOR_TEST_FAILPOINTS="aof-enabling"))
    with srv.connect() as c, srv.connect() as other:
        for _ in range(5):
            c.call("INCR", "n")
        assert c.call("SET", "w", "1") == "OK"
        assert c.call("WATCH", "w") == "OK"
        for words in [("MULTI",), *queue]:
            assert c.call(*words) == ("OK" if words == ("MULTI",) else "QUEUED")
        c.send("EXEC")
        eventually(lambda: holds.held(srv.dir, "aof-enabling"), "the turning on held")
        others, replies, appendonly, restarted = meanwhile(srv, other)
        other.send("INCR", "m")
        holds.release(srv.dir, "aof-enabling")
        assert c.read() == replies
        assert [other.read() for _ in others] + [other.read()] == others + [1]
        assert c.call("CONFIG", "GET", "appendonly") == [b"appendonly", appendonly.encode()]
        assert info_field(c, "persistence", "aof_enabled") == ("1" if appendonly == "yes" else "0")
        if appendonly == "no":
            assert c.call("WAITAOF", "1", "0", "0") == LOG_OFF
            return
        assert c.call("INCR", "n") == 7
        assert c.call("WAITAOF", "1", "0", "0") == [1, 0]
    launch.kill(srv)
    srv = launch("--aof", "yes", data_dir=srv.dir)
    with srv.connect() as c:
        assert (c.call("GET", "n"), c.call("GET", "m")) == (restarted, b"1")


# The turn-on of a transaction is done before its queue: queued after a
# command that would show that (one that reads or changes the log's state,
# or who runs the rest), it could not take effect in its place, and is
# refused as it is queued; after any other command, or first, it is what it
# would be in order. With the log on it turns nothing on and runs in its
# place, unless a command before it turns the log off.
OUT_OF_ORDER = Error("ERR a transaction turns the AOF on before its commands run: CONFIG SET appendonly yes "
                     "cannot follow a command of it that reads or changes the AOF's state, or who runs the rest")
TURN_OFF = ("CONFIG", "SET", "appendonly", "no")
GET_APPENDONLY = ("CONFIG", "GET", "appendonly")

# (case, the log at start, the queue after MULTI with each command's answer
# to being queued, EXEC's reply, appendonly after it)
QUEUE_ORDER = [
    ("turned off, then on", "no", [(TURN_OFF, "QUEUED"), (TURN_ON, OUT_OF_ORDER)], None, "no"),
    ("turned off, then on, the log on", "yes", [(TURN_OFF, "QUEUED"), (TURN_ON, OUT_OF_ORDER)], None, "yes"),
    ("read, then turned on", "no", [(GET_APPENDONLY, "QUEUED"), (TURN_ON, OUT_OF_ORDER)], None, "no"),
    ("WAITAOF, then turned on", "no", [(("WAITAOF", "0", "0", "0"), "QUEUED"), (TURN_ON, OUT_OF_ORDER)], None, "no"),
    ("a write, then turned on, then read", "no",
     [(("SET", "k", "v"), "QUEUED"), (TURN_ON, "QUEUED"), (GET_APPENDONLY, "QUEUED")],
     ["OK", "OK", [b"appendonly", b"yes"]], "yes"),
    ("turned on, then off", "no", [(TURN_ON, "QUEUED"), (TURN_OFF, "QUEUED")], ["OK", "OK"], "no"),
    ("the log on: read, then turned on", "yes", [(GET_APPENDONLY, "QUEUED"), (TURN_ON, "QUEUED")],
     [[b"appendonly", b"yes"], "OK"], "yes"),
]


@pytest.mark.parametrize("start, queue, replies, appendonly", [q[1:] for q in QUEUE_ORDER],
                         ids=[q[0] for q in QUEUE_ORDER])
def test_a_transaction_turns_the_log_on_in_its_order_or_not_at_all(launch, start, queue, replies, appendonly):
    srv = launch("--aof", start, "--appendfsync", "always")
    with srv.connect() as c:
        assert c.call("MULTI") == "OK"
        assert [c.call(*words) for words, _ in queue] == [answer for _, answer in queue]
        expected = replies if replies is not None else \
            Error("EXECABORT Transaction discarded because of previous errors.")
        assert c.call("EXEC") == expected
        assert c.call("CONFIG", "GET", "appendonly") == [b"appendonly", appendonly.encode()]


# Commands that would show a turn-on done ahead of them: they read what it
# changes, change it, or change who runs what follows.
SHOW_IT = [
    GET_APPENDONLY, ("CONFIG", "GET", "*"), ("CONFIG", "GET", "APPEND*"), ("CONFIG", "GET", "maxmemory", "appendonly"),
    ("INFO",), ("INFO", "persistence"), ("INFO", "Everything"), ("INFO", "server", "default"),
    ("WAITAOF", "0", "0", "0"), ("LASTSAVE",), ("BGREWRITEAOF",), ("CONFIG", "REWRITE"),
    TURN_OFF, ("CONFIG", "SET", "maxmemory", "0", "appendonly", "false"),
    ("AUTH", "default", "x"), ("HELLO", "2", "AUTH", "default", "x"), ("ACL", "SETUSER", "someone"),
    ("ACL", "DELUSER", "someone"),
]
# Commands that do the same whether the log was turned on before them or in
# its place.
HIDE_IT = [
    ("PING",), ("SELECT", "1"), ("ECHO", "e"), ("TIME",), ("DBSIZE",), ("CLIENT", "SETNAME", "n"),
    ("CONFIG", "GET", "maxmemory"), ("CONFIG", "GET", "append"), ("INFO", "server", "clients"),
    ("CONFIG", "SET", "maxmemory", "0"), ("CONFIG", "SET", "appendonly", "YES"), ("HELLO", "2"),
    ("ACL", "WHOAMI"), ("FLUSHALL",), ("SET", "k", "v"),
]
# (the command before the turn-on, the log at start, whether the turn-on is
# refused as it is queued)
BEFORE_A_TURN_ON = ([(words, "no", True) for words in SHOW_IT] +
                    [(words, "no", False) for words in HIDE_IT] +
                    # On already: it turns nothing on, unless the log is turned off first.
                    [(words, "yes", words in (TURN_OFF, SHOW_IT[13])) for words in SHOW_IT + HIDE_IT])


@pytest.mark.parametrize("before, start, refused", BEFORE_A_TURN_ON,
                         ids=[f"{' '.join(w)}, the log {'on' if s == 'yes' else 'off'}" for w, s, _ in BEFORE_A_TURN_ON])
def test_a_turn_on_is_refused_after_a_command_that_would_see_it_done_first(launch, before, start, refused):
    srv = launch("--aof", start, "--appendfsync", "always")
    with srv.connect() as c:
        assert c.call("MULTI") == "OK"
        assert c.call(*before) == "QUEUED"
        if refused:
            assert c.call(*TURN_ON) == OUT_OF_ORDER
            assert c.call("EXEC") == Error("EXECABORT Transaction discarded because of previous errors.")
            assert c.call("CONFIG", "GET", "appendonly") == [b"appendonly", start.encode()]
        else:
            assert c.call(*TURN_ON) == "QUEUED"
            assert c.call("EXEC")[-1] == "OK"
            assert c.call("CONFIG", "GET", "appendonly") == [b"appendonly", b"yes"]


def test_a_turn_on_queued_while_the_log_was_on_runs_in_its_place_once_it_is_off(launch):
    # Queued behind a read of the setting while the log was on; turned off by
    # another client before EXEC: done ahead of the queue, the read would see
    # it on. The queue runs in its order instead, and the turn-on, inside it,
    # is refused.
    srv = launch("--aof", "yes", "--appendfsync", "always")
    with srv.connect() as c, srv.connect() as other:
        assert c.call("MULTI") == "OK"
        assert c.call(*GET_APPENDONLY) == "QUEUED"
        assert c.call(*TURN_ON) == "QUEUED"
        assert other.call(*TURN_OFF) == "OK"
        assert c.call("EXEC") == [[b"appendonly", b"no"],
                                  Error(TURN_ON_FAILED + "a transaction turns the AOF on once, before its commands run")]
        assert c.call(*GET_APPENDONLY) == [b"appendonly", b"no"]


def filled_snapshot(admin, c):
    """Data past the limit: the snapshot cannot be written."""
    assert admin.call("DEBUG", "POPULATE", "200", "big", "1000") == "OK"
    return lambda: None, "", "big:0"


def filled_log(admin, c):
    """A write past the limit while the snapshot is held: the new log cannot
    take it."""
    def meanwhile():
        c.send("SET", "big", "x" * 100000)
        eventually(lambda: admin.call("EXISTS", "big") == 1, "the write")
    return meanwhile, "a write to the new appendonly.aof failed: ", "big"


@pytest.mark.parametrize("fill", [filled_snapshot, filled_log], ids=["the snapshot", "the new log"])
def test_a_turning_on_that_finds_the_disk_full_leaves_the_log_off_and_the_data_as_it_was(launch, fill):
    # Files may not grow past 64 KiB. Under appendfsync always a failed write
    # of the log ends the process; the new log of a turning on holds nothing
    # acknowledged, so the turning on fails instead, and the server goes on
    # as it was.
    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))

    srv = launch("--aof", "no", "--appendfsync", "always", preexec=small_files,
                 env=dict(os.environ, VELMOR_TEST_FAILPOINTS="aof-enabling"))
    with srv.connect() as admin, srv.connect() as c:
        assert admin.call("SET", "a", "1") == "OK"
        assert admin.call("SAVE") == "OK"
        meanwhile, why, big = fill(admin, c)
        held = HeldTurnOn(srv)
        meanwhile()
        failed = held.release()
        assert isinstance(failed, Error) and failed.text.startswith(TURN_ON_FAILED + why), failed
        if big == "big":
            assert c.read() == "OK"
        assert c.call("WAITAOF", "1", "0", "0") == LOG_OFF
        assert admin.call("CONFIG", "GET", "appendonly") == [b"appendonly", b"no"]
        assert admin.call("SET", "after", "1") == "OK"
    launch.kill(srv)
    assert not os.path.exists(os.path.join(srv.dir, "appendonly.aof.enabling"))
    srv = launch("--aof", "yes", data_dir=srv.dir)
    with srv.connect() as c:
        assert (c.call("GET", "a"), c.call("EXISTS", big, "after")) == (b"1", 0)


# ---- the property: random workloads × random changes of the log's settings × kill -9

# A change of one setting, and what the settings are after it.
CHANGES = [
    ("CONFIG", "SET", "appendonly", "yes"), ("CONFIG", "SET", "appendonly", "no"),
    ("CONFIG", "SET", "appendfsync", "always"), ("CONFIG", "SET", "appendfsync", "everysec"),
    ("CONFIG", "SET", "aof-ack-after-write", "yes"), ("CONFIG", "SET", "aof-ack-after-write", "no"),
    ("BGREWRITEAOF",), ("SAVE",),
]


class Settings:
    """The settings as the changes left them, when each change was sent and
    answered, and the snapshots answered OK. A write is durable when it was
    acknowledged while the settings were surely ones under which a reply
    waits for its records in the log, or before a snapshot was asked for (a
    SAVE, or turning the log on: the log goes on from a snapshot of the
    dataset). Between a change's sending and its answer (or the kill) both
    the old and the new settings may hold; the log turned on holds every
    write acknowledged while it turned on, once it answered OK with
    settings under which replies wait."""

    def __init__(self, log_on, always):
        self.now = {"appendonly": log_on, "appendfsync": "always" if always else "everysec",
                    "aof-ack-after-write": "yes"}
        # [sent, answered (None in flight), acknowledges after it, turned the log on]
        self.changes = []
        self.snapshots = []  # when each snapshot answered OK was asked for
        self.initially = self.acknowledges(self.now)
        self.lock = threading.Lock()

    @staticmethod
    def acknowledges(s):
        return s["appendonly"] == "yes" and (s["appendfsync"] == "always" or s["aof-ack-after-write"] == "yes")

    def change(self, conn, words):
        entry = [time.monotonic(), None, False, False]
        with self.lock:
            self.changes.append(entry)
        reply = conn.call(*words)
        answered = time.monotonic()
        turned_on = words == TURN_ON and self.now["appendonly"] == "no" and reply == "OK"
        if words[0] == "CONFIG" and reply == "OK":
            self.now[words[2]] = words[3]
        with self.lock:
            entry[1:] = [answered, self.acknowledges(self.now), turned_on]
            if reply == "OK" and (turned_on or words == ("SAVE",)):
                self.snapshots.append(entry[0])
        return reply

    def surely_acknowledging(self, sent, answered):
        with self.lock:
            before = [c for c in self.changes if c[1] is not None and c[1] <= sent]
            over = [c for c in self.changes if c[0] <= answered and (c[1] is None or c[1] >= sent)]
            if (before[-1][2] if before else self.initially) and all(c[2] for c in over):
                return True
            return len(over) == 1 and over[0][3] and over[0][2]

    def covered(self, history):
        """The count of a worker's writes that a snapshot holds: those
        acknowledged before it was asked for."""
        with self.lock:
            latest = max(self.snapshots, default=None)
        if latest is None:
            return 0
        at = bisect.bisect_right([t for t, _ in history], latest)
        return history[at - 1][1] if at else 0


class Worker(threading.Thread):
    """One connection's writes to keys of its own, counted as sent,
    acknowledged, and known to be durable: acknowledged while the settings
    surely acknowledged only what the log holds, followed by a WAITAOF that
    reported a sync, or followed by a snapshot."""

    def __init__(self, srv, settings, name, rng, stop):
        super().__init__(daemon=True)
        self.srv, self.settings, self.name, self.rng, self.stop = srv, settings, name, rng, stop
        self.attempted = 0  # writes sent
        self.acked = 0      # writes acknowledged
        self.certified = 0  # writes known to be durable
        self.history = []   # (when acknowledged, acked)
        self.error = None

    def step(self, c):
        raise NotImplementedError

    def run(self):
        try:
            with self.srv.connect() as c:
                while not self.stop.is_set():
                    sent = time.monotonic()
                    done = self.step(c)
                    answered = time.monotonic()
                    self.acked = done
                    self.history.append((answered, done))
                    if self.settings.surely_acknowledging(sent, answered):
                        self.certified = done
                    if self.rng.random() < 0.05:
                        # A sync WAITAOF reports covers every write before it.
                        if c.call("WAITAOF", "1", "0", "200") == [1, 0]:
                            self.certified = done
        except (OSError, ProtocolError):
            pass  # the kill
        except Exception as e:  # noqa: BLE001 - reported by the round
            self.error = e

    def settle(self):
        self.certified = max(self.certified, self.settings.covered(self.history))

    def check(self, c):
        raise NotImplementedError


class Counter(Worker):
    """INCR one at a time, or pipelines of up to 8."""

    def step(self, c):
        n = 1 if self.name.startswith("single") else self.rng.randint(2, 8)
        self.attempted += n
        for _ in range(n):
            c.send("INCR", self.name)
        got = [c.read() for _ in range(n)]
        assert got == list(range(self.acked + 1, self.acked + n + 1)), (self.name, got)
        return self.acked + n

    def check(self, c):
        got = int(c.call("GET", self.name) or 0)
        assert self.certified <= got <= self.attempted, (self.name, self.certified, got, self.attempted)


class Transaction(Worker):
    """MULTI, INCR of two keys, EXEC: the two stay equal."""

    def step(self, c):
        self.attempted += 1
        for words in (("MULTI",), ("INCR", self.name + ":a"), ("INCR", self.name + ":b"), ("EXEC",)):
            c.send(*words)
        got = [c.read() for _ in range(4)]
        assert got == ["OK", "QUEUED", "QUEUED", [self.acked + 1] * 2], (self.name, got)
        return self.acked + 1

    def check(self, c):
        a, b = (int(v or 0) for v in c.call("MGET", self.name + ":a", self.name + ":b"))
        assert a == b and self.certified <= a <= self.attempted, (self.name, self.certified, a, b, self.attempted)


class Pusher(Worker):
    """RPUSH of numbered items to the list its Popper empties, slowly enough
    that the popper is often parked when a push wakes it."""

    def step(self, c):
        time.sleep(self.rng.uniform(0, 0.004))
        self.attempted += 1
        assert isinstance(c.call("RPUSH", self.name, str(self.acked)), int)
        return self.acked + 1

    def check(self, c):
        pass  # with its Popper's


class Popper(Worker):
    """BLPOP of the Pusher's items, in their order."""

    def __init__(self, pusher, *args):
        super().__init__(*args)
        self.pusher = pusher

    def step(self, c):
        self.attempted += 1
        got = c.call("BLPOP", self.name, "0")
        assert got == [self.name.encode(), str(self.acked).encode()], (self.name, got, self.acked)
        return self.acked + 1

    def check(self, c):
        # What is left is a run of the pushed items, after those popped for
        # sure and up to the last pushed for sure.
        items = [int(v) for v in c.call("LRANGE", self.name, "0", "-1")]
        pushes = self.pusher
        state = (self.name, items[:3], len(items), self.certified, self.attempted, pushes.certified, pushes.attempted)
        if items:
            assert items == list(range(items[0], items[0] + len(items))), state
            assert self.certified <= items[0] <= self.attempted, state
            assert pushes.certified <= items[-1] + 1 <= pushes.attempted, state
        else:
            assert pushes.certified <= self.attempted, state


# Where the last turning on of a round is when the kill comes: answered,
# at a random moment, or held at each pause point of its sequence.
ENDINGS = ["answered", "at a random moment"] + [f"held at {p}" for p in TURN_ON_HOLDS]


def in_flight(settings, srv, words):
    """Sends a change on a connection of its own; the kill may come before
    its answer."""
    def run():
        try:
            with srv.connect() as c:
                settings.change(c, words)
        except (OSError, ProtocolError):
            pass  # the kill

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def one_round(launch, rng, ending, save_first):
    point = ending[len("held at "):] if ending.startswith("held at ") else None
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=point) if point else None
    log_on, always = rng.choice(["yes", "no"]), rng.random() < 0.5
    srv = launch("--aof", log_on, "--appendfsync", "always" if always else "everysec", "--threads", "4", env=env)
    # Every arrival at the point goes on at once, but the last turning on's.
    releaser = holds.Releaser(srv.dir, point) if point else None
    settings = Settings(log_on, always)
    stop = threading.Event()

    def worker(kind, name, *before):
        return kind(*before, srv, settings, name, random.Random(rng.random()), stop)

    pusher = worker(Pusher, "list:0")
    workers = [worker(Counter, "single:0"), worker(Counter, "single:1"), worker(Counter, "pipeline:0"),
               worker(Transaction, "tx:0"), worker(Transaction, "tx:1"), pusher, worker(Popper, "list:0", pusher)]
    try:
        for w in workers:
            w.start()
        with srv.connect() as admin:
            until = time.monotonic() + rng.uniform(1.0, 2.5)
            while time.monotonic() < until:
                time.sleep(rng.uniform(0.01, 0.25))
                settings.change(admin, rng.choice(CHANGES))
            # The last change turns the log on from off, after a save or
            # without one, and with no checkpoint left running that could be
            # taken for it.
            if settings.now["appendonly"] == "yes":
                assert settings.change(admin, ("CONFIG", "SET", "appendonly", "no")) == "OK"
            eventually(lambda: info_field(admin, "persistence", "aof_rewrite_in_progress") == "0",
                       "the last checkpoint's end")
            if ending == "at a random moment":
                # Enough data that writing its snapshot takes a while.
                assert admin.call("DEBUG", "POPULATE", "50000", "filler", "1000") == "OK"
            if save_first:
                assert settings.change(admin, ("SAVE",)) == "OK"
            if ending == "answered":
                assert settings.change(admin, TURN_ON) == "OK"
                time.sleep(rng.uniform(0, 0.2))
            elif ending == "at a random moment":
                in_flight(settings, srv, TURN_ON)
                time.sleep(rng.uniform(0, 0.3))
            else:
                releaser.pause()
                in_flight(settings, srv, TURN_ON)
                eventually(lambda: holds.held(srv.dir, point), f"the turning on held at {point}")
                # Every worker sends what it will while the sequence is held
                # (it has moved on, or waits for a reply); a reply that should
                # wait has the time to come too early.
                tried = [w.attempted for w in workers]
                eventually(lambda: all(w.attempted > n or w.attempted > w.acked for w, n in zip(workers, tried)),
                           "the workers' writes")
                time.sleep(0.2)
        launch.kill(srv)
    finally:
        stop.set()
        if releaser:
            releaser.close()
    for w in workers:
        w.join()
        assert w.error is None, f"{w.name}: {w.error!r}"
        w.settle()
    srv = launch("--aof", "yes", data_dir=srv.dir)
    with srv.connect() as c:
        for w in workers:
            w.check(c)
    return sum(w.acked for w in workers), sum(w.certified for w in workers)


@pytest.mark.parametrize("ending", ENDINGS)
def test_kill_9_under_changes_of_the_log_settings_loses_no_acknowledged_write(launch, ending):
    rng = random.Random(f"{SEED}:{ending}")
    for i in range(max(ROUNDS, 2) if ending in ENDINGS[:2] else 2):
        acked, certified = one_round(launch, rng, ending, save_first=i % 2 == 0)
        # Writes before a turning on that answered are in its snapshot.
        assert acked > 0 and (certified > 0 or ending != "answered"), (acked, certified)


# (how the dump is saved with the log off, whether an earlier save with the
# log off came between the log's last write and it, where the kill stops it)
SAVES_WITH_THE_LOG_OFF = [
    ("SAVE", True, "dump-installing"),      # its dump.vmr recorded, not yet renamed into place
    ("BGSAVE", True, "dump-installing"),
    ("SAVE", True, "new-log-removing"),     # the old log files going
    ("SAVE", False, "dump-installing"),     # the log still goes on from the dump.vmr on disk
    ("BGSAVE", False, "dump-installing"),
]


@pytest.mark.parametrize("save,saved_since_off,point", SAVES_WITH_THE_LOG_OFF,
                         ids=[f"{s}-{'after a save' if a else 'first save'}-{p}" for s, a, p in SAVES_WITH_THE_LOG_OFF])
def test_a_save_with_the_log_off_killed_part_way_brings_back_no_older_log(launch, save, saved_since_off, point):
    # The log, left from when it was on, goes on from a dataset older than
    # the dump a save with the log off made since: a start that replays it
    # onto that dump counts its writes twice.
    srv = launch("--aof", "yes", "--appendfsync", "always", env=dict(os.environ, VELMOR_TEST_FAILPOINTS=point))
    with srv.connect() as c:
        for i in range(5):
            assert c.call("INCR", "n") == i + 1
        assert c.call("CONFIG", "SET", "appendonly", "no") == "OK"
        saved = 0
        if saved_since_off:
            c.send("SAVE")
            with holds.releasing(srv.dir, point):
                assert c.read() == "OK"
            saved = 5
        assert c.call("INCR", "n") == 6
        c.send(save)
        eventually(lambda: holds.held(srv.dir, point), f"the save held at {point}")
    launch.kill(srv)
    holds.release(srv.dir, point)
    # dump.vmr (the killed save's or the one before), or the log with the
    # dump.vmr it goes on from: never a log onto a dump that holds its writes.
    right = {6} | ({saved} if saved_since_off else {5})
    for _ in range(2):
        srv = launch("--aof", "yes", data_dir=srv.dir)
        with srv.connect() as c:
            got = int(c.call("GET", "n") or 0)
            assert got in right, (got, right)
            right = {got}
        launch.kill(srv)
