"""Process start-up and graceful shutdown: option checks, banner and log lines,
the data-directory lock, signals."""
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import conftest
import resp_client

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\d+) \[([A-Z]+)\] (.*)$")


class Proc:
    """The binary with standard output and standard error in separate files."""

    def __init__(self, tmp_path, name, args, cwd=None):
        self.out_path = tmp_path / f"{name}.out"
        self.err_path = tmp_path / f"{name}.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([conftest.velmor_bin(), *args], cwd=str(cwd or tmp_path),
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)

    def out(self):
        return self.out_path.read_text(errors="replace")

    def err(self):
        return self.err_path.read_text(errors="replace")

    def log_lines(self, text=None):
        """(level, message) of every log line on standard error."""
        found = []
        for line in (self.err() if text is None else text).splitlines():
            m = LINE.match(line)
            if m:
                found.append((m.group(2), m.group(3)))
        return found

    def wait_for(self, needle, timeout=15.0, source=None):
        deadline = time.monotonic() + conftest.scaled(timeout)
        while time.monotonic() < deadline:
            text = (source or self.err)()
            if needle in text:
                return text
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError(f"{needle!r} not seen (exit {self.proc.poll()}):\n{self.out()}\n{self.err()}")

    def stop(self, sig=signal.SIGTERM):
        return conftest.end_process(self.proc, self.err_path, "server", sig, 0)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def procs():
    started = []
    yield started
    for p in started:
        p.kill()


def start(procs, tmp_path, name, *args, data_dir=None):
    data_dir = data_dir or (tmp_path / name)
    data_dir.mkdir(exist_ok=True)
    port = conftest.free_port()
    p = Proc(tmp_path, name, ["--port", str(port), "--bind", "127.0.0.1", "--dir", str(data_dir), *args])
    p.port = port
    p.dir = data_dir
    procs.append(p)
    return p


def ready_line(p):
    return f"Ready to accept connections on 127.0.0.1:{p.port}"


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_signal_shuts_down_gracefully_with_status_zero(procs, tmp_path, sig, name):
    p = start(procs, tmp_path, "node")
    p.wait_for(ready_line(p))
    assert p.stop(sig) == 0
    lines = p.log_lines()
    tail = [m for lvl, m in lines if lvl == "INFO"][-4:]
    assert tail[:2] == [f"{name} received — shutting down gracefully", "Stopping — writing final snapshot..."], lines
    assert tail[2].startswith("Snapshot saved  → ") and tail[2].endswith("/dump.vmr (16 databases)"), lines
    assert tail[3] == "Goodbye.", lines


def test_start_lines_come_in_their_order(procs, tmp_path):
    p = start(procs, tmp_path, "node", "--threads", "3", "--appendfsync", "NO")
    p.wait_for(ready_line(p))
    pid = p.proc.pid
    messages = [m for _, m in p.log_lines()]
    expected = [
        "'--appendfsync no' syncs the append-only file once a second, as 'everysec' does",
        f"starting: pid {pid}, default build, config file none",
        "I/O model      : ",
        "Shards per DB  : ",
        f"Bind address   : 127.0.0.1:{p.port}",
        ready_line(p),
    ]
    at = 0
    for want in expected:
        while at < len(messages) and want not in messages[at]:
            at += 1
        assert at < len(messages), f"{want!r} missing or out of order in {messages}"
    levels = dict((m, lvl) for lvl, m in p.log_lines())
    assert levels[expected[0]] == "WARN"
    assert any(re.fullmatch(rf"Velmor \S+ starting: pid {pid}, default build, config file none", m)
               for m in messages), messages
    out = p.out()
    assert "  * Worker threads : 3\n" in out
    assert f"  * Listening on   : 127.0.0.1:{p.port}\n" in out
    assert re.search(r"  \* OS             : linux \S+\n", out), out
    assert p.stop() == 0


