"""Commands that no client sent: the records of the append-only log replayed
at start and the master's stream on a replica run only what a replication
stream carries; the stream is applied on command boundaries, whole
transactions at once, and acknowledged."""
import os
import time

import pytest

from conftest import Server, free_port, start_process, wait_until_answers
from resp_client import encode_command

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
