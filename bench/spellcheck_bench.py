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
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("VELMOR_BIN", os.path.join(ROOT, "build/release/velmor"))
SERVER_CPUS = os.environ.get("SERVER_CPUS", "0-3")
DOCS = int(os.environ.get("DOCS", "100000"))
WORDS = int(os.environ.get("WORDS", "10"))
RUNS = int(os.environ.get("RUNS", "7"))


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


def cpu_ms(pid):
    """User and system CPU time of the process so far, in ms."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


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
    srv = Server(BIN)
    try:
        c = srv.conn
        c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "d:", "SCHEMA", "body", "TEXT", "NOSTEM")
        t = time.perf_counter()
        batch = []
        for i in range(DOCS):
            batch.append(("HSET", f"d:{i}", "body", " ".join(words[i * WORDS:(i + 1) * WORDS])))
            if len(batch) == 1000:
                c.pipeline(batch)
                batch = []
        if batch:
            c.pipeline(batch)
        load_s = time.perf_counter() - t
        info = c.call("FT.INFO", "idx")
        terms = next((info[i + 1] for i in range(0, len(info) - 1, 2) if info[i] == b"num_terms"), b"?")
        # Two words one edit away from indexed ones, and one far from all.
        a, b = words[10], words[20]
        query = " ".join([a[:-1] + ("a" if a[-1] != "a" else "b"), b[1:], "qqqqqqqqqqqqqqqq"])
        reply = c.call("FT.SPELLCHECK", "idx", query, "DISTANCE", "1")
        times = []
        cpu = cpu_ms(srv.proc.pid)
        for _ in range(RUNS):
            t = time.perf_counter()
            c.call("FT.SPELLCHECK", "idx", query, "DISTANCE", "1")
            times.append((time.perf_counter() - t) * 1000)
        cpu = (cpu_ms(srv.proc.pid) - cpu) / RUNS
        print(f"documents {DOCS}, words each {WORDS}, live terms {terms.decode()}, load {load_s:.1f} s")
        print(f"query '{query}': {len(reply)} words reported")
        print(f"FT.SPELLCHECK DISTANCE 1: best {min(times):.1f} ms, median {statistics.median(times):.1f} ms"
              f" (goal <= 300); server CPU {cpu:.0f} ms a call (steadier on a busy machine)")
    finally:
        srv.stop()


if __name__ == "__main__":
    sys.exit(main())
