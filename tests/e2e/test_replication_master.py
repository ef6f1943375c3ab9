"""The master side of replication through the real server, driven by the
scripted replica of tests/tools/fake_replica.py: full and partial
synchronisation with their exact answer bytes, the write stream byte for byte,
ROLE and INFO, WAIT and its acknowledgement counting, the refusals of the
hand-over, and how a link ends (CLIENT KILL, time-out)."""
import os
import re
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
from fake_replica import FakeReplica  # noqa: E402

from conftest import eventually, info_field
from replies import OK, bulk, err, integer, run_table
from resp_client import encode_command

SET_K_V = b"*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n"
ID_RE = re.compile(rb"^\+FULLRESYNC ([0-9a-f]{40}) (\d+)$")


@pytest.fixture
def master(server_factory):
    # No PING in the stream: every stream byte is a client's write.
    return server_factory("--repl-ping-replica-period", "0")


def full_sync(master, **kw):
    r = FakeReplica(master.port, **kw)
    line = r.psync()
    assert ID_RE.match(line), line
    return r


def test_full_sync_then_the_stream_byte_for_byte(master):
    with master.connect() as c:
        # Writes before any replica reach no stream.
        assert c.call("SET", "before", "1") == "OK"
        assert info_field(c, "replication", "master_repl_offset") == "0"
        with FakeReplica(master.port, listening_port=7777) as r:
            line = r.psync("?", -1)
            m = ID_RE.match(line)
            assert m and m.group(2) == b"0", line
            assert r.image.startswith(b"VELMOR01")
            assert b"before" in r.image
            assert info_field(c, "replication", "master_replid") == m.group(1).decode()

            assert c.call("SET", "k", "v") == "OK"
            assert r.read_stream(len(SET_K_V)) == SET_K_V
            assert info_field(c, "replication", "master_repl_offset") == "50"
            # The hub publishes the backlog's length on its next tick; the
            # memory section reports the same bytes.
            eventually(lambda: info_field(c, "replication", "repl_backlog_histlen") == "50",
                       "the backlog length published")
            assert info_field(c, "memory", "mem_replication_backlog") == "50"
            assert info_field(c, "stats", "sync_full") == "1"

            # The replica is listed; its offset follows its acknowledgements.
            r.ack(50)
            eventually(lambda: c.call_raw("ROLE") ==
                       b"*3\r\n$6\r\nmaster\r\n:50\r\n*1\r\n*3\r\n" + bulk("127.0.0.1") + bulk("7777") + bulk("50"),
                       "ROLE lists the replica at offset 50")
            slave0 = info_field(c, "replication", "slave0")
            assert slave0.startswith("ip=127.0.0.1,port=7777,state=online,offset=50,lag="), slave0
            assert info_field(c, "replication", "connected_slaves") == "1"
            flags = [l for l in c.call("CLIENT", "LIST").decode().splitlines() if "flags=S" in l]
            assert len(flags) == 1


def test_sync_sends_the_image_without_a_fullresync_line(master):
    with master.connect() as c, FakeReplica(master.port) as r:
        line = r.psync(command="SYNC")
        assert line.startswith(b"$")
        assert r.image.startswith(b"VELMOR01")
        assert c.call("SET", "k", "v") == "OK"
        # The first stream byte follows the image directly, with no CR LF.
        assert r.read_stream(len(SET_K_V)) == SET_K_V


def test_partial_resync_from_the_backlog(master):
    with master.connect() as c:
        with full_sync(master) as r:
            repl_id = r.repl_id
            assert c.call("SET", "k", "v") == "OK"
            assert r.read_stream(len(SET_K_V)) == SET_K_V
        # Caught up: continued with nothing before the live stream.
        with FakeReplica(master.port) as r2:
            assert r2.psync(repl_id, 51) == b"+CONTINUE " + repl_id.encode()
            assert c.call("SET", "k", "v") == "OK"
            assert r2.read_stream(len(SET_K_V)) == SET_K_V
        # From the start of the backlog: both writes are sent again first.
        with FakeReplica(master.port) as r3:
            assert r3.psync(repl_id, 1) == b"+CONTINUE " + repl_id.encode()
            assert r3.read_stream(2 * len(SET_K_V)) == SET_K_V * 2
        assert info_field(c, "stats", "sync_partial_ok") == "2"
        assert info_field(c, "stats", "sync_partial_err") == "0"
        assert "Replication: Partial resync for 127.0.0.1:" in master.log()

        # Past the end of the stream, or an unknown id: the whole dataset,
        # and the refusal is counted; requests that do not parse are not.
        with FakeReplica(master.port) as r4:
            assert ID_RE.match(r4.psync(repl_id, 10_000))
        with FakeReplica(master.port) as r5:
            assert ID_RE.match(r5.psync("f" * 40, 5))
        with FakeReplica(master.port) as r6:
            assert ID_RE.match(r6.psync("f" * 39, 5))
        with FakeReplica(master.port) as r7:
            assert ID_RE.match(r7.psync(repl_id, 0))
        assert info_field(c, "stats", "sync_partial_err") == "2"


