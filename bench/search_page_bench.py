#!/usr/bin/python3
"""FT.SEARCH first-page figures: the rate of a NUMERIC-sorted first page of a
tag query read straight from the postings, against the same search with that
road switched off (FT.DEBUG PAGE idx OFF), which reads, sorts and pages every
match. A benchmark, never a test.

DOCS hashes (default 1,000,000) under doc:, each with a random price and a
tag that 10% of them carry, indexed by
  FT.CREATE idx ON HASH PREFIX 1 doc: SCHEMA price NUMERIC tag TAG;
then `FT.SEARCH idx @tag:{x} SORTBY price LIMIT 0 10 NOCONTENT` is run with
the page road on and off: through build/release/bench/loadgen (4 threads x 4
connections, pipeline 1) when it is built, else as timed round trips on one
connection. Goal: the rate with the road at least 10 x the rate without.
The two replies are compared byte for byte first. The machine is shared:
compare figures only within one run.

  /usr/bin/python3 bench/search_page_bench.py
Settings (environment): VELMOR_BIN [build/release/velmor], LOADGEN
[build/release/bench/loadgen], DOCS [1000000], DURATION [3], ROUNDS [20 round
trips per figure without loadgen].
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

import bench_server

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOADGEN = os.environ.get("LOADGEN", os.path.join(ROOT, "build/release/bench/loadgen"))
DOCS = int(os.environ.get("DOCS", "1000000"))
DURATION = os.environ.get("DURATION", "3")
ROUNDS = int(os.environ.get("ROUNDS", "20"))
QUERY = ["FT.SEARCH", "idx", "@tag:{x}", "SORTBY", "price", "LIMIT", "0", "10", "NOCONTENT"]


def load(c):
    assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "price", "NUMERIC",
                  "tag", "TAG") == "OK"
    rnd = random.Random(1)
    batch = 5000
    for start in range(0, DOCS, batch):
        for i in range(start, min(start + batch, DOCS)):
            c.send("HSET", "doc:%d" % i, "price", str(rnd.randint(0, 10_000_000)), "tag", "x" if i % 10 == 0 else "y")
        for _ in range(start, min(start + batch, DOCS)):
            c.read()


def rate(port, c):
    if os.path.exists(LOADGEN):
        run = subprocess.run(
            [LOADGEN, "--port", str(port), "--threads", "4", "--connections", "4", "--pipeline", "1",
             "--duration", DURATION, "--warmup", "1", "--csv", "--command", " ".join(QUERY)],
            capture_output=True, text=True)
        if run.returncode == 0:
            out = run.stdout.strip().splitlines()
            header, row = out[0].split(","), out[-1].split(",")
            return float(row[header.index("requests_per_sec")])
        # A road too slow to finish a request inside the measured window.
        print("loadgen: %s; timing round trips instead" % run.stderr.strip().splitlines()[-1:])
    t = time.monotonic()
    for _ in range(ROUNDS):
        c.call_raw(*QUERY)
    return ROUNDS / (time.monotonic() - t)


def main():
    d = tempfile.mkdtemp(prefix="search_page_bench.")
    proc, port, c, _ = bench_server.start(bench_server.default_binary(), d, timeout=600)
    try:
        t = time.monotonic()
        load(c)
        print("loaded %d documents in %.1f s" % (DOCS, time.monotonic() - t))
        on_reply = c.call_raw(*QUERY)
        assert c.call("FT.DEBUG", "PAGE", "idx", "OFF") == "OK"
        off_reply = c.call_raw(*QUERY)
        assert on_reply == off_reply, "the two roads answer differently"
        off = rate(port, c)
        assert c.call("FT.DEBUG", "PAGE", "idx", "ON") == "OK"
        on = rate(port, c)
        print("page from the postings: %.0f searches/s" % on)
        print("general road:           %.0f searches/s" % off)
        print("ratio: %.1f x (goal >= 10)" % (on / off))
    finally:
        bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
