"""Every end of a test's server goes through conftest.end_process, which fails
the test unless the process ended the way that end should: a stand-in process
takes the server's place, so each way of ending wrong is made on purpose."""
import signal
import subprocess
import sys
import time

import pytest

import conftest

# Writes 100 numbered lines, then says that SIGTERM is taken care of and waits
# to be signalled (ten minutes at most, should a failed test leave it behind). SIGTERM is blocked and waited for, not handled: a Python
# handler misses a signal that comes just before the sleep begins.
STAND_IN = """
import signal, sys, time
for i in range(100):
    print(f"line {i}")
on_term, last_words = sys.argv[1], sys.argv[2]
if on_term == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print("waiting for SIGTERM", flush=True)
    time.sleep(600)
else:
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    print("waiting for SIGTERM", flush=True)
    if signal.sigtimedwait({signal.SIGTERM}, 600) is None:
        sys.exit(99)
    if last_words:
        print(last_words, flush=True)
    sys.exit(int(on_term))
"""


def stand_in(tmp_path, on_term, last_words=""):
    """The stand-in, once it waits for SIGTERM."""
    log_path = str(tmp_path / "stand-in.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([sys.executable, "-c", STAND_IN, on_term, last_words], stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while "waiting for SIGTERM" not in open(log_path).read():
        assert proc.poll() is None and time.monotonic() < deadline, open(log_path).read()
        time.sleep(0.01)
    return proc, log_path


@pytest.mark.parametrize("on_term,sig,expect,status", [
    ("0", signal.SIGTERM, 0, 0),
    ("ignore", signal.SIGKILL, -9, -9),
], ids=["a graceful stop", "a kill -9"])
def test_the_end_a_test_asks_for_passes(tmp_path, on_term, sig, expect, status):
    proc, log_path = stand_in(tmp_path, on_term)
    assert conftest.end_process(proc, log_path, "stand-in", sig, expect) == status


# `ended_by`: a signal that ends the stand-in before the end the test asks for.
@pytest.mark.parametrize("on_term,last_words,ended_by,sig,expect,timeout,problem", [
    ("3", "", None, signal.SIGTERM, 0, 60, "ended with status 3 after SIGTERM, not 0"),
    ("0", "", signal.SIGTERM, signal.SIGTERM, 0, 60, "had already ended, with status 0, before SIGTERM"),
    ("0", "", signal.SIGHUP, signal.SIGTERM, 0, 60, "had already ended, with status -1 (SIGHUP), before SIGTERM"),
    ("ignore", "", None, signal.SIGTERM, 0, 0.5, "did not end within 0.5 s of SIGTERM, and was killed"),
    ("0", "==1==ERROR: AddressSanitizer: heap-use-after-free", None, signal.SIGTERM, 0, 60,
     "ended with status 0 after SIGTERM, with a sanitizer report"),
], ids=["another status", "ended before the signal", "killed before the signal", "no end within the bound",
        "a sanitizer report"])
def test_an_end_other_than_the_one_asked_for_fails_with_the_log(tmp_path, on_term, last_words, ended_by, sig, expect,
                                                                 timeout, problem):
    proc, log_path = stand_in(tmp_path, on_term, last_words)
    if ended_by is not None:
        proc.send_signal(ended_by)
        proc.wait()
    with pytest.raises(pytest.fail.Exception) as failed:
        conftest.end_process(proc, log_path, "stand-in", sig, expect, timeout)
    message = str(failed.value)
    assert f"stand-in (pid {proc.pid}) {problem}; the last lines of its log:\n" in message
    # The last 40 lines, and nothing before them.
    shown = message.split("the last lines of its log:\n", 1)[1].split("\n")
    assert len(shown) == conftest.LOG_TAIL_LINES and shown[-1] == (last_words or "waiting for SIGTERM")
    assert "line 59" not in shown and "line 99" in shown
    # Nothing is left running.
    assert proc.returncode is not None


def test_a_server_ended_by_its_test_is_not_stopped_again_but_its_next_process_is(tmp_path):
    proc, log_path = stand_in(tmp_path, "ignore")
    srv = conftest.Server(0, str(tmp_path), proc, log_path)
    assert srv.kill() == -9
    assert srv.stop() == -9
    # A restart on the same object, as crash tests do: the teardown's stop
    # must reach the new process.
    srv.proc, srv.log_path = stand_in(tmp_path, "0")
    assert srv.stop() == 0 and srv.proc.returncode == 0
