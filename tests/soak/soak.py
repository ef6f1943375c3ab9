#!/usr/bin/python3
"""Long runs that try the server as a hostile or unlucky user would. Not part
of `make test` (they take minutes); run them before a release or after work on
the pipeline, persistence or replication:

  soak.py fuzz [--commands N] [--seed S] [--bin PATH]
      N random requests over every command in COMMAND's list, pipelined, with
      arguments drawn from keys of every type, numbers at and past their
      limits, option words and random bytes. Every reply must frame, the
      server must keep answering PING on a fresh connection, and it must stop
      cleanly at the end (a sanitizer build's report fails the run).
  soak.py kill9 [--rounds N] [--seed S] [--bin PATH]
      N rounds under appendfsync always: writers increment counters and write
      unique keys, the server is killed with SIGKILL at a random moment and
      restarted on its directory; every acknowledged write must be back.
  soak.py replication [--rounds N] [--seed S]
      The replica chaos test, once per seed S, S+1, ...
  soak.py aof-settings [--rounds N] [--seed S]
      The kill -9 property of test_aof_settings.py (random workloads under
      random run-time changes of the log's settings), 10 rounds for each of
      the seeds S, S+1, ... S+N-1.
  soak.py master-restarts [--rounds N] [--bin PATH]
      The restart test of test_replica_sync.py with N restarts of the master
      (kill -9, back from its log) instead of the suite's 30: the replica must
      be continued after each and live to the end.
  soak.py cluster-faults [--rounds N] [--seed S] [--steps K]
      The property of test_cluster_faults.py on three shards of a master and
      a replica (random schedules of kill -9, SIGSTOP, restarts, imports and
      failovers of each form, with writers and WAIT 1): K steps (default 30)
      for each of the seeds S, S+1, ... S+N-1, every kind of step drawn.
      Every acknowledged write is served, every slot has one owner in every
      view, and no master holds keys of slots it does not own (with
      --report-stray such keys are printed instead of failing the round).

Each prints one line per round and exits non-zero on the first failure."""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))


def binary_from_command_line():
    """The --bin given, as an absolute path, or None. Read before conftest is
    imported: conftest sizes every wait for the binary it finds then (a
    sanitizer build's are several times a release build's)."""
    early = argparse.ArgumentParser(add_help=False)
    early.add_argument("--bin")
    given = early.parse_known_args()[0].bin
    return os.path.abspath(given) if given else None


BIN = binary_from_command_line()
if BIN:
    os.environ["VELMOR_BIN"] = BIN

import resp_client  # noqa: E402
from conftest import start_server  # noqa: E402

# Commands that would end the run's own connection or the server, change who
# may log in, or wait for something that never comes.
SKIP = {
    "shutdown", "debug", "monitor", "subscribe", "psubscribe", "ssubscribe", "sync", "psync",
    "replicaof", "slaveof", "quit", "reset", "auth", "hello", "acl", "failover", "cluster",
    "client", "config", "wait", "waitaof", "save", "bgsave", "bgrewriteaof", "backup", "migrate", "readonly", "readwrite", "asking", "multi", "exec",
    "watch", "module", "latency", "replconf",
}
WORDS = [
    "NX", "XX", "GT", "LT", "CH", "INCR", "EX", "PX", "EXAT", "PXAT", "KEEPTTL", "GET", "WITHSCORES",
    "LIMIT", "COUNT", "MATCH", "TYPE", "BYSCORE", "BYLEX", "REV", "FIELDS", "STORE", "ALPHA", "BY",
    "ASC", "DESC", "LEFT", "RIGHT", "BEFORE", "AFTER", "MAXLEN", "MINID", "~", "=", "*", "$", ">",
    "-", "+", "(1", "[a", "+inf", "-inf", "nan", "0", "1", "-1", "2", "10", "100", "0.5", "1e400",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551616",
    "4294967296", "$.a", "$..a", "$[*]", ".", "VALUES", "FP32", "FILTER", "ELE", "LABELS", "ON",
    "AGGREGATION", "avg", "SUM", "MIN", "MAX", "WEIGHTS", "AGGREGATE", "IDLE", "RETRYCOUNT", "FORCE",
    "JUSTID", "BLOCK", "STREAMS", "GROUP", "MKSTREAM", "ENTRIESREAD", "WITHVALUES", "RANK", "LEN",
    "IDX", "MINMATCHLEN", "WITHMATCHLEN", "BIT", "BYTE", "u8", "i64", "#1", "OVERFLOW", "FAIL", "SAT",
]
TYPES = [
    ("SET", "s:{}", "v"), ("RPUSH", "l:{}", "a", "b", "c"), ("SADD", "set:{}", "a", "b"),
    ("ZADD", "z:{}", "1", "a", "2", "b"), ("HSET", "h:{}", "f", "v", "g", "1"),
    ("XADD", "x:{}", "*", "f", "v"), ("JSON.SET", "j:{}", "$", '{"a":[1,{"a":2}],"b":"x"}'),
    ("TS.ADD", "t:{}", "1000", "1.5"), ("VADD", "v:{}", "VALUES", "2", "1", "0", "e"),
    ("PFADD", "p:{}", "a", "b"),
]


