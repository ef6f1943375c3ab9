"""RDB import speed: the start-up load of a generated dump.rdb (strings,
listpack hashes, quicklists) in MB/s and keys/s, with the server's peak RSS,
and the time of an RDB-form RESTORE of a 10,000-member set.

Usage: /usr/bin/python3 bench/rdb_import.py [keys] (default 2,000,000), with
VELMOR_BIN naming the binary (default build/release/velmor). With
VELMOR_BASE_BIN naming another binary, that one loads the same file first and
the ratio of the two load times is printed."""
import os
import sys
import tempfile
import time

import bench_server
from bench_server import HERE, kill, stamp

sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import rdbgen as g  # noqa: E402


def write_rdb(path, keys, record_of):
    """Writes a dump.rdb of `keys` records, record_of(i) giving the bytes of
    the i-th, in writes of about 1 MiB."""
    with open(path, "wb") as f:
        data = bytearray(b"REDIS0011" + g.aux("redis-ver", "7.2.4"))
        crc = 0
        for i in range(keys):
            data += record_of(i)
            if len(data) > 1 << 20:
                crc = g.crc64(data, crc)
                f.write(data)
                data = bytearray()
        data += b"\xff"
        crc = g.crc64(data, crc)
        f.write(data + crc.to_bytes(8, "little"))


def generate(path, keys):
    hash_body = g.v_listpack_hash([("name", "alice"), ("age", 42), ("city", "paris")])
    list_body = g.v_quicklist([("packed", ["a", "b", 1, 2, "cc"])])

    def record(i):
        name = b"key:%d" % i
        kind = i % 3
        if kind == 0:
            return b"\x00" + g.string(name) + g.string(b"value-%d" % i)
        body = hash_body if kind == 1 else list_body
        return bytes([body[0]]) + g.string(name) + body[1]

    write_rdb(path, keys, record)


def start(binary, d):
    proc, _, c, log_path = bench_server.start(binary, d, timeout=60)
    text = open(log_path).read()
    found = next(l for l in text.splitlines() if "Found dump.rdb" in l)
    loaded = next(l for l in text.splitlines() if "Loaded " in l and "keys from snapshot" in l)
    secs = stamp(loaded) - stamp(found)
    return proc, c, secs, bench_server.peak_rss_kb(proc.pid)


def main():
    keys = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    binary = bench_server.default_binary()
    base = os.environ.get("VELMOR_BASE_BIN")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "dump.rdb")
        generate(path, keys)
        size = os.path.getsize(path)
        base_secs = None
        if base:
            proc, c, base_secs, rss_kb = start(base, d)
            kill(proc)
            print(f"base load: {keys} keys, {size / 1e6:.1f} MB in {base_secs:.3f} s: {size / 1e6 / base_secs:.1f} MB/s, "
                  f"{keys / base_secs / 1e6:.2f} M keys/s; peak RSS {rss_kb / 1024:.0f} MiB")
        proc, c, secs, rss_kb = start(binary, d)
        try:
            print(f"load: {keys} keys, {size / 1e6:.1f} MB in {secs:.3f} s: {size / 1e6 / secs:.1f} MB/s, "
                  f"{keys / secs / 1e6:.2f} M keys/s; peak RSS {rss_kb / 1024:.0f} MiB")
            if base_secs:
                print(f"load time, base / this: {base_secs / secs:.2f}x")
            payload = g.payload(g.v_set([str(i) for i in range(10000)]))
            n = 200
            t0 = time.perf_counter()
            for i in range(n):
                assert c.call("RESTORE", "s", "0", payload, "REPLACE") == "OK"
            per = (time.perf_counter() - t0) / n
            print(f"RESTORE of a 10,000-member RDB set: {per * 1e6:.0f} us per call (round trip included)")
        finally:
            kill(proc)


if __name__ == "__main__":
    main()
