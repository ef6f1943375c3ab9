"""A property over random fault schedules on three shards of a master and a
replica (cluster_shards), with writers that set unique keys through a
cluster client and count a write as acknowledged once WAIT 1, asked on the
connection that took it, says a replica holds it.

Each step of a schedule is one fault, drawn from a seeded generator: kill -9
of a node and its restart (at once, or once its replica took over), SIGSTOP
past the node timeout, an import of a few slots (then at once: nothing, kill
-9 of the destination or of the source, or FAILOVER TAKEOVER on the source's
replica), a failover in each form (CLUSTER FAILOVER, FORCE, TAKEOVER),
CLUSTER BUMPEPOCH on a master killed at once, a master brought back
(restarted on its files or after kill -9, or resumed from SIGSTOP) once its
replica took its slots over, under writers of its own (every write it
answered OK is read back), and a stale replica's FAILOVER TAKEOVER right
after an import (the source's replica stopped during the import, the source
killed, the replica resumed and told to take over at once, from a view that
may not have seen the hand-over), and a hand move of a few slots (SETSLOT
IMPORTING and MIGRATING, MIGRATE of their keys, SETSLOT NODE on the target,
the source and, half the time, the third master), with the target's replica
stopped for a while as it runs or not, then nothing, a kill -9 of the target, of the
source or of the source's replica, or a failover of the target in each
form; and an import whose source is killed -9 at a step of its hand-over
(mid-copy, before it, its take-over asked for, the destination's claim
withheld, the slots handed over and their keys not yet deleted) and
restarted on its files, holding its question about the take-over or not,
the nodes the step restarts running with an always-synced log half the
time. Every node is back before a
step ends, and the cluster is left to settle. After each step every node
gives every slot one owner, the same as every other node gives, and once
the background deletions have run no master holds keys of a slot it does
not own; at the end every acknowledged write is read back. A replica may also follow another master and come back,
its master killed -9 right after it attached.

Each step draws from a generator of its own, seeded by the seed and the
step's number: what the cluster became in an earlier step (which replica won,
which master a failover left) changes what a step picks among, never what
the later steps draw.

Focused schedules run one kind of fault under the same writers: an import
into a master whose replica is stopped, or restarted, while it runs, with
keys of the moving slot acknowledged on the source, and the destination
killed after it; every one of those keys is served once the cluster settles.
Another walks an import's hand-over, its source killed at each step of it in
turn, with writes to the moving slots acknowledged on the source before it
is killed and while it is back (test_cluster_faults_hand_over.py runs it,
beside this file's schedules).

The suite runs a few seeds of a few steps; tests/soak/soak.py cluster-faults
runs more of both (VELMOR_CLUSTER_FAULTS_SEED, VELMOR_CLUSTER_FAULTS_STEPS).
With VELMOR_CLUSTER_FAULTS_STRAY=report, keys of slots their holder does not
own are printed instead of failing the step. With
VELMOR_CLUSTER_FAULTS_MOVES_UNWAITED set, a hand move's faults come before the
target's replica has what MIGRATE and SETSLOT NODE gave the target, or while
the move runs.
"""
import collections
import contextlib
import itertools
import os
import random
import signal
import threading
import time

import pytest

import cluster_rig
import cluster_shards
import holds
import resp_client
from cluster_client import ClusterClient, key_slot
from cluster_shards import nodes_view, owners_of
from conftest import eventually, info_field, scaled

SEEDS = [int(os.environ["VELMOR_CLUSTER_FAULTS_SEED"])] if "VELMOR_CLUSTER_FAULTS_SEED" in os.environ else [1, 4, 7]
# By default as many steps as there are kinds: each seed takes every kind once.
STEPS = int(os.environ.get("VELMOR_CLUSTER_FAULTS_STEPS", "0"))
# What follows an import. All but the first two may leave keys of slots
# their holder does not own, which nothing removes yet: a source's replica
# that takes over right after the hand-over keeps the keys handed over, and
# so does one elected in place of a source killed then (a small import is
# over before "mid-way" comes); a destination's replica elected mid-copy
# keeps what had arrived. They are drawn only when VELMOR_CLUSTER_FAULTS_ALL
# is set (tests/soak/soak.py cluster-faults sets it).
AFTER_IMPORT = ["nothing", "kill the destination", "kill the source mid-way", "take over on the source's replica",
                "kill the source", "kill the destination mid-way"]
if not os.environ.get("VELMOR_CLUSTER_FAULTS_ALL"):
    AFTER_IMPORT = AFTER_IMPORT[:2]
WRITERS = 4
IMPORTED_KEYS = 2000
SETTLE = 60.0


class Writers:
    """Threads that write unique keys; `acked` holds those a replica has."""

    def __init__(self, shards):
        self.shards = shards
        self.acked = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(w,), daemon=True) for w in range(WRITERS)]
        for t in self.threads:
            t.start()

    def client(self, rng):
        for node in rng.sample(self.shards.nodes, len(self.shards.nodes)):
            try:
                return ClusterClient("127.0.0.1", node.port, attempts=8, timeout=scaled(2.0))
            except (OSError, resp_client.Error, resp_client.ProtocolError):
                continue
        return None

    def run(self, w):
        rng = random.Random(w)
        client, n = None, 0
        while not self.stop.is_set():
            if client is None:
                client = self.client(rng)
                if client is None:
                    time.sleep(0.1)
                    continue
            n += 1
            key, value = f"p{w}:{n}", str(n)
            try:
                reply, conn = client.call_at("SET", key, value)
                if reply == "OK" and conn.call("WAIT", "1", "1000") == 1:
                    with self.lock:
                        self.acked[key] = value.encode()
            except (OSError, RuntimeError, resp_client.Error, resp_client.ProtocolError):
                client.close()
                client = None
            time.sleep(0.01)
        if client is not None:
            client.close()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()


