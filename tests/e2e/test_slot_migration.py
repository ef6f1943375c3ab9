"""Atomic slot migration between two masters whose topology is written into
nodes.conf by hand (no bus runs): CLUSTER MIGRATION IMPORT on the importing
node, the SYNCSLOTS exchange the two nodes hold on their client ports, the
take-over at a new epoch, and the deletion of keys of slots a node no longer
owns."""
import contextlib
import os
import re
import threading

import pytest

import holds
import resp_client
from cluster_client import ClusterClient, key_slot
from cluster_nodes import A_ID, B_ID, CLUSTER, block_nodes_conf_saves, info
from conftest import a_free_worker, eventually, free_port, start_server, stop_all
from node_proof import as_node, not_a_node, prove

Error = resp_client.Error
ID_RE = re.compile(rb"^[0-9a-f]{40}$")


def keys_in(slots, count, prefix="k"):
    """`count` keys whose slots lie in `slots`, in a fixed order."""
    out = []
    i = 0
    while len(out) < count:
        k = f"{prefix}{i}"
        if key_slot(k) in slots:
            out.append(k)
        i += 1
    return out


def write_conf(directory, me, ports, a_slots="0-8191", b_slots="8192-16383"):
    lines = {
        "a": f"{A_ID} 127.0.0.1:{ports['a']}@{ports['a'] + 10000} master - 0 0 1 connected {a_slots}".rstrip(),
        "b": f"{B_ID} 127.0.0.1:{ports['b']}@{ports['b'] + 10000} master - 0 0 2 connected {b_slots}".rstrip(),
    }
    lines[me] = lines[me].replace(" master ", " myself,master ")
    directory.mkdir(exist_ok=True)
    (directory / "nodes.conf").write_text(lines["a"] + "\n" + lines["b"] + "\nvars currentEpoch 2 lastVoteEpoch 0\n")


@contextlib.contextmanager
def two_masters(tmp_path, env_a=None, env_b=None):
    """A owns 0-8191, B 8192-16383; both serve; both must stop cleanly at the end."""
    ports = {"a": free_port(), "b": free_port()}
    servers = {}
    try:
        for name, env in (("a", env_a), ("b", env_b)):
            write_conf(tmp_path / name, name, ports)
            full_env = {**os.environ, **env} if env else None
            servers[name] = start_server(tmp_path / name, CLUSTER, port=ports[name], env=full_env)
            with servers[name].connect() as c:
                eventually(lambda: info(c)["cluster_state"] == "ok", f"node {name} serves")
        yield servers["a"], servers["b"]
    finally:
        stop_all(servers.values())


def status(c, task_id):
    rows = c.call("CLUSTER", "MIGRATION", "STATUS", "ID", task_id)
    assert len(rows) == 1, rows
    row = rows[0]
    return {row[i].decode(): row[i + 1] for i in range(0, len(row), 2)}


def state_of(c, task_id):
    return status(c, task_id)["state"].decode()


