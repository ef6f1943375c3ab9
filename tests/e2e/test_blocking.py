"""Blocking commands through the real server, exact reply bytes: a client
blocked in BLPOP, BZPOPMIN, BLMOVE, XREAD BLOCK or TS.READ BLOCK is woken by a
write from another connection (the server runs two workers and consecutive
connections land on different ones), waiters are served in the order they
blocked (group reads too, which also wake when a pending entry grows
claimable), timeouts answer the null reply, CLIENT UNBLOCK ends a wait, and a
client that goes away leaves nothing behind. (The nulls a RESP3 client gets
from a timed-out wait are pinned in test_resp3_nulls.py.)"""
import time

import pytest

from replies import array, bulk, err, integer, read_exact
from resp_client import encode_command

NULL_ARRAY = b"*-1\r\n"
NULL_BULK = b"$-1\r\n"
UNBLOCKED = b"-UNBLOCKED client unblocked via CLIENT UNBLOCK\r\n"


@pytest.fixture
def srv(server_factory):
    return server_factory("--threads", "2")


def info_field(conn, name):
    text = conn.call("INFO", "clients").decode()
    for line in text.split("\r\n"):
        if line.startswith(name + ":"):
            return int(line.split(":", 1)[1])
    raise AssertionError(f"{name} missing from INFO")


def wait_blocked(conn, n):
    """Returns once `n` clients are blocked (a state, not a time)."""
    for _ in range(2000):
        if info_field(conn, "blocked_clients") == n:
            return
        time.sleep(0.005)
    raise AssertionError(f"never saw {n} blocked clients")


def test_blpop_is_woken_by_a_push_from_another_worker(srv):
    with srv.connect() as waiter, srv.connect() as writer:
        waiter.send("BLPOP", "q", "0")
        wait_blocked(writer, 1)
        assert info_field(writer, "total_blocking_keys") == 1
        assert writer.call_raw("LPUSH", "q", "x") == integer(1)
        assert waiter.read_raw() == array(["q", "x"])
        assert writer.call_raw("EXISTS", "q") == integer(0)
        assert info_field(writer, "blocked_clients") == 0
        assert info_field(writer, "total_blocking_keys") == 0
        # With elements there it answers at once, from the first key in order
        # that has some.
        assert writer.call_raw("RPUSH", "b", "1", "2") == integer(2)
        assert waiter.call_raw("BRPOP", "a", "b", "0") == array(["b", "2"])


def test_waiters_are_served_in_the_order_they_blocked(srv):
    with srv.connect() as first, srv.connect() as second, srv.connect() as writer:
        first.send("BLPOP", "q", "0")
        wait_blocked(writer, 1)
        second.send("BLPOP", "q", "0")
        wait_blocked(writer, 2)
        assert writer.call_raw("RPUSH", "q", "a") == integer(1)
        assert first.read_raw() == array(["q", "a"])
        assert second.read_available(0.2) == b""
        wait_blocked(writer, 1)
        # Both wait again; one push of two elements serves both, in order.
        first.send("BLPOP", "q", "0")
        wait_blocked(writer, 2)
        assert writer.call_raw("RPUSH", "q", "b", "c") == integer(2)
        assert second.read_raw() == array(["q", "b"])
        assert first.read_raw() == array(["q", "c"])


def test_a_woken_waiter_that_cannot_use_the_element_passes_its_turn_on(srv):
    # The first waiter's destination holds a string: its move fails when the
    # element arrives, and the next waiter gets it at once (neither waits
    # for a deadline: both wait without one).
    with srv.connect() as mover, srv.connect() as popper, srv.connect() as writer:
        assert writer.call_raw("SET", "dst", "string") == b"+OK\r\n"
        mover.send("BLMOVE", "src", "dst", "LEFT", "RIGHT", "0")
        wait_blocked(writer, 1)
        popper.send("BLPOP", "src", "0")
        wait_blocked(writer, 2)
        assert writer.call_raw("RPUSH", "src", "a") == integer(1)
        assert mover.read_raw() == err("WRONGTYPE Operation against a key holding the wrong kind of value")
        assert popper.read_raw() == array(["src", "a"])
        assert writer.call_raw("EXISTS", "src") == integer(0)
        assert writer.call_raw("GET", "dst") == bulk("string")


