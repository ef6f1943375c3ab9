"""The server process: version, start and graceful stop."""
import signal
import subprocess
import time

import conftest


def test_version_and_help_exit_zero():
    out = subprocess.run([conftest.velmor_bin(), "--version"], capture_output=True, timeout=10)
    assert out.returncode == 0
    assert out.stdout.startswith(b"velmor ")
    out = subprocess.run([conftest.velmor_bin(), "--help"], capture_output=True, timeout=10)
    assert out.returncode == 0


def test_stays_up_until_sigterm_and_exits_cleanly(tmp_path):
    for sig in (signal.SIGTERM, signal.SIGINT):
        proc, log_path = conftest.start_process(tmp_path, ["--port", str(conftest.free_port()),
                                                           "--dir", str(tmp_path)])
        try:
            # The signal handlers are in place once the ready line is out; a
            # signal before that ends the process by the default action.
            deadline = time.monotonic() + conftest.START_TIMEOUT
            while "Ready to accept connections" not in open(log_path, errors="replace").read():
                assert proc.poll() is None and time.monotonic() < deadline, "the server did not get ready"
                time.sleep(0.05)
            time.sleep(0.5)
            assert proc.poll() is None, "the server stopped by itself"
            proc.send_signal(sig)
            assert proc.wait(conftest.STOP_TIMEOUT) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
