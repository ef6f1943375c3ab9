#!/usr/bin/python3
"""Loading big values: what SAVE, a restart's load and a replica's full sync
cost when the same 400 MB are held in many small values or a few big ones.

Datasets (400 MB of values in all, each on a fresh server, 2 workers):
  1,000,000 x 400 B   DEBUG POPULATE
  1,000 x 400 KB      random bytes
  1 x 400 MB          random bytes, written in 8 MB appends
For each: SAVE (the command's round trip) and the restart's load (from the
log's "Found dump.vmr" to "Loaded ... keys from snapshot"). For the one
400 MB value also a replica's full sync: REPLICAOF on an empty replica to
master_link_status:up, with its phases from the replica's log (to the
master's +FULLRESYNC, and from there to the loaded dataset), and the CPU
time the replica process spent on it (steadier than wall time on a busy
machine).

Every value is checked back byte for byte after each load and sync: the
DEBUG DIGEST-VALUE of every key is taken before SAVE and compared.

With `--only rdbfile`: a dump.rdb (no checksum written, so the load still
computes it but nothing has to in Python) holding a list with one 400 MB
element beside two small ones and a hash with one 400 MB field value beside
a small one, loaded at start (from "Found dump.rdb" to "Loaded ... keys");
its peak RSS (VmHWM) is read once the load is done, and both long elements
are read back and compared byte for byte. The file is written once and
linked into every server's directory.

Goals (issue 70): the one 400 MB value loads within 1.5x the load of 1,000 x
400 KB; its full sync takes within 1.3x its SAVE plus restart load.

Both binaries in one run, alternating (base, new) for `rounds` rounds,
medians printed:
  flock /tmp/velmor-bench.lock /usr/bin/python3 bench/big_value_load.py \\
      [--baseline OLD_BINARY] [--rounds 3] [--only small,medium,big,sync,rdbfile] [BINARY]
Settings: SERVER_CPUS [0-3], REPLICA_CPUS [4-7] (pinned with taskset when the
machine has 8 processors or more).
"""
import argparse
import hashlib
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_server  # noqa: E402
from bench_server import kill, stamp  # noqa: E402

MB = 1000 * 1000
WORKERS = "2"
DATASETS = {
    "small": ("1,000,000 x 400 B", 1_000_000, 400),
    "medium": ("1,000 x 400 KB", 1_000, 400 * 1000),
    "big": ("1 x 400 MB", 1, 400 * MB),
}
APPEND_PIECE = 8 * MB


def cpus(var, default):
    if (os.cpu_count() or 1) < 8:
        return None
    return os.environ.get(var, default)


def start(binary, d, cpu, *args):
    return bench_server.start(binary, d, "--threads", WORKERS, *args, cpu=cpu, timeout=600, deadline=60)