def test_import_moves_the_slots_keys_and_writes_made_meanwhile(tmp_path):
    # The source waits before its hand-over, so the import is seen running.
    with two_masters(tmp_path, env_a={"VELMOR_TEST_HANDOFF_DELAY_MS": "3000"}) as (a, b):
        moving = keys_in(range(0, 100), 300)
        staying = keys_in(range(100, 8192), 50, prefix="s")
        with a.connect() as ca:
            for k in moving + staying:
                assert ca.call("SET", k, "v:" + k) == "OK"
            assert ca.call("PEXPIRE", moving[0], "600000") == 1
            deadline = ca.call("PEXPIRETIME", moving[0])
            listed = keys_in(range(0, 100), 1, prefix="list")[0]
            assert ca.call("RPUSH", listed, "x", "y") == 2
            # Two series joined by a compaction rule keep it.
            tag = "{" + keys_in(range(0, 100), 1, prefix="ts")[0] + "}"
            for series in (tag + "src", tag + "dst"):
                assert ca.call("TS.CREATE", series) == "OK"
            assert ca.call("TS.CREATERULE", tag + "src", tag + "dst", "AGGREGATION", "avg", "10") == "OK"
            assert ca.call("TS.ADD", tag + "src", "5", "1.5") == 5

        with b.connect() as cb:
            assert cb.call("ACL", "SETUSER", "narrow", "on", "nopass", "+@all", "~allowed*") == "OK"
            task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "0", "99")
            assert ID_RE.match(task_id), task_id
            task_id = task_id.decode()

        # Writes through a cluster-aware client during the move all land.
        rewritten = moving[10:]
        written = []
        stop = threading.Event()
        errors = []

        def writer():
            try:
                with ClusterClient("127.0.0.1", a.port) as cc:
                    n = 0
                    while not stop.is_set():
                        k = rewritten[n % len(rewritten)]
                        value = f"w{n}"
                        assert cc.call("SET", k, value) == "OK"
                        written.append((k, value))
                        n += 1
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        t = threading.Thread(target=writer)
        t.start()
        try:
            with b.connect() as cb:
                eventually(lambda: state_of(cb, task_id) == "in_progress" and status(cb, task_id)["start_time"] > 0,
                           "the import's first attempt began")
            # A connection opened after the attempt began may apply writes.
            with b.connect() as cb:
                assert cb.call("CLUSTER", "MIGRATION", "IMPORT", "50", "150") == Error(
                    "ERR a migration of some of these slots is already in progress")
                inside = moving[2]
                for command, answer in [
                    (["GET", inside], Error("ERR only writes can be applied to an importing slot")),
                    (["SET", inside], Error("ERR wrong number of arguments for 'set' command")),
                    (["FLUSHDB"], Error("ERR the command's keys are not in the importing slots")),
                    (["MSET", inside, "1", staying[0], "2"],
                     Error("ERR the command's keys are not in the importing slots")),
                ]:
                    assert cb.call("CLUSTER", "SYNCSLOTS", "APPLY", task_id, *command) == answer, command
                # A schema is a list of search schema commands, each after its word
                # count, handed over on a connection that proved it is the source's.
                prove(cb, A_ID, B_ID, "s")
                for items, answer in [
                    (["0"], Error("ERR syntax error")),
                    (["4", "FT.DICTADD", "d", "x"], Error("ERR syntax error")),
                    (["3", "FT.DICTADD", "d", "x", "3", "SET", inside, "v"],
                     Error("ERR schema item 2 is not FT.CREATE, FT.SYNUPDATE, FT.ALIASADD or FT.DICTADD with its words")),
                ]:
                    assert cb.call("CLUSTER", "SYNCSLOTS", "SCHEMA", task_id, *items) == answer, items
                assert cb.call("FT.DICTDUMP", "d") == []
                assert cb.call("AUTH", "narrow", "x") == "OK"
                denied = cb.call("CLUSTER", "SYNCSLOTS", "APPLY", task_id, "SET", inside, "forged")
                assert isinstance(denied, Error) and denied.text.startswith("NOPERM"), denied
            with b.connect() as cb:
                eventually(lambda: state_of(cb, task_id) == "completed", "the import completes", wait=30)
        finally:
            stop.set()
            t.join()
        assert not errors, errors
        assert written, "the writer wrote nothing"

        expected = {k: ("v:" + k).encode() for k in moving}
        for k, v in written:
            expected[k] = v.encode()
        with b.connect() as cb:
            for k, v in expected.items():
                assert cb.call("GET", k) == v, k
            assert cb.call("PEXPIRETIME", moving[0]) == deadline
            assert cb.call("LRANGE", listed, "0", "-1") == [b"x", b"y"]
            src = cb.call("TS.INFO", tag + "src")
            assert [rule[0] for rule in src[src.index(b"rules") + 1]] == [(tag + "dst").encode()]
            dst = cb.call("TS.INFO", tag + "dst")
            assert dst[dst.index(b"sourceKey") + 1] == (tag + "src").encode()
            assert len(cb.call("TS.RANGE", tag + "src", "-", "+")) == 1
            assert cb.call("CLUSTER", "COUNTKEYSINSLOT", str(key_slot(staying[0]))) == 0
            row = status(cb, task_id)
            assert (row["operation"], row["source"], row["dest"], row["slots"]) == (
                b"import", A_ID.encode(), B_ID.encode(), b"0-99")
            assert len(cb.call("CLUSTER", "MIGRATION", "STATUS")[0]) == 26
            assert cb.call("HELLO", "3")
            rows = cb.call("CLUSTER", "MIGRATION", "STATUS", "ALL")
            assert isinstance(rows[0], dict) and len(rows[0]) == 13
            assert rows[0][b"state"] == b"completed"
        # The record of the imports under way is rewritten once the import
        # shows its end, a moment later.
        eventually(lambda: not (tmp_path / "b" / "nodes.conf.imports").exists(), "the import's record goes")

        # The source logs once it has handed the slots over and deleted their keys.
        eventually(lambda: re.search(rf"Cluster: Slots 0-99 migrated to {B_ID} \(writes paused \d+ ms\)", a.log()),
                   "the source logs the migration")
        with a.connect() as ca:
            for k in moving:
                reply = ca.call("GET", k)
                assert reply == Error(f"MOVED {key_slot(k)} 127.0.0.1:{b.port}"), reply
            assert ca.call("DBSIZE") == len(staying)
            row = status(ca, task_id)
            assert (row["operation"], row["state"]) == (b"migrate", b"completed")
            assert row["write_pause_ms"] >= row["capture_pause_ms"]
        assert re.search(rf"Cluster: Slots 0-99 imported from {A_ID} \(taken over in \d+ ms\)", b.log())
        assert re.search(r"Cluster: handover of slots 0-99: writes paused \d+ ms \(in-flight writes \d+,          "
                         r"last of the stream \d+, the destination's takeover \d+\)", a.log())


