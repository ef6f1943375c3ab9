"""Atomic slot migration of keys that live a few milliseconds: the writes made
to them while the slot's keys are copied reach the importing node behind the
copy, after their deadlines, and must still act there as they did on the
source. A key's end on the importing node comes from the source alone."""
import random
import re
import threading

import holds
import resp_client
from cluster_client import ClusterClient, key_slot
from cluster_nodes import A_ID
from conftest import eventually, server_ms
from test_slot_migration import keys_in, state_of, status, two_masters

Error = resp_client.Error
TAG = "{h3}"
SLOT = key_slot(TAG)
# Enough keys that copying the slot takes a moment, so that forwarded writes
# wait behind the copy for longer than the keys they name live.
FILLER = 30000
LONG_MS = "600000"


def short_ms(rng):
    return str(rng.randint(1, 60))


# Each case: the writes of one round on a fresh key, among them the write
# under test, made while the key or one of its fields has a deadline a few ms
# away (the hash rounds end with HPERSIST, so that no field deadline is left);
# the key that round leaves; and the read that shows its value.
CASES = [
    ("RENAME", lambda k, rng: [("SET", k, "v", "PX", short_ms(rng)), ("RENAME", k, k + ":to")],
     lambda k: k + ":to", ("GET",)),
    ("GETEX", lambda k, rng: [("SET", k, "v", "PX", short_ms(rng)), ("GETEX", k, "PERSIST")], lambda k: k, ("GET",)),
    ("PERSIST", lambda k, rng: [("SET", k, "v", "PX", short_ms(rng)), ("PERSIST", k)], lambda k: k, ("GET",)),
    ("INCR", lambda k, rng: [("SET", k, "10", "PX", short_ms(rng)), ("INCR", k)], lambda k: k, ("GET",)),
    ("LPUSH", lambda k, rng: [("RPUSH", k, "a"), ("PEXPIRE", k, short_ms(rng)), ("LPUSH", k, "b")], lambda k: k,
     ("LRANGE", "0", "-1")),
    ("HSET", lambda k, rng: [("HSET", k, "keep", "1"), ("HSETEX", k, "PX", short_ms(rng), "FIELDS", "1", "f", "v"),
                             ("HSET", k, "f", "w"), ("HPERSIST", k, "FIELDS", "1", "f")], lambda k: k,
     ("HGETALL",)),
    ("HINCRBY", lambda k, rng: [("HSET", k, "keep", "1"),
                                ("HSETEX", k, "PX", short_ms(rng), "FIELDS", "1", "f", "10"),
                                ("HINCRBY", k, "f", "1"), ("HPERSIST", k, "FIELDS", "1", "f")], lambda k: k,
     ("HGETALL",)),
]


class Rounds(threading.Thread):
    """One client doing rounds of a case until told to stop (or a bound):
    each round's writes, then PEXPIRE of the key it leaves for a long life and
    a read of it. What the client was told is kept per round."""

    def __init__(self, port, name, steps, left, read, seed, stop):
        super().__init__()
        self.port, self.name, self.steps, self.left, self.read = port, name, steps, left, read
        self.rng = random.Random(seed)
        self.stop = stop
        self.told = []  # (key left, PEXPIRE's reply, the read's reply)
        self.error = None

    def run(self):
        try:
            with ClusterClient("127.0.0.1", self.port) as cc:
                for i in range(20000):
                    if self.stop.is_set():
                        break
                    k = f"{TAG}:{self.name}:{i}"
                    for command in self.steps(k, self.rng):
                        reply = cc.call(*command)
                        assert not isinstance(reply, Error) or reply.text == "ERR no such key", (command, reply)
                    left = self.left(k)
                    sealed = cc.call("PEXPIRE", left, LONG_MS)
                    self.told.append((left, sealed, cc.call(self.read[0], left, *self.read[1:])))
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


class SameKeys(threading.Thread):
    """The issue's client: SET {h3}:t v PX 50, then RENAME it to {h3}:u,
    over and over on the same two keys."""

    def __init__(self, port, stop):
        super().__init__()
        self.port, self.stop = port, stop
        self.renamed = 0
        self.error = None

    def run(self):
        try:
            with ClusterClient("127.0.0.1", self.port) as cc:
                for _ in range(40000):
                    if self.stop.is_set():
                        break
                    assert cc.call("SET", TAG + ":t", "v", "PX", "50") == "OK"
                    reply = cc.call("RENAME", TAG + ":t", TAG + ":u")
                    assert reply in ("OK", Error("ERR no such key")), reply
                    self.renamed += reply == "OK"
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


def move(source, to, clients):
    """Imports the slot into `to` while the clients write; every attempt
    must go through: the move completes with no retry."""
    with to.connect() as c:
        task_id = c.call("CLUSTER", "MIGRATION", "IMPORT", str(SLOT), str(SLOT))
        assert not isinstance(task_id, Error), task_id
        task_id = task_id.decode()
        eventually(lambda: state_of(c, task_id) != "in_progress" or any(t.error for t in clients),
                   "the move ends while the clients write", wait=60)
        row = status(c, task_id)
    assert not [t.error for t in clients if t.error], [t.error for t in clients if t.error]
    assert (row["state"], row["retries"], row["last_error"]) == (b"completed", 0, b""), row
    with source.connect() as c:
        eventually(lambda: state_of(c, task_id) == "completed", "the source is done with the move")


