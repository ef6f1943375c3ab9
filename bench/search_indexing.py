#!/usr/bin/python3
"""What keeping a search index current costs the writers, and how long the
whole-keyspace index commands take. A benchmark, never a test.

1. HSET rate on hashes under an index's prefix (TEXT, TAG and NUMERIC fields)
   against the same HSETs with no index, with bench/loadgen (random keys
   below HSET_KEYS); the ratio indexed/unindexed is the figure to watch.
2. FT.CREATE over DOCS existing hashes (the backfill runs before the reply):
   seconds.
3. FT.DROPINDEX DD over the same DOCS documents: seconds.

The machine is shared: hold the benchmark lock, compare within one run.

  flock /tmp/velmor-bench.lock /usr/bin/python3 bench/search_indexing.py
Settings (environment): VELMOR_BIN [build/release/velmor], LOADGEN
[build/release/bench/loadgen], SERVER_CPUS [0-3], CLIENT_CPUS [4-5],
DOCS [1000000], HSET_KEYS [100000], DURATION [5] seconds per rate, ROUNDS [3]
(alternated unindexed/indexed rate pairs; the best of each is shown).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import bench_server

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = bench_server.default_binary()
LOADGEN = os.environ.get("LOADGEN", os.path.join(HERE, "..", "build", "release", "bench", "loadgen"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-5")
DOCS = int(os.environ.get("DOCS", "1000000"))
HSET_KEYS = int(os.environ.get("HSET_KEYS", "100000"))
DURATION = os.environ.get("DURATION", "5")
ROUNDS = int(os.environ.get("ROUNDS", "3"))

SCHEMA = ("SCHEMA", "t", "TEXT", "g", "TAG", "n", "NUMERIC")
HSET = "HSET doc:__rand_int__ t w__rand_int__ g red n __rand_float__"


def hset_rate(port):
    out = subprocess.run([LOADGEN, "--port", str(port), "--threads", "2", "--connections", "8", "--pipeline", "16",
                          "--cpus", CLIENT_CPUS, "--keys", str(HSET_KEYS), "--duration", DURATION, "--warmup", "1",
                          "--command", HSET, "--csv"], check=True, capture_output=True, text=True).stdout
    row = out.strip().splitlines()[-1].split(",")
    if int(row[2]) != 0:
        sys.exit(f"loadgen saw {row[2]} errors")
    return float(row[0])


def fill(c, n, batch=10000):
    """n hashes doc:0 .. doc:<n-1>, pipelined."""
    for start in range(0, n, batch):
        end = min(n, start + batch)
        payload = b"".join(bench_server.resp_client.encode_command(
            "HSET", f"doc:{i}", "t", f"word{i % 5000} common", "g", f"tag{i % 100}", "n", str(i))
            for i in range(start, end))
        c.send_raw(payload)
        for _ in range(end - start):
            c.read()


def timed(c, *args):
    t0 = time.monotonic()
    reply = c.call(*args)
    elapsed = time.monotonic() - t0
    if isinstance(reply, bench_server.resp_client.Error):
        sys.exit(f"{args[0]}: {reply}")
    return elapsed


def main():
    d = tempfile.mkdtemp(prefix="velmor-search-bench-")
    proc = None
    try:
        proc, port, c, _ = bench_server.start(BIN, d, "--threads", "4", cpu=SERVER_CPUS, timeout=3600)
        # Alternated, each from an empty keyspace; the best of each counts.
        plain = indexed = 0.0
        for _ in range(ROUNDS):
            plain = max(plain, hset_rate(port))
            assert c.call("FLUSHALL") == "OK"
            assert c.call("FT.CREATE", "live", "ON", "HASH", "PREFIX", "1", "doc:", *SCHEMA) == "OK"
            indexed = max(indexed, hset_rate(port))
            assert c.call("FT.DROPINDEX", "live") == "OK"
            assert c.call("FLUSHALL") == "OK"
        print(f"HSET unindexed {plain:12.0f} requests/s")
        print(f"HSET indexed   {indexed:12.0f} requests/s  (ratio {indexed / plain:.2f})")

        fill(c, DOCS)
        create = timed(c, "FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", *SCHEMA)
        info = c.call("FT.INFO", "idx")
        fields = {k.decode(): v for k, v in zip(info[::2], info[1::2])}
        print(f"FT.CREATE over {DOCS} hashes: {create:.2f} s (num_docs {fields['num_docs']}, "
              f"doc_ids {fields['doc_ids']}, num_terms {fields['num_terms']})")
        drop = timed(c, "FT.DROPINDEX", "idx", "DD")
        print(f"FT.DROPINDEX DD over {DOCS} documents: {drop:.2f} s (keys left {c.call('DBSIZE')})")
    finally:
        if proc is not None:
            bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
