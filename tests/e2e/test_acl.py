"""The ACL command and the permission check end to end: SETUSER and its
errors, GETUSER/LIST/USERS/CAT/GENPASS/WHOAMI, DRYRUN, the NOPERM texts for
commands, keys and channels, the ACL log, and the users file through SAVE and
LOAD. Exact reply bytes."""
import os
import re
import stat
import subprocess

import pytest

import holds
from conftest import a_free_worker, eventually, free_port, info_field, refusal_log, scaled, start_server, velmor_bin
from resp_client import encode_command
from replies import NIL, OK, array, bulk, err, integer, run_table
from resp_client import Error

NO_KEY_AFTER_ALL = ("Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any "
                    "effect. Try 'resetkeys' to start with an empty list of patterns")


def fields(entry):
    return dict(zip(entry[::2], entry[1::2]))


def test_setuser_errors_leave_the_user_unchanged(client):
    run_table(client, [
        (["ACL", "SETUSER", "u", "on", ">pw", "~k*", "+get"], OK),
        (["ACL", "SETUSER", "u", ">other", "bogus"],
         err("ERR Error in ACL SETUSER modifier 'bogus': Syntax error")),
        (["ACL", "SETUSER", "u", "ON"], err("ERR Error in ACL SETUSER modifier 'ON': Syntax error")),
        (["ACL", "SETUSER", "u", "+nosuch"],
         err("ERR Error in ACL SETUSER modifier '+nosuch': Unknown command or category name in ACL")),
        (["ACL", "SETUSER", "u", "+@nosuch"],
         err("ERR Error in ACL SETUSER modifier '+@nosuch': Unknown command or category name in ACL")),
        (["ACL", "SETUSER", "u", "+get|x"],
         err("ERR Error in ACL SETUSER modifier '+get|x': Allowing first-arg of a subcommand is not supported")),
        (["ACL", "SETUSER", "u", "#abc"],
         err("ERR Error in ACL SETUSER modifier '#abc': The password hash must be exactly 64 characters and "
             "contain only lowercase hexadecimal characters")),
        (["ACL", "SETUSER", "u", "<nosuch"],
         err("ERR Error in ACL SETUSER modifier '<nosuch': The password you are trying to remove from the user "
             "does not exist")),
        (["ACL", "SETUSER", "u", "~*", "~b"], err("ERR Error in ACL SETUSER modifier '~b': " + NO_KEY_AFTER_ALL)),
        (["ACL", "SETUSER", "u", "(~a*"], err("ERR Unmatched parenthesis in acl selector starting at '('.")),
        (["ACL", "SETUSER", "a b"], err("ERR Usernames can't contain spaces or null characters")),
        (["ACL", "SETUSER", ""], err("ERR Usernames can't contain spaces or null characters")),
        (["ACL", "SETUSER", "u", b"\xff"], err("ERR invalid rule")),
        (["ACL", "SETUSER", b"\xff"], err("ERR invalid username")),
        (["ACL", "SETUSER"], err("ERR wrong number of arguments for 'acl|setuser' command")),
    ])
    # Nothing of the failed rules stuck, the first password included.
    assert client.call("ACL", "LIST") == [
        b"user default on nopass ~* &* +@all",
        b"user u on #30c952fab122c3f9759f02a6d95c3758b246b4fee239957b2d4fee46e26170c4 ~k* resetchannels -@all +get",
    ]


def test_getuser_list_users_and_selectors(client):
    run_table(client, [
        (["ACL", "SETUSER", "n"], OK),
        (["ACL", "GETUSER", "n"],
         b"*12\r\n" + bulk("flags") + array(["off"]) + bulk("passwords") + b"*0\r\n" + bulk("commands")
         + bulk("-@all") + bulk("keys") + bulk("") + bulk("channels") + bulk("") + bulk("selectors") + b"*0\r\n"),
        (["ACL", "GETUSER", "nosuch"], NIL),
        (["ACL", "SETUSER", "B", "on", "nopass", "%R~r*", "&c*", "+@all", "-@ALL", "+get", "(~a*", "+set)"], OK),
        (["ACL", "GETUSER", "B"],
         b"*12\r\n" + bulk("flags") + array(["on", "nopass"]) + bulk("passwords") + b"*0\r\n" + bulk("commands")
         + bulk("+@all -@ALL +get") + bulk("keys") + bulk("%R~r*") + bulk("channels") + bulk("&c*") + bulk("selectors")
         + b"*1\r\n" + array(["commands", "-@all +set", "keys", "~a*", "channels", ""])),
        (["ACL", "USERS"], array(["B", "default", "n"])),
        (["ACL", "LIST"], array(["user B on nopass %R~r* &c* +@all -@ALL +get (~a* resetchannels -@all +set)",
                                 "user default on nopass ~* &* +@all",
                                 "user n off resetkeys resetchannels -@all"])),
        (["ACL", "DELUSER", "default", "n"], err("ERR The 'default' user cannot be removed")),
        (["ACL", "DELUSER", "n", "nosuch"], integer(1)),
        (["ACL", "DELUSER", "n"], integer(0)),
        (["acl", "whoami"], bulk("default")),
        (["ACL", "FOO"], err("ERR unknown subcommand 'FOO'. Try ACL HELP.")),
        (["ACL", "CAT", "nosuch"], err("ERR Unknown category 'nosuch', try ACL CAT")),
        (["ACL", "CAT", "Hyperloglog"], array(["PFADD", "PFCOUNT", "PFDEBUG", "PFMERGE", "PFSELFTEST"])),
        (["ACL", "GENPASS", "0"], err("ERR The optional argument must be between 1 and 4096, and divisible by 4")),
        (["ACL", "GENPASS", "4097"], err("ERR The optional argument must be between 1 and 4096, and divisible by 4")),
        (["ACL", "GENPASS", "abc"], err("ERR The optional argument must be between 1 and 4096, and divisible by 4")),
    ])
    assert len(client.call("ACL", "CAT")) == 29
    # A missing user is the null of the client's protocol.
    client.call("HELLO", "3")
    assert client.call_raw("ACL", "GETUSER", "nosuch") == b"_\r\n"
    client.call("HELLO", "2")
    for bits, chars in ((None, 64), ("5", 2), ("4096", 1024)):
        got = client.call("ACL", "GENPASS", *([bits] if bits else []))
        assert re.fullmatch(rb"[0-9a-f]{%d}" % chars, got)


