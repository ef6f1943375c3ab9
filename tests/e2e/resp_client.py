"""A small raw-socket RESP client for end-to-end tests.

Sends exact bytes and reads exact replies, because the reply bytes are what
the tests pin down. Understands every RESP2 and RESP3 frame type:
simple string, error, integer, bulk, array, null (_), double (,), boolean (#),
blob error (!), verbatim (=), big number ((), map (%), set (~), push (>) and
attribute (|).
"""
import socket
import time


class Error(Exception):
    """An error reply (simple '-' or blob '!')."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Error) and other.text == self.text

    def __hash__(self):
        return hash(self.text)

    def __repr__(self):
        return f"Error({self.text!r})"


class SimpleString(str):
    """A '+' reply, distinguishable from a bulk string (bytes)."""


class BigNumber(int):
    """A '(' reply."""


class Verbatim(bytes):
    """A '=' reply; `fmt` holds its three-letter format."""

    def __new__(cls, fmt, data):
        obj = super().__new__(cls, data)
        obj.fmt = fmt
        return obj


class Push(list):
    """A '>' frame."""


class RespSet(list):
    """A '~' frame, kept in wire order."""


class Attribute(dict):
    """A '|' frame; the reply that follows it is in `value`."""


class ProtocolError(Exception):
    pass


def encode_command(*args):
    """Encodes arguments as a RESP multibulk request."""
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        elif isinstance(a, (int, float)):
            a = str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


# A connection's socket timeout unless its maker gives one (the test harness
# stretches it for slow builds).
DEFAULT_TIMEOUT = 10.0


class Connection:
    def __init__(self, host="127.0.0.1", port=6380, timeout=None):
        if timeout is None:
            timeout = DEFAULT_TIMEOUT
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- writing
    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, *args):
        self.send_raw(encode_command(*args))

    # -- reading
    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        self.buf += chunk

    def _line_end(self, start):
        while True:
            i = self.buf.find(b"\r\n", start)
            if i >= 0:
                return i
            self._fill()

    def _need(self, n):
        while len(self.buf) < n:
            self._fill()

    def _frame_end(self, pos):
        """Index just past the complete frame starting at pos (reads as needed)."""
        self._need(pos + 1)
        t = self.buf[pos:pos + 1]
        eol = self._line_end(pos)
        head = self.buf[pos + 1:eol]
        after = eol + 2
        if t in b"+-:_,#(":
            return after
        if t in b"$!=":
            n = int(head)
            if n < 0:
                return after
            self._need(after + n + 2)
            return after + n + 2
        if t in b"*~>":
            n = int(head)
            for _ in range(max(n, 0)):
                after = self._frame_end(after)
            return after
        if t in b"%|":
            n = int(head)
            for _ in range(2 * n):
                after = self._frame_end(after)
            if t == b"|":  # an attribute is followed by the reply it annotates
                after = self._frame_end(after)
            return after
        raise ProtocolError(f"unknown frame type {t!r} in {self.buf[pos:pos + 40]!r}")

    def read_raw(self):
        """The exact bytes of the next complete reply frame."""
        end = self._frame_end(0)
        frame, self.buf = self.buf[:end], self.buf[end:]
        return frame

    def read(self):
        """The next reply, parsed."""
        return parse(self.read_raw())

    def read_available(self, wait=0.2):
        """Whatever bytes arrive within `wait` seconds (for 'nothing more' checks)."""
        deadline = time.monotonic() + wait
        timeout = self.sock.gettimeout()
        self.sock.settimeout(0.05)
        try:
            while time.monotonic() < deadline:
                try:
                    chunk = self.sock.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    break
                self.buf += chunk
        finally:
            self.sock.settimeout(timeout)
        out, self.buf = self.buf, b""
        return out

    def call(self, *args):
        """Sends one command and returns its parsed reply."""
        self.send(*args)
        return self.read()

    def call_raw(self, *args):
        """Sends one command and returns the exact bytes of its reply."""
        self.send(*args)
        return self.read_raw()


def parse(data):
    """Parses exactly one frame; raises ProtocolError on trailing bytes."""
    value, end = _parse_at(data, 0)
    if end != len(data):
        raise ProtocolError(f"trailing bytes after frame: {data[end:]!r}")
    return value


def _parse_at(data, pos):
    t = data[pos:pos + 1]
    eol = data.index(b"\r\n", pos)
    head = data[pos + 1:eol]
    after = eol + 2
    if t == b"+":
        return SimpleString(head.decode()), after
    if t == b"-":
        return Error(head.decode()), after
    if t == b":":
        return int(head), after
    if t == b"_":
        return None, after
    if t == b"#":
        return head == b"t", after
    if t == b",":
        return float(head.decode()), after
    if t == b"(":
        return BigNumber(int(head)), after
    if t in b"$!=":
        n = int(head)
        if n < 0:
            return None, after
        body = data[after:after + n]
        if data[after + n:after + n + 2] != b"\r\n":
            raise ProtocolError("bulk not terminated by CRLF")
        if t == b"!":
            return Error(body.decode()), after + n + 2
        if t == b"=":
            return Verbatim(body[:3].decode(), body[4:]), after + n + 2
        return body, after + n + 2
    if t in b"*~>":
        n = int(head)
        if n < 0:
            return None, after
        items = []
        for _ in range(n):
            v, after = _parse_at(data, after)
            items.append(v)
        if t == b"~":
            return RespSet(items), after
        if t == b">":
            return Push(items), after
        return items, after
    if t in b"%|":
        n = int(head)
        m = Attribute() if t == b"|" else {}
        for _ in range(n):
            k, after = _parse_at(data, after)
            v, after = _parse_at(data, after)
            m[_hashable(k)] = v
        if t == b"|":
            m.value, after = _parse_at(data, after)
        return m, after
    raise ProtocolError(f"unknown frame type {t!r}")


def _hashable(v):
    if isinstance(v, list):
        return tuple(_hashable(x) for x in v)
    if isinstance(v, dict):
        return tuple(sorted((k, _hashable(x)) for k, x in v.items()))
    return v
