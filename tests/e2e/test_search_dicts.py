"""Custom dictionaries, synonym groups, FT.SPELLCHECK and FT.TAGVALS through
the real server: replies and errors byte for byte, both protocols where they
differ, and what survives a restart, a log replay, FLUSHALL and SWAPDB."""
import os

import pytest

from cluster_nodes import CLUSTER
from conftest import eventually, start_server
from resp_client import Error, encode_command


def err(text):
    return Error(text)


def run_table(c, table):
    for cmd, want in table:
        got = c.call(*cmd)
        assert got == want, (cmd, got, want)


def doc(conn, key, **fields):
    args = []
    for k, v in fields.items():
        args += [k, v]
    conn.call("HSET", key, *args)


@pytest.fixture
def restartable(tmp_path):
    """Starts a server in one data directory, kills it with SIGKILL and starts
    it again there; a server still running at the end must stop cleanly."""
    state = {"srv": None}

    def start(*extra):
        state["srv"] = start_server(tmp_path, extra)
        state["extra"] = extra
        return state["srv"]

    def ready(c):
        """Polls until the restored indexes are refilled (commands answer
        LOADING meanwhile)."""
        eventually(lambda: not str(c.call("FT._LIST")).startswith("LOADING"), "indexes refilled")

    def kill_and_restart():
        srv = state["srv"]
        srv.kill()
        return start(*state["extra"])

    start.kill_and_restart = kill_and_restart
    start.ready = ready
    yield start
    if state["srv"] is not None:
        assert state["srv"].stop() == 0, state["srv"].log()[-4000:]


# ---- dictionaries -----------------------------------------------------------


def test_dictionary_commands(client):
    c = client
    run_table(c, [
        # Terms are lower-cased with the full Unicode mapping; repeats count once.
        (("FT.DICTADD", "d", "Apple", "apple", "APPLE"), 1),
        (("FT.DICTDUMP", "d"), [b"apple"]),
        # Not tokenized or trimmed: a blank inside a term and the empty term
        # are kept; a term that is not UTF-8 is skipped without an error.
        (("FT.DICTADD", "d", "New York", "", b"\xff", "\u0130STANBUL"), 3),
        (("FT.DICTDUMP", "d"), [b"", b"apple", "i\u0307stanbul".encode(), b"new york"]),
        # Only unusable terms: the dictionary is made all the same, and empty.
        (("FT.DICTADD", "e", b"\xfe"), 0),
        (("FT.DICTDUMP", "e"), []),
        (("FT.DICTDEL", "d", "APPLE", "nothere", "apple"), 1),
        (("FT.DICTDUMP", "d"), [b"", "i\u0307stanbul".encode(), b"new york"]),
        (("FT.DICTDEL", "missing", "x"), 0),
        (("FT.DICTDUMP", "missing"), []),
        # Names are case-sensitive bytes.
        (("FT.DICTADD", "Fruit", "a"), 1),
        (("FT.DICTDUMP", "fruit"), []),
        # Errors.
        (("FT.DICTADD", "d"), err("ERR syntax: FT.DICTADD dict term [term ...]")),
        (("FT.DICTDEL", "d"), err("ERR syntax: FT.DICTDEL dict term [term ...]")),
        (("FT.DICTDUMP",), err("ERR syntax: FT.DICTDUMP dict")),
        (("FT.DICTDUMP", "d", "x"), err("ERR syntax: FT.DICTDUMP dict")),
        (("FT.DICTADD", b"\xff", "a"), err("ERR dict name must be valid UTF-8")),
        (("FT.DICTDEL", b"\xff", "a"), err("ERR dict name must be valid UTF-8")),
        (("FT.DICTDUMP", b"\xff"), err("ERR dict name must be valid UTF-8")),
    ])
    # Every database of the store sees the same dictionaries; FLUSHDB leaves
    # them, FLUSHALL takes them.
    c.call("SELECT", "1")
    assert c.call("FT.DICTDUMP", "Fruit") == [b"a"]
    assert c.call("FLUSHDB") == "OK"
    assert c.call("FT.DICTDUMP", "Fruit") == [b"a"]
    assert c.call("FLUSHALL") == "OK"
    assert c.call("FT.DICTDUMP", "Fruit") == []
    assert c.call("FT.DICTDEL", "e", "x") == 0  # e is gone too, not only emptied


