"""Search indexes across restarts: definitions and aliases come back from the
snapshot and from the append-only log, and are refilled from the dataset as
recovery left it before the server says it is fully available."""
import os

import pytest

from conftest import eventually, start_server
from resp_client import Error


def info(c, name):
    reply = c.call("FT.INFO", name)
    assert not isinstance(reply, Error), reply
    return {k.decode(): v for k, v in zip(reply[::2], reply[1::2])}


READY = "Search index startup complete — full command set is available"




def answers_after_refill(srv):
    eventually(lambda: READY in srv.log(), "the refill finished")
    return srv.connect()


@pytest.mark.parametrize("extra", [(), ("--aof",)])
def test_indexes_come_back_refilled_after_kill(launcher, extra):
    srv = launcher(*extra)
    with srv.connect() as c:
        for i in range(5):
            c.call("HSET", f"doc:{i}", "t", f"w{i}", "g", "red")
        assert c.call("FT.CREATE", "idx", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT", "g", "TAG") == "OK"
        assert c.call("FT.ALIASADD", "al", "idx") == "OK"
        assert c.call("SELECT", "2") == "OK"
        assert c.call("FT.CREATE", "two", "ON", "JSON", "SCHEMA", "$.x", "AS", "x", "NUMERIC") == "OK"
        assert c.call("SAVE") == "OK"
        assert c.call("SELECT", "0") == "OK"
        # After the save: only the log knows these.
        assert c.call("DEL", "doc:0") == 1
        c.call("HSET", "doc:9", "t", "late", "g", "blue")
    srv = launcher.restart(srv)
    with answers_after_refill(srv) as c:
        # The snapshot holds doc:0-4; the log, doc:1-4 and doc:9.
        expected = 5
        i = info(c, "al")
        assert i["index_name"] == b"idx"
        assert i["doc_ids"] == expected and i["num_terms"] == expected
        assert sorted(c.call("FT._LIST")) == [b"idx"]
        assert c.call("FT.ALIASLIST", "idx") == [b"al"]
        assert c.call("SELECT", "2") == "OK"
        assert c.call("FT._LIST") == [b"two"]
        assert c.call("SELECT", "0") == "OK"
        # The hooks keep the restored index current.
        assert c.call("DEL", "doc:1") == 1
        assert info(c, "idx")["doc_ids"] == expected - 1
    if "--aof" in extra:
        srv = launcher.restart(srv)
        with answers_after_refill(srv) as c:
            assert info(c, "idx")["doc_ids"] == 4
            assert c.call("EXISTS", "doc:0", "doc:9") == 1


def test_a_dropped_index_stays_dropped_after_restart(launcher):
    srv = launcher("--aof")
    with srv.connect() as c:
        assert c.call("FT.CREATE", "idx", "SCHEMA", "t", "TEXT") == "OK"
        assert c.call("FT.CREATE", "gone", "SCHEMA", "t", "TEXT") == "OK"
        assert c.call("FT.DROPINDEX", "gone") == "OK"
        assert c.call("FLUSHALL") == "OK"
        assert c.call("FT.CREATE", "after", "SCHEMA", "t", "TEXT") == "OK"
    srv = launcher.restart(srv)
    with answers_after_refill(srv) as c:
        assert c.call("FT._LIST") == [b"after"]


def test_deletions_replayed_after_an_index_was_created_leave_it(launcher):
    # The log creates the index (filling it as it stands then) and later
    # deletes a document: the replay defers indexing, so the refill must not
    # keep what the creation found.
    srv = launcher("--aof")
    with srv.connect() as c:
        for i in range(3):
            c.call("HSET", f"doc:{i}", "t", f"w{i}")
        assert c.call("FT.CREATE", "idx", "SCHEMA", "t", "TEXT") == "OK"
        assert c.call("DEL", "doc:0") == 1
    srv = launcher.restart(srv)
    with answers_after_refill(srv) as c:
        i = info(c, "idx")
        assert (i["num_docs"], i["num_records"]) == (2, 2)


LOADING = Error("LOADING Velmor is loading the dataset into memory")


def test_commands_answer_loading_until_the_start_up_refill_ends(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    srv = start_server(data)
    try:
        with srv.connect() as c:
            for i in range(3):
                c.call("HSET", f"doc:{i}", "t", f"w{i}", "g", "red")
            assert c.call("FT.CREATE", "idx", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT", "g", "TAG") == "OK"
            assert c.call("SAVE") == "OK"
    finally:
        assert srv.stop() == 0
    # The refill stops before its first document until the test lets it go on.
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS="index-walk-read")
    srv = start_server(data, (), "server1.log", env=env)
    try:
        first = data / "failpoint.index-walk-read.1"
        eventually(first.exists, "the refill reached its first document")
        with srv.connect() as c:
            for command in (("GET", "doc:0"), ("HSET", "doc:7", "t", "x"), ("FT.INFO", "idx"), ("FT._LIST",)):
                assert c.call(*command) == LOADING, command
            assert c.call("PING") == "PONG"

            def release():
                for marker in data.glob("failpoint.index-walk-read.*"):
                    marker.unlink(missing_ok=True)
                return READY in srv.log()

            eventually(release, "the refill finished")
            i = info(c, "idx")
            assert (i["num_docs"], i["doc_ids"], i["num_records"]) == (3, 3, 3)
            assert c.call("HSET", "doc:7", "t", "x") == 1
            assert info(c, "idx")["doc_ids"] == 4
    finally:
        assert srv.stop() == 0


def test_a_replica_refills_the_indexes_of_a_full_sync(server_factory):
    master, replica = server_factory(), server_factory()
    with master.connect() as m, replica.connect() as r:
        for i in range(4):
            m.call("HSET", f"doc:{i}", "t", f"w{i}", "g", "red")
        assert m.call("FT.CREATE", "idx", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT", "g", "TAG") == "OK"
        # An index only the replica had goes with its old dataset.
        assert r.call("FT.CREATE", "mine", "SCHEMA", "t", "TEXT") == "OK"
        assert r.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"

        # The refill runs beside the stream, without LOADING: wait until it
        # has written every document.
        def filled():
            reply = r.call("FT.INFO", "idx")
            if isinstance(reply, Error):
                return False
            i = {k.decode(): v for k, v in zip(reply[::2], reply[1::2])}
            return (i["num_docs"], i["doc_ids"], i["num_records"]) == (4, 4, 4)

        eventually(filled, "the replica's index holds the synced documents")
        assert r.call("FT._LIST") == [b"idx"]
        # The stream after the sync keeps the replica's index current.
        assert m.call("DEL", "doc:0") == 1
        eventually(lambda: info(r, "idx")["doc_ids"] == 3, "the deletion reached the replica's index")
        assert r.call("REPLICAOF", "NO", "ONE") == "OK"
