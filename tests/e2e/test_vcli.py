"""bench/vcli, the one-command client of the benchmark scripts: what it sends,
how it prints each kind of reply, and its exit status."""
import os
import subprocess

import pytest

from conftest import ROOT

VCLI = os.path.join(ROOT, "bench", "vcli")


def vcli(*args):
    return subprocess.run([VCLI, *args], capture_output=True, timeout=60)


@pytest.fixture
def port(server, client):
    client.call("SET", "s", "two words\r\nand a line")
    client.call("RPUSH", "l", "a", "", "c")
    client.call("HSET", "h", "f", "1")
    return str(server.port)


CASES = [
    ("simple string", ["PING"], b"PONG\n"),
    ("bulk string, raw", ["GET", "s"], b"two words\r\nand a line\n"),
    ("null", ["GET", "missing"], b"\n"),
    ("integer", ["INCRBY", "n", "-7"], b"-7\n"),
    ("array, one element a line", ["LRANGE", "l", "0", "-1"], b"a\n\nc\n"),
    ("empty array", ["LRANGE", "missing", "0", "-1"], b""),
    ("nested arrays flattened", ["HSCAN", "h", "0"], b"0\nf\n1\n"),
    ("an argument is one word", ["ECHO", "x y"], b"x y\n"),
]


@pytest.mark.parametrize("name,args,out", CASES, ids=[c[0] for c in CASES])
def test_prints_each_reply_plainly(port, name, args, out):
    r = vcli("-p", port, *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


def test_an_error_reply_goes_to_stderr_with_status_1(port):
    r = vcli("-h", "127.0.0.1", "-p", port, "INCR", "s")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"ERR value is not an integer or out of range\n")


def test_password_logs_in_first(port, client):
    client.call("CONFIG", "SET", "requirepass", "secret")
    assert vcli("-p", port, "-a", "secret", "PING").stdout == b"PONG\n"
    r = vcli("-p", port, "PING")
    assert r.returncode == 1 and r.stderr.startswith(b"NOAUTH")
    r = vcli("-p", port, "-a", "wrong", "PING")
    assert r.returncode == 1 and r.stderr.startswith(b"vcli: AUTH: ") and r.stdout == b""


@pytest.mark.parametrize("args", [["-p", "1", "PING"], ["-p", "x", "PING"], ["-p"], []])
def test_no_server_or_bad_arguments_give_status_2(args):
    r = vcli(*args)
    assert r.returncode == 2 and r.stdout == b"" and r.stderr.startswith(b"vcli: ")
