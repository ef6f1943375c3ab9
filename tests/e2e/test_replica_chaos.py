"""A master and its replica under faults (seeded): clients increment counters
and write unique keys, some of them confirmed by WAIT, while a controller
kills and restarts the replica, cuts the link from either end, and kills the
master and restarts it from its log. When the faults stop, the replica is
linked, has acknowledged the master's whole stream, holds the same dataset,
and every write WAIT confirmed is on both nodes."""
import os
import random
import threading
import time

from conftest import free_port, scaled, start_server, stop_all
import resp_client
from test_replica_handshake import info_fields, wait_for

SEED = int(os.environ.get("VELMOR_CHAOS_SEED", "20261214"))
KINDS = ["restart replica", "cut at master", "cut at replica", "restart master"]
COUNTERS = 5


class Node:
    """A server that can be killed and restarted on its port and directory."""

    def __init__(self, data_dir, *args):
        self.dir = data_dir
        self.port = free_port()
        self.args = list(args)
        self.srv = None
        self.generation = 0
        self.start()

    def start(self):
        self.generation += 1
        self.srv = start_server(self.dir, self.args, f"server{self.generation}.log", port=self.port)

    def kill(self):
        self.srv.kill()

    def connect(self):
        return self.srv.connect(timeout=scaled(5.0))


def writer(master, stop, seed, acknowledged, errors):
    rng = random.Random(seed)
    conn = None
    n = 0
    while not stop.is_set():
        try:
            if conn is None:
                conn = master.connect()
            if rng.random() < 0.5:
                conn.call("INCR", f"counter:{rng.randrange(COUNTERS)}")
            else:
                n += 1
                key, value = f"unique:{seed}:{n}", str(n)
                if conn.call("SET", key, value) != "OK":
                    continue
                if rng.random() < 0.3 and conn.call("WAIT", "1", "500") >= 1:
                    acknowledged.append((key, value.encode()))
        except (OSError, ConnectionError, resp_client.ProtocolError):
            if conn is not None:
                conn.close()
            conn = None
            time.sleep(0.05)
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(e)
            return
    if conn is not None:
        conn.close()


def dataset(conn):
    """Every key of every database: (db, key) -> (value digest, PEXPIRETIME)."""
    out = {}
    keyspace = conn.call("INFO", "keyspace").decode()
    dbs = [int(line.split(":")[0][2:]) for line in keyspace.splitlines() if line.startswith("db")]
    for db in dbs:
        conn.call("SELECT", str(db))
        cursor = b"0"
        while True:
            cursor, keys = conn.call("SCAN", cursor, "COUNT", "1000")
            for k in keys:
                out[(db, k)] = (conn.call("DEBUG", "DIGEST-VALUE", k), conn.call("PEXPIRETIME", k))
            if cursor == b"0":
                break
    conn.call("SELECT", "0")
    return out


def test_replica_converges_after_faults(tmp_path):
    rng = random.Random(SEED)
    (tmp_path / "m").mkdir()
    (tmp_path / "r").mkdir()
    master = Node(tmp_path / "m", "--aof", "--appendfsync", "always")
    replica = Node(tmp_path / "r", "--replicaof", "127.0.0.1", str(master.port))
    stop = threading.Event()
    acknowledged, errors = [], []
    writers = [threading.Thread(target=writer, args=(master, stop, SEED + i, acknowledged, errors))
               for i in range(3)]
    try:
        for t in writers:
            t.start()
        # Every kind of fault twice, in a seeded order.
        faults = KINDS * 2
        rng.shuffle(faults)
        for fault in faults:
            time.sleep(rng.uniform(0.3, 1.0))
            try:
                if fault == "restart replica":
                    replica.kill()
                    replica.start()
                elif fault == "restart master":
                    master.kill()
                    master.start()
                else:
                    node, kind = (master, "replica") if fault == "cut at master" else (replica, "master")
                    with node.connect() as c:
                        c.call("CLIENT", "KILL", "TYPE", kind)
            except (OSError, ConnectionError, resp_client.ProtocolError):
                pass  # the node was between lives; the next fault goes on
        time.sleep(0.5)
    finally:
        stop.set()
        for t in writers:
            t.join()
    assert errors == []
    assert acknowledged, "no write was confirmed by WAIT: the check below would be empty"

    try:
        check_converged(master, replica, acknowledged)
    finally:
        stop_all([replica.srv, master.srv])


def check_converged(master, replica, acknowledged):
    with master.connect() as cm, replica.connect() as cr:
        def caught_up():
            m, r = info_fields(cm), info_fields(cr)
            offset = m["master_repl_offset"]
            acked = [v for k, v in m.items() if k.startswith("slave") and f"offset={offset}," in v]
            return r.get("master_link_status") == "up" and r["slave_repl_offset"] == offset and acked
        wait_for(caught_up, "the replica to acknowledge the master's whole stream", wait=60)
        on_master, on_replica = dataset(cm), dataset(cr)
        assert on_master == on_replica
        for key, value in acknowledged:
            assert cm.call("GET", key) == value
            assert cr.call("GET", key) == value