def test_dryrun(client):
    run_table(client, [
        (["ACL", "SETUSER", "u", "on", ">p", "~k*", "&news", "+get", "+publish"], OK),
        (["ACL", "DRYRUN", "u", "GET", "k1"], OK),
        (["ACL", "DRYRUN", "u", "get", "k1", "extra", "args"], OK),
        (["ACL", "DRYRUN", "u", "SET", "k1", "v"], bulk("User u has no permissions to run the 'set' command")),
        (["ACL", "DRYRUN", "u", "GET", "other"], bulk("User u has no permissions to access the 'other' key")),
        (["ACL", "DRYRUN", "u", "PUBLISH", "sport", "x"],
         bulk("User u has no permissions to access the 'sport' channel")),
        (["ACL", "DRYRUN", "u", "NoSuch"], err("ERR Command 'NoSuch' not found")),
        (["ACL", "DRYRUN", "nosuch", "GET", "k"], err("ERR User 'nosuch' not found")),
        (["ACL", "DRYRUN", "u"], err("ERR wrong number of arguments for 'acl|dryrun' command")),
    ])
    # Nothing was logged.
    assert client.call_raw("ACL", "LOG") == b"*0\r\n"


def test_denials_answer_noperm_and_fill_the_acl_log(server, client):
    assert client.call_raw("ACL", "SETUSER", "u", "on", ">p", "~k*", "&news", "+@all", "-set", "-@ALL",
                           "+get", "+publish", "+acl|whoami") == OK
    with server.connect() as c:
        assert c.call_raw("AUTH", "u", "p") == OK
        run_table(c, [
            (["GET", "k1"], NIL),
            (["SET", "k1", "v"], err("NOPERM User u has no permissions to run the 'set' command")),
            (["set", "k2", "v"], err("NOPERM User u has no permissions to run the 'set' command")),
            (["GET", "other"], err("NOPERM User u has no permissions to access the 'other' key")),
            (["PUBLISH", "sport", "x"], err("NOPERM User u has no permissions to access the 'sport' channel")),
            (["ACL", "LIST"], err("NOPERM User u has no permissions to run the 'acl|list' command")),
            (["ACL", "WHOAMI"], bulk("u")),
            # Arity comes first, and an unknown command stays unknown.
            (["SET", "k"], err("ERR wrong number of arguments for 'set' command")),
            (["NOSUCH"], err("ERR unknown command 'NOSUCH', with args beginning with: ")),
        ])
    entries = [fields(e) for e in client.call("ACL", "LOG")]
    got = [(e[b"count"], e[b"reason"], e[b"context"], e[b"object"], e[b"username"], e[b"entry-id"])
           for e in entries]
    assert got == [
        (1, b"command", b"toplevel", b"acl|list", b"u", 3),
        (1, b"channel", b"toplevel", b"sport", b"u", 2),
        (1, b"key", b"toplevel", b"other", b"u", 1),
        (2, b"command", b"toplevel", b"set", b"u", 0),
    ]
    assert b"user=u" in entries[0][b"client-info"]
    assert entries[3][b"timestamp-created"] <= entries[3][b"timestamp-last-updated"]
    run_table(client, [
        (["ACL", "LOG", "0"], b"*0\r\n"),
        (["ACL", "LOG", "-1"], b"*0\r\n"),
        (["ACL", "LOG", "02"], err("ERR value is not an integer or out of range")),
        (["ACL", "LOG", "+2"], err("ERR value is not an integer or out of range")),
        (["ACL", "LOG", "1", "2"], err("ERR unknown subcommand or wrong number of arguments for 'LOG'. Try ACL HELP.")),
    ])
    assert len(client.call("ACL", "LOG", "2")) == 2
    # RESP2: flat arrays of 20 with age-seconds as a bulk; RESP3: maps with a double.
    raw = client.call_raw("ACL", "LOG", "1")
    assert raw.startswith(b"*1\r\n*20\r\n$5\r\ncount\r\n:1\r\n")
    assert re.search(rb"\$11\r\nage-seconds\r\n\$\d+\r\n[0-9.]+\r\n", raw)
    client.call("HELLO", "3")
    raw = client.call_raw("ACL", "LOG", "1")
    assert raw.startswith(b"*1\r\n%10\r\n$5\r\ncount\r\n:1\r\n")
    assert re.search(rb"\$11\r\nage-seconds\r\n,[0-9.]+\r\n", raw)
    client.call("HELLO", "2")
    assert client.call_raw("ACL", "LOG", "RESET") == OK
    assert client.call_raw("ACL", "LOG") == b"*0\r\n"
    assert client.call_raw("ACL", "DRYRUN", "u", "SET", "k", "v") == bulk(
        "User u has no permissions to run the 'set' command")


