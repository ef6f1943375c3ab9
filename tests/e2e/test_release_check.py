"""The start-up release check against a local HTTPS page.

A certificate authority and server certificates are made at test time with
the openssl tool; the server trusts that authority through
VELMOR_TEST_UPDATE_CHECK_CA_FILE, so no test reaches the internet. The page is
a small TLS server in this process whose behaviour each test chooses.
"""
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

import conftest

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ \[([A-Z]+)\] (.*)$")
VERSION = "1.2.2"
ROOTS_VARIABLE = "VELMOR_TEST_UPDATE_CHECK_CA_FILE"


# --- certificates ---------------------------------------------------------

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def issue(pki, name, san, signed=True):
    """A P-256 key and certificate for `san`, signed by the test authority or
    (signed=False) by itself."""
    key, cert = f"{name}.key", f"{name}.pem"
    if not signed:
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN={name}",
                "-addext", f"subjectAltName={san}", cwd=pki)
        return os.path.join(pki, cert), os.path.join(pki, key)
    with open(os.path.join(pki, f"{name}.ext"), "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=pki)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", f"{name}.ext", cwd=pki)
    return os.path.join(pki, cert), os.path.join(pki, key)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("pki"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=velmor test root",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=d)
    return {
        "ca": os.path.join(d, "ca.pem"),
        "good": issue(d, "localhost", "DNS:localhost,IP:127.0.0.1"),
        "wrong_name": issue(d, "elsewhere", "DNS:elsewhere.example"),
        "untrusted": issue(d, "stranger", "DNS:localhost,IP:127.0.0.1", signed=False),
    }


# --- the page ---------------------------------------------------------------

def read_head(tls):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def answer(data, close_notify=False):
    """After the handshake and the request, sends `data` and closes."""
    def behave(page, conn):
        tls = page.context.wrap_socket(conn, server_side=True)
        page.requests.append(read_head(tls))
        tls.sendall(data)
        if close_notify:
            tls.unwrap()
        tls.close()
    return behave


def redirect(location):
    return answer(b"HTTP/1.1 302 Found\r\nLocation: " + location.encode() +
                  b"\r\nContent-Length: 4\r\n\r\nbody")


def silent(page, conn):
    """Takes the TCP connection and never says a word."""
    page.held.append(conn)


# The pages of the running test, by port: a start made again (see
# start_checked) sends its page back to no connection seen.
PAGES = {}


class Page:
    def __init__(self, cert, behave):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*cert)
        self.behave = behave
        self.requests = []
        self.connections = 0
        self.held = []
        self.serving = []
        # The address of the connection forget() makes to itself, and the
        # event set once it is accepted.
        self.marker = None
        self.reached = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        PAGES[self.port] = self
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            if peer == self.marker:
                conn.close()
                self.reached.set()
                continue
            self.connections += 1
            serving = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.serving.append(serving)
            serving.start()

    def _serve(self, conn):
        conn.settimeout(conftest.scaled(15))
        try:
            self.behave(self, conn)
        except (OSError, ssl.SSLError):
            pass  # the check gave up or refused our certificate

    def forget(self):
        """Back to no connection seen, for a start made again once the server
        of the last one has ended: whatever it had sent is taken and served
        to its end first, so that none of it counts for the next start."""
        # Connections are accepted in the order they came in: once one made
        # now is accepted, every earlier one has been.
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as marker:
            marker.bind(("127.0.0.1", 0))
            self.reached.clear()
            self.marker = marker.getsockname()
            marker.connect(("127.0.0.1", self.port))
            assert self.reached.wait(conftest.scaled(15)), "the page takes no connection"
        for serving in self.serving:
            # A connection whose other end has gone ends its serving at once.
            serving.join(conftest.scaled(20))
            assert not serving.is_alive(), "the page still serves a stopped server"
        self.serving.clear()
        self.requests.clear()
        self.connections = 0

    def close(self):
        PAGES.pop(self.port, None)
        self.sock.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def page_factory(pki):
    pages = []

    def make(behave, cert="good"):
        page = Page(pki[cert], behave)
        pages.append(page)
        return page

    yield make
    for page in pages:
        page.close()


# --- the server under test --------------------------------------------------

class Started:
    def __init__(self, server, out_path):
        self.server = server
        self.out_path = out_path

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def debug_lines(self):
        return [m.group(2) for m in map(LINE.match, self.server.log().splitlines())
                if m and m.group(1) == "DEBUG" and m.group(2).startswith("update check: ")]


