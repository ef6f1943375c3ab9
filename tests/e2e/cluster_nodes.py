"""Cluster nodes whose topology is written by hand into their nodes.conf, for
the end-to-end tests of cluster mode without the bus."""
import contextlib

import pytest

from conftest import eventually, free_port, start_server, stop_all

CLUSTER = ["--cluster-enabled", "--cluster-bus-secret", "s"]

A_ID = "a" * 40
B_ID = "b" * 40
C_ID = "c" * 40


def info(c):
    text = c.call("CLUSTER", "INFO").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if line)


def block_nodes_conf_saves(directory):
    """Makes every nodes.conf save of the node in `directory` fail from now
    on: a directory takes the temporary name each save writes first, until
    the test removes it. A save of the node's own (the bus or the failure
    detector learning something) may hold that name just now, until it
    renames its file over nodes.conf: that save is waited out, not raced.
    The directory made, to be removed."""
    blocker = directory / "nodes.conf.tmp"

    def taken():
        try:
            blocker.mkdir()
            return True
        except FileExistsError:
            return False
    eventually(taken, "the node's own nodes.conf save ends and the temporary name is taken")
    return blocker


def write_nodes_conf(directory, me, ports, bus):
    """A: 0-8191, B: 8192-16383, C: replica of A."""
    lines = [
        f"{A_ID} 127.0.0.1:{ports['a']}@{bus['a']} master - 0 0 1 connected 0-8191",
        f"{B_ID} 127.0.0.1:{ports['b']}@{bus['b']} master - 0 0 2 connected 8192-16383",
        f"{C_ID} 127.0.0.1:{ports['c']}@{bus['c']} slave {A_ID} 0 0 1 connected",
    ]
    mine = {"a": 0, "b": 1, "c": 2}[me]
    lines[mine] = lines[mine].replace(" master ", " myself,master ").replace(" slave ", " myself,slave ")
    directory.mkdir()
    (directory / "nodes.conf").write_text("\n".join(lines) + "\nvars currentEpoch 2 lastVoteEpoch 0\n")


@contextlib.contextmanager
def hand_written_nodes(tmp_path, extra_args=(), env=None):
    """A, B and C of write_nodes_conf, started with `extra_args` and `env`,
    once each of them serves; all must stop cleanly at the end."""
    ports = {name: free_port() for name in "abc"}
    bus = {name: p + 10000 for name, p in ports.items()}
    servers = {}
    try:
        for name in "abc":
            write_nodes_conf(tmp_path / name, name, ports, bus)
            servers[name] = start_server(tmp_path / name, [*CLUSTER, *extra_args], port=ports[name], env=env)
        # A came back without a dataset while nodes.conf gives it slots and a
        # replica: it serves once C has told it that it holds nothing either.
        for srv in servers.values():
            with srv.connect() as c:
                eventually(lambda: info(c)["cluster_state"] == "ok", f"node on port {srv.port} serves")
        # A master started from its files takes writes once its peers told it
        # that it still owns its slots: then it counts its replica for WAIT.
        # Asked for none, WAIT only counts: it promises no client a replica,
        # which would make every key of A wait for one wherever it moves.
        with servers["a"].connect() as c:
            eventually(lambda: c.call("WAIT", "0", "1") == 1, "A takes writes, C following it")
        yield servers
    finally:
        stop_all(servers.values())


@pytest.fixture
def three_nodes(tmp_path):
    with hand_written_nodes(tmp_path) as servers:
        yield servers
