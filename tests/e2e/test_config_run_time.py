"""CONFIG SET settings that act on the running server: maxmemory and port,
and a refused request that puts every setting back."""
import os
import sys
import threading

import pytest

import resp_client
from conftest import free_port, scaled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from fake_master import FakeMaster, hold  # noqa: E402


def stat(client, section, name):
    text = client.call("INFO", section)
    text = text.decode() if isinstance(text, bytes) else str(text)
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    raise AssertionError(f"{name} not in INFO {section}")


def test_lowering_maxmemory_evicts_before_the_reply(client):
    value = "x" * 1000
    for i in range(3000):
        assert client.call_raw("SET", f"key:{i}", value) == b"+OK\r\n"
    used = stat(client, "memory", "used_memory")
    assert client.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-lru") == b"+OK\r\n"
    # About half the data has to go, with no write after the CONFIG SET.
    limit = used - 1500 * 1000
    assert client.call_raw("CONFIG", "SET", "maxmemory", str(limit)) == b"+OK\r\n"
    assert stat(client, "stats", "evicted_keys") > 0
    assert stat(client, "memory", "used_memory") <= limit
    assert client.call("DBSIZE") < 3000
    assert client.call_raw("CONFIG", "SET", "maxmemory", "0") == b"+OK\r\n"


def test_config_set_port_moves_the_listener_and_keeps_open_connections(server, client):
    new_port = free_port()
    assert client.call_raw("CONFIG", "SET", "port", str(new_port)) == b"+OK\r\n"
    assert client.call("CONFIG", "GET", "port") == [b"port", str(new_port).encode()]
    moved = resp_client.Connection("127.0.0.1", new_port)
    try:
        assert moved.call_raw("PING") == b"+PONG\r\n"
    finally:
        moved.close()
    # The connection made on the old port keeps working.
    assert client.call_raw("PING") == b"+PONG\r\n"


# A refused CONFIG SET leaves every setting as it was, whatever the kind:
# (name, value set before the request, value the refused request tries).
# The request fails on its last pair, after every other one was applied.
ROLLED_BACK = [
    # Settings that act where they live.
    ("maxmemory", "1mb", "2mb"),
    ("maxmemory-policy", "allkeys-lru", "volatile-lfu"),
    ("maxmemory-samples", "7", "9"),
    ("lfu-log-factor", "11", "12"),
    ("activedefrag", "no", "yes"),
    ("key-access-tracking", "yes", "no"),
    ("loglevel", "warning", "debug"),
    ("protected-mode", "yes", "no"),
    ("slowlog-log-slower-than", "5000", "1"),
    ("slowlog-max-len", "64", "65"),
    ("notify-keyspace-events", "Ex", "KA"),
    ("repl-timeout", "61", "62"),
    ("replica-full-sync-guard", "shrink", "off"),
    ("acllog-max-len", "50", "51"),
    ("tracking-table-max-keys", "500", "501"),
    ("hll-write-format", "redis", "legacy"),
    ("masteruser", "alice", "bob"),
    ("appendonly", "no", "yes"),
    # Older names, whose rows carry the current name.
    ("slave-priority", "50", "51"),
    ("min-slaves-to-write", "0", "3"),
    ("aof-rewrite-percentage", "150", "151"),
    # Settings that exist only at run time.
    ("appendfsync", "always", "everysec"),
    ("maxclients", "5000", "4000"),
    ("latency-monitor-threshold", "10", "11"),
    ("lazyfree-lazy-user-del", "yes", "no"),
    ("busy-reply-threshold", "6000", "7000"),
    ("maxmemory-clients", "10%", "20%"),
    ("stream-node-max-entries", "50", "51"),
    ("ts-duplicate-policy", "max", "min"),
    ("search-timeout", "600", "601"),
    # kmax must stay above kmin: these two go back last first.
    ("array-sparse-kmax", "20", "0"),
    ("array-sparse-kmin", "5", "100"),
    # Remembered settings of other servers: one known, one never set before.
    ("hz", "20", "50"),
    ("dynamic-hz", None, "no"),
    # A hidden setting, shown only when asked for by name.
    ("watchdog-period", "5", "7"),
    # Secrets: shown only as a marker, put back from the form they are kept in.
    ("requirepass", "old-pw", "new-pw"),
    ("masterauth", "old-master", ""),
    ("tls-key-file-pass", "old-key", ""),
    ("tls-client-key-file-pass", None, "new-key"),
]

HIDDEN = ("watchdog-period",)


def config_get(c, *names):
    got = c.call("CONFIG", "GET", *names)
    return dict(zip(got[::2], got[1::2]))


