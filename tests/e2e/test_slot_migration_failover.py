"""Masters of an atomic slot migration that die or stop on the way, and the
replicas that take their place, on three masters and one replica that find
each other over the bus: no master keeps keys of a slot another master owns
(they came with a failed import, or stayed behind a hand-over), and a source
that returns after its replica took its other slots follows that replica,
not the migration's destination.

S owns 0-5460, D 5461-10921, M 10922-16383; R is the replica of the master
a test names. Slot X of S moves to D."""
import contextlib
import os
import signal

import pytest

import cluster_rig
import holds
from cluster_client import key_slot
from conftest import eventually

KEYS = 2000
BATCH = 256  # commands of one batch of the copy
NODE_TIMEOUT = 1500


def tag_in(first, last):
    return next(t for t in (f"x{i}" for i in range(1000)) if first <= key_slot(t) <= last)


TAG = tag_in(0, 5460)
X = key_slot(TAG)
KEY_NAMES = [f"{{{TAG}}}{i}" for i in range(KEYS)]


def own_line(node):
    return next(line.split() for line in node.nodes() if "myself" in line.split()[2])


def follows(node, master):
    line = own_line(node)
    return line[2] == "myself,slave" and line[3] == master.id


def is_master(node):
    return own_line(node)[2] == "myself,master"


def owner_in_view(node, slot):
    """The id `node` gives as the owner of `slot`, or None."""
    for line in node.nodes():
        fields = line.split()
        for r in fields[8:]:
            if r.startswith("["):
                continue
            first, _, last = r.partition("-")
            if int(first) <= slot <= int(last or first):
                return fields[0]
    return None


def count(node, slot=X):
    return node.call("CLUSTER", "COUNTKEYSINSLOT", str(slot))


def in_step(node):
    return "master_link_status:up" in node.call("INFO", "replication").decode()


@contextlib.contextmanager
def cluster(tmp_path, replica_of, envs=None, extra_args=(), node_timeout=NODE_TIMEOUT):
    """S, D, M and R (a replica of S or of D, by name), KEYS keys in slot X of
    S; `envs` by node name, added to the environment."""
    envs = envs or {}
    with cluster_rig.running(tmp_path, 0, node_timeout=node_timeout, extra_args=extra_args) as rig:
        nodes = {}
        for name in "sdmr":
            env = dict(os.environ, **envs[name]) if name in envs else None
            nodes[name] = rig.add_node(env=env)
        s, d, m, r = (nodes[n] for n in "sdmr")
        rig.assign_slots([s, d, m])
        rig.meet_all()
        master = nodes[replica_of]
        rig.replicate(r, master)
        eventually(lambda: in_step(r), "the replica is in step with its master", wait=30.0)
        eventually(lambda: all(owner_in_view(n, X) == s.id and any(line.startswith(r.id) and " slave " in line
                                                                    for line in n.nodes()) for n in (s, d, m)),
                   "every master knows the replica", wait=30.0)
        rig.wait_ok(wait=30.0)
        with s.connect() as c:
            for at in range(0, KEYS, 500):
                words = []
                for k in KEY_NAMES[at:at + 500]:
                    words += [k, "v:" + k]
                assert c.call("MSET", *words) == "OK"
        # Seen on the replica, not acknowledged with WAIT: a destination
        # without replicas takes only keys no WAIT was asked for.
        if replica_of == "s":
            eventually(lambda: count(r) == KEYS, "the replica holds the keys")
        yield rig, s, d, m, r


def restart(node, env=None):
    """A new process with the rig's arguments, logging to a log of its own."""
    node.restart(env=env if env is not None else dict(os.environ), log_name="second.log")


def status(node, task_id):
    rows = node.call("CLUSTER", "MIGRATION", "STATUS", "ID", task_id)
    assert len(rows) == 1, rows
    return {rows[0][i].decode(): rows[0][i + 1] for i in range(0, len(rows[0]), 2)}


