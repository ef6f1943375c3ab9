"""WAIT 1 0 right after a write, with one replica (fake_replica.FakeReplica)
that acknowledges everything it reads at once: latency percentiles of the
SET + WAIT round trip. Used by bench/replication_fanout.sh."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from fake_replica import FakeReplica  # noqa: E402
import resp_client  # noqa: E402


def replica_loop(r, stop):
    r.sock.settimeout(0.2)
    while not stop.is_set():
        try:
            chunk = r.sock.recv(1 << 16)
        except OSError:
            continue
        if not chunk:
            return
        r.offset += len(chunk)
        r.ack()


def main():
    port = int(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    r = FakeReplica(port)
    r.psync()
    r.ack()
    stop = threading.Event()
    t = threading.Thread(target=replica_loop, args=(r, stop), daemon=True)
    t.start()
    c = resp_client.Connection("127.0.0.1", port)
    lat = []
    for i in range(rounds):
        t0 = time.perf_counter()
        c.call("SET", "wait-key", str(i))
        n = c.call("WAIT", "1", "0")
        lat.append(time.perf_counter() - t0)
        assert n == 1, n
    stop.set()
    lat.sort()
    pct = lambda p: lat[min(len(lat) - 1, int(p / 100 * len(lat)))] * 1e6
    print(f"SET + WAIT 1 0 round trip over {rounds}: p50 {pct(50):.0f} us, p99 {pct(99):.0f} us, "
          f"p99.9 {pct(99.9):.0f} us")


if __name__ == "__main__":
    main()