def named(shards, node):
    """A node by its place, which a seed gives, and its port, which a run does."""
    return f"node {shards.nodes.index(node)} ({node.port})"


def alive(node):
    return node.server.proc.poll() is None


def roles_of(view):
    """id -> ("master", None) or ("slave", its master), in one view."""
    return {i: ("master" if "master" in v[0] else "slave", v[1]) for i, v in view.items()}


def agreed(shards):
    """(owners, roles) when every node serves, knows every node, gives every
    slot one owner and every node one role, the same as every other node
    gives; None otherwise."""
    first = None
    for n in shards.nodes:
        if n.info()["cluster_state"] != "ok":
            return None
        view = nodes_view(n)
        if len(view) != len(shards.nodes) or any("handshake" in v[0] or "fail" in v[0] for v in view.values()):
            return None
        owners = owners_of(view)
        if len(owners) != cluster_shards.RANGES[-1][1] + 1:
            return None
        mine = (owners, roles_of(view))
        if first is None:
            first = mine
        elif mine != first:
            return None
    return first


def settle(shards, what):
    """Until every node serves and agrees with every other on every slot's
    owner and every node's role, every replica in step with its master; the
    (owners, roles) agreed."""
    def settled():
        got = agreed(shards)
        if got is None:
            return None
        # A master whose last slot another node took follows it as soon as
        # it hears that node; a view that gives one none yet has not settled.
        if any(got[1][n.id][0] == "master" and n.id not in got[0].values() for n in shards.nodes):
            return None
        for n in shards.nodes:
            if got[1][n.id][0] == "slave" and "master_link_status:up" not in n.call("INFO", "replication").decode():
                return None
        return got
    try:
        return eventually(settled, f"the cluster settles after {what}", wait=SETTLE)
    except BaseException:
        for n in shards.nodes:
            if alive(n):
                print(f"{n.port} {n.id[:8]} sees:", {i[:8]: (v[0], (v[1] or "")[:8], v[2], v[3]) for i, v in
                                                    nodes_view(n).items()})
        raise


def keys_of_unowned_slots(shards, owners, roles):
    """(master port, key, slot) of every key a master holds of a slot it does
    not own."""
    found = []
    for n in shards.nodes:
        if roles[n.id][0] != "master":
            continue
        with n.connect() as c:
            cursor = b"0"
            while True:
                cursor, keys = c.call("SCAN", cursor, "COUNT", "1000")
                found += [(n.port, k, key_slot(k)) for k in keys if owners[key_slot(k)] != n.id]
                if cursor == b"0":
                    break
    return found


def masters_and_replicas(shards):
    """The masters owning slots, the replicas and the view they were read from
    (the cluster has settled)."""
    view = nodes_view(shards.nodes[0])
    masters = [n for n in shards.nodes if "master" in view[n.id][0] and view[n.id][3]]
    replicas = [n for n in shards.nodes if "slave" in view[n.id][0]]
    return masters, replicas, view


def replica_of(shards, master):
    _, replicas, view = masters_and_replicas(shards)
    return next((r for r in replicas if view[r.id][1] == master.id), None)


def took_over(shards, old, watcher):
    """Until `watcher` sees another master own what `old` owned."""
    eventually(lambda: "master" not in nodes_view(watcher)[old.id][0] or not nodes_view(watcher)[old.id][3],
               f"a replica takes over from {old.port}", wait=SETTLE)


def kill_and_restart(shards, node, rng, wait_for_failover):
    # A master whose replica follows another master now has nobody to take
    # over from it.
    master = "master" in nodes_view(node)[node.id][0] and replica_of(shards, node) is not None
    watcher = next(n for n in shards.nodes if n is not node)
    node.server.kill()
    if master and wait_for_failover:
        took_over(shards, node, watcher)
    node.restart()


def step_kill(shards, rng):
    node = rng.choice(shards.nodes)
    at_once = rng.random() < 0.5
    kill_and_restart(shards, node, rng, not at_once)
    return f"kill -9 of {named(shards, node)}, restarted {'at once' if at_once else 'after its failover'}"


def step_stop(shards, rng):
    node = rng.choice(shards.nodes)
    pause = rng.uniform(0.5, 2.5) * shards.rig.node_timeout / 1000
    os.kill(node.server.proc.pid, signal.SIGSTOP)
    try:
        time.sleep(pause)
    finally:
        os.kill(node.server.proc.pid, signal.SIGCONT)
    return f"SIGSTOP of {named(shards, node)} for {pause:.1f} s"


def step_import(shards, rng):
    masters, _, view = masters_and_replicas(shards)
    dest, source = rng.sample(masters, 2)
    first, last = rng.choice(view[source.id][3])
    start = rng.randrange(first, last + 1)
    end = min(last, start + rng.randrange(0, 4))
    then = rng.choice(AFTER_IMPORT)
    source_replica = replica_of(shards, source)
    task = dest.call("CLUSTER", "MIGRATION", "IMPORT", str(start), str(end))
    assert isinstance(task, bytes), task
    if then.endswith("mid-way"):
        time.sleep(rng.uniform(0.0, 0.3))
        kill_and_restart(shards, dest if "destination" in then else source, rng, rng.random() < 0.5)
        return f"import of {start}-{end} from {named(shards, source)} into {named(shards, dest)}, then {then}"

    def state():
        rows = dest.call("CLUSTER", "MIGRATION", "STATUS", "ID", task)
        return dict(zip(rows[0][::2], rows[0][1::2])).get(b"state") if rows else None
    done = eventually(lambda: state() in (b"completed", b"failed", b"canceled") and state(),
                      f"the import of {start}-{end} ends", wait=SETTLE)
    if then == "kill the destination":
        kill_and_restart(shards, dest, rng, rng.random() < 0.5)
    elif then == "kill the source":
        kill_and_restart(shards, source, rng, rng.random() < 0.5)
    elif then == "take over on the source's replica" and source_replica is not None:
        source_replica.call("CLUSTER", "FAILOVER", "TAKEOVER")
    return (f"import of {start}-{end} from {named(shards, source)} into {named(shards, dest)} ({done.decode()}), "
            f"then {then}")