def test_a_refused_config_set_puts_every_kind_of_setting_back(server, client):
    for name, before, _ in ROLLED_BACK:
        if before is not None:
            assert client.call("CONFIG", "SET", name, before) == "OK", name
    shown = config_get(client, "*")
    hidden = config_get(client, *HIDDEN)
    assert shown[b"requirepass"] == b"**redacted**" and shown[b"tls-key-file-pass"] == b"**redacted**"

    # The listener moves too, and comes back: tls-port goes after port and is
    # refused, since this server has no TLS.
    request = [w for name, _, attempt in ROLLED_BACK for w in (name, attempt)]
    request += ["port", str(free_port()), "tls-port", "5"]
    reply = client.call("CONFIG", "SET", *request)
    assert isinstance(reply, resp_client.Error) and "tls-port" in str(reply), reply

    after = config_get(client, "*")
    changed = {k: (v, after.get(k)) for k, v in shown.items() if after.get(k) != v}
    changed.update({k: v for k, v in after.items() if k not in shown})
    assert changed == {}, changed
    assert config_get(client, *HIDDEN) == hidden
    # The password in force is the old one, for a new connection.
    with server.connect() as c:
        assert c.call("AUTH", "new-pw") == resp_client.Error(
            "WRONGPASS invalid username-password pair or user is disabled.")
        assert c.call("AUTH", "old-pw") == "OK"
        assert c.call("PING") == "PONG"


# Each secret alone, seen where it acts: the password by AUTH, the master's
# password by what the replica sends a master.
@pytest.mark.parametrize("name", ["masterauth", "primaryauth"])
def test_a_refused_config_set_keeps_the_masters_password(server, client, name):
    assert client.call("CONFIG", "SET", name, "old-master", "masteruser", "alice") == "OK"
    assert isinstance(client.call("CONFIG", "SET", name, "new-master", "masteruser", "bob",
                                  "maxmemory-policy", "bogus"), resp_client.Error)
    seen = threading.Event()

    def script(link):
        link.serve_handshake()
        seen.set()
        hold(link)

    with FakeMaster(script) as m:
        assert client.call("REPLICAOF", "127.0.0.1", m.port) == "OK"
        assert seen.wait(scaled(10))
        assert m.links[0].seen[0] == ["AUTH", "alice", "old-master"]
        assert client.call("REPLICAOF", "NO", "ONE") == "OK"


@pytest.mark.parametrize("before", ["old-pw", ""])
def test_a_refused_config_set_keeps_the_password(server, client, before):
    assert client.call("CONFIG", "SET", "requirepass", before) == "OK"
    reply = client.call("CONFIG", "SET", "requirepass", "new-pw", "maxmemory-policy", "bogus")
    assert str(reply).startswith("ERR CONFIG SET failed (possibly related to argument 'maxmemory-policy')")
    with server.connect() as c:
        if before:
            assert c.call("AUTH", "new-pw") == resp_client.Error(
                "WRONGPASS invalid username-password pair or user is disabled.")
            assert c.call("AUTH", before) == "OK"
        assert c.call("PING") == "PONG"


SECRETS = ["requirepass", "masterauth", "primaryauth", "cluster-bus-secret", "tls-key-file-pass",
           "tls-client-key-file-pass"]


# A refused CONFIG SET that holds a secret names the pair that failed and why,
# in its reply and in the log, but never a word of the secret's value.
@pytest.mark.parametrize("name", SECRETS)
def test_a_refused_config_set_shows_no_word_of_a_secret(server, client, name):
    failed = "ERR CONFIG SET failed (possibly related to argument '{}') - "
    requests = [
        ([name, "Zq7pw Xy9tail", "maxmemory-policy", "bogus"],
         failed.format(name if name == "cluster-bus-secret" else "maxmemory-policy")),
        ([name, "Zq7pw", "Xy9tail"], "ERR syntax error"),
        ([name, "Zq7pw", name, "Xy9tail"], failed.format(name) + " " * 29 + "duplicate parameter"),
    ]
    for args, reply_start in requests:
        reply = client.call("CONFIG", "SET", *args)
        assert isinstance(reply, resp_client.Error) and str(reply).startswith(reply_start), (args, reply)
        assert "Zq7pw" not in str(reply) and "Xy9tail" not in str(reply), reply
    if name == "requirepass":
        # The password was put back: none is asked for.
        with server.connect() as c:
            assert c.call("PING") == "PONG"
    log = server.log()
    assert "Zq7pw" not in log and "Xy9tail" not in log, log[-2000:]
    if name != "cluster-bus-secret":
        # Applied before the pair that failed, and logged by the marker.
        assert f"CONFIG SET {name} (hidden)\n" in log, log[-2000:]
