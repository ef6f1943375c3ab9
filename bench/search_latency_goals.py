#!/usr/bin/python3
"""Search latency figures on one index of DOCS hashes (default 200,000):
  - a one-word text query matching 1% of the documents, LIMIT 0 10, through
    build/release/bench/loadgen: p99 idle, and p99 while a second connection
    rewrites indexed documents at a tenth of the total request rate
    (goal: p99 idle <= 5 ms, mixed <= 2 x idle);
  - KNN 10 on an HNSW field (dim 128, M 16, EF_CONSTRUCTION 200, EF_RUNTIME
    64; vectors around 64 Gaussian centres as in search_vector_bench), RETURN
    1 __v_score, one connection: queries/s, and the latency with a tag
    admitting 1% against the unfiltered one (goal: at most 2 x);
  - slow scans (fuzzy, infix, negation) with no limit and with TIMEOUT 10
    (goal: the limited one answers within 20 ms);
  - FT.HYBRID with a text leg matching 1%, one connection: p99 (goal <= 20 ms).
Round trips timed from Python carry the client's own cost: the PING round
trip on the same connection is printed beside them. A benchmark, never a
test; the machine is shared, so compare figures only within one run.

  /usr/bin/python3 bench/search_latency_goals.py
Settings (environment): VELMOR_BIN [build/release/velmor], LOADGEN
[build/release/bench/loadgen], DOCS [200000], DURATION [5], SERVER_CPUS
[0-3], LOAD_CPUS [4-5], ROUNDS [400 round trips per Python figure], PARTS
[text,knn,hybrid,scan: the figures to take; the vector field is only built
for knn and hybrid].
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

import bench_server

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOADGEN = os.environ.get("LOADGEN", os.path.join(ROOT, "build/release/bench/loadgen"))
DOCS = int(os.environ.get("DOCS", "200000"))
DURATION = os.environ.get("DURATION", "5")
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
LOAD_CPUS = os.environ.get("LOAD_CPUS", "4-5")
ROUNDS = int(os.environ.get("ROUNDS", "400"))
DIM = 128
TEXT_QUERY = "FT.SEARCH idx pct7 LIMIT 0 10"
PARTS = os.environ.get("PARTS", "text,knn,hybrid,scan").split(",")
VECTORS = "knn" in PARTS or "hybrid" in PARTS


def centres():
    rnd = random.Random(12345)
    return [[rnd.gauss(0, 1) * 4 for _ in range(DIM)] for _ in range(64)]


CENTRES = centres()


def vector(rnd):
    c = CENTRES[rnd.randrange(64)]
    return struct.pack("<%df" % DIM, *[x + rnd.gauss(0, 1) for x in c])


def body(i):
    return "pct%d uniq%d filler%d" % (i % 100, i, i % 7)


def load(c):
    vector_field = ["v", "VECTOR", "HNSW", "10", "TYPE", "FLOAT32", "DIM", str(DIM), "DISTANCE_METRIC", "L2", "M",
                    "16", "EF_CONSTRUCTION", "200"] if VECTORS else []
    assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "body", "TEXT", "t", "TAG",
                  *vector_field) == "OK"
    rnd = random.Random(3)
    batch = 2000
    for start in range(0, DOCS, batch):
        end = min(start + batch, DOCS)
        for i in range(start, end):
            c.send("HSET", "doc:%d" % i, "body", body(i), "t", "g%d" % (i % 100), *(["v", vector(rnd)] if VECTORS else []))
        for _ in range(start, end):
            c.read()


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def timed(c, args, rounds=ROUNDS):
    """Round-trip times in ms of `rounds` calls, cycling through `args`."""
    out = []
    for n in range(rounds):
        a = args[n % len(args)]
        t = time.perf_counter()
        c.call_raw(*a)
        out.append((time.perf_counter() - t) * 1e3)
    return out


def loadgen(port, command, threads=2, connections=2):
    run = subprocess.run(
        [LOADGEN, "--port", str(port), "--threads", str(threads), "--connections", str(connections), "--cpus",
         LOAD_CPUS, "--pipeline", "1", "--duration", DURATION, "--warmup", "1", "--csv", "--command", command],
        capture_output=True, text=True, check=True)
    header, row = [line.split(",") for line in run.stdout.strip().splitlines()[-2:]]
    return {h: float(v) for h, v in zip(header, row)}


def rewriter(port, rate, stop, done):
    """Rewrites documents of the index at `rate` HSETs/s until `stop`."""
    c = bench_server.resp_client.Connection("127.0.0.1", port, timeout=60)
    rnd = random.Random(9)
    n, t0 = 0, time.monotonic()
    while not stop.is_set():
        i = rnd.randrange(DOCS)
        c.call("HSET", "doc:%d" % i, "body", body(i) + " touched%d" % n, "t", "g%d" % (i % 100))
        n += 1
        wait = t0 + n / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    done.append(n / (time.monotonic() - t0))
    c.close()


def text_goal(port, pid):
    cpu = bench_server.cpu_seconds(pid)
    t = time.monotonic()
    idle = loadgen(port, TEXT_QUERY)
    # The whole loadgen run, warm-up included, over its requests at the measured rate.
    cpu_per_query = (bench_server.cpu_seconds(pid) - cpu) / (idle["requests_per_sec"] * (time.monotonic() - t)) * 1e3
    stop, done = threading.Event(), []
    th = threading.Thread(target=rewriter, args=(port, idle["requests_per_sec"] / 9, stop, done))
    th.start()
    try:
        mixed = loadgen(port, TEXT_QUERY)
    finally:
        stop.set()
        th.join()
    print("text 1%%, LIMIT 0 10, 2x2 conns: idle %.0f q/s p50 %.2f ms p99 %.2f ms; server CPU ~%.2f ms/query" %
          (idle["requests_per_sec"], idle["p50_us"] / 1e3, idle["p99_us"] / 1e3, cpu_per_query))
    print("  with HSETs at %.0f/s (%.0f%% of requests): %.0f q/s p50 %.2f ms p99 %.2f ms; ratio %.2f (goal <= 2)" %
          (done[0], 100 * done[0] / (done[0] + mixed["requests_per_sec"]), mixed["requests_per_sec"],
           mixed["p50_us"] / 1e3, mixed["p99_us"] / 1e3, mixed["p99_us"] / idle["p99_us"]))


def knn_goal(c, pid):
    rnd = random.Random(4)
    blobs = [vector(rnd) for _ in range(200)]
    plain = [("FT.SEARCH", "idx", "*=>[KNN 10 @v $b EF_RUNTIME 64]", "PARAMS", "2", "b", b, "RETURN", "1",
              "__v_score", "DIALECT", "2") for b in blobs]
    tagged = [("FT.SEARCH", "idx", "@t:{g7}=>[KNN 10 @v $b EF_RUNTIME 64]", "PARAMS", "2", "b", b, "RETURN", "1",
               "__v_score", "DIALECT", "2") for b in blobs]
    reply = c.call(*plain[0])
    assert reply[0] == 10, reply
    timed(c, plain, 50)
    cpu = bench_server.cpu_seconds(pid)
    p = timed(c, plain)
    cpu_plain = (bench_server.cpu_seconds(pid) - cpu) / len(p) * 1e3
    f = timed(c, tagged)
    mean_p, mean_f = sum(p) / len(p), sum(f) / len(f)
    print("KNN 10 EF_RUNTIME 64, one connection: %.0f q/s (mean %.3f ms, p99 %.3f ms); server CPU %.3f ms/query" %
          (1e3 / mean_p, mean_p, quantile(p, 0.99), cpu_plain))
    print("  tag admitting 1%%: mean %.3f ms p99 %.3f ms; ratio %.2f (goal <= 2)" %
          (mean_f, quantile(f, 0.99), mean_f / mean_p))


def timeout_goal(c):
    queries = ["%%uniq12345%%", "*niq1*", "-pct7", "uniq* | pct*"]
    for q in queries:
        t = time.perf_counter()
        full = c.call_raw("FT.SEARCH", "idx", q, "LIMIT", "0", "10", "NOCONTENT", "TIMEOUT", "0")
        no_limit = (time.perf_counter() - t) * 1e3
        limited = timed(c, [("FT.SEARCH", "idx", q, "LIMIT", "0", "10", "NOCONTENT", "TIMEOUT", "10")], 20)
        print("scan %-16s no limit %8.1f ms (%s); TIMEOUT 10: max %.1f ms p50 %.1f ms (goal max <= 20)" %
              (q, no_limit, full[:40], max(limited), quantile(limited, 0.5)))


def hybrid_goal(c):
    rnd = random.Random(5)
    args = [("FT.HYBRID", "idx", "SEARCH", "pct%d" % (n % 100), "VSIM", "@v", "$b", "PARAMS", "2", "b",
             vector(rnd)) for n in range(200)]
    reply = c.call(*args[0])
    assert reply[0] > 0, reply
    timed(c, args, 50)
    h = timed(c, args)
    print("FT.HYBRID text 1%% + vector, one connection: p50 %.2f ms p99 %.2f ms (goal p99 <= 20)" %
          (quantile(h, 0.5), quantile(h, 0.99)))


def main():
    d = tempfile.mkdtemp(prefix="search_latency_goals.")
    proc, port, c, _ = bench_server.start(bench_server.default_binary(), d, "--threads", "4", cpu=SERVER_CPUS,
                                          timeout=600)
    try:
        t = time.monotonic()
        load(c)
        print("loaded %d documents in %.1f s; load average %s" %
              (DOCS, time.monotonic() - t, open("/proc/loadavg").read().split()[:3]))
        count = c.call("FT.SEARCH", "idx", "pct7", "LIMIT", "0", "0")
        assert count[0] == DOCS // 100, count
        ping = timed(c, [("PING",)])
        print("python PING round trip: p50 %.3f ms p99 %.3f ms" % (quantile(ping, 0.5), quantile(ping, 0.99)))
        for part, run in (("text", lambda: text_goal(port, proc.pid)), ("knn", lambda: knn_goal(c, proc.pid)),
                          ("hybrid", lambda: hybrid_goal(c)), ("scan", lambda: timeout_goal(c))):
            if part in PARTS:
                run()
        print("load average after: %s" % open("/proc/loadavg").read().split()[:3])
    finally:
        bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
