"""What a master changed is what its replicas and its log record: a schema
command that names its index through an alias, or that another master's
mark resolved, changes the index it stood for where it ran, and the replicas
and a restart from the log change that index too, by its own name, whatever
the alias stands for on them by then or in the order their stream holds.

The property: random schema commands through aliases, given two at once to
two masters of 2 or 3 (each with a replica, each logging every write at
once); after every step each replica holds its master's schema, and after
the last each master restarted from its log holds what it held.

Two schema commands one master runs at once (two clients, or a client and a
spread from another master, on two workers) reach its replicas and its log
in the order they changed its schema: the second to change it is the last
they record."""
import os
import random

import pytest

import cluster_rig
import holds
from conftest import a_free_worker, eventually
from resp_client import Error
from search_schema import own_schema

STEPS = int(os.environ.get("VELMOR_REPLICAS_STEPS", "40"))
SEEDS = [int(seed) for seed in os.environ.get("VELMOR_REPLICAS_SEEDS", "3").split(",")]
INDEXES = ["i1", "i2", "i3"]
ALIASES = ["al", "al2"]
# No failover while a master restarts from its log.
NODE_TIMEOUT = 15000


@pytest.fixture(params=[2, 3], ids=lambda n: f"{n} masters")
def shards(request, tmp_path):
    """Masters that share the slots, each logging every write at once, each
    with a replica; the pairs (master, replica)."""
    count = request.param
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT) as rig:
        masters = [rig.add_node(["--aof", "yes", "--appendfsync", "always"]) for _ in range(count)]
        replicas = [rig.add_node() for _ in range(count)]
        rig.meet_all()
        rig.assign_slots(masters)
        rig.wait_ok()
        for master, replica in zip(masters, replicas):
            rig.replicate(replica, master)
        for replica in replicas:
            cluster_rig.following(replica)
        rig.wait_ok()
        yield rig, list(zip(masters, replicas))


def a_command(rng, step):
    """A schema command that names an index through an alias, or moves one."""
    kind = rng.choice(["alter", "alter", "synonyms", "synonyms", "repoint", "repoint", "alias of an alias"])
    name = rng.choice(ALIASES)
    if kind == "alter":
        return ["FT.ALTER", name, "SCHEMA", "ADD", f"f{step}_{rng.randrange(1000)}", "TEXT"]
    if kind == "synonyms":
        return ["FT.SYNUPDATE", name, f"g{rng.randrange(3)}", f"t{step}"]
    if kind == "repoint":
        return ["FT.ALIASUPDATE", "al", rng.choice(INDEXES)]
    return ["FT.ALIASUPDATE", "al2", rng.choice(["al", *INDEXES])]


def replicas_hold_their_masters_schema(pairs, what):
    for master, replica in pairs:
        assert master.call("WAIT", "1", "10000") == 1
        mine, its = own_schema(master), own_schema(replica)
        assert its == mine, (what, master.port, mine, its)


@pytest.mark.parametrize("seed", SEEDS)
def test_every_replica_and_restart_holds_what_its_master_changed(shards, seed):
    rig, pairs = shards
    masters = [m for m, _ in pairs]
    first = masters[0]
    for name in INDEXES:
        assert first.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", f"{name}:", "SCHEMA", "t", "TEXT") == "OK"
    assert first.call("FT.ALIASADD", "al", "i1") == "OK"
    assert first.call("FT.ALIASADD", "al2", "al") == "OK"
    rng = random.Random(f"{seed} {len(masters)}")
    for step in range(STEPS):
        given = [(node, a_command(rng, step)) for node in rng.sample(masters, 2)]
        replies = cluster_rig.at_once(given)
        replicas_hold_their_masters_schema(pairs, (step, [w for _, w in given], replies))
    for master, replica in pairs:
        before = own_schema(master)
        master.server.kill()
        master.restart()
        eventually(lambda: sorted(master.call("FT._LIST")) == sorted(before["indexes"]),
                   f"{master.port} is back with its indexes")
        assert own_schema(master) == before, master.port
        cluster_rig.following(replica)
    replicas_hold_their_masters_schema(pairs, "after the restarts")


def alias_on(index):
    return lambda schema: schema["indexes"][index]["aliases"] == [b"al"]


# The command held once applied, the one that changes the same thing on
# another worker meanwhile, and what the master holds once both are done.
AFTER_ONE_ANOTHER = {
    "two repoints": (("FT.ALIASUPDATE", "al", "i2"), ("FT.ALIASUPDATE", "al", "i3"), alias_on(b"i3")),
    "an alias removed and made again": (("FT.ALIASDEL", "al"), ("FT.ALIASADD", "al", "i3"), alias_on(b"i3")),
    "a term removed and added again": (("FT.DICTDEL", "d", "x"), ("FT.DICTADD", "d", "x"),
                                       lambda schema: schema["dicts"]["d"] == [b"x"]),
    "an index made and dropped": (("FT.CREATE", "i4", "ON", "HASH", "PREFIX", "1", "i4:", "SCHEMA", "t", "TEXT"),
                                  ("FT.DROPINDEX", "i4"), lambda schema: b"i4" not in schema["indexes"]),
}