def test_a_takeover_that_cannot_save_leaves_the_slots_with_the_source(tmp_path):
    with two_masters(tmp_path) as (a, b):
        keys = keys_in(range(0, 10), 20)
        with a.connect() as ca:
            for k in keys:
                assert ca.call("SET", k, "1") == "OK"
        block_nodes_conf_saves(tmp_path / "b")
        with b.connect() as cb:
            task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "0", "9").decode()
            eventually(lambda: "Cluster: Could not save the cluster config while taking over slots 0-9 (" in b.log(),
                       "the destination cannot save its claim")
            assert re.search(rf"Cluster: Could not save the cluster config while taking over slots 0-9 \(.+\); "
                             rf"leaving them with {A_ID}", b.log())
            eventually(lambda: "Cluster: Migration of slots 0-9 did not complete: " in a.log(),
                       "the source gives the attempt up")
            with a.connect() as ca:
                for k in keys:
                    assert ca.call("GET", k) == b"1"
            assert cb.call("CLUSTER", "MIGRATION", "CANCEL", "ID", task_id) == 1
            eventually(lambda: state_of(cb, task_id) == "canceled", "the import ends once canceled")
            assert cb.call("CLUSTER", "COUNTKEYSINSLOT", str(key_slot(keys[0]))) == 0
        (tmp_path / "b" / "nodes.conf.tmp").rmdir()
        eventually(lambda: not (tmp_path / "b" / "nodes.conf.imports").exists(), "the import's record goes")


def test_a_cancel_that_comes_while_the_slots_are_taken_over_leaves_the_take_over_to_decide(tmp_path):
    # B's take-over holds while it writes its claim to nodes.conf; the cancel
    # that comes meanwhile must not delete what arrived under it.
    point = "nodes-conf-saving"
    with holds.releasing(tmp_path / "b", point) as releaser, \
            two_masters(tmp_path, env_b={"VELMOR_TEST_FAILPOINTS": point}) as (a, b):
        keys = keys_in(range(0, 10), 20)
        with a.connect() as ca:
            for k in keys:
                assert ca.call("SET", k, "1") == "OK"
        with releaser.paused():
            with b.connect() as cb:
                task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "0", "9").decode()
            eventually(lambda: holds.held(tmp_path / "b", point), "the take-over writes its claim")
            # The held take-over stops its worker: ask on another one.
            with a_free_worker(b) as cb:
                assert cb.call("CLUSTER", "MIGRATION", "CANCEL", "ID", task_id) == 1
                waits = "Cluster: Cancel of the import of slots 0-9 waits for the take-over under way, which decides"
                eventually(lambda: waits in b.log() or state_of(cb, task_id) != "in_progress",
                           "the import thread sees the cancel")
                assert waits in b.log()
        with b.connect() as cb:
            eventually(lambda: state_of(cb, task_id) == "completed", "the take-over completes the import")
            for k in keys:
                assert cb.call("GET", k) == b"1"
        with a.connect() as ca:
            eventually(lambda: state_of(ca, task_id) == "completed", "the source hands the slots over")
            assert ca.call("DBSIZE") == 0


