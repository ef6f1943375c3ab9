"""CONFIG SET settings that act on the running server: maxmemory and port."""
import resp_client
from conftest import free_port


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
    moved = resp_client.Connection("127.0.0.1", new_port, timeout=10.0)
    try:
        assert moved.call_raw("PING") == b"+PONG\r\n"
    finally:
        moved.close()
    # The connection made on the old port keeps working.
    assert client.call_raw("PING") == b"+PONG\r\n"