def failed_over(replica, mode):
    """CLUSTER FAILOVER in `mode` on `replica`, until it is master or its
    failover gave up; how it ended."""
    # A master refuses for a few seconds after a migration away from it, and
    # masters do not vote while an import of its slots is under way: such a
    # failover ends without a promotion, and says so.
    ends = ("Cluster: Manual failover aborted", "Cluster: Manual failover abandoned", "timed out with")
    before = [replica.log().count(e) for e in ends]
    reply = replica.call("CLUSTER", "FAILOVER", *mode)
    if reply != "OK":
        return str(reply)
    return eventually(lambda: "promoted" if "master" in nodes_view(replica)[replica.id][0] else
                      next((e for e, n in zip(ends, before) if replica.log().count(e) > n), None),
                      f"{replica.port} becomes master or gives up", wait=SETTLE)


def step_failover(shards, rng):
    _, replicas, _ = masters_and_replicas(shards)
    replica = rng.choice(replicas)
    mode = rng.choice([(), ("FORCE",), ("TAKEOVER",)])
    return f"CLUSTER FAILOVER {' '.join(mode) or '(default)'} on {named(shards, replica)}: {failed_over(replica, mode)}"


def step_bump_and_kill(shards, rng):
    masters, _, view = masters_and_replicas(shards)
    # BUMPEPOCH moves a master whose config epoch is not the highest known
    # (masters of different ranks may share one: then it says STILL).
    highest = max(view[m.id][2] for m in masters)
    master = rng.choice([m for m in masters if view[m.id][2] < highest] or masters)
    reply = master.call("CLUSTER", "BUMPEPOCH")
    kill_and_restart(shards, master, rng, rng.random() < 0.5)
    return f"BUMPEPOCH on {named(shards, master)} ({reply}), killed at once"


def follows(replica, master):
    text = replica.call("INFO", "replication").decode()
    return f"master_port:{master.port}\r\n" in text and "master_link_status:up" in text


def step_replica_back_then_master_killed(shards, rng):
    """A master's replica follows another master for a while and comes back;
    the master, whose snapshot is older than its dataset and which keeps no
    log, is killed -9 right after the replica attached again, and restarted
    at once."""
    masters, _, _ = masters_and_replicas(shards)
    followed = [m for m in masters if replica_of(shards, m) is not None]
    if not followed:
        return "no master has a replica to come back to it"
    master = rng.choice(followed)
    replica = replica_of(shards, master)
    other = rng.choice([m for m in masters if m is not master])
    assert master.call("SAVE") == "OK"
    assert replica.call("CLUSTER", "REPLICATE", other.id) == "OK"
    eventually(lambda: follows(replica, other), f"{replica.port} follows {other.port}", wait=SETTLE)
    # Once the master sees it follow another, the replica coming back is a
    # new one to it.
    eventually(lambda: nodes_view(master)[replica.id][1] == other.id, f"{master.port} sees it go", wait=SETTLE)
    assert replica.call("CLUSTER", "REPLICATE", master.id) == "OK"
    eventually(lambda: follows(replica, master), f"{replica.port} follows {master.port} again", wait=SETTLE)
    master.server.kill()
    master.restart()
    return (f"{named(shards, replica)} followed {named(shards, other)} and came back to {named(shards, master)}, "
            f"killed -9 then and restarted at once")


def import_with_replica_down(shards, rng, how):
    """An import into a master whose replica is stopped until the import
    ends, or killed and restarted while it runs; then the destination is
    killed (its replica goes on only then, when stopped) and restarted, at
    once or once its replica took over."""
    masters, _, view = masters_and_replicas(shards)
    dests = [m for m in masters if replica_of(shards, m) is not None]
    if not dests:
        return f"no master has a replica: no import with its replica {how}"
    dest = rng.choice(dests)
    source = rng.choice([m for m in masters if m is not dest])
    replica = replica_of(shards, dest)
    first, last = rng.choice(view[source.id][3])
    start = rng.randrange(first, last + 1)
    end = min(last, start + rng.randrange(0, 4))
    wait_for_failover = rng.random() < 0.5
    # Keys of the first slot, acknowledged by the source's replica: the
    # writers seldom hit the few slots that move.
    tag = next(t for t in (f"r{i}" for i in range(1000000)) if key_slot(t) == start)
    values = {f"{{{tag}}}{i}": f"{start}:{i}" for i in range(IMPORTED_KEYS)}
    with source.connect() as c:
        assert c.call("MSET", *[w for kv in values.items() for w in kv]) == "OK"
        acked = c.call("WAIT", "1", "5000") == 1
    pid = replica.server.proc.pid
    if how == "stopped":
        os.kill(pid, signal.SIGSTOP)
    else:
        replica.server.kill()
    try:
        task = dest.call("CLUSTER", "MIGRATION", "IMPORT", str(start), str(end))
        assert isinstance(task, bytes), task
        if how == "restarted":
            time.sleep(rng.uniform(0.0, 0.5))
            replica.restart()

        def state():
            rows = dest.call("CLUSTER", "MIGRATION", "STATUS", "ID", task)
            return dict(zip(rows[0][::2], rows[0][1::2])).get(b"state") if rows else None
        done = eventually(lambda: state() in (b"completed", b"failed", b"canceled") and state(),
                          f"the import of {start}-{end} ends", wait=SETTLE)
        dest.server.kill()
    finally:
        if how == "stopped":
            os.kill(pid, signal.SIGCONT)
    if wait_for_failover:
        took_over(shards, dest, source)
    dest.restart()
    what = (f"import of {start}-{end} from {named(shards, source)} into {named(shards, dest)} with its replica "
            f"{how} ({done.decode()}), then kill -9 of the destination, restarted "
            f"{'after its failover' if wait_for_failover else 'at once'}")
    if acked:
        settle(shards, what)
        every_acknowledged_write_served(shards, {k: v.encode() for k, v in values.items()})
    return what


