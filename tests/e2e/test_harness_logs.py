"""A failed test shows the last lines of the log of every server it started,
whatever failed in it: tests of our own run by a pytest of their own, with
the harness (conftest) as their plugin, as any test file has it."""
import os
import re

import conftest

pytest_plugins = "pytester"

E2E = os.path.dirname(os.path.abspath(__file__))

# Each failing test starts two servers and a third run of the binary that is
# refused (its port is taken), and says their ports in its failure. A server
# left by an earlier test, now stopped, is no longer shown.
TESTS = """
import pytest
from conftest import eventually, scaled, start_process

def refused_start(tmp_path, port):
    proc, _ = start_process(tmp_path, ["--port", str(port), "--dir", str(tmp_path)], "refused.log")
    assert proc.wait(scaled(60)) == 1

def test_passes(server_factory):
    server_factory()

def test_wait(server_factory, tmp_path):
    a, b = server_factory(), server_factory()
    refused_start(tmp_path, a.port)
    eventually(lambda: False, f"ports {a.port} {b.port}", wait=0.1)

def test_assertion(server_factory, tmp_path):
    a, b = server_factory(), server_factory()
    refused_start(tmp_path, b.port)
    assert not f"ports {a.port} {b.port}"

@pytest.fixture
def broken(server_factory, tmp_path):
    a, b = server_factory(), server_factory()
    refused_start(tmp_path, a.port)
    pytest.fail(f"ports {a.port} {b.port}")

def test_fixture(broken):
    pass
"""

LOGS = f"the last {conftest.LOG_TAIL_LINES} lines of the log of each server"


def test_a_failure_shows_the_log_of_each_server_of_its_test(pytester, monkeypatch):
    pytester.makepyfile(test_inner=TESTS)
    monkeypatch.setenv("PYTHONPATH", E2E)
    result = pytester.runpytest_subprocess("-p", "conftest", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, failed=2, errors=1)
    out = result.stdout.str()
    # One report per failure, each up to the next report's title line.
    reports = dict(re.findall(r"\n_+ (?:ERROR at setup of )?(test_\w+) _+\n(.*?)(?=\n_{3,} |\n={3,} )",
                              out, re.S))
    assert sorted(reports) == ["test_assertion", "test_fixture", "test_wait"], out
    for name, report in reports.items():
        assert f" {LOGS} " in report, report
        shown = report.split(f" {LOGS} ", 1)[1]
        runs = re.findall(r"^pid \d+, (running|ended with status -?\d+(?: \(\w+\))?), \S+/(\w+\.log):$", shown, re.M)
        # Those of this test only: the passing test's server is long stopped.
        assert sorted(runs) == [("ended with status 1", "refused.log"), ("running", "server.log"),
                                ("running", "server.log")], shown
        for port in re.search(r"ports (\d+) (\d+)", report).groups():
            assert f"Ready to accept connections on 0.0.0.0:{port}\n" in shown, (name, port, shown)
        # The refused start's log, up to its FATAL line.
        assert re.search(r"refused\.log:\n(.*\n)*.*\[FATAL\] Can't listen on ", shown), shown
    assert f"never happened within {conftest.scaled(0.1):g} s: ports " in reports["test_wait"]
