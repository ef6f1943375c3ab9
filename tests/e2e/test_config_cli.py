"""The command line and the configuration file as the process sees them."""
import subprocess

import pytest

import conftest


def run(*args, cwd=None):
    return subprocess.run([conftest.velmor_bin(), *args], capture_output=True, timeout=conftest.scaled(10), cwd=cwd)


def test_help_and_version_exit_zero_on_stdout():
    help_out = run("--help")
    assert help_out.returncode == 0
    assert b"--port PORT" in help_out.stdout
    assert b"--slave-priority" not in help_out.stdout
    assert help_out.stderr == b""
    # The help sends no one to a document or a code name they cannot find.
    assert b"--loglevel" in help_out.stdout
    assert b".md" not in help_out.stdout and b"::" not in help_out.stdout
    for flag in ("--version", "-V"):
        version = run(flag)
        assert version.returncode == 0
        assert version.stdout.startswith(b"velmor ")


def test_command_line_errors_exit_two_with_the_parsers_message():
    cases = [
        (["--port", "65536"], b"--port"),
        (["--no-such-option"], b"--no-such-option"),
        (["--cluster-enabled", "maybe"], b"expected 'yes' or 'no', got 'maybe'"),
        (["--protected-mode", "On"], b"expected 'yes' or 'no', got 'on'"),
        (["--aof-preamble"], b"--aof-preamble"),
        (["--maxmemory", "3x"], b"invalid value '3x' for '--maxmemory': not a memory size"),
        (["--replicaof", "10.0.0.1"], b"--replicaof"),
    ]
    for args, message in cases:
        out = run(*args)
        assert out.returncode == 2, args
        assert message in out.stderr, (args, out.stderr)
        assert out.stdout == b"", args


def test_a_bad_configuration_line_ends_the_start(tmp_path):
    conf = tmp_path / "velmor.conf"
    conf.write_text("# settings\nport 6390\nmaxmemory lots\n")
    out = run("--configfile", str(conf), "--port", str(conftest.free_port()), "--dir", str(tmp_path))
    assert out.returncode == 1
    conftest.refusal_log(out.stderr.decode(errors="replace"))
    assert (b"Bad directive or wrong number of arguments \xe2\x80\x94 " + str(conf).encode() +
            b": line 3: invalid value 'lots' for 'maxmemory': not a memory size (in: maxmemory lots)") in out.stderr


# Boolean options take the words the configuration file takes, so a setting
# that is on by default can be turned off from the command line too.
@pytest.mark.parametrize("args, setting, shown", [
    (["--protected-mode", "no"], "protected-mode", b"no"),
    (["--protected-mode=no"], "protected-mode", b"no"),
    (["--protected-mode", "false"], "protected-mode", b"no"),
    (["--activedefrag", "no"], "activedefrag", b"no"),
    (["--activedefrag=NO"], "activedefrag", b"no"),
    (["--key-access-tracking"], "key-access-tracking", b"yes"),
    (["--key-access-tracking", "yes"], "key-access-tracking", b"yes"),
    (["--aof", "no"], "appendonly", b"no"),
    (["--aof-preamble", "no"], None, None),
    (["--update-check", "no"], None, None),
    (["--update-check=0"], None, None),
])
def test_boolean_options_take_the_configuration_files_words(server_factory, args, setting, shown):
    srv = server_factory(*args)
    if setting is not None:
        with srv.connect() as c:
            assert c.call("CONFIG", "GET", setting) == [setting.encode(), shown]


def comes_up(data_dir, args, conf_lines=None):
    """Whether a start with `args`, and a configuration file of `conf_lines`
    when given, comes up and answers."""
    data_dir.mkdir()
    if conf_lines is not None:
        conf = data_dir / "velmor.conf"
        conf.write_text("".join(line + "\n" for line in conf_lines))
        args = ["--configfile", str(conf), *args]
    try:
        srv = conftest.start_server(data_dir, ["--bind", "127.0.0.1", *args])
    except conftest.ServerExited:
        return False
    srv.stop()
    return True


# (name, value, taken): a value is taken, or refused, wherever it is given:
# on the command line (where the name is an option), on a line of the
# configuration file and by CONFIG SET.
ONE_RULE = [
    ("replica-full-sync-guard", "no", True),
    ("replica-full-sync-guard", "OFF", True),
    ("replica-full-sync-guard", "Shrink", True),
    ("replica-full-sync-guard", "bogus", False),
    ("loglevel", "WARN", True),
    ("loglevel", "trace", False),
    ("notify-keyspace-events", "KEA", True),
    ("notify-keyspace-events", "xyz!", False),
    ("cluster-announce-hostname", "node-1.example", True),
    ("cluster-announce-hostname", "node_1", False),
    ("cluster-preferred-endpoint-type", "HOSTNAME", True),
    ("cluster-preferred-endpoint-type", "dns", False),
    ("hll-write-format", "REDIS", True),
    ("hll-write-format", "dense", False),
    ("maxmemory-policy", "AllKeys-LRU", True),
    ("maxmemory-policy", "lru", False),
    ("appendfsync", "No", True),
    ("appendfsync", "sometimes", False),
    ("repl-diskless-load", "SWAPDB", True),
    ("repl-diskless-load", "never", False),
    ("slowlog-log-slower-than", "-1", True),
    ("slowlog-log-slower-than", "9223372036854775808", False),
    ("repl-replica-max-backlog-bytes", "1mb", True),
    ("repl-replica-max-backlog-bytes", "3x", False),
    ("protected-mode", "No", True),
    ("protected-mode", "maybe", False),
    ("maxmemory-samples", "64", True),
    ("maxmemory-samples", "0", False),
    ("replica-announce-port", "7100", True),
    ("replica-announce-port", "70000", False),
    ("aof-use-rdb-preamble", "no", True),
    ("aof-use-rdb-preamble", "maybe", False),
    ("dbfilename", "dump.rdb", True),
    ("dbfilename", "other.rdb", False),
    ("replica-read-only", "yes", True),
    ("replica-read-only", "maybe", False),
]