def test_a_hard_cluster_reset_takes_the_dictionaries(server_factory):
    srv = server_factory(*CLUSTER)
    with srv.connect() as c:
        assert c.call("FT.DICTADD", "d", "a") == 1
        assert c.call("CLUSTER", "RESET", "HARD") == "OK"
        assert c.call("FT.DICTDUMP", "d") == []
        assert c.call("FT.DICTDEL", "d", "a") == 0


def index_with_words(c, name="idx"):
    assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "body", "TEXT") == "OK"
    doc(c, "doc:1", body="hello")
    doc(c, "doc:2", body="help")


def test_dictionaries_come_back_from_the_snapshot_without_the_emptied_ones(restartable):
    srv = restartable()
    with srv.connect() as c:
        index_with_words(c)
        assert c.call("FT.DICTADD", "kept", "Zeta", "alpha") == 2
        assert c.call("FT.DICTADD", "emptied", "x") == 1
        assert c.call("FT.DICTDEL", "emptied", "x") == 1
        assert c.call("FT.DICTADD", "never", b"\xff") == 0
        assert c.call("FT.SPELLCHECK", "idx", "q", "TERMS", "INCLUDE", "emptied", "never") == [[b"TERM", b"q", []]]
        assert c.call("SAVE") == "OK"
    srv = restartable.kill_and_restart()
    with srv.connect() as c:
        restartable.ready(c)
        assert c.call("FT.DICTDUMP", "kept") == [b"alpha", b"zeta"]
        # A dictionary without terms is not written, so it does not come back.
        for gone in ("emptied", "never"):
            assert c.call("FT.SPELLCHECK", "idx", "q", "TERMS", "INCLUDE", gone) == err(f"Dict does not exist: {gone}")


def test_dictionary_changes_replay_from_the_log(restartable):
    srv = restartable("--aof", "--appendfsync", "always")
    with srv.connect() as c:
        assert c.call("FT.DICTADD", "d", "one", "two", "three") == 3
        assert c.call("FT.DICTDEL", "d", "two") == 1
        assert c.call("FT.DICTADD", "gone", "x") == 1
        assert c.call("FLUSHALL") == "OK"
        assert c.call("FT.DICTADD", "d", "four") == 1
    srv = restartable.kill_and_restart()
    with srv.connect() as c:
        assert c.call("FT.DICTDUMP", "d") == [b"four"]
        assert c.call("FT.DICTDUMP", "gone") == []


# ---- synonyms ---------------------------------------------------------------


