#!/usr/bin/python3
"""The cut of a log checkpoint with 1 M keys (goal: at most 100 ms).

Starts the release server with the log on, fills 1,000,000 string keys
(DEBUG POPULATE), then runs BGREWRITEAOF while a client keeps writing (SET,
one at a time) and reports the longest time one of those writes took while
the checkpoint ran: the writes stop only for the write-gate cut, so this is
the cut as a writer sees it (plus scheduling noise). The server's own line
"AOF: the checkpoint held writes for N ms" appears when the cut passed 100 ms.

Run: /usr/bin/python3 bench/checkpoint_cut.py [binary] [keys]
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import resp_client  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def info(c, name):
    for line in c.call("INFO", "persistence").decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "velmor")
    keys = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    with tempfile.TemporaryDirectory() as data:
        port = free_port()
        log = open(os.path.join(data, "server.log"), "wb")
        proc = subprocess.Popen([binary, "--port", str(port), "--dir", data, "--aof"], cwd=data,
                                stdout=log, stderr=subprocess.STDOUT)
        try:
            for _ in range(200):
                try:
                    c = resp_client.Connection("127.0.0.1", port, timeout=600)
                    break
                except OSError:
                    time.sleep(0.05)
            c.call("DEBUG", "POPULATE", str(keys), "key", "16")
            assert c.call("DBSIZE") == keys
            # Fold the fill into dump.vmr first, so the measured checkpoint is
            # the steady-state one.
            c.call("BGREWRITEAOF")
            while info(c, "aof_rewrite_in_progress") != "0":
                time.sleep(0.05)

            def held_lines():
                with open(os.path.join(data, "server.log"), "rb") as f:
                    return re.findall(rb"checkpoint held writes for (\d+) ms", f.read())

            earlier = len(held_lines())
            stop = threading.Event()
            worst = [0.0]

            def writer():
                w = resp_client.Connection("127.0.0.1", port, timeout=600)
                i = 0
                while not stop.is_set():
                    t = time.perf_counter()
                    w.call("SET", "probe:%d" % (i % 1000), "x")
                    worst[0] = max(worst[0], time.perf_counter() - t)
                    i += 1

            th = threading.Thread(target=writer)
            th.start()
            time.sleep(0.5)
            before = worst[0]
            worst[0] = 0.0
            t0 = time.perf_counter()
            c.call("BGREWRITEAOF")
            while info(c, "aof_rewrite_in_progress") != "0":
                time.sleep(0.01)
            total = time.perf_counter() - t0
            stop.set()
            th.join()
            held = held_lines()[earlier:]
            print(f"keys: {keys}")
            print(f"checkpoint: {total * 1000:.0f} ms (aof_last_rewrite_time_ms {info(c, 'aof_last_rewrite_time_ms')})")
            print(f"longest write during the checkpoint: {worst[0] * 1000:.1f} ms "
                  f"(before it: {before * 1000:.1f} ms)")
            print("server-reported long cut: " + (held[-1].decode() + " ms" if held else "none (<= 100 ms)"))
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
