"""Cluster mode without the bus: the node's identity in nodes.conf, the slot
table the CLUSTER commands change, and the redirections a client gets from
nodes whose topology was written by hand."""

import pytest

import resp_client
from cluster_client import ClusterClient, key_slot
from cluster_nodes import A_ID, B_ID, C_ID, CLUSTER, block_nodes_conf_saves, info
from cluster_nodes import three_nodes  # noqa: F401 (a fixture)
from conftest import START_TIMEOUT, eventually, free_port, info_field, refusal_log, start_process, start_server

Error = resp_client.Error


def test_a_fresh_node_records_its_identity_and_keeps_it_across_restarts(tmp_path):
    srv = start_server(tmp_path, CLUSTER)
    try:
        with srv.connect() as c:
            my_id = c.call("CLUSTER", "MYID").decode()
            fields = info(c)
        assert len(my_id) == 40 and all(ch in "0123456789abcdef" for ch in my_id)
        p = srv.port
        assert (tmp_path / "nodes.conf").read_text() == (
            f"{my_id} 127.0.0.1:{p}@{p + 10000} myself,master - 0 0 0 connected\n"
            "vars currentEpoch 0 lastVoteEpoch 0\n")
        assert f"Cluster: Node ID        : {my_id}" in srv.log()
        assert fields["cluster_enabled"] == "1"
        assert fields["cluster_state"] == "fail"
        assert fields["cluster_known_nodes"] == "1"
        for name in ("cluster_slots_assigned", "cluster_slots_ok", "cluster_slots_pfail", "cluster_slots_fail",
                     "cluster_size", "cluster_current_epoch", "cluster_my_epoch"):
            assert fields[name] == "0", name
    finally:
        assert srv.stop() == 0
    srv = start_server(tmp_path, CLUSTER, log_name="second.log", port=p)
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "MYID").decode() == my_id
    finally:
        assert srv.stop() == 0


def test_keyslot_follows_hash_tags(server_factory):
    srv = server_factory(*CLUSTER)
    with srv.connect() as c:
        for key, slot in [("123456789", 12739), ("{user7}.cart", 16236), ("a{}{b}", 15033), ("a{{b}}", 6215),
                          ("a{b}{c}", 3300), ("a{", 14311), ("", 0)]:
            assert c.call("CLUSTER", "KEYSLOT", key) == slot, key
            assert key_slot(key) == slot, key


def test_slots_decide_what_a_node_serves(server_factory):
    srv = server_factory(*CLUSTER)
    with srv.connect() as c:
        assert c.call("GET", "k") == Error("CLUSTERDOWN Hash slot 7629 is not served")
        assert c.call("MSET", "a", "1", "b", "2") == Error("CROSSSLOT Keys in request don't hash to the same slot")
        assert c.call("SELECT", "1") == Error("ERR SELECT is not allowed in cluster mode")
        assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
        assert info(c)["cluster_state"] == "ok"
        assert (srv_dir(srv) / "nodes.conf").read_text().split("\n")[0].endswith("connected 0-16383")
        assert c.call("SET", "k", "v") == "OK"
        assert c.call("MSET", "{t}a", "1", "{t}b", "2") == "OK"
        assert c.call("CLUSTER", "COUNTKEYSINSLOT", str(key_slot("{t}"))) == 2
        assert sorted(c.call("CLUSTER", "GETKEYSINSLOT", str(key_slot("{t}")), "10")) == [b"{t}a", b"{t}b"]

        # One slot missing: the whole cluster is down, and the missing slot
        # says so itself.
        assert c.call("CLUSTER", "DELSLOTS", "0") == "OK"
        fields = info(c)
        assert (fields["cluster_state"], fields["cluster_slots_assigned"]) == ("fail", "16383")
        assert c.call("GET", "k") == Error("CLUSTERDOWN The cluster is down")
        assert key_slot("la2") == 0
        assert c.call("GET", "la2") == Error("CLUSTERDOWN Hash slot 0 is not served")


