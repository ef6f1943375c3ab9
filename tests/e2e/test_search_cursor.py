"""FT.CURSOR through the real server: argument checks in their order, index
resolution (aliases, other databases, missing indexes) and the replies for
cursors that do not exist. Reading real batches needs FT.AGGREGATE
WITHCURSOR; the table itself is covered by the unit tests."""
from resp_client import Error

ARITY = Error("ERR wrong number of arguments for 'FT.CURSOR' command")


def test_cursor_argument_checks_and_missing_cursors(client):
    assert client.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "price", "NUMERIC") == "OK"
    assert client.call("FT.CREATE", "other", "ON", "HASH", "SCHEMA", "t", "TEXT") == "OK"
    assert client.call("FT.ALIASADD", "al", "idx") == "OK"
    cases = [
        ((), ARITY),
        (("FOO",), Error("Unknown subcommand")),
        (("FOO", "idx", "1"), Error("Unknown subcommand")),
        (("READ",), ARITY),
        (("DEL",), ARITY),
        (("GC",), 0),
        (("gc", "idx"), 0),
        (("READ", "idx"), ARITY),
        (("READ", "idx", "abc"), ARITY),
        (("READ", "idx", "-1"), ARITY),
        (("READ", "idx", "18446744073709551616"), ARITY),
        (("DEL", "idx", ""), ARITY),
        (("READ", "idx", "0"), Error("Cursor not found")),
        (("read", "idx", "+123"), Error("Cursor not found")),
        (("READ", "idx", "5", "FOO"), Error("Cursor not found")),  # the cursor is looked up first
        (("READ", "al", "5"), Error("Cursor not found")),  # an alias names its index
        (("DEL", "idx", "123"), Error("Cursor does not exist")),
        (("READ", "nosuch", "1"), Error("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
        (("DEL", "nosuch", "1"), Error("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
        (("GC", "nosuch"), Error("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
        (("READ", b"\xff", "1"), Error("SEARCH_INDEX_NOT_FOUND Index not found: ")),
    ]
    for args, want in cases:
        assert client.call("FT.CURSOR", *args) == want, args

    # Indexes of another database are not seen from this one.
    assert client.call("SELECT", "1") == "OK"
    assert client.call("FT.CURSOR", "READ", "idx", "1") == Error("SEARCH_INDEX_NOT_FOUND Index not found: idx")
    assert client.call("FT.CURSOR", "GC") == 0
