#!/usr/bin/python3
"""MIGRATE ... KEYS of 1,000 keys: how fast keys move, and how long other
clients of the source wait meanwhile.

Two servers of the binary: the source (4 workers, pinned to SERVER_CPUS) and
the target (4 workers, pinned to TARGET_CPUS); this script runs on
CLIENT_CPUS. On the source, eight connections (two per worker, the mover's
own worker included) send PING in a loop and three connections on the other
workers send SET of small unrelated keys in a loop. Each round fills 1,000
16-byte keys on the source, empties the target, then times one
MIGRATE "" 0 5000 KEYS <the 1,000 keys> (without COPY: the keys are held,
sent and deleted here; with COPY: only read and sent). The figures over the
rounds' windows (ms, and keys/s from the median round):

  keys/s       1,000 / the median MIGRATE time
  p50, max     MIGRATE time per round
  ping_same    the longest PING on the mover's own worker
  ping_other   the longest PING on the other workers
  set_other    the longest SET of unrelated keys
  sets>10ms    how many of those SETs took over 10 ms, of all sent in the windows
  quiet        the same figures over a window of the same length
               without MIGRATE, for reference (Python's own jitter)

With REPLICAS=1 the source and the target each have a replica (pinned to
REPLICA_CPUS, default 8-9), and a WAIT 1 on the source acknowledges the
keys each round before the timed MIGRATE: its keys are then deleted only once
the target's replica holds them too (one WAIT on the target per MIGRATE).

Run under the machine-wide lock:
  flock /tmp/velmor-bench.lock /usr/bin/python3 bench/migrate_keys.py [--rounds 50] [BINARY]
Settings: SERVER_CPUS [0-3], TARGET_CPUS [4-5], CLIENT_CPUS [6-7].
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_server  # noqa: E402
import stalls  # noqa: E402

KEYS = 1000
VALUE = "v" * 16


def cpu_set(text):
    return {int(x) for part in text.split(",") for x in range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)}


def slow_sets(watch):
    """SETs over 10 ms, of all SETs seen in the windows."""
    slow = sum(n for (what, _), n in watch.slow.items() if what == "set")
    total = sum(n for (what, _), n in watch.count.items() if what == "set")
    return f"{slow}/{total}"


def worst(watch, kind, mover_worker):
    same = other = 0.0
    for (what, worker), w in watch.worst.items():
        if what != kind:
            continue
        if worker == mover_worker:
            same = max(same, w)
        else:
            other = max(other, w)
    return same, other


def run(binary, rounds, server_cpus, target_cpus, replicas):
    src = stalls.Server(binary, server_cpus)
    tgt = stalls.Server(binary, target_cpus)
    stop = threading.Event()
    threads = []
    followers = []
    try:
        if replicas:
            cpus = os.environ.get("REPLICA_CPUS", "8-9").split("-")
            for server, cpu in ((src, cpus[0]), (tgt, cpus[-1])):
                d = tempfile.mkdtemp(prefix="velmor-migrate-replica-")
                proc, conn = bench_server.start_replica(binary, d, server.port, cpu=cpu)
                conn.close()
                followers.append((proc, d))
                # Its link is a connection the server placed on a worker.
                server.accepted += 1
        mover, mover_worker = src.connect()
        target, _ = tgt.connect()
        watch = stalls.Watch()
        for _ in range(2 * stalls.WORKERS):
            c, worker = src.connect()
            threads.append(threading.Thread(target=stalls.probe_loop,
                                            args=(stop, watch, c, ("ping", worker), ("PING",)), daemon=True))
        setters = 0
        while setters < 3:
            c, worker = src.connect()
            if worker == mover_worker:
                continue
            setters += 1
            threads.append(threading.Thread(
                target=stalls.probe_loop,
                args=(stop, watch, c, ("set", worker), lambda: ("SET", f"other:{random.randrange(1 << 30)}", "x")),
                daemon=True))
        for t in threads:
            t.start()
        time.sleep(0.5)

        names = [f"key:{i:06d}" for i in range(KEYS)]
        results = {}
        for mode in ("move", "copy"):
            durations = []
            watch.worst.clear()
            watch.slow.clear()
            watch.count.clear()
            for _ in range(rounds):
                mset = ["MSET"]
                for k in names:
                    mset += [k, VALUE]
                mover.call(*mset)
                if replicas and mover.call("WAIT", "1", "5000") != 1:
                    raise RuntimeError("the source's replica did not acknowledge the keys")
                target.call("FLUSHALL")
                t0 = time.perf_counter()
                watch.window = (t0, None)
                options = ["COPY"] if mode == "copy" else []
                reply = mover.call("MIGRATE", "127.0.0.1", str(tgt.port), "", "0", "5000", *options, "KEYS", *names)
                t1 = time.perf_counter()
                watch.window = (t0, t1)
                if reply != "OK":
                    raise RuntimeError(f"MIGRATE answered {reply!r}")
                durations.append(t1 - t0)
                watch.window = None
                time.sleep(0.02)
            if target.call("DBSIZE") != KEYS:
                raise RuntimeError("the target does not hold every key")
            if mode == "move" and mover.call("EXISTS", *names) != 0:
                raise RuntimeError("moved keys are still on the source")
            results[mode] = (durations, worst(watch, "ping", mover_worker), worst(watch, "set", mover_worker)[1],
                             slow_sets(watch))

        # The same probes without MIGRATE, over as long a time as the moves took.
        watch.worst.clear()
        watch.slow.clear()
        watch.count.clear()
        quiet = sum(results["move"][0])
        t0 = time.perf_counter()
        watch.window = (t0, None)
        time.sleep(max(quiet, 0.5))
        watch.window = (t0, time.perf_counter())
        time.sleep(0.05)
        results["quiet"] = ([], worst(watch, "ping", mover_worker), worst(watch, "set", mover_worker)[1],
                            slow_sets(watch))
        return results
    finally:
        stop.set()
        for t in threads:
            t.join(5)
        src.stop()
        tgt.stop()
        for proc, d in followers:
            bench_server.kill(proc)
            shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=bench_server.default_binary())
    ap.add_argument("--rounds", type=int, default=50)
    args = ap.parse_args()
    server_cpus = os.environ.get("SERVER_CPUS", "0-3")
    target_cpus = os.environ.get("TARGET_CPUS", "4-5")
    os.sched_setaffinity(0, cpu_set(os.environ.get("CLIENT_CPUS", "6-7")))
    replicas = os.environ.get("REPLICAS", "0") == "1"
    results = run(args.binary, args.rounds, server_cpus, target_cpus, replicas)
    ms = lambda s: f"{s * 1000:8.2f}"  # noqa: E731
    print(f"MIGRATE KEYS of {KEYS} keys, {args.rounds} rounds{', with replicas' if replicas else ''} (ms unless said)")
    print(f"{'mode':6} {'keys/s':>10} {'p50':>8} {'max':>8} {'ping_same':>10} {'ping_other':>10} {'set_other':>10} "
          f"{'sets>10ms':>12}")
    for mode in ("move", "copy", "quiet"):
        durations, (same, other), sets, slow = results[mode]
        if durations:
            p50 = statistics.median(durations)
            head = f"{KEYS / p50:10.0f} {ms(p50)} {ms(max(durations))}"
        else:
            head = f"{'-':>10} {'-':>8} {'-':>8}"
        print(f"{mode:6} {head} {ms(same):>10} {ms(other):>10} {ms(sets):>10} {slow:>12}", flush=True)


if __name__ == "__main__":
    main()
