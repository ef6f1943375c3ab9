"""Writes acknowledged with WAIT 1 at their slot's owner, and the check that
the owner serves every one of them afterwards: the tests' measure of what a
restart, a silence or a hand-over must not lose.

The owner is found by its id in a node's view and reached at the port the
test started it on, never at an address a node announces (which a test may
have a node announce without anything behind it)."""
import resp_client
from cluster_client import key_slot
from cluster_shards import nodes_view, owners_of
from conftest import eventually, scaled


def keys_in(first, last, count, prefix):
    tag = next(t for t in (f"{prefix}{i}" for i in range(100000)) if first <= key_slot(t) <= last)
    return [f"{{{tag}}}{prefix}{i}" for i in range(count)]


def owner_of(nodes, slot):
    """The node that owns `slot` in the view of the first node that answers
    and gives it an owner; none while nobody does."""
    by_id = {n.id: n for n in nodes}
    for n in nodes:
        try:
            owner = owners_of(nodes_view(n)).get(slot)
        except (OSError, resp_client.ProtocolError):
            continue
        if owner in by_id:
            return by_id[owner]
    return None


class Acknowledged:
    """Writes made at their slot's owner (found by id, never by an address
    a node announces) and acknowledged there by WAIT 1."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.values = {}

    def write(self, key, value):
        """One attempt: whether the owner answered OK and WAIT 1 answered 1."""
        owner = owner_of(self.nodes, key_slot(key))
        if owner is None:
            return False
        try:
            with owner.connect(timeout=scaled(10.0)) as c:
                if c.call("SET", key, value) != "OK":
                    return False
                if c.call("WAIT", "1", str(int(scaled(2.0) * 1000))) != 1:
                    return False
        except (OSError, resp_client.ProtocolError):
            return False
        self.values[key] = value
        return True

    def within(self, keys, value, seconds):
        for key in keys:
            eventually(lambda k=key: self.write(k, value), f"{key} is written and acknowledged", wait=seconds)

    def none_lost(self):
        def served(key, value):
            owner = owner_of(self.nodes, key_slot(key))
            try:
                return owner is not None and owner.call("GET", key) == value.encode()
            except (OSError, resp_client.ProtocolError):
                return False
        for key, value in self.values.items():
            eventually(lambda k=key, v=value: served(k, v), f"{key} is served by its slot's owner", wait=30.0)
