#!/usr/bin/python3
"""Writes into big strings: what a write costs next to the size of the value.

Three measurements, each on a fresh server (2 workers, pinned to SERVER_CPUS),
one request at a time on one connection:

  per-write   SETBIT, SETRANGE (2 bytes), BITFIELD SET u8 and APPEND (16 bytes)
              at random places of a 1 KB value and of a 64 MB value: median and
              mean round trip per write, and the ratio 64 MB / 1 KB of the
              medians (goal: within 4x).
  appends     a string built by 1 KB APPENDs up to 1 MB and up to 8 MB: the
              whole build's time and the ratio 8 MB / 1 MB (linear is 8x;
              goal: within 16x).
  bgsave      SETRANGE on a 64 MB value while BGSAVE runs (three more 64 MB
              values make the save last): every write sent while the save is in
              progress, the first, the longest and the median (goal: each
              under 50 ms).

Both binaries in one run, new first:
  flock /tmp/velmor-bench.lock /usr/bin/python3 bench/big_strings.py \\
      [--baseline OLD_BINARY] [--only per-write,appends,bgsave] [--writes N] [BINARY]
Settings: SERVER_CPUS [0-3], CLIENT_CPUS [4-7] (this script pins itself).
"""
import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_server  # noqa: E402

MB = 1 << 20
BIG = 64 * MB
SMALL = 1024
WORKERS = 2


class Server:
    def __init__(self, binary, cpus):
        self.dir = tempfile.mkdtemp(prefix="velmor-big-strings-")
        os.environ["VELMOR_NO_UPDATE_CHECK"] = "1"
        self.proc, self.port, self.conn, _ = bench_server.start(
            binary, self.dir, "--threads", str(WORKERS), cpu=cpus, timeout=600)

    def stop(self):
        self.conn.close()
        bench_server.kill(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


def timed(c, *args):
    t = time.perf_counter()
    r = c.call(*args)
    elapsed = time.perf_counter() - t
    if isinstance(r, Exception):
        raise RuntimeError(f"{args[0]}: {r}")
    return elapsed


def make_value(c, key, size):
    """A value of `size` bytes, made without sending it over the connection."""
    c.call("DEL", key)
    c.call("SETRANGE", key, str(size - 1), "x")


WRITES = {
    "SETBIT": lambda key, size, rnd: ("SETBIT", key, str(rnd.randrange(size * 8)), str(rnd.randrange(2))),
    "SETRANGE": lambda key, size, rnd: ("SETRANGE", key, str(rnd.randrange(size - 2)), "yy"),
    "BITFIELD SET": lambda key, size, rnd: ("BITFIELD", key, "SET", "u8", f"#{rnd.randrange(size)}",
                                            str(rnd.randrange(256))),
    "APPEND": lambda key, size, rnd: ("APPEND", key, "a" * 16),
}


def per_write(binary, cpus, writes):
    """{command: {size: (median s, mean s)}}."""
    srv = Server(binary, cpus)
    out = {}
    try:
        c = srv.conn
        for size in (SMALL, BIG):
            make_value(c, f"v{size}", size)
        for name, make in WRITES.items():
            out[name] = {}
            for size in (SMALL, BIG):
                key = f"v{size}"
                rnd = random.Random(size)
                times = [timed(c, *make(key, size, rnd)) for _ in range(writes)]
                out[name][size] = (statistics.median(times), statistics.fmean(times))
    finally:
        srv.stop()
    return out


def appends(binary, cpus):
    """{target size: seconds to build it by 1 KB appends}."""
    srv = Server(binary, cpus)
    out = {}
    try:
        c = srv.conn
        chunk = b"k" * 1024
        for size in (1 * MB, 8 * MB):
            key = f"log{size}"
            t = time.perf_counter()
            for _ in range(size // len(chunk)):
                c.call("APPEND", key, chunk)
            out[size] = time.perf_counter() - t
            assert c.call("STRLEN", key) == size
    finally:
        srv.stop()
    return out


def bgsave(binary, cpus):
    """Round trips (s) of the SETRANGEs sent while the save ran."""
    srv = Server(binary, cpus)
    try:
        c = srv.conn
        for key in ("big", "other1", "other2", "other3"):
            make_value(c, key, BIG)
        rnd = random.Random(7)
        times = []
        assert c.call("BGSAVE") == "Background saving started"
        while True:
            times.append(timed(c, "SETRANGE", "big", str(rnd.randrange(BIG - 2)), "yy"))
            if "rdb_bgsave_in_progress:0" in c.call("INFO", "persistence").decode():
                break
        return times
    finally:
        srv.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=bench_server.default_binary())
    ap.add_argument("--baseline")
    ap.add_argument("--only", default="per-write,appends,bgsave")
    ap.add_argument("--writes", type=int, default=30, help="writes per command and size")
    args = ap.parse_args()
    cpus = os.environ.get("SERVER_CPUS", "0-3")
    client_cpus = os.environ.get("CLIENT_CPUS", "4-7")
    os.sched_setaffinity(0, {int(x) for part in client_cpus.split(",") for x in
                             range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1)})
    binaries = [("new", args.binary)] + ([("baseline", args.baseline)] if args.baseline else [])
    only = args.only.split(",")
    us = lambda s: f"{s * 1e6:12.0f}"  # noqa: E731
    if "per-write" in only:
        print(f"{'write':14} {'binary':9} {'1 KB med':>12} {'1 KB mean':>12} {'64 MB med':>12} {'64 MB mean':>12}"
              f" {'ratio':>7}   (µs; ratio of the medians, goal <= 4)", flush=True)
        results = {label: per_write(b, cpus, args.writes) for label, b in binaries}
        for name in WRITES:
            for label, _ in binaries:
                (sm, sa), (bm, ba) = results[label][name][SMALL], results[label][name][BIG]
                print(f"{name:14} {label:9} {us(sm)} {us(sa)} {us(bm)} {us(ba)} {bm / sm:7.1f}", flush=True)
    if "appends" in only:
        print(f"\n{'build by 1 KB APPENDs':22} {'binary':9} {'1 MB (s)':>10} {'8 MB (s)':>10} {'ratio':>7}"
              f"   (goal <= 16, linear 8)", flush=True)
        for label, b in binaries:
            r = appends(b, cpus)
            print(f"{'':22} {label:9} {r[MB]:10.3f} {r[8 * MB]:10.3f} {r[8 * MB] / r[MB]:7.1f}", flush=True)
    if "bgsave" in only:
        print(f"\n{'SETRANGE on 64 MB during BGSAVE':32} {'binary':9} {'writes':>7} {'first':>9} {'longest':>9}"
              f" {'median':>9}   (ms; goal: each < 50)", flush=True)
        for label, b in binaries:
            t = bgsave(b, cpus)
            print(f"{'':32} {label:9} {len(t):7d} {t[0] * 1e3:9.1f} {max(t) * 1e3:9.1f} "
                  f"{statistics.median(t) * 1e3:9.1f}", flush=True)


if __name__ == "__main__":
    main()
