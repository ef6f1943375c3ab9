"""The connection task end to end: batching, QUIT, protocol errors, inline
commands, pipelining and admission over maxclients, with exact reply bytes."""
import os
import socket
import time

import pytest

import resp_client
from conftest import START_TIMEOUT, scaled


def read_until_eof(conn, limit=10.0):
    """Every byte the server sends until it closes the connection."""
    conn.sock.settimeout(scaled(limit))
    out = conn.buf
    conn.buf = b""
    while True:
        chunk = conn.sock.recv(65536)
        if not chunk:
            return out
        out += chunk


def read_exactly(conn, n, limit=10.0):
    conn.sock.settimeout(scaled(limit))
    while len(conn.buf) < n:
        chunk = conn.sock.recv(65536)
        if not chunk:
            break
        conn.buf += chunk
    out, conn.buf = conn.buf[:n], conn.buf[n:]
    return out


def test_quit_answers_earlier_requests_and_nothing_after(client):
    client.send_raw(b"PING\r\nQUIT\r\nPING\r\n")
    assert read_until_eof(client) == b"+PONG\r\n+OK\r\n"


def test_quit_in_multibulk_form_and_any_case(client):
    client.send_raw(resp_client.encode_command("ECHO", "a") + resp_client.encode_command("qUiT", "extra"))
    assert read_until_eof(client) == b"$1\r\na\r\n+OK\r\n"


@pytest.mark.parametrize("empty", [b"*0\r\n", b"\r\n", b"\n", b"   \r\n"])
def test_empty_requests_get_no_reply(client, empty):
    client.send_raw(empty)
    assert client.read_available(0.3) == b""
    # The connection is still served, and the empty request left nothing behind.
    client.send_raw(empty + b"PING\r\n")
    assert client.read_raw() == b"+PONG\r\n"


@pytest.mark.parametrize(
    "garbage, error",
    [
        (b"*1\r\n$x\r\n", b"-ERR Protocol error: invalid bulk length\r\n"),
        (b"*abc\r\n", b"-ERR Protocol error: invalid multibulk length\r\n"),
        (b'SET "unbalanced\r\n', b"-ERR Protocol error: unbalanced quotes in request\r\n"),
    ],
)
def test_protocol_error_comes_after_earlier_replies_then_close(client, garbage, error):
    client.send_raw(b"PING\r\n" + resp_client.encode_command("ECHO", "hi") + garbage + b"PING\r\n")
    assert read_until_eof(client) == b"+PONG\r\n$2\r\nhi\r\n" + error


def test_protocol_error_is_logged_only_at_verbose(server_factory):
    srv = server_factory("--loglevel", "verbose")
    with srv.connect() as c:
        c.send_raw(b"*1\r\n$x\r\n")
        read_until_eof(c)
    deadline = time.monotonic() + scaled(5)
    while "protocol error" not in srv.log() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert "protocol error: invalid bulk length — closing the connection" in srv.log()


def test_ten_thousand_pipelined_pings_come_back_in_order(client):
    n = 10000
    # Numbered so that any reordering or loss shows.
    client.send_raw(b"".join(resp_client.encode_command("ECHO", str(i)) for i in range(n)))
    for i in range(n):
        assert client.read() == str(i).encode()
    client.send_raw(b"PING\r\n" * n)
    expected = b"+PONG\r\n" * n
    assert read_exactly(client, len(expected)) == expected
    assert client.read_available(0.2) == b""


def test_requests_split_across_reads_at_every_byte(client):
    data = resp_client.encode_command("ECHO", "split") + b"PING\r\n"
    for i in range(len(data)):
        client.send_raw(data[i:i + 1])
        time.sleep(0.002)
    assert client.read_raw() == b"$5\r\nsplit\r\n"
    assert client.read_raw() == b"+PONG\r\n"


def test_inline_commands(client):
    client.send_raw(b"ECHO hello\r\n")
    assert client.read_raw() == b"$5\r\nhello\r\n"
    client.send_raw(b'ECHO "two words"\r\n')
    assert client.read_raw() == b"$9\r\ntwo words\r\n"
    client.send_raw(b"ping\n")
    assert client.read_raw() == b"+PONG\r\n"