def test_a_timeout_answers_the_null_reply(srv):
    with srv.connect() as c:
        assert c.call_raw("BLPOP", "q", "0.05") == NULL_ARRAY
        assert c.call_raw("BZPOPMIN", "z", "0.05") == NULL_ARRAY
        assert c.call_raw("BLMPOP", "0.05", "1", "q", "LEFT") == NULL_ARRAY
        assert c.call_raw("BLMOVE", "q", "d", "LEFT", "RIGHT", "0.05") == NULL_BULK
        assert c.call_raw("XREAD", "BLOCK", "50", "STREAMS", "s", "$") == NULL_ARRAY
        assert c.call_raw("BLPOP", "q", "-1") == err("ERR timeout is negative")
        assert c.call_raw("BLPOP", "q", "abc") == err("ERR timeout is not a float or out of range")
        assert c.call_raw("EXISTS", "q", "d", "z", "s") == integer(0)


def test_commands_pipelined_behind_a_blocking_one_wait_for_its_answer(srv):
    with srv.connect() as c, srv.connect() as writer:
        c.send_raw(b"*3\r\n$5\r\nBLPOP\r\n$1\r\nq\r\n$1\r\n0\r\n*1\r\n$4\r\nPING\r\n*2\r\n$4\r\nLLEN\r\n$1\r\nq\r\n")
        wait_blocked(writer, 1)
        assert c.read_available(0.1) == b""
        assert writer.call_raw("RPUSH", "q", "x", "y") == integer(2)
        assert c.read_raw() == array(["q", "x"])
        assert c.read_raw() == b"+PONG\r\n"
        assert c.read_raw() == integer(1)


def test_client_unblock_timeout_and_error(srv):
    with srv.connect() as waiter, srv.connect() as admin:
        wid = waiter.call("CLIENT", "ID")
        assert admin.call_raw("CLIENT", "UNBLOCK", str(wid)) == integer(0)  # not blocked

        waiter.send("BLPOP", "q", "0")
        wait_blocked(admin, 1)
        assert admin.call_raw("CLIENT", "UNBLOCK", str(wid), "FOO") == \
            err("ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR")
        assert admin.call_raw("CLIENT", "UNBLOCK", str(wid), "TIMEOUT") == integer(1)
        assert waiter.read_raw() == NULL_ARRAY

        waiter.send("BLMOVE", "q", "d", "LEFT", "LEFT", "0")
        wait_blocked(admin, 1)
        assert admin.call_raw("CLIENT", "UNBLOCK", str(wid)) == integer(1)
        assert waiter.read_raw() == NULL_BULK

        waiter.send("BLPOP", "q", "0")
        wait_blocked(admin, 1)
        assert admin.call_raw("CLIENT", "UNBLOCK", str(wid), "ERROR") == integer(1)
        assert waiter.read_raw() == UNBLOCKED
        assert admin.call_raw("CLIENT", "UNBLOCK", str(wid), "ERROR") == integer(0)
        # The connection goes on; nothing was taken from anywhere.
        assert admin.call_raw("RPUSH", "q", "v") == integer(1)
        assert waiter.call_raw("LRANGE", "q", "0", "-1") == array(["v"])


def test_a_client_that_goes_away_leaves_no_waiter_behind(srv):
    with srv.connect() as writer:
        gone = srv.connect()
        gone.send("BLPOP", "q", "0")
        wait_blocked(writer, 1)
        gone.close()
        wait_blocked(writer, 0)
        assert writer.call_raw("RPUSH", "q", "kept") == integer(1)
        assert writer.call_raw("LRANGE", "q", "0", "-1") == array(["kept"])
        assert info_field(writer, "total_blocking_keys") == 0


def test_bzpopmin_and_bzmpop_are_woken_by_zadd(srv):
    with srv.connect() as waiter, srv.connect() as writer:
        waiter.send("BZPOPMIN", "z", "0")
        wait_blocked(writer, 1)
        assert writer.call_raw("ZADD", "z", "2", "b", "1", "a") == integer(2)
        assert waiter.read_raw() == array(["z", "a", "1"])
        assert writer.call_raw("ZRANGE", "z", "0", "-1") == array(["b"])

        waiter.send("BZMPOP", "0", "2", "y", "z2", "MAX", "COUNT", "5")
        wait_blocked(writer, 1)
        assert writer.call_raw("ZADD", "z2", "5", "m", "7", "n") == integer(2)
        assert waiter.read_raw() == b"*2\r\n$2\r\nz2\r\n*2\r\n*2\r\n$1\r\nn\r\n$1\r\n7\r\n*2\r\n$1\r\nm\r\n$1\r\n5\r\n"