def test_writes_to_keys_that_expire_behind_the_copy_move_with_the_slot(tmp_path):
    with two_masters(tmp_path) as (a, b):
        with a.connect() as ca:
            assert ca.call("DEBUG", "POPULATE", str(FILLER), TAG, "20") == "OK"
        stop = threading.Event()
        rounds = [Rounds(a.port, name, steps, left, read, seed, stop)
                  for seed, (name, steps, left, read) in enumerate(CASES)]
        clients = [*rounds, SameKeys(a.port, stop)]
        for t in clients:
            t.start()
        try:
            # Every client has made a few rounds before the first move.
            eventually(lambda: all(len(t.told) >= 5 or not t.is_alive() for t in rounds), "the clients write")
            move(a, b, clients)
            counts = [len(t.told) for t in rounds]
            eventually(lambda: all(len(t.told) >= n + 5 or not t.is_alive() for t, n in zip(rounds, counts)),
                       "the clients write to the new owner")
            move(b, a, clients)
        finally:
            stop.set()
            for t in clients:
                t.join()
        assert not [t.error for t in clients if t.error], [t.error for t in clients if t.error]
        assert clients[-1].renamed > 0

        # Every round's key is on the slot's owner as its client was told,
        # the short-lived keys are gone, and the old owner holds none.
        kept = 0
        with a.connect() as ca:
            for t in rounds:
                for left, sealed, read in t.told:
                    if sealed == 1:
                        kept += 1
                        assert ca.call(t.read[0], left, *t.read[1:]) == read, (t.name, left)
                        assert ca.call("PTTL", left) > 0, (t.name, left)
                    else:
                        assert sealed == 0 and ca.call("EXISTS", left) == 0, (t.name, left, sealed)
            assert kept > 0
            eventually(lambda: ca.call("CLUSTER", "COUNTKEYSINSLOT", str(SLOT)) == FILLER + kept,
                       "the short-lived keys expire on the owner", wait=30)
            for i in (0, FILLER // 2, FILLER - 1):
                assert ca.call("GET", f"{TAG}:{i}") is not None
        with b.connect() as cb:
            eventually(lambda: cb.call("CLUSTER", "COUNTKEYSINSLOT", str(SLOT)) == 0,
                       "the node the slot left deletes its keys")
        for node in (a, b):
            assert "could not apply the forwarded" not in node.log()


def test_an_import_whose_forwarded_writes_keep_failing_is_given_up(tmp_path):
    with two_masters(tmp_path) as (a, b):
        keys = keys_in(range(0, 10), 20)
        with a.connect() as ca:
            for k in keys:
                assert ca.call("SET", k, "1") == "OK"
        with b.connect() as cb:
            # Writes that come in as the default user may touch no key here,
            # so every attempt's first forwarded write is refused.
            assert cb.call("ACL", "SETUSER", "default", "resetkeys", "~elsewhere*") == "OK"
            task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "0", "9").decode()
            eventually(lambda: state_of(cb, task_id) != "in_progress", "the import ends", wait=60)
            row = status(cb, task_id)
            assert (row["state"], row["retries"]) == (b"failed", 3), row
            assert re.match(rb"could not apply the forwarded RESTORE of 'k\d+': NOPERM ", row["last_error"]), row
            for slot in range(0, 10):
                assert cb.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == 0
        logged = re.findall(rf"Cluster: Import of slots 0-9 from {A_ID}: could not apply the forwarded RESTORE of "
                            rf"'k\d+': NOPERM ", b.log())
        assert len(logged) == 3, b.log()
        assert re.search(r"Cluster: Import of slots 0-9 given up after 3 attempts in a row that could not apply "
                         r"the forwarded RESTORE of 'k\d+': NOPERM ", b.log())
        with a.connect() as ca:
            for k in keys:
                assert ca.call("GET", k) == b"1"


# The reads that remove a key they find past its deadline, and what each
# answers while the key is only hidden: RANDOMKEY, whose tries to draw a
# live key all fail, answers the hidden one.
READS_THAT_REMOVE_DUE_KEYS = [
    (("SCAN", "0"), [b"0", []]),
    (("KEYS", "*"), []),
    (("RANDOMKEY",), (TAG + ":due").encode()),
]


def test_a_key_of_an_importing_slot_past_its_deadline_stays_until_the_import_ends(tmp_path):
    # The source stops before its hand-over, for as long as the test needs:
    # the import stays under way while the destination is looked at.
    point = "slot-handoff-starting"
    key = TAG + ":due"
    with two_masters(tmp_path, env_a={"VELMOR_TEST_FAILPOINTS": point}) as (a, b), \
            holds.releasing(tmp_path / "a", point) as releaser:
        with releaser.paused():
            with b.connect() as cb:
                task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", str(SLOT), str(SLOT)).decode()
            eventually(lambda: holds.held(tmp_path / "a", point), "the source waits before its hand-over")
            # A connection opened after the attempt began may apply writes,
            # as the source's forwarded ones are.
            with b.connect() as cb:
                assert state_of(cb, task_id) == "in_progress"
                assert cb.call("CLUSTER", "SYNCSLOTS", "APPLY", task_id, "SET", key, "v", "PX", "1") == "OK"
                written = server_ms(cb)
                eventually(lambda: server_ms(cb) >= written + 2, "the key's deadline passes")
                for read, hidden in READS_THAT_REMOVE_DUE_KEYS:
                    assert cb.call(*read) == hidden, read
                    assert cb.call("CLUSTER", "COUNTKEYSINSLOT", str(SLOT)) == 1, read
                assert state_of(cb, task_id) == "in_progress"
        with b.connect() as cb:
            eventually(lambda: state_of(cb, task_id) == "completed", "the import completes", wait=30)
            # The slot is this node's now: the key ends as any other past its
            # deadline, at the next read of it.
            eventually(lambda: cb.call("EXISTS", key) == 0 and cb.call("CLUSTER", "COUNTKEYSINSLOT", str(SLOT)) == 0,
                       "the key ends once its slot is no longer being imported")