def test_wait_counts_acknowledged_writes(master):
    with master.connect() as c:
        run_table(c, [
            (("WAIT", "1"), err("ERR wrong number of arguments for 'wait' command")),
            (("WAIT", "1", "2", "3"), err("ERR wrong number of arguments for 'wait' command")),
            (("WAIT", "abc", "100"), err("ERR value is not an integer or out of range")),
            (("WAIT", "1", "abc"), err("ERR timeout is not an integer or out of range")),
            (("WAIT", "1", "-1"), err("ERR timeout is negative")),
            (("WAIT", "-1", "0"), integer(0)),
            (("WAIT", "0", "0"), integer(0)),
        ])
        with full_sync(master) as r:
            # Not online before its first acknowledgement.
            assert c.call_raw("WAIT", "0", "0") == integer(0)
            # An acknowledgement beyond what was sent counts nothing: taken
            # in (the replica shows online) before anything was sent, it
            # counts as 0 bytes.
            r.ack(1_000_000)
            eventually(lambda: "state=online" in (info_field(c, "replication", "slave0") or ""), "the ack is taken")
            assert c.call("SET", "k", "v") == "OK"
            assert c.call_raw("WAIT", "1", "100") == integer(0)
            assert r.read_stream(len(SET_K_V)) == SET_K_V
            # WAIT with no deadline answers once the replica acknowledges.
            c.send("WAIT", "1", "0")
            time.sleep(0.05)
            r.ack()
            assert c.read_raw() == integer(1)
            # Another write: counted only once acknowledged in turn.
            assert c.call("SET", "k", "w") == "OK"
            assert c.call_raw("WAIT", "1", "50") == integer(0)
            r.read_stream_available(0.2)
            r.ack()
            assert c.call_raw("WAIT", "1", "0") == integer(1)
            assert c.call_raw("WAIT", "5", "50") == integer(1)


def test_hand_over_refusals(master):
    with master.connect() as c:
        c.call("MULTI")
        assert c.call_raw("PSYNC", "?", "-1") == err("ERR Command not allowed inside a transaction")
        assert c.call_raw("SYNC") == err("ERR Command not allowed inside a transaction")
        c.call("DISCARD")
    with master.connect() as c:
        # A replica does not feed replicas of its own.
        assert c.call("REPLICAOF", "127.0.0.1", "1") == "OK"
        refusal = err("ERR this server is a replica, and Velmor does not chain replicas: replicate from its master "
                      "instead")
        assert c.call_raw("PSYNC", "?", "-1") == refusal
        assert c.call_raw("SYNC") == refusal
        assert c.call_raw("WAIT", "1", "0").startswith(b"-ERR WAIT cannot be used with replica instances.")
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_a_replica_announcing_lost_data_is_served_by_a_master_that_kept_its_dataset(master):
    # Only a cluster master back without its dataset answers +LOSTDATA; any
    # other master serves the replica that announced it can be told.
    with master.connect() as c:
        assert c.call("SET", "k", "v") == "OK"
    with FakeReplica(master.port) as r:
        assert r.call("REPLCONF", "capa", "dataset-digest", "capa", "lost-data") == b"+OK"
        assert ID_RE.match(r.psync()), r.answer
        assert b"k" in r.image


def test_link_ends_on_client_kill_and_on_timeout(server_factory):
    master = server_factory("--repl-ping-replica-period", "0", "--repl-timeout", "1")
    with master.connect() as c:
        with full_sync(master, listening_port=7001) as r:
            r.ack()
            eventually(lambda: info_field(c, "replication", "connected_slaves") == "1", "replica registered")
            line = [l for l in c.call("CLIENT", "LIST").decode().splitlines() if "flags=S" in l][0]
            client_id = re.search(r"\bid=(\d+)", line).group(1)
            assert c.call("CLIENT", "KILL", "ID", client_id) == 1
            eventually(lambda: "Replication: Link to replica 127.0.0.1:7001 killed by CLIENT KILL" in master.log(),
                       "the kill is logged")
            eventually(lambda: info_field(c, "replication", "connected_slaves") == "0", "replica forgotten")
        # Online and silent past repl-timeout: let go of.
        with full_sync(master, listening_port=7002) as r:
            r.ack()
            eventually(lambda: "disconnecting timedout replica 127.0.0.1:7002: no REPLCONF ACK for 1 s "
                               "(repl-timeout)" in master.log(), "the time-out is logged")
            eventually(lambda: info_field(c, "replication", "connected_slaves") == "0", "replica forgotten")


