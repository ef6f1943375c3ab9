"""Transactions through the real server, exact reply bytes: MULTI/EXEC/DISCARD
and queueing refusals, WATCH made void by other clients' writes, by expiry
and by flushes, the all-SET path, RESET and QUIT."""
import time

import pytest

from replies import NIL, OK, bulk, err, integer, run_table

QUEUED = b"+QUEUED\r\n"
NULL_ARRAY = b"*-1\r\n"
EMPTY_ARRAY = b"*0\r\n"
ABORTED = b"-EXECABORT Transaction discarded because of previous errors.\r\n"
EXEC_WITHOUT_MULTI = err("ERR EXEC without MULTI")


def test_multi_exec_discard_and_nesting(client):
    run_table(client, [
        (("EXEC",), EXEC_WITHOUT_MULTI),
        (("DISCARD",), err("ERR DISCARD without MULTI")),
        (("MULTI",), OK),
        (("EXEC",), EMPTY_ARRAY),
        (("MULTI",), OK),
        # A nested MULTI is refused but does not poison the transaction.
        (("MULTI",), err("ERR MULTI calls can not be nested")),
        (("WATCH", "k"), err("ERR WATCH inside MULTI is not allowed")),
        (("SET", "k", "v"), QUEUED),
        (("INCR", "k"), QUEUED),
        (("GET", "k"), QUEUED),
        (("UNWATCH",), QUEUED),
        (("EXEC",), b"*4\r\n+OK\r\n" + err("ERR value is not an integer or out of range") + bulk("v") + OK),
        (("MULTI",), OK),
        (("SET", "d", "1"), QUEUED),
        (("DISCARD",), OK),
        (("GET", "d"), NIL),
        (("EXEC",), EXEC_WITHOUT_MULTI),
        # WAIT and WAITAOF inside a transaction answer at once.
        (("MULTI",), OK),
        (("WAIT", "1", "0"), QUEUED),
        (("WAITAOF", "0", "1", "0"), QUEUED),
        (("EXEC",), b"*2\r\n:0\r\n*2\r\n:0\r\n:0\r\n"),
    ])


def test_auth_and_hello_are_queued_and_run_at_exec(client):
    wrongpass = err("WRONGPASS invalid username-password pair or user is disabled.")
    run_table(client, [
        (("ACL", "SETUSER", "alice", "on", ">pw", "~*", "+@all"), OK),
        (("MULTI",), OK),
        (("AUTH", "alice", "nope"), QUEUED),
        (("AUTH", "alice", "pw"), QUEUED),
        (("HELLO", "3"), QUEUED),
        (("GET", "missing"), QUEUED),
    ])
    client.send("EXEC")
    reply = client.read_raw()
    assert reply.startswith(b"*4\r\n" + wrongpass + OK + b"%"), reply
    # The login and the protocol changed by the transaction stay after it.
    run_table(client, [
        (("ACL", "WHOAMI"), bulk("alice")),
        (("GET", "missing"), b"_\r\n"),
    ])


@pytest.mark.parametrize("bad, refusal", [
    (("NOSUCH", "a", "b"), err("ERR unknown command 'NOSUCH', with args beginning with: 'a' 'b' ")),
    (("SET", "k"), err("ERR wrong number of arguments for 'set' command")),
    (("SAVE",), err("ERR Command not allowed inside a transaction")),
])
def test_refused_while_queueing_aborts_exec(client, bad, refusal):
    run_table(client, [
        (("MULTI",), OK),
        (("SET", "a", "1"), QUEUED),
        (bad, refusal),
        (("EXEC",), ABORTED),
        (("GET", "a"), NIL),
        # The next MULTI starts afresh.
        (("MULTI",), OK),
        (("SET", "a", "2"), QUEUED),
        (("EXEC",), b"*1\r\n+OK\r\n"),
    ])