def test_blmove_and_brpoplpush_are_woken_by_a_push(srv):
    with srv.connect() as waiter, srv.connect() as writer:
        waiter.send("BLMOVE", "src", "dst", "RIGHT", "LEFT", "0")
        wait_blocked(writer, 1)
        assert writer.call_raw("RPUSH", "src", "a", "b") == integer(2)
        assert waiter.read_raw() == bulk("b")
        assert writer.call_raw("LRANGE", "dst", "0", "-1") == array(["b"])

        assert writer.call_raw("DEL", "src") == integer(1)
        waiter.send("BRPOPLPUSH", "src", "dst", "0")
        wait_blocked(writer, 1)
        assert writer.call_raw("LPUSH", "src", "c") == integer(1)
        assert waiter.read_raw() == bulk("c")
        assert writer.call_raw("LRANGE", "dst", "0", "-1") == array(["c", "b"])
        assert writer.call_raw("EXISTS", "src") == integer(0)


def test_xread_block_is_woken_by_xadd_and_never_overflows_its_time(srv):
    with srv.connect() as reader, srv.connect() as writer:
        assert writer.call_raw("XADD", "s", "1-1", "f", "old") == bulk("1-1")
        # The largest BLOCK time waits without end.
        reader.send("XREAD", "BLOCK", "18446744073709551615", "STREAMS", "s", "$")
        wait_blocked(writer, 1)
        assert writer.call_raw("SET", "unrelated", "v") == b"+OK\r\n"
        assert reader.read_available(0.1) == b""
        assert writer.call_raw("XADD", "s", "2-1", "f", "new") == bulk("2-1")
        assert reader.read_raw() == \
            b"*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n2-1\r\n*2\r\n$1\r\nf\r\n$3\r\nnew\r\n"


def group_entry(key, id_, value):
    """The reply of a group read that delivered one entry f=value."""
    return (b"*1\r\n*2\r\n" + bulk(key) + b"*1\r\n*2\r\n" + bulk(id_) + b"*2\r\n$1\r\nf\r\n" + bulk(value))


def test_blocked_group_readers_are_served_in_the_order_they_blocked(srv):
    with srv.connect() as c1, srv.connect() as c2, srv.connect() as c3, srv.connect() as writer:
        assert writer.call_raw("XGROUP", "CREATE", "xs", "g", "$", "MKSTREAM") == b"+OK\r\n"
        readers = {"c1": c1, "c2": c2, "c3": c3}

        def block(name):
            readers[name].send("XREADGROUP", "GROUP", "g", name, "BLOCK", "0", "STREAMS", "xs", ">")

        for n, name in enumerate(("c1", "c2", "c3"), start=1):
            block(name)
            wait_blocked(writer, n)
        # Each entry goes to the longest waiter; a served reader that blocks
        # again queues behind those still waiting.
        for seq, served in enumerate(("c1", "c2", "c3", "c1", "c2"), start=1):
            writer.call_raw("XADD", "xs", f"{seq}-0", "f", f"v{seq}")
            assert readers[served].read_raw() == group_entry("xs", f"{seq}-0", f"v{seq}"), seq
            for name, other in readers.items():
                if name != served:
                    assert other.read_available(0.05) == b"", (seq, name)
            wait_blocked(writer, 2)
            block(served)
            wait_blocked(writer, 3)
        pending = writer.call("XPENDING", "xs", "g", "-", "+", "10")
        assert [(p[0], p[1]) for p in pending] == [
            (b"1-0", b"c1"), (b"2-0", b"c2"), (b"3-0", b"c3"), (b"4-0", b"c1"), (b"5-0", b"c2")]


@pytest.mark.parametrize("leave", ["unblock-timeout", "unblock-error", "disconnect"])
def test_a_group_reader_that_stops_waiting_passes_its_turn_on(srv, leave):
    with srv.connect() as first, srv.connect() as second, srv.connect() as writer:
        assert writer.call_raw("XGROUP", "CREATE", "xs", "g", "$", "MKSTREAM") == b"+OK\r\n"
        first_id = first.call("CLIENT", "ID")
        first.send("XREADGROUP", "GROUP", "g", "a", "BLOCK", "0", "STREAMS", "xs", ">")
        wait_blocked(writer, 1)
        second.send("XREADGROUP", "GROUP", "g", "b", "BLOCK", "0", "STREAMS", "xs", ">")
        wait_blocked(writer, 2)
        if leave == "disconnect":
            first.close()
        else:
            reason = "TIMEOUT" if leave == "unblock-timeout" else "ERROR"
            assert writer.call_raw("CLIENT", "UNBLOCK", str(first_id), reason) == integer(1)
            assert first.read_raw() == (NULL_ARRAY if reason == "TIMEOUT" else UNBLOCKED)
        wait_blocked(writer, 1)
        writer.call_raw("XADD", "xs", "1-0", "f", "v")
        assert second.read_raw() == group_entry("xs", "1-0", "v")


