"""Three shards of a master and its replica each, on real nodes that find
each other over the bus with a bus secret, for the tests of failovers,
epochs and faults:

    with cluster_shards.running(tmp_path, ids) as c:
        m0, m1, m2 = c.masters      # slots 0-5460, 5461-10922, 10923-16383
        r0, r1, r2 = c.replicas     # r<i> follows m<i>
        c.stall(m2) ... c.run(m2)   # the node's bus stops, then runs again

`ids` gives the six node ids (masters first) when a test needs their order,
or is None. Every node reads its own bus control file (VELMOR_TEST_BUS_CONTROL);
`envs` adds to the environment of a node by its index, `extra_args` to the
arguments of every node.
"""
import contextlib
import os

import cluster_rig
from conftest import eventually

NODE_TIMEOUT = 2000
SECRET = ["--cluster-bus-secret", "s"]
RANGES = [(0, 5460), (5461, 10922), (10923, 16383)]


def nodes_view(node):
    """The node's view: {id: (flags, master or None, config epoch, [(first,
    last), ...])}."""
    view = {}
    for line in node.nodes():
        f = line.split()
        ranges = []
        for spec in f[8:]:
            if spec.startswith("["):
                continue
            first, _, last = spec.partition("-")
            ranges.append((int(first), int(last or first)))
        view[f[0]] = (f[2].replace("myself,", "").split(","), None if f[3] == "-" else f[3], int(f[6]), ranges)
    return view


def owners_of(view):
    """slot -> owner id in one view (unowned slots are left out)."""
    owners = {}
    for node_id, (_, _, _, ranges) in view.items():
        for first, last in ranges:
            for slot in range(first, last + 1):
                owners[slot] = node_id
    return owners


class Shards:
    def __init__(self, rig, controls):
        self.rig = rig
        self.controls = controls
        self.nodes = rig.nodes
        self.masters = rig.nodes[:3]
        self.replicas = rig.nodes[3:]

    def control(self, node):
        return self.controls[self.nodes.index(node)]

    def stall(self, node):
        """Stops the node's bus (no heartbeat leaves or is read) until run()."""
        before = node.log().count("Cluster: (test) the bus is stalled")
        self.control(node).write_text("stall\n")
        eventually(lambda: node.log().count("Cluster: (test) the bus is stalled") > before, "the bus stalls")

    def run(self, node):
        self.control(node).write_text("")

    def config_epoch(self, node):
        return nodes_view(node)[node.id][2]

    def settled_epochs(self, nodes=None):
        """Until every node gives the same current epoch and the same config
        epochs, all of them different: what a new epoch would be is the same
        everywhere."""
        nodes = nodes or self.nodes

        def same():
            epochs = {n.info()["cluster_current_epoch"] for n in nodes}
            views = [{i: v[2] for i, v in nodes_view(n).items()} for n in nodes]
            masters = [v[2] for v in nodes_view(nodes[0]).values() if "master" in v[0]]
            return len(epochs) == 1 and all(v == views[0] for v in views) and len(set(masters)) == len(masters)
        eventually(same, "every node knows the same epochs", wait=30.0)


@contextlib.contextmanager
def running(tmp_path, ids=None, envs=None, node_timeout=NODE_TIMEOUT, extra_args=()):
    envs = envs or {}
    controls = [tmp_path / f"bus-control-{i}" for i in range(6)]
    with cluster_rig.running(tmp_path, 0, node_timeout=node_timeout, extra_args=[*SECRET, *extra_args]) as rig:
        for i in range(6):
            controls[i].write_text("")
            env = dict(os.environ, VELMOR_TEST_BUS_CONTROL=str(controls[i]), **envs.get(i, {}))
            rig.add_node(env=env, node_id=ids[i] if ids else None)
        masters, replicas = rig.nodes[:3], rig.nodes[3:]
        for node, (first, last) in zip(masters, RANGES):
            assert node.call("CLUSTER", "ADDSLOTSRANGE", str(first), str(last)) == "OK"
        rig.meet_all()
        for replica, master in zip(replicas, masters):
            rig.replicate(replica, master)
        for replica, master in zip(replicas, masters):
            # Synced: a replica still loading rightly does not stand.
            eventually(lambda r=replica: "master_link_status:up" in r.call("INFO", "replication").decode(),
                       "the replica's link is up", wait=30.0)
            # The master learns the role from the replica's heartbeats.
            eventually(lambda m=master, r=replica: all(nodes_view(n).get(r.id, (None,))[:2] == (["slave"], m.id)
                                                       for n in rig.nodes),
                       "every node knows the replica", wait=30.0)
        rig.wait_ok(wait=30.0)
        yield Shards(rig, controls)
