"""CONFIG REWRITE through the real server: the file it writes brings back the
server that wrote it. Each test rewrites, stops the server, starts it again
from the file alone and asks it what the first one had in force: the
passwords, the data directory and the other settings read only at start, a
cluster replica's master, a master host with blanks, the settings no option
holds; and a rewrite whose file would not bring it back is refused."""
import hashlib
import os
import random
import re
import sys
import time

import pytest

import cluster_rig
from conftest import (Server, eventually, free_port, info_field, start_process, scaled, start_server,
                      stop_all, wait_until_answers)
from resp_client import Error

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import rdbgen as g  # noqa: E402
from fake_master import FakeMaster  # noqa: E402

# A bound on waits for a replication link, which only keeps a broken server
# from hanging the run: a loaded machine (or a sanitizer build) is slow to sync.
LINK_WAIT = 30.0


def start_from_file(conf, cwd, port, log_name, extra=()):
    """The server as a service manager starts it: its configuration file
    named, nothing else (unless `extra`), from a working directory of its own."""
    proc, log_path = start_process(cwd, ["--configfile", str(conf), *extra], log_name)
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

    def start(self, *extra):
        self.starts += 1
        self.srv = start_from_file(self.conf, self.cwd, self.port, f"server{self.starts}.log", extra)
        return self.srv

    def rewrite_and_restart(self, c, *extra):
        assert c.call("CONFIG", "REWRITE") == "OK"
        self.stop()
        return self.start(*extra)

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
    stop_all([s.srv for s in made if s.srv is not None])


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


# (case, the file names a preload, the command line names a restore).
PRELOADS = [("in the file", True, False), ("on the command line only", False, True), ("both", True, True)]


@pytest.mark.parametrize("case, in_file, on_command_line", PRELOADS, ids=[p[0] for p in PRELOADS])
def test_a_restore_named_on_the_command_line_is_done_once(tmp_path, file_server, case, in_file, on_command_line):
    seed = tmp_path / "seed.rdb"
    seed.write_bytes(g.rdb_file([g.key("seeded", g.v_string("1"))]))
    restore = tmp_path / "restore.rdb"
    restore.write_bytes(g.rdb_file([g.key("restored", g.v_string("1"))]))
    fs = file_server(*([f"preload-file rdb:{seed}"] if in_file else []))
    srv = fs.start(*(["--preload-file", f"rdb:{restore}"] if on_command_line else []))
    with srv.connect() as c:
        assert c.call("EXISTS", "restored") == (1 if on_command_line else 0)
        assert c.call("SET", "later", "kept") == "OK"
        assert c.call("SAVE") == "OK"
        srv = fs.rewrite_and_restart(c)  # the usual start: the file alone
    text = fs.conf.read_text()
    assert str(restore) not in text
    with srv.connect() as c:
        if in_file:
            # The file's own line stays as it was: that preload is the
            # operator's standing choice, made again at every start.
            assert f"\npreload-file rdb:{seed}\n" in text
            assert c.call("GET", "seeded") == b"1"
        else:
            assert "preload-file" not in text
            assert c.call("GET", "later") == b"kept"
            assert c.call("GET", "restored") == b"1"
    restore.unlink()
    fs.stop()
    srv = fs.start()
    with srv.connect() as c:
        assert c.call("PING") == "PONG"


def hidden_and_all(c):
    """Every setting CONFIG GET shows, the hidden ones asked for by name."""
    names = ["*", "aof-disable-auto-gc", "key-load-delay", "loading-process-events-interval-bytes",
             "rdb-key-save-delay", "repl-rdb-channel", "use-exit-on-panic", "watchdog-period"]
    reply = c.call("CONFIG", "GET", *names)
    return dict(zip(reply[::2], reply[1::2]))


def connect_admitted(srv, wait=10.0):
    """A connection the server admitted: a slot given back by a connection
    just closed is freed a moment later."""
    deadline = time.monotonic() + scaled(wait)
    while True:
        c = srv.connect()
        reply = c.call("PING")
        if reply == "PONG":
            return c
        c.close()
        assert time.monotonic() < deadline, reply
        time.sleep(0.05)


def test_settings_without_an_option_come_back_and_are_obeyed(file_server):
    fs = file_server("maxclients 3", "tracking-table-max-keys 77", "lua-time-limit 321", "hz 15",
                     "save 3600 1 300 100", "stream-node-max-entries 55")
    srv = fs.start()
    with srv.connect() as c:
        assert c.call("CONFIG", "GET", "maxclients") == [b"maxclients", b"3"]
        for pair in (("search-timeout", "900"), ("array-sparse-kmin", "1"), ("array-sparse-kmax", "3"),
                     ("watchdog-period", "7"), ("client-output-buffer-limit", "normal 0 0 0  pubsub 1mb 0 0")):
            assert c.call("CONFIG", "SET", *pair) == "OK", pair
        before = hidden_and_all(c)
        srv = fs.rewrite_and_restart(c)
    first = fs.conf.read_text()
    for line in ("maxclients 3", "tracking-table-max-keys 77", "busy-reply-threshold 321", "hz 15",
                 'save "3600 1 300 100"', "stream-node-max-entries 55", "search-timeout 900", "watchdog-period 7"):
        assert f"\n{line}\n" in first, line
    with connect_admitted(srv) as c:
        assert hidden_and_all(c) == before
        assert c.call("CONFIG", "REWRITE") == "OK"
        assert fs.conf.read_text() == first
        # maxclients 3 is obeyed: a fourth client is turned away.
        with connect_admitted(srv), connect_admitted(srv), srv.connect() as fourth:
            fourth.sock.settimeout(scaled(10.0))
            got = b""
            while chunk := fourth.sock.recv(4096):
                got += chunk
            assert got == b"-ERR max number of clients reached\r\n"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