def logged_master_and_replica(launcher, monkeypatch, points):
    """A master with pause points `points`, on a log synced at every write,
    and a replica of it, once it follows."""
    monkeypatch.setenv("VELMOR_TEST_FAILPOINTS", points)
    master = launcher("--aof", "yes", "--appendfsync", "always", "--threads", "4")
    monkeypatch.delenv("VELMOR_TEST_FAILPOINTS")
    replica = launcher("--replicaof", "127.0.0.1", str(master.port))
    with replica.connect() as r:
        eventually(lambda: b"master_link_status:up" in r.call("INFO", "replication"), "the replica follows")
    return master, replica


def indexes_listed(c):
    """The indexes, sorted; None while the server answers LOADING."""
    reply = c.call("FT._LIST")
    return None if isinstance(reply, Error) else sorted(reply)


@pytest.mark.parametrize("case", AFTER_ONE_ANOTHER)
def test_two_schema_writes_at_once_reach_the_replica_and_the_log_in_the_order_applied(launcher, monkeypatch, case):
    # The first command is held once applied, before the pipeline's side
    # effects, and the second, applied after it, is let go first: were a
    # schema change recorded after the catalogue is let go, the second's
    # record would come before the first's, and the replica and the log
    # would end with the change the master overwrote.
    first_words, second_words, holds_last = AFTER_ONE_ANOTHER[case]
    point = f"applied-{first_words[0].lower()}"
    master, replica = logged_master_and_replica(launcher, monkeypatch, point)
    try:
        with master.connect() as first:
            with holds.releasing(master.dir, point):
                for name in ("i1", "i2", "i3"):
                    assert first.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", f"{name}:",
                                      "SCHEMA", "t", "TEXT") == "OK"
                assert first.call("FT.ALIASADD", "al", "i1") == "OK"
                assert first.call("FT.DICTADD", "d", "x") == 1
            first.send(*first_words)
            held = eventually(lambda: holds.held(master.dir, point), "the first applied and held")
            with a_free_worker(master) as second:
                second.send(*second_words)
                if second_words[0] == first_words[0]:
                    # The point's next arrival is the second's.
                    later = eventually(lambda: [m for m in holds.held(master.dir, point) if m not in held],
                                       "the second applied and held")
                    os.unlink(later[0])
                assert not isinstance(second.read(), Error)
            holds.release(master.dir, point)
            assert not isinstance(first.read(), Error)
            assert first.call("WAIT", "1", "10000") == 1
            expected = own_schema(master, ["d"])
    finally:
        holds.release(master.dir, point)
    assert holds_last(expected), expected
    assert own_schema(replica, ["d"]) == expected
    restarted = launcher.restart(master)
    with restarted.connect() as c:
        eventually(lambda: indexes_listed(c) is not None, "the master is back on its log")
    assert own_schema(restarted, ["d"]) == expected


COLLECTED = "dropindex-collected"
DOC_APPLIED = "applied-hset"
KEYS_BUSY = "dropindex-keys-busy"


def test_a_document_written_beside_a_drop_with_its_documents_is_recorded_in_the_order_applied(launcher, monkeypatch):
    # FT.DROPINDEX ... DD has collected doc:1 when an HSET of it is applied
    # and held before its record. The drop then deletes doc:1 only once the
    # write is recorded (waiting where a drop finds a key busy), so that its
    # deletion follows the write in the replica and the log as on the
    # master; a drop that took no key would delete it and record the
    # deletion first, and the replica and a restart would keep doc:1.
    master, replica = logged_master_and_replica(launcher, monkeypatch, f"{COLLECTED},{DOC_APPLIED},{KEYS_BUSY}")
    try:
        with master.connect() as drop:
            assert drop.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT") == "OK"
            with holds.releasing(master.dir, DOC_APPLIED):
                assert drop.call("HSET", "doc:1", "t", "first") == 1
            drop.send("FT.DROPINDEX", "idx", "DD")
            eventually(lambda: holds.held(master.dir, COLLECTED), "the drop collected its documents")
            with a_free_worker(master) as write:
                write.send("HSET", "doc:1", "t", "second")
                eventually(lambda: holds.held(master.dir, DOC_APPLIED), "the write applied and held")
                holds.release(master.dir, COLLECTED)
                with a_free_worker(master) as look:
                    eventually(lambda: holds.held(master.dir, KEYS_BUSY) or indexes_listed(look) == [],
                               "the drop waits for the document's key, or is done")
                with holds.releasing(master.dir, KEYS_BUSY):
                    holds.release(master.dir, DOC_APPLIED)
                    assert write.read() == 0
                    assert drop.read() == "OK"
            assert drop.call("EXISTS", "doc:1") == 0
            assert drop.call("WAIT", "1", "10000") == 1
    finally:
        for point in (COLLECTED, DOC_APPLIED, KEYS_BUSY):
            holds.release(master.dir, point)
    with replica.connect() as r:
        assert r.call("EXISTS", "doc:1") == 0
        assert r.call("FT._LIST") == []
    restarted = launcher.restart(master)
    with restarted.connect() as c:
        eventually(lambda: indexes_listed(c) is not None, "the master is back on its log")
        assert c.call("EXISTS", "doc:1") == 0
        assert indexes_listed(c) == []