# A replica link streams every write, with no command of its own: once its
# user may run neither PSYNC nor SYNC (nor anything, turned off) the link is
# closed; a user that may still run one of them keeps it. (The link ends on
# its own task, as CLIENT KILL ends it: a write right after the change may
# still reach it, so only the end is awaited.)
@pytest.mark.parametrize("change, kept", [
    (["-psync"], True),
    (["-psync", "-sync"], False),
    (["off"], False),
])
def test_a_replica_whose_user_may_no_longer_follow_is_let_go(master, change, kept):
    with master.connect() as c:
        assert c.call_raw("ACL", "SETUSER", "rep", "on", ">pw", "~*", "&*", "+@all") == OK
        with FakeReplica(master.port, listening_port=7003) as r:
            assert r.call("AUTH", "rep", "pw") == b"+OK"
            assert ID_RE.match(r.psync())
            eventually(lambda: info_field(c, "replication", "connected_slaves") == "1", "replica registered")
            assert c.call_raw("ACL", "SETUSER", "rep", *change) == OK
            if kept:
                assert c.call("SET", "k", "v") == "OK"
                assert r.read_stream(len(SET_K_V)) == SET_K_V
                assert info_field(c, "replication", "connected_slaves") == "1"
            else:
                eventually(lambda: info_field(c, "replication", "connected_slaves") == "0", "replica let go of")
                with pytest.raises(ConnectionError):
                    while True:
                        r.read_stream(1)


def test_replicas_get_the_same_stream_and_a_late_one_joins_at_its_cut(master):
    with master.connect() as c:
        with full_sync(master) as a:
            assert c.call("SET", "k", "v") == "OK"
            with full_sync(master) as b:
                assert b.offset == 50
                assert c.call("SET", "k", "v") == "OK"
                assert b.read_stream(len(SET_K_V)) == SET_K_V
                assert a.read_stream(2 * len(SET_K_V)) == SET_K_V * 2
                a.ack()
                b.ack()
                assert c.call_raw("WAIT", "2", "0") == integer(2)


def test_save_records_the_resync_point_and_a_restart_continues_the_stream(tmp_path):
    from conftest import start_server
    data = tmp_path / "data"
    data.mkdir()

    def launch(log_name):
        return start_server(data, ["--aof", "--repl-ping-replica-period", "0"], log_name)

    srv = launch("first.log")
    try:
        with srv.connect() as c, full_sync(srv) as r:
            assert c.call("SET", "k", "v") == "OK"
            assert r.read_stream(len(SET_K_V)) == SET_K_V
            assert c.call("SAVE") == "OK"
            lines = (data / "dump.vmr.repl").read_text().split("\n")
            assert lines[-1] == ""
            lines = lines[:-1]
            assert len(lines) == 7
            assert lines[0] == "velmor-resync 1"
            assert lines[1] == r.repl_id
            assert lines[2:4] == ["50", "0"]
            assert lines[5].isdigit() and lines[4] == str(os.path.getsize(data / "dump.vmr"))
            assert lines[6] == "master"
    finally:
        assert srv.stop() == 0
    srv = launch("second.log")
    try:
        want = (f"Replication: Loaded dataset is offset 50 of this node's stream {r.repl_id} \u2014 replicas "
                "stopped cleanly with it can be continued")
        assert want in srv.log()
        with srv.connect() as c:
            assert info_field(c, "replication", "master_replid") == r.repl_id
            assert info_field(c, "replication", "master_repl_offset") == "50"
        # A replica that held the stream to 50 is continued.
        with FakeReplica(srv.port) as again:
            assert again.psync(r.repl_id, 51) == b"+CONTINUE " + r.repl_id.encode()
    finally:
        assert srv.stop() == 0


def test_save_without_the_log_records_no_point(master):
    with master.connect() as c, full_sync(master) as r:
        assert c.call("SET", "k", "v") == "OK"
        assert c.call("SAVE") == "OK"
        assert not os.path.exists(os.path.join(master.dir, "dump.vmr.repl"))


