"""Epochs taken without a vote never outrank what a vote granted or the data a
node holds. A master whose config epoch moved without a vote (CLUSTER BUMPEPOCH) dies
before anyone heard of it; its replica is elected in its place at that same
epoch; the master comes back without its
dataset and follows the replica, which keeps every acknowledged key. And a
take-over on a source's replica at the epoch of the destination's take-over,
or at a later one from a view that has not seen the hand-over, leaves the
destination the slots handed over to it, with the writes it acknowledged
since. Each both ways round: the node whose epoch moved without a vote has
the smaller id, or the larger."""
import os
import signal
import time

import pytest

import cluster_rig
import cluster_shards
import holds
from cluster_client import ClusterClient, key_slot
from cluster_shards import nodes_view, owners_of
from conftest import START_TIMEOUT, eventually, free_port, refusal_log, scaled, start_process, start_server, stop_all
from test_cluster_bus import answered, bulk, bus_frame, meet, node_id_for

LOW, HIGH = "1" * 40, "e" * 40
OTHERS = ["3" * 40, "5" * 40, "7" * 40, "9" * 40]
HANDOFF = "slot-handoff-starting"
SHARD_SLOT_TAKEN = "shard-slot-taken"
ANSWERING = "slot-takeover-answering"
MOVED = (7, 10)  # slots of the first master that the third imports


def ids_with(first, second, at=(2, 5)):
    """Six node ids, the pair at positions `at` being `first` and `second`."""
    ids, rest = [None] * 6, iter(OTHERS)
    for i in range(6):
        ids[i] = first if i == at[0] else second if i == at[1] else next(rest)
    return ids


def tagged_keys(first, last, count, prefix):
    tag = next(t for t in (f"{prefix}{i}" for i in range(100000)) if first <= key_slot(t) <= last)
    return [f"{{{tag}}}{prefix}{i}" for i in range(count)]


def write_acknowledged(node, values):
    """MSET on `node`, a slot at a time, acknowledged by its replica."""
    by_slot = {}
    for key, value in values.items():
        by_slot.setdefault(key_slot(key), []).append((key, value))
    with node.connect() as c:
        for items in by_slot.values():
            for at in range(0, len(items), 400):
                words = [w for kv in items[at:at + 400] for w in kv]
                assert c.call("MSET", *words) == "OK"
        assert c.call("WAIT", "1", "5000") == 1


def every_key_served(entry, values):
    with ClusterClient("127.0.0.1", entry.port) as client:
        for key, value in values.items():
            assert client.call("GET", key) == value.encode(), key


def pong_received(node, other):
    """When `node` last had an answer from `other` (Unix ms, its view)."""
    return int(next(line.split()[5] for line in node.nodes() if line.startswith(other.id)))


def won_epoch(node, old_master):
    lines = eventually(lambda: [line for line in node.log().splitlines() if "Cluster: Won election at epoch" in line],
                       "the replica is elected", wait=30.0)
    return int(lines[0].split("epoch ")[1].split()[0])


def follows(shards, replica, master):
    """Every live node sees `replica` follow `master`, which owns the shard's
    slots, and every one serves."""
    def agreed():
        for n in shards.nodes:
            view = nodes_view(n)
            if view[replica.id][:2] != (["slave"], master.id) or "master" not in view[master.id][0]:
                return False
        return True
    eventually(agreed, f"every node sees {replica.port} follow {master.port}", wait=30.0)
    shards.rig.wait_ok(wait=30.0)


def dies_unheard_then_returns_empty(shards, d, d2, move):
    """`move()` moves D's config epoch without a vote while D's bus is
    stalled, so nobody hears of it; D is killed, D2 is elected at that very
    epoch, and D comes back on its directory without its dataset."""
    shards.settled_epochs()
    move()
    moved_to = shards.config_epoch(d)
    d.server.kill()
    assert won_epoch(d2, d) == moved_to, "the election granted the epoch D had moved to"
    eventually(lambda: "master" in nodes_view(shards.masters[0])[d2.id][0], "the others know the new master",
               wait=30.0)
    shards.run(d)
    d.restart()
    eventually(lambda: "Cluster: This master came back without its dataset (0 keys loaded" in d.log(),
               "the master is fenced")


