"""Shared by the Python benchmarks of bench/: starting a release server on a
free port with its own directory, waiting until it answers PING, stopping it,
and the readings taken from its log and /proc."""
import datetime
import os
import random
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import resp_client  # noqa: E402


def default_binary():
    """VELMOR_BIN, else the release build of this tree."""
    return os.environ.get("VELMOR_BIN", os.path.join(HERE, "..", "build", "release", "velmor"))


LOADGEN = os.environ.get("LOADGEN", os.path.join(HERE, "..", "build", "release", "bench", "loadgen"))


def loadgen(port, command, keys, duration, cpus):
    """bench/loadgen (LOADGEN) against `port` for `duration` s, pinned to
    `cpus`: 2 threads x 25 connections at pipeline 16, no warm-up. Its CSV
    row as a dict of floats; error replies make it fail."""
    out = subprocess.run(["taskset", "-c", cpus, LOADGEN, "--port", str(port), "--threads", "2", "--connections",
                          "25", "--pipeline", "16", "--keys", str(keys), "--duration", str(duration), "--warmup", "0",
                          "--csv", "--command", command], capture_output=True, text=True, check=True)
    header, row = out.stdout.strip().splitlines()[-2:]
    cells = {k: float(v) for k, v in zip(header.split(","), row.split(",")) if v.replace(".", "", 1).isdigit()}
    if cells.get("errors", 0) != 0:
        raise RuntimeError(f"{cells['errors']:.0f} error replies")
    return cells


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cluster_port():
    """A free port whose bus port (+10000) is free too: a cluster node needs
    both, so the port is at most 55535."""
    while True:
        port = random.randint(20000, 30000)
        try:
            for p in (port, port + 10000):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", p))
            return port
        except OSError:
            continue


def start(binary, d, *args, cpu=None, timeout=120, deadline=None):
    """Runs `binary` in directory `d` (log in d/server.log), pinned to `cpu`
    when given, and waits until it answers PING; with `deadline` (seconds)
    the wait is bounded. Returns (process, port, connection, log path); the
    connection's socket timeout is `timeout`."""
    port = free_port()
    log_path = os.path.join(d, "server.log")
    # The server runs in `d`: a binary named relative to here must still be found.
    binary = os.path.abspath(binary) if os.sep in binary else binary
    cmd = [binary, "--port", str(port), "--dir", d, *args]
    if cpu is not None:
        cmd = ["taskset", "-c", str(cpu)] + cmd
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(cmd, cwd=d, stdout=log, stderr=subprocess.STDOUT)
    give_up = None if deadline is None else time.monotonic() + deadline
    while True:
        try:
            c = resp_client.Connection("127.0.0.1", port, timeout=timeout)
            if c.call("PING") == "PONG":
                return proc, port, c, log_path
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError(f"{binary} exited with {proc.returncode}; its log: {log_path}")
            if give_up is not None and time.monotonic() > give_up:
                raise
            time.sleep(0.05)


def start_replica(binary, d, master_port, *args, cpu=None):
    """`binary` started in `d` as a replica of the server at `master_port`,
    once its link is up: (process, connection)."""
    proc, _, conn, _ = start(binary, d, *args, cpu=cpu)
    conn.call("REPLICAOF", "127.0.0.1", str(master_port))
    deadline = time.monotonic() + 30
    while info_field(conn, "replication", "master_link_status") != "up":
        if time.monotonic() > deadline:
            raise RuntimeError("the replica never linked")
        time.sleep(0.05)
    return proc, conn


def kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def proc_status_kb(pid, field):
    """A kB figure of /proc/<pid>/status: VmHWM is the peak RSS, VmRSS the
    current one (0 when absent)."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User + system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kb(pid):
    return proc_status_kb(pid, "VmHWM")


def stamp(line):
    """The time of a server log line, in seconds since the epoch."""
    t = line.split(" ", 1)[0]
    return datetime.datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def info_field(conn, section, name):
    """One field of INFO `section` on a resp_client connection, as text; none
    when absent."""
    text = conn.call("INFO", section)
    if isinstance(text, bytes):
        text = text.decode()
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return line.split(":", 1)[1].strip()
    return None


def write_replay_log(path, size_mb):
    """A delta append-only log of about `size_mb` MB at `path`: SET of 32-byte
    values over a million keys, every tenth record an INCR of one of 1000
    counters. Returns the number of commands."""
    import struct
    target = size_mb * 1024 * 1024

    def cmd(*a):
        return b"*%d\r\n" % len(a) + b"".join(b"$%d\r\n%s\r\n" % (len(x), x) for x in a)

    written = i = 0
    with open(path, "wb") as f:
        f.write(b"VELMDLT1" + struct.pack("<Q", 0) + cmd(b"SELECT", b"0"))
        chunk = []
        while written < target:
            rec = cmd(b"INCR", b"ctr:%d" % (i % 1000)) if i % 10 == 9 else \
                cmd(b"SET", b"key:%012d" % (i % 1000000), b"v" * 32)
            chunk.append(rec)
            written += len(rec)
            i += 1
            if len(chunk) == 100000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))
    return i
