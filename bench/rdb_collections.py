"""Start-up load of collections in both file formats: 100,000 hashes of 10
fields (listpack) and 100,000 lists of 10 elements (quicklist), from dump.rdb
and from the dump.vmr a SAVE makes of the same data; with `mixed`, also the
2 M-key file of bench/rdb_import.py (strings, listpack hashes, quicklists).
For each file: keys/s, the server's peak RSS and used_memory once loaded.

Usage: /usr/bin/python3 bench/rdb_collections.py [rounds] [mixed], with
VELMOR_BIN naming the binary (default build/release/velmor) and
VELMOR_BASE_BIN another one: the two load each file in turn, `rounds` times
(default 2), and the ratio of their best load times is printed. Pin the run
with taskset."""
import os
import shutil
import sys
import tempfile

import bench_server
from bench_server import HERE, kill, stamp

sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import rdbgen as g  # noqa: E402

import rdb_import  # noqa: E402


def write_rdb(path, keys, key_of, body):
    rdb_import.write_rdb(path, keys, lambda i: bytes([body[0]]) + g.string(key_of(i)) + body[1])


def hashes(path):
    write_rdb(path, 100_000, lambda i: b"hash:%d" % i,
              g.v_listpack_hash([("field:%d" % f, "value:%010d" % f) for f in range(10)]))


def lists(path):
    write_rdb(path, 100_000, lambda i: b"list:%d" % i,
              g.v_quicklist([("packed", ["value:%010d" % e for e in range(10)])]))


def load(binary, d, name):
    """Starts `binary` in `d` holding only `name`; (seconds, peak RSS kB,
    used_memory, process, connection)."""
    proc, _, c, log_path = bench_server.start(binary, d, timeout=120)
    lines = open(log_path).read().splitlines()
    found = next(l for l in lines if "Found " + name in l)
    loaded = next(l for l in lines if "Loaded " in l and "keys from snapshot" in l)
    info = c.call("INFO", "memory")
    info = info.decode() if isinstance(info, bytes) else info
    used = int(next(l for l in info.splitlines() if l.startswith("used_memory:")).split(":")[1])
    return stamp(loaded) - stamp(found), bench_server.peak_rss_kb(proc.pid), used, proc, c


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    sets = [("hashes", hashes, 100_000), ("lists", lists, 100_000)]
    if "mixed" in sys.argv[2:]:
        sets.append(("mixed", lambda p: rdb_import.generate(p, 2_000_000), 2_000_000))
    binaries = [bench_server.default_binary()]
    base = os.environ.get("VELMOR_BASE_BIN")
    if base:
        binaries.insert(0, base)
    with tempfile.TemporaryDirectory() as top:
        for label, make, keys in sets:
            rdb = os.path.join(top, label + ".rdb")
            make(rdb)
            # The native file of the same data, saved by the first binary.
            d = os.path.join(top, "save")
            os.mkdir(d)
            shutil.copy(rdb, os.path.join(d, "dump.rdb"))
            _, _, _, proc, c = load(binaries[0], d, "dump.rdb")
            assert c.call("SAVE") == "OK"
            kill(proc)
            vmr = os.path.join(top, label + ".vmr")
            shutil.move(os.path.join(d, "dump.vmr"), vmr)
            shutil.rmtree(d)
            for src, name in [(rdb, "dump.rdb"), (vmr, "dump.vmr")]:
                best = {}
                for _ in range(rounds):
                    for b in binaries:
                        d = os.path.join(top, "run")
                        os.mkdir(d)
                        shutil.copy(src, os.path.join(d, name))
                        secs, rss_kb, used, proc, c = load(b, d, name)
                        try:
                            assert c.call("DBSIZE") == keys
                        finally:
                            kill(proc)
                            shutil.rmtree(d)
                        best[b] = min(best.get(b, secs), secs)
                        print(f"{label} {name} {os.path.basename(b)}: {keys / secs / 1e6:.2f} M keys/s "
                              f"({secs:.3f} s), peak RSS {rss_kb / 1024:.0f} MiB, used_memory {used / 2**20:.0f} MiB",
                              flush=True)
                if base:
                    print(f"{label} {name}: best load time, base / this: {best[binaries[0]] / best[binaries[1]]:.2f}x",
                          flush=True)


if __name__ == "__main__":
    main()
