#!/usr/bin/python3
"""Whole-server stalls: how long other clients wait while one client runs a
long command.

For each case the server (4 workers, pinned to SERVER_CPUS) is filled, then
eight connections opened beforehand send PING in a loop, one connection per
other worker sends SET of small unrelated keys (random names, so some share a
shard with the long command's key) in a loop, and a thread opens a
fresh connection, sends PING and closes it, over and over. Meanwhile one client
runs the case's long command. The figures are the longest wait seen during the
case's window (ms):

  ping_other   PING on the open connections of the other workers
  ping_same    PING on the open connections of the long command's own worker
               (these wait for its worker by design: a command may hold the
               worker it runs on)
  fresh        connect + PING on fresh connections, wherever the server
               placed them (a server that places a new connection on the long
               command's worker makes it wait for the whole command)
  set_other    SET of small keys on other workers' connections
  sets>10ms    how many of those SETs took over 10 ms, of all sent in the
               window (only a write of the long command's own keys waits
               for it)
  command      the long command itself

While no command runs, connections are placed on the workers in turn, so the
worker of each connection opened before the long command is known from the
order in which this script opens them (nothing else connects); a calibration
with a long read (SORT_RO), which holds only its own worker, checks that
placement first. Fresh connections opened while the long command runs may be
placed elsewhere: their figure covers all of them.

Cases: bitop (SETBIT huge 1073741823 1, then BITOP NOT dest huge: keys in two
shards), sort_store (SORT of a 1.5 M-element list with STORE), bgsave_string
(512 MB string, BGSAVE, then SETRANGE on it), bgsave_hash (2 M-field hash,
BGSAVE, then HSET on it), bgsave_zset (2 M-member sorted set, BGSAVE, then
ZADD on it), field_expiry (1 M fields of one hash given one HPEXPIREAT; the
window is the second around the deadline).

Run under the machine-wide lock, both binaries in one run:
  flock /tmp/velmor-bench.lock /usr/bin/python3 bench/stalls.py \
      [--baseline OLD_BINARY] [--cases bitop,sort_store,...] [BINARY]
Settings: SERVER_CPUS [0-3], CLIENT_CPUS [4-7] (this script pins itself).
"""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_server  # noqa: E402
import resp_client  # noqa: E402

WORKERS = 4
PROBES = 8
CASES = ["bitop", "sort_store", "bgsave_string", "bgsave_hash", "bgsave_zset", "field_expiry"]


def fnv1a(key):
    h = 0xCBF29CE484222325
    for b in key.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def other_shard_key(prefix, of):
    """A key named `prefix...` whose shard differs from `of`'s for any power-of-two
    shard count of two or more (the lowest hash bit differs)."""
    for i in range(1000):
        k = f"{prefix}{i}"
        if (fnv1a(k) ^ fnv1a(of)) & 1:
            return k
    raise RuntimeError("no key found")


class Server:
    """A server plus the count of connections it has accepted, which places
    each new connection on worker (count % WORKERS)."""

    def __init__(self, binary, cpus):
        self.dir = tempfile.mkdtemp(prefix="velmor-stalls-")
        self.port = bench_server.free_port()
        log = open(os.path.join(self.dir, "server.log"), "wb")
        cmd = ["taskset", "-c", cpus, binary, "--port", str(self.port), "--dir", self.dir,
               "--threads", str(WORKERS)]
        env = dict(os.environ, VELMOR_NO_UPDATE_CHECK="1")
        self.proc = subprocess.Popen(cmd, cwd=self.dir, stdout=log, stderr=subprocess.STDOUT, env=env)
        self.accepted = 0
        for _ in range(600):
            try:
                c = resp_client.Connection("127.0.0.1", self.port, timeout=600)
                self.accepted += 1
                c.call("PING")
                c.close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    def connect(self, timeout=600):
        """(connection, worker index)."""
        c = resp_client.Connection("127.0.0.1", self.port, timeout=timeout)
        worker = self.accepted % WORKERS
        self.accepted += 1
        return c, worker

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Watch:
    """Worst waits seen by the probes while a window is open."""

    def __init__(self):
        self.lock = threading.Lock()
        self.window = None  # (start, end or None)
        self.worst = {}
        self.count = {}
        self.slow = {}  # requests over 10 ms

    def note(self, what, start, end):
        with self.lock:
            w = self.window
            if w is None or end < w[0] or (w[1] is not None and start > w[1]):
                return
            self.worst[what] = max(self.worst.get(what, 0.0), end - start)
            self.count[what] = self.count.get(what, 0) + 1
            if end - start > 0.010:
                self.slow[what] = self.slow.get(what, 0) + 1