def test_exec_with_arguments_aborts_and_drops_watches(server, client):
    arity = b"-EXECABORT Transaction discarded because of: ERR wrong number of arguments for 'exec' command\r\n"
    run_table(client, [
        (("MULTI",), OK),
        (("SET", "a", "1"), QUEUED),
        (("EXEC", "now"), arity),
        (("EXEC",), EXEC_WITHOUT_MULTI),
        (("GET", "a"), NIL),
        (("WATCH", "w"), OK),
        (("EXEC", "now"), arity),
    ])
    with server.connect() as other:
        assert other.call_raw("SET", "w", "theirs") == OK
    # The refused EXEC dropped the watch: this transaction runs.
    run_table(client, [(("MULTI",), OK), (("SET", "a", "1"), QUEUED), (("EXEC",), b"*1\r\n+OK\r\n")])


def test_watch_arity_and_exec_without_multi_keeps_watches(server, client):
    run_table(client, [
        (("WATCH",), err("ERR wrong number of arguments for 'watch' command")),
        (("WATCH", "k"), OK),
        (("EXEC",), EXEC_WITHOUT_MULTI),
    ])
    with server.connect() as other:
        assert other.call_raw("SET", "k", "theirs") == OK
    run_table(client, [(("MULTI",), OK), (("SET", "k", "mine"), QUEUED), (("EXEC",), NULL_ARRAY),
                       (("GET", "k"), bulk("theirs"))])


# Writes by another client to the watched key "k" (which holds "v"), and
# whether they void the transaction.
@pytest.mark.parametrize("writes, voided", [
    ([("SET", "k", "other")], True),
    ([("DEL", "k")], True),
    ([("EXPIRE", "k", "100")], True),
    ([("APPEND", "k", "x")], True),
    ([("RENAME", "k", "k2")], True),
    ([("SET", "src", "1"), ("RENAME", "src", "k")], True),
    ([("FLUSHDB",)], True),
    ([("FLUSHALL",)], True),
    ([("SWAPDB", "0", "1")], True),
    # Other keys, other databases, writes that change nothing.
    ([("SET", "j", "1")], False),
    ([("SELECT", "1"), ("SET", "k", "1")], False),
    ([("SET", "gone", "1"), ("DEL", "missing", "gone")], False),
    ([("SWAPDB", "0", "0")], False),
    ([("GET", "k")], False),
])
def test_watch_voided_by_another_clients_write(server, client, writes, voided):
    run_table(client, [(("SET", "k", "v"), OK), (("WATCH", "k"), OK)])
    with server.connect() as other:
        for w in writes:
            other.call_raw(*w)
    run_table(client, [
        (("MULTI",), OK),
        (("SET", "t", "done"), QUEUED),
        (("GET", "t"), QUEUED),
        (("EXEC",), NULL_ARRAY if voided else b"*2\r\n+OK\r\n" + bulk("done")),
    ])


# SWAPDB changes what a key means in both databases it swaps: a watch in
# either one on a key that only the other holds is voided too.
@pytest.mark.parametrize("watch_db, holder_db", [("1", "0"), ("0", "1")])
def test_swapdb_voids_watches_in_both_databases(server, client, watch_db, holder_db):
    run_table(client, [
        (("SELECT", holder_db), OK),
        (("SET", "k", "v"), OK),
        (("SELECT", watch_db), OK),
        (("WATCH", "k"), OK),
    ])
    with server.connect() as other:
        assert other.call_raw("SWAPDB", "0", "1") == OK
    run_table(client, [
        (("MULTI",), OK),
        (("SET", "t", "done"), QUEUED),
        (("EXEC",), NULL_ARRAY),
        (("GET", "k"), bulk("v")),
        (("EXISTS", "t"), integer(0)),
    ])


def test_flush_leaves_a_watched_missing_key_alone(server, client):
    run_table(client, [(("WATCH", "missing"), OK)])
    with server.connect() as other:
        assert other.call_raw("SET", "x", "1") == OK
        assert other.call_raw("FLUSHALL") == OK
    run_table(client, [(("MULTI",), OK), (("PING",), QUEUED), (("EXEC",), b"*1\r\n+PONG\r\n")])


