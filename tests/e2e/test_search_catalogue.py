"""Search index definitions and the FT administration commands through the
real server: FT.CREATE's parsing, the per-database view of the catalogue,
aliases, FT.ALTER, FT.DEBUG, FT.INFO, the indexing hooks of writes, deletes,
renames and expiry, FT.DROPINDEX with DD, and flushes and SWAPDB."""
import os

import pytest

from conftest import eventually, scaled
from resp_client import Error, RespSet, encode_command


def info(c, name):
    reply = c.call("FT.INFO", name)
    assert not isinstance(reply, Error), reply
    return {k.decode(): v for k, v in zip(reply[::2], reply[1::2])}


def ok(reply):
    assert reply == "OK", reply


@pytest.mark.parametrize("args, error", [
    (("idx", "SCHEMA"), "ERR wrong number of arguments for 'FT.CREATE' command"),
    (("idx", "ON", "HASH"), "No schema found"),
    (("idx", "PREFIX", "2", "a:", "SCHEMA", "t", "TEXT"), "Unknown argument `t` at position 6 for <main>"),
    (("idx", "PREFIX", "2", "a:"), "Bad arguments for PREFIX: 2 values were announced"),
    (("idx", "PREFIX", "x", "SCHEMA", "t", "TEXT"), "Bad arguments for PREFIX: expected a count"),
    (("idx", "ON", "XML", "SCHEMA", "t", "TEXT"), "Invalid rule type: use ON HASH or ON JSON"),
    (("idx", "FILTER", "x", "SCHEMA", "t", "TEXT"), "FILTER is not supported by FT.CREATE"),
    (("idx", "LANGUAGE", "klingon", "SCHEMA", "t", "TEXT"), "Invalid language"),
    (("idx", "SCORE", "1.5", "SCHEMA", "t", "TEXT"), "Invalid score"),
    (("idx", "SCORE", "-0.1", "SCHEMA", "t", "TEXT"), "Invalid score"),
    (("idx", "SCHEMA"), "ERR wrong number of arguments for 'FT.CREATE' command"),
    (("idx", "SCHEMA", "SORTABLE"), "`SORTABLE` is a field option, not a field name"),
    (("idx", "SCHEMA", "t", "TEXT", "NOSTEM", "n", "NUMERIC", "NOSTEM"),
     "Unsupported option `NOSTEM` for NUMERIC field `n`: it is an option of TEXT fields"),
    (("idx", "SCHEMA", "t", "TAG", "SEPARATOR", "ab"), "Tag separator of field `t` must be a single character"),
    (("idx", "SCHEMA", "g", "GEO"), "Field `g`: GEO fields are not supported"),
    (("idx", "SCHEMA", "a", "TEXT", "b", "AS", "a", "TAG"), "Duplicate field in schema - a"),
    (("idx", "SCHEMA", "v", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DISTANCE_METRIC", "L2", "X", "Y"),
     "VECTOR field `v` is missing DIM"),
    (("idx", "SCHEMA", "v", "VECTOR", "IVF", "6", "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "L2"),
     "VECTOR field `v`: unknown algorithm `IVF` (use FLAT or HNSW)"),
    (("idx", "SCHEMA", "v", "VECTOR", "IVF", "6", "TYPE", "FLOAT8", "DIM", "4", "DISTANCE_METRIC", "L2"),
     "Bad arguments for vector similarity IVF index `TYPE`: Unknown argument"),
    (("idx", "SCHEMA", "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "L2", "SORTABLE"),
     "Unsupported option `SORTABLE` for VECTOR field `v`: it is an option of TEXT, TAG and NUMERIC fields"),
    # An HNSW graph needs at least 2 links per node, and a bounded number.
    (("idx", "SCHEMA", "v", "VECTOR", "HNSW", "8", "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "L2", "M", "1"),
     "VECTOR field `v`: M must be between 2 and 512, got `1`"),
    (("idx", "SCHEMA", "v", "VECTOR", "HNSW", "8", "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "L2", "M", "513"),
     "VECTOR field `v`: M must be between 2 and 512, got `513`"),
])
def test_create_refuses_bad_definitions_and_changes_nothing(client, args, error):
    assert client.call("FT.CREATE", *args) == Error(error)
    assert client.call("FT._LIST") == []


def test_create_accepts_the_forms_it_documents_and_info_shows_them(client):
    ok(client.call("FT.CREATE", "j", "ON", "json", "SCHEMA", "$.a", "AS", "a", "TAG", "SEPARATOR", ";", "CASESENSITIVE"))
    ok(client.call("FT.CREATE", "n", "SCHEMA", "n", "NUMERIC", "NOSTEM", "TEXT"))
    ok(client.call("FT.CREATE", "v", "LANGUAGE", "French", "SCORE", " 0.5 ", "STOPWORDS", "2", "Le", "LA", "SCHEMA",
                   "v", "VECTOR", "HNSW", "6", "TYPE", "FLOAT16", "DIM", "4", "DISTANCE_METRIC", "COSINE", "M", "8",
                   "w", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "IP"))
    assert client.call("FT.CREATE", "n", "SCHEMA", "x", "TEXT") == Error("Index already exists")
    j = info(client, "j")
    assert j["index_definition"] == [b"key_type", b"JSON", b"prefixes", [], b"default_score", b"1"]
    assert j["attributes"] == [[b"identifier", b"$.a", b"attribute", b"a", b"type", b"TAG", b"SEPARATOR", b";",
                                b"CASESENSITIVE"]]
    assert "doc_ids" in j and "hnsw_live_count" not in j
    n = info(client, "n")
    assert n["fields"] == [b"n (NUMERIC)", b"NOSTEM (TEXT)"]
    v = info(client, "v")
    assert v["index_definition"] == [b"key_type", b"HASH", b"prefixes", [], b"default_language", b"french",
                                     b"default_score", b"0.5"]
    assert v["stopwords_list"] == [b"le", b"la"]
    assert v["fields"] == [b"v (VECTOR HNSW(M=8,ef=200) FLOAT16 DIM=4 COSINE)", b"w (VECTOR FLAT DIM=2 IP)"]
    assert v["num_fields"] == b"2"
    assert v["hnsw_indexes"] == [[b"field", b"v", b"live_count", b"0", b"tombstone_count", b"0", b"tombstone_ratio",
                                  b"0.0000", b"compaction_in_progress", b"0"]]
    assert "doc_ids" not in v


def test_create_refuses_more_text_fields_than_records_can_number(server):
    # Text records number fields in 16 bits. A schema this long takes seconds
    # under the sanitizers: the client waits as long as it needs.
    fields = []
    for i in range(65537):
        fields += [f"f{i}", "TEXT"]
    with server.connect(timeout=scaled(60)) as client:
        assert client.call("FT.CREATE", "big", "SCHEMA", *fields) == Error("Too many TEXT fields (at most 65536)")
        ok(client.call("FT.CREATE", "big", "SCHEMA", *fields[:-2], "last", "TEXT", "NOINDEX"))
        assert client.call("FT.ALTER", "big", "SCHEMA", "ADD", "more", "TEXT") == \
            Error("Too many TEXT fields (at most 65536)")


def test_names_of_another_database_are_hidden(server):
    with server.connect() as c0, server.connect() as c1:
        ok(c1.call("SELECT", "1"))
        ok(c1.call("FT.CREATE", "idx", "SCHEMA", "t", "TEXT"))
        ok(c1.call("FT.ALIASADD", "al", "idx"))
        for args in (("FT.INFO", "idx"), ("FT.ALTER", "idx", "SCHEMA", "ADD", "f", "TAG"), ("FT.DROPINDEX", "idx"),
                     ("FT.ALIASLIST", "idx"), ("FT.DEBUG", "page", "idx", "ON"), ("FT.ALIASADD", "a2", "idx"),
                     ("FT.INFO", "al")):
            named = args[2] if args[0] in ("FT.DEBUG", "FT.ALIASADD") else args[1]
            assert c0.call(*args) == Error(f"SEARCH_INDEX_NOT_FOUND Index not found: {named}"), args
        assert c0.call("FT.ALIASDEL", "al") == Error("ERR Alias does not exist")
        assert c0.call("FT.ALIASUPDATE", "al", "x") == Error("ERR Alias already exists")
        assert c0.call("FT._LIST") == []
        assert c1.call("FT._LIST") == [b"idx"]
        assert info(c1, "al")["index_name"] == b"idx"


def test_aliases(server):
    with server.connect() as c:
        ok(c.call("FT.CREATE", "idx", "SCHEMA", "t", "TEXT"))
        ok(c.call("FT.CREATE", "idx2", "SCHEMA", "t", "TEXT"))
        ok(c.call("FT.ALIASADD", "a", "idx"))
        ok(c.call("FT.ALIASADD", "a2", "a"))
        ok(c.call("FT.ALIASDEL", "a"))
        assert c.call("FT.ALIASLIST", "idx") == [b"a2"]
        assert c.call("FT.ALIASUPDATE", "idx2", "idx") == Error("ERR Alias already exists as an index name")
        assert c.call("FT.ALIASADD", "idx2", "idx") == Error("ERR Alias already exists")
        assert c.call("FT.ALIASADD", "b", "nosuch") == Error("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")
        assert c.call("FT.ALIASDEL", "idx") == Error("ERR Alias does not exist")
        assert c.call("FT.ALIASADD", "x") == Error("ERR wrong number of arguments for 'FT.ALIASADD' command")
        ok(c.call("FT.ALIASUPDATE", "c", "idx"))
        ok(c.call("FT.ALIASUPDATE", "b", "idx"))
        assert c.call("FT.ALIASLIST", "b") == [b"a2", b"b", b"c"]
        ok(c.call("FT.ALIASUPDATE", "b", "idx2"))
        assert info(c, "b")["index_name"] == b"idx2"
        assert sorted(c.call("FT._LIST")) == [b"idx", b"idx2"]
        c.call("HELLO", "3")
        assert isinstance(c.call("FT.ALIASLIST", "idx"), RespSet)
        # Dropping an index drops the aliases naming it.
        ok(c.call("FT.DROPINDEX", "a2"))
        assert c.call("FT.INFO", "c") == Error("SEARCH_INDEX_NOT_FOUND Index not found: c")
        assert c.call("FT.ALIASLIST", "idx2") == RespSet([b"b"])


def test_alter(server):
    with server.connect() as c:
        c.call("HSET", "doc:1", "t", "hello", "f", "red")
        ok(c.call("FT.CREATE", "idx", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT"))
        assert "doc_ids" not in info(c, "idx")
        cases = [
            (("idx", "SCHEMA", "ADD"), "ERR wrong number of arguments for 'ft.alter' command"),
            (("idx", "x", "y", "SCHEMA", "ADD"), "ERR no fields specified"),
            (("idx", "SCHEMA", "f", "TAG", "SORTABLE"), "ERR syntax: FT.ALTER index SCHEMA ADD field type ..."),
            (("idx", "SKIPINITIALSCAN", "f", "TAG", "SORTABLE"), "ERR syntax: FT.ALTER index SCHEMA ADD field type ..."),
            (("idx", "SCHEMA", "ADD", "t", "TAG"), "Duplicate field in schema - t"),
            (("idx", "SCHEMA", "ADD", "x", "AS", "t", "TAG"), "Duplicate field in schema - t"),
            (("nosuch", "SCHEMA", "ADD", "f", "TAG"), "SEARCH_INDEX_NOT_FOUND Index not found: nosuch"),
            (("nosuch", "SCHEMA", "ADD", "f", "GEO"), "Field `f`: GEO fields are not supported"),
        ]
        for args, error in cases:
            assert c.call("FT.ALTER", *args) == Error(error), args
        ok(c.call("FT.ALTER", "idx", "FOO", "schema", "add", "f", "tag"))
        i = info(c, "idx")
        assert (i["doc_ids"], i["tag_values"], i["num_fields"]) == (1, 1, b"2")
        ok(c.call("FT.ALIASADD", "al", "idx"))
        ok(c.call("FT.ALTER", "al", "SKIPINITIALSCAN", "SCHEMA", "ADD", "g", "TAG"))
        assert info(c, "idx")["num_fields"] == b"3"


def test_debug(server):
    with server.connect() as c:
        ok(c.call("FT.CREATE", "idx", "SCHEMA", "t", "TEXT", "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2",
                  "DISTANCE_METRIC", "L2", "h", "AS", "hv", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM", "2",
                  "DISTANCE_METRIC", "L2"))
        cases = [
            (("FT.DEBUG",), Error("ERR syntax: FT.DEBUG <subcommand> [args...]")),
            (("FT.DEBUG", "help"), [b"COMPACT", b"POSTINGS", b"PAGE", b"HELP"]),
            (("FT.DEBUG", "HELP", "x"), Error("ERR unknown FT.DEBUG subcommand 'HELP'")),
            (("FT.DEBUG", "foo"), Error("ERR unknown FT.DEBUG subcommand 'FOO'")),
            (("FT.DEBUG", "PAGE", "idx"), Error("ERR syntax: FT.DEBUG PAGE <index> ON|OFF")),
            (("FT.DEBUG", "PAGE", "idx", "MAYBE"), Error("ERR syntax: FT.DEBUG PAGE <index> ON|OFF")),
            (("FT.DEBUG", "postings", "idx", "off"), "OK"),
            (("FT.DEBUG", "POSTINGS", "nosuch", "ON"), Error("SEARCH_INDEX_NOT_FOUND Index not found: nosuch")),
            (("FT.DEBUG", "COMPACT", "idx", "t"), Error("ERR no such vector field on index")),
            (("FT.DEBUG", "COMPACT", "idx", "hv"), Error("ERR no such vector field on index")),
            (("FT.DEBUG", "COMPACT", "idx", "v"), Error("ERR FT.DEBUG COMPACT only supported on HNSW fields")),
            (("FT.DEBUG", "COMPACT", "idx", "h"), "OK"),
        ]
        for args, reply in cases:
            assert c.call(*args) == reply, args


def test_writes_deletes_renames_and_expiry_reach_every_covering_index(server):
    with server.connect() as c:
        ok(c.call("FT.CREATE", "a", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT", "g", "TAG"))
        ok(c.call("FT.CREATE", "b", "PREFIX", "2", "do", "zzz", "SCHEMA", "g", "TAG"))
        ok(c.call("FT.CREATE", "j", "ON", "JSON", "PREFIX", "1", "doc:", "SCHEMA", "$.g", "AS", "g", "TAG"))
        ok(c.call("FT.ALIASADD", "al", "a"))
        assert c.call("HSET", "doc:1", "t", "hello world", "g", "red") == 2
        assert (info(c, "a")["doc_ids"], info(c, "b")["doc_ids"], info(c, "j")["doc_ids"]) == (1, 1, 0)
        assert (info(c, "a")["num_terms"], info(c, "a")["num_records"]) == (2, 2)
        # Out of every prefix, then back.
        ok(c.call("RENAME", "doc:1", "other:1"))
        assert (info(c, "a")["doc_ids"], info(c, "b")["doc_ids"], info(c, "a")["num_records"]) == (0, 0, 0)
        ok(c.call("RENAME", "other:1", "doc:1"))
        assert (info(c, "a")["doc_ids"], info(c, "b")["doc_ids"], info(c, "a")["num_records"]) == (1, 1, 2)
        # A delete takes the document's records, not the terms.
        assert c.call("DEL", "doc:1") == 1
        i = info(c, "a")
        assert (i["doc_ids"], i["num_records"], i["num_terms"]) == (0, 0, 2)
        # An expired key leaves the index, found by the active cycle.
        c.call("HSET", "doc:2", "t", "bye", "g", "blue")
        assert info(c, "a")["doc_ids"] == 1
        assert c.call("PEXPIRE", "doc:2", "30") == 1
        eventually(lambda: info(c, "a")["doc_ids"] == 0 and info(c, "b")["doc_ids"] == 0, "the expired key unindexed")
        # A string under the prefix is not a document; a key of database 1 is not one of database 0.
        ok(c.call("SET", "doc:3", "x"))
        ok(c.call("SELECT", "1"))
        c.call("HSET", "doc:4", "g", "x")
        ok(c.call("SELECT", "0"))
        assert info(c, "a")["doc_ids"] == 0
        # HSET of one field keeps the others; overwriting with a string removes the document.
        c.call("HSET", "doc:5", "t", "one two", "g", "green")
        c.call("HSET", "doc:5", "g", "pink")
        assert info(c, "a")["num_records"] == 2
        ok(c.call("SET", "doc:5", "s"))
        assert (info(c, "a")["doc_ids"], info(c, "a")["num_records"]) == (0, 0)


@pytest.mark.parametrize("reclaim", ["active", "read"])
def test_a_hash_that_loses_a_field_to_its_deadline_stays_indexed(server, reclaim):
    with server.connect() as c:
        ok(c.call("FT.CREATE", "a", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT", "g", "TAG", "n", "NUMERIC"))
        assert c.call("HSET", "doc:1", "t", "hello", "g", "red", "n", "5", "extra", "x") == 4
        if reclaim == "read":
            ok(c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0"))
        assert c.call("HPEXPIRE", "doc:1", "20", "FIELDS", "1", "extra") == [1]
        # The field goes, by the active cycle or by a read that meets it due.
        eventually(lambda: c.call("HLEN", "doc:1") == 3, "the due field reclaimed")
        for query in ("*", "hello", "@g:{red}", "@n:[5 5]"):
            assert c.call("FT.SEARCH", "a", query, "NOCONTENT") == [1, b"doc:1"], query
        assert info(c, "a")["num_docs"] == 1
        # A field of the index going keeps the document under the others.
        assert c.call("HPEXPIRE", "doc:1", "20", "FIELDS", "1", "g") == [1]
        eventually(lambda: c.call("HLEN", "doc:1") == 2, "the due tag field reclaimed")
        assert c.call("FT.SEARCH", "a", "@g:{red}", "NOCONTENT") == [0]
        assert c.call("FT.SEARCH", "a", "hello", "NOCONTENT") == [1, b"doc:1"]
        if reclaim == "read":
            ok(c.call("DEBUG", "SET-ACTIVE-EXPIRE", "1"))


def test_create_fills_from_existing_documents_unless_told_not_to(server):
    with server.connect() as c:
        for i in range(3):
            c.call("HSET", f"doc:{i}", "t", f"word{i}", "n", str(i))
        ok(c.call("SET", "doc:s", "string"))
        c.call("HSET", "doc:late", "t", "late")
        assert c.call("PEXPIREAT", "doc:late", "1") == 1
        ok(c.call("FT.CREATE", "h", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT", "n", "NUMERIC"))
        ok(c.call("FT.CREATE", "j", "ON", "JSON", "PREFIX", "1", "doc:", "SCHEMA", "$.t", "AS", "t", "TEXT"))
        ok(c.call("FT.CREATE", "s", "SKIPINITIALSCAN", "PREFIX", "1", "doc:", "SCHEMA", "n", "NUMERIC"))
        assert (info(c, "h")["doc_ids"], info(c, "h")["num_terms"]) == (3, 3)
        assert info(c, "j")["num_terms"] == 0
        assert info(c, "s")["doc_ids"] == 0
        c.call("HSET", "doc:9", "n", "9")
        assert info(c, "s")["doc_ids"] == 1


def test_dropindex_dd_deletes_documents_in_propagated_batches(tmp_path, server_factory):
    srv = server_factory("--aof")
    with srv.connect() as c:
        ok(c.call("FT.CREATE", "idx", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT"))
        ok(c.call("FT.CREATE", "other", "PREFIX", "1", "doc:", "SCHEMA", "t", "TEXT"))
        ok(c.call("FT.ALIASADD", "al", "idx"))
        pipe = b"".join(encode_command("HSET", f"doc:{i}", "t", "x") for i in range(600))
        c.send_raw(pipe)
        for _ in range(600):
            c.read()
        ok(c.call("SET", "doc:str", "s"))
        c.call("HSET", "elsewhere:1", "t", "x")
        assert c.call("FT.DROPINDEX", "idx", "DD", "x") == Error("SEARCH_ARG_UNRECOGNIZED Unknown argument")
        assert c.call("FT.DROPINDEX", "idx", "DX") == Error("SEARCH_ARG_UNRECOGNIZED Unknown argument")
        ok(c.call("FT.DROPINDEX", "al", "dd"))
        assert c.call("DBSIZE") == 2
        assert c.call("FT._LIST") == [b"other"]
        assert info(c, "other")["num_records"] == 0
        assert c.call("FT.DROPINDEX", "idx") == Error("SEARCH_INDEX_NOT_FOUND Index not found: idx")
    with open(os.path.join(srv.dir, "appendonly.aof"), "rb") as f:
        log = f.read()
    tail = log[log.index(encode_command("SET", "doc:str", "s")):]
    dels = [part for part in tail.split(b"*")[1:] if b"\r\nDEL\r\n" in part]
    counts = [int(part.split(b"\r\n")[0]) - 1 for part in dels]
    assert counts == [256, 256, 88]
    assert tail.endswith(encode_command("FT.DROPINDEX", "idx"))


def test_flushes_and_swapdb(server):
    with server.connect() as c:
        ok(c.call("FT.CREATE", "zero", "SCHEMA", "t", "TEXT"))
        ok(c.call("SELECT", "1"))
        ok(c.call("FT.CREATE", "one", "LANGUAGE", "german", "SCHEMA", "t", "TEXT"))
        ok(c.call("FT.ALIASADD", "one_al", "one"))
        c.call("HSET", "k", "t", "hello")
        ok(c.call("FLUSHDB"))
        assert c.call("FT._LIST") == []
        assert c.call("FT.INFO", "one_al") == Error("SEARCH_INDEX_NOT_FOUND Index not found: one_al")
        ok(c.call("FT.CREATE", "one", "LANGUAGE", "german", "SCHEMA", "t", "TEXT"))
        ok(c.call("SELECT", "0"))
        assert c.call("FT._LIST") == [b"zero"]
        # SWAPDB keeps the definitions and refills them from the database now under their number.
        c.call("HSET", "a", "t", "x y z")
        ok(c.call("SWAPDB", "0", "1"))
        assert c.call("FT._LIST") == [b"zero"]
        assert info(c, "zero")["num_records"] == 0
        ok(c.call("SELECT", "1"))
        i = info(c, "one")
        assert (i["num_records"], i["index_definition"][-4:]) == (3, [b"default_language", b"german", b"default_score", b"1"])
        ok(c.call("FLUSHALL"))
        assert c.call("FT._LIST") == []
        ok(c.call("SELECT", "0"))
        assert c.call("FT._LIST") == []