def probe_loop(stop, watch, conn, what, command):
    while not stop.is_set():
        t0 = time.perf_counter()
        conn.call(*(command() if callable(command) else command))
        watch.note(what, t0, time.perf_counter())
        time.sleep(0.001)


def fresh_loop(stop, watch, server):
    while not stop.is_set():
        t0 = time.perf_counter()
        s = socket.create_connection(("127.0.0.1", server.port), timeout=600)
        c = resp_client.Connection.__new__(resp_client.Connection)
        c.sock, c.buf = s, b""
        c.call("PING")
        end = time.perf_counter()
        s.close()
        watch.note("fresh", t0, end)
        time.sleep(0.005)


def fill(c, command, key, n, element, batch=1000):
    """COMMAND key followed by element(i) for every i < n, `batch` elements a
    command, sent without waiting."""
    for base in range(0, n, batch):
        args = [command, key]
        for i in range(base, min(n, base + batch)):
            args += element(i)
        c.send(*args)
        if base // batch % 50 == 49:
            drain(c)
    drain(c)


def fill_list(c, key, n):
    """A list of n distinct numbers out of order."""
    fill(c, "RPUSH", key, n, lambda i: [str((i * 7919) % n)])


def drain(c):
    while c.pending:
        c.read_reply()
        c.pending -= 1


class Pipelined:
    """Wraps a connection to send without waiting, counting replies owed."""

    def __init__(self, conn):
        self.conn = conn
        self.pending = 0

    def send(self, *args):
        self.conn.send(*args)
        self.pending += 1

    def read_reply(self):
        return self.conn.read()


def wait_bgsave(c):
    while True:
        info = c.call("INFO", "persistence").decode()
        if "rdb_bgsave_in_progress:0" in info:
            return
        time.sleep(0.05)


def bgsave_then(c, *command):
    """An action: BGSAVE, then `command` while the save runs; waits for the save."""
    def action():
        c.call("BGSAVE")
        r = c.call(*command)
        wait_bgsave(c)
        return r
    return action


def run_case(binary, case, cpus):
    srv = Server(binary, cpus)
    try:
        actor, actor_worker = srv.connect()
        setup = Pipelined(actor)
        # The long command's setup, and the command run inside the window.
        if case == "bitop":
            dest = other_shard_key("dest", "huge")
            actor.call("SETBIT", "huge", "1073741823", "1")
            action = lambda: actor.call("BITOP", "NOT", dest, "huge")  # noqa: E731
        elif case == "sort_store":
            fill_list(setup, "list", 1500000)
            dest = other_shard_key("dest", "list")
            action = lambda: actor.call("SORT", "list", "STORE", dest)  # noqa: E731
        elif case == "bgsave_string":
            actor.call("SETRANGE", "big", str(512 * 1024 * 1024 - 1), "x")
            action = bgsave_then(actor, "SETRANGE", "big", "0", "y")
        elif case == "bgsave_hash":
            fill(setup, "HSET", "h", 2000000, lambda i: [f"f{i}", "v"])
            action = bgsave_then(actor, "HSET", "h", "new", "v")
        elif case == "bgsave_zset":
            fill(setup, "ZADD", "z", 2000000, lambda i: [str(i), f"m{i}"])
            action = bgsave_then(actor, "ZADD", "z", "1", "new")
        elif case == "field_expiry":
            fill(setup, "HSET", "h", 1000000, lambda i: [f"f{i}", "v"])
            deadline_ms = None

            def action():
                nonlocal deadline_ms
                # One deadline for every field, given in batches far enough
                # ahead that the last batch is in before it: a batch's time is
                # measured first, with a deadline out of reach.
                t = time.perf_counter()
                actor.call("HPEXPIREAT", "h", str(int(time.time() * 1000) + 3600000), "FIELDS", "1000",
                           *[f"f{i}" for i in range(1000)])
                batch = time.perf_counter() - t
                deadline_ms = int(time.time() * 1000 + 2000 * batch * 1000) + 1000
                for base in range(0, 1000000, 1000):
                    setup.send("HPEXPIREAT", "h", str(deadline_ms), "FIELDS", "1000",
                               *[f"f{i}" for i in range(base, base + 1000)])
                drain(setup)
                assert time.time() * 1000 < deadline_ms, "the deadline passed before every field had it"
                # The window: from the deadline until the hash is gone and one
                # second more.
                while time.time() * 1000 < deadline_ms:
                    time.sleep(0.01)
                while actor.call("EXISTS", "h") == 1:
                    time.sleep(0.01)
                time.sleep(1.0)
        else:
            raise ValueError(case)

        probes = [srv.connect() for _ in range(PROBES)]
        setters = []
        while len(setters) < WORKERS - 1:
            c, w = srv.connect()
            if w != actor_worker:
                setters.append((c, w))
            else:
                probes.append((c, w))
        watch = Watch()
        stop = threading.Event()
        threads = []
        for i, (c, w) in enumerate(probes):
            what = "ping_same" if w == actor_worker else "ping_other"
            threads.append(threading.Thread(target=probe_loop, args=(stop, watch, c, what, ("PING",))))
        for c, w in setters:
            # Keys all over the keyspace: some share a shard with the long
            # command's key.
            threads.append(threading.Thread(
                target=probe_loop,
                args=(stop, watch, c, "set_other", lambda: ("SET", f"small:{random.randrange(100000)}", "v"))))
        # Several in parallel: one that lands on the long command's worker
        # waits there, the others go on opening connections meanwhile.
        for _ in range(WORKERS):
            threads.append(threading.Thread(target=fresh_loop, args=(stop, watch, srv)))
        for t in threads:
            t.start()
        time.sleep(0.3)
        t0 = time.perf_counter()
        if case == "field_expiry":
            # The window opens at the deadline, not when the command is sent.
            def open_at_deadline():
                while deadline_ms is None or time.time() * 1000 < deadline_ms:
                    time.sleep(0.001)
                with watch.lock:
                    watch.window = (time.perf_counter(), None)
            opener = threading.Thread(target=open_at_deadline)
            opener.start()
            action()
            opener.join()
        else:
            with watch.lock:
                watch.window = (t0, None)
            action()
        t1 = time.perf_counter()
        with watch.lock:
            watch.window = (watch.window[0], t1)
        time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join()
        worst = dict(watch.worst)
        return {
            "sets_slow": f"{watch.slow.get('set_other', 0)}/{watch.count.get('set_other', 0)}",
            "ping_other": worst.get("ping_other", 0.0),
            "ping_same": worst.get("ping_same", 0.0),
            "fresh": worst.get("fresh", 0.0),
            "set_other": worst.get("set_other", 0.0),
            "command": t1 - t0,
        }
    finally:
        srv.stop()