def test_commands_the_connection_serves_and_queued_commands_are_checked(server, client):
    assert client.call_raw("ACL", "SETUSER", "sub", "on", ">p", "+subscribe", "&a") == OK
    assert client.call_raw("ACL", "SETUSER", "g", "on", ">p", "+get", "+multi", "+exec", "+client", "+reset", "~*") == OK
    with server.connect() as c:
        assert c.call_raw("AUTH", "sub", "p") == OK
        assert c.call_raw("SUBSCRIBE", "a", "b") == \
            err("NOPERM User sub has no permissions to access the 'b' channel")
        assert c.call_raw("SSUBSCRIBE", "a") == err("NOPERM User sub has no permissions to run the 'ssubscribe' command")
    with server.connect() as c:
        assert c.call_raw("AUTH", "g", "p") == OK
        run_table(c, [
            (["WATCH", "k"], err("NOPERM User g has no permissions to run the 'watch' command")),
            (["MONITOR"], err("NOPERM User g has no permissions to run the 'monitor' command")),
            (["MONITOR", "x"], err("ERR wrong number of arguments for 'monitor' command")),
            # Refused as it is queued, which fails the transaction.
            (["MULTI"], OK),
            (["SET", "x", "1"], err("NOPERM User g has no permissions to run the 'set' command")),
            (["GET", "x"], b"+QUEUED\r\n"),
            (["EXEC"], err("EXECABORT Transaction discarded because of previous errors.")),
        ])
    entry = fields(client.call("ACL", "LOG", "1")[0])
    assert (entry[b"reason"], entry[b"context"], entry[b"object"]) == (b"command", b"multi", b"set")
    # RESET gives the record back to the default user.
    with server.connect() as c:
        assert c.call_raw("AUTH", "g", "p") == OK
        assert b" user=g " in c.call("CLIENT", "INFO")
        assert c.call_raw("RESET") == b"+RESET\r\n"
        assert b" user=default " in c.call("CLIENT", "INFO")


# A login that EXEC runs changes the user the commands queued behind it run
# as: each is judged by the new user's rights and runs as it. (A name too long
# to sit inside its string object checks that nothing reads the old login's
# name after it is gone.)
@pytest.mark.parametrize("user", ["bob", "a_name_longer_than_a_short_string"])
@pytest.mark.parametrize("login", [("AUTH", "{}", "pw"), ("HELLO", "2", "AUTH", "{}", "pw")])
def test_commands_queued_behind_a_login_run_as_the_user_it_logged_in(server, client, user, login):
    assert client.call_raw("SET", "secret:k", "s") == OK
    assert client.call_raw("SET", "app:k", "a") == OK
    assert client.call_raw("ACL", "SETUSER", user, "on", ">pw", "~app:*", "&*", "+@all") == OK
    with server.connect() as c:
        assert c.call_raw("MULTI") == OK
        for cmd in ([w.format(user) for w in login], ["GET", "secret:k"], ["GET", "app:k"], ["ACL", "WHOAMI"]):
            assert c.call_raw(*cmd) == b"+QUEUED\r\n"
        reply = c.call("EXEC")
        assert reply[1:] == [Error(f"NOPERM User {user} has no permissions to access the 'secret:k' key"), b"a",
                             user.encode()]
        assert c.call("ACL", "WHOAMI") == user.encode()


# Inside MULTI, EXEC and DISCARD run at once rather than being queued; they
# still need their rights, as the user has them then. A refused EXEC ends the
# transaction; a refused DISCARD leaves it to abort at EXEC.
@pytest.mark.parametrize("rule, ending", [
    ("-exec", [(("EXEC",), err("EXECABORT Transaction discarded because of: NOPERM User e has no permissions to "
                               "run the 'exec' command"))]),
    ("-discard", [(("DISCARD",), err("NOPERM User e has no permissions to run the 'discard' command")),
                  (("EXEC",), b"-EXECABORT Transaction discarded because of previous errors.\r\n")]),
])
def test_exec_and_discard_inside_multi_need_their_rights(server, client, rule, ending):
    assert client.call_raw("ACL", "SETUSER", "e", "on", ">pw", "~*", "&*", "+@all") == OK
    with server.connect() as c:
        assert c.call_raw("AUTH", "e", "pw") == OK
        assert c.call_raw("MULTI") == OK
        assert c.call_raw("SET", "k", "1") == b"+QUEUED\r\n"
        assert client.call_raw("ACL", "SETUSER", "e", rule) == OK
        for cmd, want in ending:
            assert c.call_raw(*cmd) == want
        assert c.call_raw("EXISTS", "k") == integer(0)
    entry = fields(client.call("ACL", "LOG", "1")[0])
    assert (entry[b"reason"], entry[b"context"], entry[b"object"]) == (b"command", b"multi", rule[1:].encode())


def test_sort_patterns_need_the_right_to_read_every_key(server, client):
    for k, v in (("al", "2"), ("al", "1"), ("w_1", "5"), ("w_2", "3"), ("h_1", "a"), ("h_2", "b")):
        if k == "al":
            client.call_raw("RPUSH", k, v)
        else:
            client.call_raw("SET", k, v)
    by_denied = err("ERR BY option of SORT denied due to insufficient ACL permissions.")
    get_denied = err("ERR GET option of SORT denied due to insufficient ACL permissions.")
    users = {
        "named": ["~al", "~w_*", "~h_*"],  # every key it touches, yet not all keys
        "writeall": ["%W~*", "~al"],  # every key, but not to read
        "readall": ["%R~*"],
    }
    for name, patterns in users.items():
        assert client.call_raw("ACL", "SETUSER", name, "on", ">p", *patterns, "+@all") == OK
    for name, by_reply, get_reply in (("named", by_denied, get_denied), ("writeall", by_denied, get_denied),
                                      ("readall", array(["2", "1"]), array(["a", "b"]))):
        with server.connect() as c:
            assert c.call_raw("AUTH", name, "p") == OK
            assert c.call_raw("SORT", "al", "BY", "w_*") == by_reply, name
            assert c.call_raw("SORT", "al", "GET", "h_*") == get_reply, name
            # Patterns that read nothing else need no such right.
            assert c.call_raw("SORT", "al", "BY", "nosort", "GET", "#") == array(["2", "1"]), name


