"""Client-side caching end to end: CLIENT TRACKING and its companions
(TRACKINGINFO, GETREDIR, CACHING) with their refusals, the tracking table as
INFO reports it, and the invalidation messages with their exact bytes.

RESP2 connections see invalidations only through a redirect to a subscriber;
the RESP3 push cases run once HELLO 3 switches the protocol, and the RESP2
subscriber case once SUBSCRIBE exists."""
import time

import pytest

from conftest import eventually

from replies import OK, SYNTAX, NOT_INT, bulk, err, integer, run_table


def info_figures(client):
    text = client.call("INFO", "clients").decode()
    return {k: int(v) for k, v in (line.split(":", 1) for line in text.split("\r\n")
                                   if line.startswith("tracking_"))}


def tracking_info(flags, redirect, prefixes):
    def arr(items):
        return b"*%d\r\n" % len(items) + b"".join(bulk(i) for i in items)
    return (b"*6\r\n" + bulk("flags") + arr(flags) + bulk("redirect") + integer(redirect)
            + bulk("prefixes") + arr(prefixes))


def client_id(c):
    return c.call("CLIENT", "ID")


def wait_gone(client, cid):
    """Until the registry no longer lists the client (its connection ended)."""
    for _ in range(400):
        if client.call("CLIENT", "LIST", "ID", str(cid)) == b"":
            return
        time.sleep(0.01)
    raise AssertionError(f"client {cid} still listed")


