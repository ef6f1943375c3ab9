"""Who may end an atomic slot migration, on two masters that find each other
over the bus: the destination takes the slots over only on the word of the
attempt's own source, and the source keeps every key of slots it has not
handed over, whoever claims them. The source's copy is held after its first
batch (pause point "slot-copy-under-way"), so the destination holds part of
the slot's keys while the test acts."""
import contextlib
import os
import re

import holds
import cluster_rig
import resp_client
from cluster_client import key_slot
from conftest import eventually

Error = resp_client.Error
POINT = "slot-copy-under-way"
KEYS = 2000
BATCH = 256  # commands of one batch of the copy
REFUSED = Error("ERR only the source of the current attempt can take the slots over, with the token it was given "
                "at START; the import goes on")


def a_tag_of(node_slots):
    return next(t for t in (f"m{i}" for i in range(1000)) if key_slot(t) in node_slots)


class Migration:
    """A (0-8191) holds KEYS keys of one slot, B (8192-16383) imports it."""

    def __init__(self, a, b, slot, keys, releaser):
        self.a, self.b, self.slot, self.keys, self.releaser = a, b, slot, keys, releaser

    def start_held(self):
        """Inside `releaser.paused()`: starts the import and waits until A's
        copy stands still after its first batch; the task id."""
        task_id = self.b.call("CLUSTER", "MIGRATION", "IMPORT", str(self.slot), str(self.slot)).decode()
        eventually(lambda: holds.held(self.a.server.dir, POINT), "the source's copy is under way")
        assert self.b.call("CLUSTER", "COUNTKEYSINSLOT", str(self.slot)) == BATCH
        return task_id


@contextlib.contextmanager
def migration(tmp_path):
    with cluster_rig.running(tmp_path, 0) as rig:
        a = rig.add_node(env={"VELMOR_TEST_FAILPOINTS": POINT})
        b = rig.add_node()
        rig.meet_all()
        rig.assign_slots([a, b])
        rig.wait_ok()
        tag = a_tag_of(range(0, 8192))
        keys = [f"{{{tag}}}{i}" for i in range(KEYS)]
        with a.connect() as ca:
            for at in range(0, KEYS, 500):
                words = []
                for k in keys[at:at + 500]:
                    words += [k, "v:" + k]
                assert ca.call("MSET", *words) == "OK"
        with holds.releasing(a.server.dir, POINT) as releaser:
            yield Migration(a, b, key_slot(tag), keys, releaser)


def row(node, task_id):
    rows = node.call("CLUSTER", "MIGRATION", "STATUS", "ID", task_id)
    assert len(rows) == 1, rows
    return {rows[0][i].decode(): rows[0][i + 1] for i in range(0, len(rows[0]), 2)}


def state(node, task_id):
    return row(node, task_id)["state"].decode()


def test_a_takeover_from_a_client_is_refused_and_the_import_completes_with_every_key(tmp_path):
    with migration(tmp_path) as m:
        a, b, slot, keys = m.a, m.b, m.slot, m.keys
        assert b.call("ACL", "SETUSER", "narrow", "on", "nopass", "+cluster|syncslots", "+cluster|migration") == "OK"
        guess = "0" * 40
        with m.releaser.paused():
            task_id = m.start_held()
            for user, token in [(None, None), ("narrow", None), ("narrow", guess), (None, guess)]:
                with b.connect() as c:
                    if user:
                        assert c.call("AUTH", user, "x") == "OK"
                    # A user granted the subcommands reads the id as anyone may.
                    seen = c.call("CLUSTER", "MIGRATION", "STATUS")[0]
                    assert seen[seen.index(b"id") + 1].decode() == task_id
                    sent = ["CLUSTER", "SYNCSLOTS", "TAKEOVER", task_id] + ([token] if token else [])
                    assert c.call(*sent) == REFUSED, (user, token)
                assert state(b, task_id) == "in_progress"
                assert b.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == BATCH
                # The slot is still A's, here and there.
                assert b.call("GET", keys[0]) == Error(f"MOVED {slot} 127.0.0.1:{a.port}")
                assert a.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == KEYS
        eventually(lambda: state(b, task_id) == "completed", "the import completes", wait=30)
        eventually(lambda: state(a, task_id) == "completed", "the source hands the slot over", wait=30)
        assert b.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == KEYS
        assert a.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == 0
        with b.connect() as cb:
            for k in keys[::97]:
                assert cb.call("GET", k) == ("v:" + k).encode(), k
        assert len(re.findall(rf"Cluster: Refused a TAKEOVER of slots {slot}-{slot} from client \d+: it did not "
                              r"carry the token of the current attempt's source; the import goes on", b.log())) == 4