def random_arg(rng):
    r = rng.random()
    if r < 0.35:
        kind = rng.choice(TYPES)
        return kind[1].format(rng.randrange(4))
    if r < 0.7:
        return rng.choice(WORDS)
    if r < 0.85:
        return str(rng.choice([rng.randrange(-5, 50), rng.randrange(-2**63, 2**63), rng.random() * 1e6]))
    return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 24)))


def seed_keys(conn):
    for kind in TYPES:
        for i in range(4):
            conn.call(kind[0], kind[1].format(i), *kind[2:])


def command_names(conn):
    names = []
    for row in conn.call("COMMAND"):
        name = row[0].decode().lower()
        flags = {f.decode() if isinstance(f, bytes) else str(f) for f in row[2]}
        if name in SKIP or "blocking" in flags:
            continue
        subs = row[9] if len(row) > 9 else []
        if subs:
            for sub in subs:
                words = sub[0].decode().lower().split("|")
                if words[1] not in ("help",):
                    names.append(words)
        else:
            names.append([name])
    return names


def soak_fuzz(args):
    rng = random.Random(args.seed)
    data = tempfile.mkdtemp(prefix="velmor-soak-")
    srv = start_server(data, ["--threads", "4"])
    try:
        with srv.connect() as c:
            names = command_names(c)
            seed_keys(c)
        print(f"fuzz: {len(names)} commands, seed {args.seed}, server pid {srv.proc.pid}", flush=True)
        conn = srv.connect(timeout=30.0)
        sent = 0
        started = time.monotonic()
        while sent < args.commands:
            batch = []
            for _ in range(64):
                words = rng.choice(names)
                batch.append([*words, *(random_arg(rng) for _ in range(rng.randrange(0, 7)))])
            conn.sock.sendall(b"".join(resp_client.encode_command(*b) for b in batch))
            for b in batch:
                try:
                    conn.read_raw()
                except (resp_client.ProtocolError, ValueError) as e:
                    raise SystemExit(f"fuzz: framing broke after {b!r}: {e}")
            sent += len(batch)
            if sent % 20480 < 64:
                if srv.proc.poll() is not None:
                    raise SystemExit(f"fuzz: server died:\n{srv.log()[-4000:]}")
                with srv.connect(timeout=10.0) as probe:
                    if probe.call("PING") != "PONG":
                        raise SystemExit("fuzz: PING failed")
                    # Start again from small keys, so that values grown by
                    # appends and pushes do not slow the run down.
                    probe.call("FLUSHALL")
                    seed_keys(probe)
                rate = sent / (time.monotonic() - started)
                print(f"fuzz: {sent} requests, {rate:.0f}/s", flush=True)
        conn.close()
    finally:
        rc = srv.stop()
    if rc != 0:
        raise SystemExit(f"fuzz: server exited with {rc}:\n{srv.log()[-4000:]}")
    print(f"fuzz: clean, {args.commands} requests", flush=True)
    shutil.rmtree(data, ignore_errors=True)


def soak_kill9(args):
    rng = random.Random(args.seed)
    data = tempfile.mkdtemp(prefix="velmor-soak-")
    extra = ["--aof", "--appendfsync", "always", "--threads", "4"]
    srv = start_server(data, extra)
    total = 0
    acked_counters, acked_keys = {}, {}
    lock = threading.Lock()
    for round_no in range(1, args.rounds + 1):
        stop = threading.Event()

        def writer(w):
            try:
                with srv.connect(timeout=5.0) as c:
                    n = 0
                    while not stop.is_set():
                        n += 1
                        if n % 2:
                            name = f"counter:{w}"
                            got = c.call("INCR", name)
                            with lock:
                                acked_counters[name] = got
                        else:
                            key = f"key:{round_no}:{w}:{n}"
                            if c.call("SET", key, str(n)) == "OK":
                                with lock:
                                    acked_keys[key] = str(n).encode()
            except (OSError, resp_client.ProtocolError):
                pass

        threads = [threading.Thread(target=writer, args=(w,)) for w in range(8)]
        for t in threads:
            t.start()
        time.sleep(rng.uniform(0.2, 1.5))
        if rng.random() < 0.3:
            with srv.connect() as c:
                c.call("BGREWRITEAOF")
            time.sleep(rng.uniform(0.0, 0.3))
        srv.proc.send_signal(signal.SIGKILL)
        stop.set()
        for t in threads:
            t.join()
        srv.proc.wait()
        srv = start_server(data, extra, log_name=f"server{round_no}.log", port=srv.port)
        with srv.connect(timeout=30.0) as c:
            lost = []
            for name, n in acked_counters.items():
                got = int(c.call("GET", name) or 0)
                if not (n <= got <= n + 1):
                    lost.append((name, n, got))
                acked_counters[name] = got
            keys = list(acked_keys.items())
            for i in range(0, len(keys), 500):
                chunk = keys[i:i + 500]
                values = c.call("MGET", *(k for k, _ in chunk))
                lost += [(k, v, got) for (k, v), got in zip(chunk, values) if got != v]
        total = len(acked_keys) + sum(acked_counters.values())
        print(f"kill9: round {round_no}: {total} acknowledged writes so far, {len(lost)} lost", flush=True)
        if lost:
            raise SystemExit(f"kill9: lost {lost[:10]}")
    rc = srv.stop()
    if rc != 0:
        raise SystemExit(f"kill9: server exited with {rc}")
    shutil.rmtree(data, ignore_errors=True)
    print(f"kill9: clean, {args.rounds} rounds, {total} acknowledged writes", flush=True)


