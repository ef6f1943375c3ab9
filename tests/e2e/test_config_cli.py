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
