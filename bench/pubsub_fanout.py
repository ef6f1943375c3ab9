#!/usr/bin/python3
"""PUBLISH fan-out: one publisher, many subscribers spread over the server's
workers (each connection lands on a worker of its own choosing), all
subscribed to one channel. The publisher sends MESSAGES publishes in
pipelined windows; the figure is messages delivered per second, counted from
the first PUBLISH until every subscriber has read every message.

A benchmark, never a test: the machine is shared and the reader (this one
Python process) may be the limit; compare figures of one run only.

    bench/pubsub_fanout.py [--subscribers 1000] [--messages 2000] [--port P]
                           [--payload 16] [--window 200] [--bin build/release/velmor]

Without --port a server is started on a free port (and stopped after)."""
import argparse
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import time


def bulk(b):
    return b"$%d\r\n%s\r\n" % (len(b), b)


def command(*words):
    return b"*%d\r\n" % len(words) + b"".join(bulk(w) for w in words)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_n(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise RuntimeError("connection closed")
        buf += chunk
    return buf


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--subscribers", type=int, default=1000)
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--payload", type=int, default=16)
    ap.add_argument("--window", type=int, default=200)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bin", default=os.environ.get("VELMOR_BIN", "build/release/velmor"))
    args = ap.parse_args()

    proc = None
    tmp = None
    port = args.port
    if port == 0:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        tmp = tempfile.mkdtemp()
        proc = subprocess.Popen([args.bin, "--port", str(port), "--dir", tmp],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                with connect(port) as s:
                    s.sendall(command(b"PING"))
                    if read_n(s, 7) == b"+PONG\r\n":
                        break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
    try:
        channel = b"fanout"
        ack = b"*3\r\n" + bulk(b"subscribe") + bulk(channel) + b":1\r\n"
        subs = []
        for _ in range(args.subscribers):
            s = connect(port)
            s.sendall(command(b"SUBSCRIBE", channel))
            subs.append(s)
        for s in subs:
            assert read_n(s, len(ack)) == ack
            s.setblocking(False)

        payload = b"p" * args.payload
        frame_len = len(b"*3\r\n" + bulk(b"message") + bulk(channel) + bulk(payload))
        want = frame_len * args.messages
        sel = selectors.DefaultSelector()
        got = {}
        for s in subs:
            sel.register(s, selectors.EVENT_READ)
            got[s] = 0
        done = 0

        pub = connect(port)
        one = command(b"PUBLISH", channel, payload)
        reply = b":%d\r\n" % args.subscribers
        start = time.monotonic()
        sent = 0
        while sent < args.messages:
            n = min(args.window, args.messages - sent)
            pub.sendall(one * n)
            assert read_n(pub, len(reply) * n) == reply * n
            sent += n
            # Drain what is there, so the subscribers' queues stay short.
            for key, _ in sel.select(0):
                s = key.fileobj
                try:
                    chunk = s.recv(1 << 20)
                except BlockingIOError:
                    continue
                got[s] += len(chunk)
                if got[s] >= want:
                    sel.unregister(s)
                    done += 1
        while done < len(subs):
            for key, _ in sel.select(10):
                s = key.fileobj
                try:
                    chunk = s.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not chunk:
                    raise RuntimeError("subscriber closed")
                got[s] += len(chunk)
                if got[s] >= want:
                    sel.unregister(s)
                    done += 1
        elapsed = time.monotonic() - start
        delivered = args.messages * args.subscribers
        print(f"subscribers {args.subscribers}  messages {args.messages}  payload {args.payload} B")
        print(f"delivered {delivered} in {elapsed:.3f} s: {delivered / elapsed:,.0f} messages delivered/s "
              f"({args.messages / elapsed:,.0f} publishes/s)")
        for s in subs:
            s.close()
        pub.close()
    finally:
        if proc:
            proc.terminate()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
