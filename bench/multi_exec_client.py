"""Load for bench/multi_exec_throughput.sh: `connections` processes, each on
its own connection, sending one command at a time for `seconds` and counting
finished units (a SET, or a whole transaction). Prints one line per mode.

    multi_exec_client.py port {set|multi|watch} seconds connections"""
import multiprocessing
import socket
import sys
import time


def command(*words):
    out = [b"*%d\r\n" % len(words)]
    for w in words:
        w = w.encode() if isinstance(w, str) else w
        out.append(b"$%d\r\n%s\r\n" % (len(w), w))
    return b"".join(out)


def worker(port, mode, seconds, index, results):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    keys = [f"c{index}:k{i}" for i in range(10)]
    sets = [command("SET", k, "v" * 16) for k in keys]
    if mode == "set":
        unit = sets[:1]
    else:
        unit = [command("MULTI")] + sets + [command("EXEC")]
        if mode == "watch":
            unit = [command("WATCH", keys[0])] + unit
    # Replies end with CR LF; EXEC's is one array of ten "+OK" lines, so the
    # expected byte counts are fixed per command.
    want = []
    for c in unit:
        if c.startswith(b"*1\r\n$4\r\nEXEC"):
            want.append(len(b"*10\r\n" + b"+OK\r\n" * 10))
        elif c.startswith(b"*1\r\n$5\r\nMULTI") or c.startswith(b"*2\r\n$5\r\nWATCH"):
            want.append(5)
        elif mode == "set":
            want.append(5)
        else:
            want.append(len(b"+QUEUED\r\n"))
    done = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for c, n in zip(unit, want):
            sock.sendall(c)
            got = 0
            while got < n:
                chunk = sock.recv(n - got)
                if not chunk:
                    raise SystemExit("connection closed")
                got += len(chunk)
        done += 1
    results.put(done)


def main():
    port, mode, seconds, connections = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(port, mode, seconds, i, results)) for i in range(connections)]
    for p in procs:
        p.start()
    total = sum(results.get() for _ in procs)
    for p in procs:
        p.join()
    per_s = total / seconds
    label = {"set": "SET", "multi": "MULTI/SETx10/EXEC", "watch": "WATCH+MULTI/SETx10/EXEC"}[mode]
    unit = "SETs" if mode == "set" else "transactions"
    commands = {"set": 1, "multi": 12, "watch": 13}[mode]
    print(f"{label:26s} {per_s:10.0f} {unit}/s  {per_s * commands:10.0f} commands/s  (pipeline 1, {connections} connections)")


if __name__ == "__main__":
    main()