def event_loops_held(pid):
    """How many io_uring and epoll instances the process holds."""
    held = {"io_uring": 0, "epoll": 0}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target == "anon_inode:[io_uring]":
            held["io_uring"] += 1
        elif target == "anon_inode:[eventpoll]":
            held["epoll"] += 1
    return held


def test_the_start_line_and_info_name_the_event_loop_the_workers_run(procs, tmp_path):
    # Whatever the build chose (io_uring or epoll), both say it, and it is the
    # only kind of event loop the process holds: one or more per worker.
    p = start(procs, tmp_path, "node", "--threads", "3")
    p.wait_for(ready_line(p))
    named = [m[len("I/O model      : "):] for _, m in p.log_lines() if m.startswith("I/O model      : ")]
    assert len(named) == 1 and named[0] in ("io_uring", "epoll"), p.err()
    with resp_client.Connection(port=p.port) as c:
        assert conftest.info_field(c, "server", "multiplexing_api") == named[0]
    held = event_loops_held(p.proc.pid)
    other = "epoll" if named[0] == "io_uring" else "io_uring"
    assert held[named[0]] >= 3 and held[other] == 0, held
    assert p.stop() == 0


def test_log_file_in_json_and_warning_level(procs, tmp_path):
    p = start(procs, tmp_path, "node", "--log-format", "json", "--logfile", "velmor.log")
    log_path = p.dir / "velmor.log"  # relative to the data directory
    p.wait_for(ready_line(p), source=lambda: log_path.read_text() if log_path.exists() else "")
    assert p.stop() == 0
    records = [json.loads(line) for line in log_path.read_text().splitlines()]
    assert all(list(r) == ["ts", "pid", "level", "msg"] for r in records), records
    assert all(r["pid"] == p.proc.pid for r in records)
    assert records[-1]["msg"] == "Goodbye." and records[-1]["level"] == "info"
    assert p.err() == ""  # nothing on standard error once a log file is set
    assert "  * Worker threads : " in p.out()

    q = start(procs, tmp_path, "quiet", "--loglevel", "warning")
    q.wait_for("  * ACL file       : none", source=q.out)
    time.sleep(0.3)
    assert q.stop() == 0
    assert q.log_lines() == [], q.err()  # no start line, no Goodbye at WARN


FATAL_CASES = [
    (["--databases", "0", "--port", "0"], "'databases' must be at least 1"),
    (["--databases", "1000000", "--port", "0"], "'databases' must be at most 4096"),
    (["--threads", "100000", "--port", "0"], "'threads' must be at most 1024"),
    (["--port", "0", "--tls-cert-file", "c.pem"],
     "port 0 turns the plaintext port off, which leaves no port to reach this server on: set tls-port (with "
     "tls-cert-file and tls-key-file) to serve TLS only, or give port a number"),
    (["--tls-port", "6400"],
     "--tls-port 6400 was given, but this binary was built without TLS support (the `tls` feature). It would serve "
     "plaintext only. Use a `-tls` build, or remove --tls-port to run without TLS."),
    (["--maxmemory-policy", "lru"],
     "invalid maxmemory-policy 'lru' (expected one of: volatile-lru, allkeys-lru, volatile-lfu, allkeys-lfu, "
     "volatile-lrm, allkeys-lrm, volatile-random, allkeys-random, volatile-ttl, noeviction)"),
    (["--cluster-enabled", "--cluster-bus-secret", "s", "--port", "55536"],
     "port 55536 leaves no room for the cluster bus port (port + 10000)"),
    (["--logfile", "/nonexistent-velmor-dir/x.log"],
     "Can't open the log file '/nonexistent-velmor-dir/x.log': No such file or directory. Check that its "
     "directory exists and is writable by this user, or leave logfile unset to log to standard error"),
]