# (case, the file's requirepass, the commands run after logging in with it,
# a password that logs in afterwards, and what the restart asks for: a
# password, None for none, or "refused" for a rewrite that is refused and
# leaves the file as it was).
DEFAULT_USER = [
    ("nopass", "old1", [("ACL", "SETUSER", "default", "nopass")], None, None),
    ("resetpass and one password", None, [("ACL", "SETUSER", "default", "resetpass", ">new2")], "new2", "new2"),
    ("a digest", "old1", [("ACL", "SETUSER", "default", "resetpass", "#" + sha("dig"))], "dig", "refused"),
    ("two passwords", "old1", [("ACL", "SETUSER", "default", ">second")], "second", "refused"),
    ("one of two taken away", "old1", [("ACL", "SETUSER", "default", ">second", "<old1")], "second", "second"),
    ("CONFIG SET after ACL SETUSER", "old1",
     [("ACL", "SETUSER", "default", "resetpass", "#" + sha("dig")), ("CONFIG", "SET", "requirepass", "p3")],
     "p3", "p3"),
    ("ACL SETUSER after CONFIG SET", None,
     [("CONFIG", "SET", "requirepass", "p3"), ("AUTH", "p3"), ("ACL", "SETUSER", "default", "resetpass", ">p4")],
     "p4", "p4"),
]


@pytest.mark.parametrize("case, password, commands, login, expected", DEFAULT_USER,
                         ids=[d[0] for d in DEFAULT_USER])
def test_the_default_users_passwords_in_force_come_back_or_the_rewrite_is_refused(file_server, case, password,
                                                                                  commands, login, expected):
    fs = file_server(*([f"requirepass {password}"] if password else []))
    srv = fs.start()
    with srv.connect() as c:
        if password:
            assert c.call("AUTH", password) == "OK"
        for command in commands:
            assert c.call(*command) == "OK", command
    with srv.connect() as c:
        if login:
            assert c.call("AUTH", login) == "OK"
        shown = c.call("CONFIG", "GET", "requirepass")
        if expected is None:
            assert shown == [b"requirepass", b""]
            srv = fs.rewrite_and_restart(c)
        elif expected == "refused":
            before = fs.conf.read_text()
            reply = c.call("CONFIG", "REWRITE")
            assert isinstance(reply, Error) and reply.text.startswith("ERR Rewriting config file: the default user")
            assert "CONFIG SET requirepass" in reply.text
            assert fs.conf.read_text() == before
            return
        else:
            assert shown == [b"requirepass", b"**redacted**"]
            srv = fs.rewrite_and_restart(c)
    with srv.connect() as c:
        if expected is None:
            assert c.call("PING") == "PONG"
            return
        assert c.call("PING").text.startswith("NOAUTH")
        for wrong in ("old1", "new2", "second", "p3", "p4"):
            if wrong != expected:
                assert c.call("AUTH", wrong).text.startswith("WRONGPASS"), wrong
        assert c.call("AUTH", expected) == "OK"


def getuser(c, name):
    reply = c.call("ACL", "GETUSER", name)
    return dict(zip(reply[::2], reply[1::2]))


# (case, the rules given to the default user of a start with requirepass
# old1, and the password it logs in with afterwards: None for nopass, or
# "refused" for a rewrite that is refused and leaves the file as it was).
DEFAULT_USER_RULES = [
    ("off", ["off"], "refused"),
    ("reset", ["reset"], "refused"),
    ("no commands", ["-@all"], "refused"),
    ("some keys", ["resetkeys", "~k*"], "refused"),
    ("some channels", ["resetchannels", "&ch"], "refused"),
    ("a selector", ["(~x +get)"], "refused"),
    ("off and on again", ["off", "on"], "old1"),
    ("every right named again", ["allkeys", "allchannels", "+@all"], "old1"),
    ("nopass", ["nopass"], None),
    ("another password", ["resetpass", ">pw2"], "pw2"),
]


