"""Fixtures that run the real server binary.

`server` starts `velmor` on a free port with a fresh data directory, waits
until it answers PING, and stops it afterwards (SIGTERM, then SIGKILL after a
bound). `VELMOR_BIN` names the binary (ctest sets it); by default the release
build is used.
"""
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import resp_client  # noqa: E402

# Every server these tests start inherits this: the start-up release check
# would otherwise ask the internet (and wait up to 1.5 s where there is no
# network). test_release_check.py turns it back on against a local page.
os.environ["VELMOR_NO_UPDATE_CHECK"] = "1"

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0


def velmor_bin():
    return os.environ.get("VELMOR_BIN", os.path.join(ROOT, "build", "release", "velmor"))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, port, data_dir, proc, log_path):
        self.port = port
        self.dir = data_dir
        self.proc = proc
        self.log_path = log_path

    def connect(self, timeout=10.0):
        return resp_client.Connection("127.0.0.1", self.port, timeout=timeout)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is not None:
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def start_process(data_dir, args=(), log_name="server.log"):
    """Starts the binary in `data_dir` with its output going to a log file."""
    log_path = os.path.join(str(data_dir), log_name)
    log = open(log_path, "wb")
    proc = subprocess.Popen([velmor_bin(), *args], cwd=str(data_dir), stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    log.close()
    return proc, log_path


def answers_as(conn, pid):
    """Whether the server on the connection is process `pid`: another test's
    server may hold a port that was free when it was picked, while ours failed
    to bind it and is exiting."""
    info = conn.call("INFO", "server")
    if not isinstance(info, (bytes, str)):
        return True  # INFO refused (a login is needed): trust the port
    text = info.decode() if isinstance(info, bytes) else info
    for line in text.split("\r\n"):
        if line.startswith("process_id:"):
            return int(line.split(":", 1)[1]) == pid
    return True


def wait_until_answers(server):
    deadline = time.monotonic() + START_TIMEOUT
    last = None
    while time.monotonic() < deadline:
        if server.proc.poll() is not None:
            raise RuntimeError(f"server exited with {server.proc.returncode}:\n{server.log()}")
        try:
            with server.connect(timeout=1.0) as c:
                if c.call("PING") == "PONG" and answers_as(c, server.proc.pid):
                    return
        except (OSError, resp_client.ProtocolError) as e:
            last = e
        time.sleep(0.05)
    raise RuntimeError(f"server did not answer within {START_TIMEOUT}s ({last}):\n{server.log()}")


@pytest.fixture
def server_factory(tmp_path):
    """Starts servers with extra arguments; all are stopped at the end."""
    started = []

    def start(*extra_args):
        data_dir = tmp_path / f"node{len(started)}"
        data_dir.mkdir()
        port = free_port()
        args = ["--port", str(port), "--dir", str(data_dir), *extra_args]
        proc, log_path = start_process(data_dir, args)
        srv = Server(port, str(data_dir), proc, log_path)
        started.append(srv)
        wait_until_answers(srv)
        return srv

    yield start
    # A server must also stop cleanly: a crash or sanitizer abort at shutdown
    # fails the test that started it.
    failures = []
    for srv in started:
        rc = srv.stop()
        if rc != 0:
            failures.append(f"server on port {srv.port} exited with {rc}:\n{srv.log()[-4000:]}")
    if failures:
        pytest.fail("\n".join(failures))


@pytest.fixture
def server(server_factory):
    return server_factory()


@pytest.fixture
def client(server):
    with server.connect() as c:
        yield c


def eventually(check, what, wait=10.0):
    """Polls until `check()` is truthy and returns that value; the bound only
    keeps a broken server from hanging the run."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.02)
    pytest.fail(f"never happened: {what}")


def info_field(client, section, name):
    """One field of INFO <section>, or None when absent."""
    for line in client.call("INFO", section).decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None