@pytest.mark.parametrize("args,fatal", FATAL_CASES)
def test_fatal_start_up_conditions_exit_one_with_their_text(tmp_path, args, fatal):
    out = subprocess.run([conftest.velmor_bin(), "--dir", str(tmp_path), *args], capture_output=True,
                         timeout=conftest.scaled(10), stdin=subprocess.DEVNULL)
    assert out.returncode == 1, out
    lines = conftest.refusal_log(out.stderr.decode()).splitlines()
    assert len(lines) == 1, lines  # earlier warnings are dropped with the start
    m = LINE.match(lines[0])
    assert m and m.group(2) == "FATAL" and m.group(3) == fatal, lines[0]


@pytest.mark.parametrize("held, fatal", [
    (0, "Can't listen on 127.0.0.1:{port}: Address already in use. Another process — often another Velmor or Redis "
        "— is using the port. Stop it, or start this server with another --port"),
    # Without its bus a node would serve clients and never join a cluster.
    (10000, "Can't listen on 127.0.0.1:{bus} (the cluster bus port): Address already in use. Another process is "
            "using the cluster bus port, the client port plus 10000. Stop it, or start this server with another "
            "--port"),
])
def test_a_taken_port_stops_a_cluster_node_at_start(tmp_path, held, fatal):
    port = conftest.free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        # A connection of an earlier server on the port may linger in
        # TIME_WAIT, which refuses a bind without SO_REUSEADDR; a listener
        # holds the port against the server's bind with it all the same.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", port + held))
        holder.listen()
        out = subprocess.run([conftest.velmor_bin(), "--port", str(port), "--bind", "127.0.0.1", "--dir",
                              str(tmp_path), "--cluster-enabled"], capture_output=True, timeout=conftest.scaled(30),
                             stdin=subprocess.DEVNULL)
    assert out.returncode == 1, out
    err = conftest.refusal_log(out.stderr.decode())
    lines = [(m.group(2), m.group(3)) for m in map(LINE.match, err.splitlines()) if m]
    assert lines[-1] == ("FATAL", fatal.format(port=port, bus=port + 10000)), lines


NOT_AN_ADDRESS = "cluster-announce-ip must be an IP address or a host name (letters, digits, '-' and '.'), not '{}'"
IPV6 = ("cluster-announce-ip cannot be an IPv6 address such as '{}': a node's address travels on the cluster bus "
        "up to the first ':' of its endpoint, so every peer would refuse this node's messages")


# What a node announces as its address its peers hold to the rule of an
# address, and read off its messages: a value they would refuse in every
# heartbeat stops the start (None: taken).
@pytest.mark.parametrize("announced, refusal", [
    ("node-1.example", None),
    ("10.0.0.1", None),
    ("10.0.0.1 x", NOT_AN_ADDRESS),
    ("a,b", NOT_AN_ADDRESS),
    ("node_1", NOT_AN_ADDRESS),
    ("::1", IPV6),
    ("fe80::1", IPV6),
], ids=lambda v: v if v is None or "{}" not in v else ("ipv6" if v == IPV6 else "not-an-address"))
def test_a_cluster_node_announces_only_an_address_its_peers_take(tmp_path, announced, refusal):
    port = conftest.free_port()
    args = ["--cluster-enabled", "--bind", "127.0.0.1", "--cluster-announce-ip", announced]
    if refusal is None:
        srv = conftest.start_server(tmp_path, args, port=port)
        try:
            with srv.connect() as c:
                mine = next(line for line in c.call("CLUSTER", "NODES").decode().split("\n") if "myself" in line)
            assert mine.split(" ")[1] == f"{announced}:{port}@{port + 10000}"
        finally:
            srv.stop()
        return
    out = subprocess.run([conftest.velmor_bin(), "--port", str(port), "--dir", str(tmp_path), *args],
                         capture_output=True, timeout=conftest.scaled(30), stdin=subprocess.DEVNULL)
    assert out.returncode == 1, out
    assert conftest.refusal_log(out.stderr.decode()).endswith(f"[FATAL] {refusal.format(announced)}\n")
    assert not (tmp_path / "nodes.conf").exists()


