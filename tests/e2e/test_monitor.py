"""MONITOR end to end: the line format with the database and the client's
address, quoting, which commands are shown, secrets never shown, and the
output limit of a monitor that stops reading."""
import re
import socket

from conftest import eventually, free_port
from replies import OK


LINE = re.compile(rb"^\+(\d+)\.(\d{6}) \[(\d+) ([^\]]+)\] (.*)\r\n$", re.S)


def addr(conn):
    host, port = conn.sock.getsockname()[:2]
    return f"{host}:{port}".encode()


def next_line(mon):
    raw = mon.read_raw()
    m = LINE.match(raw)
    assert m, raw
    return int(m.group(3)), m.group(4), m.group(5)


def test_monitor_lines(server):
    with server.connect() as mon, server.connect() as c:
        assert mon.call_raw("MONITOR") == OK
        assert mon.call_raw("MONITOR") == OK  # a second MONITOR changes nothing
        me = addr(c)
        mon_id = mon.call("CLIENT", "ID")
        assert next_line(mon)[2] == b'"CLIENT" "ID"'
        assert b" flags=O " in c.call("CLIENT", "LIST", "ID", str(mon_id))
        assert next_line(mon) == (0, me, b'"CLIENT" "LIST" "ID" "%d"' % mon_id)
        c.call("SET", "k", "a\n")
        c.call("SET", "q", b'"\\\x00\xff')
        c.call("CONFIG", "GET", "maxmemory")   # administration: never shown
        c.call("SLOWLOG", "GET")
        c.call("CLIENT", "SETNAME", "worker")
        c.call("SELECT", "2")
        c.call("GET", "k")
        c.call("GET")                          # refused: never shown
        c.call("NOSUCH", "x")                  # refused only after dispatch: shown
        c.call("PING")
        assert next_line(mon) == (0, me, b'"SET" "k" "a\\x0a"')
        assert next_line(mon) == (0, me, b'"SET" "q" "\\"\\\\\\x00\\xff"')
        assert next_line(mon) == (0, me, b'"CLIENT" "SETNAME" "worker"')
        assert next_line(mon) == (0, me, b'"SELECT" "2"')
        assert next_line(mon) == (2, me, b'"GET" "k"')
        assert next_line(mon) == (2, me, b'"NOSUCH" "x"')
        assert next_line(mon) == (2, me, b'"PING"')
        assert mon.read_available(0.2) == b""


def test_monitor_shows_multi_and_exec_after_the_queued_commands(server):
    with server.connect() as mon, server.connect() as c:
        assert mon.call_raw("MONITOR") == OK
        me = addr(c)
        assert c.call_raw("multi") == OK
        c.call("SET", "a", "1")
        c.call("Exec")
        # A transaction refused at EXEC is shown too.
        c.call("MULTI")
        c.call("SET", "a")
        c.call("EXEC")
        assert [next_line(mon) for _ in range(4)] == [
            (0, me, b'"multi"'), (0, me, b'"SET" "a" "1"'), (0, me, b'"Exec"'), (0, me, b'"MULTI"')]
        assert next_line(mon) == (0, me, b'"EXEC"')
        assert mon.read_available(0.2) == b""


def test_a_command_run_again_until_it_answers_is_shown_once(server):
    """MIGRATE waits for its link without holding the worker: the request runs
    again until its answer is in, and a monitor sees it once."""
    with server.connect() as mon, server.connect() as c:
        assert mon.call_raw("MONITOR") == OK
        me = addr(c)
        port = str(free_port())                # nobody listens there
        assert c.call_raw("SET", "k", "v") == OK
        assert c.call_raw("MIGRATE", "127.0.0.1", port, "k", "0", "100").startswith(b"-IOERR")
        c.call("ECHO", "done")
        assert [next_line(mon) for _ in range(3)] == [
            (0, me, b'"SET" "k" "v"'), (0, me, b'"MIGRATE" "127.0.0.1" "%s" "k" "0" "100"' % port.encode()),
            (0, me, b'"ECHO" "done"')]
        assert mon.read_available(0.2) == b""


def test_monitor_hides_secrets_and_shows_its_own_client_info(server):
    with server.connect() as mon, server.connect() as c:
        assert mon.call_raw("MONITOR") == OK
        c.call("AUTH", "s3cret-password")
        c.call("CONFIG", "SET", "masterauth", "other-secret")  # administration: not shown
        c.call("ECHO", "done")
        seen = b""
        while True:
            raw = mon.read_raw()
            seen += raw
            if b'"ECHO" "done"' in raw:
                break
        assert b"s3cret-password" not in seen
        assert b"other-secret" not in seen
        assert b"CONFIG" not in seen


def test_monitor_argument_count_and_lines_stop_with_the_connection(server):
    with server.connect() as c:
        assert c.call_raw("MONITOR", "extra") == b"-ERR wrong number of arguments for 'monitor' command\r\n"
        assert c.call_raw("PING") == b"+PONG\r\n"  # not monitoring
        mon = server.connect()
        assert mon.call_raw("MONITOR") == OK
        mon.close()
        for _ in range(20):
            assert c.call_raw("PING") == b"+PONG\r\n"
        info = c.call("INFO", "clients")
        assert b"connected_clients:" in info


def test_monitor_shows_every_command_sent_after_its_ok(server):
    """Once the client has read MONITOR's "+OK", the feed is on: a command
    another connection sends from then on is shown, whichever workers the two
    connections landed on."""
    with server.connect() as c:
        for i in range(100):
            with server.connect() as mon:
                assert mon.call_raw("MONITOR") == OK
                c.call("ECHO", f"after-ok-{i}")
                assert next_line(mon)[2] == b'"ECHO" "after-ok-%d"' % i


def client_fields(conn, client_id):
    line = conn.call("CLIENT", "LIST", "ID", str(client_id)).decode()
    return dict(f.split("=", 1) for f in line.split())


def test_a_monitor_that_stops_reading_shows_its_lines_in_omem_and_is_closed_past_the_limit(server):
    """Its queued lines count as output memory, and it may fall at most 32 MiB
    behind (8 MiB for a minute) before it is closed, as a subscriber is."""
    value = "v" * 100_000
    with server.connect() as mon, server.connect() as c:
        # A small receive window, so the lines pile up in the server.
        mon.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        mon_id = mon.call("CLIENT", "ID")
        assert mon.call_raw("MONITOR") == OK
        for _ in range(150):                   # about 15 MB of lines
            c.call("SET", "k", value)

        def queued():
            f = client_fields(c, mon_id)
            return f if int(f["omem"]) >= 1_000_000 else None
        fields = eventually(queued, "the monitor's queued lines shown in omem")
        assert int(fields["tot-mem"]) >= int(fields["omem"])
        for _ in range(400):                   # about 40 MB more
            c.call("SET", "k", value)
        eventually(lambda: c.call("CLIENT", "LIST", "ID", str(mon_id)) == b"", "the monitor closed")
        assert c.call_raw("PING") == b"+PONG\r\n"
    log = server.log()
    assert re.search(rf"Client id={mon_id} closed: it monitors and \d+ bytes behind, over the MONITOR output "
                     r"buffer limit", log), log[-2000:]