def test_a_take_over_whose_claim_nobody_hears_leaves_every_key_on_the_source(tmp_path):
    """The destination's bus stands still from just before the hand-over, so
    that nobody hears its claim, its replica neither. An epoch taken without
    a vote, for a claim nobody knows of, outranks nothing: once the node
    timeout has passed it gives the slots back, or, failed by then for its
    silent bus, is found failed by the source; either way the source, which
    kept every key, claims the slots again."""
    with cluster_shards.running(tmp_path, envs={0: {"VELMOR_TEST_FAILPOINTS": HANDOFF}}) as shards:
        source, d = shards.masters[0], shards.masters[2]
        moved = {k: f"v:{k}" for k in tagged_keys(*MOVED, 300, "m")}
        write_acknowledged(source, moved)
        with holds.releasing(source.server.dir, HANDOFF) as releaser, releaser.paused():
            task = d.call("CLUSTER", "MIGRATION", "IMPORT", *map(str, MOVED)).decode()
            eventually(lambda: holds.held(source.server.dir, HANDOFF), "the source is about to hand over")
            shards.stall(d)
        try:
            ended = f"Cluster: Migration of slots {MOVED[0]}-{MOVED[1]} did not complete: "
            outcomes = ("the destination's replicas did not hear its claim of the slots within its node timeout: it "
                        "gave them back", "the destination has failed; it did not answer whether it took the slots over")
            eventually(lambda: any(ended + o in source.log() for o in outcomes), "the source's migration ends",
                       wait=30.0)
            # Not started again, to look at where the slots went.
            d.call("CLUSTER", "MIGRATION", "CANCEL", "ID", task)
            assert slot_keys(source, *MOVED) == len(moved)
        finally:
            shards.run(d)
        eventually(lambda: all(all(owners_of(nodes_view(n)).get(s) == source.id for s in range(MOVED[0], MOVED[1] + 1))
                               for n in shards.nodes), "every node gives the slots to the source", wait=30.0)
        every_key_served(shards.masters[1], moved)
        assert f"Cluster: Slots {MOVED[0]}-{MOVED[1]} imported" not in d.log()


@pytest.mark.parametrize("order", ["below", "above"])
def test_a_master_back_empty_after_bumpepoch_follows_its_elected_replica(tmp_path, order):
    ids = ids_with(LOW, HIGH) if order == "below" else ids_with(HIGH, LOW)
    with cluster_shards.running(tmp_path, ids) as shards:
        d, d2 = shards.masters[2], shards.replicas[2]
        values = {k: f"v:{k}" for k in tagged_keys(*cluster_shards.RANGES[2], 4800, "d")}
        write_acknowledged(d, values)
        # BUMPEPOCH moves a master whose epoch is not the highest known: once
        # the masters' epochs have settled apart (the first ones collide),
        # the other two move past D.
        shards.settled_epochs()
        for m in shards.masters[:2]:
            m.call("CLUSTER", "BUMPEPOCH")

        def bump():
            shards.stall(d)
            assert d.call("CLUSTER", "BUMPEPOCH").startswith("BUMPED ")
        dies_unheard_then_returns_empty(shards, d, d2, bump)

        eventually(lambda: f"Cluster: Slots of this shard are now owned by {d2.id} — following it as a replica"
                   in d.log(), "the master back without its data follows its elected replica", wait=30.0)
        follows(shards, d, d2)
        assert f"Slots of this shard are now owned by {d.id}" not in d2.log()
        every_key_served(shards.masters[0], values)


# The keys in the first slot of the range, or in its last: the claim is
# withheld for every slot of it.
@pytest.mark.parametrize("keys_in", [MOVED[0], MOVED[1]])
def test_a_take_over_whose_destination_died_before_its_answer_goes_to_the_replica_that_heard_it(tmp_path, keys_in):
    """The destination takes the slots over, its replica hears the claim, and
    it is killed before it answers; it comes back at once without its dataset
    and with no record of the import. Its replica, taking its place, claims
    the slots with their keys: the source, which could not learn from the
    destination whether it took them over, lets its copy go to that claim."""
    with cluster_shards.running(tmp_path, envs={2: {"VELMOR_TEST_FAILPOINTS": ANSWERING}}) as shards:
        source, dest, dest_replica = shards.masters[0], shards.masters[2], shards.replicas[2]
        moved = {k: f"v:{k}" for k in tagged_keys(keys_in, keys_in, 300, "m")}
        write_acknowledged(source, moved)
        with holds.releasing(dest.server.dir, ANSWERING) as releaser, releaser.paused():
            dest.call("CLUSTER", "MIGRATION", "IMPORT", *map(str, MOVED))
            eventually(lambda: holds.held(dest.server.dir, ANSWERING), "the replica heard the claim")
            # Every other node has heard from the destination since its claim,
            # and none of it: nobody but the replica gives a slot of the range
            # away.
            held_at_ms = time.time() * 1000
            others = [n for n in shards.nodes if n is not dest and n is not dest_replica]
            eventually(lambda: all(pong_received(n, dest) > held_at_ms for n in others),
                       "the others hear from the destination")
            for n in others:
                owners = owners_of(nodes_view(n))
                assert all(owners.get(s) == source.id for s in range(MOVED[0], MOVED[1] + 1)), n.port
            dest.server.kill()
        dest.restart()

        def moved_to_the_replica():
            return all(all(owners_of(nodes_view(n)).get(s) == dest_replica.id for s in range(MOVED[0], MOVED[1] + 1))
                       for n in shards.nodes)
        eventually(moved_to_the_replica, "every node gives the moved slots to the destination's replica",
                   wait=scaled(30.0))
        eventually(lambda: slot_keys(source, *MOVED) == 0, "the source lets its copy of the moved slots go")
        assert "Kept the keys of" not in source.log()
        every_key_served(shards.masters[1], moved)