@pytest.fixture
def start_checked(tmp_path, monkeypatch, pki):
    """Starts the server with the release check on (the harness turns it off),
    trusting only the test authority, at DEBUG level; standard output and
    standard error in separate files."""
    monkeypatch.delenv("VELMOR_NO_UPDATE_CHECK", raising=False)
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.setenv(ROOTS_VARIABLE, pki["ca"])
    started = []

    def start(url, env=None, level="debug", conf=None, waits_out=False):
        """A start whose check ran out of its wait is made again (the
        server stopped, the page sent back to no connection seen), a few
        times at most: on a busy machine the handshake alone may take longer
        than the wait, and the outcome then says nothing about the server.
        `waits_out`: the case is about the wait running out, and takes the
        first start as it is."""
        page = PAGES.get(urllib.parse.urlsplit(url).port)
        for _ in range(START_ATTEMPTS):
            checked = start_once(url, env, level, conf)
            if waits_out or NO_REPLY not in checked.debug_lines():
                return checked
            assert checked.server.stop() == 0, checked.server.log()[-4000:]
            if page is not None:
                page.forget()
        pytest.fail(f"the check's wait ran out in each of {START_ATTEMPTS} starts:\n{checked.server.log()[-4000:]}")

    def start_once(url, env, level, conf):
        for name, value in (env or {}).items():
            monkeypatch.setenv(name, value)
        data_dir = tmp_path / f"node{len(started)}"
        data_dir.mkdir()
        port = conftest.free_port()
        out_path, err_path = data_dir / "out.log", data_dir / "err.log"
        args = ["--port", str(port), "--dir", str(data_dir), "--loglevel", level, "--update-check-url", url]
        if conf is not None:
            (data_dir / "velmor.conf").write_text(conf)
            args += ["--configfile", str(data_dir / "velmor.conf")]
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([conftest.velmor_bin(), *args], cwd=str(data_dir), stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL)
        srv = conftest.Server(port, str(data_dir), proc, str(err_path))
        started.append(srv)
        conftest.wait_until_answers(srv)
        return Started(srv, out_path)

    yield start
    conftest.stop_all(started)


# The line of a check whose wait ran out (the server waits 1.5 s for it).
NO_REPLY = "update check: no reply within 1500 ms"
# How many starts a case whose check keeps running out of its wait is given.
START_ATTEMPTS = 5


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + conftest.scaled(timeout)
    while not condition():
        assert time.monotonic() < deadline, "condition not met"
        time.sleep(0.02)


def notice(tag, url):
    lines = [f"A new Velmor release is available: {tag} (you are running {VERSION}).", f"Download it from {url}"]
    width = max(len(line) for line in lines)
    border = "  +" + "-" * (width + 2) + "+\n"
    return "\n" + border + "".join(f"  | {line.ljust(width)} |\n" for line in lines) + border + "\n\n"


# --- tests ------------------------------------------------------------------

def test_newer_release_is_announced_before_the_banner(page_factory, start_checked):
    target = "https://code.example/velmor/velmor/releases/tag/v1.3.0"
    page = page_factory(redirect(target))
    started = start_checked(f"https://localhost:{page.port}/velmor/releases/latest?from=test#x")

    out = started.out()
    assert out.startswith(notice("1.3.0", target)), out
    assert "Velmor v" + VERSION in out[len(notice("1.3.0", target)):]
    assert started.debug_lines() == []
    # One HTTP/1.0 request, the whole path sent unchanged, the host without its port.
    assert page.requests == [
        b"GET /velmor/releases/latest?from=test#x HTTP/1.0\r\nHost: localhost\r\n"
        b"User-Agent: velmor/" + VERSION.encode() + b"\r\nConnection: close\r\n\r\n"]
    with started.server.connect() as c:
        assert c.call("PING") == "PONG"


