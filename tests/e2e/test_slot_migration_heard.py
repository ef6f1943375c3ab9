"""A slot import's destination answers its source's take-over only once its
replica has heard its claim of the slots, however long the replica stands
still, up to the node timeout: until then the source keeps every key, and
nobody but the replica hears the claim. Past the node timeout the
destination gives the slots back: the source keeps every key and claims the
slots again above the destination's claim, which the replica, once it runs
again, gives up to it too.

Three shards of a master and its replica each; the third master (D) imports
slots 7-10 from the first (S), whose keys there WAIT acknowledged. D's
replica (RD) is stopped (SIGSTOP) just as D is asked to take the slots over,
after the source saw it in step."""
import contextlib
import os
import signal
import time

import pytest

import cluster_shards
import holds
from acked_writes import keys_in
from cluster_client import ClusterClient
from cluster_shards import nodes_view, owners_of
from conftest import eventually, scaled

CLAIMING = "slot-takeover-claiming"
MOVED = (7, 10)
SLOTS = range(MOVED[0], MOVED[1] + 1)


def slot_keys(node):
    return sum(node.call("CLUSTER", "COUNTKEYSINSLOT", str(s)) for s in SLOTS)


def owner_everywhere(nodes, owner):
    return all(all(owners_of(nodes_view(n)).get(s) == owner.id for s in SLOTS) for n in nodes)


def migrate_state(node):
    rows = node.call("CLUSTER", "MIGRATION", "STATUS")
    assert len(rows) == 1, rows
    return {rows[0][i].decode(): rows[0][i + 1] for i in range(0, len(rows[0]), 2)}


def holds_meanwhile(check, seconds, what):
    """`check()` holds at every look for `seconds` (a release build's)."""
    until = time.monotonic() + scaled(seconds)
    while time.monotonic() < until:
        assert check(), what
        time.sleep(0.05)


@contextlib.contextmanager
def stopped_at_the_take_over(dest, dest_replica):
    """Inside: D is asked to take the slots over, and RD stands still since
    just before D claims them, until `resume()` (or the block's end); every
    later take-over of the import goes on at once."""
    with holds.releasing(dest.server.dir, CLAIMING) as releaser:
        with releaser.paused():
            dest.call("CLUSTER", "MIGRATION", "IMPORT", *map(str, MOVED))
            eventually(lambda: holds.held(dest.server.dir, CLAIMING), "the source asks for the take-over", wait=30.0)
            os.kill(dest_replica.server.proc.pid, signal.SIGSTOP)
        stopped = [True]

        def resume():
            if stopped:
                os.kill(dest_replica.server.proc.pid, signal.SIGCONT)
                stopped.clear()
        try:
            yield resume
        finally:
            resume()


def running(tmp_path, node_timeout):
    return cluster_shards.running(tmp_path, envs={2: {"VELMOR_TEST_FAILPOINTS": CLAIMING}}, node_timeout=node_timeout)


def written(source, count=300):
    values = {k: f"v:{k}" for k in keys_in(MOVED[1], MOVED[1], count, "q")}
    with source.connect() as c:
        assert c.call("MSET", *[w for kv in values.items() for w in kv]) == "OK"
        assert c.call("WAIT", "1", "5000") == 1
    return values


def every_key_served(entry, values):
    with ClusterClient("127.0.0.1", entry.port) as client:
        for key, value in values.items():
            assert client.call("GET", key) == value.encode(), key


def test_the_answer_waits_past_the_old_bound_until_the_replica_heard_the_claim(tmp_path):
    # RD stands still for longer than the one second the answer used to wait
    # at most, and than one PING waits for its answer (it finds that PING's
    # connection given up when it runs again, and is asked again), and for
    # less than the node timeout.
    with running(tmp_path, node_timeout=10000) as shards:
        source, dest, dest_replica = shards.masters[0], shards.masters[2], shards.replicas[2]
        values = written(source)
        others = [n for n in shards.nodes if n not in (dest, dest_replica)]
        with stopped_at_the_take_over(dest, dest_replica) as resume:
            def still_the_sources():
                return (slot_keys(source) == len(values) and migrate_state(source)["state"] == b"in_progress"
                        and owner_everywhere(others, source))
            holds_meanwhile(still_the_sources, 4.0, "the source keeps the slots and every key while RD has not heard")
            resume()
            eventually(lambda: migrate_state(source)["state"] == b"completed", "the source has its answer", wait=30.0)
            eventually(lambda: owner_everywhere(shards.nodes, dest), "every node gives the slots to D", wait=30.0)
            eventually(lambda: slot_keys(source) == 0, "the source lets its copy go")
            assert slot_keys(dest_replica) == len(values)
            assert "Gave slots" not in dest.log()
            every_key_served(shards.masters[1], values)


# The source's wait for the answer outlasts the node timeout (the answer
# itself says the slots came back), or runs out before it (the source asks
# again and again with SYNCSLOTS FAIL, which says the same).
@pytest.mark.parametrize("source_waits", ["for the answer", "asking again"])
def test_past_the_node_timeout_the_slots_are_given_back_with_every_key_on_the_source(tmp_path, source_waits):
    with running(tmp_path, node_timeout=3000) as shards:
        source, dest, dest_replica = shards.masters[0], shards.masters[2], shards.replicas[2]
        if source_waits == "asking again":
            assert source.call("CONFIG", "SET", "cluster-slot-migration-write-pause-timeout", "500") == "OK"
        values = written(source)
        with stopped_at_the_take_over(dest, dest_replica):
            gave = f"Cluster: Gave slots {MOVED[0]}-{MOVED[1]} back to {source.id}, claimed at epoch "
            eventually(lambda: gave in dest.log(), "D gives the slots back", wait=60.0)
            # The import would start again once RD runs: it is canceled, to
            # look at where the slots and keys went.
            task_id = dest.call("CLUSTER", "MIGRATION", "STATUS")[0][1].decode()
            assert dest.call("CLUSTER", "MIGRATION", "CANCEL", "ID", task_id) == 1
            # The attempt the destination started again before its cancel
            # may have ended first (its copy refused while RD stands still).
            ended = (f"Cluster: Migration of slots {MOVED[0]}-{MOVED[1]} did not complete: the destination's "
                     "replicas did not hear its claim of the slots within its node timeout: it gave them back, "
                     "claimed at epoch ")
            lines = eventually(lambda: [line for line in source.log().splitlines() if ended in line],
                               "the source's migration ends")
            assert len(lines) == 1, lines
            error = lines[0].split("did not complete: ")[1]
            claimed, again = (int(w.rstrip(",")) for w in error.split() if w.rstrip(",").isdigit())
            assert again > claimed
            assert slot_keys(source) == len(values)
        # RD, back, hears D's claim it had been sent, then the source's above
        # it: every view gives the slots to the source, and only it holds
        # their keys.
        eventually(lambda: owner_everywhere(shards.nodes, source), "every node gives the slots back to S", wait=30.0)
        eventually(lambda: slot_keys(dest) == 0 and slot_keys(dest_replica) == 0, "D and RD drop what arrived")
        assert slot_keys(source) == len(values)
        assert f"Cluster: Slots {MOVED[0]}-{MOVED[1]} imported" not in dest.log()
        every_key_served(shards.masters[1], values)