# Label searches and SORT patterns reach keys by their content; each such key
# is read only through a permission set that allows the command itself. The
# users: a set holding every key but no command, beside a selector that runs
# everything on app:* only; a selector that may only run EXISTS on secret:*;
# a selector that may SORT (not SORT_RO) reading every key; and, as the
# control, a selector that runs everything on every key.
REACH_USERS = {
    "keys_no_commands": ["~*", "-@all", "(+@all ~app:*)"],
    "exists_only": ["~app:*", "+@all", "(+exists ~secret:*)"],
    "sort_reads_all": ["~app:*", "+@all", "(+sort ~app:* %R~*)"],
    "selector_all": ["-@all", "+ping", "(+@all ~*)"],
}


def test_keys_reached_by_content_are_read_only_through_a_set_that_allows_the_command(server, client):
    for k in ("app:1", "secret:1"):
        assert client.call_raw("TS.CREATE", k, "LABELS", "t", "1", k.split(":")[0], "yes") == OK
        assert client.call_raw("TS.ADD", k, "1000", "42") == integer(1000)
    assert client.call_raw("RPUSH", "app:l", "1") == integer(1)
    assert client.call_raw("SET", "secret:1w", "99") == OK
    assert client.call_raw("HSET", "secret:h1", "f", "topsecret") == integer(1)
    for name, rules in REACH_USERS.items():
        assert client.call_raw("ACL", "SETUSER", name, "on", ">p", *rules) == OK
    app_only = {
        "mget": [[b"app:1", [], [1000, "42"]]],
        "mrange": b"*1\r\n*3\r\n" + bulk("app:1") + b"*0\r\n*1\r\n*2\r\n:1000\r\n+42\r\n",
        "queryindex": array(["app:1"]),
        "querylabels": array(["app", "t"]),
    }
    both = {
        "mget": [[b"app:1", [], [1000, "42"]], [b"secret:1", [], [1000, "42"]]],
        "mrange": b"*2\r\n*3\r\n" + bulk("app:1") + b"*0\r\n*1\r\n*2\r\n:1000\r\n+42\r\n"
                  b"*3\r\n" + bulk("secret:1") + b"*0\r\n*1\r\n*2\r\n:1000\r\n+42\r\n",
        "queryindex": array(["app:1", "secret:1"]),
        "querylabels": array(["app", "secret", "t"]),
    }
    get_denied = err("ERR GET option of SORT denied due to insufficient ACL permissions.")
    sorted_secret = b"*1\r\n" + bulk("99")
    sorted_field = b"*1\r\n" + bulk("topsecret")
    expected = {
        "keys_no_commands": (app_only, get_denied, get_denied),
        "exists_only": (app_only, get_denied, get_denied),
        "sort_reads_all": (app_only, sorted_secret, get_denied),
        "selector_all": (both, sorted_secret, sorted_field),
    }
    for name, (series, sort_reply, sort_ro_reply) in expected.items():
        with server.connect() as c:
            assert c.call_raw("AUTH", name, "p") == OK
            # TS.MGET lists the series in no defined order.
            assert sorted(c.call("TS.MGET", "FILTER", "t=1")) == series["mget"], name
            assert c.call_raw("TS.MRANGE", "-", "+", "FILTER", "t=1") == series["mrange"], name
            assert c.call_raw("TS.QUERYINDEX", "t=1") == series["queryindex"], name
            assert c.call_raw("TS.QUERYLABELS", "LABELS") == series["querylabels"], name
            assert c.call_raw("SORT", "app:l", "BY", "nosort", "GET", "secret:*w") == sort_reply, name
            assert c.call_raw("SORT_RO", "app:l", "BY", "nosort", "GET", "secret:h*->f") == sort_ro_reply, name


def test_save_and_load_round_trip_and_a_bad_file_is_reported_whole(tmp_path, server_factory):
    path = tmp_path / "users.acl"
    path.write_text("user default on nopass ~* &* +@all\nuser old on nopass +@all ~*\n")
    srv = server_factory("--aclfile", str(path))
    assert f"[INFO] ACL file loaded: {path}\n" in srv.log()
    with srv.connect() as c:
        assert c.call("ACL", "USERS") == [b"default", b"old"]
        rules = ["on", ">pw", "%R~r*", "~a b", "&(c)", "+@all", "-get", "(~s* +set)"]
        assert c.call_raw("ACL", "SETUSER", "u", *rules) == OK
        assert c.call_raw("ACL", "DELUSER", "old") == integer(1)
        listed = c.call("ACL", "LIST")
        assert c.call_raw("ACL", "SAVE") == OK
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        assert c.call_raw("ACL", "SETUSER", "later", "on") == OK
        assert c.call_raw("ACL", "LOAD") == OK
        assert c.call("ACL", "LIST") == listed

        path.write_text("# comment\nuser a on\nUser b\nuser a off\nuser c +nosuch\n")
        want = (f"ERR {path}: line 3: a line should start with the 'user' keyword; line 4: duplicate user 'a'; "
                "line 5: error in rule '+nosuch': Unknown command or category name in ACL. WARNING: ACL errors "
                "detected, no change to the previously active ACL rules was performed")
        assert c.call_raw("ACL", "LOAD") == err(want)
        assert c.call("ACL", "LIST") == listed