def test_watch_voided_by_expiry(client):
    # The key must still be alive when WATCH runs (a key already gone has
    # nothing left to lose): a try whose WATCH came back after the deadline
    # is made again with a longer one.
    for ttl_ms in (100, 400, 1600, 6400):
        deadline_ms = int(time.time() * 1000) + ttl_ms
        run_table(client, [
            (("SET", "k", "v", "PXAT", str(deadline_ms)), OK),
            (("WATCH", "k"), OK),
        ])
        if time.time() * 1000 < deadline_ms:
            break
        assert client.call_raw("UNWATCH") == OK
    else:
        pytest.fail("no WATCH came back before its key's deadline")
    while time.time() * 1000 <= deadline_ms + 1:  # the deadline passes; EXEC finds the key expired
        time.sleep(0.01)
    run_table(client, [
        (("MULTI",), OK),
        (("SET", "j", "1"), QUEUED),
        (("EXEC",), NULL_ARRAY),
        (("GET", "j"), NIL),
        (("EXISTS", "k"), integer(0)),
    ])


def test_all_set_transaction_and_mixed_queue(server, client):
    run_table(client, [
        (("SET", "w", "0"), OK),
        (("WATCH", "w"), OK),
        (("MULTI",), OK),
        (("SET", "w", "1"), QUEUED),
        (("set", "j", "2"), QUEUED),
        (("EXEC",), b"*2\r\n+OK\r\n+OK\r\n"),
        (("MGET", "w", "j"), b"*2\r\n" + bulk("1") + bulk("2")),
        # Watches end with EXEC: a later write by someone else voids nothing.
        (("WATCH", "w"), OK),
        (("MULTI",), OK),
        (("SET", "w", "3"), QUEUED),
        (("GET", "w"), QUEUED),
        (("EXEC",), b"*2\r\n+OK\r\n" + bulk("3")),
    ])
    # The all-SET path honours a change made before EXEC.
    run_table(client, [(("WATCH", "w"), OK), (("MULTI",), OK), (("SET", "w", "4"), QUEUED)])
    with server.connect() as other:
        assert other.call_raw("SET", "w", "theirs") == OK
    run_table(client, [(("EXEC",), NULL_ARRAY), (("GET", "w"), bulk("theirs"))])


def test_watch_voided_reply_under_resp3(server, client):
    hello = client.call_raw("HELLO", "3")
    if not hello.startswith(b"%"):
        pytest.skip("HELLO 3 is not served by this build")
    assert client.call_raw("WATCH", "k") == OK
    with server.connect() as other:
        assert other.call_raw("SET", "k", "theirs") == OK
    run_table(client, [(("MULTI",), OK), (("SET", "k", "mine"), QUEUED), (("EXEC",), b"_\r\n")])


def test_reset_ends_transaction_watches_and_selection(server, client):
    run_table(client, [
        (("SET", "k", "db0"), OK),
        (("WATCH", "k"), OK),
        (("SELECT", "5"), OK),
        (("SET", "k", "db5"), OK),
        (("CLIENT", "SETNAME", "someone"), OK),
        (("MULTI",), OK),
        (("SET", "q", "1"), QUEUED),
        (("RESET",), b"+RESET\r\n"),
        (("EXEC",), EXEC_WITHOUT_MULTI),
        (("GET", "k"), bulk("db0")),
        (("CLIENT", "GETNAME"), NIL),
        (("RESET", "extra"), err("ERR wrong number of arguments for 'reset' command")),
    ])
    with server.connect() as other:
        assert other.call_raw("SET", "k", "theirs") == OK
    # The watch went with RESET.
    run_table(client, [(("MULTI",), OK), (("GET", "q"), QUEUED), (("EXEC",), b"*1\r\n" + NIL)])