def test_a_restart_with_keys_fingerprints_the_dataset_for_digest_replicas(tmp_path):
    from conftest import start_server
    data = tmp_path / "data"
    data.mkdir()

    def launch(log_name):
        return start_server(data, (), log_name)

    srv = launch("first.log")
    try:
        with srv.connect() as c:
            assert c.call("SET", "k", "v") == "OK"
            assert c.call("SAVE") == "OK"
        # An empty dataset is not fingerprinted.
        assert "dataset fingerprinted" not in srv.log()
    finally:
        assert srv.stop() == 0
    srv = launch("second.log")
    try:
        assert re.search(r"Replication: dataset fingerprinted in \d+ ms \u2014 a replica that holds the same data "
                         r"will be continued rather than sent it", srv.log())
        with srv.connect() as c:
            replid = info_field(c, "replication", "master_replid")
            # Without the announcement PSYNC would hand over; with it, the
            # digest answer, once, and the client stays an ordinary one.
            assert c.call("REPLCONF", "capa", "dataset-digest") == "OK"
            c.send("PSYNC", "?", "-1")
            answer = c.read_raw()
            assert re.fullmatch(rb"\+DIGEST " + replid.encode() + rb" [0-9a-f]{16}\r\n", answer), answer
            assert c.call("PING") == "PONG"
    finally:
        assert srv.stop() == 0


def test_a_cluster_node_leaves_a_clean_exit_marker_that_serves_one_start(tmp_path):
    from conftest import start_server
    data = tmp_path / "data"
    data.mkdir()
    marker = data / "dump.vmr.clean"

    def launch(log_name, cluster):
        # Test ports leave room for the cluster bus at port + 10000.
        args = ["--cluster-enabled", "--cluster-bus-secret", "s"] if cluster else []
        return start_server(data, args, log_name)

    # Standalone: the marker is neither written nor read.
    srv = launch("standalone.log", False)
    with srv.connect() as c:
        assert c.call("SET", "k", "v") == "OK"
    assert srv.stop() == 0
    assert not marker.exists()

    srv = launch("cluster-1.log", True)
    assert srv.stop() == 0
    lines = marker.read_text().split("\n")
    assert lines[0] == "velmor-clean-exit 1"
    assert lines[1] == str(os.path.getsize(data / "dump.vmr"))
    assert lines[2].isdigit() and lines[3:] == [""]

    # The next start takes it away, whatever it then does.
    srv = launch("cluster-2.log", True)
    try:
        assert not marker.exists()
        with srv.connect() as c:
            # The node owns no slot yet, so the key is counted, not read.
            assert c.call("DBSIZE") == 1
    finally:
        srv.kill()
    assert not marker.exists()

    marker.write_text("velmor-clean-exit 1\n1\n2\n")
    srv = launch("standalone-2.log", False)
    assert srv.stop() == 0
    assert marker.read_text() == "velmor-clean-exit 1\n1\n2\n"



def split_commands(stream):
    """The commands of a raw stream (arrays of bulk strings), in order."""
    out, pos = [], 0
    while pos < len(stream):
        assert stream[pos:pos + 1] == b"*", stream[pos:pos + 40]
        eol = stream.index(b"\r\n", pos)
        count, pos = int(stream[pos + 1:eol]), eol + 2
        args = []
        for _ in range(count):
            assert stream[pos:pos + 1] == b"$", stream[pos:pos + 40]
            eol = stream.index(b"\r\n", pos)
            n = int(stream[pos + 1:eol])
            args.append(stream[eol + 2:eol + 2 + n])
            assert stream[eol + 2 + n:eol + 4 + n] == b"\r\n"
            pos = eol + 4 + n
        out.append(args)
    return out


def test_concurrent_writers_reach_the_replica_whole_and_once(master):
    """Pipelined writers on several connections, small values and ones larger
    than a writer batch: the replica gets every write exactly once, whole, and
    exactly as many bytes as the master's offset says."""
    import threading
    big = {(0, 390): 5 * 1024 * 1024, (1, 3): 1536 * 1024}  # (writer, index) -> value size

    def value(w, i):
        return bytes([97 + w]) * big[w, i] if (w, i) in big else b"%d-%d" % (w, i)

    def writer(w):
        with master.connect() as c:
            for start in range(0, 400, 100):
                c.send_raw(b"".join(encode_command("SET", "w%d:%d" % (w, i), value(w, i))
                                    for i in range(start, start + 100)))
                for _ in range(100):
                    assert c.read() == "OK"

    with full_sync(master) as r:
        threads = [threading.Thread(target=writer, args=(w,)) for w in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        with master.connect() as c:
            offset = int(info_field(c, "replication", "master_repl_offset"))
        stream = r.read_stream(offset - r.offset)
        assert r.read_stream_available() == b""
    got = sorted((a[1], a[2]) for a in split_commands(stream) if a[0] == b"SET")
    want = sorted((b"w%d:%d" % (w, i), value(w, i)) for w in range(4) for i in range(400))
    assert got == want
