#!/usr/bin/python3
"""FT.CURSOR READ of 1,000 rows over the wire: DOCS hashes (default 100,000)
with a text, a tag and a numeric field; `FT.AGGREGATE idx * LOAD 3 @body @t
@n WITHCURSOR COUNT 1000` opens a cursor and each `FT.CURSOR READ idx <id>`
round trip is timed on one connection until the cursors drain (goal: p99
<= 2 ms). The client's reading of a 1000-row reply in Python is a large
share of that round trip, so the server's own time per READ is also taken
from INFO commandstats. The PING round trip is printed beside them.
A benchmark, never a test; compare figures only within one run.

  /usr/bin/python3 bench/search_cursor_read.py
Settings (environment): VELMOR_BIN [build/release/velmor], DOCS [100000],
SERVER_CPUS [0-3], CURSORS [5 cursors opened one after the other].
"""
import os
import shutil
import sys
import tempfile
import time

import bench_server

DOCS = int(os.environ.get("DOCS", "100000"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
CURSORS = int(os.environ.get("CURSORS", "5"))


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    d = tempfile.mkdtemp(prefix="search_cursor_read.")
    proc, port, c, _ = bench_server.start(bench_server.default_binary(), d, "--threads", "4", cpu=SERVER_CPUS,
                                          timeout=600)
    try:
        assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "body", "TEXT", "t", "TAG",
                      "n", "NUMERIC") == "OK"
        for start in range(0, DOCS, 5000):
            for i in range(start, min(start + 5000, DOCS)):
                c.send("HSET", "doc:%d" % i, "body", "word%d other%d" % (i % 100, i), "t", "g%d" % (i % 16),
                       "n", str(i))
            for _ in range(start, min(start + 5000, DOCS)):
                c.read()
        ping = []
        for _ in range(200):
            t = time.perf_counter()
            c.call_raw("PING")
            ping.append((time.perf_counter() - t) * 1e3)
        assert c.call("CONFIG", "RESETSTAT") == "OK"
        reads, opens = [], []
        for _ in range(CURSORS):
            t = time.perf_counter()
            reply = c.call("FT.AGGREGATE", "idx", "*", "LOAD", "3", "@body", "@t", "@n", "WITHCURSOR", "COUNT", "1000")
            opens.append((time.perf_counter() - t) * 1e3)
            cursor = reply[1]
            while cursor:
                t = time.perf_counter()
                raw = c.call_raw("FT.CURSOR", "READ", "idx", str(cursor))
                reads.append((time.perf_counter() - t) * 1e3)
                # The reply ends with the cursor's id as an integer, 0 once drained.
                cursor = int(raw[raw.rindex(b":") + 1:-2])
        print("%d documents; load average %s" % (DOCS, open("/proc/loadavg").read().split()[:3]))
        print("PING round trip: p50 %.3f ms p99 %.3f ms" % (quantile(ping, 0.5), quantile(ping, 0.99)))
        print("FT.AGGREGATE ... WITHCURSOR COUNT 1000 (first page): p50 %.1f ms" % quantile(opens, 0.5))
        print("FT.CURSOR READ of 1000 rows, %d reads: p50 %.3f ms p99 %.3f ms max %.3f ms (goal p99 <= 2)" %
              (len(reads), quantile(reads, 0.5), quantile(reads, 0.99), max(reads)))
        stats = c.call("INFO", "commandstats")
        stats = stats.decode() if isinstance(stats, bytes) else str(stats)
        for line in stats.splitlines():
            if "cursor" in line.lower():
                print("server: " + line.strip())
    finally:
        bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
