#!/usr/bin/python3
"""Requests whose work or memory could outgrow what they ask for: the time of
each, the reply's size and the server's resident memory.

- JSONPath recursive descent over a 187-byte document of 31 nested "a"
  members: JSON.GET with 5 to 8 "..a" steps, and JSON.DEL, JSON.SET and
  JSON.NUMINCRBY with 7.
- VSIM FILTER "!!...!1" with 10,000, 100,000 and 1,000,000 "!" over a set of
  20,000 elements.
- A MONITOR client that never reads while another client sends SETs of
  100 KB values: resident memory after every 2,500 SETs, whether the monitor
  is still connected, and resident memory once it has left.

A benchmark, never a test: hold the machine-wide lock while it runs and
compare figures of one run only (BASELINE_BIN runs the other binary right
after, on the same cores).

    flock /tmp/velmor-bench.lock /usr/bin/python3 bench/bounds_bench.py
    BASELINE_BIN=<other velmor> flock /tmp/velmor-bench.lock /usr/bin/python3 bench/bounds_bench.py

SERVER_CPU (default 2) and CLIENT_CPU (default 5) pin the two sides; SKIP
names parts to leave out (json, filter, monitor), comma-separated;
FILTER_BANGS (default 10000,100000,1000000) lists the filters' lengths;
MONITOR_SETS (default 10000; a binary without the MONITOR bound then holds
about 1 GB) bounds the MONITOR part; REPEAT (default 5) is how many times each
timed command runs (the fastest and the median are shown); CASE_TIMEOUT
(default 300) bounds the wait for any one reply."""
import os
import socket
import struct
import sys
import tempfile
import time

import bench_server as bs
from resp_client import encode_command

SERVER_CPU = int(os.environ.get("SERVER_CPU", "2"))
CLIENT_CPU = int(os.environ.get("CLIENT_CPU", "5"))
SKIP = set(filter(None, os.environ.get("SKIP", "").split(",")))
MONITOR_SETS = int(os.environ.get("MONITOR_SETS", "10000"))
FILTER_BANGS = [int(n) for n in os.environ.get("FILTER_BANGS", "10000,100000,1000000").split(",")]
CASE_TIMEOUT = float(os.environ.get("CASE_TIMEOUT", "300"))
REPEAT = int(os.environ.get("REPEAT", "5"))


def rss_mb(pid):
    return bs.proc_status_kb(pid, "VmRSS") / 1024


def timed(conn, *args, before=None):
    """(fastest and median seconds, reply bytes) of REPEAT runs of one command,
    `before` (a command) run ahead of each."""
    times = []
    for _ in range(REPEAT):
        if before:
            conn.call(*before)
        t0 = time.perf_counter()
        reply = conn.call_raw(*args)
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[0], times[len(times) // 2], reply


def shown(reply):
    if reply.startswith(b"-"):
        return reply[:-2].decode()
    return f"{len(reply):,} bytes"


def json_part(pid, c):
    doc = '{"a":' * 31 + "1" + "}" * 31
    print(f"JSONPath over {len(doc)} bytes of 31 nested \"a\" members")
    reset = ("JSON.SET", "j", "$", doc)
    for k in (5, 6, 7, 8):
        fast, median, reply = timed(c, "JSON.GET", "j", "$" + "..a" * k, before=reset)
        print(f"  JSON.GET {k} steps: {fast * 1000:9.1f} ms (median {median * 1000:9.1f})  {shown(reply):>36}  "
              f"peak RSS {bs.peak_rss_kb(pid) / 1024:6.0f} MB")
    for cmd in (("JSON.DEL",), ("JSON.SET", "0"), ("JSON.NUMINCRBY", "1")):
        fast, median, reply = timed(c, cmd[0], "j", "$" + "..a" * 7, *cmd[1:], before=reset)
        print(f"  {cmd[0]} 7 steps: {fast * 1000:9.1f} ms (median {median * 1000:9.1f})  {shown(reply):>36}  "
              f"peak RSS {bs.peak_rss_kb(pid) / 1024:6.0f} MB")


def filter_part(pid, c):
    n = 20000
    print(f"VSIM FILTER over {n:,} elements")
    with bs.resp_client.Connection("127.0.0.1", c.port, timeout=CASE_TIMEOUT) as p:
        batch = []
        for i in range(n):
            batch.append(encode_command("VADD", "s", "FP32", struct.pack("<2f", i % 97, i % 89), f"e{i}",
                                        "SETATTR", '{"year":%d}' % (1900 + i % 120)))
            if len(batch) == 1000 or i == n - 1:
                p.send_raw(b"".join(batch))
                for _ in batch:
                    p.read_raw()
                batch = []
    for bangs in FILTER_BANGS:
        fast, median, reply = timed(c, "VSIM", "s", "VALUES", "2", "0", "0", "FILTER", "!" * bangs + "1")
        print(f"  {bangs:>9,} '!': {fast * 1000:9.1f} ms (median {median * 1000:9.1f})  {shown(reply):>60}")


def monitor_part(pid, port):
    value = "v" * 100_000
    print(f"MONITOR that never reads, SETs of {len(value):,}-byte values")
    mon = socket.create_connection(("127.0.0.1", port))
    mon.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    mon.sendall(encode_command("CLIENT", "ID") + encode_command("MONITOR"))
    time.sleep(0.2)
    with bs.resp_client.Connection("127.0.0.1", port, timeout=CASE_TIMEOUT) as c:
        window = 50
        cmd = encode_command("SET", "k", value)
        t0 = time.perf_counter()
        for done in range(0, MONITOR_SETS, window):
            c.send_raw(cmd * window)
            for _ in range(window):
                c.read_raw()
            if (done + window) % 2500 == 0:
                listed = c.call("CLIENT", "LIST", "TYPE", "normal").decode()
                monitor = [line for line in listed.splitlines() if " flags=O " in line]
                omem = monitor[0].split(" omem=")[1].split(" ")[0] if monitor else "-"
                print(f"  {done + window:>6,} SETs: RSS {rss_mb(pid):7.0f} MB, monitor "
                      f"{'connected, omem ' + omem if monitor else 'closed'}")
        print(f"  {MONITOR_SETS:,} SETs in {time.perf_counter() - t0:.1f} s")
        mon.close()
        time.sleep(2)
        c.call("PING")
        print(f"  after the monitor left: RSS {rss_mb(pid):7.0f} MB")


def run(binary, label):
    print(f"== {label}: {binary}")
    d = tempfile.mkdtemp(prefix="velmor-bounds-bench-")
    os.sched_setaffinity(0, {CLIENT_CPU})
    proc, port, c, _ = bs.start(binary, d, "--threads", "1", cpu=SERVER_CPU, timeout=CASE_TIMEOUT)
    c.port = port
    try:
        if "json" not in SKIP:
            json_part(proc.pid, c)
        if "filter" not in SKIP:
            filter_part(proc.pid, c)
        if "monitor" not in SKIP:
            monitor_part(proc.pid, port)
    finally:
        c.close()
        bs.kill(proc)


def main():
    run(bs.default_binary(), "this build")
    baseline = os.environ.get("BASELINE_BIN")
    if baseline:
        run(baseline, "baseline")


if __name__ == "__main__":
    sys.exit(main())