def step_import_replica_stopped(shards, rng):
    return import_with_replica_down(shards, rng, "stopped")


def step_import_replica_restarted(shards, rng):
    return import_with_replica_down(shards, rng, "restarted")


# How a master whose replica took over while it was away comes back: on the
# files a clean shutdown left, empty after kill -9 (no log), or resumed.
BACK = ["restarted on its files", "restarted after kill -9", "resumed after SIGSTOP"]


def tags_in(ranges, count=16):
    """Hash tags whose keys hash into `ranges` ((first, last) pairs)."""
    tags, i = [], 0
    while len(tags) < count:
        tag = f"t{i}"
        if any(first <= key_slot(tag) <= last for first, last in ranges):
            tags.append(tag)
        i += 1
    return tags


def step_replaced_master_back(shards, rng):
    masters, _, view = masters_and_replicas(shards)
    master = rng.choice([m for m in masters if replica_of(shards, m) is not None])
    how = rng.choice(BACK)
    tags = tags_in(view[master.id][3])
    others = [n for n in shards.nodes if n is not master]
    if how == "resumed after SIGSTOP":
        os.kill(master.server.proc.pid, signal.SIGSTOP)
    elif how == "restarted on its files":
        master.server.stop()
    else:
        master.server.kill()
    writers = None
    try:
        eventually(lambda: all(master.id not in owners_of(nodes_view(n)).values() for n in others),
                   f"{master.port}'s slots have another owner in every other view", wait=SETTLE)
        # Writing before it is back: the first answers it gives are theirs.
        writers = cluster_rig.PortWriters(master, lambda w, n: f"{{{tags[n % len(tags)]}}}:q{w}:{n}")
    finally:
        if how == "resumed after SIGSTOP":
            os.kill(master.server.proc.pid, signal.SIGCONT)
        else:
            master.restart()
    try:
        eventually(lambda: "slave" in nodes_view(master)[master.id][0], f"{master.port} follows the new owner",
                   wait=SETTLE)
        # A few more rounds against a node that now redirects.
        served = writers.count()
        eventually(lambda: writers.count() > served + 100, "the writers go on")
    finally:
        writers.close()
    settle(shards, f"{named(shards, master)} {how}")
    lost = []
    with ClusterClient("127.0.0.1", others[0].port) as client:
        for key, value in writers.acked.items():
            got = client.call("GET", key)
            if got != value:
                lost.append((key, value, got))
    assert not lost, (f"{named(shards, master)}, replaced and {how}, answered OK to {len(writers.acked)} writes, "
                      f"{len(lost)} of them lost, e.g. {lost[:5]}")
    answers = collections.Counter()
    for text, n in writers.answers.items():
        answers[text.split(" ")[0]] += n
    return (f"{named(shards, master)} replaced, then {how} under writers (answers: {dict(answers)}, "
            f"{len(writers.acked)} OK, every one served)")


def keys_into(first, last, count, prefix="s"):
    """`count` keys spread over every slot of `first`-`last`, their hash tags
    made of `prefix`."""
    tags, i = {}, 0
    while len(tags) < last - first + 1:
        if first <= key_slot(f"{prefix}{i}") <= last:
            tags.setdefault(key_slot(f"{prefix}{i}"), f"{prefix}{i}")
        i += 1
    tags = list(tags.values())
    return [f"{{{tags[i % len(tags)]}}}:{i}" for i in range(count)]


def write_acknowledged_into(node, first, last, count):
    """SETs of `count` keys of slots `first`-`last` on `node`, each followed
    by WAIT 1; those a replica holds, with their values."""
    acked = {}
    with node.connect() as c:
        for i, key in enumerate(keys_into(first, last, count)):
            value = f"v{i}"
            if c.call("SET", key, value) == "OK" and c.call("WAIT", "1", "1000") == 1:
                acked[key] = value.encode()
    return acked


