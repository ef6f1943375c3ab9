"""CONFIG REWRITE through the real server: the file it writes brings back the
server that wrote it. Each test rewrites, stops the server, starts it again
from the file alone and asks it what the first one had in force: the
passwords, the data directory and the other settings read only at start, a
cluster replica's master, a master host with blanks."""
import os
import sys

import pytest

import cluster_rig
from conftest import Server, eventually, free_port, info_field, start_process, start_server, wait_until_answers
from resp_client import Error

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import rdbgen as g  # noqa: E402

# A bound on waits for a replication link, which only keeps a broken server
# from hanging the run: a loaded machine (or a sanitizer build) is slow to sync.
LINK_WAIT = 30.0


def start_from_file(conf, cwd, port, log_name):
    """The server as a service manager starts it: its configuration file
    named, nothing else, from a working directory of its own."""
    proc, log_path = start_process(cwd, ["--configfile", str(conf)], log_name)
    srv = Server(port, str(cwd), proc, log_path)
    try:
        wait_until_answers(srv)
    except Exception:
        srv.proc.kill()
        srv.proc.wait()
        raise
    return srv


class FileServer:
    """A server started from `conf` in `cwd`, stopped and started again from
    the same file on the same port."""

    def __init__(self, tmp_path, lines):
        self.port = free_port()
        self.cwd = tmp_path / "elsewhere"
        self.cwd.mkdir(exist_ok=True)
        self.conf = tmp_path / "velmor.conf"
        self.conf.write_text(f"port {self.port}\nbind 127.0.0.1\n" + "".join(line + "\n" for line in lines))
        self.starts = 0
        self.srv = None

    def start(self):
        self.starts += 1
        self.srv = start_from_file(self.conf, self.cwd, self.port, f"server{self.starts}.log")
        return self.srv

    def rewrite_and_restart(self, c):
        assert c.call("CONFIG", "REWRITE") == "OK"
        self.stop()
        return self.start()

    def stop(self):
        if self.srv is not None:
            self.srv.stop()
            self.srv = None


@pytest.fixture
def file_server(tmp_path):
    made = []

    def make(*lines):
        made.append(FileServer(tmp_path, lines))
        return made[-1]

    yield make
    for s in made:
        s.stop()


# (case, the file's password line, CONFIG SET requirepass values in order,
# the password the restart must take, or None for no password at all).
PASSWORDS = [
    ("rotated", "requirepass old1", ["new2"], "new2"),
    ("set where none was", None, ["s3cret"], "s3cret"),
    ("cleared", "requirepass old1", [""], None),
    ("cleared, then set again", "requirepass old1", ["", "again"], "again"),
]


@pytest.mark.parametrize("case, line, sets, expected", PASSWORDS, ids=[p[0] for p in PASSWORDS])
def test_the_password_in_force_is_the_one_the_restart_asks_for(file_server, case, line, sets, expected):
    fs = file_server(*([line] if line else []))
    srv = fs.start()
    with srv.connect() as c:
        if line:
            assert c.call("AUTH", "old1") == "OK"
        for value in sets:
            assert c.call("CONFIG", "SET", "requirepass", value) == "OK"
        assert c.call("CONFIG", "GET", "requirepass") == [b"requirepass", b"**redacted**" if expected else b""]
        srv = fs.rewrite_and_restart(c)
    assert "**redacted**" not in fs.conf.read_text()
    with srv.connect() as c:
        if expected is None:
            assert c.call("PING") == "PONG"
            assert c.call("SET", "k", "v") == "OK"
            return
        assert c.call("PING").text.startswith("NOAUTH")
        for wrong in ("old1", "new2", "s3cret", "again"):
            if wrong != expected:
                assert isinstance(reply := c.call("AUTH", wrong), Error) and reply.text.startswith("WRONGPASS"), wrong
        assert c.call("AUTH", expected) == "OK"
        assert c.call("CONFIG", "GET", "requirepass") == [b"requirepass", b"**redacted**"]


def test_a_replica_logs_in_to_its_master_with_the_password_in_force_after_a_restart(server_factory, file_server):
    master = server_factory("--requirepass", "master-pw")
    # The replica's file names a password the master refuses; the right one
    # is set at run time.
    fs = file_server("masterauth stale-pw")
    srv = fs.start()
    with master.connect() as m:
        assert m.call("AUTH", "master-pw") == "OK"
        assert m.call("SET", "before", "1") == "OK"
        with srv.connect() as c:
            assert c.call("CONFIG", "SET", "masterauth", "master-pw") == "OK"
            assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
            eventually(lambda: info_field(c, "replication", "master_link_status") == "up", "the link is up",
                       wait=LINK_WAIT)
            srv = fs.rewrite_and_restart(c)
        with srv.connect() as c:
            assert c.call("ROLE")[:3] == [b"slave", b"127.0.0.1", master.port]
            eventually(lambda: info_field(c, "replication", "master_link_status") == "up",
                       "the restarted replica logs in to its master", wait=LINK_WAIT)
            assert "stale-pw" not in fs.conf.read_text()
            assert m.call("SET", "after", "2") == "OK"
            eventually(lambda: c.call("GET", "after") == b"2", "a write of the master reaches the replica",
                       wait=LINK_WAIT)
            assert c.call("GET", "before") == b"1"
            assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def weird_dir(tmp_path):
    d = tmp_path / "data dir 'quoted' \"too\""
    d.mkdir()
    return d


