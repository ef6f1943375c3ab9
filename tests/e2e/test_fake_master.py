"""The scripted master the replica tests talk to: once closed it takes no
connection and runs no script, and a script reading its link sees the link
end."""
import os
import socket
import sys
import threading

import pytest

from conftest import scaled

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from fake_master import FakeMaster, hold  # noqa: E402


def test_a_closed_master_refuses_connections_and_ends_the_links_it_held():
    scripted = []
    started, finished = threading.Event(), threading.Event()

    def script(link):
        scripted.append(link)
        started.set()
        try:
            hold(link)
        finally:
            # Also when close() came before the read began (an OSError).
            finished.set()

    m = FakeMaster(script)
    held = socket.create_connection(("127.0.0.1", m.port), timeout=scaled(30.0))
    try:
        # The accept loop is most likely back in accept() by now, where a
        # close() that only closed the listener would leave it taking one more.
        assert started.wait(scaled(30.0))
        m.close()
        assert held.recv(1) == b""
        assert finished.wait(scaled(30.0))
    finally:
        held.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", m.port), timeout=scaled(30.0)).close()
    assert scripted == m.links and len(scripted) == 1 and m.errors == []