@pytest.mark.parametrize("content, error", [
    ("user default on nopass ~* +@all +nosuch\n",
     "{path}: line 1: error in rule '+nosuch': Unknown command or category name in ACL"),
    ("user a on\nUser b\nuser a off\n",
     "{path}: line 2: a line should start with the 'user' keyword; line 3: duplicate user 'a'"),
    (None, "opening '{path}': No such file or directory"),
    # A password with a blank, left unquoted, and one to remove that the user
    # does not have: the rule is named by the marker, never a word of it.
    ("user default on nopass ~* +@all\nuser bob on >Zq7pw Xy9tail ~* +@all\n",
     "{path}: line 2: error in rule (hidden): Syntax error"),
    ("user bob on <Zq7pw\n",
     "{path}: line 1: error in rule (hidden): The password you are trying to remove from the user does not exist"),
], ids=["bad rule", "bad lines", "missing", "password with a blank", "password to remove"])
def test_a_users_file_that_cannot_be_loaded_stops_the_start(tmp_path, content, error):
    path = tmp_path / "users.acl"
    if content is not None:
        path.write_text(content)
    # Many databases keep the expiry cycles busy while the process ends. The
    # bound only keeps a hung start from hanging the run (the process is
    # killed then): a start on a loaded machine may take many seconds.
    out = subprocess.run([velmor_bin(), "--port", str(free_port()), "--dir", str(tmp_path), "--databases", "1000",
                          "--aclfile", str(path)], capture_output=True, timeout=scaled(60), stdin=subprocess.DEVNULL)
    assert out.returncode == 1, out
    log = refusal_log(out.stderr.decode(errors="replace"))
    want = (f"Can't load the ACL file '{path}': {error.format(path=path)}. Fix the line named, or start without "
            "aclfile")
    assert log.endswith(f"[FATAL] {want}\n"), log[-2000:]
    assert "Zq7pw" not in log and "Xy9tail" not in log


# The users file splits its lines at every Unicode white-space character, so
# a name holding one would read back from ACL SAVE as a shorter name and a
# stray rule, and stop ACL LOAD and the next start.
UNREADABLE_NAMES = ["a b", "a\tb", "a\nb", "a\rb", "a\0b", "a\x0bb", "a\x0cb", "a\u0085b", "a\u00a0b", "a\u1680b",
                    "a\u2000b", "a\u200ab", "a\u2028b", "a\u2029b", "a\u202fb", "a\u205fb", "a\u3000b", "\u3000",
                    "trailing\u2003", "\0"]


def test_names_the_users_file_could_not_read_back_are_refused(client):
    refused = err("ERR Usernames can't contain spaces or null characters")
    run_table(client, [(["ACL", "SETUSER", name, "on"], refused) for name in UNREADABLE_NAMES] +
              [(["ACL", "USERS"], array(["default"]))])


# Odd but readable: punctuation, letters beyond ASCII, a first character that
# means something elsewhere in the file (comments, quoted patterns,
# selectors, passwords) and a zero-width space, which is no white space.
READABLE_NAMES = ["a.b-c_d@e:f/g", "\u00fcml\u00e4ut", "\u540d\u524d", '"quoted', 'a"b', "#hash", "(paren)", ">gt",
                  "a\u200bb"]


@pytest.mark.parametrize("name", READABLE_NAMES, ids=ascii)
def test_an_accepted_name_survives_save_load_and_a_restart(tmp_path, server_factory, name):
    path = tmp_path / "users.acl"
    path.write_text("user default on nopass ~* &* +@all\n")
    srv = server_factory("--aclfile", str(path))
    with srv.connect() as c:
        assert c.call_raw("ACL", "SETUSER", name, "on", ">pw", "~k*", "+get") == OK
        listed = c.call("ACL", "LIST")
        assert c.call_raw("ACL", "SAVE") == OK
        assert c.call_raw("ACL", "LOAD") == OK
        assert c.call("ACL", "LIST") == listed
    assert srv.stop() == 0
    again = server_factory("--aclfile", str(path))
    with again.connect() as c:
        assert c.call("ACL", "LIST") == listed


def test_save_and_load_without_a_users_file(client):
    run_table(client, [
        (["ACL", "LOAD"], err("ERR This Velmor instance is not configured to use an ACL file")),
        (["ACL", "SAVE"], err("ERR This Velmor instance is not configured to use an ACL file. You may want to "
                              "specify users via the ACL SETUSER command and make sure to also set an aclfile "
                              "configuration directive.")),
    ])


def closed_without_messages(conn, wait=10.0):
    """Reads until the server closes the connection; what arrived first."""
    conn.sock.settimeout(scaled(wait))
    got = b""
    while True:
        chunk = conn.sock.recv(65536)
        if not chunk:
            return got
        got += chunk


@pytest.mark.parametrize("subscribe, change, publish", [
    (("SUBSCRIBE", "ch"), ("ACL", "SETUSER", "u", "resetchannels"), ("PUBLISH", "ch", "x")),
    (("SUBSCRIBE", "a", "ch"), ("ACL", "SETUSER", "u", "resetchannels", "&a"), ("PUBLISH", "ch", "x")),
    # A pattern must stay among the user's patterns as it is written.
    (("PSUBSCRIBE", "ch*"), ("ACL", "SETUSER", "u", "resetchannels", "&ch"), ("PUBLISH", "ch1", "x")),
    (("SSUBSCRIBE", "ch"), ("ACL", "SETUSER", "u", "resetchannels", "&other"), ("SPUBLISH", "ch", "x")),
    (("SUBSCRIBE", "ch"), ("ACL", "DELUSER", "u"), ("PUBLISH", "ch", "x")),
    (("SUBSCRIBE", "ch"), "load", ("PUBLISH", "ch", "x")),
])
def test_subscribers_whose_channels_are_revoked_are_closed(tmp_path, server_factory, subscribe, change, publish):
    path = tmp_path / "users.acl"
    path.write_text("user default on nopass ~* &* +@all\n")
    srv = server_factory("--aclfile", str(path))
    with srv.connect() as admin, srv.connect() as sub, srv.connect() as bystander:
        assert admin.call_raw("ACL", "SETUSER", "u", "on", ">pw", "~a:*", "&ch", "&ch*", "&a", "+@pubsub") == OK
        assert sub.call_raw("AUTH", "u", "pw") == OK
        sub.send(*subscribe)
        for _ in subscribe[1:]:
            sub.read_raw()
        # A subscriber of another user keeps its subscription.
        bystander.send(*subscribe)
        for _ in subscribe[1:]:
            bystander.read_raw()
        if change == "load":
            path.write_text("user default on nopass ~* &* +@all\nuser u on >pw ~a:* &a +@pubsub\n")
            assert admin.call_raw("ACL", "LOAD") == OK
        else:
            assert admin.call_raw(*change) in (OK, integer(1))
        # Only the bystander still counts; the revoked one is closed.
        assert admin.call_raw(*publish) == integer(1)
        assert b"x" not in closed_without_messages(sub)
        assert bystander.read_raw().endswith(bulk("x"))


