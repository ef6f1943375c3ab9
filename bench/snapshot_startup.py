"""Native snapshot start-up load: a dump.vmr of small string keys (DEBUG
POPULATE, then SAVE) loaded at start, in keys/s and MB/s, with the server's
peak RSS.

Usage: /usr/bin/python3 bench/snapshot_startup.py [keys] (default 1,000,000),
with VELMOR_BIN naming the binary (default build/release/velmor). With
VELMOR_BASE_BIN naming another binary, that one loads the same file first and
the ratio of the two load times is printed. Pin the run with taskset."""
import os
import sys
import tempfile

import bench_server
from bench_server import kill, stamp


def start(binary, d):
    proc, _, c, log_path = bench_server.start(binary, d)
    return proc, c, log_path


def load(binary, d, keys, size):
    proc, c, log_path = start(binary, d)
    try:
        lines = open(log_path).read().splitlines()
        found = next(l for l in lines if "Found dump.vmr" in l)
        loaded = next(l for l in lines if "Loaded " in l and "keys from snapshot" in l)
        secs = stamp(loaded) - stamp(found)
        rss_kb = bench_server.peak_rss_kb(proc.pid)
        assert c.call("DBSIZE") == keys
    finally:
        kill(proc)
    print(f"{binary}: {keys} keys, {size / 1e6:.1f} MB in {secs:.3f} s: {size / 1e6 / secs:.1f} MB/s, "
          f"{keys / secs / 1e6:.2f} M keys/s; peak RSS {rss_kb / 1024:.0f} MiB")
    return secs


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    binary = bench_server.default_binary()
    base = os.environ.get("VELMOR_BASE_BIN")
    with tempfile.TemporaryDirectory() as d:
        proc, c, _ = start(binary, d)
        try:
            assert c.call("DEBUG", "POPULATE", str(keys)) == "OK"
            assert c.call("SAVE") == "OK"
        finally:
            kill(proc)
        size = os.path.getsize(os.path.join(d, "dump.vmr"))
        base_secs = load(base, d, keys, size) if base else None
        secs = load(binary, d, keys, size)
        if base_secs:
            print(f"load time, base / this: {base_secs / secs:.2f}x")


if __name__ == "__main__":
    main()
