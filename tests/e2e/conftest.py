"""Fixtures that run the real server binary.

`server` starts `velmor` on a free port with a fresh data directory, waits
until it answers PING, and stops it afterwards. `VELMOR_BIN` names the binary
(ctest sets it); by default the release build is used.

How a server ended is part of every test that ran it: each stop (SIGTERM),
kill (SIGKILL) or end the test caused itself goes through `end_process`,
which fails the test with the last lines of the server's log when the exit
status is not the one that end gives, when the server had already ended
before it, or when a sanitizer report is in the log.

Any other failure of a test (a wait that never ends, an assertion, a fixture
that breaks) shows the last lines of the log of every server the test
started, and of every server still running for it (a module's cluster), under
the failure: the logs sit in temporary folders that are gone by the time
anyone reads a failed run.
"""
import fcntl
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import resp_client  # noqa: E402

# Every server these tests start inherits this: the start-up release check
# would otherwise ask the internet (and wait up to 1.5 s where there is no
# network). test_release_check.py turns it back on against a local page.
os.environ["VELMOR_NO_UPDATE_CHECK"] = "1"

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# How much of a server's log a failed stop shows.
LOG_TAIL_LINES = 40

# The first words of every report of the sanitizer builds.
SANITIZER_REPORTS = ("runtime error:", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                     "UndefinedBehaviorSanitizer", "MemorySanitizer")


def velmor_bin():
    return os.environ.get("VELMOR_BIN", os.path.join(ROOT, "build", "release", "velmor"))


def _build_slowdown():
    """How many times slower than a release build the binary under test runs:
    the factor its build wrote beside it (tests/CMakeLists.txt), 1 where there
    is none."""
    try:
        with open(os.path.join(os.path.dirname(velmor_bin()), "test-slowdown")) as f:
            return float(f.read())
    except FileNotFoundError:
        return 1.0


SLOWDOWN = _build_slowdown()


def scaled(seconds):
    """A bound on a wait, given in seconds of a release build, for the build
    under test: every fixed limit of these tests goes through here, so that a
    sanitizer build, which does everything several times slower, is not
    failed by a bound it merely outran."""
    return seconds * SLOWDOWN


START_TIMEOUT = scaled(15.0)
# A bound on a stop, which only keeps a server that does not end from hanging
# the run.
STOP_TIMEOUT = scaled(30.0)
# Every client connection's socket timeout unless a test gives its own.
CLIENT_TIMEOUT = scaled(10.0)
resp_client.DEFAULT_TIMEOUT = CLIENT_TIMEOUT


# Ports for test servers. Tests run as several processes side by side (one
# per file), each starting servers; a port that was merely free when picked
# can be taken by another test's server, or handed out by the kernel as a
# connection's local port, before ours binds it. So a port is reserved for the
# whole life of the process that picked it (an flock on a file per port, shared
# by every process of the run), and it is picked below the kernel's ephemeral
# range together with its cluster bus port (+10000), which the kernel never
# hands out on its own. A server can therefore be killed and started again on
# its port without anyone taking it meanwhile.
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "velmor-test-ports")
BUS_PORT_OFFSET = 10000
_reserved = {}  # port -> the open lock file that holds it
_port_rng = random.Random()


def _port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    top = ephemeral_low - BUS_PORT_OFFSET - 1
    if top - 1100 < 2000:  # an unusual ephemeral range: take any high ports
        return 20000, 30000
    return 1100, top


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def _reserve(port):
    os.makedirs(PORT_LOCK_DIR, exist_ok=True)
    f = open(os.path.join(PORT_LOCK_DIR, f"{port}.lock"), "a")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _reserved[port] = f
    return True


def free_port():
    """A port no other test process will use while this one runs, and that
    can be bound now, with its bus port."""
    low, high = _port_range()
    for _ in range(10000):
        port = _port_rng.randrange(low, high)
        if port in _reserved or not _reserve(port):
            continue
        # The bus port is reserved too, so that no other test takes it as a
        # client port while a cluster node of this one listens there.
        bus = port + BUS_PORT_OFFSET
        if bus in _reserved or not _reserve(bus):
            continue
        if _bindable(port) and _bindable(bus):
            return port
        # Someone outside the tests uses it: keep it reserved, so it is not
        # tried again, and look further.
    raise RuntimeError("no free port for a test server")


def _listening_inodes(port):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def owns_listener(pid, port):
    """Whether process `pid` holds the socket listening on `port`: proof that
    a connection to the port reaches that process and no other."""
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