def soak_replication(args):
    for i in range(args.rounds):
        seed = args.seed + i
        # VELMOR_BIN, when --bin gave one, is in the environment already.
        env = dict(os.environ, VELMOR_CHAOS_SEED=str(seed))
        rc = subprocess.call([sys.executable, "-m", "pytest", "-q", "-x", "test_replica_chaos.py"],
                             cwd=os.path.join(HERE, "..", "e2e"), env=env,
                             stdout=subprocess.DEVNULL if not args.verbose else None)
        print(f"replication: seed {seed}: {'clean' if rc == 0 else 'FAILED'}", flush=True)
        if rc != 0:
            raise SystemExit(1)


def soak_aof_settings(args):
    for i in range(args.rounds):
        seed = args.seed + i
        env = dict(os.environ, VELMOR_AOF_SETTINGS_SEED=str(seed), VELMOR_AOF_SETTINGS_ROUNDS="10")
        rc = subprocess.call([sys.executable, "-m", "pytest", "-q", "-x", "test_aof_settings.py", "-k", "kill_9"],
                             cwd=os.path.join(HERE, "..", "e2e"), env=env,
                             stdout=subprocess.DEVNULL if not args.verbose else None)
        print(f"aof-settings: seed {seed}: {'clean' if rc == 0 else 'FAILED'}", flush=True)
        if rc != 0:
            raise SystemExit(1)


def soak_master_restarts(args):
    env = dict(os.environ, VELMOR_MASTER_RESTARTS=str(args.rounds))
    rc = subprocess.call([sys.executable, "-m", "pytest", "-q", "-x", "test_replica_sync.py", "-k", "restarts"],
                         cwd=os.path.join(HERE, "..", "e2e"), env=env,
                         stdout=subprocess.DEVNULL if not args.verbose else None)
    print(f"master-restarts: {args.rounds} restarts: {'clean' if rc == 0 else 'FAILED'}", flush=True)
    if rc != 0:
        raise SystemExit(1)


def soak_cluster_faults(args):
    for i in range(args.rounds):
        seed = args.seed + i
        env = dict(os.environ, VELMOR_CLUSTER_FAULTS_SEED=str(seed), VELMOR_CLUSTER_FAULTS_STEPS=str(args.steps),
                   VELMOR_CLUSTER_FAULTS_ALL="1")
        if args.report_stray:
            env["VELMOR_CLUSTER_FAULTS_STRAY"] = "report"
        rc = subprocess.call([sys.executable, "-m", "pytest", "-q", "-x", "-s", "test_cluster_faults.py"],
                             cwd=os.path.join(HERE, "..", "e2e"), env=env,
                             stdout=subprocess.DEVNULL if not args.verbose else None)
        print(f"cluster-faults: seed {seed}, {args.steps} steps: {'clean' if rc == 0 else 'FAILED'}", flush=True)
        if rc != 0:
            raise SystemExit(1)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("mode", choices=["fuzz", "kill9", "replication", "aof-settings", "master-restarts", "cluster-faults"])
    p.add_argument("--commands", type=int, default=2_000_000)
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--steps", type=int, default=30)
    p.add_argument("--report-stray", action="store_true")
    p.add_argument("--bin", help="server binary (default: build/release/velmor)")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    {"fuzz": soak_fuzz, "kill9": soak_kill9, "replication": soak_replication,
     "aof-settings": soak_aof_settings, "master-restarts": soak_master_restarts,
     "cluster-faults": soak_cluster_faults}[args.mode](args)


if __name__ == "__main__":
    main()
