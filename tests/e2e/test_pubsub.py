"""Pub/sub through the real server, exact frame bytes: subscription
acknowledgements and their counts, the RESP2 subscriber context, message,
pmessage and smessage frames across connections (and so across workers),
unsubscribing while messages are queued, PUBLISH/SPUBLISH replies and the
PUBSUB readers. RESP3 pushes are checked when the server negotiates RESP3."""
import time

import pytest

from conftest import scaled
from replies import bulk, err, integer, read_exact, run_table

NULL2 = b"$-1\r\n"
NULL3 = b"_\r\n"


def frame(parts, header=b"*"):
    out = header + b"%d\r\n" % len(parts)
    for p in parts:
        out += p if isinstance(p, bytes) and p[:1] in (b":", b"_") or p == NULL2 else bulk(p)
    return out


def ack(word, channel, count, header=b"*", null=NULL2):
    return header + b"3\r\n" + bulk(word) + (bulk(channel) if channel is not None else null) + integer(count)


def msg(channel, payload, header=b"*"):
    return header + b"3\r\n" + bulk("message") + bulk(channel) + bulk(payload)


def pmsg(pattern, channel, payload, header=b"*"):
    return header + b"4\r\n" + bulk("pmessage") + bulk(pattern) + bulk(channel) + bulk(payload)


def smsg(channel, payload, header=b"*"):
    return header + b"3\r\n" + bulk("smessage") + bulk(channel) + bulk(payload)



def wait_reply(client, args, want):
    """A closed connection leaves the tables after its close is seen: poll."""
    deadline = time.monotonic() + scaled(30)
    while time.monotonic() < deadline:
        reply = client.call_raw(*args)
        if reply == want:
            return
        time.sleep(0.02)
    raise AssertionError(f"{args} never answered {want!r}; last {reply!r}")


def wait_numsub(client, channel, n):
    wait_reply(client, ("PUBSUB", "NUMSUB", channel), b"*2\r\n" + bulk(channel) + integer(n))


def test_acknowledgement_counts(client):
    # Channels and patterns count together; shard channels on their own.
    client.send("SUBSCRIBE", "a", "a")
    read_exact(client, ack("subscribe", "a", 1) + ack("subscribe", "a", 1))
    client.send("PSUBSCRIBE", "a*")
    read_exact(client, ack("psubscribe", "a*", 2))
    client.send("SSUBSCRIBE", "b")
    read_exact(client, ack("ssubscribe", "b", 1))
    client.send("PUNSUBSCRIBE", "q")
    read_exact(client, ack("punsubscribe", "q", 2))
    client.send("SUBSCRIBE", "x", "y")
    read_exact(client, ack("subscribe", "x", 3) + ack("subscribe", "y", 4))
    # Unsubscribing from all channels runs the counts down in subscription
    # order; the pattern still counts and keeps the connection subscribed.
    client.send("UNSUBSCRIBE")
    read_exact(client, ack("unsubscribe", "a", 3) + ack("unsubscribe", "x", 2) + ack("unsubscribe", "y", 1))
    client.send("UNSUBSCRIBE")
    read_exact(client, ack("unsubscribe", None, 1))
    client.send("PING")
    read_exact(client, b"*2\r\n" + bulk("pong") + bulk(""))
    client.send("PUNSUBSCRIBE")
    read_exact(client, ack("punsubscribe", "a*", 0))
    client.send("SUNSUBSCRIBE")
    read_exact(client, ack("sunsubscribe", "b", 0))
    # Subscriber mode is over: ordinary commands run again.
    assert client.call_raw("PING") == b"+PONG\r\n"