@pytest.mark.parametrize("case, rules, login", DEFAULT_USER_RULES, ids=[d[0] for d in DEFAULT_USER_RULES])
def test_a_default_user_closed_or_restricted_never_comes_back_open(file_server, case, rules, login):
    fs = file_server("requirepass old1")
    srv = fs.start()
    with srv.connect() as c:
        assert c.call("AUTH", "old1") == "OK"
        assert c.call("ACL", "SETUSER", "admin", "on", ">adminpw", "~*", "&*", "+@all") == "OK"
        assert c.call("AUTH", "admin", "adminpw") == "OK"
        assert c.call("ACL", "SETUSER", "default", *rules) == "OK"
        before = getuser(c, "default")
        if login == "refused":
            text = fs.conf.read_text()
            reply = c.call("CONFIG", "REWRITE")
            assert isinstance(reply, Error), reply
            assert reply.text.startswith("ERR Rewriting config file: the default user "), reply
            assert reply.text.endswith("keep the default user in the users file (aclfile, then ACL SAVE)"), reply
            assert fs.conf.read_text() == text
            return
        srv = fs.rewrite_and_restart(c)
    with srv.connect() as c:
        if login is not None:
            assert c.call("PING").text.startswith("NOAUTH")
            assert c.call("AUTH", login) == "OK"
        assert getuser(c, "default") == before


# Other servers' settings whose values the configuration file's reader
# checks: (name, a value it takes, one it refuses, its refusal).
CHECKED_BY_THE_READER = [
    ("dbfilename", "dump.rdb", "backup.rdb", "'dbfilename' cannot be changed: the snapshot is always 'dump.vmr'"),
    ("replica-read-only", "no", "maybe", "invalid value 'maybe' for 'replica-read-only': argument must be 'yes' or 'no'"),
    ("slave-read-only", "YES", "2", "invalid value '2' for 'slave-read-only': argument must be 'yes' or 'no'"),
    ("aof-load-truncated", "no", "", "invalid value '' for 'aof-load-truncated': argument must be 'yes' or 'no'"),
    ("replica-announce-port", "7000", "70000",
     "invalid value '70000' for 'replica-announce-port': not a number in range"),
    ("aof-use-rdb-preamble", "no", "yes no", "invalid value 'yes no' for 'aof-use-rdb-preamble': argument must be "
     "'yes' or 'no'"),
]


def test_a_value_the_next_start_would_refuse_is_refused_now_and_one_it_takes_comes_back(file_server):
    fs = file_server()
    srv = fs.start()
    with srv.connect() as c:
        for name, taken, refused, why in CHECKED_BY_THE_READER:
            reply = c.call("CONFIG", "SET", name, refused)
            assert isinstance(reply, Error), (name, reply)
            assert reply.text == f"ERR CONFIG SET failed (possibly related to argument '{name}') - {why}"
            assert c.call("CONFIG", "GET", name) == [], name
            assert c.call("CONFIG", "SET", name, taken) == "OK", name
        before = hidden_and_all(c)
        srv = fs.rewrite_and_restart(c)
    with srv.connect() as c:
        assert hidden_and_all(c) == before
        for name, taken, _, _ in CHECKED_BY_THE_READER:
            assert c.call("CONFIG", "GET", name) == [name.encode(), taken.encode()]


def test_what_config_get_shows_comes_back_under_the_same_name(file_server):
    # Other servers' settings a start used to hand on without keeping, and
    # other names for options: CONFIG GET shows them again after a restart,
    # and the option takes the alias's value.
    fs = file_server()
    srv = fs.start()
    settings = [("always-show-logo", "yes"), ("dynamic-hz", "no"), ("no-appendfsync-on-rewrite", "yes"),
                ("proc-title-template", "{title} {port}"), ("rdbcompression", "no"),
                ("repl-disable-tcp-nodelay", "yes"), ("repl-diskless-sync", "no"), ("repl-diskless-sync-delay", "7"),
                ("replica-serve-stale-data", "no"), ("stop-writes-on-bgsave-error", "no"),
                ("replica-announce-port", "7001"), ("slave-announce-port", "7002"), ("aof-use-rdb-preamble", "no")]
    with srv.connect() as c:
        for name, value in settings:
            assert c.call("CONFIG", "SET", name, value) == "OK", name
        before = hidden_and_all(c)
        srv = fs.rewrite_and_restart(c)
    first = fs.conf.read_text()
    assert "\naof-preamble no\n" in first and "\nreplica-announced-port 7002\n" in first, first
    with srv.connect() as c:
        assert hidden_and_all(c) == before
        assert c.call("CONFIG", "REWRITE") == "OK"
    assert fs.conf.read_text() == first


def announced_port(c):
    """The port the server behind `c` gives a master at its handshake
    (REPLCONF listening-port). It is left a master again, its data kept: the
    scripted master ends the link before any payload."""
    handshakes = []

    def script(link):
        link.serve_handshake()
        handshakes.append(link.seen)

    with FakeMaster(script) as m:
        assert c.call("REPLICAOF", "127.0.0.1", str(m.port)) == "OK"
        eventually(lambda: handshakes, "a handshake with the scripted master", wait=scaled(10))
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"
    ports = [cmd[2] for cmd in handshakes[0] if cmd[:2] == ["REPLCONF", "listening-port"]]
    assert len(ports) == 1, handshakes[0]
    return int(ports[0])


# Other servers' names for an option: (name, value, the option's line the
# rewrite writes for it).
OPTION_ALIASES = [
    ("replica-announce-port", "7100", "replica-announced-port 7100"),
    ("slave-announce-port", "7200", "replica-announced-port 7200"),
    ("aof-use-rdb-preamble", "no", "aof-preamble no"),
]


