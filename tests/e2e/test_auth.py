"""Login end to end: AUTH, HELLO (protocol switch, AUTH and SETNAME options,
the server map in both protocols), the gate before login, requirepass, and a
connection whose user changes or goes away. Exact reply bytes."""
import pytest

import resp_client
from conftest import scaled
from replies import OK, array, bulk, err, integer

WRONGPASS = b"-WRONGPASS invalid username-password pair or user is disabled.\r\n"
NOAUTH = b"-NOAUTH Authentication required.\r\n"
NOAUTH_HELLO = (b"-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO <proto> "
                b"AUTH <user> <pass> option can be used to authenticate the client and select the RESP protocol "
                b"version at the same time\r\n")
MODULES = [("search", 81001), ("ReJSON", 81000), ("timeseries", 81001), ("vectorset", 1)]


def modules(proto):
    out = b"*%d\r\n" % len(MODULES)
    for name, ver in MODULES:
        fields = bulk("name") + bulk(name) + bulk("ver") + integer(ver) + bulk("path") + bulk("") + bulk("args")
        fields += b"*0\r\n"
        out += (b"%4\r\n" if proto == 3 else b"*8\r\n") + fields
    return out


def hello_reply(proto, client_id):
    body = (bulk("server") + bulk("redis") + bulk("version") + bulk("8.10.0") + bulk("velmor_version")
            + bulk("1.2.2") + bulk("proto") + integer(proto) + bulk("id") + integer(client_id) + bulk("mode")
            + bulk("standalone") + bulk("role") + bulk("master") + bulk("modules") + modules(proto))
    return (b"%8\r\n" if proto == 3 else b"*16\r\n") + body


def closed_at_next_command(conn):
    conn.send("PING")
    conn.sock.settimeout(scaled(5.0))
    try:
        return conn.sock.recv(100) == b""
    except ConnectionResetError:
        return True


def test_auth_with_the_default_user_open(client):
    rows = [
        (["AUTH"], err("ERR wrong number of arguments for 'auth' command")),
        (["AUTH", "x"], err("ERR AUTH <password> called without any password configured for the default user. "
                            "Are you sure your configuration is correct?")),
        (["AUTH", "default", "anything"], OK),
        (["AUTH", "a", "b", "c"], err("ERR syntax error")),
        (["ACL", "WHOAMI"], bulk("default")),
    ]
    assert client.call_raw("CONFIG", "RESETSTAT") == OK
    for cmd, want in rows:
        assert client.call_raw(*cmd) == want, cmd
    # AUTH is counted like any command, its failures and rejections too.
    stats = client.call("INFO", "commandstats").decode()
    line = next(l for l in stats.split("\r\n") if l.startswith("cmdstat_auth:"))
    assert "calls=4," in line and "rejected_calls=1," in line and line.endswith("failed_calls=2"), line


def test_auth_reaches_the_slow_log_without_its_password(client):
    assert client.call_raw("CONFIG", "SET", "slowlog-log-slower-than", "0") == OK
    assert client.call_raw("SLOWLOG", "RESET") == OK
    assert client.call_raw("AUTH", "default", "secret") == OK
    entry = client.call("SLOWLOG", "GET", "1")[0]
    assert entry[3][0] == b"AUTH" and b"secret" not in entry[3], entry[3]


def test_hello_switches_protocol_and_answers_the_server_map(client):
    cid = client.call("CLIENT", "ID")
    assert client.call_raw("HELLO") == hello_reply(2, cid)
    assert client.call_raw("HELLO", "3") == hello_reply(3, cid)
    # Later replies are RESP3: a missing key is the RESP3 null.
    assert client.call_raw("GET", "nosuch") == b"_\r\n"
    assert client.call_raw("HELLO") == hello_reply(3, cid)
    assert client.call_raw("HELLO", "2") == hello_reply(2, cid)
    assert client.call_raw("GET", "nosuch") == b"$-1\r\n"


def test_hello_errors_apply_nothing(client):
    rows = [
        (["HELLO", "4"], b"-NOPROTO unsupported protocol version\r\n"),
        (["HELLO", "1"], b"-NOPROTO unsupported protocol version\r\n"),
        (["HELLO", "03"], b"-ERR Protocol version is not an integer or out of range\r\n"),
        (["HELLO", "+3"], b"-ERR Protocol version is not an integer or out of range\r\n"),
        (["HELLO", "three"], b"-ERR Protocol version is not an integer or out of range\r\n"),
        (["HELLO", "3", "SETNAME", "a b"],
         b"-ERR Client names cannot contain spaces, newlines or special characters.\r\n"),
        (["HELLO", "3", "SETNAME"], err("ERR Syntax error in HELLO option 'SETNAME'")),
        (["HELLO", "3", "AUTH", "u"], err("ERR Syntax error in HELLO option 'AUTH'")),
        (["HELLO", "3", "foo"], err("ERR Syntax error in HELLO option 'foo'")),
        (["HELLO", "3", "SETNAME", "ok", "x\ny"], err("ERR Syntax error in HELLO option 'x y'")),
        (["HELLO", "3", "AUTH", "default", "x", "SETNAME", "bad name"],
         b"-ERR Client names cannot contain spaces, newlines or special characters.\r\n"),
    ]
    for cmd, want in rows:
        assert client.call_raw(*cmd) == want, cmd
    # Still RESP2 and unnamed.
    assert client.call_raw("GET", "nosuch") == b"$-1\r\n"
    assert client.call_raw("CLIENT", "GETNAME") == b"$-1\r\n"