def test_unsubscribe_on_fresh_connection_and_errors(client):
    run_table(client, [
        (("UNSUBSCRIBE",), ack("unsubscribe", None, 0)),
        (("PUNSUBSCRIBE",), ack("punsubscribe", None, 0)),
        (("SUNSUBSCRIBE",), ack("sunsubscribe", None, 0)),
        (("SUBSCRIBE",), err("ERR wrong number of arguments for 'subscribe' command")),
        (("ssubscribe",), err("ERR wrong number of arguments for 'ssubscribe' command")),
        # Not subscribed: GET runs.
        (("GET", "k"), NULL2),
    ])


def test_resp2_subscriber_context(client):
    client.send("subscribe", "news")
    read_exact(client, ack("subscribe", "news", 1))
    refused = "only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this context"
    run_table(client, [
        (("GET", "k"), err(f"ERR Can't execute 'get': {refused}")),
        (("Set", "k", "v"), err(f"ERR Can't execute 'set': {refused}")),
        (("PING",), b"*2\r\n" + bulk("pong") + bulk("")),
        (("PING", "hello"), b"*2\r\n" + bulk("pong") + bulk("hello")),
        (("PING", "hello", "again"), err("ERR wrong number of arguments for 'ping' command")),
        (("PUBLISH", "news", "x"), err(f"ERR Can't execute 'publish': {refused}")),
    ])
    client.send("UNSUBSCRIBE", "news")
    read_exact(client, ack("unsubscribe", "news", 0))
    assert client.call_raw("GET", "k") == NULL2
    # QUIT is allowed while subscribed.
    client.send("SUBSCRIBE", "news")
    read_exact(client, ack("subscribe", "news", 1))
    assert client.call_raw("QUIT") == b"+OK\r\n"


def test_messages_across_connections(server):
    # Several subscribers on their own connections (spread over the workers).
    with server.connect() as pub, server.connect() as s1, server.connect() as s2, server.connect() as s3:
        s1.send("SUBSCRIBE", "news")
        read_exact(s1, ack("subscribe", "news", 1))
        s1.send("PSUBSCRIBE", "n*")
        read_exact(s1, ack("psubscribe", "n*", 2))
        s2.send("PSUBSCRIBE", "*")
        read_exact(s2, ack("psubscribe", "*", 1))
        s3.send("SSUBSCRIBE", "news")
        read_exact(s3, ack("ssubscribe", "news", 1))

        assert pub.call_raw("PUBLISH", "news", "hi") == integer(3)
        read_exact(s1, msg("news", "hi") + pmsg("n*", "news", "hi"))
        read_exact(s2, pmsg("*", "news", "hi"))
        # A shard channel is a different table.
        assert pub.call_raw("SPUBLISH", "news", "s") == integer(1)
        read_exact(s3, smsg("news", "s"))
        # The pattern "*" matches the empty channel name; binary payloads pass.
        assert pub.call_raw("PUBLISH", "", "a\r\nb\x00") == integer(1)
        read_exact(s2, pmsg("*", "", "a\r\nb\x00"))
        assert pub.call_raw("PUBLISH", "other", "x") == integer(1)
        read_exact(s2, pmsg("*", "other", "x"))
        assert pub.call_raw("SPUBLISH", "other", "x") == integer(0)
        for c in (s1, s3):
            assert c.read_available(0.2) == b""

        run_table(pub, [
            (("PUBLISH", "a"), err("ERR wrong number of arguments for 'publish' command")),
            (("PUBLISH", "a", "b", "c"), err("ERR wrong number of arguments for 'publish' command")),
            (("SPUBLISH", "a"), err("ERR wrong number of arguments for 'spublish' command")),
        ])


def test_message_after_unsubscribe_is_not_written(server):
    with server.connect() as pub, server.connect() as sub:
        sub.send("SUBSCRIBE", "c", "d")
        read_exact(sub, ack("subscribe", "c", 1) + ack("subscribe", "d", 2))
        assert pub.call_raw("PUBLISH", "c", "1") == integer(1)
        read_exact(sub, msg("c", "1"))
        sub.send("UNSUBSCRIBE", "c")
        read_exact(sub, ack("unsubscribe", "c", 1))
        assert pub.call_raw("PUBLISH", "c", "2") == integer(0)
        assert pub.call_raw("PUBLISH", "d", "3") == integer(1)
        read_exact(sub, msg("d", "3"))