def gives(shards, slot, owner, what, nodes=None):
    """Until every node of `nodes` (all of them by default) gives `slot` to
    `owner`, within a few node timeouts."""
    eventually(lambda: all(owners_of(nodes_view(n)).get(slot) == owner.id for n in nodes or shards.nodes),
               f"every node gives {slot} to {what}", wait=scaled(5 * cluster_shards.NODE_TIMEOUT / 1000))


def test_a_hand_over_only_the_destinations_replica_heard_gives_way_once_the_destination_lets_the_slot_go(tmp_path):
    """An empty slot is imported; the destination is killed once its replica
    has heard its claim, before anybody else did, and comes back at once with
    nothing (no record of the import, no dataset, no key of the slot either
    on its replica). It lets the slot go to the source that still claims it,
    and so does its replica, whose view the destination's title no longer
    holds; the source's replica, elected in its place, then takes the slot
    in every view."""
    slot = cluster_shards.RANGES[1][0] + 2708
    with cluster_shards.running(tmp_path, envs={2: {"VELMOR_TEST_FAILPOINTS": ANSWERING}}) as shards:
        source, dest = shards.masters[1], shards.masters[2]
        source_replica, dest_replica = shards.replicas[1], shards.replicas[2]
        with holds.releasing(dest.server.dir, ANSWERING) as releaser, releaser.paused():
            dest.call("CLUSTER", "MIGRATION", "IMPORT", str(slot), str(slot))
            eventually(lambda: holds.held(dest.server.dir, ANSWERING), "the replica heard the claim")
            assert owners_of(nodes_view(dest_replica)).get(slot) == dest.id
            dest.server.kill()
        dest.restart()
        gives(shards, slot, source, "the source, which kept it")
        source.server.kill()
        won_epoch(source_replica, source)
        source.restart()
        gives(shards, slot, source_replica, "the source's elected replica")


def test_a_hand_over_only_the_destinations_replica_heard_weighs_nothing_against_the_source_claiming_it_back(tmp_path):
    """The destination is killed once its replica has heard its claim, before
    anybody else did, and stays down. The source, which could not learn
    whether the slots were taken over, claims them back at a new epoch and
    takes writes to them again: the replica, whose view has the destination's
    title by a hand-over nobody else heard of, gives the slots to that claim
    before it is elected in the destination's place, and leaves the source
    every key it acknowledged since."""
    # The replica counts its votes late enough that the source's claim,
    # made once the destination is failed, reaches it before it is elected:
    # a few heartbeats, and well inside the 10 s an election has to be won
    # in (which no build stretches).
    vote_delay = {"VELMOR_TEST_VOTE_DELAY_MS": "6000"}
    with cluster_shards.running(tmp_path, envs={2: {"VELMOR_TEST_FAILPOINTS": ANSWERING}, 5: vote_delay}) as shards:
        source, dest, dest_replica = shards.masters[0], shards.masters[2], shards.replicas[2]
        moved = {k: f"v:{k}" for k in tagged_keys(*MOVED, 300, "m")}
        write_acknowledged(source, moved)
        with holds.releasing(dest.server.dir, ANSWERING) as releaser, releaser.paused():
            dest.call("CLUSTER", "MIGRATION", "IMPORT", *map(str, MOVED))
            eventually(lambda: holds.held(dest.server.dir, ANSWERING), "the replica heard the claim")
            dest.server.kill()
        eventually(lambda: "they are claimed here again at epoch" in source.log(), "the source claims the slots back",
                   wait=30.0)
        live = [n for n in shards.nodes if n is not dest]
        gives(shards, MOVED[0], source, "the source", live)
        won_epoch(dest_replica, dest)
        eventually(lambda: all(owners_of(nodes_view(n)).get(cluster_shards.RANGES[2][0]) == dest_replica.id
                               for n in live), "the replica takes the destination's own slots")
        shards.rig.wait_ok(nodes=live, known=len(shards.nodes), wait=30.0)
        later = {k: f"w:{k}" for k in tagged_keys(*MOVED, 100, "n")}
        write_acknowledged(source, later)
        assert all(owners_of(nodes_view(n)).get(s) == source.id for n in live for s in range(MOVED[0], MOVED[1] + 1))
        every_key_served(shards.masters[1], {**moved, **later})