class Server:
    def __init__(self, port, data_dir, proc, log_path):
        note_run(proc, log_path)
        self.port = port
        self.dir = data_dir
        self.proc = proc
        self.log_path = log_path
        # The process whose end was checked: a later stop of it (a fixture's,
        # at teardown) has nothing left to do. A test that gives the server a
        # new process (a restart on the same object) has that one stopped.
        self.checked = None

    def connect(self, timeout=None):
        return resp_client.Connection("127.0.0.1", self.port, timeout=timeout)

    def log(self):
        return read_log(self.log_path)

    def _end(self, sig, expect, timeout=STOP_TIMEOUT):
        if self.checked is not self.proc:
            try:
                end_process(self.proc, self.log_path, f"server on port {self.port}", sig, expect, timeout)
            finally:
                # A failed end is reported once, not again by the teardown.
                self.checked = self.proc
        return self.proc.returncode

    def stop(self):
        """SIGTERM: the graceful shutdown, whose final save succeeds (0)."""
        return self._end(signal.SIGTERM, 0)

    def kill(self):
        """kill -9, as a crash test does."""
        return self._end(signal.SIGKILL, -signal.SIGKILL)

    def ended(self, expect, timeout=STOP_TIMEOUT):
        """Waits for an end the test caused itself (SHUTDOWN, a refusal)."""
        return self._end(None, expect, timeout)


def read_log(log_path):
    with open(log_path, "rb") as f:
        return f.read().decode(errors="replace")


def log_or_why_not(log_path):
    """The log's text, or what kept it from being read: for a failure's
    report, which must not fail in turn."""
    try:
        return read_log(log_path)
    except (OSError, TypeError) as e:
        return f"(no log: {e})"


def log_tail(text, lines=LOG_TAIL_LINES):
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def status_text(status):
    """Popen's exit status, with the signal named when one ended the process
    (-1: SIGHUP), for a report that says who ended it."""
    try:
        return f"status {status} ({signal.Signals(-status).name})" if status < 0 else f"status {status}"
    except ValueError:
        return f"status {status}"


def end_process(proc, log_path, what, sig, expect, timeout=STOP_TIMEOUT):
    """Ends `proc` with `sig` (None: waits for an end already under way) and
    returns its exit status, or fails the test, showing the last lines of
    `log_path`, when the status is not `expect` (Popen's: -9 for SIGKILL),
    when the process had ended before the signal (a crash the signal would
    hide), when it does not end within `timeout` (it is then killed, so that
    nothing is left running), or when the log holds a sanitizer report."""
    signame = signal.Signals(sig).name if sig is not None else "its own end"
    problem = None
    if sig is not None and proc.poll() is not None:
        problem = f"had already ended, with {status_text(proc.returncode)}, before {signame}"
    else:
        if sig is not None:
            proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            problem = f"did not end within {timeout:g} s of {signame}, and was killed"
        else:
            if proc.returncode != expect:
                problem = f"ended with {status_text(proc.returncode)} after {signame}, not {expect}"
    text = log_or_why_not(log_path)
    if problem is None and any(mark in text for mark in SANITIZER_REPORTS):
        problem = f"ended with {status_text(proc.returncode)} after {signame}, with a sanitizer report"
    if problem is not None:
        pytest.fail(f"{what} (pid {proc.pid}) {problem}; the last lines of its log:\n{log_tail(text)}")
    return proc.returncode


def stop_all(servers):
    """Stops every server, also when one of them fails its stop, and then
    fails with every failure."""
    failures = []
    for srv in servers:
        try:
            srv.stop()
        except (Exception, pytest.fail.Exception) as e:
            failures.append(str(e))
    if failures:
        pytest.fail("\n\n".join(failures))


def start_process(data_dir, args=(), log_name="server.log", env=None, preexec=None):
    """Starts the binary in `data_dir` with its output going to a log file."""
    log_path = os.path.join(str(data_dir), log_name)
    log = open(log_path, "wb")
    proc = subprocess.Popen([velmor_bin(), *args], cwd=str(data_dir), stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=env, preexec_fn=preexec)
    log.close()
    note_run(proc, log_path)
    return proc, log_path


# The runs of the binary a failure of the current test shows the logs of, in
# the order they started: the process (a Popen) -> its log's path. A test's
# setup drops the runs that have ended, so what is left then is what a
# fixture of a wider scope keeps running for it.
_runs = {}


def note_run(proc, log_path):
    _runs[proc] = log_path


def runs_log_tails():
    """The last lines of the log of each run noted, under a line that says
    which process it is and whether it still runs."""
    parts = []
    for proc, log_path in _runs.items():
        state = "running" if proc.poll() is None else f"ended with {status_text(proc.returncode)}"
        parts.append(f"pid {proc.pid}, {state}, {log_path}:\n{log_tail(log_or_why_not(log_path))}")
    return "\n\n".join(parts)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    for proc in [p for p in _runs if p.poll() is not None]:
        del _runs[proc]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if report.failed and _runs:
        report.sections.append((f"the last {LOG_TAIL_LINES} lines of the log of each server", runs_log_tails()))


BIND_FAILED = "Can't listen on "


def refusal_log(text):
    """Checks the output (log or standard error) of a start that was refused
    and returns it: its FATAL line is the last thing written. Background
    threads run until the process ends, so an exit that destroys what they
    use shows after that line: in every build as the server's own line about
    an exit() (with status 70, not the 1 its callers expect), under the
    sanitizer builds also as a report; a report anywhere is a fault of the
    run."""
    reports = [mark for mark in SANITIZER_REPORTS if mark in text]
    assert not reports, f"sanitizer report in a refused start's output:\n{text[-8000:]}"
    lines = text.rstrip("\n").split("\n")
    fatal = [i for i, line in enumerate(lines) if "[FATAL] " in line]
    assert fatal, f"no FATAL line in a refused start's output:\n{text[-4000:]}"
    assert fatal[-1] == len(lines) - 1, "written after the FATAL line:\n" + "\n".join(lines[fatal[-1]:])[-4000:]
    return text


