"""Keyspace notifications through the real server, exact frame bytes: the
notify-keyspace-events flags as CONFIG sets and shows them, the keyspace and
keyevent channels, the classes of SET, DEL, EXPIRE, expired and evicted keys,
the events the pipeline raises itself (new, keymiss, overwritten,
type_changed, events derived from replies) and their order."""
import time

import pytest

from conftest import scaled
from replies import OK, bulk, err, integer, read_exact, run_table


def msg(channel, payload):
    return b"*3\r\n" + bulk("message") + bulk(channel) + bulk(payload)


def pmsg(pattern, channel, payload):
    return b"*4\r\n" + bulk("pmessage") + bulk(pattern) + bulk(channel) + bulk(payload)



def listen(conn, pattern="__key*__:*"):
    conn.send("PSUBSCRIBE", pattern)
    read_exact(conn, b"*3\r\n" + bulk("psubscribe") + bulk(pattern) + integer(1))


def space(db, key, event, pattern="__key*__:*"):
    return pmsg(pattern, f"__keyspace@{db}__:{key}", event)


def event(db, name, key, pattern="__key*__:*"):
    return pmsg(pattern, f"__keyevent@{db}__:{name}", key)


@pytest.mark.parametrize("text, shown", [
    ("KEA", "AKE"),
    ("Kg$", "g$K"),
    ("", ""),
    ("gE", "gE"),
    ("Ex", "xE"),
    ("AKEmnoc", "AKEmnoc"),
])
def test_flags_round_trip_through_config(client, text, shown):
    assert client.call_raw("CONFIG", "SET", "notify-keyspace-events", text) == OK
    assert client.call("CONFIG", "GET", "notify-keyspace-events") == [b"notify-keyspace-events", shown.encode()]


def test_invalid_flags_are_refused_and_change_nothing(client):
    assert client.call_raw("CONFIG", "SET", "notify-keyspace-events", "KE$") == OK
    assert client.call_raw("CONFIG", "SET", "notify-keyspace-events", "KEQ") == err(
        "ERR CONFIG SET failed (possibly related to argument 'notify-keyspace-events') - "
        "Invalid event class character. Use 'Ag$lshzxeKEtmdn'.")
    assert client.call("CONFIG", "GET", "notify-keyspace-events") == [b"notify-keyspace-events", b"$KE"]


def test_classes_select_events(server):
    with server.connect() as sub, server.connect() as c:
        listen(sub)
        # Only generic events on the keyevent channel: SET raises nothing.
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Eg") == OK
        run_table(c, [
            (("SET", "k", "v"), OK),
            (("EXPIRE", "k", "100"), integer(1)),
            (("DEL", "k"), integer(1)),
            (("DEL", "k"), integer(0)),
        ])
        read_exact(sub, event(0, "expire", "k") + event(0, "del", "k"))
        # Strings on both channels, keyspace first; a key with spaces and
        # binary bytes stands unchanged.
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "KE$") == OK
        assert c.call_raw("SET", "a b\x01", "v") == OK
        assert c.call_raw("DEL", "a b\x01") == integer(1)
        read_exact(sub, space(0, "a b\x01", "set") + event(0, "set", "a b\x01"))
        # Another database appears in the channel names.
        assert c.call_raw("SELECT", "3") == OK
        assert c.call_raw("APPEND", "s", "x") == integer(1)
        read_exact(sub, space(3, "s", "append") + event(3, "append", "s"))
        # No channel class (neither K nor E): nothing is published.
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "A") == OK
        assert c.call_raw("SET", "k", "v") == OK
        assert sub.read_available(0.3) == b""


def test_expired_keys(server):
    with server.connect() as sub, server.connect() as c:
        sub.send("SUBSCRIBE", "__keyspace@0__:t", "__keyevent@0__:expired")
        sub.read(), sub.read()  # the two confirmations
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Kx") == OK
        assert c.call_raw("SET", "t", "v", "PX", "30") == OK
        read_exact(sub, msg("__keyspace@0__:t", "expired"))
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Ex") == OK
        assert c.call_raw("SET", "t", "v", "PX", "30") == OK
        time.sleep(0.1)
        # Found expired on access or by the active cycle: one event either way.
        assert c.call_raw("GET", "t") == b"$-1\r\n"
        read_exact(sub, msg("__keyevent@0__:expired", "t"))
        assert sub.read_available(0.2) == b""