def step_stale_takeover(shards, rng):
    masters, _, view = masters_and_replicas(shards)
    dest = rng.choice(masters)
    sources = [m for m in masters if m is not dest and replica_of(shards, m) is not None]
    if not sources:
        return "no source with a replica to stop during an import"
    source = rng.choice(sources)
    source_replica = replica_of(shards, source)
    first, last = rng.choice(view[source.id][3])
    start = rng.randrange(first, last + 1)
    end = min(last, start + rng.randrange(0, 4))

    def ended():
        state = dest.migration(task.decode())["state"]
        return state if state in (b"completed", b"failed", b"canceled") else None
    # Half the time the replica knows an epoch the destination does not (one
    # it moved to by hand just before it stopped; a replica claims nothing by
    # it): its take-over then comes at an epoch above the destination's.
    bumped = rng.random() < 0.5
    if bumped:
        source_replica.call("CLUSTER", "BUMPEPOCH")
    os.kill(source_replica.server.proc.pid, signal.SIGSTOP)
    try:
        task = dest.call("CLUSTER", "MIGRATION", "IMPORT", str(start), str(end))
        assert isinstance(task, bytes), task
        done = eventually(ended, f"the import of {start}-{end} ends", wait=SETTLE)
        # Writes to the moved slots, which the writers touch seldom: the
        # destination acknowledges these meanwhile, and its new epoch spreads
        # in gossip, which the replica may read before the destination's own
        # claim once it runs again.
        acked = write_acknowledged_into(dest, start, end, 50)
        time.sleep(rng.uniform(0.5, 1.5))
        source.server.kill()
    finally:
        os.kill(source_replica.server.proc.pid, signal.SIGCONT)
    reply = source_replica.call("CLUSTER", "FAILOVER", "TAKEOVER")
    source.restart()

    def one_holder():
        views = [nodes_view(n) for n in shards.nodes]
        owners = [owners_of(v) for v in views]
        if any(len({o.get(s) for o in owners}) != 1 or owners[0].get(s) is None for s in range(start, end + 1)):
            return False
        masters = [n for n in shards.nodes if "master" in views[0][n.id][0]]
        return all(owners[0][s] == m.id or m.call("CLUSTER", "COUNTKEYSINSLOT", str(s)) == 0
                   for m in masters for s in range(start, end + 1))
    # Once every node gives the moved slots one owner, what another master
    # held of them from before the hand-over (the replica, which missed the
    # source's deletion while it was stopped) goes, in the background.
    eventually(one_holder, f"every node gives {start}-{end} one owner, the only master holding their keys",
               wait=SETTLE)
    with ClusterClient("127.0.0.1", dest.port) as client:
        lost = [k for k, v in acked.items() if client.call("GET", k) != v]
    assert not lost, f"{len(lost)} of {len(acked)} writes acknowledged into {start}-{end} after the import lost"
    return (f"import of {start}-{end} from {named(shards, source)} into {named(shards, dest)} ({done.decode()}) "
            f"with the source's replica {named(shards, source_replica)} stopped{' (its epoch moved)' if bumped else ''}, "
            f"the source killed, then TAKEOVER on the replica at once: {reply}")


def caught_up(master, replica):
    """Until `replica` has applied what `master` has written so far."""
    def offset(node, name):
        with node.connect() as c:
            return int(info_field(c, "replication", name) or 0)
    wanted = offset(master, "master_repl_offset")
    eventually(lambda: offset(replica, "slave_repl_offset") >= wanted,
               f"{replica.port} has applied {master.port}'s stream to {wanted}", wait=SETTLE)


class Shard:
    """A master and the node that replicated it when a step began: the shard
    a hand move takes a slot from or to, whichever of the two is its master
    at the moment (a failover may swap them mid-move)."""

    def __init__(self, shards, master):
        self.nodes = [master] + [n for n in [replica_of(shards, master)] if n is not None]

    def master(self):
        """The node of the shard that says it is a master and owns slots in
        its own view; None while none does (one is down, or being elected)."""
        for n in self.nodes:
            try:
                view = nodes_view(n)
            except (OSError, resp_client.Error, resp_client.ProtocolError):
                continue
            if "master" in view[n.id][0] and view[n.id][3]:
                return n
        return None


def hand_move(source, target, slot, deadline, others=()):
    """Moves `slot` from shard `source` to shard `target` as an operator
    would: SETSLOT IMPORTING on the target's master and MIGRATING on the
    source's, MIGRATE (REPLACE: the writers never change a key's value) of
    every key until the source's master holds none, SETSLOT NODE on the
    target's master, then on the source's, then on the masters of the shards
    `others`. Each step is asked of the shards' masters of the moment and
    repeated until it holds, whatever fails meanwhile; the last step's
    reply, or the error that was still in the way at `deadline`."""
    last = None
    while time.monotonic() < deadline:
        s, t = source.master(), target.master()
        if s is None or t is None:
            last = "a shard without a master"
            time.sleep(0.1)
            continue
        try:
            mine = owners_of(nodes_view(t)).get(slot) == t.id
            given = owners_of(nodes_view(s)).get(slot) == t.id
            if not mine:
                last = t.call("CLUSTER", "SETSLOT", str(slot), "IMPORTING", s.id)
                if last != "OK":
                    raise RuntimeError(last)
            if not given:
                if not mine:
                    last = s.call("CLUSTER", "SETSLOT", str(slot), "MIGRATING", t.id)
                    if last != "OK":
                        raise RuntimeError(last)
                with s.connect() as c:
                    while keys := c.call("CLUSTER", "GETKEYSINSLOT", str(slot), "50"):
                        if isinstance(keys, resp_client.Error):
                            raise RuntimeError(keys)
                        last = c.call("MIGRATE", "127.0.0.1", str(t.port), "", "0", "5000", "REPLACE", "KEYS", *keys)
                        if last != "OK":
                            raise RuntimeError(last)
            for node in [t, s] + [o.master() for o in others]:
                if node is None:
                    raise RuntimeError("a shard without a master")
                last = node.call("CLUSTER", "SETSLOT", str(slot), "NODE", t.id)
                if last != "OK":
                    raise RuntimeError(last)
            return "OK"
        except (OSError, RuntimeError, resp_client.ProtocolError) as e:
            last = str(e)
            time.sleep(0.2)
    return last


# What a hand move meets: a fault after it ends, or one while it runs. After
# it ends, the target is killed only once its replica has applied what
# MIGRATE brought and heard the target claim the slot: that MIGRATE and
# SETSLOT NODE answer before the target's replicas have them is another
# fault, whose schedules (the target killed with its replica stopped, or at
# once after the move; and every fault while a move runs) are drawn only
# with VELMOR_CLUSTER_FAULTS_MOVES_UNWAITED set.
AFTER_MOVE = ["nothing", "kill the target", "kill the source", "fail the target over", "kill the source's replica"]
MOVES_UNWAITED = bool(os.environ.get("VELMOR_CLUSTER_FAULTS_MOVES_UNWAITED"))