def calibrate(binary, cpus):
    """A long read holds only its own worker: the probes placed there wait,
    the others do not. Confirms where connections are placed."""
    srv = Server(binary, cpus)
    try:
        actor, actor_worker = srv.connect()
        fill_list(Pipelined(actor), "list", 1500000)
        probes = [srv.connect() for _ in range(PROBES)]
        watch = Watch()
        stop = threading.Event()
        threads = [threading.Thread(target=probe_loop, args=(stop, watch, c, ("ping", w), ("PING",)))
                   for c, w in probes]
        for t in threads:
            t.start()
        time.sleep(0.3)
        t0 = time.perf_counter()
        with watch.lock:
            watch.window = (t0, None)
        actor.call("SORT_RO", "list", "LIMIT", "0", "1")
        t1 = time.perf_counter()
        with watch.lock:
            watch.window = (t0, t1)
        time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join()
        same = max(v for (k, w), v in watch.worst.items() if w == actor_worker)
        other = max(v for (k, w), v in watch.worst.items() if w != actor_worker)
        return t1 - t0, same, other
    finally:
        srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=bench_server.default_binary())
    ap.add_argument("--baseline")
    ap.add_argument("--cases", default=",".join(CASES))
    args = ap.parse_args()
    server_cpus = os.environ.get("SERVER_CPUS", "0-3")
    client_cpus = os.environ.get("CLIENT_CPUS", "4-7")
    os.sched_setaffinity(0, {int(x) for part in client_cpus.split(",") for x in
                             (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    binaries = [("new", args.binary)]
    if args.baseline:
        binaries.append(("baseline", args.baseline))
    ms = lambda s: f"{s * 1000:8.1f}"  # noqa: E731
    for label, b in binaries:
        dur, same, other = calibrate(b, server_cpus)
        print(f"calibration {label}: SORT_RO {ms(dur)} ms, its worker's PING {ms(same)} ms, "
              f"other workers' PING {ms(other)} ms", flush=True)
    print(f"{'case':14} {'binary':9} {'ping_other':>10} {'ping_same':>10} {'fresh':>11} "
          f"{'set_other':>10} {'sets>10ms':>11} {'command':>10}   (ms)")
    for case in args.cases.split(","):
        for label, b in binaries:
            r = run_case(b, case, server_cpus)
            print(f"{case:14} {label:9} {ms(r['ping_other']):>10} {ms(r['ping_same']):>10} "
                  f"{ms(r['fresh']):>11} {ms(r['set_other']):>10} {r['sets_slow']:>11} "
                  f"{ms(r['command']):>10}", flush=True)


if __name__ == "__main__":
    main()
