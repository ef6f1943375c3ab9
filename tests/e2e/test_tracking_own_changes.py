"""Client-side caching of keys that change without a client's write to them:
the keys a hand-over deletes on the source, those of a slot another master
took, those a node finds it holds of a slot that another master owns and
serves, a full sync's replacement of the whole dataset in both load modes, the
writes a replica applies from its master's stream, and the buckets a
compaction rule writes into its destination. Every tracking mode
hears of them as it would of a client's DEL (or, for a whole dataset, of a
FLUSHALL): the keys it read, or every key of its prefixes."""
import contextlib
import socket

import pytest

import cluster_rig
from cluster_client import key_slot
from conftest import eventually, info_field
from resp_client import Error, Push

FLUSH = "flush"  # the null key list: drop every cached key


def tag_in(slots, start=0):
    return next(t for t in (f"t{i}" for i in range(start, 100000)) if key_slot(t) in slots)


class Scene:
    """Where the clients connect, what is there before the change, and what
    the change does: `changed` are the keys it deletes or writes, `flush`
    whether it replaces the whole dataset (told in the flush form)."""

    def __init__(self, node, read, prefix, changed, change, flush=False):
        self.node, self.read, self.prefix, self.changed, self.change, self.flush = (
            node, read, prefix, set(changed), change, flush)


@contextlib.contextmanager
def two_masters(tmp_path, extra_args=()):
    with cluster_rig.running(tmp_path, 2, extra_args=extra_args) as rig:
        a, b = rig.nodes
        rig.meet_all()
        rig.assign_slots([a, b])
        rig.wait_ok()
        tag = tag_in(range(0, 8192))
        slot = key_slot(tag)
        moving = [f"{{{tag}}}k{i}" for i in range(3)]
        stay = next(k for k in (f"s{i}" for i in range(1000)) if key_slot(k) < 8192 and key_slot(k) != slot)
        with a.connect() as c:
            for k in moving + [stay]:
                assert c.call("SET", k, "v") == "OK"
        yield a, b, slot, f"{{{tag}}}", moving, stay


def gone_from(node, slot, wait=10.0):
    eventually(lambda: node.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == 0, "the slot's keys deleted", wait=wait)


@contextlib.contextmanager
def handover(tmp_path, server_factory):
    """B imports one of A's slots; A deletes its keys once it handed it over."""
    with two_masters(tmp_path) as (a, b, slot, prefix, moving, stay):
        def change():
            assert b.migration(b.imported(slot, slot))["state"] == b"completed"
            gone_from(a, slot)
        yield Scene(a, moving + [stay], prefix, moving, change)


@contextlib.contextmanager
def lost_slot(tmp_path, server_factory):
    """B takes one of A's slots by hand; A hears the claim and deletes its keys."""
    with two_masters(tmp_path) as (a, b, slot, prefix, moving, stay):
        def change():
            assert b.call("CLUSTER", "SETSLOT", str(slot), "NODE", b.id) == "OK"
            gone_from(a, slot)
        yield Scene(a, moving + [stay], prefix, moving, change)


ORPHANS_FOUND = "that other masters own and serve; deleting them"


def orphan(a, b, slot):
    """A gives `slot` up by hand, keys and all, and B takes it: once A believes
    B's claim, A's look for keys of slots that other masters own and serve
    deletes them (neither a hand-over nor a slot A owned)."""
    assert a.call("CLUSTER", "DELSLOTS", str(slot)) == "OK"
    assert b.call("CLUSTER", "SETSLOT", str(slot), "NODE", b.id) == "OK"
    # A passes over claims of a slot it gave up lately, for a few seconds.
    gone_from(a, slot, wait=30)
    assert f"Cluster: This node holds keys of 1 slot(s) ({slot}-{slot}) {ORPHANS_FOUND}" in a.log()


@contextlib.contextmanager
def orphaned(tmp_path, server_factory):
    with two_masters(tmp_path) as (a, b, slot, prefix, moving, stay):
        yield Scene(a, moving + [stay], prefix, moving, lambda: orphan(a, b, slot))


LOCAL = {"p:1": "local", "p:2": "local", "q": "local"}
MASTERS = {"p:1": "master", "p:3": "master", "r": "master"}