def fault_of(shards, rng, nodes, then):
    """One fault on `nodes` (the two shards' nodes): `then` of AFTER_MOVE, or
    a kill, stop or failover of any of them when `then` is None."""
    wait_for_failover = rng.random() < 0.5
    if then is None:
        node = rng.choice(nodes)
        kind = rng.choice(["kill", "stop", "failover"])
        if kind == "kill":
            kill_and_restart(shards, node, rng, wait_for_failover)
            return f"kill -9 of {named(shards, node)}"
        if kind == "stop":
            pause = rng.uniform(0.5, 2.5) * cluster_shards.NODE_TIMEOUT / 1000
            os.kill(node.server.proc.pid, signal.SIGSTOP)
            time.sleep(pause)
            os.kill(node.server.proc.pid, signal.SIGCONT)
            return f"SIGSTOP of {named(shards, node)} for {pause:.1f} s"
        mode = rng.choice([(), ("FORCE",), ("TAKEOVER",)])
        return (f"CLUSTER FAILOVER {' '.join(mode) or '(default)'} on {named(shards, node)}: "
                f"{failed_over(node, mode) if 'slave' in nodes_view(node)[node.id][0] else 'not a replica'}")
    source, target, source_replica, target_replica = nodes
    if then == "kill the target":
        kill_and_restart(shards, target, rng, wait_for_failover)
    elif then == "kill the source":
        kill_and_restart(shards, source, rng, wait_for_failover)
    elif then == "kill the source's replica" and source_replica is not None:
        kill_and_restart(shards, source_replica, rng, False)
    elif then == "fail the target over" and target_replica is not None:
        mode = rng.choice([(), ("FORCE",), ("TAKEOVER",)])
        then += f" ({' '.join(mode) or 'default'}: {failed_over(target_replica, mode)})"
    return then


def step_hand_move(shards, rng):
    masters, _, view = masters_and_replicas(shards)
    # A source keeps a slot: a master the operator empties is left serving
    # nothing, which is no fault.
    sources = [m for m in masters if sum(b - a + 1 for a, b in view[m.id][3]) > 3]
    source = rng.choice(sources)
    target = rng.choice([m for m in masters if m is not source])
    first, last = rng.choice(view[source.id][3])
    start = rng.randrange(first, last + 1)
    end = min(last, start + rng.randrange(0, 3))
    slots = range(start, end + 1)
    during = MOVES_UNWAITED and rng.random() < 0.5
    then = None if during else rng.choice(AFTER_MOVE)
    stop = rng.random() < 0.4 and not during
    target_replica, source_replica = replica_of(shards, target), replica_of(shards, source)
    nodes = [source, target, source_replica, target_replica]
    acked = write_acknowledged_into(source, start, end, 60)
    from_shard, to_shard = Shard(shards, source), Shard(shards, target)
    # Half the time the operator tells the third master too.
    others = [Shard(shards, m) for m in masters if m not in (source, target)] if rng.random() < 0.5 else []
    deadline = time.monotonic() + scaled(2 * SETTLE)
    replies = []
    mover = threading.Thread(
        target=lambda: replies.extend(hand_move(from_shard, to_shard, s, deadline, others) for s in slots))
    stop = stop and target_replica is not None
    if stop:
        os.kill(target_replica.server.proc.pid, signal.SIGSTOP)
    stopped_for, resumed = 0.0, False
    try:
        mover.start()
        if during:
            time.sleep(rng.uniform(0.0, 1.0))
            fault = fault_of(shards, rng, [n for n in nodes if n is not None], None)
        if stop:
            # MIGRATE and SETSLOT NODE wait for the target's replica, and
            # refuse (keeping every key) while it does not answer: the move
            # goes on once the replica does.
            stopped_for = rng.uniform(0.5, 3.0)
            time.sleep(stopped_for)
            if MOVES_UNWAITED and then == "kill the target":
                target.server.kill()
                target.restart()
                then = "kill the target, restarted at once"
            os.kill(target_replica.server.proc.pid, signal.SIGCONT)
            resumed = True
        mover.join()
    finally:
        if stop and not resumed:
            os.kill(target_replica.server.proc.pid, signal.SIGCONT)
    assert replies == ["OK"] * len(slots), f"the hand move of {start}-{end} did not end: {replies}"
    if then is not None and then.startswith("kill the target,"):
        fault = then
    elif then is not None:
        if target_replica is not None and not MOVES_UNWAITED:
            caught_up(target, target_replica)
            eventually(lambda: all(owners_of(nodes_view(target_replica)).get(s) == target.id for s in slots),
                       f"{target_replica.port} gives {start}-{end} to its master", wait=SETTLE)
        fault = fault_of(shards, rng, nodes, then)
    what = (f"hand move of {start}-{end} from {named(shards, source)} to {named(shards, target)}"
            f"{f' with its replica stopped for {stopped_for:.1f} s' if stop else ''}{', told to every master' if others else ''}, "
            f"{'under' if during else 'then'} {fault}")
    settle(shards, what)
    every_acknowledged_write_served(shards, acked)
    return what


# The steps of an import's hand-over at which its source is killed -9: the
# pause point the import is held at, the node that holds it there, and
# whether the source comes back holding its question about the take-over
# ("slot-takeover-resuming"). Mid-copy; about to hand over, no write paused
# yet; its take-over asked for, the destination not yet claiming; the claim
# heard by the destination's replicas and nobody else (withheld); answered,
# the slots handed over and their keys not yet deleted.
HAND_OVER = [
    ("slot-copy-under-way", "source", False),
    ("slot-handoff-starting", "source", False),
    ("slot-takeover-claiming", "destination", False),
    ("slot-takeover-answering", "destination", False),
    ("slot-takeover-answering", "destination", True),
    ("slot-handed-over", "source", False),
]
RESUMING = "slot-takeover-resuming"
# The always-synced log a step's nodes run with half the time (the rig's
# nodes keep none).
SYNCED = ["--aof", "yes", "--appendfsync", "always"]
# More keys of a moving slot than the first batch of an import's copy takes:
# the copy stops mid-way at "slot-copy-under-way".
COPIED_KEYS = 300
RUNS = itertools.count(1)