def test_info_counts_keys_waited_on_by_group_reads(srv):
    with srv.connect() as reader, srv.connect() as popper, srv.connect() as writer:
        for key in ("s1", "s2"):
            assert writer.call_raw("XGROUP", "CREATE", key, "g", "$", "MKSTREAM") == b"+OK\r\n"
        assert info_field(writer, "total_blocking_keys_on_nokey") == 0
        reader.send("XREADGROUP", "GROUP", "g", "c", "BLOCK", "0", "STREAMS", "s1", "s2", ">", ">")
        wait_blocked(writer, 1)
        popper.send("BLPOP", "l", "0")
        wait_blocked(writer, 2)
        assert info_field(writer, "total_blocking_keys") == 3
        assert info_field(writer, "total_blocking_keys_on_nokey") == 2
        writer.call_raw("XADD", "s2", "1-0", "f", "v")
        assert reader.read_raw() == group_entry("s2", "1-0", "v")
        wait_blocked(writer, 1)
        assert info_field(writer, "total_blocking_keys") == 1
        assert info_field(writer, "total_blocking_keys_on_nokey") == 0
        writer.call_raw("RPUSH", "l", "x")
        assert popper.read_raw() == array(["l", "x"])
        assert info_field(writer, "total_blocking_keys") == 0