def full_sync(mode):
    @contextlib.contextmanager
    def road(tmp_path, server_factory):
        """A node holding keys of its own is made a replica: the master's
        dataset replaces them (`mode` "disabled" drops them before it loads,
        "swapdb" loads beside them and swaps)."""
        master = server_factory()
        node = server_factory("--repl-diskless-load", mode)
        with master.connect() as m, node.connect() as c:
            for k, v in MASTERS.items():
                assert m.call("SET", k, v) == "OK"
            for k, v in LOCAL.items():
                assert c.call("SET", k, v) == "OK"

        def change():
            with node.connect() as c:
                assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
                eventually(lambda: info_field(c, "replication", "master_link_status") == "up"
                           and info_field(c, "persistence", "loading") == "0", "the full sync")
                assert [c.call("GET", k) for k in ("p:1", "p:2", "r")] == [b"master", None, b"master"]
        yield Scene(node, ["p:1", "p:2", "q", "r"], "p:", set(LOCAL) | set(MASTERS), change, flush=True)
    road.__name__ = f"full_sync_{mode}"
    return road


@contextlib.contextmanager
def replicated_write(tmp_path, server_factory):
    """The clients are on a replica; the master writes."""
    master = server_factory()
    replica = server_factory()
    with replica.connect() as c:
        assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
        eventually(lambda: info_field(c, "replication", "master_link_status") == "up", "the link")

    def change():
        with master.connect() as m:
            assert m.call("SET", "ctl", "x") == "OK"
            assert m.call("DEL", "gone") == 0  # changes nothing
            assert m.call("MSET", "ctl:2", "y", "other", "z") == "OK"
    yield Scene(replica, ["ctl", "gone", "other"], "ctl", {"ctl", "ctl:2", "other"}, change)


def compaction(on_replica):
    @contextlib.contextmanager
    def road(tmp_path, server_factory):
        """An append to a series opens a new bucket of its rule: the server
        writes the bucket it closed into the rule's destination, a key the
        appending client did not name (on a replica, the applier's append
        does the same)."""
        master = server_factory()
        node = master
        if on_replica:
            node = server_factory()
            with node.connect() as c:
                assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
                eventually(lambda: info_field(c, "replication", "master_link_status") == "up", "the link")
        with master.connect() as m:
            for words in (("TS.CREATE", "src"), ("TS.CREATE", "agg:sum"), ("SET", "other", "v"),
                          ("TS.CREATERULE", "src", "agg:sum", "AGGREGATION", "sum", "10")):
                assert m.call(*words) == "OK"
            assert m.call("TS.ADD", "src", "1", "5") == 1
        with node.connect() as c:
            eventually(lambda: c.call("TS.GET", "src") == [1, "5"], "the series")

        def change():
            with master.connect() as m:
                assert m.call("TS.ADD", "src", "12", "1") == 12
            with node.connect() as c:
                eventually(lambda: c.call("TS.RANGE", "agg:sum", "-", "+") == [[0, "5"]], "the closed bucket")
        yield Scene(node, ["agg:sum", "other"], "agg:", {"src", "agg:sum"}, change)
    road.__name__ = "compaction_on_a_replica" if on_replica else "compaction"
    return road


def resp3(node):
    c = node.connect()
    assert c.call("HELLO", "3")[b"proto"] == 3
    return c


# Each mode: (name, attach) where attach(scene, stack) switches tracking on for
# a new client, makes its reads and returns (the connection its invalidations
# reach, the changed keys it must be told of).
def default_mode(scene, stack):
    c = stack.enter_context(resp3(scene.node))
    assert c.call("CLIENT", "TRACKING", "ON") == "OK"
    for k in scene.read:
        c.call("GET", k)
    return c, scene.changed & set(scene.read)


def optin_mode(scene, stack):
    c = stack.enter_context(resp3(scene.node))
    assert c.call("CLIENT", "TRACKING", "ON", "OPTIN") == "OK"
    c.call("GET", scene.read[-1])  # not asked to cache: not tracked
    assert c.call("CLIENT", "CACHING", "YES") == "OK"
    c.call("MGET", *scene.read[:-1])
    return c, scene.changed & set(scene.read[:-1])