def test_pubsub_readers(server):
    with server.connect() as a, server.connect() as b, server.connect() as c, server.connect() as q:
        a.send("SUBSCRIBE", "news.b", "news.a")
        read_exact(a, ack("subscribe", "news.b", 1) + ack("subscribe", "news.a", 2))
        a.send("PSUBSCRIBE", "news.*")
        read_exact(a, ack("psubscribe", "news.*", 3))
        b.send("PSUBSCRIBE", "news.*")
        read_exact(b, ack("psubscribe", "news.*", 1))
        b.send("SUBSCRIBE", "news.a")
        read_exact(b, ack("subscribe", "news.a", 2))
        c.send("SSUBSCRIBE", "s2", "s1")
        read_exact(c, ack("ssubscribe", "s2", 1) + ack("ssubscribe", "s1", 2))
        run_table(q, [
            (("PUBSUB", "CHANNELS"), b"*2\r\n" + bulk("news.a") + bulk("news.b")),
            (("PUBSUB", "CHANNELS", "*.b"), b"*1\r\n" + bulk("news.b")),
            (("PUBSUB", "CHANNELS", "x*"), b"*0\r\n"),
            (("PUBSUB", "numsub", "news.a", "none"), b"*4\r\n" + bulk("news.a") + integer(2) + bulk("none") + integer(0)),
            (("PUBSUB", "NUMSUB"), b"*0\r\n"),
            (("PUBSUB", "NUMPAT"), integer(1)),
            (("PUBSUB", "SHARDCHANNELS"), b"*2\r\n" + bulk("s1") + bulk("s2")),
            (("PUBSUB", "SHARDNUMSUB", "s1", "news.a"), b"*4\r\n" + bulk("s1") + integer(1) + bulk("news.a") + integer(0)),
            (("PUBSUB", "foo"), err("ERR unknown subcommand 'foo'. Try PUBSUB HELP.")),
            (("PUBSUB",), err("ERR wrong number of arguments for 'pubsub' command")),
        ])
        help_reply = q.call("PUBSUB", "HELP")
        assert help_reply[0] == "PUBSUB <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"
        assert help_reply[-2:] == ["HELP", "    Print this help."]
        assert len(help_reply) == 13
    # Closed subscribers leave the tables.
    with server.connect() as q:
        wait_numsub(q, "news.a", 0)
        wait_reply(q, ("PUBSUB", "NUMPAT"), integer(0))
        wait_reply(q, ("PUBSUB", "SHARDCHANNELS"), b"*0\r\n")


def test_client_list_shows_subscription_counts(server):
    with server.connect() as sub, server.connect() as q:
        sub.send("SUBSCRIBE", "a", "b")
        read_exact(sub, ack("subscribe", "a", 1) + ack("subscribe", "b", 2))
        sub.send("PSUBSCRIBE", "p")
        read_exact(sub, ack("psubscribe", "p", 3))
        lines = q.call("CLIENT", "LIST").decode().splitlines()
        mine = [l for l in lines if " sub=2 " in l]
        assert len(mine) == 1 and " psub=1 " in mine[0] and " ssub=0 " in mine[0]
        sub.send("UNSUBSCRIBE")
        sub.send("PUNSUBSCRIBE")
        read_exact(sub, ack("unsubscribe", "a", 2) + ack("unsubscribe", "b", 1) + ack("punsubscribe", "p", 0))
        lines = q.call("CLIENT", "LIST").decode().splitlines()
        assert not [l for l in lines if " sub=2 " in l or " psub=1 " in l]


def hello3(conn):
    reply = conn.call_raw("HELLO", "3")
    if not reply.startswith(b"%"):
        pytest.skip("RESP3 is not negotiable on this build")


