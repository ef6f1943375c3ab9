#!/usr/bin/python3
"""FT.AGGREGATE memory figure: how much the server's peak used_memory grows
while it answers `FT.AGGREGATE idx * LOAD 1 @price LIMIT 0 10` over DOCS
hashes of 10 fields, against the bytes of the documents' field names and
values. A benchmark, never a test.

Rows carry only the fields a request can read, and a request whose first
step is LIMIT keeps no more rows than that LIMIT returns. Goal: growth at
most 0.25 x the field bytes. The reply is first compared with the first ten
rows of the same request without LIMIT (every row built), so the figure is
for an unchanged answer. The machine is shared: the peak is the process's,
so run nothing else against the server meanwhile.

  /usr/bin/python3 bench/search_aggregate_memory.py
Settings (environment): VELMOR_BIN [build/release/velmor], DOCS [1000000].
"""
import os
import shutil
import sys
import tempfile
import time

import bench_server

DOCS = int(os.environ.get("DOCS", "1000000"))
QUERY = ["FT.AGGREGATE", "idx", "*", "LOAD", "1", "@price", "LIMIT", "0", "10"]


def load(c):
    assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "price", "NUMERIC") == "OK"
    field_bytes = 0
    batch = 5000
    for start in range(0, DOCS, batch):
        end = min(start + batch, DOCS)
        for i in range(start, end):
            args = ["price", str(i)]
            for f in range(1, 10):
                args += ["field%d" % f, "value-%d-%08d" % (f, i)]
            field_bytes += sum(len(a) for a in args)
            c.send("HSET", "doc:%d" % i, *args)
        for _ in range(start, end):
            c.read()
    return field_bytes


def memory(c):
    info = c.call("INFO", "memory").decode()
    return dict(line.split(":", 1) for line in info.splitlines() if ":" in line)


def main():
    d = tempfile.mkdtemp(prefix="search_aggregate_memory.")
    proc, _, c, _ = bench_server.start(bench_server.default_binary(), d, timeout=600)
    try:
        t = time.monotonic()
        field_bytes = load(c)
        print("loaded %d documents (%d field bytes) in %.1f s" % (DOCS, field_bytes, time.monotonic() - t))
        time.sleep(1)
        assert c.call("CONFIG", "RESETSTAT") == "OK"
        m = memory(c)
        before, peak_before = int(m["used_memory"]), int(m["used_memory_peak"])
        t = time.monotonic()
        reply = c.call(*QUERY)
        took = time.monotonic() - t
        peak = int(memory(c)["used_memory_peak"])
        whole = c.call(*QUERY[:-3])
        assert reply == [10, *whole[1:11]], "the capped rows differ from the whole list's"
        # The peak may still hold the load's high point: growth from the
        # current use to the peak after the request is an upper bound.
        growth = max(0, peak - before)
        print("%s: %.3f s, peak used_memory growth at most %d bytes (the peak moved by %d)" %
              (" ".join(QUERY), took, growth, peak - peak_before))
        print("ratio: %.3f x the field bytes (goal <= 0.25)" % (growth / field_bytes))
    finally:
        bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