def test_without_full_coverage_a_node_serves_the_slots_it_has(server_factory):
    srv = server_factory(*CLUSTER, "--cluster-require-full-coverage", "no")
    with srv.connect() as c:
        assert c.call("CLUSTER", "ADDSLOTSRANGE", "1", "16383") == "OK"
        assert (info(c)["cluster_state"], info(c)["cluster_slots_assigned"]) == ("ok", "16383")
        assert c.call("SET", "k", "v") == "OK"
        assert c.call("GET", "la2") == Error("CLUSTERDOWN Hash slot 0 is not served")
        assert c.call("GET", "k") == b"v"


def srv_dir(srv):
    from pathlib import Path
    return Path(srv.dir)


def test_cluster_argument_errors(server_factory):
    srv = server_factory(*CLUSTER)
    with srv.connect() as c:
        assert c.call("CLUSTER", "ADDSLOTS", "5") == "OK"
        cases = [
            (["ADDSLOTS", "5"], "ERR Slot 5 is already busy"),
            (["ADDSLOTS", "6", "6"], "ERR Slot 6 specified multiple times"),
            (["ADDSLOTS", "16384"], "ERR Invalid slot 16384, must be between 0 and 16383"),
            (["ADDSLOTS", "-1"], "ERR Invalid slot -1, must be between 0 and 16383"),
            (["ADDSLOTS", " 7"], "ERR value is not an integer or out of range"),
            (["ADDSLOTS", b"\xff"], "ERR invalid slot"),
            (["ADDSLOTSRANGE", "10", "5"], "ERR start slot number 10 is greater than end slot number 5"),
            (["ADDSLOTSRANGE", "0", "10", "5", "20"], "ERR Slot 5 is already busy"),
            (["ADDSLOTSRANGE", "0", "1", "2"], "ERR wrong number of arguments for 'cluster|addslotsrange' command"),
            (["DELSLOTSRANGE", "10", "5"], "ERR Invalid range 10-5"),
            (["DELSLOTS", "7"], "ERR Slot 7 is already unassigned"),
            (["DELSLOTS", "1", "2", "1"], "ERR Slot 1 specified multiple times"),
            (["SETSLOT", "3", "foo", "x"], "ERR Unknown SETSLOT subcommand 'FOO'"),
            (["SETSLOT", "3", "stable", "extra"], "ERR wrong number of arguments for 'cluster|setslot|stable' command"),
            (["SETSLOT", "3", "node", "xyz"], "ERR Invalid node id"),
            (["SETSLOT", "5", "migrating", "0" * 40], "ERR Unknown destination node"),
            (["GETKEYSINSLOT", "5", "-1"], "ERR Invalid slot or number of keys"),
            (["GETKEYSINSLOT", "5", "x"], "ERR value is not an integer or out of range"),
            (["MEET", "10.0.0.5", "65536"], "ERR invalid port"),
            (["MEET", "10.0.0.5", "7000", "x"], "ERR invalid cluster bus port"),
            (["RESET", "MEDIUM"], "ERR syntax: CLUSTER RESET [HARD | SOFT]"),
            (["SET-CONFIG-EPOCH", "-3"], "ERR Invalid config epoch specified: -3"),
            (["Foo"], "ERR unknown subcommand 'Foo'. Try CLUSTER HELP."),
        ]
        for args, error in cases:
            assert c.call("CLUSTER", *args) == Error(error), args
        # Nothing a refusal touched changed hands.
        assert info(c)["cluster_slots_assigned"] == "1"
        help_lines = c.call("CLUSTER", "HELP")
        assert len(help_lines) == 63 and help_lines[-1] == "    Print this help."
        assert c.call("CLUSTER", "BUMPEPOCH") == "BUMPED 1"
        assert c.call("CLUSTER", "BUMPEPOCH") == "STILL 1"


