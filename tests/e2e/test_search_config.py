"""FT.CONFIG through the real server: the settings listing in both protocols,
HELP rows, SET with its refusals (errors without a code word), the link to
CONFIG GET search-*, and that a SET is local to the process (accepted on a
replica, never sent down the replication stream)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from resp_client import Error  # noqa: E402
from test_replica_handshake import info_fields, wait_for  # noqa: E402

NAMES = [
    "CURSOR_MAX_IDLE", "TIMEOUT", "ON_TIMEOUT", "MAXSEARCHRESULTS", "MAXAGGREGATERESULTS", "DEFAULT_DIALECT",
    "MINPREFIX", "MINSTEMLEN", "MAXPREFIXEXPANSIONS", "MAXEXPANSIONS", "MAXDOCTABLESIZE", "MIN_PHONETIC_TERM_LEN",
    "DEFAULT_SCORER", "WORKERS", "NOGC", "FORK_GC_RUN_INTERVAL", "FORK_GC_CLEAN_THRESHOLD", "PARTIAL_INDEXED_DOCS",
    "UNION_ITERATOR_HEAP", "VSS_MAX_RESIZE", "INDEX_CURSOR_LIMIT", "MULTI_TEXT_SLOP", "BM25STD_TANH_FACTOR",
]


def bad_args(name):
    return Error(f"Bad arguments for {name}: Could not convert argument to expected type")


def test_get_lists_settings_in_table_order_in_both_protocols(client):
    rows = client.call("FT.CONFIG", "GET", "*")
    assert [r[0].decode() for r in rows] == NAMES
    assert rows[0] == [b"CURSOR_MAX_IDLE", b"300000"]
    assert rows[-1] == [b"BM25STD_TANH_FACTOR", b"4"]
    assert [b"MAXAGGREGATERESULTS", b"unlimited"] in rows

    cases = [
        (("GET", "*TIMEOUT"), [[b"TIMEOUT", b"0"], [b"ON_TIMEOUT", b"return"]]),
        (("GET", "maxsearch*"), [[b"MAXSEARCHRESULTS", b"1000000"]]),
        (("GET", "TIMEOUT"), [[b"TIMEOUT", b"0"]]),
        (("GET", "nomatch"), []),
        (("GET", ""), []),
        (("GET", "MIN?REFIX", "ignored"), [[b"MINPREFIX", b"2"]]),
        (("GET",), Error("ERR wrong number of arguments for 'FT.CONFIG|GET' command")),
    ]
    for args, want in cases:
        assert client.call("FT.CONFIG", *args) == want, args

    # RESP2 is an array of pairs, RESP3 a map: exact bytes for one entry.
    assert client.call_raw("FT.CONFIG", "GET", "TIMEOUT") == b"*1\r\n*2\r\n$7\r\nTIMEOUT\r\n$1\r\n0\r\n"
    client.call("HELLO", "3")
    assert client.call_raw("FT.CONFIG", "GET", "TIMEOUT") == b"%1\r\n$7\r\nTIMEOUT\r\n$1\r\n0\r\n"
    everything = client.call("FT.CONFIG", "GET", "*")
    assert list(everything) == [n.encode() for n in NAMES]
    assert client.call_raw("FT.CONFIG", "GET", "nomatch") == b"%0\r\n"


def test_help_rows(client):
    assert client.call("FT.CONFIG", "HELP", "MINSTEMLEN") == [
        [b"MINSTEMLEN", b"Description", b"Set the minimum word length to stem (default 4)", b"Value", b"4"]]
    every = client.call("FT.CONFIG", "HELP")
    assert [r[0].decode() for r in every] == NAMES
    assert all(len(r) == 5 and r[1] == b"Description" and r[3] == b"Value" for r in every)
    assert client.call("FT.CONFIG", "HELP", "union*")[0][2] == (
        b"minimum number of iterators in a union from which the iterator willswitch to heap based implementation.")
    assert client.call("FT.CONFIG", "HELP", "nomatch") == []
    # The same shape under RESP3.
    client.call("HELLO", "3")
    assert client.call("FT.CONFIG", "HELP", "TIMEOUT") == [
        [b"TIMEOUT", b"Description", b"Query (search) timeout", b"Value", b"0"]]


def test_set_changes_and_refusals(client):
    cases = [
        (("SET", "timeout", "100"), "OK"),
        (("SET", "TIMEOUT", "-1"), bad_args("TIMEOUT")),
        (("SET", "MINSTEMLEN", "1"), Error("Minimum stem length cannot be lower than 2")),
        (("SET", "MINSTEMLEN", "abc"), bad_args("MINSTEMLEN")),
        (("SET", "minstemlen", "3"), "OK"),
        (("SET", "ON_TIMEOUT", "FAIL"), "OK"),
        (("SET", "NOGC", "TRUE"), "OK"),
        (("SET", "DEFAULT_DIALECT", "5"), bad_args("DEFAULT_DIALECT")),
        (("SET", "MAXAGGREGATERESULTS", "UNLIMITED"), bad_args("MAXAGGREGATERESULTS")),
        (("SET", "MAXAGGREGATERESULTS", "+10", "ignored"), "OK"),
        (("SET", "NOSUCH", "1"), Error("Invalid option")),
        (("SET", "TIMEOUT"), Error("ERR wrong number of arguments for 'FT.CONFIG|SET' command")),
        (("RESET",), Error("Unknown subcommand")),
        ((), Error("Unknown subcommand")),
        ((b"\xff",), Error("Unknown subcommand")),
    ]
    for args, want in cases:
        assert client.call("FT.CONFIG", *args) == want, args
    # Refused values left the table as the accepted ones made it.
    assert client.call("FT.CONFIG", "GET", "*TIMEOUT") == [[b"TIMEOUT", b"100"], [b"ON_TIMEOUT", b"fail"]]
    assert client.call("FT.CONFIG", "GET", "MINSTEMLEN") == [[b"MINSTEMLEN", b"3"]]
    assert client.call("FT.CONFIG", "GET", "NOGC") == [[b"NOGC", b"TRUE"]]
    assert client.call("FT.CONFIG", "GET", "MAXAGGREGATERESULTS") == [[b"MAXAGGREGATERESULTS", b"+10"]]
    assert client.call("CONFIG", "GET", "search-timeout") == [b"search-timeout", b"100"]
    assert client.call("CONFIG", "GET", "search-min-stem-len") == [b"search-min-stem-len", b"3"]
    # The other way round: CONFIG SET is seen by FT.CONFIG.
    assert client.call("CONFIG", "SET", "search-timeout", "250") == "OK"
    assert client.call("FT.CONFIG", "GET", "TIMEOUT") == [[b"TIMEOUT", b"250"]]


def test_set_is_local_to_the_process(server_factory):
    master = server_factory()
    replica = server_factory()
    with master.connect() as cm, replica.connect() as cr:
        assert cr.call("REPLICAOF", "127.0.0.1", master.port) == "OK"
        wait_for(lambda: info_fields(cr)["master_link_status"] == "up", "the link to come up")
        # Accepted on a read-only replica.
        assert cr.call("FT.CONFIG", "SET", "MAXSEARCHRESULTS", "7") == "OK"
        assert cr.call("FT.CONFIG", "GET", "MAXSEARCHRESULTS") == [[b"MAXSEARCHRESULTS", b"7"]]
        # Not propagated: a later write that does travel arrives, the setting does not.
        assert cm.call("FT.CONFIG", "SET", "MINPREFIX", "9") == "OK"
        assert cm.call("SET", "marker", "1") == "OK"
        wait_for(lambda: cr.call("GET", "marker") == b"1", "the marker to reach the replica")
        assert cr.call("FT.CONFIG", "GET", "MINPREFIX") == [[b"MINPREFIX", b"2"]]
        assert cr.call("REPLICAOF", "NO", "ONE") == "OK"