def test_requirepass_keeps_clients_out_until_they_log_in(server, client):
    assert client.call_raw("ACL", "SETUSER", "u", "on", ">p", "+@all", "~*") == OK
    assert client.call_raw("CONFIG", "SET", "requirepass", "secret") == OK
    with server.connect() as c:
        for cmd in (["GET", "k"], ["PING"], ["ACL", "WHOAMI"]):
            assert c.call_raw(*cmd) == NOAUTH, cmd
        assert c.call_raw("HELLO") == NOAUTH_HELLO
        assert c.call_raw("HELLO", "3") == NOAUTH_HELLO
        assert c.call_raw("AUTH", "wrong") == WRONGPASS
        assert c.call_raw("AUTH", "secret") == OK
        assert c.call_raw("PING") == b"+PONG\r\n"
        assert c.call_raw("ACL", "WHOAMI") == bulk("default")
        # A failed login leaves the connection logged in as before.
        assert c.call_raw("AUTH", "u", "wrong") == WRONGPASS
        assert c.call_raw("ACL", "WHOAMI") == bulk("default")
        assert c.call_raw("AUTH", "u", "p") == OK
        assert c.call_raw("ACL", "WHOAMI") == bulk("u")

    # HELLO with AUTH and SETNAME logs in, names the client and switches, at once.
    with server.connect() as c:
        cid_reply = c.call_raw("CLIENT", "ID")
        assert cid_reply == NOAUTH
        got = c.call_raw("HELLO", "3", "AUTH", "u", "p", "SETNAME", "app")
        cid = c.call("CLIENT", "ID")
        assert got == hello_reply(3, cid)
        assert c.call_raw("CLIENT", "GETNAME") == bulk("app")
        assert c.call_raw("ACL", "WHOAMI") == bulk("u")

    # A wrong HELLO AUTH leaves the protocol as it was and is logged as HELLO.
    with server.connect() as c:
        assert c.call_raw("HELLO", "3", "AUTH", "u", "wrong") == WRONGPASS
        assert c.call_raw("AUTH", "secret") == OK
        assert c.call_raw("GET", "nosuch") == b"$-1\r\n"
        entry = c.call("ACL", "LOG", "1")[0]
        fields = dict(zip(entry[::2], entry[1::2]))
        assert (fields[b"reason"], fields[b"object"], fields[b"username"]) == (b"auth", b"HELLO", b"u")

    # Back to an open default user: new connections are logged in again.
    assert client.call_raw("CONFIG", "SET", "requirepass", "") == OK
    with server.connect() as c:
        assert c.call_raw("PING") == b"+PONG\r\n"


def test_a_user_that_is_off_cannot_log_in(client):
    assert client.call_raw("ACL", "SETUSER", "u", "off", ">p", "+@all") == OK
    assert client.call_raw("AUTH", "u", "p") == WRONGPASS
    assert client.call_raw("AUTH", "nosuch", "p") == WRONGPASS
    assert client.call_raw("ACL", "WHOAMI") == bulk("default")


def test_a_connection_follows_changes_of_its_user(server, client):
    assert client.call_raw("ACL", "SETUSER", "u", "on", ">p", "+@all", "~*", "&*") == OK
    with server.connect() as c:
        assert c.call_raw("AUTH", "u", "p") == OK
        assert c.call_raw("SET", "k", "v") == OK
        # Turned off: its next command is denied.
        assert client.call_raw("ACL", "SETUSER", "u", "off") == OK
        assert c.call_raw("GET", "k") == err("NOPERM User u has no permissions to run the 'get' command")
        assert client.call_raw("ACL", "SETUSER", "u", "on", "-get") == OK
        assert c.call_raw("GET", "k") == err("NOPERM User u has no permissions to run the 'get' command")
        assert c.call_raw("STRLEN", "k") == integer(1)
        # Deleted: the connection is closed before it runs anything more.
        assert client.call_raw("ACL", "DELUSER", "u") == integer(1)
        assert closed_at_next_command(c)
    # Others carry on.
    assert client.call_raw("GET", "k") == bulk("v")
