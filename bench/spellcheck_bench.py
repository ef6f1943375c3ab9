#!/usr/bin/python3
"""FT.SPELLCHECK over a large vocabulary. A benchmark, never a test.

Starts the server (VELMOR_BIN, pinned to SERVER_CPUS, 4 workers), creates a
TEXT index and fills it with DOCS hashes of WORDS distinct random words each
(DOCS x WORDS live terms, 1,000,000 by default), then times a 3-word
FT.SPELLCHECK at DISTANCE 1 (two misspellings of indexed words and one word
far from all of them): the best and the median of RUNS round trips, in ms
(goal <= 300). FT.INFO's term count is printed to show the vocabulary size.
The machine is shared: hold the benchmark lock, compare within one run.

  flock /tmp/velmor-bench.lock /usr/bin/python3 bench/spellcheck_bench.py
Settings (environment): VELMOR_BIN [build/release/velmor], SERVER_CPUS [0-3],
DOCS [100000], WORDS [10], RUNS [7].
"""
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_server  # noqa: E402

SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
DOCS = int(os.environ.get("DOCS", "100000"))
WORDS = int(os.environ.get("WORDS", "10"))
RUNS = int(os.environ.get("RUNS", "7"))


def pipeline(c, commands):
    for cmd in commands:
        c.send(*cmd)
    return [c.read() for _ in commands]


def vocabulary(n, rnd):
    """n distinct lower-case words of 5 to 9 letters."""
    seen = set()
    while len(seen) < n:
        seen.add("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(5, 9))))
    return sorted(seen)


def main():
    rnd = random.Random(1)
    words = vocabulary(DOCS * WORDS, rnd)
    rnd.shuffle(words)
    d = tempfile.mkdtemp()
    proc, _, c, _ = bench_server.start(bench_server.default_binary(), d, "--threads", "4", cpu=SERVER_CPUS)
    try:
        c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "d:", "SCHEMA", "body", "TEXT", "NOSTEM")
        t = time.perf_counter()
        batch = []
        for i in range(DOCS):
            batch.append(("HSET", f"d:{i}", "body", " ".join(words[i * WORDS:(i + 1) * WORDS])))
            if len(batch) == 1000:
                pipeline(c, batch)
                batch = []
        if batch:
            pipeline(c, batch)
        load_s = time.perf_counter() - t
        info = c.call("FT.INFO", "idx")
        terms = next((info[i + 1] for i in range(0, len(info) - 1, 2) if info[i] == b"num_terms"), "?")
        # Two words one edit away from indexed ones, and one far from all.
        a, b = words[10], words[20]
        query = " ".join([a[:-1] + ("a" if a[-1] != "a" else "b"), b[1:], "qqqqqqqqqqqqqqqq"])
        reply = c.call("FT.SPELLCHECK", "idx", query, "DISTANCE", "1")
        times = []
        cpu = bench_server.cpu_seconds(proc.pid)
        for _ in range(RUNS):
            t = time.perf_counter()
            c.call("FT.SPELLCHECK", "idx", query, "DISTANCE", "1")
            times.append((time.perf_counter() - t) * 1000)
        cpu = (bench_server.cpu_seconds(proc.pid) - cpu) * 1000 / RUNS
        print(f"documents {DOCS}, words each {WORDS}, live terms {terms}, load {load_s:.1f} s")
        print(f"query '{query}': {len(reply)} words reported")
        print(f"FT.SPELLCHECK DISTANCE 1: best {min(times):.1f} ms, median {statistics.median(times):.1f} ms"
              f" (goal <= 300); server CPU {cpu:.0f} ms a call (steadier on a busy machine)")
    finally:
        bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
