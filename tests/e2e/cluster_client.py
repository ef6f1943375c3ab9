"""A small cluster-aware client for the end-to-end tests: it learns the slot
map from CLUSTER SLOTS, follows MOVED (refreshing the map) and ASK (ASKING,
then the command once), and backs off, within a bound, on TRYAGAIN,
CLUSTERDOWN and refused connections."""
import time

import resp_client

SLOTS = 16384


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def key_slot(key):
    if isinstance(key, str):
        key = key.encode()
    start = key.find(b"{")
    if start >= 0:
        end = key.find(b"}", start + 1)
        if end > start + 1:
            key = key[start + 1:end]
    return crc16(key) % SLOTS


class ClusterClient:
    def __init__(self, host, port, attempts=16, backoff=0.01, max_backoff=0.5, timeout=None):
        self.entry = (host, port)
        self.attempts = attempts
        self.backoff = backoff
        self.max_backoff = max_backoff
        self.timeout = timeout
        self.owners = [None] * SLOTS
        self.conns = {}
        self.refresh()

    def close(self):
        for c in self.conns.values():
            c.close()
        self.conns.clear()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def conn(self, addr):
        if addr not in self.conns:
            self.conns[addr] = resp_client.Connection(addr[0], addr[1], timeout=self.timeout)
        return self.conns[addr]

    def drop(self, addr):
        c = self.conns.pop(addr, None)
        if c is not None:
            c.close()

    def refresh(self, via=None):
        addr = via or self.entry
        reply = self.conn(addr).call("CLUSTER", "SLOTS")
        if isinstance(reply, resp_client.Error):
            raise reply
        owners = [None] * SLOTS
        for entry in reply:
            first, last, master = entry[0], entry[1], entry[2]
            host = master[0].decode() if master[0] is not None else addr[0]
            for s in range(first, last + 1):
                owners[s] = (host, master[1])
        self.owners = owners

    def call(self, *args, key=None):
        return self.call_at(*args, key=key)[0]

    def call_at(self, *args, key=None):
        """`call`, and the connection whose answer it is (what must be asked
        next on the same connection, as WAIT is)."""
        if key is None and len(args) > 1:
            key = args[1]
        addr = self.owners[key_slot(key)] or self.entry
        asking = False
        delay = self.backoff
        for _ in range(self.attempts):
            try:
                c = self.conn(addr)
                if asking:
                    c.call("ASKING")
                    asking = False
                reply = c.call(*args)
            except ConnectionRefusedError:
                self.drop(addr)
                time.sleep(delay)
                delay = min(delay * 2, self.max_backoff)
                addr = self.entry
                continue
            if isinstance(reply, resp_client.Error):
                word, _, rest = reply.text.partition(" ")
                if word in ("MOVED", "ASK"):
                    slot, target = rest.split(" ")
                    host, _, port = target.rpartition(":")
                    addr = (host, int(port))
                    if word == "MOVED":
                        self.owners[int(slot)] = addr
                        self.refresh(addr)
                    else:
                        asking = True
                    continue
                if word in ("TRYAGAIN", "CLUSTERDOWN"):
                    time.sleep(delay)
                    delay = min(delay * 2, self.max_backoff)
                    continue
            return reply, c
        raise RuntimeError(f"no answer for {args!r} after {self.attempts} attempts")
