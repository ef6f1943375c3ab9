#!/usr/bin/python3
"""Holds one RESP3 connection with client-side caching on to each port given
and reads whatever invalidations arrive, so that the servers' write paths run
with tracking in force. Mode "default" reads `keys` first (then every write
of one of them is told), "bcast" watches the prefix given (or every key with
the prefix ""). Prints the invalidated keys it counted when it is stopped
(SIGTERM). A benchmark helper, never a test.

    tracking_client.py default|bcast PREFIX_OR_KEYS PORT...
"""
import selectors
import signal
import socket
import sys


def command(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def main():
    mode, what, ports = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3:]]
    sel = selectors.DefaultSelector()
    for port in ports:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(command("HELLO", "3"))
        if mode == "bcast":
            s.sendall(command("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", what))
        else:
            s.sendall(command("CLIENT", "TRACKING", "ON"))
            for k in what.split(","):
                if k:
                    s.sendall(command("GET", k))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(1))
    told = 0
    while not stopped and sel.get_map():  # ends with the servers too
        for key, _ in sel.select(0.1):
            try:
                data = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            if not data:
                sel.unregister(key.fileobj)
                continue
            told += data.count(b"invalidate")
    print(f"invalidations read: {told}")


if __name__ == "__main__":
    main()