def test_select_lasts_for_the_connection_only(server):
    with server.connect() as a, server.connect() as b:
        assert a.call_raw("SELECT", "3") == b"+OK\r\n"
        assert a.call_raw("SELECT", "99") == b"-ERR DB index is out of range\r\n"
        assert b.call_raw("PING") == b"+PONG\r\n"


def test_select_changes_no_data(server):
    """SELECT only picks the database of what follows: it counts as no change
    since the last save, dirties no WATCH and invalidates no tracked key (its
    argument is a database number, not a key)."""
    from conftest import info_field
    with server.connect() as c:
        before = info_field(c, "persistence", "rdb_changes_since_last_save")
        for db in ("1", "0", "1"):
            assert c.call_raw("SELECT", db) == b"+OK\r\n"
        assert info_field(c, "persistence", "rdb_changes_since_last_save") == before
        assert c.call_raw("SET", "k", "v") == b"+OK\r\n"
        assert info_field(c, "persistence", "rdb_changes_since_last_save") == str(int(before) + 1)

        # A watched key named like the database selected stays clean.
        assert c.call_raw("WATCH", "1") == b"+OK\r\n"
        assert c.call_raw("SELECT", "1") == b"+OK\r\n"
        assert c.call_raw("MULTI") == b"+OK\r\n"
        assert c.call_raw("PING") == b"+QUEUED\r\n"
        assert c.call_raw("EXEC") == b"*1\r\n+PONG\r\n"

    with server.connect() as t:
        t.call("HELLO", "3")
        assert t.call_raw("CLIENT", "TRACKING", "ON") == b"+OK\r\n"
        assert t.call_raw("GET", "0") == b"_\r\n"
        # No invalidation of "0" comes before the reply.
        assert t.call_raw("SELECT", "0") == b"+OK\r\n"
        assert t.call_raw("PING") == b"+PONG\r\n"


def test_resp3_is_negotiated_with_hello(client):
    # HELLO 3 answers its map in RESP3 and later replies follow.
    reply = client.call_raw("HELLO", "3")
    assert reply.startswith(b"%8\r\n")
    assert client.call_raw("PING") == b"+PONG\r\n"
    assert client.call_raw("GET", "nosuch") == b"_\r\n"


def test_reset_shows_the_connection_as_new_in_client_info_and_list(server, client):
    # What RESET undoes is undone in the connection's record too, not only in
    # how its replies are written.
    assert client.call_raw("HELLO", "3").startswith(b"%8\r\n")
    assert client.call_raw("CLIENT", "SETNAME", "before") == b"+OK\r\n"
    assert client.call_raw("SELECT", "5") == b"+OK\r\n"
    me = client.call("CLIENT", "ID")
    assert client.call_raw("MONITOR") == b"+OK\r\n"
    assert client.call_raw("RESET") == b"+RESET\r\n"
    assert client.call_raw("GET", "nosuch") == b"$-1\r\n"
    info = client.call("CLIENT", "INFO").decode()
    with server.connect() as other:
        listed = other.call("CLIENT", "LIST", "ID", str(me)).decode()
    for line in (info, listed):
        fields = dict(f.split("=", 1) for f in line.split())
        assert (fields["resp"], fields["name"], fields["db"], fields["flags"]) == ("2", "", "0", "N"), line


def test_large_argument_arrives_whole(client):
    value = os.urandom(300_000).hex().encode()
    client.send_raw(resp_client.encode_command("ECHO", value))
    assert client.read() == value


def connect_admitted(srv, deadline=5.0):
    """A connection that got past admission (earlier clients may still be
    giving their slots back)."""
    end = time.monotonic() + scaled(deadline)
    while True:
        c = srv.connect()
        c.send_raw(b"PING\r\n")
        reply = read_exactly(c, 7)
        if reply == b"+PONG\r\n":
            return c
        c.close()
        assert time.monotonic() < end, reply
        time.sleep(0.05)


