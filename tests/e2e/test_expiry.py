"""Key expiry (lazy and background) and eviction under maxmemory, end to end."""
import time

import pytest

from conftest import scaled

OOM = b"-OOM command not allowed when used memory > 'maxmemory'.\r\n"


def info_field(client, name):
    text = client.call("INFO", "stats")
    text = text.decode() if isinstance(text, bytes) else str(text)
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    raise AssertionError(f"{name} not in INFO stats")


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + scaled(timeout)
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


@pytest.mark.parametrize("active", [False, True], ids=["lazy", "background"])
def test_px_key_is_gone_after_its_deadline_and_counted_once(client, active):
    assert client.call_raw("DEBUG", "SET-ACTIVE-EXPIRE", "1" if active else "0") == b"+OK\r\n"
    expired0 = info_field(client, "expired_keys")
    active0 = info_field(client, "expired_keys_active")
    # The read must come before the deadline; one that came too late goes
    # again with a longer time to live (and a fresh count).
    for ttl_ms in (100, 1000, 5000):
        expired0 = info_field(client, "expired_keys")
        active0 = info_field(client, "expired_keys_active")
        assert client.call_raw("SET", "k", "v", "PX", str(ttl_ms)) == b"+OK\r\n"
        if client.call_raw("GET", "k") == b"$1\r\nv\r\n":
            break
    time.sleep(2 * ttl_ms / 1000)
    if active:
        # Nobody touches the key: the background cycle removes it.
        assert wait_for(lambda: info_field(client, "expired_keys") == expired0 + 1)
        assert info_field(client, "expired_keys_active") == active0 + 1
    else:
        time.sleep(0.3)
        assert info_field(client, "expired_keys") == expired0  # nothing ran in the background
    assert client.call_raw("GET", "k") == b"$-1\r\n"
    assert client.call_raw("GET", "k") == b"$-1\r\n"
    assert info_field(client, "expired_keys") == expired0 + 1


def test_noeviction_refuses_writes_with_oom_but_serves_reads(client):
    assert client.call_raw("SET", "keep", "v") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "noeviction") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory", "1") == b"+OK\r\n"
    assert client.call_raw("SET", "k", "v") == OOM
    assert client.call_raw("GET", "keep") == b"$1\r\nv\r\n"
    assert client.call_raw("DEL", "keep") == b":1\r\n"  # allowed while out of memory
    assert client.call_raw("CONFIG", "SET", "maxmemory", "0") == b"+OK\r\n"
    assert client.call_raw("SET", "k", "v") == b"+OK\r\n"


def used_memory(client):
    text = client.call("INFO", "memory")
    text = text.decode() if isinstance(text, bytes) else str(text)
    for line in text.splitlines():
        if line.startswith("used_memory:"):
            return int(line.split(":", 1)[1])
    raise AssertionError("used_memory not in INFO memory")


def test_allkeys_lru_keeps_accepting_writes_and_evicts(client):
    limit = used_memory(client) + 2 * 1024 * 1024
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-lru") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory", str(limit)) == b"+OK\r\n"
    value = "x" * 1000
    for i in range(6000):  # about three times the room
        assert client.call_raw("SET", f"key:{i}", value) == b"+OK\r\n"
    assert info_field(client, "evicted_keys") > 0
    assert client.call_raw("GET", "key:5999") == b"$1000\r\n" + value.encode() + b"\r\n"


def test_volatile_policy_evicts_only_keys_with_deadlines(client):
    base = used_memory(client)
    value = "y" * 1000
    for i in range(300):
        assert client.call_raw("SET", f"plain:{i}", value) == b"+OK\r\n"
    for i in range(300):
        assert client.call_raw("SET", f"timed:{i}", value, "EX", "1000") == b"+OK\r\n"
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "volatile-lru") == b"+OK\r\n"
    # Room for about the plain keys only.
    limit = base + (used_memory(client) - base) // 2
    assert client.call_raw("CONFIG", "SET", "maxmemory", str(limit)) == b"+OK\r\n"
    reply = b""
    for i in range(600):
        reply = client.call_raw("SET", f"new:{i}", "z")
        if reply == OOM:
            break
    assert info_field(client, "evicted_keys") > 0
    for i in range(300):
        assert client.call_raw("EXISTS", f"plain:{i}") == b":1\r\n", f"plain:{i}"
    # Once the timed keys are gone nothing more can be evicted.
    assert client.call_raw("CONFIG", "SET", "maxmemory", "1") == b"+OK\r\n"
    assert client.call_raw("SET", "more", "z") == OOM
    assert client.call_raw("EXISTS", "plain:0") == b":1\r\n"


@pytest.mark.parametrize("read,absent", [
    (("GET", "k"), b"$-1\r\n"),
    (("GETBIT", "k", "1"), b":0\r\n"),
    (("BITCOUNT", "k"), b":0\r\n"),
    (("BITPOS", "k", "1"), b":-1\r\n"),
])
def test_due_key_reads_absent_but_is_not_deleted_during_client_pause(client, read, absent):
    assert client.call_raw("DEBUG", "SET-ACTIVE-EXPIRE", "0") == b"+OK\r\n"
    assert client.call_raw("SET", "k", "v", "PX", "50") == b"+OK\r\n"
    time.sleep(0.1)
    expired0 = info_field(client, "expired_keys")
    assert client.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == b"+OK\r\n"
    assert client.call_raw(*read) == absent
    assert info_field(client, "expired_keys") == expired0
    assert client.call_raw("DBSIZE") == b":1\r\n"
    assert client.call_raw("CLIENT", "UNPAUSE") == b"+OK\r\n"
    assert client.call_raw(*read) == absent
    assert info_field(client, "expired_keys") == expired0 + 1