def only_the_owner_holds_x(masters_and_replicas, owner):
    """X's keys live on its owner (and its replicas) alone."""
    for node, expected in masters_and_replicas:
        eventually(lambda node=node, expected=expected: count(node) == expected,
                   f"{node.port} holds {expected} keys of slot {X} (owner {owner.port})", wait=30.0)


DONE_WITH_X = f"Cluster: done with the keys of 1 slot(s) owned by another node: {BATCH} deleted"


def fault_kill(node, undo):
    node.server.kill()


def fault_stop(node, undo):
    pid = node.server.proc.pid
    os.kill(pid, signal.SIGSTOP)
    # Going on again, whatever happens, before the node is stopped.
    undo.callback(os.kill, pid, signal.SIGCONT)


def back_kill(node):
    restart(node)


def back_stop(node):
    os.kill(node.server.proc.pid, signal.SIGCONT)


FAULTS = {"killed": (fault_kill, back_kill), "stopped": (fault_stop, back_stop)}


# Both ways a destination goes away: kill -9 and a restart on its directory,
# or SIGSTOP and SIGCONT.
@pytest.mark.parametrize("fault_name", FAULTS)
def test_the_replica_of_a_destination_lost_mid_copy_deletes_what_had_arrived(tmp_path, fault_name):
    fault, back = FAULTS[fault_name]
    point = "slot-copy-under-way"
    with cluster(tmp_path, "d", envs={"s": {"VELMOR_TEST_FAILPOINTS": point}}) as (rig, s, d, m, r), \
            holds.releasing(s.server.dir, point) as releaser, contextlib.ExitStack() as undo:
        with releaser.paused():
            task_id = d.call("CLUSTER", "MIGRATION", "IMPORT", str(X), str(X)).decode()
            eventually(lambda: holds.held(s.server.dir, point), "the source's copy is under way")
            # The first batch reached the destination and its replica.
            eventually(lambda: count(r) == BATCH, "the replica holds what had arrived")
            fault(d, undo)
            eventually(lambda: is_master(r), f"the replica of the {fault_name} destination is elected", wait=30.0)
            # What had arrived is no master's but the source's, whose copy of
            # the slot is whole.
            eventually(lambda: DONE_WITH_X in r.log(), "the new master deletes what had arrived", wait=30.0)
            assert count(r) == 0
            assert count(s) == KEYS
            back(d)
            eventually(lambda: follows(d, r), "the old destination follows its replica", wait=30.0)
            eventually(lambda: in_step(d), "and is in step with it", wait=30.0)
            # A stopped one resyncs in part: the deletion comes down the stream.
            eventually(lambda: count(d) == 0, "the old destination holds none of what had arrived", wait=30.0)
        # The source's copy goes on to a node that is no longer a master of
        # its own: the migration fails, with every key at the source.
        eventually(lambda: status(s, task_id)["state"] == b"failed", "the source gives the migration up", wait=60.0)
        only_the_owner_holds_x([(s, KEYS), (r, 0), (d, 0), (m, 0)], s)
        # The source serves once it has heard every slot of the lost
        # destination claimed by the replica that took over.
        rig.wait_ok(nodes=[s], wait=30.0)
        with s.connect() as c:
            for k in KEY_NAMES[::97]:
                assert c.call("GET", k) == ("v:" + k).encode(), k