def test_a_restart_deletes_what_had_arrived_of_an_unfinished_import(tmp_path):
    port = free_port()
    ports = {"a": port, "b": 1}
    lost = keys_in({9000}, 200)
    kept = keys_in(range(0, 8192), 30, prefix="own")
    # First A owns every slot and writes keys of slot 9000 too.
    write_conf(tmp_path / "a", "a", ports, a_slots="0-16383", b_slots="")
    srv = start_server(tmp_path / "a", CLUSTER, port=port)
    try:
        with srv.connect() as c:
            for k in lost + kept:
                assert c.call("SET", k, "1") == "OK"
            assert c.call("SAVE") == "OK"
    finally:
        assert srv.stop() == 0
    # Then it stops while it imports slot 9000 back from B, which owns it.
    write_conf(tmp_path / "a", "a", ports)
    (tmp_path / "a" / "nodes.conf.imports").write_text("f" * 40 + " 9000-9000\n")
    env = {**os.environ, "VELMOR_TEST_FAILPOINTS": "slot-keys-deleting"}
    srv = start_server(tmp_path / "a", CLUSTER, log_name="second.log", port=port, env=env)
    marker = tmp_path / "a" / "failpoint.slot-keys-deleting.1"
    try:
        assert ("Cluster: 1 slot(s) were being imported when this node stopped; deleting what had arrived of them"
                in srv.log())
        assert not (tmp_path / "a" / "nodes.conf.imports").exists()
        eventually(marker.exists, "the deletion holds after its first batch")
        with srv.connect() as c:
            assert c.call("MULTI") == "OK"
            assert c.call("CLUSTER", "SETSLOT", "9000", "NODE", A_ID) == "QUEUED"
            assert c.call("EXEC") == [Error(
                "TRYAGAIN the keys this node had of slot 9000 are still being deleted; send SETSLOT NODE again "
                "outside a transaction, or once they are")]
            marker.unlink()
            eventually(lambda: "Cluster: done with the keys of 1 slot(s) owned by another node: 200 deleted"
                       in srv.log(), "the deletion ends")
            assert c.call("DBSIZE") == len(kept)
            assert c.call("CLUSTER", "SETSLOT", "9000", "NODE", A_ID) == "OK"
    finally:
        if marker.exists():
            marker.unlink()
        assert srv.stop() == 0


def test_taking_a_slot_back_answers_once_the_deletion_of_its_old_keys_is_synced_to_the_log(tmp_path):
    # A node takes back a slot whose old keys it is still deleting: it deletes
    # the rest first, and answers once those deletions are in the log. Killed
    # the moment it answers, it comes back owning the slot without them.
    port = free_port()
    ports = {"a": port, "b": 1}
    args = [*CLUSTER, "--aof", "--appendfsync", "always"]
    lost = keys_in({9000}, 200)
    kept = keys_in(range(0, 8192), 30, prefix="own")
    write_conf(tmp_path / "a", "a", ports, a_slots="0-16383", b_slots="")
    srv = start_server(tmp_path / "a", args, port=port)
    try:
        with srv.connect() as c:
            for k in lost + kept:
                assert c.call("SET", k, "1") == "OK"
    finally:
        assert srv.stop() == 0
    # It stopped while importing slot 9000, which B owns: what had arrived goes.
    write_conf(tmp_path / "a", "a", ports)
    (tmp_path / "a" / "nodes.conf.imports").write_text("f" * 40 + " 9000-9000\n")
    env = {**os.environ, "VELMOR_TEST_FAILPOINTS": "slot-keys-deleting"}
    srv = start_server(tmp_path / "a", args, log_name="second.log", port=port, env=env)
    marker = tmp_path / "a" / "failpoint.slot-keys-deleting.1"
    try:
        eventually(marker.exists, "the deletion holds after its first batch")
        with srv.connect() as c:
            assert c.call("CLUSTER", "SETSLOT", "9000", "NODE", A_ID) == "OK"
    finally:
        srv.kill()
    srv = start_server(tmp_path / "a", args, log_name="third.log", port=port)
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "COUNTKEYSINSLOT", "9000") == 0
            assert c.call("DBSIZE") == len(kept)
    finally:
        assert srv.stop() == 0


def test_a_transaction_watching_a_key_the_hand_over_deletes_does_not_go_through(tmp_path):
    # The source deletes the slot's keys as a client's DEL would; a watch on a
    # key it keeps is not broken.
    with two_masters(tmp_path) as (a, b):
        moving = keys_in({7}, 2)
        staying = keys_in(range(100, 8192), 1, prefix="s")
        with a.connect() as gone, a.connect() as kept:
            for k in moving + staying:
                assert gone.call("SET", k, "v") == "OK"
            assert gone.call("WATCH", moving[0]) == "OK"
            assert kept.call("WATCH", staying[0]) == "OK"
            with b.connect() as cb:
                task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "7", "7").decode()
                eventually(lambda: state_of(cb, task_id) == "completed", "the import completes", wait=30)
            eventually(lambda: gone.call("CLUSTER", "COUNTKEYSINSLOT", "7") == 0, "the source deletes the slot's keys")
            for c, answer in ((gone, None), (kept, ["PONG"])):
                assert c.call("MULTI") == "OK"
                assert c.call("PING") == "QUEUED"
                assert c.call("EXEC") == answer