def test_a_publish_in_the_same_write_as_deluser_no_longer_counts_the_users_subscriber(server_factory):
    # One worker serves all: the deleted user's connection cannot end while
    # the admin's write is being served, so only the revocation of its
    # subscriber, before its connection is ended, keeps PUBLISH from counting it.
    srv = server_factory("--threads", "1")
    with srv.connect() as admin:
        for i in range(30):
            user = f"u{i}"
            assert admin.call_raw("ACL", "SETUSER", user, "on", ">pw", "&ch", "+@all") == OK
            with srv.connect() as sub:
                assert sub.call_raw("AUTH", user, "pw") == OK
                sub.send("SUBSCRIBE", "ch")
                assert sub.read_raw() == b"*3\r\n" + bulk("subscribe") + bulk("ch") + integer(1)
                admin.send_raw(encode_command("ACL", "DELUSER", user) + encode_command("PUBLISH", "ch", "x"))
                assert (admin.read_raw(), admin.read_raw()) == (integer(1), integer(0)), user
                assert b"x" not in closed_without_messages(sub)


@pytest.mark.parametrize("subscribe, publish", [
    (("SUBSCRIBE", "ch"), ("PUBLISH", "ch", "x")),
    (("PSUBSCRIBE", "ch*"), ("PUBLISH", "ch1", "x")),
    (("SSUBSCRIBE", "ch"), ("SPUBLISH", "ch", "x")),
])
def test_a_subscription_queued_before_its_channel_was_revoked_is_refused_by_exec(client, server, subscribe, publish):
    assert client.call_raw("ACL", "SETUSER", "u", "on", ">pw", "&ch", "&ch*", "+@all") == OK
    with server.connect() as sub:
        assert sub.call_raw("AUTH", "u", "pw") == OK
        assert sub.call_raw("MULTI") == OK
        assert sub.call_raw(*subscribe) == b"+QUEUED\r\n"
        # The change looks at the subscribers before the queued one is one.
        assert client.call_raw("ACL", "SETUSER", "u", "resetchannels", "&other") == OK
        denied = err(f"NOPERM User u has no permissions to access the '{subscribe[1]}' channel")
        assert sub.call_raw("EXEC") == b"*1\r\n" + denied
        assert client.call_raw(*publish) == integer(0)
        assert sub.call_raw("PING") == b"+PONG\r\n"
    entry = fields(client.call("ACL", "LOG", "1")[0])
    assert (entry[b"reason"], entry[b"object"]) == (b"channel", subscribe[1].encode())


# A MONITOR feed delivers every client's commands with no command of its own,
# like a subscription: once its user may no longer run MONITOR it is closed
# and fed nothing more; a change that leaves MONITOR allowed keeps it.
@pytest.mark.parametrize("change, kept", [
    (["-monitor"], False),
    (["off"], False),
    (["-@all", "+get"], False),
    (["resetkeys", "~other"], True),
])
def test_a_monitor_whose_user_may_no_longer_monitor_is_closed(server, client, change, kept):
    assert client.call_raw("ACL", "SETUSER", "m", "on", ">pw", "~*", "&*", "+@all") == OK
    with server.connect() as mon, server.connect() as bystander:
        assert mon.call_raw("AUTH", "m", "pw") == OK
        assert mon.call_raw("MONITOR") == OK
        assert bystander.call_raw("MONITOR") == OK
        assert client.call_raw("ACL", "SETUSER", "m", *change) == OK
        assert client.call_raw("SET", "k", "after") == OK
        assert bystander.read_raw().endswith(b'"SET" "k" "after"\r\n')
        if kept:
            assert mon.read_raw().endswith(b'"SET" "k" "after"\r\n')
        else:
            # Read to the close; a line of the SET fails at once.
            mon.sock.settimeout(scaled(10))
            got = b""
            while chunk := mon.sock.recv(65536):
                got += chunk
                assert b"after" not in got


def test_a_subscriber_whose_channels_stay_allowed_keeps_them(client, server):
    assert client.call_raw("ACL", "SETUSER", "u", "on", ">pw", "&ch", "+@pubsub") == OK
    with server.connect() as sub:
        assert sub.call_raw("AUTH", "u", "pw") == OK
        sub.call("SUBSCRIBE", "ch")
        for change in (["&other"], ["resetchannels", "&c*"], ["-publish"], ["off"]):
            assert client.call_raw("ACL", "SETUSER", "u", *change) == OK
            assert client.call_raw("PUBLISH", "ch", "x") == integer(1)
            assert sub.read_raw() == b"*3\r\n" + bulk("message") + bulk("ch") + bulk("x")