def write_preload(tmp_path):
    path = tmp_path / "preload dump.rdb"
    path.write_bytes(g.rdb_file([g.key("preloaded", g.v_string("yes"))]))
    return f"rdb:{path}"


# (setting, the file's line for it beside "dir <D>", the names CONFIG GET must
# answer alike before and after). Every server runs from a working directory
# that is not D.
START_ONLY = [
    ("dir", lambda tmp: None, ["dir"]),
    ("preload-file", lambda tmp: f'preload-file "{write_preload(tmp)}"', ["dir", "preload-file"]),
    ("io-model", lambda tmp: "io-model evloop", ["dir", "io-model"]),
    ("replica-announced-port", lambda tmp: "replica-announced-port 4321", ["dir", "replica-announced-port"]),
    ("tls-cert-file", lambda tmp: 'tls-cert-file "/etc/tls/a cert.pem"', ["dir", "tls-cert-file"]),
]


@pytest.mark.parametrize("setting, extra, names", START_ONLY, ids=[s[0] for s in START_ONLY])
def test_settings_read_only_at_start_come_back_with_the_data(tmp_path, file_server, setting, extra, names):
    data = weird_dir(tmp_path)
    quoted = '"' + str(data).replace("\\", "\\\\").replace('"', '\\"') + '"'
    line = extra(tmp_path)
    fs = file_server(f"dir {quoted}", *([line] if line else []))
    srv = fs.start()
    with srv.connect() as c:
        before = {name: c.call("CONFIG", "GET", name) for name in names}
        assert before["dir"] == [b"dir", str(data).encode()]
        assert c.call("SET", "k", "v") == "OK"
        assert c.call("SAVE") == "OK"
        srv = fs.rewrite_and_restart(c)
    first = fs.conf.read_text()
    assert os.path.exists(data / "dump.vmr")
    assert not os.path.exists(fs.cwd / "dump.vmr")
    with srv.connect() as c:
        assert {name: c.call("CONFIG", "GET", name) for name in names} == before
        if setting == "preload-file":
            # A preload replaces the snapshot: its data, not the saved key.
            assert c.call("GET", "preloaded") == b"yes"
        else:
            assert c.call("GET", "k") == b"v"
            assert c.call("DBSIZE") == 1
        # The restarted server writes the same file again.
        assert c.call("CONFIG", "REWRITE") == "OK"
    assert fs.conf.read_text() == first


@pytest.mark.parametrize("host", ["my host", ""], ids=["a blank", "empty"])
def test_a_master_host_that_needs_quoting_is_the_one_the_restart_follows(file_server, host):
    # The master the server started with must not come back.
    fs = file_server("replicaof 127.0.0.2 1")
    srv = fs.start()
    with srv.connect() as c:
        assert c.call("REPLICAOF", host, "1234") == "OK"
        assert c.call("ROLE")[:3] == [b"slave", host.encode(), 1234]
        srv = fs.rewrite_and_restart(c)
    with srv.connect() as c:
        assert c.call("ROLE")[:3] == [b"slave", host.encode(), 1234]
        assert c.call("CONFIG", "GET", "replicaof") == [b"replicaof", f"{host} 1234".encode()]
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"


def test_a_cluster_replica_comes_back_a_replica_of_its_master_from_its_rewritten_file(tmp_path):
    conf = tmp_path / "replica.conf"
    conf.write_text("threads 2\n")
    with cluster_rig.running(tmp_path, 1) as rig:
        a = rig.nodes[0]
        b = rig.add_node(extra_args=["--configfile", str(conf)])
        assert a.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
        rig.meet_all()
        rig.replicate(b, a)
        rig.wait_ok()
        keys = {f"k{{{i}}}": str(i) for i in range(50)}  # spread over many slots
        with a.connect() as ca:
            for k, v in keys.items():
                assert ca.call("SET", k, v) == "OK"
        with b.connect() as cb:
            eventually(lambda: info_field(cb, "replication", "master_link_status") == "up", "b follows a",
                       wait=LINK_WAIT)
            assert cb.call("CONFIG", "GET", "replicaof") == [b"replicaof", f"127.0.0.1 {a.port}".encode()]
            assert cb.call("CONFIG", "REWRITE") == "OK"
        assert b.server.stop() == 0
        # Only the file and the node's own directory (nodes.conf, dump.vmr).
        restarted = start_server(b.server.dir, ["--configfile", str(conf)], "server-again.log", port=b.port)
        rig.nodes[1] = b = cluster_rig.Node(restarted)
        text = conf.read_text()
        assert "cluster-enabled yes\n" in text
        assert "replicaof" not in text
        with b.connect() as cb:
            eventually(lambda: cb.call("ROLE")[:3] == [b"slave", b"127.0.0.1", a.port], "b is a's replica again",
                       wait=LINK_WAIT)
            eventually(lambda: info_field(cb, "replication", "master_link_status") == "up", "b follows a again",
                       wait=LINK_WAIT)
            cb.call("READONLY")
            eventually(lambda: all(cb.call("GET", k) == v.encode() for k, v in keys.items()),
                       "b holds a's keys", wait=LINK_WAIT)