def restarted(node, env=None, extra_args=()):
    """A new process on the node's files (the old one has ended), logging to
    a log of its own: the logs of every run stay for the one that fails."""
    node.restart(env=env, extra_args=extra_args, log_name=f"server.{next(RUNS)}.log")


def acknowledged_while_back(node, first, last, count, prefix, answers, within=2.0):
    """Like `write_acknowledged_into`, on a node that may refuse the writes
    or, while a peer is held, answer none in time: what it did not answer
    with OK and WAIT 1 is not acknowledged. A write refused with TRYAGAIN (a
    master back from a restart takes none until it has made sure it still
    owns its slots) is asked again for up to `within` seconds in all;
    `answers` counts the answers by their first word."""
    acked, keys = {}, keys_into(first, last, count, prefix)
    deadline = time.monotonic() + scaled(within)
    try:
        with node.connect(timeout=scaled(5.0)) as c:
            for key in keys:
                value = f"back:{key}"
                while True:
                    reply = c.call("SET", key, value)
                    answers[str(reply).split(" ")[0]] += 1
                    if reply == "OK":
                        if c.call("WAIT", "1", "1000") == 1:
                            acked[key] = value.encode()
                        break
                    if not str(reply).startswith("TRYAGAIN") or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
    except (OSError, resp_client.ProtocolError) as e:
        answers[type(e).__name__] += 1
    return acked


def hand_over_killed(shards, rng, point, held_on, resumed):
    """An import from a master with a replica, held at `point` on the node
    `held_on` names; the source killed -9 there and restarted on its files
    (holding at RESUMING when `resumed`), writes to the moving slots
    acknowledged on it before and while it is back, the holds released. Half
    the time the nodes restarted run with an always-synced log. Every node
    the step armed is restarted as the rig runs it before the step ends."""
    masters, _, view = masters_and_replicas(shards)
    sources = [m for m in masters if replica_of(shards, m) is not None and
               sum(b - a + 1 for a, b in view[m.id][3]) > 3]
    if not sources:
        return f"no master with a replica to import from, killed at {point}"
    source = rng.choice(sources)
    dest = rng.choice([m for m in masters if m is not source])
    first, last = rng.choice(view[source.id][3])
    start = rng.randrange(first, last + 1)
    end = min(last, start + rng.randrange(0, 3))
    synced = rng.random() < 0.5
    source_first = resumed and rng.random() < 0.5
    holder = source if held_on == "source" else dest
    log = SYNCED if synced else []
    armed = [holder]
    # Stopped cleanly (a saved dataset) and started again with the point.
    holder.server.stop()
    restarted(holder, env=dict(holder.env, VELMOR_TEST_FAILPOINTS=point), extra_args=log)
    if synced and holder is not source:
        source.server.stop()
        restarted(source, extra_args=log)
        armed.append(source)
    what = (f"import of {start}-{end} from {named(shards, source)} into {named(shards, dest)}, held at {point} on "
            f"the {held_on}{' (always-synced logs)' if synced else ''}, the source killed -9 there and restarted"
            f"{f' held at {RESUMING}' if resumed else ''}")
    settle(shards, f"{what}: the armed restart")
    acked = {}
    # Keys the copy takes more than one batch for, acknowledged at once.
    tagged = keys_into(start, start, COPIED_KEYS, "c")
    with source.connect() as c:
        # A master back from a restart holds its writes (TRYAGAIN) until it
        # has made sure it still owns its slots.
        eventually(lambda: c.call("MSET", *[w for k in tagged for w in (k, f"copied:{k}")]) == "OK",
                   f"{source.port} takes writes to {start}", wait=SETTLE)
        if c.call("WAIT", "1", "5000") == 1:
            acked.update({k: f"copied:{k}".encode() for k in tagged})
    acked.update(write_acknowledged_into(source, start, end, 30))
    back = {}
    # The other slots of the source, written while it is back: none of its
    # moving slots, which it refuses while the take-over's outcome is open.
    others = [piece for a, b in view[source.id][3]
              for piece in ((a, min(b, start - 1)), (max(a, end + 1), b)) if piece[0] <= piece[1]]
    other_first, other_last = rng.choice(others)
    other_first = max(other_first, other_last - 3)
    released = []
    moving_answers, other_answers = collections.Counter(), collections.Counter()
    with contextlib.ExitStack() as undo:
        # Every arrival at a point waits until its releaser resumes, then goes
        # on at once (a source back from a restart asks again, and the
        # destination's take-over is reached again), until the nodes armed
        # are restarted without the points.
        releasers = {point: undo.enter_context(holds.releasing(holder.server.dir, point))}
        if resumed:
            releasers[RESUMING] = undo.enter_context(holds.releasing(source.server.dir, RESUMING))
        for r in releasers.values():
            r.pause()
        try:
            task = dest.call("CLUSTER", "MIGRATION", "IMPORT", str(start), str(end))
            assert isinstance(task, bytes), task
            eventually(lambda: holds.held(holder.server.dir, point), f"the import stands at {point}", wait=SETTLE)
            source.server.kill()
            if holder is source:
                # What the killed process waited at goes with it.
                releasers[point].resume()
                released.append(point)
            env = dict(source.env, VELMOR_TEST_FAILPOINTS=RESUMING) if resumed else source.env
            restarted(source, env=env, extra_args=log)
            if source not in armed:
                armed.append(source)
            if resumed:
                eventually(lambda: holds.held(source.server.dir, RESUMING), "the source holds its question",
                           wait=SETTLE)
            back.update(acknowledged_while_back(source, start, end, 20, "m", moving_answers))
            back.update(acknowledged_while_back(source, other_first, other_last, 10, "o", other_answers))
            order = [RESUMING] if source_first else []
            order += [point] if holder is not source else []
            order += [RESUMING] if resumed and not source_first else []
            for p in order:
                releasers[p].resume()
                released.append(p)
                time.sleep(rng.uniform(0.0, 0.5))
        finally:
            # Nothing is left waiting, whatever failed.
            for r in releasers.values():
                r.resume()
        what += f", released {', '.join(released) or 'nothing'} in that order"
        settle(shards, what)

        def ended():
            rows = dest.call("CLUSTER", "MIGRATION", "STATUS", "ID", task)
            state = dict(zip(rows[0][::2], rows[0][1::2])).get(b"state") if rows else b"gone"
            return state if state != b"in_progress" else None
        done = eventually(ended, f"the import of {start}-{end} ends", wait=SETTLE)
        acked.update(back)
        every_acknowledged_write_served(shards, acked)
        # Later steps meet the nodes as the rig runs them.
        for node in armed:
            node.server.stop()
            restarted(node)
    settle(shards, f"{what}: restarted as the rig runs them")
    every_acknowledged_write_served(shards, acked)
    return (f"{what} ({done.decode()}); {len(acked)} writes acknowledged into the moving slots and beside them "
            f"({len(back)} while the source was back; its answers there {dict(moving_answers)}, beside them "
            f"{dict(other_answers)}), every one served")


