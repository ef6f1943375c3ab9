#!/usr/bin/python3
"""Array figures: memory per element, AROP fold time, and ARSET/ARGET/ARINSERT
throughput against SET/GET/RPUSH. A benchmark, never a test.

For each server binary (VELMOR_BIN, and BASELINE_BIN when given, both started
fresh and pinned to SERVER_CPUS with 4 workers):
  - dense memory: INFO used_memory before and after 1,000,000 elements of 16
    bytes written by ARSET runs of 1,000 at positions 0..999999; bytes per
    element (goal <= 1.3 x 16 + 8 = 28.8);
  - sparse memory: 100,000 elements of 16 bytes at stride 1,000 (ARMSET);
    bytes per element above the 16 of the value (goal <= 40);
  - AROP SUM over 1,000,000 numeric elements, integers and decimals apart
    (best of RUNS timed round trips, ms; goal <= 20);
  - ARGETRANGE of 100,000 16-byte elements (ms, reply read as raw bytes;
    goal <= 5) and ARGREP RE over 1,000,000 elements of 64 bytes that no
    element matches (MB/s; goal >= 200);
  - throughput (unless THROUGHPUT=0): build/release/bench/loadgen pinned to
    CLIENT_CPUS, 4 threads x 12 connections (48), pipeline 1, 16-byte values,
    100,000 keys, alternating the plain command and the array command ROUNDS
    times and keeping the best of each (ratios; goal >= 0.9).
The machine is shared: compare figures only within one run.

  /usr/bin/python3 bench/arrays_bench.py
  BASELINE_BIN=/path/to/old/velmor /usr/bin/python3 bench/arrays_bench.py
Settings (environment): VELMOR_BIN [build/release/velmor], BASELINE_BIN [none],
LOADGEN [build/release/bench/loadgen], SERVER_CPUS [0-3], CLIENT_CPUS [4-7],
RUNS [7], ROUNDS [2], DURATION [3], THROUGHPUT [1].
"""
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VELMOR_BIN", os.path.join(ROOT, "build/release/velmor"))
BASELINE = os.environ.get("BASELINE_BIN", "")
LOADGEN = os.environ.get("LOADGEN", os.path.join(ROOT, "build/release/bench/loadgen"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
CLIENT_CPUS = os.environ.get("CLIENT_CPUS", "4-7")
RUNS = int(os.environ.get("RUNS", "7"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))
DURATION = os.environ.get("DURATION", "3")
THROUGHPUT = os.environ.get("THROUGHPUT", "1") != "0"


def encode(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port))
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            self.buf += self.s.recv(1 << 20)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def reply(self):
        line = self._line()
        t, rest = line[:1], line[1:]
        if t == b"$":
            n = int(rest)
            if n < 0:
                return None
            while len(self.buf) < n + 2:
                self.buf += self.s.recv(1 << 20)
            data, self.buf = self.buf[:n], self.buf[n + 2:]
            return data
        if t == b"*":
            return [self.reply() for _ in range(int(rest))]
        if t == b"-":
            raise RuntimeError(rest.decode())
        return rest

    def call(self, *args):
        self.s.sendall(encode(*args))
        return self.reply()

    def pipeline(self, commands):
        self.s.sendall(b"".join(encode(*c) for c in commands))
        return [self.reply() for _ in commands]


def used_memory(c):
    info = c.call("INFO", "memory").decode()
    return int(re.search(r"used_memory:(\d+)", info).group(1))


class Server:
    def __init__(self, binary):
        self.dir = tempfile.mkdtemp()
        self.port = random.randint(20000, 40000)
        self.proc = subprocess.Popen(
            ["taskset", "-c", SERVER_CPUS, binary, "--port", str(self.port), "--dir", self.dir, "--threads", "4"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                self.conn = Conn(self.port)
                self.conn.call("PING")
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("server does not answer")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def memory_figures(c):
    value = b"v" * 16
    before = used_memory(c)
    for start in range(0, 1000000, 1000):
        c.call("ARSET", "dense", start, *([value] * 1000))
    dense = (used_memory(c) - before) / 1e6
    before = used_memory(c)
    n = 100000
    for start in range(0, n, 500):
        args = []
        for i in range(start, start + 500):
            args += [i * 1000, value]
        c.call("ARMSET", "sparse", *args)
    sparse = (used_memory(c) - before) / n - 16
    c.call("DEL", "dense", "sparse")
    return dense, sparse


def arop_ms(c, key, make):
    for start in range(0, 1000000, 1000):
        c.call("ARSET", key, start, *[make(i) for i in range(start, start + 1000)])
    best = None
    for _ in range(RUNS):
        t = time.perf_counter()
        r = c.call("AROP", key, 0, 999999, "SUM")
        ms = (time.perf_counter() - t) * 1000
        best = ms if best is None else min(best, ms)
    c.call("DEL", key)
    return best, r.decode()


def raw_ms(c, *command):
    """Best time of RUNS round trips of `command`, reading its reply as bytes
    (its length learnt from a first call), so that the client parses nothing."""
    c.s.sendall(encode(*command))
    total = 0
    c.buf = b""
    c.s.settimeout(2)
    try:
        while True:
            chunk = c.s.recv(1 << 22)
            total += len(chunk)
    except socket.timeout:
        pass
    c.s.settimeout(None)
    best = None
    for _ in range(RUNS):
        t = time.perf_counter()
        c.s.sendall(encode(*command))
        got = 0
        while got < total:
            got += len(c.s.recv(1 << 22))
        ms = (time.perf_counter() - t) * 1000
        best = ms if best is None else min(best, ms)
    return best


def range_and_grep(c):
    for start in range(0, 100000, 1000):
        c.call("ARSET", "range", start, *[b"r" * 16] * 1000)
    range_ms = raw_ms(c, "ARGETRANGE", "range", 0, 99999)
    for start in range(0, 1000000, 1000):
        c.call("ARSET", "grep", start, *[(b"%08d" % i) * 8 for i in range(start, start + 1000)])
    grep_ms = raw_ms(c, "ARGREP", "grep", 0, 999999, "RE", "9{9}x", "LIMIT", 10)
    c.call("DEL", "range", "grep")
    return range_ms, 64.0 / (grep_ms / 1000)


def loadgen(port, command):
    out = subprocess.run(
        ["taskset", "-c", CLIENT_CPUS, LOADGEN, "--port", str(port), "--threads", "4", "--connections", "12",
         "--cpus", CLIENT_CPUS, "--pipeline", "1", "--keys", "100000", "--value-size", "16",
         "--duration", DURATION, "--warmup", "1", "--csv", "--command", command],
        capture_output=True, text=True, check=True).stdout.strip().splitlines()
    header, row = out[0].split(","), out[-1].split(",")
    return float(row[header.index("requests_per_sec")])


def throughput(port):
    pairs = [("SET key:__rand_int__ __data__", "ARSET key:__rand_int__ 0 __data__"),
             ("GET key:__rand_int__", "ARGET key:__rand_int__ 0"),
             ("RPUSH list:__rand_int__ __data__", "ARINSERT arr:__rand_int__ __data__")]
    out = []
    for plain, array in pairs:
        best_p = best_a = 0.0
        for _ in range(ROUNDS):
            best_p = max(best_p, loadgen(port, plain))
            best_a = max(best_a, loadgen(port, array))
        out.append((array.split()[0], plain.split()[0], best_a, best_p))
    return out


def measure(binary):
    srv = Server(binary)
    try:
        c = srv.conn
        dense, sparse = memory_figures(c)
        ints, r1 = arop_ms(c, "ints", lambda i: str(i * 7 - 3000000))
        decs, r2 = arop_ms(c, "decs", lambda i: "%d.%03d" % (i % 5000 - 2500, i % 1000))
        range_ms, grep_mbps = range_and_grep(c)
        tp = throughput(srv.port) if THROUGHPUT else []
        return dict(dense=dense, sparse=sparse, ints=ints, decs=decs, sums=(r1, r2), range_ms=range_ms,
                    grep_mbps=grep_mbps, tp=tp)
    finally:
        srv.stop()


def show(name, m):
    print(f"== {name}")
    print(f"dense 16-byte element:   {m['dense']:.1f} B each (goal <= 28.8)")
    print(f"sparse element overhead: {m['sparse']:.1f} B each (goal <= 40)")
    print(f"AROP SUM 1M integers:    {m['ints']:.1f} ms  (sum {m['sums'][0]})")
    print(f"AROP SUM 1M decimals:    {m['decs']:.1f} ms  (sum {m['sums'][1]})")
    print(f"ARGETRANGE 100,000 items:  {m['range_ms']:.1f} ms (goal <= 5)")
    print(f"ARGREP RE over 1M x 64 B: {m['grep_mbps']:.0f} MB/s (goal >= 200)")
    for array, plain, a, p in m["tp"]:
        print(f"{array}/{plain}: {a:.0f}/{p:.0f} req/s = {a / p:.2f}x (goal >= 0.9)")


def main():
    new = measure(BIN)
    show(BIN, new)
    if BASELINE:
        base = measure(BASELINE)
        show(BASELINE, base)
        print("== new / baseline")
        print(f"dense memory {new['dense'] / base['dense']:.2f}x, sparse overhead {new['sparse'] / base['sparse']:.2f}x, "
              f"AROP ints {new['ints'] / base['ints']:.2f}x, decimals {new['decs'] / base['decs']:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
