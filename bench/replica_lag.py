#!/usr/bin/python3
"""Samples a master's and a replica's stream offsets while a load runs and
prints how far the replica trails: for each master sample (time, offset), the
time until the replica's offset reached it. Also prints the replica's applied
SET commands per second (INFO commandstats) and the replica's CPU time per
applied SET (INFO cpu; the samples' own INFO calls are in it too). A
benchmark helper, never a test.

    replica_lag.py MASTER_PORT REPLICA_PORT SECONDS
"""
import socket
import sys
import time


def info(port, section):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"*2\r\n$4\r\nINFO\r\n${len(section)}\r\n{section}\r\n".encode())
    data = b""
    while True:
        data += s.recv(65536)
        head, _, rest = data.partition(b"\r\n")
        if head.startswith(b"$") and len(rest) >= int(head[1:]) + 2:
            s.close()
            return rest[: int(head[1:])].decode()


def field(text, name):
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None


def set_calls(port):
    v = field(info(port, "commandstats"), "cmdstat_set")
    if not v:
        return 0
    return int(dict(kv.split("=") for kv in v.split(","))["calls"])


def cpu_seconds(port):
    text = info(port, "cpu")
    return float(field(text, "used_cpu_user")) + float(field(text, "used_cpu_sys"))


def main():
    mport, rport, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    masters, replicas = [], []
    cpu0 = cpu_seconds(rport)
    calls0, t0 = set_calls(rport), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        now = time.monotonic()
        masters.append((now, int(field(info(mport, "replication"), "master_repl_offset"))))
        replicas.append((time.monotonic(), int(field(info(rport, "replication"), "slave_repl_offset") or 0)))
        time.sleep(0.01)
    calls1, t1 = set_calls(rport), time.monotonic()
    cpu1 = cpu_seconds(rport)
    # Let the replica catch up on the last samples.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and replicas[-1][1] < masters[-1][1]:
        replicas.append((time.monotonic(), int(field(info(rport, "replication"), "slave_repl_offset") or 0)))
        time.sleep(0.005)
    lags, j, worst = [], 0, (0.0, 0.0)
    for t, off in masters:
        while j < len(replicas) and replicas[j][1] < off:
            j += 1
        if j == len(replicas):
            break
        lag = max(0.0, replicas[j][0] - t) * 1000
        worst = max(worst, (lag, t - t0))
        lags.append(lag)
    lags.sort()
    pick = lambda q: lags[min(len(lags) - 1, int(q * len(lags)))] if lags else float("nan")
    print(f"replica applied SET/s {(calls1 - calls0) / (t1 - t0):.0f}; "
          f"lag ms p50 {pick(0.5):.1f} p99 {pick(0.99):.1f} max {lags[-1] if lags else float('nan'):.1f} "
          f"(at {worst[1]:.1f}s; {len(lags)} samples); "
          f"replica CPU us per applied SET {(cpu1 - cpu0) * 1e6 / max(1, calls1 - calls0):.2f}")


if __name__ == "__main__":
    main()