def test_a_value_is_taken_or_refused_wherever_it_is_given(tmp_path, server):
    options = {line.split()[0].decode()[2:] for line in run("--help").stdout.splitlines()
               if line.strip().startswith(b"--")}
    with server.connect() as c:
        for i, (name, value, taken) in enumerate(ONE_RULE):
            ways = {"file": comes_up(tmp_path / f"file{i}", [], [f"{name} {value}"])}
            if name in options:
                ways["command line"] = comes_up(tmp_path / f"line{i}", [f"--{name}={value}"])
            reply = c.call("CONFIG", "SET", name, value)
            ways["CONFIG SET"] = reply == "OK"
            assert ways == {way: taken for way in ways}, (name, value, reply)


# The settings whose values are passwords or secrets, and words of a value
# that no refusal may show, a comment after the value included.
SECRETS = ["requirepass", "masterauth", "primaryauth", "cluster-bus-secret", "tls-key-file-pass",
           "tls-client-key-file-pass"]
ONE_VALUE = {"requirepass", "masterauth", "primaryauth", "cluster-bus-secret"}
SECRET_WORDS = (b"Zq7pw", b"Xy9tail", b"Wv3note")

# (the line after the name, the reason, whether the refusal names the line,
# whether only a setting of one value refuses it: another server's setting
# takes its words as one value)
REFUSED_SECRET_LINES = [
    ("two words", "Zq7pw Xy9tail", "'{name}' takes one value, 2 were given", True, True),
    ("two words and a comment", "Zq7pw Xy9tail # Wv3note", "'{name}' takes one value, 2 were given", True, True),
    ("unbalanced quotes", '"Zq7pw Xy9tail', "unbalanced quotes", False, False),
    ("glued quote", "'Zq7pw'Xy9tail", "a closing quote must be followed by a space", False, False),
    ("no value", "  # Zq7pw", "'{name}' needs a value", True, False),
]


@pytest.mark.parametrize("name, rest, reason, names_line", [
    pytest.param(name, rest, reason, names_line, id=f"{shape}-{name}")
    for name in SECRETS for shape, rest, reason, names_line, one_value_only in REFUSED_SECRET_LINES
    if name in ONE_VALUE or not one_value_only
])
def test_a_refused_line_of_a_secret_shows_no_word_of_its_value(tmp_path, name, rest, reason, names_line):
    conf = tmp_path / "velmor.conf"
    conf.write_text(f"# settings\nport 6390\n{name} {rest}\n")
    out = run("--configfile", str(conf), "--port", str(conftest.free_port()), "--dir", str(tmp_path))
    assert out.returncode == 1, out
    log = conftest.refusal_log(out.stderr.decode(errors="replace"))
    for word in SECRET_WORDS:
        assert word.decode() not in log and word not in out.stdout, (name, rest, log[-2000:])
    want = (f"Bad directive or wrong number of arguments \u2014 {conf}: line 3: " + reason.format(name=name) +
            (f" (in: {name} (hidden))" if names_line else ""))
    assert log.rstrip("\n").endswith(want), log[-2000:]


def test_a_secret_another_server_has_is_taken_and_its_warning_shows_no_value(server_factory, tmp_path):
    conf = tmp_path / "velmor.conf"
    conf.write_text("tls-key-file-pass Zq7pw Xy9tail\ntls-client-key-file-pass Zq7pw # Wv3note\n")
    srv = server_factory("--configfile", str(conf))
    log = srv.log()
    assert f"{conf}: line 1: 'tls-key-file-pass' is accepted but has no effect" in log, log
    for word in SECRET_WORDS:
        assert word.decode() not in log


@pytest.mark.parametrize("option", ["--requirepass", "--masterauth", "--cluster-bus-secret", "--primaryauth"])
@pytest.mark.parametrize("args", [
    ["{o}", "Zq7pw", "Xy9tail"],
    ["{o}", "Zq7pw", "-Xy9tail"],
    ["{o}=Zq7pw", "Xy9tail"],
    ["{o}", "Zq7pw", "Xy9tail", "--port", "6390"],
    ["{o}", b"Zq7\xffpw"],
    [b"{o}=Zq7\xffpw"],
], ids=["two words", "a second word like an option", "given with =", "before another option", "not UTF-8",
        "not UTF-8 with ="])
def test_a_refused_command_line_shows_no_word_of_a_secret(option, args):
    out = run(*[a.replace("{o}", option) if isinstance(a, str) else a.replace(b"{o}", option.encode())
                for a in args])
    assert out.returncode == 2, out
    assert b"(hidden)" in out.stderr, out.stderr
    for word in (b"Zq7", b"Xy9tail"):
        assert word not in out.stderr and word not in out.stdout, out.stderr