def test_synonym_groups(client):
    c = client
    assert c.call("FT.CREATE", "idx", "ON", "HASH", "SCHEMA", "t", "TEXT") == "OK"
    assert c.call("FT.ALIASADD", "ali", "idx") == "OK"
    run_table(c, [
        (("FT.SYNDUMP", "idx"), []),
        (("FT.SYNUPDATE", "idx", "g1", "Boy", "CHILD"), "OK"),
        (("FT.SYNDUMP", "idx"), [b"boy", [b"g1"], b"child", [b"g1"]]),
        # SKIPINITIALSCAN anywhere among the terms is not a term; a repeated
        # term is added once; ids are case-sensitive; an alias names its index.
        (("FT.SYNUPDATE", "ali", "g2", "SKIPINITIALSCAN", "boy", "kid", "skipinitialscan", "kid"), "OK"),
        (("FT.SYNUPDATE", "idx", "G1", "boy"), "OK"),
        (("FT.SYNUPDATE", "idx", "g1", "boy", b"\xff"), "OK"),
        (("FT.SYNDUMP", "ali"), [b"boy", [b"G1", b"g1", b"g2"], b"child", [b"g1"], b"kid", [b"g2"]]),
        # Errors, the term check before the index lookup.
        (("FT.SYNUPDATE", "idx", "g1"), err("ERR syntax: FT.SYNUPDATE index group_id term [term ...]")),
        (("FT.SYNUPDATE", "idx", "g1", "SKIPINITIALSCAN"), err("ERR at least one term is required")),
        (("FT.SYNUPDATE", "nosuch", "g1", b"\xff"), err("ERR at least one term is required")),
        (("FT.SYNUPDATE", "nosuch", "g1", "x"), err("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
        (("FT.SYNUPDATE", b"\xff", "g1", "x"), err("ERR index name must be valid UTF-8")),
        (("FT.SYNUPDATE", "idx", b"\xff", "x"), err("ERR group ID must be valid UTF-8")),
        (("FT.SYNDUMP",), err("ERR syntax: FT.SYNDUMP index")),
        (("FT.SYNDUMP", "idx", "x"), err("ERR syntax: FT.SYNDUMP index")),
        (("FT.SYNDUMP", "nosuch"), err("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
        (("FT.SYNDUMP", b"\xff"), err("ERR index name must be valid UTF-8")),
    ])
    # The same flat array in RESP3.
    assert c.call("HELLO", "3")
    assert c.call_raw("FT.SYNDUMP", "idx") == (
        b"*6\r\n$3\r\nboy\r\n*3\r\n$2\r\nG1\r\n$2\r\ng1\r\n$2\r\ng2\r\n"
        b"$5\r\nchild\r\n*1\r\n$2\r\ng1\r\n$3\r\nkid\r\n*1\r\n$2\r\ng2\r\n")


def test_synonyms_survive_swapdb_and_restart(restartable):
    srv = restartable()
    with srv.connect() as c:
        c.call("SELECT", "1")
        assert c.call("FT.CREATE", "idx", "ON", "HASH", "SCHEMA", "t", "TEXT") == "OK"
        assert c.call("FT.SYNUPDATE", "idx", "g", "a", "b") == "OK"
        assert c.call("SWAPDB", "0", "1") == "OK"
        assert c.call("FT.SYNDUMP", "idx") == [b"a", [b"g"], b"b", [b"g"]]
        assert c.call("SAVE") == "OK"
    srv = restartable.kill_and_restart()
    with srv.connect() as c:
        restartable.ready(c)
        c.call("SELECT", "1")
        assert c.call("FT.SYNDUMP", "idx") == [b"a", [b"g"], b"b", [b"g"]]


# ---- FT.SPELLCHECK ----------------------------------------------------------


def test_spellcheck_suggestions_and_both_protocols(client):
    c = client
    index_with_words(c)
    # Equal counts sort by term; score = documents holding the term / documents.
    assert c.call("FT.SPELLCHECK", "idx", "helo") == [[b"TERM", b"helo", [[b"0.5", b"hello"], [b"0.5", b"help"]]]]
    assert c.call("FT.SPELLCHECK", "idx", "hello") == []
    doc(c, "doc:3", body="hello again")
    assert c.call("FT.SPELLCHECK", "idx", "Helo") == [
        [b"TERM", b"helo", [[b"0.6666666666666666", b"hello"], [b"0.3333333333333333", b"help"]]]]
    assert c.call("HELLO", "3")
    assert c.call_raw("FT.SPELLCHECK", "idx", "helo") == (
        b"%1\r\n$7\r\nresults\r\n%1\r\n$4\r\nhelo\r\n*2\r\n"
        b"%1\r\n$5\r\nhello\r\n,0.6666666666666666\r\n%1\r\n$4\r\nhelp\r\n,0.3333333333333333\r\n")
    # A word repeated is reported twice, even as a map key.
    assert c.call_raw("FT.SPELLCHECK", "idx", "zzz zzz") == (
        b"%1\r\n$7\r\nresults\r\n%2\r\n$3\r\nzzz\r\n*0\r\n$3\r\nzzz\r\n*0\r\n")
    assert c.call_raw("FT.SPELLCHECK", "idx", "hello") == b"%1\r\n$7\r\nresults\r\n%0\r\n"


def test_spellcheck_sees_every_write_acknowledged_before_it(client):
    """Pipelined writes may find the postings busy and wait in their queue;
    the vocabulary still holds all of them."""
    c = client
    assert c.call("FT.CREATE", "idx", "ON", "HASH", "SCHEMA", "body", "TEXT", "NOSTEM") == "OK"
    # Several rounds: whether a write meets a busy lock depends on when the
    # postings' tidier runs, and every round must see all of its writes.
    n = 1000
    for r in range(8):
        c.send_raw(b"".join(encode_command("HSET", f"d{r}:{i}", "body", " ".join(f"w{r}x{i}y{j}" for j in range(10)))
                            for i in range(n))
                   + encode_command("FT.SPELLCHECK", "idx", f"w{r}x", "DISTANCE", "99"))
        assert [c.read() for _ in range(n)] == [1] * n
        got = c.read()[0][2]
        assert len(got) == (r + 1) * n * 10, r


def test_spellcheck_options(client):
    c = client
    index_with_words(c)
    assert c.call("FT.DICTADD", "inc", "helo", "hellos", "zebra") == 3
    assert c.call("FT.DICTADD", "inc2", "help") == 1  # known to the index: not a dictionary suggestion
    assert c.call("FT.DICTADD", "exc", "helo") == 1
    assert c.call("FT.DICTADD", "empty", b"\xff") == 0
    hello, help_ = [b"0.5", b"hello"], [b"0.5", b"help"]
    run_table(c, [
        # DISTANCE: a bad or missing value keeps the one before; the last wins.
        (("FT.SPELLCHECK", "idx", "hel", "DISTANCE", "abc"), [[b"TERM", b"hel", [help_]]]),
        (("FT.SPELLCHECK", "idx", "hel", "DISTANCE", "-1"), [[b"TERM", b"hel", [help_]]]),
        (("FT.SPELLCHECK", "idx", "hel", "distance", "+2"), [[b"TERM", b"hel", [hello, help_]]]),
        (("FT.SPELLCHECK", "idx", "hel", "DISTANCE", "18446744073709551616"), [[b"TERM", b"hel", [help_]]]),
        (("FT.SPELLCHECK", "idx", "hel", "DISTANCE", "0", "DISTANCE", "2"), [[b"TERM", b"hel", [hello, help_]]]),
        (("FT.SPELLCHECK", "idx", "hel", "DISTANCE", "18446744073709551615"), [[b"TERM", b"hel", [hello, help_]]]),
        (("FT.SPELLCHECK", "idx", "hel", "DISTANCE"), [[b"TERM", b"hel", [help_]]]),
        # With DISTANCE 0 only an INCLUDE dictionary's copy of the word itself.
        (("FT.SPELLCHECK", "idx", "helo", "DISTANCE", "0"), [[b"TERM", b"helo", []]]),
        (("FT.SPELLCHECK", "idx", "helo", "DISTANCE", "0", "TERMS", "INCLUDE", "inc"),
         [[b"TERM", b"helo", [[b"0", b"helo"]]]]),
        # Dictionary terms score 0 and come after the index's words.
        (("FT.SPELLCHECK", "idx", "hellp", "TERMS", "include", "inc", "inc2", "DIALECT", "2", "DISTANCE", "2"),
         [[b"TERM", b"hellp", [hello, help_, [b"0", b"hellos"], [b"0", b"helo"]]]]),
        # An EXCLUDE dictionary makes its words correct.
        (("FT.SPELLCHECK", "idx", "helo zebr", "TERMS", "EXCLUDE", "exc", "TERMS", "INCLUDE", "inc"),
         [[b"TERM", b"zebr", [[b"0", b"zebra"]]]]),
        # An existing empty dictionary is fine; a missing one is an error
        # (include names first), after the index check.
        (("FT.SPELLCHECK", "idx", "helo", "TERMS", "INCLUDE", "empty"), [[b"TERM", b"helo", [hello, help_]]]),
        (("FT.SPELLCHECK", "idx", "helo", "TERMS", "EXCLUDE", "nox", "TERMS", "INCLUDE", "noi"),
         err("Dict does not exist: noi")),
        (("FT.SPELLCHECK", "nosuch", "helo", "TERMS", "INCLUDE", "noi"),
         err("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
        # The query is plain text: a field name is a word too; characters,
        # not bytes, count.
        (("FT.SPELLCHECK", "idx", "@body:hello"), [[b"TERM", b"body", []]]),
        (("FT.SPELLCHECK", "idx", "h\u00e9llo"), [[b"TERM", "h\u00e9llo".encode(), [hello]]]),
        # Errors.
        (("FT.SPELLCHECK", "idx"), err("ERR syntax: FT.SPELLCHECK index query [DISTANCE n]")),
        (("FT.SPELLCHECK", b"\xff", "q"), err("ERR index name must be valid UTF-8")),
        (("FT.SPELLCHECK", "idx", b"\xff"), err("ERR query must be valid UTF-8")),
    ])


def test_spellcheck_without_text_fields_offers_dictionary_words_only(client):
    c = client
    assert c.call("FT.CREATE", "tags", "ON", "HASH", "SCHEMA", "c", "TAG") == "OK"
    doc(c, "k", c="hello")
    assert c.call("FT.DICTADD", "d", "hallo") == 1
    assert c.call("FT.SPELLCHECK", "tags", "hello", "TERMS", "INCLUDE", "d") == [
        [b"TERM", b"hello", [[b"0", b"hallo"]]]]


# ---- FT.TAGVALS -------------------------------------------------------------


def test_tagvals(client):
    c = client
    assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "p:", "SCHEMA",
                  "color", "TAG", "cs", "TAG", "CASESENSITIVE", "tags", "AS", "t", "TAG", "SEPARATOR", ";",
                  "body", "TEXT", "n", "NUMERIC") == "OK"
    doc(c, "p:1", color="red, Blue", cs="red, Blue", tags="x; y ;;  ")
    doc(c, "p:2", color="blue", cs="blue", tags="\u00c9T\u00c9")
    doc(c, "p:3", color=" , \t, ")
    doc(c, "p:4", color="gone")
    c.call("DEL", "p:4")
    doc(c, "other:1", color="outside")
    c.call("SET", "p:str", "green")
    run_table(c, [
        (("FT.TAGVALS", "idx", "color"), [b"blue", b"red"]),
        (("FT.TAGVALS", "idx", "cs"), [b"Blue", b"blue", b"red"]),
        # Found by its AS name, lower-cased with the full mapping.
        (("FT.TAGVALS", "idx", "t"), [b"x", b"y", "\u00e9t\u00e9".encode()]),
        (("FT.TAGVALS", "idx", "tags"), err("ERR field is not a TAG field or does not exist in index")),
        (("FT.TAGVALS", "idx", "body"), err("ERR field is not a TAG field or does not exist in index")),
        (("FT.TAGVALS", "idx", "n"), err("ERR field is not a TAG field or does not exist in index")),
        (("FT.TAGVALS", "idx", "nosuch"), err("ERR field is not a TAG field or does not exist in index")),
        (("FT.TAGVALS", "nosuch", "color"), err("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
        (("FT.TAGVALS", "idx"), err("ERR syntax: FT.TAGVALS index field")),
        (("FT.TAGVALS", "idx", "color", "x"), err("ERR syntax: FT.TAGVALS index field")),
        (("FT.TAGVALS", b"\xff", "color"), err("ERR index name must be valid UTF-8")),
        (("FT.TAGVALS", "idx", b"\xff"), err("ERR field name must be valid UTF-8")),
    ])
    # A value that is not UTF-8 adds nothing.
    c.call("HSET", "p:5", "color", b"\xffbad")
    assert c.call("FT.TAGVALS", "idx", "color") == [b"blue", b"red"]


def test_tagvals_of_json_documents(client):
    c = client
    assert c.call("FT.CREATE", "j", "ON", "JSON", "SCHEMA", "$.tags", "AS", "tags", "TAG") == "OK"
    c.call("JSON.SET", "a", "$", '{"tags": ["One", "two"]}')
    c.call("JSON.SET", "b", "$", '{"tags": "three,one"}')
    assert c.call("FT.TAGVALS", "j", "tags") == [b"one", b"three", b"two"]