def bcast_mode(scene, stack):
    c = stack.enter_context(resp3(scene.node))
    assert c.call("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", scene.prefix) == "OK"
    return c, {k for k in scene.changed if k.startswith(scene.prefix)}


def bcast_everything_mode(scene, stack):
    c = stack.enter_context(resp3(scene.node))
    assert c.call("CLIENT", "TRACKING", "ON", "BCAST") == "OK"
    return c, scene.changed


def redirect_mode(scene, stack):
    target = stack.enter_context(resp3(scene.node))
    c = stack.enter_context(scene.node.connect())
    assert c.call("CLIENT", "TRACKING", "ON", "REDIRECT", str(target.call("CLIENT", "ID"))) == "OK"
    for k in scene.read:
        c.call("GET", k)
    return target, scene.changed & set(scene.read)


MODES = [("default", default_mode), ("optin", optin_mode), ("bcast", bcast_mode),
         ("bcast-everything", bcast_everything_mode), ("redirect", redirect_mode)]


def told(conn, expected, flush):
    """Reads invalidations until they cover `expected` (a flush covers all):
    the keys named, or FLUSH."""
    named = set()
    try:
        while not expected <= named:
            frame = conn.read()
            assert isinstance(frame, Push) and frame[0] == b"invalidate", frame
            if frame[1] is None:
                return FLUSH
            named |= {k.decode() for k in frame[1]}
    except socket.timeout:
        return named
    return named


@pytest.mark.parametrize("road", [handover, lost_slot, orphaned, full_sync("disabled"), full_sync("swapdb"),
                                  replicated_write, compaction(False), compaction(True)],
                         ids=lambda r: r.__name__)
def test_every_tracking_mode_hears_of_keys_changed_without_a_client_writing_them(road, tmp_path, server_factory):
    with road(tmp_path, server_factory) as scene, contextlib.ExitStack() as stack:
        watching = [(name, *attach(scene, stack)) for name, attach in MODES]
        scene.change()
        for name, _, expected in watching:
            assert expected, name  # each mode has something to be told of
        got = {name: told(conn, expected, scene.flush) for name, conn, expected in watching}
        assert got == {name: FLUSH if scene.flush else expected for name, _, expected in watching}



def test_a_replica_tells_a_broadcast_client_of_its_masters_transaction_in_one_message(server_factory):
    # As on the master: the block's keys of one prefix in one message, once
    # the whole block is applied.
    master = server_factory()
    replica = server_factory()
    with master.connect() as m, replica.connect() as c, resp3(replica) as b:
        assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
        eventually(lambda: info_field(c, "replication", "master_link_status") == "up", "the link")
        assert b.call("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "ctl") == "OK"
        assert m.call("MULTI") == "OK"
        for k in ("ctl:a", "other", "ctl:b"):
            assert m.call("SET", k, "v") == "QUEUED"
        assert m.call("EXEC") == ["OK"] * 3
        assert b.read() == Push([b"invalidate", [b"ctl:a", b"ctl:b"]])


def test_a_slot_given_up_by_hand_answers_its_waits_at_once_and_the_later_deletion_of_its_keys_breaks_watches(tmp_path):
    # The other slots are served on while one is not.
    partial = ["--cluster-require-full-coverage", "no"]
    with two_masters(tmp_path, partial) as (a, b, slot, prefix, moving, stay), \
            a.connect() as gone, a.connect() as kept, a.connect() as waiting:
        assert gone.call("WATCH", moving[0]) == "OK"
        assert kept.call("WATCH", stay) == "OK"
        waiting.send("BLPOP", prefix + "list", "0")
        eventually(lambda: info_field(kept, "clients", "blocked_clients") == "1", "the client waits")
        orphan(a, b, slot)
        # Told when the slot stopped being served here, as a new request was
        # then (not yet the redirection, which comes seconds later); one sent
        # now is sent to the slot's new owner.
        assert waiting.read() == Error(f"CLUSTERDOWN Hash slot {slot} is not served")
        assert waiting.call("BLPOP", prefix + "list", "0") == Error(f"MOVED {slot} 127.0.0.1:{b.port}")
        for c, answer in ((gone, None), (kept, ["PONG"])):
            assert c.call("MULTI") == "OK"
            assert c.call("PING") == "QUEUED"
            assert c.call("EXEC") == answer
