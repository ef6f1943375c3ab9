#!/usr/bin/python3
"""PUBLISH fan-out: one publisher, many subscribers spread over the server's
workers (each connection lands on a worker of its own choosing), all
subscribed to one channel. The publisher sends MESSAGES publishes in
pipelined windows; the figure is messages delivered per second, counted from
the first PUBLISH until every subscriber has read every message.

A benchmark, never a test: the machine is shared and the readers (a few
Python processes) may be the limit; compare figures of one run only.

    bench/pubsub_fanout.py [--subscribers 1000] [--messages 2000] [--port P]
                           [--payload 16] [--window 200] [--readers 4] [--bin build/release/velmor]

Without --port a server is started on a free port (and stopped after)."""
import argparse
import multiprocessing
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


def reader(port, channel, count, want, ready, finished, go):
    """Subscribes `count` connections, then reads until each has `want` bytes."""
    ack = b"*3\r\n" + bulk(b"subscribe") + bulk(channel) + b":1\r\n"
    subs = []
    for _ in range(count):
        s = connect(port)
        s.sendall(command(b"SUBSCRIBE", channel))
        subs.append(s)
    for s in subs:
        assert read_n(s, len(ack)) == ack
        s.setblocking(False)
    sel = selectors.DefaultSelector()
    got = {}
    for s in subs:
        sel.register(s, selectors.EVENT_READ)
        got[s] = 0
    ready.put(count)
    go.wait()
    done = 0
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
    finished.put(time.monotonic())
    for s in subs:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--subscribers", type=int, default=1000)
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--payload", type=int, default=16)
    ap.add_argument("--window", type=int, default=200)
    ap.add_argument("--readers", type=int, default=4)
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
        payload = b"p" * args.payload
        frame_len = len(b"*3\r\n" + bulk(b"message") + bulk(channel) + bulk(payload))
        want = frame_len * args.messages
        # Readers in processes of their own, so that reading never slows the
        # publisher; each owns a share of the subscribers.
        ready = multiprocessing.Queue()
        finished = multiprocessing.Queue()
        go = multiprocessing.Event()
        shares = [args.subscribers // args.readers + (1 if i < args.subscribers % args.readers else 0)
                  for i in range(args.readers)]
        procs = [multiprocessing.Process(target=reader, args=(port, channel, n, want, ready, finished, go))
                 for n in shares if n > 0]
        for p in procs:
            p.start()
        for _ in procs:
            ready.get()
        pub = connect(port)
        one = command(b"PUBLISH", channel, payload)
        reply = b":%d\r\n" % args.subscribers
        go.set()
        start = time.monotonic()
        sent = 0
        while sent < args.messages:
            n = min(args.window, args.messages - sent)
            pub.sendall(one * n)
            assert read_n(pub, len(reply) * n) == reply * n
            sent += n
        published = time.monotonic() - start
        ends = [finished.get() for _ in procs]
        elapsed = max(ends) - start
        for p in procs:
            p.join()
        delivered = args.messages * args.subscribers
        print(f"subscribers {args.subscribers}  messages {args.messages}  payload {args.payload} B  "
              f"window {args.window}  readers {len(procs)}")
        print(f"delivered {delivered} in {elapsed:.3f} s: {delivered / elapsed:,.0f} messages delivered/s "
              f"({args.messages / elapsed:,.0f} publishes/s)")
        print(f"the publisher had every reply after {published:.3f} s")
        pub.close()
    finally:
        if proc:
            proc.terminate()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