def test_quit_inside_multi_answers_and_closes(server):
    with server.connect() as c:
        assert c.call_raw("MULTI") == OK
        assert c.call_raw("SET", "k", "v") == QUEUED
        assert c.call_raw("QUIT", "ignored") == OK
        assert c.sock.recv(1) == b""
    with server.connect() as c:
        assert c.call_raw("GET", "k") == NIL


def test_all_set_transaction_refused_on_read_only_replica(client):
    # The SET-only path must refuse writes on a replica like every other path.
    readonly = err("READONLY You can't write against a read only replica.")
    run_table(client, [
        (("SET", "a", "0"), OK),
        (("REPLICAOF", "127.0.0.1", "1"), OK),
        (("WATCH", "a"), OK),
        (("MULTI",), OK),
        (("SET", "a", "1"), QUEUED),
        (("SET", "b", "1"), QUEUED),
        (("EXEC",), b"*2\r\n" + readonly + readonly),
        (("GET", "a"), bulk("0")),
        (("REPLICAOF", "NO", "ONE"), OK),
    ])


def test_memory_shortage_refuses_at_queue_time_and_at_exec(server, client):
    oom = "OOM command not allowed when used memory > 'maxmemory'."
    run_table(client, [
        (("CONFIG", "SET", "maxmemory-policy", "noeviction"), OK),
        (("MULTI",), OK),
        (("SET", "a", "1"), QUEUED),
        (("GET", "a"), QUEUED),
    ])
    with server.connect() as other:
        assert other.call_raw("CONFIG", "SET", "maxmemory", "1") == OK
    run_table(client, [
        (("EXEC",), err("EXECABORT Transaction discarded because of: " + oom)),
        (("MULTI",), OK),
        (("GET", "a"), QUEUED),
        (("SET", "a", "1"), err(oom)),
        (("EXEC",), ABORTED),
        (("CONFIG", "SET", "maxmemory", "0"), OK),
        (("GET", "a"), NIL),
    ])


def test_blocking_commands_in_exec_answer_at_once(server, client):
    # The connection has run an ordinary command first, as clients do; the
    # queued blocking commands still never wait: each answers its null in
    # place and leaves nothing registered on its keys.
    other = server.connect()
    run_table(client, [
        (("PING",), b"+PONG\r\n"),
        (("MULTI",), OK),
        (("BLPOP", "q", "0"), QUEUED),
        (("BZPOPMIN", "z", "0"), QUEUED),
        (("BLMOVE", "q", "d", "LEFT", "RIGHT", "0"), QUEUED),
        (("XREAD", "BLOCK", "0", "STREAMS", "s", "$"), QUEUED),
        (("GET", "k"), QUEUED),
        (("EXEC",), b"*5\r\n*-1\r\n*-1\r\n$-1\r\n*-1\r\n" + NIL),
    ])
    run_table(other, [(("RPUSH", "q", "x"), integer(1)), (("LLEN", "q"), integer(1))])
    run_table(client, [(("LPOP", "q"), bulk("x"))])
    other.close()


@pytest.mark.parametrize("mode", [("WRITE",), ()])
def test_a_pause_begun_inside_a_transaction_holds_none_of_it(server, client, mode):
    # EXEC was judged against the pause before it ran: a pause begun while it
    # runs (by a queued CLIENT PAUSE here, by a shutdown at any time) applies
    # to what comes after it, and the transaction still runs whole.
    run_table(client, [
        (("MULTI",), OK),
        (("INCR", "a"), QUEUED),
        (("CLIENT", "PAUSE", "100000", *mode), QUEUED),
        (("GET", "a"), QUEUED),
        (("INCR", "b"), QUEUED),
        (("EXEC",), b"*4\r\n" + integer(1) + OK + bulk("1") + integer(1)),
        (("CLIENT", "UNPAUSE"), OK),
        (("MGET", "a", "b"), b"*2\r\n" + bulk("1") + bulk("1")),
    ])