def test_invalidations_gathered_before_setuser_go_out_under_the_rights_they_were_earned_with(client, server):
    assert client.call_raw("ACL", "SETUSER", "u", "on", ">pw", "~*", "&*", "+@all") == OK
    with server.connect() as tracker:
        assert tracker.call_raw("AUTH", "u", "pw") == OK
        tracker.call("HELLO", "3")
        assert tracker.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "k") == OK
        # Inside one transaction the write's invalidation is still waiting
        # when SETUSER takes the key away from u; u could read it when it
        # changed, so it is told.
        for cmd in (["MULTI"], ["SET", "k1", "v"], ["ACL", "SETUSER", "u", "resetkeys", "~other"]):
            client.call(*cmd)
        assert client.call("EXEC") == ["OK", "OK"]
        # Its own next command would filter the key away by the new rights.
        tracker.send("PING")
        pushed = b">2\r\n" + bulk("invalidate") + b"*1\r\n" + bulk("k1")
        # The push travels beside the replies: before or after the PONG.
        frames = [tracker.read_raw(), tracker.read_raw()]
        assert sorted(frames) == sorted([pushed, b"+PONG\r\n"])


# A request that waited — held by a pause (the table), or parked in a blocking
# command (the test after it) — runs under its user's rights as they are when
# it runs again. The user could
# read and write every key when the request arrived, so it was not counted as
# restricted; narrowed meanwhile, it must be judged (and refused) all the same.
# `queued` runs before the wait; `sent` waits until `release`.
SECRET_DENIED = "NOPERM User w has no permissions to access the '{}' key"


@pytest.mark.parametrize("queued, sent, release, reply, untouched", [
    ([], ("SET", "secret:w", "x"), ("CLIENT", "UNPAUSE"), err(SECRET_DENIED.format("secret:w")),
     ("EXISTS", "secret:w", integer(0))),
    ([("MULTI",), ("SET", "secret:w", "x")], ("EXEC",), ("CLIENT", "UNPAUSE"),
     b"*1\r\n" + err(SECRET_DENIED.format("secret:w")), ("EXISTS", "secret:w", integer(0))),
])
def test_a_request_that_waited_is_judged_by_the_rights_its_user_has_when_it_runs(server, client, queued, sent,
                                                                                   release, reply, untouched):
    assert client.call_raw("ACL", "SETUSER", "w", "on", ">pw", "~*", "&*", "+@all") == OK
    with server.connect() as waiter:
        assert waiter.call_raw("AUTH", "w", "pw") == OK
        for args in queued:
            waiter.call(*args)
        if release[0] == "CLIENT":
            assert client.call_raw("CLIENT", "PAUSE", "100000", "WRITE") == OK
        waiter.send(*sent)
        eventually(lambda: info_field(client, "clients", "blocked_clients") == "1", "the request waits")
        assert client.call_raw("ACL", "SETUSER", "w", "resetkeys", "~app:*") == OK
        assert client.call_raw(*release) in (OK, integer(1))
        assert waiter.read_raw() == reply
    assert client.call_raw(*untouched[:2]) == untouched[2]


def test_a_parked_command_is_judged_by_the_rights_its_user_has_when_it_wakes(server_factory):
    """BLPOP parks while w may run it on every key, and is woken by a push
    after w lost the command or the key: it is refused and pops nothing, on
    every one of several parks. One worker serves every connection, so the
    push has ended and let go of the key's write-order stripe before the woken
    BLPOP runs again: on another worker the re-run could find the stripe
    still held and be retried, and the retry's own look at the login would
    judge it anyway, hiding a wake that is not judged again."""
    srv = server_factory("--threads", "1")
    narrowings = [
        (["-blpop"], err("NOPERM User w has no permissions to run the 'blpop' command")),
        (["resetkeys", "~app:*"], err(SECRET_DENIED.format("secret:q"))),
    ]
    with srv.connect() as admin, srv.connect() as waiter:
        assert admin.call_raw("ACL", "SETUSER", "w", "on", ">pw", "~*", "&*", "+@all") == OK
        assert waiter.call_raw("AUTH", "w", "pw") == OK
        for cycle, (change, refusal) in enumerate(narrowings * 3):
            assert admin.call_raw("ACL", "SETUSER", "w", "reset", "on", ">pw", "~*", "&*", "+@all") == OK
            waiter.send("BLPOP", "secret:q", "0")
            # Its login was looked at before it ran; the change must come
            # after it parked.
            eventually(lambda: info_field(admin, "clients", "blocked_clients") == "1", "BLPOP parks")
            assert admin.call_raw("ACL", "SETUSER", "w", *change) == OK
            assert admin.call_raw("LPUSH", "secret:q", "v") == integer(1)
            assert waiter.read_raw() == refusal, f"park {cycle}: {change}"
            assert admin.call_raw("LPOP", "secret:q") == bulk("v"), f"park {cycle}: {change}"


@pytest.mark.parametrize("made_again_by", ["setuser", "load"])
def test_a_user_deleted_and_made_again_does_not_inherit_the_old_ones_connections(tmp_path, server_factory,
                                                                                made_again_by):
    path = tmp_path / "users.acl"
    only_default = "user default on nopass ~* &* +@all\n"
    path.write_text(only_default)
    srv = server_factory("--aclfile", str(path))
    with srv.connect() as admin, srv.connect() as old, srv.connect() as waiting:
        assert admin.call_raw("ACL", "SETUSER", "bob", "on", ">old", "~bob:*", "+get", "+set", "+blpop") == OK
        for c in (old, waiting):
            assert c.call_raw("AUTH", "bob", "old") == OK
        waiting.send("BLPOP", "bob:list", "0")
        eventually(lambda: info_field(admin, "clients", "blocked_clients") == "1", "BLPOP waits")
        if made_again_by == "setuser":
            assert admin.call_raw("ACL", "DELUSER", "bob") == integer(1)
            assert admin.call_raw("ACL", "SETUSER", "bob", "on", ">new", "~*", "+@all") == OK
        else:
            assert admin.call_raw("ACL", "LOAD") == OK
            path.write_text(only_default + "user bob on >new ~* +@all\n")
            assert admin.call_raw("ACL", "LOAD") == OK
        # Both old connections are closed: the idle one runs nothing more, the
        # waiting one is not served.
        assert closed_without_messages(old) == b""
        assert closed_without_messages(waiting) == b""
        assert admin.call_raw("LPUSH", "bob:list", "v") == integer(1)
        with pytest.raises(OSError):
            old.send("SET", "x", "1")
            old.read_raw()
        assert admin.call_raw("EXISTS", "x") == integer(0)
        with srv.connect() as fresh:
            assert fresh.call_raw("AUTH", "bob", "old") == err(
                "WRONGPASS invalid username-password pair or user is disabled.")
            assert fresh.call_raw("AUTH", "bob", "new") == OK
            assert fresh.call_raw("SET", "x", "1") == OK


