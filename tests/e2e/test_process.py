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
        proc, _ = conftest.start_process(tmp_path, ["--port", str(conftest.free_port()),
                                                    "--dir", str(tmp_path)])
        try:
            time.sleep(0.5)
            assert proc.poll() is None, "the server stopped by itself"
            proc.send_signal(sig)
            assert proc.wait(conftest.STOP_TIMEOUT) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