def test_without_cluster_mode_the_topology_is_empty(server):
    with server.connect() as c:
        fields = info(c)
        assert (fields["cluster_enabled"], fields["cluster_state"], fields["cluster_known_nodes"]) == ("0", "ok", "0")
        assert c.call("CLUSTER", "NODES") == b""
        assert c.call("CLUSTER", "SLOTS") == []
        assert c.call("CLUSTER", "KEYSLOT", "{user7}.cart") == 16236
        for args in (["MYID"], ["HELP"], ["ADDSLOTS", "1"], ["SLOT-STATS"]):
            assert c.call("CLUSTER", *args) == Error("ERR This instance has cluster support disabled"), args
        for cmd in ("ASKING", "READONLY", "READWRITE"):
            assert c.call(cmd) == Error("ERR This instance has cluster support disabled")
        assert c.call("CLUSTER", "FOO") == Error("ERR unknown subcommand 'FOO'. Try CLUSTER HELP.")


def test_a_nodes_conf_line_with_too_few_fields_stops_the_start(tmp_path):
    port = free_port()
    (tmp_path / "nodes.conf").write_text(
        f"{A_ID} 127.0.0.1:{port}@{port + 10000} myself,master - 0 0 0 connected\n"
        f"{B_ID} 127.0.0.1:1@10001 master - 0 0 0 connected\n"
        f"{C_ID} 127.0.0.1:2@10002 master - 0 0 connected\n")
    proc, log_path = start_process(tmp_path, ["--port", str(port), "--dir", str(tmp_path), *CLUSTER])
    assert proc.wait(START_TIMEOUT) == 1
    log = refusal_log(open(log_path, encoding="utf-8", errors="replace").read())
    assert ("nodes.conf line 3: expected >=8 fields, got 7. Refusing to start with a new identity; "
            "repair or remove the file") in log


def block_the_temporary_file(directory):
    # The save cannot even open nodes.conf.tmp.
    block_nodes_conf_saves(directory)


def unblock_the_temporary_file(directory):
    (directory / "nodes.conf.tmp").rmdir()


def block_the_replacement(directory):
    # The new file is written, but cannot be renamed over nodes.conf.
    (directory / "nodes.conf").unlink()
    (directory / "nodes.conf").mkdir()
    (directory / "nodes.conf" / "kept").write_text("")


def unblock_the_replacement(directory):
    (directory / "nodes.conf" / "kept").unlink()
    (directory / "nodes.conf").rmdir()


def saved_or(name, verb="persisted in memory"):
    return f"ERR {name} {verb} but disk save failed: "


# Each step changes the topology, so that every save is tried (an unchanged
# one would not be written again); each failure is reported, and the change
# stays in memory: the slots assigned after each step.
FAILED_SAVES = [
    (["BUMPEPOCH"], saved_or("BUMPEPOCH"), 0),
    (["ADDSLOTS", "1", "2", "3"], saved_or("ADDSLOTS"), 3),
    (["ADDSLOTSRANGE", "4", "6"], saved_or("ADDSLOTSRANGE"), 6),
    (["DELSLOTS", "1"], saved_or("DELSLOTS"), 5),
    (["DELSLOTSRANGE", "2", "2"], saved_or("DELSLOTSRANGE"), 4),
    (["SETSLOT", "3", "NODE", "<me>"], saved_or("SETSLOT"), 4),
    (["SETSLOT", "4", "STABLE"], saved_or("SETSLOT"), 4),
    (["SAVECONFIG"], "ERR ", 4),
    (["FLUSHSLOTS"], saved_or("FLUSHSLOTS"), 0),
    (["ADDSLOTS", "7"], saved_or("ADDSLOTS"), 1),
    (["RESET"], saved_or("RESET", "applied in memory"), 0),
    (["RESET", "HARD"], saved_or("RESET", "applied in memory"), 0),
    (["SET-CONFIG-EPOCH", "9"], saved_or("SET-CONFIG-EPOCH"), 0),
]


