"""Exact RESP2 reply bytes for table-driven tests, and the table runner.

A table row is (command words, expected bytes); rows run in order on one
connection, so a row may depend on what earlier rows wrote."""

import time

from conftest import scaled

OK = b"+OK\r\n"
NIL = b"$-1\r\n"
SYNTAX = b"-ERR syntax error\r\n"
NOT_INT = b"-ERR value is not an integer or out of range\r\n"
WRONGTYPE = b"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"


def bulk(s):
    if isinstance(s, str):
        s = s.encode()
    return b"$%d\r\n%s\r\n" % (len(s), s)


def integer(n):
    return b":%d\r\n" % n


def err(text):
    return b"-" + text.encode() + b"\r\n"


def array(items):
    return b"*%d\r\n" % len(items) + b"".join(bulk(i) for i in items)


def run_table(client, rows):
    for i, (cmd, want) in enumerate(rows):
        got = client.call_raw(*cmd)
        assert got == want, f"row {i}: {cmd!r} -> {got!r}"


def read_exact(conn, want, wait=5.0):
    """Reads until `want` bytes arrived (or the wait ends) and compares."""
    deadline = time.monotonic() + scaled(wait)
    got = b""
    while len(got) < len(want) and time.monotonic() < deadline:
        got += conn.read_available(0.05)
    assert got == want
    return got
