"""A cluster of real nodes on 127.0.0.1 that find each other over the bus:
each node in its own directory, then CLUSTER MEET, slots in equal shares,
replicas, and bounded waits until every node serves.

    with cluster_rig.running(tmp_path, 4) as rig:
        rig.meet_all()
        rig.assign_slots(rig.nodes[:3])
        rig.wait_ok()

Every node is stopped when the block ends, also when it fails, and must stop
cleanly (conftest.stop_all); a node the test killed is not stopped again.

A node timeout is given as a release build's (ms): the rig runs its nodes
with that timeout times the build's slowdown (`node_timeout_for`), so that a
node that merely runs slower under a sanitizer is not failed by its peers,
nor a wait told in node timeouts cut short. `rig.node_timeout` is the timeout
the nodes run with; every start of a node goes through the rig (`add_node`,
`Node.restart`), so the scaled timeout is never bypassed.
"""
import collections
import contextlib
import threading

import resp_client
from conftest import BUS_PORT_OFFSET, eventually, free_port, scaled, start_server, stop_all

SLOTS = 16384


def node_timeout_for(release_ms):
    """The --cluster-node-timeout the build under test runs a node with whose
    release timeout is `release_ms`: the same in a release build."""
    return int(scaled(release_ms))


def info(c):
    text = c.call("CLUSTER", "INFO").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if line)


def nodes_lines(c):
    return [line for line in c.call("CLUSTER", "NODES").decode().split("\n") if line]


class Node:
    def __init__(self, server, args=(), env=None):
        self.server = server
        self.port = server.port
        self.bus_port = server.port + BUS_PORT_OFFSET
        self.args = list(args)
        self.env = env
        with server.connect() as c:
            self.id = c.call("CLUSTER", "MYID").decode()

    def restart(self, env=None, extra_args=(), log_name="server.log"):
        """A new process on the node's directory and port, with its arguments
        (and `extra_args`) and environment (or `env`), logging to `log_name`;
        the old one must have ended (a kill)."""
        self.server = start_server(self.server.dir, [*self.args, *extra_args], port=self.port,
                                   env=env if env is not None else self.env, log_name=log_name)

    def connect(self, timeout=None):
        return self.server.connect(timeout)

    def call(self, *args):
        with self.connect() as c:
            return c.call(*args)

    def info(self):
        with self.connect() as c:
            return info(c)

    def nodes(self):
        with self.connect() as c:
            return nodes_lines(c)

    def log(self):
        return self.server.log()

    def slot_ranges(self):
        """The (first, last) slot ranges this node says it owns."""
        [mine] = [line.split() for line in self.nodes() if "myself" in line.split()[2]]
        return [tuple(int(s) for s in (r.split("-") * 2)[:2]) for r in mine[8:] if not r.startswith("[")]

    def migration(self, task):
        """This node's row of a migration task."""
        [row] = self.call("CLUSTER", "MIGRATION", "STATUS", "ID", task)
        return {row[i].decode(): row[i + 1] for i in range(0, len(row), 2)}

    def imported(self, first, last):
        """Runs an import of slots `first`-`last` here to its end; the task id."""
        task = self.call("CLUSTER", "MIGRATION", "IMPORT", str(first), str(last)).decode()
        eventually(lambda: self.migration(task)["state"] != b"in_progress", "the import ends")
        return task


