"""Commands that no client sent: the records of the append-only log replayed
at start and the master's stream on a replica run only what a replication
stream carries; the stream is applied on command boundaries, whole
transactions at once, and acknowledged."""
import os
import sys
import threading
import time

import pytest

from conftest import Server, eventually, free_port, info_field, scaled, start_process, wait_until_answers
import resp_client
from resp_client import encode_command

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import vmrgen as vmr  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
from fake_master import FakeMaster, hold  # noqa: E402

HEAD0 = b"VELMDLT1" + b"\0" * 8


def test_log_replay_runs_only_what_a_stream_carries(server_factory, tmp_path):
    data = tmp_path / "replayed"
    data.mkdir()
    records = [
        encode_command("SET", "kept", "1"),
        encode_command("CONFIG", "SET", "maxmemory-policy", "allkeys-lru"),
        encode_command("CLIENT", "KILL", "TYPE", "normal"),
        encode_command("SELECT", "2"),
        encode_command("SET", "in2", "x"),
    ]
    with open(data / "appendonly.aof", "wb") as f:
        f.write(HEAD0 + b"".join(records))
    port = free_port()
    proc, log_path = start_process(data, ["--port", str(port), "--dir", str(data), "--aof"])
    srv = Server(port, str(data), proc, log_path)
    try:
        wait_until_answers(srv)
        with srv.connect() as c:
            assert c.call("GET", "kept") == b"1"
            assert c.call("CONFIG", "GET", "maxmemory-policy") == [b"maxmemory-policy", b"noeviction"]
            assert c.call("SELECT", "2") == "OK"
            assert c.call("GET", "in2") == b"x"
        assert ("Replication: Replicated command error (non-fatal): ERR 'CONFIG' is not applied from a replication "
                "stream: only writes, SELECT, PING, REPLCONF, MULTI, EXEC, PUBLISH and SPUBLISH are") in srv.log()
    finally:
        assert srv.stop() == 0, srv.log()[-4000:]


EMPTY_IMAGE = vmr.image([[]] * 16)


class StreamingMaster:
    """A scripted master: a full sync of an empty dataset, then the stream
    pieces the test sends (`send`), recording every REPLCONF ACK offset."""

    def __init__(self):
        self.acks = []
        self.link = None
        self.ready = threading.Event()
        self.master = FakeMaster(self.script)

    def script(self, link):
        link.serve_handshake()
        link.send(b"+FULLRESYNC %s 0\r\n$%d\r\n" % (b"e" * 40, len(EMPTY_IMAGE)) + EMPTY_IMAGE)
        self.link = link
        self.ready.set()
        while True:
            cmd = link.command()
            if cmd[:2] == ["REPLCONF", "ACK"]:
                self.acks.append(int(cmd[2]))

    def send(self, data):
        self.link.send(data)

    def acked(self, offset):
        return offset in self.acks

    def close(self):
        self.master.close()


@pytest.fixture
def streaming_master():
    m = StreamingMaster()
    yield m
    m.close()


def test_the_stream_is_applied_on_command_boundaries(server_factory, streaming_master):
    m = streaming_master
    replica = server_factory()
    with replica.connect() as c:
        assert c.call("REPLICAOF", "127.0.0.1", str(m.master.port)) == "OK"
        assert m.ready.wait(scaled(10))
        eventually(lambda: m.acked(0), "the stream's start was acknowledged")
        set_a = encode_command("SET", "a", "1")
        block = (encode_command("MULTI") + encode_command("SET", "t", "1") + encode_command("PING") +
                 encode_command("INCR", "t") + encode_command("EXEC"))
        not_carried = encode_command("CONFIG", "SET", "maxmemory-policy", "allkeys-lru")
        select = encode_command("SELECT", "2")
        # A command split across two reads: nothing of it runs before its end.
        m.send(set_a[:7])
        time.sleep(0.1)
        assert c.call("EXISTS", "a") == 0
        m.send(set_a[7:])
        eventually(lambda: m.acked(len(set_a)), "the SET was acknowledged at its end")
        assert c.call("GET", "a") == b"1"
        # A transaction waits for its EXEC, then runs whole in database 2.
        m.send(not_carried + select + block[:-5])
        before = len(set_a) + len(not_carried) + len(select)
        eventually(lambda: m.acked(before), "the commands before MULTI were acknowledged")
        assert c.call("SELECT", "2") == "OK"
        assert c.call("EXISTS", "t") == 0
        m.send(block[-5:])
        eventually(lambda: m.acked(before + len(block)), "the transaction was acknowledged whole")
        assert c.call("GET", "t") == b"2"
        assert not [a for a in m.acks if before < a < before + len(block)]
        assert int(info_field(c, "replication", "slave_repl_offset")) == before + len(block)
        # The command a stream does not carry was not run, and said so.
        assert c.call("CONFIG", "GET", "maxmemory-policy") == [b"maxmemory-policy", b"noeviction"]
        assert ("Replication: Replicated command error (non-fatal): ERR 'CONFIG' is not applied from a replication "
                "stream") in replica.log()
        # The master link is a client of the replica's.
        listed = c.call("CLIENT", "LIST", "TYPE", "master").decode()
        assert f"addr=127.0.0.1:{m.master.port} " in listed and "flags=M " in listed


@pytest.mark.parametrize("bytes_, message", [
    (encode_command("RREPLAY", "uuid", "x"),
     "Replication: NOT following 127.0.0.1:{port}: KeyDB active replication (RREPLAY) is not supported: migrate "
     "from that server by its RDB file or with MIGRATE."),
    (b"-ERR not a command\r\n",
     "the master's stream does not read as commands from offset {offset} (it was sent from another position than "
     "this replica's) \u2014 resyncing in full"),
], ids=["rreplay", "garbage"])
def test_a_stream_that_cannot_be_followed_ends_the_link(server_factory, streaming_master, bytes_, message):
    m = streaming_master
    replica = server_factory()
    with replica.connect() as c:
        assert c.call("REPLICAOF", "127.0.0.1", str(m.master.port)) == "OK"
        assert m.ready.wait(scaled(10))
        set_a = encode_command("SET", "a", "1")
        m.send(set_a + bytes_)
        text = message.format(port=m.master.port, offset=len(set_a))
        eventually(lambda: text in replica.log(), "the end of the link was logged")
        assert c.call("GET", "a") == b"1"
        eventually(lambda: info_field(c, "replication", "master_link_status") == "down", "the link is down")


def test_the_masters_writes_reach_the_replicas_own_clients(server_factory):
    master = server_factory()
    replica = server_factory()
    with master.connect() as cm, replica.connect() as cr, replica.connect() as sub, replica.connect() as watcher:
        assert cr.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
        eventually(lambda: info_field(cr, "replication", "master_link_status") == "up", "the link is up")
        assert sub.call("SUBSCRIBE", "news") == [b"subscribe", b"news", 1]
        assert watcher.call("SET", "w", "0") == resp_client.Error("READONLY You can't write against a read only replica.")
        assert watcher.call("WATCH", "w") == "OK"
        assert cm.call("SET", "w", "1") == "OK"
        assert cm.call("PUBLISH", "news", "hello") == 0
        assert cm.call("WAIT", "1", "5000") == 1
        # Applied writes break this replica's WATCHes; published messages reach its subscribers.
        assert watcher.call("MULTI") == "OK"
        assert watcher.call("GET", "w") == "QUEUED"
        assert watcher.call("EXEC") is None
        assert sub.read() == [b"message", b"news", b"hello"]
        assert int(info_field(cr, "replication", "slave_repl_offset")) == \
            int(info_field(cm, "replication", "master_repl_offset"))