def test_migration_commands_refuse_bad_requests(tmp_path):
    with two_masters(tmp_path) as (a, b):
        with b.connect() as c:
            unknown = "e" * 40
            for command, answer in [
                (["MIGRATION"], Error("ERR wrong number of arguments for 'cluster|migration' command")),
                (["MIGRATION", "status"], []),
                (["MIGRATION", "STATUS", "ID", unknown], []),
                (["MIGRATION", "STATUS", "ID"], Error("ERR syntax error")),
                (["MIGRATION", "STATUS", "ALL", "extra"], Error("ERR syntax error")),
                (["MIGRATION", "CANCEL"], Error("ERR syntax error")),
                (["MIGRATION", "CANCEL", "ALL"], 0),
                (["MIGRATION", "move"], Error("ERR unknown CLUSTER MIGRATION subcommand 'MOVE'")),
                (["MIGRATION", "IMPORT"], Error("ERR slot ranges are given as pairs: start-slot end-slot")),
                (["MIGRATION", "IMPORT", "10", "5"], Error("ERR start slot 10 is greater than end slot 5")),
                (["MIGRATION", "IMPORT", "0", "16384"], Error("ERR Invalid or out of range slot")),
                (["MIGRATION", "IMPORT", "0", "10", "10", "20"], Error("ERR slot ranges overlap")),
                (["MIGRATION", "IMPORT", "9000", "9001"], Error("ERR I already own slot 9000")),
                (["MIGRATION", "IMPORT", "8000", "8200"],
                 Error("ERR I already own slot 8192")),
                (["SYNCSLOTS", "x"], Error("ERR wrong number of arguments for 'cluster|syncslots' command")),
                (["SYNCSLOTS", "nope", unknown], Error("ERR unknown CLUSTER SYNCSLOTS subcommand 'NOPE'")),
                (["SYNCSLOTS", "apply", unknown], Error("ERR syntax error")),
                (["SYNCSLOTS", "APPLY", unknown, "SET", "k", "v"], Error("ERR no such import in progress")),
                (["SYNCSLOTS", "TAKEOVER", unknown], Error("ERR no such import in progress")),
                # Only the source's own connection hands a schema over.
                (["SYNCSLOTS", "SCHEMA", unknown, "3", "FT.DICTADD", "d", "x"],
                 Error(not_a_node("CLUSTER SYNCSLOTS SCHEMA"))),
                (["SYNCSLOTS", "REPLICAS", unknown, "1", "a" * 40], Error("ERR no such import in progress")),
                (["SYNCSLOTS", "REPLICAS", unknown, "-1", "a" * 40], Error("ERR syntax error")),
                (["SYNCSLOTS", "REPLICAS", unknown, "1"], Error("ERR syntax error")),
                (["SYNCSLOTS", "FAIL", unknown], "OK"),
                (["SYNCSLOTS", "FAIL", unknown, "why", "9000", "9000"], Error("ERR the slots have been taken over")),
                (["SYNCSLOTS", "FAIL", unknown, "why", "1", "2", "FROM", "zz"], Error("ERR Invalid node id")),
                (["SYNCSLOTS", "FAIL", unknown, "why", "1"],
                 Error("ERR slot ranges are given as pairs: start-slot end-slot")),
                (["SYNCSLOTS", "CANCEL", unknown], "OK"),
                (["SYNCSLOTS", "START", unknown, A_ID, "1"], Error("ERR syntax error")),
                (["SYNCSLOTS", "START", unknown, "xyz", "1", "2"], Error("ERR Invalid node id")),
                (["SYNCSLOTS", "START", unknown, A_ID, "1", "2"], Error("ERR I am not the owner of slot 1")),
                (["SYNCSLOTS", "START", unknown, A_ID, "1", "2", "TOKEN", "a" * 40],
                 Error("ERR I am not the owner of slot 1")),
                (["SYNCSLOTS", "START", unknown, A_ID, "1", "2", "token", "zz"], Error("ERR Invalid takeover token")),
                (["SYNCSLOTS", "START", unknown, B_ID, "9000", "9000"], Error("ERR cannot migrate slots to myself")),
                (["SYNCSLOTS", "START", unknown, "f" * 40, "9000", "9000"], Error("ERR unknown destination node")),
            ]:
                assert c.call("CLUSTER", *command) == answer, command
            assert c.call("CLUSTER", "MIGRATION", "STATUS") == []
            prove(c, A_ID, B_ID, "s")
            assert c.call("CLUSTER", "SYNCSLOTS", "SCHEMA", unknown, "3", "FT.DICTADD", "d", "x") == Error(
                "ERR no such import in progress")