def test_maxclients_refuses_with_exact_text(server_factory, tmp_path):
    conf = tmp_path / "maxclients.conf"
    conf.write_text("maxclients 1\n")
    srv = server_factory("--configfile", str(conf))
    with connect_admitted(srv) as first:
        for _ in range(3):
            with srv.connect() as refused:
                assert read_until_eof(refused) == b"-ERR max number of clients reached\r\n"
        # The admitted client is untouched.
        assert first.call_raw("PING") == b"+PONG\r\n"
    # Its slot is given back when it leaves.
    connect_admitted(srv).close()
    # One warning for the burst of refusals.
    assert srv.log().count("1 clients connected (maxclients); closing new connections") == 1


def test_peer_closing_mid_request_leaves_server_serving(server):
    with server.connect() as c:
        c.send_raw(b"*2\r\n$4\r\nECHO\r\n$10\r\nabc")
    with server.connect() as c:
        assert c.call_raw("PING") == b"+PONG\r\n"


def test_replies_larger_than_the_socket_takes_arrive_whole_to_a_slow_reader(server):
    """A batch the socket cannot take in one send goes out in order, the rest
    once the reader catches up, while other clients are served meanwhile."""
    value = bytes(range(256)) * 4096  # 1 MiB
    with server.connect() as c, server.connect() as other:
        c.call("SET", "big", value)
        c.send_raw(b"".join(resp_client.encode_command("GET", "big") for _ in range(4)) + b"PING\r\n")
        time.sleep(0.3)
        assert other.call_raw("PING") == b"+PONG\r\n"
        frame = b"$%d\r\n" % len(value) + value + b"\r\n"
        expected = frame * 4 + b"+PONG\r\n"
        assert read_exactly(c, len(expected)) == expected


def test_client_leaving_mid_batch_is_let_go(server):
    """A client that sends a long batch and leaves without reading its
    replies is dropped cleanly: the server keeps serving and forgets it."""
    value = b"v" * 65536
    with server.connect() as c:
        c.call("SET", "big", value)
        c.send_raw(b"".join(resp_client.encode_command("INCR", "n") for _ in range(500)) +
                   resp_client.encode_command("GET", "big") * 200)
    with server.connect() as c:
        deadline = time.time() + scaled(5)
        while c.call("CLIENT", "LIST").count(b"\n") != 1 and time.time() < deadline:
            time.sleep(0.05)
        assert c.call("CLIENT", "LIST").count(b"\n") == 1
        assert 1 <= int(c.call("GET", "n")) <= 500
        assert c.call_raw("PING") == b"+PONG\r\n"


def test_waiting_connections_outlast_a_long_run_of_requests_and_ended_waits(server_factory):
    """One worker serves tens of thousands of reads and writes while waits on
    it end early over and over (blocking commands timing out); the
    connections that sit waiting for their next request meanwhile are never
    taken for gone, and each keeps getting its own replies."""
    server = server_factory("--threads", "1")
    conns = [server.connect() for _ in range(20)]
    try:
        with server.connect() as blocker:
            for rnd in range(800):
                for i, c in enumerate(conns):
                    c.send_raw(resp_client.encode_command("ECHO", f"{i}:{rnd}"))
                for i, c in enumerate(conns):
                    assert c.read_raw() == b"$%d\r\n%s\r\n" % (len(f"{i}:{rnd}"), f"{i}:{rnd}".encode())
                assert blocker.call_raw("BLPOP", "nothing", "0.001") == b"*-1\r\n"
    finally:
        for c in conns:
            c.close()


def test_idle_connection_is_not_closed(client):
    time.sleep(1.0)
    assert client.call_raw("PING") == b"+PONG\r\n"


def test_many_clients_at_once_each_get_their_own_replies(server):
    conns = [server.connect() for _ in range(64)]
    try:
        for i, c in enumerate(conns):
            c.send_raw(resp_client.encode_command("ECHO", f"client-{i}") * 3)
        for i, c in enumerate(conns):
            for _ in range(3):
                assert c.read() == f"client-{i}".encode()
    finally:
        for c in conns:
            c.close()