# The address is read once the workers and the background threads run: the
# refusal ends the process beneath them, and must still end it at its line.
@pytest.mark.parametrize("bind, shown", [("300.1.2.3", "300.1.2.3"), ("::1::2", "[::1::2]")])
def test_a_bind_address_that_does_not_parse_stops_the_start(tmp_path, bind, shown):
    port = conftest.free_port()
    # Many databases keep the expiry cycles busy while the process ends.
    out = subprocess.run([conftest.velmor_bin(), "--port", str(port), "--bind", bind, "--databases", "1000", "--dir",
                          str(tmp_path)], capture_output=True, timeout=conftest.scaled(60), stdin=subprocess.DEVNULL)
    assert out.returncode == 1, out
    err = conftest.refusal_log(out.stderr.decode())
    assert err.endswith(f"[FATAL] invalid socket address syntax: {shown}:{port}\n"), err[-2000:]


def test_missing_data_directory_is_fatal(tmp_path):
    missing = tmp_path / "missing"
    out = subprocess.run([conftest.velmor_bin(), "--dir", str(missing)], capture_output=True,
                         timeout=conftest.scaled(10), stdin=subprocess.DEVNULL)
    assert out.returncode == 1
    assert conftest.refusal_log(out.stderr.decode()).rstrip("\n").endswith(
        f"[FATAL] Can't chdir to '{missing}': No such file or directory")
    assert out.stdout == b""  # the banner comes later


def test_a_named_configuration_file_must_exist(tmp_path):
    absent = tmp_path / "absent.conf"
    out = subprocess.run([conftest.velmor_bin(), "--dir", str(tmp_path), "--configfile", str(absent)],
                         capture_output=True, timeout=conftest.scaled(10), stdin=subprocess.DEVNULL)
    assert out.returncode == 1
    assert conftest.refusal_log(out.stderr.decode()).rstrip("\n").endswith(
        f"[FATAL] Bad directive or wrong number of arguments — can't open config file '{absent}': "
        "No such file or directory")


def test_second_server_on_the_same_directory_waits_for_the_lock(procs, tmp_path):
    first = start(procs, tmp_path, "first")
    first.wait_for(ready_line(first))
    second = start(procs, tmp_path, "second", data_dir=first.dir)
    waiting = ("is in use by another process (it holds velmor.lock): waiting for it to be free")
    second.wait_for(f"[WARN] The data directory {first.dir} {waiting} (0s so far)")
    assert "  * ACL file       : none" in second.out()  # the banner comes before the wait
    # A warning at once and then every 5 s; no listener while it waits.
    second.wait_for(f"{waiting} (5s so far)", timeout=8)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", second.port), timeout=1).close()
    assert first.stop() == 0
    text = second.wait_for(ready_line(second))
    free = [m for lvl, m in second.log_lines(text) if m.startswith("The data directory is free after ")]
    assert len(free) == 1 and re.fullmatch(r"The data directory is free after \d+\.\ds: starting", free[0]), text
    assert 5.0 <= float(free[0].split("after ")[1].split("s:")[0]) < conftest.scaled(15.0)
    assert sum(waiting in m for _, m in second.log_lines(text)) == 2
    assert second.stop() == 0


def test_relative_config_file_is_named_absolute_after_moving_into_the_data_directory(procs, tmp_path):
    (tmp_path / "my.conf").write_text("databases 4\n")
    data = tmp_path / "data"
    data.mkdir()
    port = conftest.free_port()
    p = Proc(tmp_path, "node", ["--configfile", "my.conf", "--dir", "data", "--port", str(port),
                                "--bind", "127.0.0.1"], cwd=tmp_path)
    procs.append(p)
    p.wait_for(f"Ready to accept connections on 127.0.0.1:{port}")
    assert f"default build, config file '{tmp_path}/my.conf'\n" in p.err()
    assert "  * Databases      : 4\n" in p.out()
    assert (data / "velmor.lock").exists()  # the lock lives in the data directory
    assert p.stop() == 0