def test_expired_hash_fields_are_announced_per_field(server):
    with server.connect() as sub, server.connect() as c:
        sub.send("SUBSCRIBE", "__subkeyevent@0__:hexpired", "__keyevent@0__:hexpired")
        sub.read(), sub.read()  # the two confirmations
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "EhT") == OK
        assert c.call_raw("HSET", "h", "a", "1", "bb", "2", "c", "3") == integer(3)
        assert c.call_raw("HPEXPIRE", "h", "20", "FIELDS", "2", "a", "bb") == b"*2\r\n:1\r\n:1\r\n"
        time.sleep(0.1)
        # Found due on access or by the active pass: the key's event, then
        # the deleted fields' on the per-field channel.
        # the deleted fields' on the per-field channel (two fields due at once
        # come in either order).
        assert c.call_raw("HLEN", "h") == integer(1)
        head = msg("__keyevent@0__:hexpired", "h")
        fields = [msg("__subkeyevent@0__:hexpired", f"1:h|{a},{b}") for a, b in (("1:a", "2:bb"), ("2:bb", "1:a"))]
        got = b""
        deadline = time.monotonic() + scaled(5)
        while len(got) < len(head + fields[0]) and time.monotonic() < deadline:
            got += sub.read_available(0.05)
        assert got in (head + fields[0], head + fields[1])
        assert sub.read_available(0.2) == b""


def test_evicted_keys(server):
    with server.connect() as sub, server.connect() as c:
        sub.send("SUBSCRIBE", "__keyevent@0__:evicted")
        sub.read()  # the confirmation
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Ee") == OK
        value = "x" * 1000
        for i in range(2000):
            assert c.call_raw("SET", f"key:{i}", value) == OK
        assert c.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-random") == OK
        assert c.call_raw("CONFIG", "SET", "maxmemory", "1000000") == OK
        left = c.call("DBSIZE")
        assert c.call_raw("CONFIG", "SET", "maxmemory", "0") == OK
        evicted = 2000 - left
        assert evicted > 0
        got = b""
        deadline = time.monotonic() + scaled(5)
        while got.count(b"message") < evicted and time.monotonic() < deadline:
            got += sub.read_available(0.05)
        frames = got.split(b"*3\r\n")[1:]
        assert len(frames) == evicted
        for f in frames:
            assert f.startswith(bulk("message") + bulk("__keyevent@0__:evicted") + b"$")
            assert b"key:" in f


def test_new_keymiss_and_overwritten(server):
    with server.connect() as sub, server.connect() as c:
        listen(sub, "__keyevent@*")
        p = "__keyevent@*"
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Enml") == OK
        run_table(c, [
            (("LPUSH", "l", "a"), integer(1)),
            (("LPUSH", "l", "b"), integer(2)),
            (("GET", "missing"), b"$-1\r\n"),
            (("EXISTS", "missing"), integer(0)),
        ])
        read_exact(sub, event(0, "lpush", "l", p) + event(0, "new", "l", p) + event(0, "lpush", "l", p)
                   + event(0, "keymiss", "missing", p))
        # overwritten and type_changed come before the command's own events.
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "E$oc") == OK
        run_table(c, [
            (("SET", "s", "1"), OK),
            (("SET", "s", "2"), OK),
            (("SET", "l", "x"), OK),
            (("SET", "s", "3", "NX"), b"$-1\r\n"),
        ])
        read_exact(sub, event(0, "set", "s", p)
                   + event(0, "overwritten", "s", p) + event(0, "set", "s", p)
                   + event(0, "overwritten", "l", p) + event(0, "type_changed", "l", p) + event(0, "set", "l", p))
        assert sub.read_available(0.2) == b""
        # RENAME's own events are not held: they come first.
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Ego") == OK
        assert c.call_raw("SET", "a", "1") == OK
        assert c.call_raw("RENAME", "a", "s") == OK
        read_exact(sub, event(0, "rename_from", "a", p) + event(0, "rename_to", "s", p)
                   + event(0, "overwritten", "s", p))
        # A store form that leaves its destination empty deletes it: no
        # overwritten or type_changed for a key that is gone.
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Eocg") == OK
        for store in (("SDIFFSTORE", "d1", "nosuch"), ("SINTERSTORE", "d1", "nosuch")):
            assert c.call_raw("SET", "d1", "x") == OK
            assert c.call_raw(*store) == integer(0)
            read_exact(sub, event(0, "del", "d1", p))
        assert sub.read_available(0.2) == b""


def test_events_derived_from_replies(server):
    with server.connect() as sub, server.connect() as c:
        listen(sub, "__keyevent@*")
        p = "__keyevent@*"
        assert c.call_raw("CONFIG", "SET", "notify-keyspace-events", "Eg$z") == OK
        run_table(c, [
            (("SETBIT", "b", "3", "1"), integer(0)),
            (("PFADD", "h", "a"), integer(1)),
            (("PFADD", "h", "a"), integer(0)),
            (("BITOP", "AND", "dest", "nokey"), integer(0)),
            (("BITOP", "OR", "dest2", "b"), integer(1)),
            (("GEOADD", "g", "13.361389", "38.115556", "p"), integer(1)),
            (("GEOADD", "g", "13.361389", "38.115556", "p"), integer(0)),
            (("MOVE", "b", "3"), integer(1)),
        ])
        read_exact(sub, event(0, "setbit", "b", p) + event(0, "pfadd", "h", p) + event(0, "del", "dest", p)
                   + event(0, "set", "dest2", p) + event(0, "zadd", "g", p)
                   + event(0, "move_from", "b", p) + event(3, "move_to", "b", p))
        assert sub.read_available(0.2) == b""