def test_the_replica_of_a_source_lost_after_the_hand_over_deletes_the_keys_handed_over(tmp_path):
    # The source is killed after the hand-over, before its deletion of the
    # slots it handed over had reached its replica.
    point = "slot-keys-checked"
    with cluster(tmp_path, "s", envs={"s": {"VELMOR_TEST_FAILPOINTS": point}}) as (rig, s, d, m, r), \
            holds.releasing(s.server.dir, point) as releaser:
        with releaser.paused():
            task_id = d.call("CLUSTER", "MIGRATION", "IMPORT", str(X), str(X)).decode()
            eventually(lambda: status(d, task_id)["state"] == b"completed", "the destination takes the slot over",
                       wait=30.0)
            eventually(lambda: holds.held(s.server.dir, point), "the source is about to delete what it handed over")
            assert count(r) == KEYS
            # The replica knows where the slot went before its master dies.
            eventually(lambda: owner_in_view(r, X) == d.id, "the replica hears the destination's claim")
            s.server.kill()
        eventually(lambda: is_master(r), "the replica of the source is elected", wait=30.0)
        eventually(lambda: f"Cluster: done with the keys of 1 slot(s) owned by another node: {KEYS} deleted" in
                   r.log(), "the new master deletes the keys handed over", wait=30.0)
        assert owner_in_view(r, X) == d.id
        restart(s)
        eventually(lambda: follows(s, r), "the old source follows its replica", wait=30.0)
        eventually(lambda: in_step(s), "and is in step with it", wait=30.0)
        only_the_owner_holds_x([(d, KEYS), (r, 0), (s, 0), (m, 0)], d)
        with d.connect() as c:
            for k in KEY_NAMES[::97]:
                assert c.call("GET", k) == ("v:" + k).encode(), k


def test_a_source_lost_during_its_take_over_follows_its_replica_on_its_return(tmp_path):
    # The source dies while it waits for the take-over's answer; its replica
    # takes its other slots by hand. The destination's bus is stalled through
    # its control file while the source comes back, so that the source hears
    # its replica's claim of its other slots first and the destination's
    # claim of the migrated slot last. The node timeout is long: nobody is
    # failed meanwhile.
    control = tmp_path / "bus-control-d"
    control.write_text("")
    claiming = "slot-takeover-claiming"
    envs = {"d": {"VELMOR_TEST_BUS_CONTROL": str(control), "VELMOR_TEST_FAILPOINTS": claiming}}
    node_timeout = 15000
    aof = ["--aof", "yes"]
    with cluster(tmp_path, "s", envs=envs, extra_args=aof, node_timeout=node_timeout) as (rig, s, d, m, r), \
            holds.releasing(d.server.dir, claiming) as releaser:
        with releaser.paused():
            d.call("CLUSTER", "MIGRATION", "IMPORT", str(X), str(X))
            # D holds the take-over; it is not asked anything while it does
            # (the hold keeps one of its workers).
            eventually(lambda: holds.held(d.server.dir, claiming), "the source asks for the take-over", wait=30.0)
            # Back with its log, the source finds every key it had.
            s.server.kill()
        eventually(lambda: owner_in_view(m, X) == d.id and owner_in_view(r, X) == d.id,
                   "the others hear the destination's claim")
        # The source's replica takes its other slots.
        assert r.call("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
        eventually(lambda: owner_in_view(m, 0) == r.id and owner_in_view(d, 0) == r.id,
                   "the others hear the replica's claim")
        control.write_text("stall")
        stalled = "Cluster: (test) the bus is stalled"
        eventually(lambda: stalled in d.log(), "the destination's bus stands still")
        # Back on its files, the source knows it asked for the take-over;
        # its question to the destination about it is held, so that it hears
        # of the slot by the destination's claim alone.
        resuming = "slot-takeover-resuming"
        restart(s, env=dict(os.environ, VELMOR_TEST_FAILPOINTS=resuming))
        eventually(lambda: holds.held(s.server.dir, resuming), "the source holds its question")
        eventually(lambda: owner_in_view(s, 0) == r.id, "the source hears its replica's claim")
        assert owner_in_view(s, X) == s.id and count(s) == KEYS
        control.write_text("")
        holds.release(s.server.dir, resuming)
        eventually(lambda: own_line(s)[2] == "myself,slave", "the source has no slot left and follows")
        assert follows(s, r)
        eventually(lambda: in_step(s), "the old source is in step with its replica", wait=30.0)
        eventually(lambda: all(any(line.startswith(s.id) and f" slave {r.id} " in line for line in n.nodes())
                               for n in (d, m, r)), "everyone sees the shard keep a replica")
        # The keys the replica had of the slot that moved went too.
        only_the_owner_holds_x([(d, KEYS), (r, 0), (s, 0), (m, 0)], d)