@pytest.mark.parametrize("name, value, line", OPTION_ALIASES, ids=[a[0] for a in OPTION_ALIASES])
def test_another_servers_name_for_an_option_acts_at_once_and_after_a_restart(file_server, name, value, line):
    fs = file_server()
    srv = fs.start()
    port_alias = name != "aof-use-rdb-preamble"
    with srv.connect() as c:
        before = hidden_and_all(c)
        shown_before = announced_port(c) if port_alias else None
        # Refused with another pair: the option in force is as it was, and
        # the name is not shown.
        assert isinstance(c.call("CONFIG", "SET", name, value, "maxmemory-policy", "bogus"), Error)
        assert hidden_and_all(c) == before
        if port_alias:
            assert announced_port(c) == shown_before == srv.port
        assert c.call("CONFIG", "SET", name, value) == "OK"
        assert c.call("CONFIG", "GET", name) == [name.encode(), value.encode()]
        if port_alias:
            assert announced_port(c) == int(value)
        srv = fs.rewrite_and_restart(c)
    assert f"\n{line}\n" in fs.conf.read_text()
    with srv.connect() as c:
        assert c.call("CONFIG", "GET", name) == [name.encode(), value.encode()]
        if port_alias:
            assert announced_port(c) == int(value)


# After a start that announced a port, CONFIG SET under either other name:
# (name, value, the port the next handshake announces; None for the port the
# replica listens on).
ANNOUNCED_AFTER_A_START_WITH_ONE = [
    ("replica-announce-port", "7006", 7006),
    ("slave-announce-port", "0", None),
    ("slave-announce-port", "7007", 7007),
    ("replica-announce-port", "0", None),
]


def test_config_set_under_another_name_overrides_the_port_the_start_announced(file_server):
    srv = file_server().start("--replica-announced-port", "7005")
    with srv.connect() as c:
        assert announced_port(c) == 7005
        for name, value, announced in ANNOUNCED_AFTER_A_START_WITH_ONE:
            assert c.call("CONFIG", "SET", name, value) == "OK", name
            assert announced_port(c) == (announced or srv.port), (name, value)


def test_a_file_line_the_command_line_overrides_is_neither_shown_nor_written(file_server):
    fs = file_server("slave-announce-port 7004", "aof-use-rdb-preamble yes")
    srv = fs.start("--replica-announced-port", "7005", "--aof-preamble", "false")
    with srv.connect() as c:
        assert c.call("CONFIG", "GET", "slave-announce-port") == []
        assert c.call("CONFIG", "GET", "aof-use-rdb-preamble") == []
        assert announced_port(c) == 7005
        assert c.call("CONFIG", "REWRITE") == "OK"
    text = fs.conf.read_text()
    assert "slave-announce-port" not in text and "aof-use-rdb-preamble" not in text, text
    assert "\nreplica-announced-port 7005\n" in text and "\naof-preamble no\n" in text, text
    assert "CONFIG REWRITE wrote" not in srv.log()
    fs.stop()
    srv = fs.start("--replica-announced-port", "7005", "--aof-preamble", "false")
    with srv.connect() as c:
        assert announced_port(c) == 7005
        # A line that says what the command line says is in force, and shown.
        assert c.call("CONFIG", "SET", "slave-announce-port", "7005") == "OK"
        before = hidden_and_all(c)
        srv = fs.rewrite_and_restart(c, "--replica-announced-port", "7005", "--aof-preamble", "false")
    with srv.connect() as c:
        assert hidden_and_all(c) == before


# A value the reader refuses under a name is refused by CONFIG SET, whether
# the name was remembered before or not: (file line, refused value, reason).
REFUSED_AFTER_TAKEN = [
    ("dbfilename dump.rdb", "other.rdb", "'dbfilename' cannot be changed: the snapshot is always 'dump.vmr'"),
    ("replica-read-only no", "maybe",
     "invalid value 'maybe' for 'replica-read-only': argument must be 'yes' or 'no'"),
]


@pytest.mark.parametrize("line, refused, why", REFUSED_AFTER_TAKEN, ids=[r[0].split()[0] for r in REFUSED_AFTER_TAKEN])
@pytest.mark.parametrize("first", ["file", "CONFIG SET"])
def test_a_value_the_reader_refuses_is_refused_after_the_name_is_remembered(file_server, line, refused, why, first):
    name, taken = line.split()
    fs = file_server(line) if first == "file" else file_server()
    srv = fs.start()
    with srv.connect() as c:
        if first == "CONFIG SET":
            assert c.call("CONFIG", "SET", name, taken) == "OK"
        assert c.call("CONFIG", "GET", name) == [name.encode(), taken.encode()]
        reply = c.call("CONFIG", "SET", name, refused)
        assert isinstance(reply, Error) and reply.text == (
            f"ERR CONFIG SET failed (possibly related to argument '{name}') - {why}"), reply
        assert c.call("CONFIG", "GET", name) == [name.encode(), taken.encode()]
        assert c.call("CONFIG", "REWRITE") == "OK"