def test_a_claim_of_a_slot_the_source_has_not_handed_over_costs_it_no_key(tmp_path):
    with migration(tmp_path) as m:
        a, b, slot, keys = m.a, m.b, m.slot, m.keys
        with m.releaser.paused():
            task_id = m.start_held()
            # B takes the slot by hand, at a new epoch, with a few of its keys.
            assert b.call("CLUSTER", "SETSLOT", str(slot), "NODE", b.id) == "OK"
            kept = f"Cluster: Kept the keys of 1 slot(s) ({slot}-{slot}) that another node claims now: this node " \
                   "was migrating them and had not handed them over, so no other node holds them all"
            gone = "Cluster: done with the keys of 1 slot(s) owned by another node"
            eventually(lambda: kept in a.log() or gone in a.log(), "the source hears of the claim")
            assert gone not in a.log()
            assert a.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == KEYS
        # The source's hand-over finds the slot gone: its migration fails
        # with every key still there.
        eventually(lambda: state(a, task_id) == "failed", "the source gives the migration up", wait=30)
        assert row(a, task_id)["last_error"] == f"slot {slot} is no longer this node's".encode()
        assert a.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == KEYS
        assert gone not in a.log()
        # Given back to A, they are all there.
        assert a.call("CLUSTER", "SETSLOT", str(slot), "NODE", a.id) == "OK"
        with a.connect() as ca:
            for k in keys[::97]:
                assert ca.call("GET", k) == ("v:" + k).encode(), k
        assert b.call("CLUSTER", "MIGRATION", "CANCEL", "ID", task_id) == 1
        eventually(lambda: state(b, task_id) == "canceled", "the import ends once canceled")


FORGOTTEN = Error("ERR this node has no record of that import (it restarted since) and owns none of its slots")


def test_a_destination_back_with_its_dataset_but_not_the_import_leaves_the_hand_over_begun(tmp_path):
    """The destination dies while the source waits for its take-over and
    comes back on its log, with what had arrived but no record of the import
    and none of the slot. Asked by the source, it says it cannot tell, never
    that it gave the attempt up: the source keeps the slot and every key, and
    its hand-over stays begun, so the take-over's claim, should one come,
    takes the slot and the keys go with it."""
    claiming = "slot-takeover-claiming"
    with cluster_rig.running(tmp_path, 0, extra_args=["--aof", "yes", "--appendfsync", "always"]) as rig:
        a = rig.add_node()
        b = rig.add_node(env=dict(os.environ, VELMOR_TEST_FAILPOINTS=claiming))
        rig.meet_all()
        rig.assign_slots([a, b])
        rig.wait_ok()
        tag = a_tag_of(range(0, 8192))
        slot = key_slot(tag)
        keys = [f"{{{tag}}}{i}" for i in range(300)]
        with a.connect() as ca:
            assert ca.call("MSET", *[w for k in keys for w in (k, "v:" + k)]) == "OK"
        with holds.releasing(b.server.dir, claiming) as releaser, releaser.paused():
            task_id = b.call("CLUSTER", "MIGRATION", "IMPORT", str(slot), str(slot)).decode()
            eventually(lambda: holds.held(b.server.dir, claiming), "the source asks for the take-over", wait=30)
            b.server.kill()
        b.restart(env=dict(os.environ))
        # Asked as the source asks, the node back with its dataset answers
        # that it cannot tell.
        assert b.call("CLUSTER", "SYNCSLOTS", "FAIL", "f" * 40, "no answer to TAKEOVER", str(slot), str(slot),
                      "FROM", a.id) == FORGOTTEN
        eventually(lambda: state(a, task_id) == "failed", "the source's migration ends", wait=30)
        assert FORGOTTEN.text[4:] in row(a, task_id)["last_error"].decode()
        assert a.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == len(keys)
        with a.connect() as ca:
            for k in keys[::29]:
                assert ca.call("GET", k) == ("v:" + k).encode(), k
        # The hand-over stays begun: a claim of the slot from now on may be
        # the take-over's, and the source lets its keys go to it rather than
        # keep them as keys nobody else holds. (Here the claim is made by hand,
        # on a copy, since the destination deleted at its start what had
        # arrived of an import it no longer has.)
        assert b.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == 0
        assert b.call("CLUSTER", "SETSLOT", str(slot), "IMPORTING", a.id) == "OK"
        assert a.call("MIGRATE", "127.0.0.1", str(b.port), "", "0", "5000", "COPY", "KEYS", *keys) == "OK"
        assert b.call("CLUSTER", "SETSLOT", str(slot), "NODE", b.id) == "OK"
        gone = f"Cluster: done with the keys of 1 slot(s) owned by another node: {len(keys)} deleted"
        eventually(lambda: gone in a.log(), "the source lets its copy go to the claim", wait=30)
        assert "Kept the keys of" not in a.log()
        with b.connect() as cb:
            for k in keys[::29]:
                assert cb.call("GET", k) == ("v:" + k).encode(), k