def fill(c, name, count, size):
    """Writes the dataset; returns its keys."""
    if name == "small":
        assert c.call("DEBUG", "POPULATE", str(count), "key", str(size)) == "OK"
        return [f"key:{i}" for i in range(count)]
    keys = [f"big:{i}" for i in range(count)]
    block = os.urandom(min(size, APPEND_PIECE) + 4096)
    for n, k in enumerate(keys):
        left, at = size, 0
        while left > 0:
            piece = min(left, APPEND_PIECE)
            # A different stretch of the random block for every piece.
            off = (n * 7919 + at // APPEND_PIECE * 131) % 4096
            c.call("APPEND", k, block[off:off + piece])
            left -= piece
            at += piece
    return keys


def digests(c, keys):
    out = []
    for i in range(0, len(keys), 10000):
        out.extend(c.call("DEBUG", "DIGEST-VALUE", *keys[i:i + 10000]))
    return out


def log_lines(path):
    with open(path) as f:
        return f.read().splitlines()


def wait_for_line(path, text, deadline=600):
    give_up = time.monotonic() + deadline
    while time.monotonic() < give_up:
        lines = log_lines(path)
        for l in lines:
            if text in l:
                return l
        time.sleep(0.01)
    raise TimeoutError(f"no log line with {text!r} in {path}")


def save_and_load(binary, name, d, cpu):
    """(SAVE s, load s, digests match) for one dataset on a fresh server."""
    label, count, size = DATASETS[name]
    proc, _, c, _ = start(binary, d, cpu)
    try:
        keys = fill(c, name, count, size)
        before = digests(c, keys)
        t0 = time.monotonic()
        assert c.call("SAVE") == "OK"
        save = time.monotonic() - t0
    finally:
        kill(proc)
    os.remove(os.path.join(d, "server.log"))
    proc, _, c, log_path = start(binary, d, cpu)
    try:
        lines = log_lines(log_path)
        found = next(l for l in lines if "Found dump.vmr" in l)
        loaded = wait_for_line(log_path, "keys from snapshot")
        load = stamp(loaded) - stamp(found)
        same = digests(c, keys) == before
    finally:
        kill(proc)
    return save, load, same


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def full_sync(binary, d, master_cpu, replica_cpu):
    """(total s, to +FULLRESYNC s, header to loaded s, replica CPU s, digests
    match) for the one 400 MB value."""
    md, rd = os.path.join(d, "master"), os.path.join(d, "replica")
    os.makedirs(md)
    os.makedirs(rd)
    mproc, mport, m, _ = start(binary, md, master_cpu)
    try:
        keys = fill(m, "big", 1, DATASETS["big"][2])
        before = digests(m, keys)
        rproc, _, r, rlog = start(binary, rd, replica_cpu)
        try:
            cpu0 = cpu_seconds(rproc.pid)
            t0 = time.monotonic()
            assert r.call("REPLICAOF", "127.0.0.1", str(mport)) == "OK"
            while b"master_link_status:up" not in r.call("INFO", "replication"):
                time.sleep(0.002)
            total = time.monotonic() - t0
            cpu = cpu_seconds(rproc.pid) - cpu0
            lines = log_lines(rlog)
            connecting = stamp(next(l for l in lines if "Connecting to master" in l))
            began = stamp(next(l for l in lines if "Full resync from" in l))
            loaded = stamp(next(l for l in lines if "Full sync loaded" in l))
            same = digests(r, keys) == before
        finally:
            kill(rproc)
    finally:
        kill(mproc)
    return total, began - connecting, loaded - began, cpu, same


def rdb_length32(n):
    return b"\x80" + n.to_bytes(4, "big")


def rdb_string(b):
    return rdb_length32(len(b)) + b


def write_rdbfile(path):
    """A dump.rdb with "list" [a, 400 MB, c] and "hash" {f: 400 MB, g:
    small}; returns the SHA-256 of each long element."""
    block = os.urandom(APPEND_PIECE + 4096)
    size = DATASETS["big"][2]
    sums = {}

    def long_element(f, name, salt):
        f.write(rdb_length32(size))
        h = hashlib.sha256()
        left, at = size, 0
        while left > 0:
            piece = min(left, APPEND_PIECE)
            off = (salt * 7919 + at // APPEND_PIECE * 131) % 4096
            f.write(block[off:off + piece])
            h.update(block[off:off + piece])
            left -= piece
            at += piece
        sums[name] = h.digest()

    with open(path, "wb") as f:
        f.write(b"REDIS0011")
        f.write(b"\x01" + rdb_string(b"list") + b"\x03" + rdb_string(b"a"))
        long_element(f, "list", 1)
        f.write(rdb_string(b"c"))
        f.write(b"\x04" + rdb_string(b"hash") + b"\x02" + rdb_string(b"f"))
        long_element(f, "hash", 2)
        f.write(rdb_string(b"g") + rdb_string(b"small"))
        f.write(b"\xff" + b"\x00" * 8)
    return sums


def bulk_sha256(port, *args):
    """The SHA-256 of the bulk reply to one command, read straight into one
    buffer (the test client's growing buffer is too slow for 400 MB)."""
    req = b"*%d\r\n" % len(args) + b"".join(b"$%d\r\n%s\r\n" % (len(a), a.encode()) for a in args)
    with socket.create_connection(("127.0.0.1", port), timeout=600) as sock:
        sock.sendall(req)
        head = b""
        while not head.endswith(b"\r\n"):
            head += sock.recv(1)
        assert head.startswith(b"$"), head
        body = bytearray(int(head[1:-2]) + 2)
        view, got = memoryview(body), 0
        while got < len(body):
            n = sock.recv_into(view[got:])
            assert n > 0, "connection closed"
            got += n
    return hashlib.sha256(view[:-2]).digest()


def rdbfile_load(binary, rdb_path, sums, d, cpu):
    """(load s, peak RSS MB, elements match) for the dump.rdb at `rdb_path`."""
    os.link(rdb_path, os.path.join(d, "dump.rdb"))
    proc, port, c, log_path = start(binary, d, cpu)
    try:
        found = stamp(wait_for_line(log_path, "Found dump.rdb"))
        loaded = stamp(wait_for_line(log_path, "keys from snapshot"))
        peak = bench_server.proc_status_kb(proc.pid, "VmHWM") / 1000
        same = (bulk_sha256(port, "LINDEX", "list", "1") == sums["list"]
                and bulk_sha256(port, "HGET", "hash", "f") == sums["hash"]
                and c.call("LLEN", "list") == 3 and c.call("HGET", "hash", "g") == b"small")
    finally:
        kill(proc)
    return loaded - found, peak, same


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=bench_server.default_binary())
    ap.add_argument("--baseline")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", default="small,medium,big,sync")
    a = ap.parse_args()
    only = a.only.split(",")
    binaries = ([("base", a.baseline)] if a.baseline else []) + [("new", a.binary)]
    server_cpu = cpus("SERVER_CPUS", "0-3")
    replica_cpu = cpus("REPLICA_CPUS", "4-7")
    print(f"big value loads, {a.rounds} round(s), load average {os.getloadavg()[0]:.2f}", flush=True)
    results = {}  # (binary name, what) -> list of tuples
    all_same = True
    rdb_dir = rdb_path = sums = None
    if "rdbfile" in only:
        rdb_dir = tempfile.mkdtemp(prefix="big_value_load.rdb.")
        rdb_path = os.path.join(rdb_dir, "dump.rdb")
        sums = write_rdbfile(rdb_path)
    try:
        for rnd in range(a.rounds):
            for what in only:
                for bname, binary in binaries:
                    d = tempfile.mkdtemp(prefix="big_value_load.")
                    try:
                        if what == "rdbfile":
                            r = rdbfile_load(binary, rdb_path, sums, d, server_cpu)
                            print(f"  round {rnd + 1} {bname:4} dump.rdb of a list and a hash, 400 MB element each: "
                                  f"load {r[0]:.2f} s, peak RSS {r[1]:.0f} MB; values {'same' if r[2] else 'DIFFER'}",
                                  flush=True)
                        elif what == "sync":
                            r = full_sync(binary, d, server_cpu, replica_cpu)
                            print(f"  round {rnd + 1} {bname:4} full sync of 1 x 400 MB: {r[0]:.2f} s (to +FULLRESYNC "
                                  f"{r[1]:.2f} s, to loaded {r[2]:.2f} s; replica CPU {r[3]:.2f} s); values "
                                  f"{'same' if r[4] else 'DIFFER'}",
                                  flush=True)
                        else:
                            r = save_and_load(binary, what, d, server_cpu)
                            print(f"  round {rnd + 1} {bname:4} {DATASETS[what][0]:18}: SAVE {r[0]:.2f} s, load "
                                  f"{r[1]:.2f} s; values {'same' if r[2] else 'DIFFER'}", flush=True)
                        all_same = all_same and r[-1]
                        results.setdefault((bname, what), []).append(r)
                    finally:
                        shutil.rmtree(d, ignore_errors=True)
    finally:
        if rdb_dir:
            shutil.rmtree(rdb_dir, ignore_errors=True)

    def med(bname, what, i):
        return statistics.median(r[i] for r in results[(bname, what)])

    print(f"load average {os.getloadavg()[0]:.2f}; medians:")
    for bname, _ in binaries:
        for what in only:
            if what == "rdbfile":
                print(f"  {bname:4} dump.rdb of a list and a hash, 400 MB element each: load "
                      f"{med(bname, what, 0):.2f} s, peak RSS {med(bname, what, 1):.0f} MB")
            elif what == "sync":
                print(f"  {bname:4} full sync of 1 x 400 MB: {med(bname, what, 0):.2f} s (to +FULLRESYNC "
                      f"{med(bname, what, 1):.2f} s, to loaded {med(bname, what, 2):.2f} s; replica CPU "
                      f"{med(bname, what, 3):.2f} s)")
            else:
                print(f"  {bname:4} {DATASETS[what][0]:18}: SAVE {med(bname, what, 0):.2f} s, "
                      f"load {med(bname, what, 1):.2f} s")
        if "big" in only and "medium" in only:
            ratio = med(bname, "big", 1) / med(bname, "medium", 1)
            print(f"  {bname:4} load 1 x 400 MB / 1,000 x 400 KB: {ratio:.2f}x (goal 1.5x): "
                  f"{'met' if ratio <= 1.5 else 'NOT met'}")
        if "big" in only and "sync" in only:
            ratio = med(bname, "sync", 0) / (med(bname, "big", 0) + med(bname, "big", 1))
            print(f"  {bname:4} full sync / (SAVE + load) of 1 x 400 MB: {ratio:.2f}x (goal 1.3x): "
                  f"{'met' if ratio <= 1.3 else 'NOT met'}")
    if a.baseline:
        for what in only:
            i = 0 if what in ("sync", "rdbfile") else 1
            name = {"sync": "full sync", "rdbfile": "dump.rdb load"}.get(what) or "load " + DATASETS[what][0]
            print(f"  new / base, {name}: {med('new', what, i) / med('base', what, i):.2f}")

    print("every value came back byte for byte" if all_same else "SOME VALUES DIFFER")
    sys.exit(0 if all_same else 1)


if __name__ == "__main__":
    main()
