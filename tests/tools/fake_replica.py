"""A scripted replica for tests and benchmarks of the master side.

It speaks the replica's half of the replication protocol over one raw socket
and lets the caller decide every step, including the misbehaviours a real
replica never shows: it announces itself (REPLCONF), asks with SYNC or PSYNC,
reads the answer line, the image and then the raw write stream byte for byte,
acknowledges any offset it likes (or none), and can stop reading altogether.

Used as a library (tests/e2e) or from the command line (bench):

    fake_replica.py --port 6380 --stream [--ack-every 1] [--quiet]

keeps one replica streaming until it is killed, acknowledging what it read.
"""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import resp_client  # noqa: E402


class FakeReplica:
    """One replica link. Offsets are stream offsets: after a full sync the
    replica holds `offset` (the image's), and every stream byte read moves it
    by one."""

    def __init__(self, port, host="127.0.0.1", timeout=None, listening_port=None):
        # By default a client's timeout (which the test harness stretches for
        # slow builds).
        if timeout is None:
            timeout = resp_client.DEFAULT_TIMEOUT
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.repl_id = None
        self.offset = 0
        self.image = None
        self.answer = None
        if listening_port is not None:
            self.call("REPLCONF", "listening-port", listening_port)

    # ---- plain socket helpers -------------------------------------------
    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("master closed the link")
        self.buf += chunk

    def read_line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def call(self, *args):
        """Sends one command and returns its one-line answer (as bytes)."""
        self.send(resp_client.encode_command(*args))
        return self.read_line()

    # ---- the replica's protocol -----------------------------------------
    def psync(self, repl_id="?", offset=-1, command="PSYNC"):
        """Asks for the stream. Returns the answer line; after a full sync the
        image is in `self.image` and `self.offset` is the image's offset."""
        if command == "SYNC" and repl_id == "?":
            self.send(resp_client.encode_command("SYNC"))
        else:
            self.send(resp_client.encode_command(command, repl_id, offset))
        if command == "SYNC":
            line = self.read_line()
            if line.startswith(b"+CONTINUE"):
                self.answer = line
                self.offset = offset - 1
                return line
            self.answer = line
            self._read_image(line)
            return line
        line = self.read_line()
        self.answer = line
        if line.startswith(b"+FULLRESYNC "):
            _, rid, off = line.split(b" ")
            self.repl_id = rid.decode()
            self.offset = int(off)
            self._read_image(self.read_line())
        elif line.startswith(b"+CONTINUE"):
            parts = line.split(b" ")
            if len(parts) > 1:
                self.repl_id = parts[1].decode()
            self.offset = offset - 1
        return line

    def _read_image(self, length_line):
        if not length_line.startswith(b"$"):
            raise ValueError(f"expected the image's length line, got {length_line!r}")
        n = int(length_line[1:])
        self.image = self.read_exact(n)

    def read_stream(self, n):
        """Exactly n bytes of the raw write stream."""
        data = self.read_exact(n)
        self.offset += n
        return data

    def read_stream_available(self, wait=0.2):
        """Whatever stream bytes arrive within `wait` seconds."""
        deadline = time.monotonic() + wait
        old = self.sock.gettimeout()
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.sock.settimeout(left)
                try:
                    self._fill()
                except socket.timeout:
                    break
        finally:
            self.sock.settimeout(old)
        data, self.buf = self.buf, b""
        self.offset += len(data)
        return data

    def ack(self, offset=None):
        """REPLCONF ACK with the offset held (or any offset given)."""
        self.send(resp_client.encode_command("REPLCONF", "ACK", self.offset if offset is None else offset))


def stream_forever(args):
    r = FakeReplica(args.port, host=args.host)
    line = r.psync()
    if not args.quiet:
        print(f"{line.decode()} image={len(r.image or b'')} bytes", flush=True)
    r.ack()
    r.sock.settimeout(None)
    last_ack = time.monotonic()
    total = 0
    while True:
        chunk = r.sock.recv(1 << 20)
        if not chunk:
            break
        r.offset += len(chunk)
        total += len(chunk)
        now = time.monotonic()
        if now - last_ack >= args.ack_every:
            r.ack()
            last_ack = now
    if not args.quiet:
        print(f"link ended after {total} stream bytes", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=6380)
    p.add_argument("--stream", action="store_true", help="stay linked, read and acknowledge the stream")
    p.add_argument("--ack-every", type=float, default=1.0, help="seconds between acknowledgements")
    p.add_argument("--quiet", action="store_true")
    args = p.parse_args()
    if not args.stream:
        p.error("only --stream is offered from the command line")
    try:
        stream_forever(args)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