def hand_over_step(point, held_on, resumed):
    def step(shards, rng):
        return hand_over_killed(shards, rng, point, held_on, resumed)
    step.__name__ = f"step_source_killed_at_{point.replace('-', '_')}{'_resumed' if resumed else ''}"
    return step


def step_source_killed_in_hand_over(shards, rng):
    return hand_over_killed(shards, rng, *rng.choice(HAND_OVER))


KINDS = [step_kill, step_stop, step_import, step_failover, step_bump_and_kill,
         step_replica_back_then_master_killed, step_replaced_master_back, step_stale_takeover, step_hand_move,
         step_source_killed_in_hand_over]


def schedule(rng, steps):
    """Each kind of step once, in a random order, then kinds drawn at random
    (imports, kills and hand moves twice as often)."""
    first = rng.sample(KINDS, len(KINDS))
    drawn = [step_kill, step_kill, step_stop, step_import, step_import, step_failover, step_bump_and_kill,
             step_replaced_master_back, step_hand_move, step_hand_move, step_source_killed_in_hand_over]
    return [first[i] if i < len(first) else rng.choice(drawn) for i in range(steps)]


def every_acknowledged_write_served(shards, acked):
    lost = []
    with ClusterClient("127.0.0.1", shards.nodes[0].port) as client:
        for key, value in acked.items():
            got = client.call("GET", key)
            if got != value:
                lost.append((key, value, got))
    assert not lost, f"{len(lost)} of {len(acked)} acknowledged writes lost, e.g. {lost[:5]}"


def survives(tmp_path, seed, steps_of):
    """Runs the steps `steps_of` gives for the seed's generator under the
    writers; every acknowledged write is served at the end."""
    rng = random.Random(seed)
    # The ids too come from the seed: which of two colliding nodes sorts
    # first is part of the schedule.
    ids = ["%040x" % rng.getrandbits(160) for _ in range(6)]
    with cluster_shards.running(tmp_path, ids) as shards:
        writers = Writers(shards)
        done = []
        try:
            for i, step in enumerate(steps_of(rng)):
                done.append(step(shards, random.Random(f"{seed}/{i}")))
                print(f"seed {seed}, step {len(done)}: {done[-1]}", flush=True)
                owners, roles = settle(shards, "; ".join(done))
                lone = [n.port for n in shards.nodes if roles[n.id][0] == "master" and n.id not in owners.values()]
                assert not lone, f"after {done}: masters without a slot {lone}"
                stray = keys_of_unowned_slots(shards, owners, roles)
                if stray and os.environ.get("VELMOR_CLUSTER_FAULTS_STRAY") == "report":
                    print(f"seed {seed}, step {len(done)}: {len(stray)} keys of slots their holder does not own, "
                          f"e.g. {stray[:3]}", flush=True)
                else:
                    # A master deletes them in the background, once the
                    # slot's owner has claimed it since: a replica elected
                    # with keys its master was importing keeps them until
                    # that owner's next heartbeat.
                    deadline = time.monotonic() + scaled(SETTLE)
                    while stray and time.monotonic() < deadline:
                        time.sleep(0.2)
                        stray = keys_of_unowned_slots(shards, owners, roles)
                    assert not stray, f"after {done}: masters hold keys of slots they do not own, e.g. {stray[:5]}"
        finally:
            writers.close()
        settle(shards, "the writers stopped")
        assert writers.acked, "no write was acknowledged"
        every_acknowledged_write_served(shards, writers.acked)
        print(f"seed {seed}: {len(writers.acked)} acknowledged writes served after: " + "; ".join(done))


@pytest.mark.parametrize("seed", SEEDS)
def test_acknowledged_writes_survive_random_faults(tmp_path, seed):
    survives(tmp_path, seed, lambda rng: schedule(rng, STEPS or len(KINDS)))


# Schedules of one kind of fault, each step once.
FOCUSED = {
    "imports while the destination's replica is down": [step_import_replica_stopped, step_import_replica_restarted],
}
# A source killed at each step of its hand-over, in turn.
HAND_OVER_STEPS = [hand_over_step(*p) for p in HAND_OVER]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("faults", FOCUSED)
def test_acknowledged_writes_survive_focused_faults(tmp_path, faults, seed):
    survives(tmp_path, seed, lambda rng: FOCUSED[faults])