def test_tracking_subcommands_and_refusals(server, client):
    me = client_id(client)
    with server.connect() as other:
        other_id = client_id(other)
        missing = other_id + 1000
        bcast_switch = err("ERR You can't switch BCAST mode on/off before disabling tracking for this client, "
                           "and then re-enabling it with a different mode.")
        run_table(client, [
            (("CLIENT", "TRACKINGINFO"), tracking_info(["off"], -1, [])),
            (("CLIENT", "GETREDIR"), integer(-1)),
            (("CLIENT", "TRACKING"), err("ERR wrong number of arguments for 'client|tracking' command")),
            (("CLIENT", "TRACKING", "maybe"), SYNTAX),
            (("CLIENT", "TRACKING", "OFF", "NONSENSE"), SYNTAX),
            (("CLIENT", "TRACKING", "OFF", "BCAST"), OK),
            (("CLIENT", "TRACKING", "ON", "PREFIX"), SYNTAX),
            (("CLIENT", "TRACKING", "ON", "REDIRECT"), SYNTAX),
            (("CLIENT", "TRACKING", "ON", "REDIRECT", "-1"), NOT_INT),
            (("CLIENT", "TRACKING", "ON", "REDIRECT", str(me)),
             err("ERR A client can't redirect its own tracking invalidation messages to itself")),
            (("CLIENT", "TRACKING", "ON", "REDIRECT", str(missing)),
             err("ERR The client ID you want redirect to does not exist")),
            (("CLIENT", "TRACKING", "ON", "PREFIX", "a"), err("ERR PREFIX option requires BCAST mode to be enabled")),
            (("CLIENT", "TRACKING", "ON", "OPTIN", "OPTOUT"),
             err("ERR You can't specify both OPTIN mode and OPTOUT mode")),
            (("CLIENT", "TRACKING", "ON", "BCAST", "OPTIN"), err("ERR OPTIN and OPTOUT are not compatible with BCAST")),
            (("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "a", "PREFIX", "ab"),
             err("ERR Prefix 'a' overlaps with another provided prefix 'ab'. "
                 "Prefixes for a single client must not overlap.")),
            (("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "a", "PREFIX", "a"),
             err("ERR Prefix 'a' overlaps with another provided prefix 'a'. "
                 "Prefixes for a single client must not overlap.")),
            (("CLIENT", "TRACKINGINFO"), tracking_info(["off"], -1, [])),
            (("CLIENT", "CACHING", "YES"),
             err("ERR CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or "
                 "OPTOUT mode enabled")),
            # Default mode, then OPTIN with a one-shot CACHING YES.
            (("CLIENT", "TRACKING", "ON"), OK),
            (("CLIENT", "GETREDIR"), integer(0)),
            (("CLIENT", "TRACKING", "ON", "BCAST"), bcast_switch),
            (("CLIENT", "TRACKING", "ON", "OPTIN", "NOLOOP", "REDIRECT", str(other_id)), OK),
            (("CLIENT", "GETREDIR"), integer(other_id)),
            (("CLIENT", "TRACKING", "ON", "OPTOUT"),
             err("ERR You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and then "
                 "re-enabling it with a different mode.")),
            (("CLIENT", "CACHING", "NO"),
             err("ERR CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode.")),
            (("CLIENT", "CACHING", "maybe"), SYNTAX),
            (("CLIENT", "CACHING", "yes"), OK),
            (("CLIENT", "TRACKINGINFO"), tracking_info(["on", "optin", "caching-yes", "noloop"], other_id, [])),
            (("GET", "k"), b"$-1\r\n"),  # the read uses up the CACHING answer
            (("CLIENT", "TRACKINGINFO"), tracking_info(["on", "optin", "noloop"], other_id, [])),
            # A plain ON goes back to the default mode and drops the redirect.
            (("CLIENT", "TRACKING", "ON"), OK),
            (("CLIENT", "GETREDIR"), integer(0)),
            (("CLIENT", "TRACKINGINFO"), tracking_info(["on"], 0, [])),
            # Broadcast mode: no prefix means the empty prefix, which every
            # later prefix overlaps.
            (("CLIENT", "TRACKING", "OFF"), OK),
            (("CLIENT", "TRACKING", "ON", "BCAST"), OK),
            (("CLIENT", "TRACKINGINFO"), tracking_info(["on", "bcast"], 0, [""])),
            (("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "a"),
             err("ERR Prefix 'a' overlaps with an existing prefix ''. "
                 "Prefixes for a single client must not overlap.")),
            (("CLIENT", "TRACKING", "ON"), bcast_switch),
            (("CLIENT", "CACHING", "YES"),
             err("ERR CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or "
                 "OPTOUT mode enabled")),
            (("CLIENT", "TRACKING", "OFF"), OK),
            (("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "user:", "PREFIX", "job:"), OK),
            (("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "x"), OK),
            (("CLIENT", "TRACKINGINFO"), tracking_info(["on", "bcast"], 0, ["user:", "job:", "x"])),
            (("CLIENT", "TRACKING", "ON", "OPTOUT"), bcast_switch),
            (("CLIENT", "TRACKING", "OFF"), OK),
            (("CLIENT", "TRACKING", "ON", "OPTOUT"), OK),
            (("CLIENT", "CACHING", "YES"),
             err("ERR CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode.")),
            (("CLIENT", "CACHING", "no"), OK),
            (("CLIENT", "TRACKINGINFO"), tracking_info(["on", "optout", "caching-no"], 0, [])),
        ])


def test_tracking_table_figures_and_keys_changed_by_any_write(server, client):
    with server.connect() as a, server.connect() as b:
        assert info_figures(client)["tracking_clients"] == 0
        client.call("SET", "r", "v")
        client.call("SET", "m", "v")
        for c in (a, b):
            assert c.call_raw("CLIENT", "TRACKING", "ON") == OK
            assert c.call_raw("CLIENT", "TRACKING", "ON") == OK  # counted once
        for c, key in ((a, "x"), (a, "y"), (b, "x"), (a, "m"), (a, "r"), (a, "d1")):
            c.call("GET", key)
        a.call("MGET", "x", "y")  # already known: nothing new
        assert info_figures(client) == {"tracking_clients": 2, "tracking_total_keys": 5,
                                        "tracking_total_items": 6, "tracking_total_prefixes": 0}

        # Each write forgets the key it changed, whoever wrote it and in
        # whatever database.
        run_table(client, [
            (("SET", "x", "1"), OK),
            (("INCR", "nothing-read"), integer(1)),
            (("RENAME", "r", "r2"), OK),
            (("MOVE", "m", "3"), integer(1)),
            (("SELECT", "1"), OK),
            (("SET", "d1", "v"), OK),
            (("SELECT", "0"), OK),
            (("LPUSH", "y", "e"), integer(1)),  # a write to a key that does not exist yet
        ])
        assert info_figures(client) == {"tracking_clients": 2, "tracking_total_keys": 0,
                                        "tracking_total_items": 0, "tracking_total_prefixes": 0}

        a.call("GET", "x")
        b.call("GET", "z")
        assert client.call_raw("FLUSHALL") == OK
        assert info_figures(client)["tracking_total_keys"] == 0

        # Switching off and disconnecting release everything.
        a.call("GET", "x")
        assert a.call_raw("CLIENT", "TRACKING", "OFF") == OK
        assert a.call_raw("CLIENT", "TRACKING", "OFF") == OK
        assert info_figures(client)["tracking_clients"] == 1
        assert info_figures(client)["tracking_total_keys"] == 0
        b.call("GET", "x")
        assert b.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "p") != OK  # cannot switch mode
        bid = client_id(b)
    wait_gone(client, bid)
    assert info_figures(client) == {"tracking_clients": 0, "tracking_total_keys": 0,
                                    "tracking_total_items": 0, "tracking_total_prefixes": 0}


def test_only_the_keys_a_write_changed_are_forgotten(server, client):
    run_table(client, [
        (("SADD", "s1", "x"), integer(1)),
        (("SADD", "s2", "y"), integer(1)),
        (("RPUSH", "l2", "v"), integer(1)),
    ])
    with server.connect() as a:
        assert a.call_raw("CLIENT", "TRACKING", "ON") == OK
        for cmd in (("SMEMBERS", "s1"), ("SMEMBERS", "s2"), ("EXISTS", "dest"), ("LLEN", "l1"), ("LLEN", "l2")):
            a.call(*cmd)
        assert info_figures(client)["tracking_total_keys"] == 5
        run_table(client, [
            (("SUNIONSTORE", "dest", "s1", "s2"), integer(2)),  # the sources are only read
            (("LMPOP", "2", "l1", "l2", "LEFT"), b"*2\r\n$2\r\nl2\r\n*1\r\n$1\r\nv\r\n"),  # took from l2 only
            (("INCR", "s1"), err("WRONGTYPE Operation against a key holding the wrong kind of value")),
            (("DEL", "nothing"), integer(0)),
        ])
        assert info_figures(client)["tracking_total_keys"] == 3
        a.call("GET", "nothing")
        assert client.call_raw("DEL", "nothing") == integer(0)  # changed nothing: still tracked
        assert info_figures(client)["tracking_total_keys"] == 4


def test_broadcast_prefixes_are_counted(server, client):
    with server.connect() as a:
        assert a.call_raw("CLIENT", "TRACKING", "ON", "BCAST") == OK
        assert info_figures(client)["tracking_total_prefixes"] == 1
        assert a.call_raw("CLIENT", "TRACKING", "OFF") == OK
        assert a.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "a", "PREFIX", "b") == OK
        a.call("GET", "a1")  # broadcast clients are not tracked per key
        assert info_figures(client)["tracking_total_prefixes"] == 2
        assert info_figures(client)["tracking_total_keys"] == 0


def test_table_limit_evicts_keys(server, client):
    assert client.call_raw("CONFIG", "SET", "tracking-table-max-keys", "2") == OK
    with server.connect() as a:
        assert a.call_raw("CLIENT", "TRACKING", "ON") == OK
        for k in ("a", "b", "c"):
            a.call("GET", k)
        assert info_figures(client)["tracking_total_keys"] == 2
        assert client.call_raw("CONFIG", "SET", "tracking-table-max-keys", "1") == OK
        assert info_figures(client)["tracking_total_keys"] == 1
        assert client.call_raw("CONFIG", "SET", "tracking-table-max-keys", "0") == OK
        for k in ("d", "e", "f"):
            a.call("GET", k)
        assert info_figures(client)["tracking_total_keys"] == 4


def test_gone_redirect_target_is_reported_broken(server, client):
    target = server.connect()
    tid = client_id(target)
    run_table(client, [
        (("CLIENT", "TRACKING", "ON", "REDIRECT", str(tid)), OK),
        (("GET", "k"), b"$-1\r\n"),
    ])
    target.close()
    wait_gone(client, tid)
    with server.connect() as writer:
        assert writer.call_raw("SET", "k", "v") == OK
    # RESP2: no push; the state says it.
    assert client.call_raw("CLIENT", "TRACKINGINFO") == tracking_info(["on", "broken_redirect"], tid, [])
    # A new TRACKING ON clears it.
    assert client.call_raw("CLIENT", "TRACKING", "ON") == OK
    assert client.call_raw("CLIENT", "TRACKINGINFO") == tracking_info(["on"], 0, [])


# ---- RESP3 pushes -------------------------------------------------------------

INV = b">2\r\n$10\r\ninvalidate\r\n"


def keys(*ks):
    return b"*%d\r\n" % len(ks) + b"".join(bulk(k) for k in ks)


def resp3_available(server):
    with server.connect() as c:
        return c.call_raw("HELLO", "3")[:1] == b"%"


def subscribe_available(server):
    with server.connect() as c:
        return not c.call_raw("SUBSCRIBE", "probe").startswith(b"-ERR unknown command")


@pytest.fixture
def resp3(server):
    if not resp3_available(server):
        pytest.skip("HELLO 3 does not switch the protocol yet")

    def connect():
        c = server.connect()
        assert c.call_raw("HELLO", "3")[:1] == b"%"
        return c
    return connect


def test_resp3_invalidation_on_write(server, resp3):
    with resp3() as r, server.connect() as w:
        assert r.call_raw("CLIENT", "TRACKING", "ON") == OK
        assert r.call_raw("GET", "k") == b"_\r\n"
        assert w.call_raw("SET", "k", "1") == OK
        assert r.read_raw() == INV + keys("k")
        assert w.call_raw("SET", "k", "2") == OK  # forgotten until read again
        assert r.call_raw("PING") == b"+PONG\r\n"
        # Its own write: the invalidation follows the reply.
        assert r.call_raw("GET", "k") == bulk("2")
        r.send("SET", "k", "3")
        assert r.read_raw() == OK
        assert r.read_raw() == INV + keys("k")
        # CLIENT REPLY OFF drops the reply, not the invalidation.
        assert r.call_raw("GET", "k") == bulk("3")
        r.send("CLIENT", "REPLY", "OFF")
        r.send("SET", "k", "3")
        assert r.read_raw() == INV + keys("k")
        assert r.call_raw("CLIENT", "REPLY", "ON") == OK
        # NOLOOP: none for its own writes, still for others'.
        assert r.call_raw("CLIENT", "TRACKING", "ON", "NOLOOP") == OK
        assert r.call_raw("GET", "k") == bulk("3")
        assert r.call_raw("SET", "k", "4") == OK
        assert r.call_raw("GET", "k") == bulk("4")
        assert w.call_raw("DEL", "k") == integer(1)
        assert r.read_raw() == INV + keys("k")
        # FLUSHALL: the null key list.
        assert w.call_raw("FLUSHALL") == OK
        assert r.read_raw() == INV + b"_\r\n"
        assert r.read_available(0.1) == b""


def test_resp3_swapdb_drops_every_cached_key(server, resp3):
    # Keys are tracked without their database: after the swap every key the
    # clients cached may hold another value.
    with resp3() as r, resp3() as b, server.connect() as w:
        run_table(w, [(("SET", "k", "0"), OK), (("SELECT", "1"), OK), (("SET", "k", "1"), OK), (("SELECT", "0"), OK)])
        assert r.call_raw("CLIENT", "TRACKING", "ON") == OK
        assert b.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "k") == OK
        assert r.call_raw("GET", "k") == bulk("0")
        assert w.call_raw("SWAPDB", "0", "1") == OK
        for c in (r, b):
            assert c.read_raw() == INV + b"_\r\n"
        assert r.call_raw("GET", "k") == bulk("1")


def test_resp3_invalidations_of_a_transaction_follow_exec(server, resp3):
    """The commands EXEC runs are the connection's own: the invalidation of a
    key it read and then wrote inside MULTI follows EXEC's reply, not the reply
    of whatever command comes next."""
    with resp3() as r, server.connect() as w:
        assert r.call_raw("CLIENT", "TRACKING", "ON") == OK
        assert r.call_raw("GET", "k") == b"_\r\n"
        assert r.call_raw("MULTI") == OK
        assert r.call_raw("SET", "k", "1") == b"+QUEUED\r\n"
        assert r.call_raw("GET", "q") == b"+QUEUED\r\n"
        assert r.call_raw("EXEC") == b"*2\r\n+OK\r\n_\r\n"
        assert r.read_raw() == INV + keys("k")
        # The key read inside the transaction is remembered.
        assert w.call_raw("SET", "q", "1") == OK
        assert r.read_raw() == INV + keys("q")
        assert r.call_raw("PING") == b"+PONG\r\n"


def test_resp3_a_transaction_invalidates_other_clients_at_its_exec(server, resp3):
    # Nothing runs after EXEC on any connection: the broadcast and the
    # default-mode invalidations go out with the transaction itself.
    with resp3() as b, resp3() as r, server.connect() as w:
        assert b.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "k") == OK
        assert r.call_raw("CLIENT", "TRACKING", "ON") == OK
        assert r.call_raw("GET", "k2") == b"_\r\n"
        assert w.call_raw("MULTI") == OK
        assert w.call_raw("SET", "k1", "a") == b"+QUEUED\r\n"
        assert w.call_raw("SET", "k2", "b") == b"+QUEUED\r\n"
        assert w.call_raw("EXEC") == b"*2\r\n+OK\r\n+OK\r\n"
        assert b.read_raw() == INV + keys("k1", "k2")
        assert r.read_raw() == INV + keys("k2")


def test_resp3_keys_a_write_evicts_are_invalidated_before_its_reply(server, resp3):
    """A write that evicts keys to make room for itself: the invalidations of
    the evicted keys its own connection had read come in front of its reply."""
    with resp3() as r:
        assert r.call_raw("CLIENT", "TRACKING", "ON") == OK
        value = "x" * 1000
        for i in range(200):
            assert r.call_raw("SET", f"k{i}", value) == OK
        for i in range(200):
            assert r.call_raw("GET", f"k{i}") == bulk(value)
        memory = dict(line.split(":", 1) for line in r.call("INFO", "memory").decode().split("\r\n") if ":" in line)
        assert r.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-random") == OK
        assert r.call_raw("CONFIG", "SET", "maxmemory", str(int(memory["used_memory"]) + 20000)) == OK
        r.send("SET", "big", "y" * 60000)
        frames = [r.read_raw()]
        while frames[-1].startswith(INV):
            frames.append(r.read_raw())
        assert frames[-1] == OK
        assert len(frames) > 1
        assert r.call_raw("CONFIG", "SET", "maxmemory", "0") == OK
        assert r.read_available(0.1) == b""


def test_resp3_keys_a_waiting_pop_evicts_are_invalidated_after_its_answer(server, resp3):
    """A blocking pop makes room before it waits; its wait answers later, so
    the invalidations of the keys it evicted follow that answer."""
    with resp3() as r:
        assert r.call_raw("CLIENT", "TRACKING", "ON") == OK
        for i in range(200):
            assert r.call_raw("SET", f"k{i}", "x" * 1000) == OK
        for i in range(200):
            assert r.call_raw("GET", f"k{i}") == bulk("x" * 1000)
        memory = dict(line.split(":", 1) for line in r.call("INFO", "memory").decode().split("\r\n") if ":" in line)
        # Over the limit under noeviction, then an evicting policy: the pop is
        # the first write to make room, and evicts before it waits.
        assert r.call_raw("CONFIG", "SET", "maxmemory-policy", "noeviction") == OK
        assert r.call_raw("CONFIG", "SET", "maxmemory", str(int(memory["used_memory"]) // 2)) == OK
        assert r.call_raw("CONFIG", "SET", "maxmemory-policy", "allkeys-random") == OK
        assert r.call_raw("BLPOP", "nolist", "0.05") == b"_\r\n"
        r.send("CONFIG", "SET", "maxmemory", "0")
        frames = [r.read_raw()]
        while frames[-1].startswith(INV):
            frames.append(r.read_raw())
        assert frames[-1] == OK
        assert len(frames) > 1


def test_resp3_bcast_lists_only_keys_the_user_may_read(server, resp3):
    with resp3() as r, server.connect() as w:
        assert w.call_raw("ACL", "SETUSER", "lim", "on", "nopass", "~user:1", "+@all") == OK
        assert r.call_raw("AUTH", "lim", "x") == OK
        assert r.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "user:") == OK
        assert w.call_raw("MSET", "user:1", "a", "user:2", "b") == OK
        assert r.read_raw() == INV + keys("user:1")
        # A change of nothing the user may read sends nothing.
        assert w.call_raw("SET", "user:2", "c") == OK
        assert r.read_available(0.2) == b""


def test_resp3_bcast_optin_and_redirect(server, resp3):
    with resp3() as b, resp3() as o, resp3() as target, resp3() as red, server.connect() as w:
        assert b.call_raw("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "user:") == OK
        assert w.call_raw("MSET", "user:1", "a", "user:2", "b", "other", "c") == OK
        assert b.read_raw() == INV + keys("user:1", "user:2")

        assert o.call_raw("CLIENT", "TRACKING", "ON", "OPTIN") == OK
        assert o.call_raw("GET", "a") == b"_\r\n"  # not cached: not tracked
        assert o.call_raw("CLIENT", "CACHING", "YES") == OK
        assert o.call_raw("GET", "b") == b"_\r\n"
        assert w.call_raw("MSET", "a", "1", "b", "2") == OK
        assert o.read_raw() == INV + keys("b")

        tid = target.call("CLIENT", "ID")
        assert red.call_raw("CLIENT", "TRACKING", "ON", "REDIRECT", str(tid)) == OK
        assert red.call_raw("GET", "r") == b"_\r\n"
        assert w.call_raw("SET", "r", "1") == OK
        assert target.read_raw() == INV + keys("r")
        assert red.call_raw("PING") == b"+PONG\r\n"

        for c in (o, target):
            assert c.read_available(0.1) == b""


def test_resp3_gone_redirect_target_push(server, resp3):
    target = server.connect()
    tid = client_id(target)
    with resp3() as r, server.connect() as w:
        assert r.call_raw("CLIENT", "TRACKING", "ON", "REDIRECT", str(tid)) == OK
        assert r.call_raw("GET", "k") == b"_\r\n"
        target.close()
        wait_gone(w, tid)
        assert w.call_raw("SET", "k", "v") == OK
        assert r.read_raw() == b">2\r\n$21\r\ntracking-redir-broken\r\n:%d\r\n" % tid


def test_resp2_redirect_to_subscriber(server):
    if not subscribe_available(server):
        pytest.skip("SUBSCRIBE is not served yet")
    with server.connect() as sub, server.connect() as r, server.connect() as w:
        sid = client_id(sub)
        sub.call("SUBSCRIBE", "__redis__:invalidate")
        assert r.call_raw("CLIENT", "TRACKING", "ON", "REDIRECT", str(sid)) == OK
        assert r.call_raw("GET", "k") == b"$-1\r\n"
        assert w.call_raw("SET", "k", "v") == OK
        assert sub.read_raw() == (b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n" + keys("k"))
        assert w.call_raw("FLUSHALL") == OK
        assert sub.read_raw() == b"*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n$-1\r\n"


def test_expired_key_is_forgotten_without_a_command(server, client):
    # The tracking read must come before the key's deadline; a try whose read
    # came too late goes again with a new key and a longer time to live.
    for attempt, ttl_ms in enumerate((30, 300, 3000)):
        with server.connect() as a:
            key = f"soon{attempt}"
            before = info_figures(client)["tracking_total_keys"]
            assert a.call_raw("CLIENT", "TRACKING", "ON") == OK
            set_at = time.monotonic()
            assert client.call_raw("SET", key, "v", "PX", str(ttl_ms)) == OK
            if a.call_raw("GET", key) != bulk("v"):
                continue
            a.call("GET", f"stays{attempt}")
            tracked = info_figures(client)["tracking_total_keys"]
            if tracked != before + 2 and time.monotonic() - set_at >= ttl_ms / 1000:
                continue  # the key may have gone before the count was read
            assert tracked == before + 2
            # The active expiry cycle removes it; nobody touches it.
            eventually(lambda: info_figures(client)["tracking_total_keys"] == before + 1, "the expired key forgotten")
            return
    pytest.fail("no read came before its key's deadline")


def test_resp3_expired_key_push(server, resp3):
    # The read that tracks the key must come before its deadline; a try whose
    # read came too late goes again, with a new connection and key and a
    # longer time to live.
    for attempt, ttl_ms in enumerate((30, 300, 3000)):
        with resp3() as r, server.connect() as w:
            key = f"soon{attempt}"
            assert r.call_raw("CLIENT", "TRACKING", "ON") == OK
            assert w.call_raw("SET", key, "v", "PX", str(ttl_ms)) == OK
            if r.call_raw("GET", key) != bulk("v"):
                continue
            assert r.read_raw() == INV + keys(key)
            return
    pytest.fail("no read came before its key's deadline")
