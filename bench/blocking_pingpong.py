#!/usr/bin/python3
"""BLPOP/LPUSH ping-pong between two connections on different workers.

Connection A waits in BLPOP ping; connection B, on the other worker, waits in
BLPOP pong. Each side, when woken, pushes onto the other's key and blocks
again (one write: LPUSH then BLPOP). One round trip is A's push waking B and
B's push waking A: two park/wake cycles across workers, each also a client
round trip. Prints round trips per second, and the plain command round trip
of the same client for scale. A benchmark, never a test.

    bench/blocking_pingpong.py PORT [seconds] [key prefix]

A prefix such as "{pp}" puts both keys in one hash slot, for a cluster node.
"""
import socket
import sys
import time


def cmd(*words):
    out = [b"*%d\r\n" % len(words)]
    for w in words:
        w = w.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(w), w))
    return b"".join(out)


class Conn:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def read_reply(self):
        # Replies here are ":n\r\n" or "*2\r\n$k\r\nkey\r\n$1\r\nx\r\n".
        while True:
            if self.buf.startswith(b":"):
                end = self.buf.find(b"\r\n")
                if end >= 0:
                    self.buf = self.buf[end + 2:]
                    return
            elif self.buf.startswith(b"*2\r\n"):
                lines = self.buf.split(b"\r\n", 5)
                if len(lines) == 6:
                    self.buf = lines[5]
                    return
            elif self.buf:
                raise RuntimeError(f"unexpected reply {self.buf[:80]!r}")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk


def main():
    port = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    prefix = sys.argv[3] if len(sys.argv) > 3 else ""
    ping, pong, nothing = prefix + "ping", prefix + "pong", prefix + "nothing"
    a, b = Conn(port), Conn(port)  # consecutive connections: different workers
    a.sock.sendall(cmd("DEL", ping, pong))
    a.read_reply()
    # One client process drives both ends in turn (no interpreter threads to
    # add their own switching delays): every step waits for the server.
    b.sock.sendall(cmd("BLPOP", pong, "0"))
    a_turn = cmd("LPUSH", pong, "x") + cmd("BLPOP", ping, "0")
    b_turn = cmd("LPUSH", ping, "x") + cmd("BLPOP", pong, "0")
    done = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        for _ in range(100):
            a.sock.sendall(a_turn)
            a.read_reply()  # A's LPUSH; A is parked now
            b.read_reply()  # B woken with the element
            b.sock.sendall(b_turn)
            b.read_reply()  # B's LPUSH; B is parked now
            a.read_reply()  # A woken with the element
        done += 100
    elapsed = time.monotonic() - start
    print(f"BLPOP/LPUSH ping-pong: {done / elapsed:,.0f} round trips/s ({done} in {elapsed:.1f} s)")
    # The same client's plain command round trip, for scale.
    start = time.monotonic()
    plain = 0
    while time.monotonic() - start < 1.0:
        for _ in range(100):
            a.sock.sendall(cmd("LLEN", nothing))
            a.read_reply()
        plain += 100
    print(f"plain LLEN round trip, same client: {plain / (time.monotonic() - start):,.0f} requests/s")


if __name__ == "__main__":
    main()