@pytest.mark.parametrize("before, held, point", [
    # The pipeline's rights check, that of a command the connection serves
    # itself, and a transaction's queue (its subscription is not checked again).
    ([], ("GET", "secret:k"), "logged-in-get"),
    ([], ("SUBSCRIBE", "secret:ch"), "logged-in-subscribe"),
    ([(("MULTI",), OK), (("SUBSCRIBE", "app:ch"), b"+QUEUED\r\n")], ("EXEC",), "logged-in-exec"),
])
def test_a_login_whose_user_is_made_again_meanwhile_runs_nothing_more(tmp_path, before, held, point):
    # The command is held after its connection found its login still holds
    # and before its rights are checked; meanwhile the user is deleted and
    # made again with the rights the old login lacks.
    directory = tmp_path / "node"
    directory.mkdir()
    srv = start_server(directory, ["--threads", "4"], env=dict(os.environ, VELMOR_TEST_FAILPOINTS=point))
    try:
        with srv.connect() as old:
            assert old.call_raw("SET", "secret:k", "v") == OK
            assert old.call_raw("ACL", "SETUSER", "u", "on", ">pw1", "~app:*", "&app:*", "+@all") == OK
            assert old.call_raw("AUTH", "u", "pw1") == OK
            run_table(old, before)
            old.send_raw(encode_command(*held) + encode_command("SET", "secret:w", "by-old-login"))
            eventually(lambda: holds.held(directory, point), "the command is held")
            # Served by another worker: the old login's one is held.
            with a_free_worker(srv) as admin:
                assert admin.call_raw("ACL", "DELUSER", "u") == integer(1)
                assert admin.call_raw("ACL", "SETUSER", "u", "on", ">pw2", "~secret:*", "&secret:*", "+@all") == OK
                holds.release(directory, point)
                # Neither the held command nor the one behind it ran, and
                # nothing was answered.
                assert closed_without_messages(old) == b""
                assert admin.call_raw("EXISTS", "secret:w") == integer(0)
                assert admin.call("PUBSUB", "NUMSUB", "secret:ch", "app:ch") == [b"secret:ch", 0, b"app:ch", 0]
    finally:
        holds.release(directory, point)
        assert srv.stop() == 0


def test_a_login_that_races_its_users_deletion_is_judged_by_that_user_afterwards(tmp_path):
    # The login has read its user when the user is deleted and made again
    # with every key and channel; its record names the user only afterwards.
    # The subscriptions and the keys it is told about are judged from then on
    # by the user it logged in as, which is gone.
    point = "login-user-read"
    directory = tmp_path / "node"
    directory.mkdir()
    srv = start_server(directory, ["--threads", "4"], env=dict(os.environ, VELMOR_TEST_FAILPOINTS=point))
    try:
        with srv.connect() as racing:
            assert racing.call_raw("ACL", "SETUSER", "u", "on", ">pw1", "~app:*", "&*", "+@all") == OK
            racing.call("HELLO", "3")
            assert racing.call_raw("SUBSCRIBE", "ch") == b">3\r\n" + bulk("subscribe") + bulk("ch") + integer(1)
            assert racing.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "secret:") == OK
            racing.send("AUTH", "u", "pw1")
            eventually(lambda: holds.held(directory, point), "the login is held")
            with a_free_worker(srv) as admin:
                assert admin.call_raw("ACL", "DELUSER", "u") == integer(1)
                assert admin.call_raw("ACL", "SETUSER", "u", "on", ">pw2", "~*", "&*", "+@all") == OK
                holds.release(directory, point)
                assert racing.read_raw() == OK
                assert admin.call_raw("SET", "secret:x", "1") == OK
                # Any change of the users looks at every subscriber again.
                assert admin.call_raw("ACL", "SETUSER", "other") == OK
                assert admin.call_raw("PUBLISH", "ch", "x") == integer(0)
                assert closed_without_messages(racing) == b""
    finally:
        holds.release(directory, point)
        assert srv.stop() == 0


def test_a_user_changed_but_not_deleted_keeps_its_connections(tmp_path, server_factory):
    path = tmp_path / "users.acl"
    path.write_text("user default on nopass ~* &* +@all\nuser bob on >pw ~bob:* +get\n")
    srv = server_factory("--aclfile", str(path))
    with srv.connect() as admin, srv.connect() as bob:
        assert bob.call_raw("AUTH", "bob", "pw") == OK
        assert admin.call_raw("ACL", "SETUSER", "bob", "+set") == OK
        assert bob.call_raw("SET", "bob:1", "v") == OK
        # Cleared and given its rights again, it is still the user bob logged in as.
        assert admin.call_raw("ACL", "SETUSER", "bob", "reset", "on", ">pw", "~bob:*", "+get", "+set") == OK
        assert bob.call_raw("GET", "bob:1") == bulk("v")
        path.write_text("user default on nopass ~* &* +@all\nuser bob on >pw ~bob:* +get +del\n")
        assert admin.call_raw("ACL", "LOAD") == OK
        assert bob.call_raw("GET", "bob:1") == bulk("v")
        assert bob.call_raw("SET", "bob:1", "w") == err("NOPERM User bob has no permissions to run the 'set' command")
