"""Secrets of a command carried inside another one (ACL DRYRUN, COMMAND
GETKEYS and GETKEYSANDFLAGS, CLUSTER SYNCSLOTS APPLY, and chains of them):
the slow log and MONITOR hide them as they hide the command's own when it is
sent alone, and CLIENT LIST and the ACL log never show them. HELLO's password
is hidden wherever its AUTH stands, alone and carried, with a version or
without one."""
import pytest

from replies import OK
from resp_client import Error


class Secret(str):
    """An argument every log must hide."""


REDACTED = b"(redacted)"
MARK = "hunter"  # every password below holds it, and nothing else sent does


def hellos(pw):
    """HELLO lines with the passwords `pw`, wrong for user u. Without a valid
    version HELLO refuses the line, but its password was sent: it stands
    wherever AUTH does."""
    return [
        ("HELLO", "3", "AUTH", Secret("u"), Secret(pw[0])),
        ("HELLO", "AUTH", Secret("u"), Secret(pw[1])),
        ("hello", "x", "auth", Secret("u"), Secret(pw[2])),
        ("HELLO", "SETNAME", "n", "Auth", Secret("u"), Secret(pw[3])),
        ("HELLO", "AUTH", Secret("u"), Secret(pw[4]), "SETNAME", "n"),
    ]


def carried(n):
    """The commands with secrets, their passwords numbered from `n`."""
    pw = [f"{MARK}{n}-{i}" for i in range(13)]
    return [
        ("AUTH", Secret("u"), Secret(pw[0])),
        ("AUTH", Secret(pw[1])),
        *hellos(pw[8:]),
        ("CONFIG", "SET", "requirepass", Secret(pw[3])),
        ("CONFIG", "SET", "masterauth", Secret(pw[4])),
        ("MIGRATE", "127.0.0.1", "1", "", "0", "5000", "AUTH", Secret(pw[5]), "KEYS", "k"),
        ("MIGRATE", "127.0.0.1", "1", "", "0", "5000", "AUTH2", Secret("u"), Secret(pw[6]), "KEYS", "k"),
        ("ACL", "SETUSER", "x", Secret("on"), Secret(">" + pw[7])),
    ]


CARRIERS = [
    ("ACL", "DRYRUN", "u"),
    ("COMMAND", "GETKEYS"),
    ("COMMAND", "GETKEYSANDFLAGS"),
    ("CLUSTER", "SYNCSLOTS", "APPLY", "task"),
    ("acl", "dryrun", "u", "command", "getkeys"),
    ("Command", "GetKeys", "ACL", "DRYRUN", "u", "CLUSTER", "SYNCSLOTS", "APPLY", "task"),
]


def shown(sent):
    return [REDACTED if isinstance(w, Secret) else w.encode() for w in sent]


def cases():
    """(carrier × carried command) as the words sent and the words a log may
    show."""
    out = []
    for i, carrier in enumerate(CARRIERS):
        for cmd in carried(10 * i):
            sent = [*carrier, *cmd]
            out.append((sent, shown(sent)))
    return out


def alone():
    """The HELLO lines sent alone, as cases() gives them: of the commands
    above, the one a test may send alone without logging in or changing the
    server. MONITOR never shows HELLO, which the connection answers itself."""
    return [(list(cmd), shown(cmd)) for cmd in hellos([f"{MARK}alone-{i}" for i in range(5)])]


def quoted(words):
    return b" ".join(b'"' + w + b'"' for w in words)


@pytest.fixture
def admin(server):
    with server.connect() as c:
        assert c.call("ACL", "SETUSER", "u", "on", ">pw", "+@all", "~*") == "OK"
        yield c


def test_the_slow_log_hides_a_carried_commands_secrets(admin):
    assert admin.call("CONFIG", "SET", "slowlog-log-slower-than", "0", "slowlog-max-len", "1000") == "OK"
    for sent, words in cases() + alone():
        admin.call(*sent)
        # The newest entry is the command before this SLOWLOG GET.
        assert admin.call("SLOWLOG", "GET", "1")[0][3] == words, sent
    assert MARK.encode() not in admin.call_raw("SLOWLOG", "GET", "-1")


def test_monitor_hides_a_carried_commands_secrets(server, admin):
    with server.connect() as mon:
        assert mon.call_raw("MONITOR") == OK
        shown_lines = []
        for sent, words in cases():
            admin.call(*sent)
            if sent[0].upper() != "ACL":  # ACL is never shown
                shown_lines.append(words)
        for sent, _ in alone():
            admin.call(*sent)
        admin.call("ECHO", "done")
        seen = []
        while not seen or not seen[-1].endswith(b'"ECHO" "done"\r\n'):
            seen.append(mon.read_raw())
    assert MARK.encode() not in b"".join(seen)
    assert len(seen) == len(shown_lines) + 1
    for line, words in zip(seen, shown_lines):
        assert line.endswith(b"] " + quoted(words) + b"\r\n"), line


def refused(reply, code):
    return isinstance(reply, Error) and reply.text.startswith(code)


def test_client_list_and_the_acl_log_show_no_carried_secret(server, admin):
    """A user without rights is refused every case, each refusal logged with
    the client's CLIENT LIST line."""
    assert admin.call("ACL", "SETUSER", "nobody", "on", ">pw", "-@all") == "OK"
    with server.connect() as c:
        assert c.call("AUTH", "nobody", "pw") == "OK"
        for sent, _ in cases():
            assert refused(c.call(*sent), "NOPERM"), sent
            assert MARK.encode() not in admin.call("CLIENT", "LIST")
        # A login's password, short enough to be kept as the command's second
        # word; its failure is logged too.
        assert refused(c.call("AUTH", "nobody", f"{MARK}1"), "WRONGPASS")
        assert refused(c.call("AUTH", f"{MARK}2"), "ERR")
        assert MARK.encode() not in admin.call("CLIENT", "LIST")
    objects = {dict(zip(e[::2], e[1::2]))[b"object"] for e in admin.call("ACL", "LOG")}
    assert objects == {b"acl|dryrun", b"command|getkeys", b"command|getkeysandflags", b"cluster|syncslots", b"AUTH"}
    assert MARK.encode() not in admin.call_raw("ACL", "LOG")