def wait_until_answers(server):
    """Waits until the server's own process listens on its port and answers
    PING there. Only a listener the process holds counts: another process on
    the port is never mistaken for it."""
    deadline = time.monotonic() + START_TIMEOUT
    last = None
    while time.monotonic() < deadline:
        if server.proc.poll() is not None:
            raise ServerExited(server)
        if owns_listener(server.proc.pid, server.port):
            try:
                with server.connect(timeout=scaled(1.0)) as c:
                    reply = c.call("PING")
                    # A login may be needed first: NOAUTH still comes from our process.
                    if reply == "PONG" or (isinstance(reply, resp_client.Error) and str(reply).startswith("NOAUTH")):
                        return
                    last = reply
            except (OSError, resp_client.ProtocolError) as e:
                last = e
        time.sleep(0.02)
    raise RuntimeError(f"server did not answer within {START_TIMEOUT}s ({last}):\n{server.log()}")


class ServerExited(RuntimeError):
    def __init__(self, server):
        self.server = server
        self.bind_failed = BIND_FAILED in server.log()
        super().__init__(f"server exited with {server.proc.returncode}:\n{server.log()}")


def start_server(data_dir, extra_args=(), log_name="server.log", port=None, env=None, preexec=None):
    """Starts the binary with `--port <port> --dir <data_dir> *extra_args` and
    waits until it answers. Without a port, one is picked, and a start whose
    port turned out to be taken is tried again on another."""
    for attempt in range(5):
        use_port = port if port is not None else free_port()
        args = ["--port", str(use_port), "--dir", str(data_dir), *extra_args]
        proc, log_path = start_process(data_dir, args, log_name, env=env, preexec=preexec)
        srv = Server(use_port, str(data_dir), proc, log_path)
        try:
            wait_until_answers(srv)
            return srv
        except ServerExited as e:
            if port is not None or not e.bind_failed or attempt == 4:
                raise
        except Exception:
            srv.proc.kill()
            srv.proc.wait()
            raise


@pytest.fixture
def server_factory(tmp_path):
    """Starts servers with extra arguments; all are stopped at the end."""
    started = []

    def start(*extra_args):
        data_dir = tmp_path / f"node{len(started)}"
        data_dir.mkdir()
        srv = start_server(data_dir, extra_args)
        started.append(srv)
        return srv

    yield start
    stop_all(started)


@pytest.fixture
def server(server_factory):
    return server_factory()


@pytest.fixture
def client(server):
    with server.connect() as c:
        yield c


@pytest.fixture
def launcher(tmp_path):
    """Starts servers, each on a data directory of its own unless one is
    given, and restarts them on theirs (`launcher.restart`, after kill -9); a
    server still running at the end must stop cleanly."""
    running = []

    def launch(*extra, data_dir=None):
        if data_dir is None:
            data_dir = tmp_path / f"data{len(running)}"
            data_dir.mkdir()
        srv = start_server(data_dir, extra, f"server{len(running)}.log")
        srv.extra = extra
        running.append(srv)
        return srv

    def restart(srv):
        """kill -9, then a new server on the same directory."""
        srv.kill()
        running.remove(srv)
        return launch(*srv.extra, data_dir=srv.dir)

    launch.restart = restart
    yield launch
    stop_all(running)


def eventually(check, what, wait=10.0):
    """Polls until `check()` is truthy and returns that value; the bound only
    keeps a broken server from hanging the run."""
    wait = scaled(wait)
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.02)
    pytest.fail(f"never happened within {wait:g} s: {what}")


def a_free_worker(srv):
    """A connection served by a worker that answers now (another worker may be
    held at a pause point)."""
    for _ in range(20):
        c = srv.connect(timeout=scaled(1.0))
        try:
            if c.call("PING") == "PONG":
                c.sock.settimeout(CLIENT_TIMEOUT)
                return c
        except OSError:
            pass
        c.close()
    pytest.fail("no worker of the server answers")


def server_ms(client):
    """The server's own clock (TIME) in Unix milliseconds."""
    secs, micros = client.call("TIME")
    return int(secs) * 1000 + int(micros) // 1000


def checked_ttl(client, key):
    """TTL of `key`, checked against its deadline (PEXPIRETIME) and the
    server's clock read before and after it: the rest of the key's life
    rounded to the nearest second, however late the read came. Returns the
    deadline in Unix milliseconds."""
    deadline = client.call("PEXPIRETIME", key)
    before = server_ms(client)
    ttl = client.call("TTL", key)
    after = server_ms(client)
    assert (deadline - after + 500) // 1000 <= ttl <= (deadline - before + 500) // 1000, (ttl, deadline, before, after)
    return deadline


def info_field(client, section, name):
    """One field of INFO <section>, or None when absent."""
    for line in client.call("INFO", section).decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    return None
