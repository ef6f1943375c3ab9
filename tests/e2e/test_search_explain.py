"""FT.EXPLAIN and FT.EXPLAINCLI over the wire: the printed query tree as one
bulk string or as one bulk string per line, and the errors in the order the
command checks them."""

import pytest

from search_fixture import fill

ZERO = bytes(8)
KNN3 = b"{K=3 nearest vectors to the query vector in vector index associated with field @v, yields distance as `d`}"


@pytest.fixture
def c(server):
    with server.connect() as conn:
        fill(conn)
        yield conn


def test_explain_is_one_bulk_string_ending_in_a_line_feed(c):
    assert c.call_raw("FT.EXPLAIN", "idx", "@price:[(10 +inf]") == b"$36\r\nNUMERIC {10.000000 < @price <= inf}\n\r\n"


@pytest.mark.parametrize("args, text", [
    (("*",), b"<WILDCARD>\n"),
    # A query that is not UTF-8 is explained as the empty query.
    ((b"\xff\xfe",), b"<WILDCARD>\n"),
    (("@title:running",), b"UNION {\n  running\n  +run(expanded)\n  run(expanded)\n}\n"),
    (("@title:running", "verbatim"), b"running\n"),
    (("@tags:{$t} -@price:[1 2]", "PARAMS", "2", "t", "red"),
     b"INTERSECT {\n  TAG:@tags {\n    red\n  }\n  NOT{\n    NUMERIC {1.000000 <= @price <= 2.000000}\n  }\n}\n"),
])
def test_explain_prints_the_tree_as_indented_lines(c, args, text):
    assert c.call("FT.EXPLAIN", "idx", *args) == text


@pytest.mark.parametrize("args, lines", [
    (("*",), [b"<WILDCARD>", b""]),
    (("*=>[KNN 3 @v $b AS d]", "PARAMS", "2", "b", ZERO), [b"VECTOR " + KNN3, b""]),
    (("@tags:{red|green}=>[KNN 3 @v $b AS d]", "PARAMS", "2", "b", ZERO),
     [b"VECTOR {", b"  TAG:@tags {", b"    red", b"    green", b"  }", b"} => " + KNN3, b""]),
])
def test_explaincli_is_one_bulk_string_per_line_and_an_empty_one(c, args, lines):
    assert c.call("FT.EXPLAINCLI", "idx", *args) == lines


@pytest.mark.parametrize("args, error", [
    (("FT.EXPLAIN", "idx"), b"-ERR wrong number of arguments for 'FT.EXPLAIN' command\r\n"),
    (("ft.explaincli",), b"-ERR wrong number of arguments for 'ft.explaincli' command\r\n"),
    (("FT.EXPLAIN", "nosuch", "*"), b"-SEARCH_INDEX_NOT_FOUND Index not found: nosuch\r\n"),
    # The index is looked up before the options, the options before the query.
    (("FT.EXPLAIN", "nosuch", "@(", "LANGUAGE", "klingon"), b"-SEARCH_INDEX_NOT_FOUND Index not found: nosuch\r\n"),
    (("FT.EXPLAIN", "idx", "@(", "LANGUAGE", "klingon"), b"-No such language\r\n"),
    (("FT.EXPLAIN", "idx", "*", "LANGUAGE"), b"-No such language\r\n"),
    (("FT.EXPLAIN", "idx", "@nosuch:x"), b"-Unknown field at offset 0 near nosuch\r\n"),
    (("FT.EXPLAIN", "idx", "@price>=(10"), b"-Syntax error at offset 8 near (10\r\n"),
])
def test_errors_in_check_order(c, args, error):
    assert c.call_raw(*args) == error


def test_an_alias_explains_as_its_index(c):
    assert c.call("FT.ALIASADD", "al", "idx") == "OK"
    assert c.call("FT.EXPLAIN", "al", "@price:[1 2]") == b"NUMERIC {1.000000 <= @price <= 2.000000}\n"
