"""The server process: version, start and graceful stop."""
import signal
import socket
import subprocess
import time

import pytest

import conftest


def test_version_and_help_exit_zero():
    out = subprocess.run([conftest.velmor_bin(), "--version"], capture_output=True, timeout=conftest.scaled(10))
    assert out.returncode == 0
    assert out.stdout.startswith(b"velmor ")
    out = subprocess.run([conftest.velmor_bin(), "--help"], capture_output=True, timeout=conftest.scaled(10))
    assert out.returncode == 0


def test_stays_up_until_sigterm_and_exits_cleanly(tmp_path):
    for sig in (signal.SIGTERM, signal.SIGINT):
        proc, log_path = conftest.start_process(tmp_path, ["--port", str(conftest.free_port()),
                                                           "--dir", str(tmp_path)])
        try:
            # The signal handlers are in place once the ready line is out; a
            # signal before that ends the process by the default action.
            deadline = time.monotonic() + conftest.START_TIMEOUT
            while "Ready to accept connections" not in open(log_path, errors="replace").read():
                assert proc.poll() is None and time.monotonic() < deadline, "the server did not get ready"
                time.sleep(0.05)
            time.sleep(0.5)
            assert proc.poll() is None, "the server stopped by itself"
            conftest.end_process(proc, log_path, "server", sig, 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def test_a_killed_servers_port_refuses_at_once_and_a_restart_serves_the_first_connection(tmp_path):
    """The listener goes with the process: right after kill -9 nothing on the
    port completes a handshake (to reset it later), and a server started again
    on the port and directory answers a connection made as soon as it accepts."""
    srv = conftest.start_server(tmp_path, ["--aof"])
    port = srv.port
    with srv.connect() as c:
        # Enough to replay that the restart takes a moment before it listens.
        c.sock.sendall(b"".join(b"SET k%d %s\r\n" % (i, b"v" * 64) for i in range(20000)))
        assert all(c.read() == "OK" for _ in range(20000))
    try:
        for attempt in range(3):
            srv.kill()
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=2).close()
            srv = conftest.Server(port, str(tmp_path), *conftest.start_process(
                tmp_path, ["--port", str(port), "--dir", str(tmp_path), "--aof"], f"restart{attempt}.log"))
            deadline = time.monotonic() + conftest.START_TIMEOUT
            while True:
                assert srv.proc.poll() is None and time.monotonic() < deadline, srv.log()
                try:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=conftest.scaled(5))
                    break
                except ConnectionRefusedError:
                    time.sleep(0.001)
            with sock:
                time.sleep(0.05)
                sock.sendall(b"PING\r\n")
                assert sock.recv(64) == b"+PONG\r\n"
    finally:
        assert srv.stop() == 0, srv.log()[-4000:]


def test_listens_with_the_backlog_it_reports(server):
    """The queue of connections not yet accepted is tcp-backlog's 511 (or the
    system's bound), not a shorter one that makes bursts wait for SYN retries."""
    with server.connect() as c:
        assert c.call("CONFIG", "GET", "tcp-backlog") == [b"tcp-backlog", b"511"]
    with open("/proc/sys/net/core/somaxconn") as f:
        want = min(511, int(f.read()))
    out = subprocess.run(["ss", "-Hltn", f"sport = :{server.port}"], capture_output=True, text=True, timeout=10)
    queues = {int(line.split()[2]) for line in out.stdout.splitlines() if line.strip()}
    assert queues == {want}, out.stdout