def test_a_takeover_its_master_outranks_unseen_takes_the_slots_over_again(tmp_path):
    """The master moves to epochs its replica does not see (its bus stalled,
    the masters each bumping their epoch in turn), and the replica's FAILOVER
    TAKEOVER lands below them. Once the two hear each other the replica takes
    the slots over again above the master's epoch, and stays master with
    every acknowledged key; the old master follows it. A take-over of the old
    master, once it follows, is then no claim from before it heard: it takes
    the shard back, and nothing fights it."""
    with cluster_shards.running(tmp_path) as shards:
        m, r = shards.masters[2], shards.replicas[2]
        first, last = cluster_shards.RANGES[2]
        values = {k: f"v:{k}" for k in tagged_keys(first, last, 2000, "t")}
        write_acknowledged(m, values)
        shards.settled_epochs()
        shards.stall(r)
        try:
            known = int(r.info()["cluster_current_epoch"])

            def bumped_past():
                for node in shards.masters:
                    node.call("CLUSTER", "BUMPEPOCH")
                return shards.config_epoch(m) > known + 1
            eventually(bumped_past, "the master's epoch moves past what its replica knows")
            assert r.call("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
            assert shards.config_epoch(r) < shards.config_epoch(m), "the take-over lands below the master's epoch"
        finally:
            shards.run(r)
        eventually(lambda: "taking them over again at epoch" in r.log(), "the replica takes the slots over again")
        follows(shards, m, r)
        for s in (first, last):
            gives(shards, s, r, "the replica that took over")
        assert "following it as a replica" not in r.log()
        every_key_served(shards.masters[0], values)
        assert m.call("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
        follows(shards, r, m)
        every_key_served(shards.masters[0], values)


def test_a_replica_elected_mid_hand_move_keeps_the_keys_migrate_brought_its_master(tmp_path):
    """MIGRATE moves a slot's keys to a target, deleting each on the source;
    the target dies before SETSLOT NODE. Its replica, elected in its place,
    holds the only copy of those keys, and the source still owns and claims
    the slot by the title it always had: nothing of the replica's is deleted
    on that word, and the operator finishes the move into the replica with
    every acknowledged key."""
    with cluster_shards.running(tmp_path) as shards:
        source, target, target_replica = shards.masters[0], shards.masters[1], shards.replicas[1]
        slot = MOVED[0]
        moved = {k: f"v:{k}" for k in tagged_keys(slot, slot, 200, "h")}
        write_acknowledged(source, moved)
        assert target.call("CLUSTER", "SETSLOT", str(slot), "IMPORTING", source.id) == "OK"
        assert source.call("CLUSTER", "SETSLOT", str(slot), "MIGRATING", target.id) == "OK"
        assert source.call("MIGRATE", "127.0.0.1", str(target.port), "", "0", "5000", "KEYS", *moved) == "OK"
        assert slot_keys(source, slot, slot) == 0
        with target.connect() as c:
            assert c.call("WAIT", "1", "5000") == 1
        eventually(lambda: f"Cluster: Keys MIGRATE brought to the master {target.id} of slots it does not own yet: "
                           f"{slot}-{slot}" in target_replica.log(), "the replica knows what MIGRATE brought")
        target.server.kill()
        won_epoch(target_replica, target)
        # The look for keys of slots other masters own comes with the
        # promotion and with the source's next claim.
        eventually(lambda: f"Cluster: Kept the keys of 1 slot(s) ({slot}-{slot}) that other masters own: they came "
                           "here by MIGRATE" in target_replica.log() or slot_keys(target_replica, slot, slot) == 0,
                   "the elected replica looks at the keys of the slot the source owns", wait=30.0)
        assert slot_keys(target_replica, slot, slot) == len(moved)
        assert target_replica.call("CLUSTER", "SETSLOT", str(slot), "IMPORTING", source.id) == "OK"
        # The source moves the slot to a master only: once it has heard of
        # the promotion.
        eventually(lambda: "master" in nodes_view(source)[target_replica.id][0], "the source knows the new master")
        assert source.call("CLUSTER", "SETSLOT", str(slot), "MIGRATING", target_replica.id) == "OK"
        for node in (target_replica, source):
            assert node.call("CLUSTER", "SETSLOT", str(slot), "NODE", target_replica.id) == "OK"
        target.restart()
        gives(shards, slot, target_replica, "the elected replica")
        every_key_served(shards.masters[2], moved)


def keeps_what_was_handed_over(shards, source, dest, source_replica):
    """Every node gives the moved slots to the destination and the source's
    other slots to its replica, which the source follows."""
    def settled():
        for n in shards.nodes:
            owners = owners_of(nodes_view(n))
            if any(owners.get(s) != dest.id for s in range(MOVED[0], MOVED[1] + 1)):
                return False
            if any(owners.get(s) != source_replica.id for s in (0, MOVED[1] + 1, cluster_shards.RANGES[0][1])):
                return False
        return True
    eventually(settled, "the destination keeps what was handed over, the replica the rest", wait=30.0)
    follows(shards, source, source_replica)


@pytest.mark.parametrize("order", ["below", "above"])
def test_a_take_over_on_the_sources_replica_leaves_the_destination_what_was_handed_to_it(tmp_path, order):
    # The destination (the third master) and the source's replica (the
    # first replica) take over at one epoch, neither having heard of the
    # other.
    ids = ids_with(LOW, HIGH, at=(2, 3)) if order == "below" else ids_with(HIGH, LOW, at=(2, 3))
    # Nothing fails here but the source's replica: a node timeout long
    # enough that the destination, whose bus stands still meanwhile, is not
    # failed.
    with cluster_shards.running(tmp_path, ids, envs={2: {"VELMOR_TEST_FAILPOINTS": ANSWERING}},
                                node_timeout=15000) as shards:
        source, dest, source_replica = shards.masters[0], shards.masters[2], shards.replicas[0]
        moved = {k: f"v:{k}" for k in tagged_keys(*MOVED, 300, "m")}
        kept = {k: f"v:{k}" for k in tagged_keys(MOVED[1] + 1, cluster_shards.RANGES[0][1], 300, "s")}
        write_acknowledged(source, {**moved, **kept})
        shards.settled_epochs()

        # The source's replica hears nothing of the take-over, not even the
        # destination's new epoch; the destination's replica hears its claim,
        # and nobody else: its bus stands still from there.
        shards.stall(source_replica)
        with holds.releasing(dest.server.dir, ANSWERING) as releaser, releaser.paused():
            dest.call("CLUSTER", "MIGRATION", "IMPORT", *map(str, MOVED))
            # The source asks for the take-over once its replica, which
            # does not answer, is failed (it stands for no election unheard).
            eventually(lambda: holds.held(dest.server.dir, ANSWERING), "the destination's replica heard its claim",
                       wait=60.0)
            shards.stall(dest)
        eventually(lambda: f"Cluster: Slots {MOVED[0]}-{MOVED[1]} imported from {source.id}" in dest.log(),
                   "the import is taken over")
        eventually(lambda: f"Cluster: handover of slots {MOVED[0]}-{MOVED[1]}" in source.log(),
                   "the source has handed the slots over")
        # Writes the destination acknowledges after its take-over.
        later = {k: f"w:{k}" for k in list(moved)[:100]}
        write_acknowledged(dest, later)

        assert source_replica.call("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
        assert shards.config_epoch(source_replica) == shards.config_epoch(dest), "both took over at one epoch"
        shards.run(source_replica)
        shards.run(dest)

        keeps_what_was_handed_over(shards, source, dest, source_replica)
        every_key_served(shards.masters[1], {**moved, **kept, **later})


def slot_keys(node, first, last):
    return sum(node.call("CLUSTER", "COUNTKEYSINSLOT", str(s)) for s in range(first, last + 1))


@pytest.mark.parametrize("order", ["below", "above"])
def test_a_take_over_from_a_view_older_than_a_hand_over_leaves_the_destination_what_was_handed_to_it(
        tmp_path, order):
    # The source's replica stops before the import and hears nothing of it;
    # it knows an epoch the destination does not (its own, moved by hand),
    # so its take-over comes after the destination's, at a higher epoch,
    # and claims the slots handed over as its master's.
    ids = ids_with(LOW, HIGH, at=(2, 3)) if order == "below" else ids_with(HIGH, LOW, at=(2, 3))
    # Nothing fails here but the source's replica, stopped until the source
    # has asked for the take-over: the destination's stopped bus stays well
    # within the node timeout.
    with cluster_shards.running(tmp_path, ids, envs={2: {"VELMOR_TEST_FAILPOINTS": ANSWERING}},
                                node_timeout=15000) as shards:
        source, dest, source_replica = shards.masters[0], shards.masters[2], shards.replicas[0]
        moved = {k: f"v:{k}" for k in tagged_keys(*MOVED, 300, "m")}
        kept = {k: f"v:{k}" for k in tagged_keys(MOVED[1] + 1, cluster_shards.RANGES[0][1], 300, "s")}
        write_acknowledged(source, {**moved, **kept})
        shards.settled_epochs()

        # Nobody hears of the replica's epoch, moved by hand.
        shards.stall(source_replica)
        assert source_replica.call("CLUSTER", "BUMPEPOCH").startswith("BUMPED ")
        os.kill(source_replica.server.proc.pid, signal.SIGSTOP)
        try:
            # The destination's replica hears its claim, and nobody else: its
            # bus stands still from there.
            with holds.releasing(dest.server.dir, ANSWERING) as releaser, releaser.paused():
                task = dest.call("CLUSTER", "MIGRATION", "IMPORT", *map(str, MOVED)).decode()
                # The source asks for the take-over once its replica, which
                # does not answer, is failed.
                eventually(lambda: holds.held(dest.server.dir, ANSWERING), "the destination's replica heard its claim",
                           wait=60.0)
                shards.stall(dest)
            eventually(lambda: dest.migration(task)["state"] == b"completed", "the import completes")
            eventually(lambda: f"Cluster: handover of slots {MOVED[0]}-{MOVED[1]}" in source.log(),
                       "the source has handed the slots over")
            # Writes the destination acknowledges after its take-over.
            later = {k: f"w:{k}" for k in list(moved)[:100]}
            write_acknowledged(dest, later)
        finally:
            os.kill(source_replica.server.proc.pid, signal.SIGCONT)
        shards.run(source_replica)

        assert source_replica.call("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
        assert shards.config_epoch(source_replica) > shards.config_epoch(dest), "the take-over came at a higher epoch"
        shards.run(dest)

        keeps_what_was_handed_over(shards, source, dest, source_replica)
        every_key_served(shards.masters[1], {**moved, **kept, **later})
        # What the replica held of the slots from before the hand-over is not
        # its to keep.
        eventually(lambda: slot_keys(source_replica, *MOVED) == 0, "the replica drops its keys of the moved slots")
        assert "slot(s) owned by another node" not in dest.log()


def test_a_take_over_while_the_replica_hears_a_hand_over_keeps_the_shards_data(tmp_path):
    """The source's replica weighs the destination's claim to the moved
    slots and is held (pause point "shard-slot-taken") before it looks
    whether its master owns any slot still; meanwhile FAILOVER TAKEOVER
    makes it the owner of every other slot of its master. Its master owning
    none now is its own promotion, not a shard taken away: it stays master,
    with the shard's keys, and follows nobody."""
    with cluster_shards.running(tmp_path, envs={3: {"VELMOR_TEST_FAILPOINTS": SHARD_SLOT_TAKEN}}) as shards:
        source, dest, source_replica = shards.masters[0], shards.masters[2], shards.replicas[0]
        moved = {k: f"v:{k}" for k in tagged_keys(*MOVED, 300, "m")}
        kept = {k: f"v:{k}" for k in tagged_keys(MOVED[1] + 1, cluster_shards.RANGES[0][1], 300, "s")}
        write_acknowledged(source, {**moved, **kept})
        with holds.releasing(source_replica.server.dir, SHARD_SLOT_TAKEN) as releaser, releaser.paused():
            assert dest.migration(dest.imported(*MOVED))["state"] == b"completed"
            eventually(lambda: holds.held(source_replica.server.dir, SHARD_SLOT_TAKEN),
                       "the replica has weighed the destination's claim")
            assert source_replica.call("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
        keeps_what_was_handed_over(shards, source, dest, source_replica)
        every_key_served(shards.masters[1], {**moved, **kept})
        log = source_replica.log()
        assert "Slots of this shard are now owned by" not in log
        assert f"and this node was promoted since: it holds that shard's slots; this node does not follow {dest.id}" in log


def test_a_take_over_nobody_heard_of_leaves_the_old_master_its_data(tmp_path):
    """FAILOVER TAKEOVER moves the replica's epoch without a vote; it dies
    before anyone heard, and comes back without its dataset: it follows the
    master it took over from, which has held every key all along."""
    with cluster_shards.running(tmp_path) as shards:
        m, r = shards.masters[2], shards.replicas[2]
        values = {k: f"v:{k}" for k in tagged_keys(*cluster_shards.RANGES[2], 4800, "d")}
        write_acknowledged(m, values)
        shards.settled_epochs()
        shards.stall(r)
        assert r.call("CLUSTER", "FAILOVER", "TAKEOVER") == "OK"
        r.server.kill()
        shards.run(r)
        r.restart()
        eventually(lambda: "Cluster: This master came back without its dataset (0 keys loaded" in r.log(),
                   "the replica that took over is fenced")
        eventually(lambda: f"Cluster: Slots of this shard are now owned by {m.id} — following it as a replica"
                   in r.log(), "it follows the master it took over from", wait=30.0)
        follows(shards, r, m)
        assert f"Slots of this shard are now owned by {r.id}" not in m.log()
        every_key_served(shards.masters[0], values)


def test_a_master_back_without_its_dataset_hands_no_slot_over(tmp_path):
    """Back without its dataset, a master holds none of its slots' keys: an
    import of some of them waits until the replica that holds them has taken
    over, and then takes them from it with every key."""
    # A node timeout long enough that the stopped replica is not failed (a
    # failed replica lifts the fence) while the import tries, stretched by
    # the build's slowdown.
    with cluster_shards.running(tmp_path, node_timeout=15000) as shards:
        m, r, dest = shards.masters[2], shards.replicas[2], shards.masters[0]
        first = cluster_shards.RANGES[2][0]
        values = {k: f"v:{k}" for k in tagged_keys(first, first + 9, 300, "d")}
        write_acknowledged(m, values)
        slots = sorted({key_slot(k) for k in values})
        os.kill(r.server.proc.pid, signal.SIGSTOP)
        try:
            m.server.kill()
            m.restart()
            eventually(lambda: "Cluster: This master came back without its dataset (0 keys loaded" in m.log(),
                       "the master is fenced")
            assert str(m.call("CLUSTER", "MIGRATION", "IMPORT", "0", "0")).startswith(
                "ERR this node came back without its dataset")
            task = dest.call("CLUSTER", "MIGRATION", "IMPORT", str(slots[0]), str(slots[-1]))

            def status():
                row = dest.call("CLUSTER", "MIGRATION", "STATUS", "ID", task)[0]
                return dict(zip(row[::2], row[1::2]))
            eventually(lambda: b"hands none over until a replica that holds them takes over" in status()[b"last_error"],
                       "the fenced master refuses to hand its slots over")
        finally:
            os.kill(r.server.proc.pid, signal.SIGCONT)
        eventually(lambda: status()[b"state"] == b"completed", "the import completes from the replica that took over",
                   wait=60.0)
        every_key_served(shards.masters[1], values)


# ---- epochs that cannot be raised ------------------------------------------

UNRAISABLE = 2 ** 64 - 1
LAST_RAISABLE = 2 ** 64 - 2


def frames_naming(epoch):
    """Each place a peer gives an epoch, at `epoch`: the frames that give it
    (a MEET introduces the sender of a heartbeat first), by what they give."""
    sender = node_id_for(9, 1)
    e = b"%d" % epoch
    endpoint = b"127.0.0.1:7000:17000:"

    def ping(own=b"3", flags=b"master", gossip=b"*0\r\n", claims=b"*0\r\n"):
        return bus_frame(b"PING", sender, endpoint + own, flags, b"", ("raw", gossip), ("raw", claims))
    claim = b"*1\r\n" + bus_frame(b"0", b"9", b"3")
    return {
        "a MEET's config epoch": bus_frame(b"MEET", node_id_for(9, 2), endpoint + e),
        "a PING's config epoch": ping(own=e),
        "a PING's grant epoch": ping(flags=b"master,grant=" + e + b",by=vote"),
        "a claim's epoch": ping(claims=b"*1\r\n" + bus_frame(b"0", b"9", e)),
        "a claim's hand-over epoch": ping(flags=b"master,handover=" + e, claims=claim),
        "a gossiped config epoch": ping(gossip=b"*1\r\n" + bus_frame(node_id_for(9, 3), endpoint + e, b"master", b"")),
        "a gossiped grant epoch": ping(gossip=b"*1\r\n" + bus_frame(node_id_for(9, 4), endpoint + b"1",
                                                                  b"master,grant=" + e + b",by=vote", b"")),
        "an election's epoch": bus_frame(b"FAILOVER_AUTH_REQUEST", sender, endpoint + e, node_id_for(9, 5)),
    }, sender


def failed_over(replica):
    """CLUSTER FAILOVER on `replica` until it is master: a master refuses a
    manual failover for a few seconds after a replica attached."""
    def master_now():
        return "master" in next(line for line in replica.nodes() if "myself" in line).split()[2]
    for _ in range(10):
        ends = replica.log().count("Cluster: Manual failover a")
        assert replica.call("CLUSTER", "FAILOVER") == "OK"
        eventually(lambda: master_now() or replica.log().count("Cluster: Manual failover a") > ends,
                   "the failover ends", wait=scaled(30.0))
        if master_now():
            return
    raise AssertionError(f"{replica.port} never became master")


def epochs_of(node):
    return node.info()["cluster_current_epoch"], sorted(int(line.split()[6]) for line in node.nodes())


def test_an_epoch_that_cannot_be_raised_is_refused_where_it_is_read_and_none_is_raised_past_the_last(tmp_path):
    """Frames naming 2^64-1, which no epoch can follow, are refused and
    counted, and change no epoch: an election after a restart still wins.
    2^64-2 is kept, and no epoch is taken past it (BUMPEPOCH, a failover, a
    hand-over): none wraps to 0."""
    with cluster_rig.running(tmp_path, 3) as rig:
        a, b, r = rig.nodes
        rig.meet_all()
        assert a.call("CLUSTER", "ADDSLOTSRANGE", "0", "8191") == "OK"
        assert b.call("CLUSTER", "ADDSLOTSRANGE", "8192", "16383") == "OK"
        rig.replicate(r, a)
        rig.wait_ok()
        cluster_rig.following(r)
        before = epochs_of(a)
        frames, sender = frames_naming(UNRAISABLE)
        assert answered(a, meet(sender))
        for what, frame in frames.items():
            refused = int(a.info()["cluster_stats_bus_refused_field"])
            assert not answered(a, frame), what
            assert int(a.info()["cluster_stats_bus_refused_field"]) == refused + 1, what
        assert epochs_of(a)[0] == before[0]
        assert UNRAISABLE not in epochs_of(a)[1]
        assert "which no epoch can follow" in a.log()
        # BUMPED, or STILL where its config epoch already was the highest:
        # either way an epoch of the cluster's own, nothing wrapped.
        bumped = r.call("CLUSTER", "BUMPEPOCH")
        assert bumped.split()[0] in ("BUMPED", "STILL") and 0 < int(bumped.split()[1]) < 100, bumped
        # An ordinary day: a replica restarted on its files fails over, and
        # the vote elects it.
        r.server.kill()
        r.restart()
        cluster_rig.following(r)
        failed_over(r)
        # The last epoch that can be raised is kept, and is the last taken.
        frames, sender = frames_naming(LAST_RAISABLE)
        for what, frame in frames.items():
            # A vote request is answered only with a vote (none for a stranger).
            if what != "an election's epoch":
                assert answered(a, frame), what
        assert epochs_of(a)[1][-1] == LAST_RAISABLE
        exhausted = "ERR the cluster's epochs have reached 18446744073709551614, the last that can be raised"
        assert a.call("CLUSTER", "BUMPEPOCH").text.startswith(exhausted)
        assert a.call("CLUSTER", "FAILOVER", "TAKEOVER").text.startswith(exhausted)
        # A replica now, it is given no slot; the master that took its slots
        # over takes no hand-over epoch either, once it has heard that one.
        assert a.call("CLUSTER", "SETSLOT", "0", "NODE", a.id).text == "ERR Target node is not a master"
        eventually(lambda: getattr(r.call("CLUSTER", "SETSLOT", "0", "NODE", r.id), "text", "").startswith(exhausted),
                   "the new master refuses a hand-over past the last epoch")
        assert int(a.info()["cluster_current_epoch"]) < UNRAISABLE


@pytest.mark.parametrize("epochs, refusal", [
    ("7 connected 0-16383\nvars currentEpoch 18446744073709551615 lastVoteEpoch 0",
     "current epoch 18446744073709551615 on line 2 cannot be raised: no epoch follows it"),
    ("18446744073709551615 connected 0-16383\nvars currentEpoch 7 lastVoteEpoch 0",
     "config epoch 18446744073709551615 on line 1 cannot be raised: no epoch follows it"),
    ("7 connected 0-16383\nvars currentEpoch 7 lastVoteEpoch 0 handoverEpochs 5:18446744073709551615",
     "invalid hand-over epochs '5:18446744073709551615' on line 2"),
    ("18446744073709551614 connected 0-16383\nvars currentEpoch 18446744073709551614 lastVoteEpoch 0 "
     "handoverEpochs 5:18446744073709551614", None),
])
def test_a_nodes_conf_epoch_that_cannot_be_raised_stops_the_start(tmp_path, epochs, refusal):
    port = free_port()
    me = "c" * 40
    (tmp_path / "nodes.conf").write_text(f"{me} 127.0.0.1:{port}@{port + 10000} myself,master - 0 0 {epochs}\n")
    if refusal is not None:
        proc, log_path = start_process(tmp_path, ["--port", str(port), "--dir", str(tmp_path), "--cluster-enabled"])
        assert proc.wait(START_TIMEOUT) == 1
        assert refusal in refusal_log(open(log_path, encoding="utf-8", errors="replace").read())
        return
    srv = start_server(tmp_path, ["--cluster-enabled"], port=port)
    try:
        with srv.connect() as c:
            assert "cluster_current_epoch:18446744073709551614\r\n" in c.call("CLUSTER", "INFO").decode()
            # Its own epoch is the highest there is already.
            assert c.call("CLUSTER", "BUMPEPOCH") == "STILL 18446744073709551614"
    finally:
        stop_all([srv])