# Before any change, SAVECONFIG is OK while nodes.conf holds the topology; a
# directory in its place holds none.
@pytest.mark.parametrize("block, unblock, unchanged", [
    (block_the_temporary_file, unblock_the_temporary_file, "OK"),
    (block_the_replacement, unblock_the_replacement, None),
])
def test_a_failed_nodes_conf_save_is_reported_and_the_change_stays(server_factory, block, unblock, unchanged):
    srv = server_factory(*CLUSTER)
    directory = srv_dir(srv)
    block(directory)
    with srv.connect() as c:
        reply = c.call("CLUSTER", "SAVECONFIG")
        if unchanged:
            assert reply == unchanged
        else:
            assert isinstance(reply, Error) and reply.text.startswith("ERR "), reply
        for args, error, assigned in FAILED_SAVES:
            args = [c.call("CLUSTER", "MYID").decode() if a == "<me>" else a for a in args]
            reply = c.call("CLUSTER", *args)
            assert isinstance(reply, Error) and reply.text.startswith(error), (args, reply)
            assert info(c)["cluster_slots_assigned"] == str(assigned), args
        assert info(c)["cluster_my_epoch"] == "9"
        unblock(directory)
        assert c.call("CLUSTER", "SAVECONFIG") == "OK"
        my_id = c.call("CLUSTER", "MYID").decode()
    assert (directory / "nodes.conf").read_text().startswith(f"{my_id} 127.0.0.1:{srv.port}@{srv.port + 10000} "
                                                             "myself,master - 0 0 9 connected\n")


# A change that undoes a failed one still meets the failure: the topology is
# back to what nodes.conf holds, but the node's saves still fail, and OK would
# tell the operator the trouble is over.
def test_a_change_undoing_a_failed_save_still_reports_the_failure(server_factory):
    srv = server_factory(*CLUSTER)
    directory = srv_dir(srv)
    block_the_temporary_file(directory)
    with srv.connect() as c:
        for args in (["ADDSLOTS", "100"], ["DELSLOTS", "100"], ["SAVECONFIG"]):
            reply = c.call("CLUSTER", *args)
            want = "ERR " if args == ["SAVECONFIG"] else saved_or(args[0])
            assert isinstance(reply, Error) and reply.text.startswith(want), (args, reply)
        unblock_the_temporary_file(directory)
        assert c.call("CLUSTER", "SAVECONFIG") == "OK"
        assert info(c)["cluster_slots_assigned"] == "0"


@pytest.mark.parametrize("master_address, line", [
    ("127.0.0.1:1@0 master", f"Cluster: Restored replica role of master {A_ID} → restarting replication client"),
    (":0@0 master,noaddr",
     f"Cluster: Recorded master {A_ID} has no known address yet — waiting for gossip before replicating"),
])
def test_a_replica_restarted_from_nodes_conf_says_whom_it_follows(tmp_path, master_address, line):
    port = free_port()
    (tmp_path / "nodes.conf").write_text(
        f"{C_ID} 127.0.0.1:{port}@{port + 10000} myself,slave {A_ID} 0 0 1 connected\n"
        f"{A_ID} {master_address} - 0 0 1 connected 0-16383\n"
        "vars currentEpoch 1 lastVoteEpoch 0\n")
    srv = start_server(tmp_path, CLUSTER, port=port)
    try:
        assert line in srv.log()
        with srv.connect() as c:
            assert info_field(c, "replication", "role") == "slave"
    finally:
        assert srv.stop() == 0