def test_what_the_next_start_sets_back_is_logged_by_name(file_server):
    fs = file_server()
    srv = fs.start("--requirepass", "old1", "--maxmemory", "1gb")
    with srv.connect() as c:
        assert c.call("AUTH", "old1") == "OK"
        assert c.call("CONFIG", "SET", "requirepass", "new2") == "OK"
        assert c.call("CONFIG", "SET", "maxmemory", "2gb") == "OK"
        assert c.call("CONFIG", "REWRITE") == "OK"
    text = fs.conf.read_text()
    assert '\nrequirepass new2\n' in text and "\nmaxmemory 2147483648\n" in text, text
    log = srv.log()
    warnings = [line for line in log.splitlines() if "CONFIG REWRITE" in line]
    assert len(warnings) == 1 and "[WARN]" in warnings[0], warnings
    assert "'maxmemory'" in warnings[0] and "'requirepass'" in warnings[0], warnings
    assert "old1" not in log and "new2" not in log
    # The command line wins over the file, as it says.
    fs.stop()
    srv = fs.start("--requirepass", "old1", "--maxmemory", "1gb")
    with srv.connect() as c:
        assert c.call("AUTH", "old1") == "OK"
        assert c.call("CONFIG", "GET", "maxmemory") == [b"maxmemory", b"1073741824"]


SET_BACK_NAME = re.compile(r"'([a-z-]+)' \(given on the command line\)")  # the options the rewrite's warning names


# (command line, CONFIG SETs, the options the warning names): a value the
# start reads or clamps to what is in force now is not set back; an option
# changed since is, by its own name.
SET_BACK = [
    (["--hll-write-format", "REDIS"], [], []),
    (["--active-defrag-cycle-max", "150"], [], []),
    (["--active-defrag-cycle-max", "0"], [], []),
    (["--maxmemory-policy", "allkeys-lru"], [("maxmemory-policy", "noeviction")], ["maxmemory-policy"]),
    (["--maxmemory-policy", "allkeys-lru", "--active-defrag-cycle-max", "150"],
     [("active-defrag-cycle-max", "50")], ["active-defrag-cycle-max"]),
]


@pytest.mark.parametrize("command_line, sets, named", SET_BACK, ids=[" ".join(c[0]) for c in SET_BACK])
def test_the_warning_names_only_what_the_next_start_sets_back(file_server, command_line, sets, named):
    fs = file_server()
    srv = fs.start(*command_line)
    with srv.connect() as c:
        for name, value in sets:
            assert c.call("CONFIG", "SET", name, value) == "OK"
        before = hidden_and_all(c)
        assert c.call("CONFIG", "REWRITE") == "OK"
    warned = set()
    for log_line in srv.log().splitlines():
        if "CONFIG REWRITE wrote the settings in force" in log_line:
            warned |= set(SET_BACK_NAME.findall(log_line))
    assert warned == set(named)
    fs.stop()
    srv = fs.start(*command_line)
    with srv.connect() as c:
        after = hidden_and_all(c)
    assert {k.decode() for k in before if before[k] != after.get(k)} == set(named)


def test_a_cluster_node_keeps_the_port_its_peers_and_clients_are_sent_to(tmp_path):
    with cluster_rig.running(tmp_path, 2) as rig:
        a, b = rig.nodes
        assert a.call("CLUSTER", "ADDSLOTSRANGE", "0", "16383") == "OK"
        rig.meet_all()
        rig.wait_ok()
        reply = a.call("CONFIG", "SET", "port", str(free_port()))
        assert isinstance(reply, Error), reply
        assert reply.text == ("ERR CONFIG SET failed (possibly related to argument 'port') - a cluster node without "
                              "cluster-announce-port is known by its plaintext port: it cannot move")
        assert a.call("CONFIG", "SET", "port", str(a.port)) == "OK"
        assert a.call("CLUSTER", "SLOTS")[0][2][:2] == [b"127.0.0.1", a.port]
        moved = b.call("GET", "somekey")
        assert isinstance(moved, Error) and moved.text.endswith(f" 127.0.0.1:{a.port}"), moved
        with a.connect() as c:
            assert c.call("SET", "somekey", "v") == "OK"
    # Announced at the port it listens on, it is known by that port too.
    port = free_port()
    (tmp_path / "announced").mkdir()
    node = start_server(tmp_path / "announced", ["--cluster-enabled", "--bind", "127.0.0.1",
                                                 "--cluster-announce-port", str(port)], port=port)
    try:
        with node.connect() as c:
            reply = c.call("CONFIG", "SET", "port", str(free_port()))
            assert isinstance(reply, Error), reply
            assert reply.text == ("ERR CONFIG SET failed (possibly related to argument 'port') - a cluster node whose "
                                  f"cluster-announce-port {port} is its plaintext port is known by that port: it "
                                  "cannot move")
            assert c.call("PING") == "PONG"
    finally:
        node.stop()