@pytest.mark.parametrize("block", ["0", "60000"])
def test_a_blocked_claim_read_wakes_when_an_entry_grows_claimable(srv, block):
    with srv.connect() as first, srv.connect() as claimer, srv.connect() as admin:
        assert first.call_raw("XADD", "s", "1-0", "f", "v") == bulk("1-0")
        assert first.call_raw("XGROUP", "CREATE", "s", "g", "0") == b"+OK\r\n"
        assert first.call_raw("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">") == group_entry("s", "1-0", "v")
        # Nothing new and nothing idle long enough yet: it waits, and answers
        # (well before its BLOCK time, if any) once the entry has been idle
        # 300 ms, with the entry claimed from a.
        claimer.send("XREADGROUP", "GROUP", "g", "b", "CLAIM", "300", "BLOCK", block, "STREAMS", "s", ">")
        [[key, [[id_, fields, idle, count]]]] = claimer.read()
        assert (key, id_, fields, count) == (b"s", b"1-0", [b"f", b"v"], 1)
        assert idle >= 300
        assert admin.call("XPENDING", "s", "g", "-", "+", "10")[0][1] == b"b"
        # CLIENT UNBLOCK ends a claim read waiting for an entry that is not
        # yet claimable, as any other wait.
        cid = claimer.call("CLIENT", "ID")
        claimer.send("XREADGROUP", "GROUP", "g", "c", "CLAIM", "600000", "BLOCK", block, "STREAMS", "s", ">")
        wait_blocked(admin, 1)
        assert admin.call_raw("CLIENT", "UNBLOCK", str(cid)) == integer(1)
        assert claimer.read_raw() == NULL_ARRAY
        assert info_field(admin, "blocked_clients") == 0


def test_ts_read_block_is_woken_by_ts_add(srv):
    with srv.connect() as reader, srv.connect() as writer:
        assert writer.call_raw("TS.CREATE", "t") == b"+OK\r\n"
        assert writer.call_raw("TS.ADD", "t", "10", "1") == integer(10)
        reader.send("TS.READ", "t", "$", "BLOCK", "0", "2")
        wait_blocked(writer, 1)
        assert writer.call_raw("TS.ADD", "t", "20", "2") == integer(20)
        assert reader.read_available(0.1) == b""  # one new sample of two
        assert writer.call_raw("TS.ADD", "t", "30", "3") == integer(30)
        assert reader.read_raw() == b"*2\r\n*2\r\n:20\r\n+2\r\n*2\r\n:30\r\n+3\r\n"
        assert reader.call_raw("TS.READ", "t", "25", "BLOCK", "50", "5") == b"*1\r\n*2\r\n:30\r\n+3\r\n"


@pytest.mark.parametrize("wait, wake, answer", [
    # Times of a few hundred years and more: beyond what a nanosecond clock
    # holds, yet below the largest accepted time.
    (("BLPOP", "l", "9300000000"), ("RPUSH", "l", "x"), array(["l", "x"])),
    (("XREAD", "BLOCK", "9223372036854", "STREAMS", "s", "$"), ("XADD", "s", "1-1", "f", "v"),
     b"*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n"),
    (("TS.READ", "t", "$", "BLOCK", "9223372036854", "1"), ("TS.ADD", "t", "5", "1"),
     b"*1\r\n*2\r\n:5\r\n+1\r\n"),
])
def test_a_wait_of_centuries_waits(srv, wait, wake, answer):
    with srv.connect() as reader, srv.connect() as writer:
        assert writer.call_raw("TS.CREATE", "t") == b"+OK\r\n"
        reader.send(*wait)
        assert reader.read_available(0.2) == b""
        wait_blocked(writer, 1)
        writer.call_raw(*wake)
        assert reader.read_raw() == answer


def test_wait_holds_the_connection_until_its_time_or_client_unblock(srv):
    with srv.connect() as c, srv.connect() as admin:
        run = [
            (("WAIT", "0", "0"), integer(0)),
            (("WAIT", "1", "20"), integer(0)),  # no replica acknowledges in time
            (("WAIT", "1"), err("ERR wrong number of arguments for 'wait' command")),
            (("WAIT", "x", "0"), err("ERR value is not an integer or out of range")),
            (("WAIT", "1", "x"), err("ERR timeout is not an integer or out of range")),
            (("WAIT", "1", "-1"), err("ERR timeout is negative")),
            (("WAITAOF", "0", "0", "0"), b"*2\r\n:0\r\n:0\r\n"),
            (("WAITAOF", "1", "0", "0"),
             err("ERR WAITAOF cannot be used when numlocal is set but appendonly is disabled.")),
        ]
        for cmd, expected in run:
            assert c.call_raw(*cmd) == expected, cmd
        cid = c.call("CLIENT", "ID")
        # Without a timeout it waits until unblocked; the worker serves others.
        c.send("WAIT", "1", "0")
        wait_blocked(admin, 1)
        assert admin.call_raw("PING") == b"+PONG\r\n"
        assert admin.call_raw("CLIENT", "UNBLOCK", str(cid)) == integer(1)
        assert c.read_raw() == integer(0)
        c.send("WAIT", "1", "0")
        wait_blocked(admin, 1)
        assert admin.call_raw("CLIENT", "UNBLOCK", str(cid), "ERROR") == integer(1)
        assert c.read_raw() == UNBLOCKED
        assert info_field(admin, "blocked_clients") == 0


def test_following_a_master_ends_every_wait(srv):
    with srv.connect() as popper, srv.connect() as reader, srv.connect() as admin:
        popper.send("BLPOP", "q", "0")
        wait_blocked(admin, 1)
        reader.send("XREAD", "BLOCK", "0", "STREAMS", "s", "$")
        wait_blocked(admin, 2)
        assert admin.call_raw("REPLICAOF", "127.0.0.1", "1") == b"+OK\r\n"
        forced = b"-UNBLOCKED force unblock from blocking operation, instance state changed (master -> replica?)\r\n"
        for c in (popper, reader):
            assert c.read_raw() == forced
            with pytest.raises(ConnectionError):
                c.read_raw()  # and the connection is closed
        assert admin.call_raw("REPLICAOF", "NO", "ONE") == b"+OK\r\n"
        assert info_field(admin, "blocked_clients") == 0


@pytest.mark.parametrize("mode, after, then", [
    # OFF drops every reply until ON, whose own "+OK" is delivered.
    ("OFF", [("CLIENT", "REPLY", "ON"), ("PING",)], b"+OK\r\n+PONG\r\n"),
    # SKIP drops the one reply of the command that waited.
    ("SKIP", [("PING",)], b"+PONG\r\n"),
])
def test_client_reply_drops_exactly_the_reply_of_a_command_that_waited(srv, mode, after, then):
    with srv.connect() as waiter, srv.connect() as writer:
        # One batch: a reply that is delivered, the gate, then a command that
        # parks; the batch so far goes out before the park.
        waiter.send_raw(encode_command("SET", "k", "1") + encode_command("CLIENT", "REPLY", mode) +
                        encode_command("BLPOP", "q", "0"))
        read_exact(waiter, b"+OK\r\n")
        wait_blocked(writer, 1)
        assert writer.call_raw("LPUSH", "q", "x") == integer(1)
        wait_blocked(writer, 0)
        for cmd in after:
            waiter.send(*cmd)
        read_exact(waiter, then)
        assert waiter.read_available(0.2) == b""
