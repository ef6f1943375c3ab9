"""The RESP helper reads every frame type exactly, against a canned peer."""
import socket
import threading

import pytest

import resp_client as rc


class CannedPeer:
    """A one-connection TCP peer that answers each request with canned bytes."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.received = b""
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            for reply in self.replies:
                self.received += conn.recv(65536)
                # Dribble the reply a byte at a time: the reader must reassemble.
                for i in range(len(reply)):
                    conn.sendall(reply[i:i + 1])
        self.listener.close()


FRAMES = [
    ("simple string", b"+OK\r\n", rc.SimpleString("OK")),
    ("error", b"-ERR bad thing\r\n", rc.Error("ERR bad thing")),
    ("integer", b":-42\r\n", -42),
    ("bulk", b"$5\r\nhe\r\no\r\n", b"he\r\no"),
    ("empty bulk", b"$0\r\n\r\n", b""),
    ("null bulk", b"$-1\r\n", None),
    ("null array", b"*-1\r\n", None),
    ("nested array", b"*2\r\n:1\r\n*1\r\n$1\r\nx\r\n", [1, [b"x"]]),
    ("null", b"_\r\n", None),
    ("boolean", b"#t\r\n", True),
    ("double", b",3.5\r\n", 3.5),
    ("big number", b"(12345678901234567890\r\n", 12345678901234567890),
    ("blob error", b"!9\r\nERR oh no\r\n", rc.Error("ERR oh no")),
    ("verbatim", b"=8\r\ntxt:abcd\r\n", b"abcd"),
    ("map", b"%2\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n_\r\n", {b"a": 1, b"b": None}),
    ("set", b"~2\r\n:1\r\n:2\r\n", [1, 2]),
    ("push", b">2\r\n$7\r\nmessage\r\n$2\r\nhi\r\n", [b"message", b"hi"]),
]


@pytest.mark.parametrize("name,wire,expected", FRAMES, ids=[f[0] for f in FRAMES])
def test_reads_each_frame_type_exactly(name, wire, expected):
    peer = CannedPeer([wire, b"+NEXT\r\n"])
    with rc.Connection("127.0.0.1", peer.port) as c:
        assert c.call_raw("PING") == wire
        assert c.call("PING") == "NEXT"
    assert rc.parse(wire) == expected
    assert peer.received.startswith(b"*1\r\n$4\r\nPING\r\n")


def test_attribute_frame_carries_the_reply_it_annotates():
    wire = b"|1\r\n+key\r\n:7\r\n$3\r\nval\r\n"
    value = rc.parse(wire)
    assert isinstance(value, rc.Attribute)
    assert value == {"key": 7} and value.value == b"val"


def test_typed_results_keep_their_frame_kind():
    assert isinstance(rc.parse(b"+OK\r\n"), rc.SimpleString)
    assert isinstance(rc.parse(b">1\r\n:1\r\n"), rc.Push)
    assert isinstance(rc.parse(b"~0\r\n"), rc.RespSet)
    assert rc.parse(b"=8\r\ntxt:abcd\r\n").fmt == "txt"


def test_encodes_binary_safe_multibulk():
    assert rc.encode_command("SET", b"k\r\n", 12) == b"*3\r\n$3\r\nSET\r\n$3\r\nk\r\n\r\n$2\r\n12\r\n"


@pytest.mark.parametrize("wire", [b"$3\r\nabcd\r\n", b"+OK\r\n+OK\r\n", b"?\r\n"])
def test_malformed_or_trailing_input_is_refused(wire):
    with pytest.raises((rc.ProtocolError, ValueError)):
        rc.parse(wire)