class Rig:
    def __init__(self, tmp_path, node_timeout, extra_args, env):
        self.tmp_path = tmp_path
        self.node_timeout = node_timeout_for(node_timeout)
        self.extra_args = list(extra_args)
        self.env = env
        self.nodes = []

    def add_node(self, extra_args=(), env=None, node_id=None, preexec=None, bind="127.0.0.1"):
        """Starts one more node (cluster mode, bound to `bind`), with `env`
        instead of the rig's when given, and with `node_id` (40 hex digits) for
        its id when given: a nodes.conf that knows only the node itself;
        `preexec` runs in the child before the binary (to set its limits)."""
        directory = self.tmp_path / f"node{len(self.nodes)}"
        directory.mkdir()
        args = ["--cluster-enabled", "--bind", bind, "--cluster-node-timeout", str(self.node_timeout),
                *self.extra_args, *extra_args]
        port = free_port()
        if node_id is not None:
            (directory / "nodes.conf").write_text(
                f"{node_id} 127.0.0.1:{port}@{port + BUS_PORT_OFFSET} myself,master - 0 0 0 connected\n"
                "vars currentEpoch 0 lastVoteEpoch 0\n")
        env = env if env is not None else self.env
        server = start_server(directory, args, port=port, env=env, preexec=preexec)
        try:
            node = Node(server, args, env)
        except Exception:
            server.stop()
            raise
        self.nodes.append(node)
        # Clients are served from before the bus listens: a MEET must wait.
        eventually(lambda: f"Cluster: Bus listener bound on {bind}:{node.bus_port}" in node.log(),
                   f"the bus of {node.port} listens")
        return node

    def meet_all(self, via=None):
        """The first node (or `via`) meets every other one."""
        via = via or self.nodes[0]
        for node in self.nodes:
            if node is not via:
                assert via.call("CLUSTER", "MEET", "127.0.0.1", str(node.port)) == "OK"

    def assign_slots(self, masters):
        """Slots 0-16383 in equal consecutive shares, the last one taking the rest."""
        share = SLOTS // len(masters)
        for i, node in enumerate(masters):
            first = i * share
            last = SLOTS - 1 if i == len(masters) - 1 else first + share - 1
            assert node.call("CLUSTER", "ADDSLOTSRANGE", str(first), str(last)) == "OK"

    def replicate(self, replica, master):
        eventually(lambda: any(line.startswith(master.id) for line in replica.nodes()),
                   f"{replica.port} knows its master {master.port}")
        assert replica.call("CLUSTER", "REPLICATE", master.id) == "OK"

    def wait_ok(self, nodes=None, known=None, wait=10.0):
        """Until every node says cluster_state:ok and knows every node."""
        nodes = nodes or self.nodes
        known = known or len(self.nodes)

        def ready():
            for node in nodes:
                i = node.info()
                if i["cluster_state"] != "ok" or int(i["cluster_known_nodes"]) != known:
                    return False
                if any("handshake" in line for line in node.nodes()):
                    return False
            return True

        eventually(ready, f"every node serves and knows {known} nodes", wait=wait)

    def stop(self):
        stop_all([node.server for node in self.nodes])


def following(replica):
    """Until `replica`'s link to its master is up."""
    eventually(lambda: "master_link_status:up" in replica.call("INFO", "replication").decode(),
               f"{replica.port} follows its master")


def at_once(given):
    """Sends every (node, words) of `given` on a connection of its own before
    reading any reply: the commands run side by side. Their replies, in
    order."""
    conns = [node.connect() for node, _ in given]
    try:
        for c, (_, words) in zip(conns, given):
            c.send(*words)
        return [c.read() for c in conns]
    finally:
        for c in conns:
            c.close()


class PortWriters:
    """Threads that loop SET on one node's port, each on a connection of its
    own, without following a redirection: `answers` counts the answers by
    their text, `acked` holds every key the node answered OK with its value.
    Writer `w`'s `n`-th key is `key_of(w, n)`; a connection that fails (the
    node is down, or closed it) is opened again."""

    def __init__(self, node, key_of, count=4):
        self.node, self.key_of = node, key_of
        self.answers = collections.Counter()
        self.acked = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(w,), daemon=True) for w in range(count)]
        for t in self.threads:
            t.start()

    def run(self, w):
        conn, n = None, 0
        while not self.stop.is_set():
            n += 1
            key, value = self.key_of(w, n), str(n)
            try:
                if conn is None:
                    conn = resp_client.Connection("127.0.0.1", self.node.port, timeout=scaled(30.0))
                reply = conn.call("SET", key, value)
            except (OSError, resp_client.ProtocolError):
                if conn is not None:
                    conn.close()
                conn = None
                self.stop.wait(0.005)
                continue
            with self.lock:
                self.answers[str(reply)] += 1
                if reply == "OK":
                    self.acked[key] = value.encode()
        if conn is not None:
            conn.close()

    def count(self, answer=None):
        """How many answers were given (that text only, when given)."""
        with self.lock:
            return self.answers[answer] if answer is not None else sum(self.answers.values())

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()


@contextlib.contextmanager
def running(tmp_path, count, node_timeout=1500, extra_args=(), env=None):
    """`count` nodes, not yet introduced to each other; `node_timeout` in a
    release build's ms (see the module's comment)."""
    rig = Rig(tmp_path, node_timeout, extra_args, env)
    try:
        for _ in range(count):
            rig.add_node()
        yield rig
    finally:
        rig.stop()
