"""A source killed, and started again on its files, at each step of an
atomic slot migration's hand-over: mid-copy, about to hand over, while the
destination claims the slot, once its replica heard the claim and before it
answers, and once the slot is handed over before the source deleted its
keys. Each time every write acknowledged with WAIT 1 (before, and after the
source's return) is served by the slot's owner once the views agree, every
view agrees, and the source's record of the take-over it asked for is gone."""
import os

import pytest

import cluster_shards
import holds
from acked_writes import Acknowledged, keys_in
from cluster_shards import nodes_view, owners_of
from conftest import eventually

SLOT = 1100
POINTS = [
    ("slot-copy-under-way", "source"),
    ("slot-handoff-starting", "source"),
    ("slot-takeover-claiming", "destination"),
    ("slot-takeover-answering", "destination"),
    ("slot-handed-over", "source"),
]


@pytest.mark.parametrize("point,held_on", POINTS, ids=[p for p, _ in POINTS])
def test_a_source_killed_at_each_step_of_a_hand_over_loses_no_acknowledged_write(tmp_path, point, held_on):
    at = 0 if held_on == "source" else 1
    extra = ["--aof", "yes", "--appendfsync", "always"]
    with cluster_shards.running(tmp_path, envs={at: {"VELMOR_TEST_FAILPOINTS": point}}, extra_args=extra) as shards:
        s, d = shards.masters[0], shards.masters[1]
        holder = shards.nodes[at]
        acked = Acknowledged(shards.nodes)
        # More than one batch of the copy, so that it stops mid-way.
        acked.within(keys_in(SLOT, SLOT, 300, "b"), "before", 30.0)
        with holds.releasing(holder.server.dir, point) as releaser:
            with releaser.paused():
                d.call("CLUSTER", "MIGRATION", "IMPORT", str(SLOT), str(SLOT))
                eventually(lambda: holds.held(holder.server.dir, point), f"the migration stands at {point}",
                           wait=30.0)
                s.server.kill()
                env = {k: v for k, v in s.env.items() if k != "VELMOR_TEST_FAILPOINTS"}
                s.restart(env=env)
                # Back and taking writes to its other slots, while the step
                # it died at may still be held on the destination: a write to
                # the slot that it acknowledges now must survive too.
                acked.within(keys_in(SLOT + 1, cluster_shards.RANGES[0][1], 1, "o"), "after", 30.0)
                for key in keys_in(SLOT, SLOT, 20, "d"):
                    acked.write(key, "during")
            acked.within(keys_in(SLOT, SLOT, 5, "a"), "after", 30.0)

        def agreed():
            owners = {owners_of(nodes_view(n)).get(SLOT) for n in shards.nodes}
            return len(owners) == 1 and None not in owners
        eventually(agreed, "every view gives the slot to one owner", wait=30.0)
        acked.none_lost()
        eventually(lambda: not os.path.exists(os.path.join(s.server.dir, "nodes.conf.takeovers")),
                   "the source's record of the take-over is settled", wait=30.0)
