#!/usr/bin/python3
"""What an HNSW index costs in memory per vector, seen through the server:
used_memory (INFO memory) before and after FT.CREATE over DOCS existing
hashes holding a DIM-float32 vector each (M 16), divided by DOCS, against
the layer-0 size of one node (the vector, 2*M neighbour ids, and a small
header: 661 bytes at DIM 128, M 16). A benchmark, never a test.

  flock /tmp/velmor-bench.lock /usr/bin/python3 bench/vector_memory.py
Settings (environment): VELMOR_BIN [build/release/velmor], SERVER_CPUS
[0-3], DOCS [50000], DIM [128], M [16], EF_CONSTRUCTION [200].
"""
import os
import random
import shutil
import struct
import sys
import tempfile
import time

import bench_server

BIN = bench_server.default_binary()
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
DOCS = int(os.environ.get("DOCS", "50000"))
DIM = int(os.environ.get("DIM", "128"))
M = int(os.environ.get("M", "16"))
EF_CONSTRUCTION = int(os.environ.get("EF_CONSTRUCTION", "200"))

# The vector, 2*M layer-0 neighbour ids of 4 bytes, and the node header the
# goal counts (661 bytes at DIM 128, M 16).
LAYER0 = DIM * 4 + 2 * M * 4 + 21


def used_memory(c):
    info = c.call("INFO", "memory")
    text = info.decode() if isinstance(info, bytes) else str(info)
    for line in text.splitlines():
        if line.startswith("used_memory:"):
            return int(line.split(":", 1)[1])
    sys.exit("INFO memory has no used_memory")


def fill(c, n, batch=2000):
    """n hashes v:0 .. v:<n-1>, each a DIM-float32 Gaussian-mixture vector."""
    rng = random.Random(7)
    centres = [[rng.gauss(0, 4) for _ in range(DIM)] for _ in range(64)]
    for start in range(0, n, batch):
        end = min(n, start + batch)
        cmds = []
        for i in range(start, end):
            c0 = centres[rng.randrange(64)]
            blob = struct.pack(f"<{DIM}f", *(x + rng.gauss(0, 1) for x in c0))
            cmds.append(bench_server.resp_client.encode_command("HSET", f"v:{i}", "vec", blob))
        c.send_raw(b"".join(cmds))
        for _ in range(end - start):
            c.read()


def main():
    d = tempfile.mkdtemp(prefix="velmor-vector-memory-")
    proc = None
    try:
        proc, _, c, _ = bench_server.start(BIN, d, "--threads", "4", cpu=SERVER_CPUS, timeout=3600)
        fill(c, DOCS)
        before = used_memory(c)
        t0 = time.monotonic()
        reply = c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "v:", "SCHEMA", "vec", "VECTOR", "HNSW", "10",
                       "TYPE", "FLOAT32", "DIM", str(DIM), "DISTANCE_METRIC", "L2", "M", str(M),
                       "EF_CONSTRUCTION", str(EF_CONSTRUCTION))
        if reply != "OK":
            sys.exit(f"FT.CREATE: {reply}")
        # The backfill runs before the reply; wait anyway until the index
        # says it holds every document.
        while True:
            info = c.call("FT.INFO", "idx")
            fields = {(k.decode() if isinstance(k, bytes) else k): v for k, v in zip(info[::2], info[1::2])}
            if int(fields.get("num_docs", 0)) >= DOCS:
                break
            time.sleep(0.2)
        took = time.monotonic() - t0
        after = used_memory(c)
        per = (after - before) / DOCS
        print(f"FT.CREATE HNSW over {DOCS} x {DIM} f32 (M {M}, EF_CONSTRUCTION {EF_CONSTRUCTION}): {took:.1f} s")
        print(f"used_memory before {before}  after {after}  growth/vector {per:.0f} B")
        print(f"layer-0 size {LAYER0} B  ratio {per / LAYER0:.2f}  (goal <= 1.40)")
    finally:
        if proc is not None:
            bench_server.kill(proc)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