def test_nodes_redirect_to_the_owner_of_a_slot(three_nodes):
    a, b, c = three_nodes["a"], three_nodes["b"], three_nodes["c"]
    assert key_slot("axh") == 5
    with a.connect() as ca, b.connect() as cb, c.connect() as cc:
        assert ca.call("GET", "{user7}.cart") == Error(f"MOVED 16236 127.0.0.1:{b.port}")
        assert cb.call("GET", "axh") == Error(f"MOVED 5 127.0.0.1:{a.port}")
        assert ca.call("SET", "{axh}1", "v") == "OK"

        assert ca.call("CLUSTER", "SETSLOT", "5", "MIGRATING", B_ID) == "OK"
        assert cb.call("CLUSTER", "SETSLOT", "5", "IMPORTING", A_ID) == "OK"
        assert ca.call("GET", "axh") == Error(f"ASK 5 127.0.0.1:{b.port}")
        assert ca.call("GET", "{axh}1") == b"v"
        assert ca.call("MGET", "{axh}1", "{axh}2") == Error("TRYAGAIN Multiple keys request during rehashing of slot")
        assert cb.call("GET", "axh") == Error(f"MOVED 5 127.0.0.1:{a.port}")
        # ASKING lets exactly one command through.
        assert cb.call("ASKING") == "OK"
        assert cb.call("GET", "axh") is None
        assert cb.call("GET", "axh") == Error(f"MOVED 5 127.0.0.1:{a.port}")

        # A transaction whose keys live in two of A's slots is refused whole.
        assert ca.call("MULTI") == "OK"
        first, second = [k for k in (f"t{i}" for i in range(100)) if 5 != key_slot(k) < 8192][:2]
        assert key_slot(first) != key_slot(second)
        assert ca.call("SET", first, "1") == "QUEUED"
        assert ca.call("SET", second, "2") == "QUEUED"
        assert ca.call("EXEC") == Error("CROSSSLOT Keys in request don't hash to the same slot")

        # The replica serves its master's slots to READONLY clients, and
        # sends writes to the master.
        eventually(lambda: cc.call("READONLY") == "OK" and cc.call("GET", "{axh}1") == b"v",
                   "the replica holds the master's key")
        assert cc.call("SET", "{axh}1", "w") == Error(f"MOVED 5 127.0.0.1:{a.port}")


def test_a_cluster_client_writes_and_reads_through_redirections(three_nodes):
    a = three_nodes["a"]
    with ClusterClient("127.0.0.1", a.port) as cluster:
        for i in range(1000):
            assert cluster.call("SET", f"key:{i}", str(i)) == "OK"
        for i in range(1000):
            assert cluster.call("GET", f"key:{i}") == str(i).encode()
    with a.connect() as ca, three_nodes["b"].connect() as cb:
        assert ca.call("DBSIZE") + cb.call("DBSIZE") == 1000
        assert ca.call("DBSIZE") > 0 and cb.call("DBSIZE") > 0


def test_a_hard_reset_gives_a_new_identity_and_its_emptying_survives_a_crash(tmp_path):
    srv = start_server(tmp_path, [*CLUSTER, "--aof"])
    try:
        with srv.connect() as c:
            old_id = c.call("CLUSTER", "MYID").decode()
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
            assert c.call("CLUSTER", "BUMPEPOCH") == "BUMPED 1"
            assert c.call("SET", "k", "v") == "OK"
            # A soft reset keeps a master's keys, so it is refused.
            assert c.call("CLUSTER", "RESET") == Error(
                "ERR CLUSTER RESET can't be called with master nodes containing keys")
            assert c.call("CLUSTER", "RESET", "HARD") == "OK"
            new_id = c.call("CLUSTER", "MYID").decode()
            assert new_id != old_id and len(new_id) == 40
            fields = info(c)
            assert (fields["cluster_current_epoch"], fields["cluster_slots_assigned"]) == ("0", "0")
            assert c.call("DBSIZE") == 0
        assert f"Cluster: Hard reset performed \u2014 new node ID {new_id}" in srv.log()
        assert (tmp_path / "nodes.conf").read_text().startswith(f"{new_id} ")

        def logged():
            return any(b"FLUSHALL" in f.read_bytes() for f in tmp_path.rglob("*") if f.is_file() and "aof" in f.name)
        eventually(logged, "the emptying reaches the log")
    finally:
        srv.kill()
    srv = start_server(tmp_path, [*CLUSTER, "--aof"], log_name="second.log", port=srv.port)
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "MYID").decode() == new_id
            assert c.call("DBSIZE") == 0
    finally:
        assert srv.stop() == 0
