"""The fault property of test_cluster_faults.py (its writers, its checks
after each step and at the end) over one focused schedule: a slot import's
source killed -9 at each step of its hand-over in turn (mid-copy, before the
hand-over, the take-over asked for, the claim withheld by the destination,
back from its restart holding its question, handed over), with and without
an always-synced log, and restarted on its files; every write acknowledged
before the kill and while it is back is served once the cluster settles.
A file of its own, so that it runs beside the property's other schedules."""
import pytest

import test_cluster_faults as faults


@pytest.mark.parametrize("seed", faults.SEEDS)
def test_acknowledged_writes_survive_a_source_killed_at_each_step_of_its_hand_over(tmp_path, seed):
    faults.survives(tmp_path, seed, lambda rng: faults.HAND_OVER_STEPS)