def test_an_attempt_given_up_is_retried_and_older_connections_are_refused(tmp_path):
    # The source's first attempt waits before its hand-over, long enough for
    # the destination to be told to give that attempt up even on a loaded
    # machine.
    with two_masters(tmp_path, env_a={"VELMOR_TEST_HANDOFF_DELAY_MS": "6000"}) as (a, b):
        keys = keys_in(range(0, 10), 20)
        with a.connect() as ca:
            for k in keys:
                assert ca.call("SET", k, "1") == "OK"
        early = b.connect()  # accepted before the attempt began
        try:
            # A reply shows the node has accepted the connection, not only
            # the kernel.
            assert early.call("PING") == "PONG"
            with b.connect() as cb:
                task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "0", "9").decode()
                eventually(lambda: status(cb, task_id)["start_time"] > 0, "the first attempt began")
            with b.connect() as late:
                assert early.call("CLUSTER", "SYNCSLOTS", "TAKEOVER", task_id) == Error(
                    "ERR this takeover belongs to an earlier attempt")
                assert early.call("CLUSTER", "SYNCSLOTS", "APPLY", task_id, "SET", keys[0], "2") == Error(
                    "ERR no such import in progress")
                stranger = "c" * 40
                # Without the attempt's token nobody ends the import by
                # asking for more replicas than this node has.
                assert late.call("CLUSTER", "SYNCSLOTS", "REPLICAS", task_id, "1", stranger) == Error(
                    "ERR only the source of the current attempt can say how many replicas must hold the slots' keys, "
                    "with the token it was given at START")
                assert late.call("CLUSTER", "SYNCSLOTS", "FAIL", task_id, "why", "0", "9", "FROM", stranger) == Error(
                    f"ERR {stranger} is not the source of this import's current attempt")
                assert late.call("CLUSTER", "SYNCSLOTS", "FAIL", task_id, "given up") == "OK"
                assert late.call("CLUSTER", "SYNCSLOTS", "TAKEOVER", task_id) == Error(
                    "ERR the source has given this attempt up")
                eventually(lambda: status(late, task_id)["retries"] >= 1, "the attempt given up counts a retry")
                eventually(lambda: state_of(late, task_id) == "completed", "a later attempt completes", wait=30)
                for k in keys:
                    assert late.call("GET", k) == b"1"
        finally:
            early.close()
        assert re.search(r"Cluster: Migration of slots 0-9 did not complete: ", a.log())
        with a.connect() as ca:
            eventually(lambda: ca.call("DBSIZE") == 0, "the source deletes the keys it handed over")


def test_the_destination_is_given_the_sources_index_definitions(tmp_path):
    with two_masters(tmp_path) as (a, b):
        keys = keys_in(range(0, 10), 20, prefix="doc:")
        # As a forwarded schema command (on a connection that proved it is
        # B's, named as a spreading master's), so A keeps the index to itself.
        with as_node(a, B_ID, "s", "velmor-cluster-ddl", verifier=A_ID) as ca:
            assert ca.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:",
                           "SCHEMA", "t", "TEXT", "n", "NUMERIC") == "OK"
            for k in keys:
                assert ca.call("HSET", k, "t", "hello", "n", "1") == 2
        with b.connect() as cb:
            assert cb.call("FT._LIST") == []
            task_id = cb.call("CLUSTER", "MIGRATION", "IMPORT", "0", "9").decode()
            eventually(lambda: state_of(cb, task_id) == "completed", "the import completes")
            assert cb.call("FT._LIST") == [b"idx"]
            fields = cb.call("FT.INFO", "idx")
            got = {fields[i].decode(): fields[i + 1] for i in range(0, len(fields), 2)}
            assert got["num_docs"] in (20, b"20"), got["num_docs"]
        assert "could not give the destination an index definition" not in a.log()