def non_loopback_ipv4():
    """An address of this machine off the loopback interface, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("198.51.100.1", 9))  # no packet is sent for a UDP connect
        ip = s.getsockname()[0]
    except OSError:
        return None
    finally:
        s.close()
    return None if ip.startswith("127.") else ip


def test_protected_mode_denies_strangers_and_serves_loopback(server):
    ip = non_loopback_ipv4()
    if ip is None:
        pytest.skip("no address off the loopback interface")
    with resp_client.Connection(ip, server.port) as stranger:
        denied = read_until_eof(stranger)
    assert denied.startswith(b"-DENIED Velmor is running in protected mode because protected mode is enabled")
    assert denied.endswith(b"Make sure the server cannot be reached from the internet if you choose 2, 3 or 4.\r\n")
    assert len(denied) == 608
    with server.connect() as local:
        assert local.call_raw("PING") == b"+PONG\r\n"


# The refusal itself advises the file's line and the command-line option.
@pytest.mark.parametrize("how", ["config file: protected-mode no", "--bind 0.0.0.0", "--protected-mode no",
                                 "--protected-mode=no"])
def test_protected_mode_lets_strangers_in_when_told(server_factory, tmp_path, how):
    ip = non_loopback_ipv4()
    if ip is None:
        pytest.skip("no address off the loopback interface")
    if how.startswith("config"):
        conf = tmp_path / "open.conf"
        conf.write_text("protected-mode no\n")
        srv = server_factory("--configfile", str(conf))
    else:
        srv = server_factory(*how.split(" "))
    with resp_client.Connection(ip, srv.port) as stranger:
        assert stranger.call_raw("PING") == b"+PONG\r\n"


@pytest.fixture
def locked_server(tmp_path):
    """A server with a password; its readiness probe expects NOAUTH."""
    from conftest import Server, free_port, start_process
    port = free_port()
    proc, log_path = start_process(tmp_path, ["--port", str(port), "--dir", str(tmp_path), "--requirepass", "pw"])
    srv = Server(port, str(tmp_path), proc, log_path)
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        assert proc.poll() is None, srv.log()
        try:
            with srv.connect(timeout=scaled(1.0)) as c:
                if c.call_raw("PING") == b"-NOAUTH Authentication required.\r\n":
                    break
        except OSError:
            pass
        assert time.monotonic() < deadline, srv.log()
        time.sleep(0.05)
    yield srv
    srv.stop()


def test_unauthenticated_client_is_told_noauth_and_stays_connected(locked_server):
    with locked_server.connect() as c:
        c.send_raw(b"PING\r\n" + resp_client.encode_command("ECHO", "x") + b"QUIT\r\n")
        assert read_until_eof(c) == b"-NOAUTH Authentication required.\r\n" * 2 + b"+OK\r\n"
    with locked_server.connect() as c:
        assert c.call_raw("GET", "k") == b"-NOAUTH Authentication required.\r\n"
        # Login commands go past the gate; a failed login leaves it shut.
        assert c.call_raw("AUTH", "wrong") == b"-WRONGPASS invalid username-password pair or user is disabled.\r\n"
        assert c.call_raw("PING") == b"-NOAUTH Authentication required.\r\n"
        assert c.call_raw("AUTH", "pw") == b"+OK\r\n"
        assert c.call_raw("PING") == b"+PONG\r\n"


def test_unauthenticated_client_may_not_announce_big_requests(locked_server):
    with locked_server.connect() as c:
        c.send_raw(b"*100\r\n")
        assert read_until_eof(c) == b"-ERR Protocol error: unauthenticated multibulk length\r\n"
    with locked_server.connect() as c:
        c.send_raw(b"*2\r\n$4\r\nECHO\r\n$100000\r\n")
        assert read_until_eof(c) == b"-ERR Protocol error: unauthenticated bulk length\r\n"


def test_client_kill_ends_an_idle_connection_without_a_reply(server):
    with server.connect() as victim, server.connect() as killer:
        victim_id = victim.call("CLIENT", "ID")
        # Half a request waiting in the victim's buffer is dropped with it.
        victim.send_raw(b"*2\r\n$4\r\nECHO\r\n$5\r\nhel")
        time.sleep(0.05)
        assert killer.call_raw("CLIENT", "KILL", "ID", str(victim_id)) == b":1\r\n"
        assert read_until_eof(victim) == b""
        assert f"id={victim_id} ".encode() not in killer.call("CLIENT", "LIST")