def test_the_data_directory_is_written_as_configured(tmp_path, file_server):
    # A link an upgrade re-points: the next start follows the link again,
    # whatever bytes its target's name holds.
    first, second = tmp_path / "disk1 release-1", tmp_path / os.fsdecode(b"disk1 release-\xff")
    first.mkdir()
    second.mkdir()
    link = tmp_path / "current release"
    link.symlink_to(first)
    fs = file_server(f'dir "{link}"')
    srv = fs.start()
    with srv.connect() as c:
        assert c.call("CONFIG", "GET", "dir") == [b"dir", str(first).encode()]
        assert c.call("CONFIG", "REWRITE") == "OK"
    assert f'\ndir "{link}"\n' in fs.conf.read_text()
    fs.stop()
    link.unlink()
    link.symlink_to(second)
    srv = fs.start()
    with srv.connect() as c:
        assert c.call("CONFIG", "GET", "dir") == [b"dir", os.fsencode(second).decode(errors="replace").encode()]
        assert c.call("SET", "k", "v") == "OK"
        assert c.call("SAVE") == "OK"
    assert os.path.exists(second / "dump.vmr")


def test_a_data_directory_that_cannot_be_written_back_fails_the_rewrite(tmp_path, file_server):
    # A relative dir is made absolute against the start directory, here a
    # name no configuration file can hold.
    fs = file_server("dir data")
    fs.cwd = tmp_path / os.fsdecode(b"start \xff")
    (fs.cwd / "data").mkdir(parents=True)
    srv = fs.start()
    before = fs.conf.read_text()
    with srv.connect() as c:
        reply = c.call("CONFIG", "REWRITE")
        assert isinstance(reply, Error)
        assert reply.text == ("ERR Rewriting config file: the dir in force would not be read back at the next "
                              "start: it is not valid UTF-8")
    assert fs.conf.read_text() == before


# Settings CONFIG SET changes, each with values to pick from: every kind of
# setting (options, run-time ones, other servers', hidden ones), and texts
# that need quoting. Not lua-parallel-scripts: every start turns the tag
# locks off, whatever the file says, until a scripting engine runs scripts
# side by side.
ODD_TEXTS = ["plain", "two words", "", "'quote", '"dq', "#hash", "back\\slash", "em\u2003space", "tab\there",
             "new\nline", " lead", "trail "]
SWEEP = {
    "loglevel": ["debug", "verbose", "notice", "warning"],
    "maxmemory": ["0", "1gb", "123456789"],
    "maxmemory-policy": ["noeviction", "allkeys-lru", "volatile-lfu", "allkeys-random", "volatile-ttl"],
    "maxmemory-samples": ["1", "7", "64"],
    "lfu-log-factor": ["0", "3", "100"],
    "lfu-decay-time": ["0", "9"],
    "key-access-tracking": ["yes", "no"],
    "maxclients": ["50", "900"],
    "activedefrag": ["yes", "no"],
    "active-defrag-threshold-lower": ["0", "55"],
    "active-defrag-cycle-max": ["1", "42"],
    "active-defrag-ignore-bytes": ["1mb", "12345"],
    "protected-mode": ["yes", "no"],
    "appendonly": ["yes", "no"],
    "auto-aof-rewrite-percentage": ["0", "150"],
    "auto-aof-rewrite-min-size": ["1mb", "99999999"],
    "masterauth": ODD_TEXTS,
    "masteruser": ODD_TEXTS,
    "repl-timeout": ["1", "77"],
    "repl-ping-replica-period": ["1", "33"],
    "shutdown-timeout": ["0", "4"],
    "min-replicas-max-lag": ["0", "17"],
    "replica-priority": ["0", "250"],
    "replica-announced": ["yes", "no"],
    "replica-full-sync-guard": ["off", "empty", "shrink"],
    "replica-full-sync-guard-ratio": ["0", "100"],
    "repl-backlog-size": ["1048576", "3000000"],
    "repl-backlog-ttl": ["0", "99"],
    "repl-replica-max-backlog-bytes": ["1", "2mb"],
    "repl-replica-sync-max-backlog-bytes": ["1", "3mb"],
    "repl-diskless-load": ["disabled", "swapdb", "on-empty-db", "flushdb"],
    "hll-write-format": ["redis", "legacy"],
    "slowlog-max-len": ["0", "1000"],
    "slowlog-log-slower-than": ["-1", "0", "2500"],
    "slowlog-entry-max-argc": ["2", "99"],
    "slowlog-entry-max-string-len": ["1", "4096"],
    "acllog-max-len": ["0", "12"],
    "tracking-table-max-keys": ["0", "77"],
    "notify-keyspace-events": ["", "KEA", "Ex", "g$lshzxe"],
    "stream-idmp-maxsize": ["1", "10000"],
    "stream-idmp-duration": ["1", "86400"],
    "backup-sealed-ttl": ["0", "3600"],
    "cluster-replica-validity-factor": ["0", "3"],
    "cluster-preferred-endpoint-type": ["ip", "hostname", "unknown-endpoint"],
    "cluster-announce-hostname": ["", "node-1.example"],
    "cluster-announce-client-port": ["0", "7777"],
    "cluster-slot-migration-handoff-max-lag-bytes": ["0", "2mb"],
    "cluster-slot-migration-write-pause-timeout": ["0", "1234"],
    "appendfsync": ["always", "everysec", "no"],
    "aof-ack-after-write": ["yes", "no"],
    "lazyfree-lazy-expire": ["yes", "no"],
    "lazyfree-lazy-user-flush": ["yes", "no"],
    "rdbchecksum": ["yes", "no"],
    "latency-tracking": ["yes", "no"],
    "latency-monitor-threshold": ["0", "150"],
    "latency-tracking-info-percentiles": ["", "50 99.90 100", "12.5"],
    "busy-reply-threshold": ["0", "9000"],
    "client-query-buffer-limit": ["1mb", "2gb"],
    "maxmemory-clients": ["0", "10%", "1kb"],
    "stream-node-max-bytes": ["0", "8kb"],
    "stream-node-max-entries": ["0", "55"],
    "ts-duplicate-policy": ["block", "first", "SUM"],
    "search-timeout": ["0", "900"],
    "search-on-timeout": ["fail", "return", "RETURN_STRICT"],
    "search-min-stem-len": ["2", "6"],
    "array-slice-size": ["256", "65536"],
    "array-sparse-kmax": ["0", "3", "40"],
    "array-sparse-kmin": ["0", "2", "20"],
    "hz": ["1", "99"] + ODD_TEXTS,
    "save": ["", "3600 1 300 100", "60  10"],
    "timeout": ["0", "300"],
    "tls-ciphers": ODD_TEXTS,
    "client-output-buffer-limit": ["normal 0 0 0", "pubsub 32mb 8mb 60"],
    "hash-max-listpack-entries": ["1", "512", "9999"],
    "watchdog-period": ["0", "5"],
    "use-exit-on-panic": ["yes", "no"],
    "tls-key-file-pass": ODD_TEXTS,
    "replica-announce-port": ["0", "7100", "+7101"],
    "slave-announce-port": ["7200", "65535"],
    "aof-use-rdb-preamble": ["yes", "no", "1"],
}


