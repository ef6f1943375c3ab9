"""A scripted master for tests of the replica side.

It listens on a free port and hands every connection a replica opens to a
script (a function of one `Link`), run on a thread of its own. The script
decides every answer, including the ones a real master never gives: refused
AUTH, NOAUTH, INFO texts of other releases, +LOSTDATA, +DIGEST, garbage
instead of +FULLRESYNC, absurd payload lengths, RDB or native payloads.

    def script(link):
        psync = link.serve_handshake()        # answers AUTH/PING/REPLCONF/INFO
        link.send(b"+FULLRESYNC x\\r\\n")

    with FakeMaster(script) as m:
        replica.call("REPLICAOF", "127.0.0.1", m.port)
        m.wait_links(1)

Every command a replica sent is recorded on its link (`link.seen`).
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import resp_client  # noqa: E402

INFO_VELMOR = ("# Server\r\nvelmor_version:1.2.2\r\nuptime_in_seconds:100\r\n"
               "velmor_expired_keys_propagated:1\r\nvelmor_expired_fields_propagated:1\r\n")


def bulk(data):
    if isinstance(data, str):
        data = data.encode()
    return b"$%d\r\n%s\r\n" % (len(data), data)


class Link(resp_client.Connection):
    """The master's end of one replica connection."""

    def __init__(self, sock):  # pylint: disable=super-init-not-called
        self.sock = sock
        self.sock.settimeout(resp_client.DEFAULT_TIMEOUT)
        self.buf = b""
        self.seen = []
        self.closed = threading.Event()

    def command(self):
        """The next command the replica sent, as a list of str (recorded)."""
        cmd = [a.decode(errors="replace") if isinstance(a, bytes) else str(a) for a in self.read()]
        self.seen.append(cmd)
        return cmd

    def send(self, data):  # raw bytes, unlike Connection.send
        self.sock.sendall(data)

    def serve_handshake(self, info=INFO_VELMOR, auth=b"+OK\r\n", ping=b"+PONG\r\n"):
        """Answers commands until PSYNC arrives; returns PSYNC's arguments.
        `info` None answers INFO with an error; bytes are sent as they are."""
        while True:
            cmd = self.command()
            name = cmd[0].upper()
            if name == "PSYNC":
                return cmd[1:]
            if name == "AUTH":
                self.send(auth)
            elif name == "PING":
                self.send(ping)
            elif name == "INFO":
                if info is None:
                    self.send(b"-ERR unknown command\r\n")
                elif isinstance(info, bytes):
                    self.send(info)
                else:
                    self.send(bulk(info))
            else:
                self.send(b"+OK\r\n")

    def close(self):
        super().close()
        self.closed.set()


class FakeMaster:
    def __init__(self, script, host="127.0.0.1"):
        self.script = script
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.links = []
        self.errors = []
        self._cv = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return  # close() shut the listener down
            with self._cv:
                if self._stop:
                    # Accepted as close() began: no script runs after it.
                    sock.close()
                    return
                link = Link(sock)
                self.links.append(link)
                self._cv.notify_all()
            threading.Thread(target=self._run, args=(link,), daemon=True).start()

    def _run(self, link):
        try:
            self.script(link)
        except (OSError, ConnectionError, resp_client.ProtocolError) as e:
            if not self._stop:
                self.errors.append(e)
        finally:
            link.close()

    def wait_links(self, n, timeout=None):
        """Waits until `n` connections arrived (within `timeout`, by default a
        client's); returns the links."""
        deadline = time.monotonic() + (resp_client.DEFAULT_TIMEOUT if timeout is None else timeout)
        with self._cv:
            while len(self.links) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{len(self.links)} of {n} replica connections arrived")
                self._cv.wait(left)
            return list(self.links)

    def close(self):
        """Stops accepting for good, then ends every link. A socket closed
        while another thread is blocked on it stays open until that call
        returns, so each is shut down first: the accept loop ends and a
        script blocked in a read sees the link end."""
        with self._cv:
            self._stop = True
        for sock in [self.listener] + [link.sock for link in self.links]:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join()
        self.listener.close()
        for link in list(self.links):
            link.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def hold(link):
    """Keeps a link open, reading and dropping what arrives, until it closes."""
    link.sock.settimeout(None)
    try:
        while link.sock.recv(65536):
            pass
    except OSError:
        pass