def test_address_host_is_verified_by_its_ip(page_factory, start_checked):
    target = "https://code.example/releases/tag/2.0.0-rc.1"
    page = page_factory(redirect(target))
    started = start_checked(f"https://127.0.0.1:{page.port}/")
    assert started.out().startswith(notice("2.0.0-rc.1", target))
    assert page.requests[0].startswith(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n")


@pytest.mark.parametrize("location", [
    "https://code.example/releases/tag/v" + VERSION,   # the running version
    "https://code.example/releases/tag/1.2",           # 1.2.0
    "https://code.example/releases/tag/1.2.2-rc1",     # a pre-release of this version
    "https://code.example/releases/tag/1.99999999999999999999",  # no key: ignored
    "https://code.example/login",                      # no release tag at all
])
def test_nothing_newer_says_nothing(page_factory, start_checked, location):
    page = page_factory(redirect(location))
    started = start_checked(f"https://localhost:{page.port}/latest")
    assert "A new Velmor release" not in started.out()
    assert started.debug_lines() == []
    assert len(page.requests) == 1


@pytest.mark.parametrize("behaviour,cert,expected", [
    (answer(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "good", "HTTP 200, not a redirect"),
    (answer(b"HTTP/1.1 301 Moved\r\nServer: x\r\n\r\n"), "good", "a redirect without a Location"),
    (redirect("/velmor/releases/tag/v1.3.0"), "good", "an unexpected Location"),
    (redirect("https://code.example/releases/tag/V1.3.0"), "good", "'V1.3.0' is not a version tag"),
    (answer(b"HTTP/1.1 302 Found\r\nLocation: https://x/releases/tag/9.0\r\n"), "good",
     "no HTTP header in the reply"),
    (answer(b"HTTP/1.1 302 Found\r\n", close_notify=True), "good", "no HTTP header in the reply"),
    (answer(b"a" * 70000), "good", "reply too large"),
], ids=["ok-status", "no-location", "relative-location", "bad-tag", "cut-short", "cut-short-with-alert",
        "too-large"])
def test_bad_replies_are_logged_at_debug_only(page_factory, start_checked, behaviour, cert, expected):
    page = page_factory(behaviour, cert)
    started = start_checked(f"https://localhost:{page.port}/latest")
    assert started.debug_lines() == ["update check: " + expected]
    assert "A new Velmor release" not in started.out()
    assert "Velmor v" + VERSION in started.out()


@pytest.mark.parametrize("cert,reason", [
    ("untrusted", "self-signed certificate"),
    ("wrong_name", "hostname mismatch"),
])
def test_certificate_that_fails_verification_is_refused(page_factory, start_checked, cert, reason):
    page = page_factory(redirect("https://code.example/releases/tag/9.9.9"), cert)
    started = start_checked(f"https://localhost:{page.port}/latest")
    [line] = started.debug_lines()
    assert line.startswith("update check: sending: ") and reason in line, line
    assert page.requests == []  # nothing was sent over the refused connection
    assert "A new Velmor release" not in started.out()


def closed_port():
    """A port held bound without listening for as long as the socket lives:
    connecting to it is refused, and no other program can listen there
    meanwhile (a free port alone may be taken by a server outside the tests,
    which would leave the check waiting for a reply instead)."""
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("127.0.0.1", conftest.free_port()))
            return s
        except OSError:
            s.close()


def test_unreachable_page_is_logged_at_debug(start_checked):
    with closed_port() as held:
        port = held.getsockname()[1]
        started = start_checked(f"https://127.0.0.1:{port}/latest")
        [line] = started.debug_lines()
    assert line.startswith(f"update check: connecting to 127.0.0.1:{port}: "), line


def test_silent_page_ends_the_wait(page_factory, start_checked):
    page = page_factory(silent)
    started = start_checked(f"https://localhost:{page.port}/latest", waits_out=True)
    assert started.debug_lines() == [NO_REPLY]
    wait_until(lambda: page.connections == 1)
    with started.server.connect() as c:
        assert c.call("PING") == "PONG"


def test_debug_lines_follow_the_log_level(page_factory, start_checked):
    page = page_factory(answer(b"HTTP/1.1 200 OK\r\n\r\n"))
    started = start_checked(f"https://localhost:{page.port}/latest", level="notice")
    assert started.debug_lines() == []
    # A wait that ran out is not logged at this level either, and the check
    # goes on after it: the request may come in later.
    wait_until(lambda: len(page.requests) == 1)


@pytest.mark.parametrize("conf,env,asks", [
    (None, {"VELMOR_NO_UPDATE_CHECK": "1"}, False),
    (None, {"VELMOR_NO_UPDATE_CHECK": "no"}, False),
    (None, {"CI": "true"}, False),
    ("update-check no\n", {}, False),
    (None, {"VELMOR_NO_UPDATE_CHECK": "FALSE", "CI": "0"}, True),
    (None, {"VELMOR_NO_UPDATE_CHECK": ""}, True),
], ids=["no-check-1", "no-check-no", "ci", "option-off", "false-values", "empty-value"])
def test_switches(page_factory, start_checked, conf, env, asks):
    target = "https://code.example/releases/tag/v1.3.0"
    page = page_factory(redirect(target))
    started = start_checked(f"https://localhost:{page.port}/latest", env=env, conf=conf)
    assert page.connections == (1 if asks else 0)
    assert (notice("1.3.0", target) in started.out()) == asks
