"""What one connection may cost the server: replies a client does not read,
a request that keeps growing, and argument lengths announced but never sent."""
import socket
import time

import resp_client
from conftest import eventually, scaled


def info_int(conn, field):
    for line in conn.call("INFO", "memory").decode().splitlines() + conn.call("INFO", "stats").decode().splitlines():
        if line.startswith(field + ":"):
            return int(line.split(":", 1)[1])
    raise KeyError(field)


def stuff(sock, data, seconds):
    """Sends as much of `data` as the server takes within `seconds`, or
    until it closes the connection."""
    sock.setblocking(False)
    sent = 0
    deadline = time.monotonic() + seconds
    while sent < len(data) and time.monotonic() < deadline:
        try:
            sent += sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            time.sleep(0.01)
        except (BrokenPipeError, ConnectionResetError):
            # A send after the server's close may see it as a reset.
            break
    return sent


def test_a_client_that_never_reads_holds_at_most_a_bound_of_replies(server):
    with server.connect() as admin, server.connect() as lazy:
        admin.call("SET", "big", b"x" * (1 << 20))
        start = info_int(admin, "used_memory")
        lazy.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        stuff(lazy.sock, resp_client.encode_command("GET", "big") * 1000, 2.0)

        def waiting_replies():
            lines = [l for l in admin.call("CLIENT", "LIST").decode().splitlines() if "cmd=get" in l]
            return lines and int(lines[0].split(" omem=")[1].split(" ")[0]) > 0 and lines[0]

        # The waiting replies show as the lazy client's output memory.
        line = eventually(waiting_replies, "the lazy client's replies waiting")
        assert admin.call_raw("PING") == b"+PONG\r\n"
        assert info_int(admin, "used_memory") - start < 100 * (1 << 20)
        omem = int(line.split(" omem=")[1].split(" ")[0])
        assert 0 < omem <= 3 * (1 << 20), line


def test_a_request_growing_past_the_query_buffer_limit_is_closed(server):
    srv = server
    with srv.connect() as admin:
        assert admin.call_raw("CONFIG", "SET", "client-query-buffer-limit", "2097152") == b"+OK\r\n"
    with srv.connect() as c:
        c.send_raw(b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$8000000\r\n")
        stuff(c.sock, b"v" * 4_000_000, scaled(3.0))
        c.sock.setblocking(True)
        c.sock.settimeout(scaled(5.0))
        got = b""
        try:
            while True:
                chunk = c.sock.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        assert got == b""  # closed without a reply
    with srv.connect() as c:
        assert c.call_raw("EXISTS", "k") == b":0\r\n"
    assert "past client-query-buffer-limit (2097152)" in srv.log()


def test_announced_but_unsent_arguments_reserve_nothing_and_evict_nothing(server_factory):
    srv = server_factory("--maxmemory", "64mb", "--maxmemory-policy", "allkeys-lru")
    with srv.connect() as admin:
        for i in range(0, 10000, 1000):
            admin.call("MSET", *[x for j in range(i, i + 1000) for x in (f"key:{j}", "v" * 100)])
        start = info_int(admin, "used_memory")
        waiting = [srv.connect() for _ in range(3)]
        try:
            for w in waiting:
                w.send_raw(b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$536870912\r\n")
            time.sleep(0.3)
            assert info_int(admin, "used_memory") - start < 8 * (1 << 20)
            assert admin.call_raw("SET", "one-more", "v") == b"+OK\r\n"
            assert info_int(admin, "evicted_keys") == 0
            assert admin.call_raw("DBSIZE") == b":10001\r\n"
        finally:
            for w in waiting:
                w.close()