# Names CONFIG GET * does not list that a client may still set: other
# servers' settings, hidden ones and other names for options.
OTHER_NAMES = ["always-show-logo", "dynamic-hz", "no-appendfsync-on-rewrite", "proc-title-template", "rdbcompression",
               "repl-disable-tcp-nodelay", "repl-diskless-sync", "repl-diskless-sync-delay", "replica-serve-stale-data",
               "stop-writes-on-bgsave-error", "replica-read-only", "slave-read-only", "aof-load-truncated",
               "dbfilename", "replica-announce-port", "slave-announce-port", "aof-use-rdb-preamble", "io-threads",
               "daemonize", "unixsocket", "pidfile", "appendfilename", "tls-ciphers", "client-output-buffer-limit",
               "rdb-key-save-delay", "repl-rdb-channel", "min-slaves-to-write", "slave-lazy-flush",
               "replica-lazy-flush", "activedefrag", "auto-aof-rewrite-percentage", "primaryuser", "primaryauth",
               "list-max-ziplist-size", "cluster-allow-reads-when-down", "no-such-setting"]
# Values for names SWEEP has none for, taken or refused as each name's rule says.
ANY_VALUES = ["yes", "no", "0", "7", "1mb", "maybe", "", "two words", "dump.rdb", "-1", "70000"]
# Not set at random: the listener's port (the sweep's client follows it), and
# lua-parallel-scripts, which every start turns off until a scripting engine
# runs scripts side by side.
NOT_SWEPT = {"port", "tls-port", "lua-parallel-scripts"}
# Rules for the default user, most of them within what requirepass gives.
DEFAULT_USER_RULE_WORDS = ["on", "on", "nopass", "resetpass", ">pw1", ">pw2", "<pw1", "#" + sha("digest-only"), "+@all",
                           "allkeys", "allchannels", "allcommands", "off", "-@all", "+get", "-set", "~k*",
                           "resetkeys", "%R~r*", "&ch", "resetchannels", "(~x +get)", "clearselectors", "reset"]
# Command-line options a start is given: options CONFIG GET shows under
# their own names, and two it shows under other servers' names for them.
COMMAND_LINE = {
    "maxmemory": ["1gb", "123456789"], "requirepass": ["clpw", "cl pw"], "loglevel": ["warning", "debug"],
    "maxmemory-policy": ["allkeys-lru", "volatile-ttl"], "appendfsync": ["always", "everysec"],
    "notify-keyspace-events": ["KEA", "Ex"], "hll-write-format": ["redis", "REDIS"], "slowlog-max-len": ["77"],
    "repl-timeout": ["33"], "maxmemory-samples": ["9"], "lfu-log-factor": ["3"],
    "replica-announced-port": ["7005"], "aof-preamble": ["false"],
    "active-defrag-cycle-max": ["150", "0"],
}
# Other servers' names for options the command line may give: shown only
# while the command line does not override them.
ALIASES_OF = {"replica-announced-port": {"replica-announce-port", "slave-announce-port"},
              "aof-preamble": {"aof-use-rdb-preamble"}}