def test_resp3_pushes_follow_the_reply(server):
    with server.connect() as sub, server.connect() as pub:
        hello3(sub)
        sub.send("SUBSCRIBE", "news")
        read_exact(sub, ack("subscribe", "news", 1, header=b">"))
        # Every command runs while subscribed in RESP3; its own PUBLISH reply
        # comes before the message it lets through.
        sub.send("PUBLISH", "news", "mine")
        read_exact(sub, integer(1) + msg("news", "mine", header=b">"))
        assert sub.call_raw("SET", "k", "v") == b"+OK\r\n"
        assert pub.call_raw("PUBLISH", "news", "hi") == integer(1)
        read_exact(sub, msg("news", "hi", header=b">"))
        sub.send("UNSUBSCRIBE", "nothing")
        read_exact(sub, ack("unsubscribe", "nothing", 1, header=b">"))
        sub.send("UNSUBSCRIBE")
        read_exact(sub, ack("unsubscribe", "news", 0, header=b">"))
        sub.send("UNSUBSCRIBE")
        read_exact(sub, ack("unsubscribe", None, 0, header=b">", null=NULL3))


def test_subscriptions_inside_multi_are_queued_and_run_by_exec(server):
    queued = b"+QUEUED\r\n"
    with server.connect() as pub, server.connect() as sub:
        # A transaction that is discarded subscribes to nothing.
        run_table(sub, [
            (("MULTI",), b"+OK\r\n"),
            (("SUBSCRIBE", "tx"), queued),
            (("DISCARD",), b"+OK\r\n"),
            (("GET", "k"), NULL2),
        ])
        assert pub.call_raw("PUBSUB", "NUMSUB", "tx") == b"*2\r\n" + bulk("tx") + integer(0)
        # Queued, the subscription takes hold only when EXEC runs it, in order
        # with the rest of the transaction.
        run_table(sub, [
            (("MULTI",), b"+OK\r\n"),
            (("SUBSCRIBE", "tx"), queued),
            (("PING",), queued),
        ])
        assert pub.call_raw("PUBLISH", "tx", "early") == integer(0)
        sub.send("EXEC")
        read_exact(sub, b"*2\r\n" + ack("subscribe", "tx", 1) + b"+PONG\r\n")
        assert pub.call_raw("PUBLISH", "tx", "late") == integer(1)
        read_exact(sub, msg("tx", "late"))
        # The connection is now a RESP2 subscriber like any other.
        refused = "only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in this context"
        assert sub.call_raw("GET", "k") == err(f"ERR Can't execute 'get': {refused}")
        # A queued subscription with no channel is refused as it is queued.
        with server.connect() as other:
            run_table(other, [
                (("MULTI",), b"+OK\r\n"),
                (("SUBSCRIBE",), err("ERR wrong number of arguments for 'subscribe' command")),
                (("EXEC",), err("EXECABORT Transaction discarded because of previous errors.")),
            ])


def test_unsubscribe_run_by_exec_leaves_subscriber_mode(server):
    # A RESP3 subscriber may open a transaction; the last unsubscription it
    # queues ends subscriber mode when EXEC runs it.
    with server.connect() as sub, server.connect() as pub:
        hello3(sub)
        sub_id = sub.call("CLIENT", "ID")
        sub.send("SUBSCRIBE", "tx")
        read_exact(sub, ack("subscribe", "tx", 1, header=b">"))
        run_table(sub, [
            (("MULTI",), b"+OK\r\n"),
            (("UNSUBSCRIBE", "tx"), b"+QUEUED\r\n"),
        ])
        sub.send("EXEC")
        read_exact(sub, b"*1\r\n" + ack("unsubscribe", "tx", 0, header=b">"))
        assert pub.call_raw("PUBLISH", "tx", "x") == integer(0)
        assert b" sub=0 " in pub.call("CLIENT", "LIST", "ID", str(sub_id))