def logged_in(srv, passwords):
    """A connection logged in as the default user, with whichever of
    `passwords` it has (or none)."""
    c = srv.connect()
    if c.call("PING") == "PONG":
        return c
    for password in passwords:
        if c.call("AUTH", password) == "OK":
            return c
    c.close()
    pytest.fail("no known password logs the default user in")


def sweep_round(file_server, seed):
    """One round: a start with some options on its command line, random
    CONFIG SETs of every kind of setting (valid and not), random rules for
    the default user, then CONFIG REWRITE. It ends in the rewrite's refusal
    (the file untouched), or in a restart from the file with the same command
    line that brings back every setting, the default user and the data, but
    for what the rewrite's warning names as set back by the command line."""
    rng = random.Random(seed)
    command_line = []
    for name in rng.sample(sorted(COMMAND_LINE), rng.randint(0, 3)):
        command_line += [f"--{name}", rng.choice(COMMAND_LINE[name])]
    passwords = ["clpw", "cl pw", "pw1", "pw2"] + ODD_TEXTS + ANY_VALUES
    fs = file_server()
    srv = fs.start(*command_line)
    with logged_in(srv, passwords) as c:
        names = sorted((set(hidden_and_all(c)) | {n.encode() for n in OTHER_NAMES}) -
                       {n.encode() for n in NOT_SWEPT})
        assert c.call("ACL", "SETUSER", "sweeper", "on", ">sweeper", "~*", "&*", "+@all") == "OK"
        assert c.call("AUTH", "sweeper", "sweeper") == "OK"
        data = {f"key:{i}": str(rng.random()) for i in range(20)}
        assert c.call("MSET", *[x for kv in data.items() for x in kv]) == "OK"
        rules_too = rng.random() < 0.4
        for _ in range(30):
            if rules_too and rng.random() < 0.25:
                rules = rng.sample(DEFAULT_USER_RULE_WORDS, rng.randint(1, 3))
                step = ("ACL", "SETUSER", "default", *rules)
            else:
                name = rng.choice(names).decode()
                values = SWEEP.get(name, ANY_VALUES)
                value = rng.choice(values if rng.random() < 0.8 else ANY_VALUES)
                step = ("CONFIG", "SET", name, value)
            shown = hidden_and_all(c)
            user = getuser(c, "default")
            reply = c.call(*step)
            if reply != "OK":
                # A refusal loses nothing (array-sparse-kmin and kmax refuse
                # each other in some orders).
                assert isinstance(reply, Error), (step, reply)
                assert hidden_and_all(c) == shown, (step, reply)
                assert getuser(c, "default") == user, (step, reply)
        port = announced_port(c)
        before, user = hidden_and_all(c), getuser(c, "default")
        text = fs.conf.read_text()
        reply = c.call("CONFIG", "REWRITE")
        if reply != "OK":
            assert isinstance(reply, Error), reply
            assert reply.text.startswith("ERR Rewriting config file: the default user"), reply
            assert fs.conf.read_text() == text
            return "refused"
    warned = set()
    for line in srv.log().splitlines():
        if "CONFIG REWRITE wrote the settings in force" in line:
            warned |= set(SET_BACK_NAME.findall(line))
    given = {command_line[i][2:] for i in range(0, len(command_line), 2)}
    assert warned <= given, (warned, command_line)
    first = fs.conf.read_text()
    fs.stop()
    srv = fs.start(*command_line)
    with logged_in(srv, passwords) as c:
        after = hidden_and_all(c)
        differ = {k.decode() for k in set(before) | set(after) if before.get(k) != after.get(k)}
        set_back = warned | {alias for option in warned for alias in ALIASES_OF.get(option, ())}
        assert differ <= set_back, ({k: (before.get(k.encode()), after.get(k.encode())) for k in differ}, first)
        # What the server does, not only what it shows.
        if "replica-announced-port" not in warned:
            assert announced_port(c) == port, first
        user_after = getuser(c, "default")
        if "requirepass" in warned:
            # The command line's password is back.
            for u in (user, user_after):
                u.pop(b"passwords", None)
                u[b"flags"] = [f for f in u[b"flags"] if f != b"nopass"]
        assert user_after == user, (user, user_after, first)
        assert c.call("MGET", *data) == [v.encode() for v in data.values()]
        if not warned:
            assert c.call("CONFIG", "REWRITE") == "OK"
            assert fs.conf.read_text() == first
    return "warned" if warned else "restarted"


def sweep_seeds():
    """The seeds CI runs, or VELMOR_SWEEP_SEEDS=FIRST-LAST for a long run."""
    spec = os.environ.get("VELMOR_SWEEP_SEEDS")
    if not spec:
        return [1, 2, 3, 4]
    first, last = (int(x) for x in spec.split("-"))
    return list(range(first, last + 1))


@pytest.mark.parametrize("seed", sweep_seeds())
def test_random_settings_come_back_after_a_rewrite_and_a_restart(file_server, record_property, seed):
    # How the round ended (refused, warned, restarted), for counting a long
    # run's rounds (--junitxml with -o junit_family=xunit1).
    record_property("ended", sweep_round(file_server, seed))
