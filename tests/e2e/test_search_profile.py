"""FT.PROFILE over the wire: the inner FT.SEARCH reply with its profile in
RESP2 and RESP3, the profile's shape per query, and the errors checked
before anything runs."""
import re

import pytest

from resp_client import Error
from search_fixture import fill, vec

MILLIS = re.compile(rb"^\d+\.\d{3}$")


@pytest.fixture
def c(server):
    with server.connect() as conn:
        fill(conn)
        yield conn


def processor(name, n):
    return [b"Type", name, b"Time", b"0", b"Results processed", n]


def shard_of(profile):
    """The shard profile's pairs, with the three measured times checked and
    taken out."""
    assert profile[0] == b"Shards" and profile[2:] == [b"Coordinator", []]
    assert len(profile[1]) == 1
    shard = dict(zip(profile[1][0][::2], profile[1][0][1::2]))
    assert list(shard) == [b"Total profile time", b"Parsing time", b"Pipeline creation time", b"Total GIL time",
                           b"Warning", b"Iterators profile", b"Result processors profile"]
    for key in (b"Total profile time", b"Parsing time", b"Total GIL time"):
        assert MILLIS.match(shard.pop(key)), key
    return shard


def test_a_tag_search_in_resp2(c):
    reply = c.call("FT.PROFILE", "idx", "SEARCH", "QUERY", "@tags:{red}")
    assert reply[0] == c.call("FT.SEARCH", "idx", "@tags:{red}")
    assert reply[0][0] == 1
    assert shard_of(reply[1]) == {
        b"Pipeline creation time": b"0",
        b"Warning": b"None",
        b"Iterators profile": [b"Type", b"TAG", b"Term", b"red", b"Time", b"0", b"Number of reading operations", 1],
        b"Result processors profile": [processor(b"Index", 1), processor(b"Sorter", 1), processor(b"Loader", 1)],
    }


@pytest.mark.parametrize("args, iterators, processors", [
    # LIMITED and the keywords in any case; the words after the query are the
    # inner command's.
    (("search", "limited", "query", "@tags:{blue}", "NOCONTENT"),
     [b"Type", b"TAG", b"Term", b"blue", b"Time", b"0", b"Number of reading operations", 2],
     [b"Index", b"Sorter", b"Loader"]),
    # A text clause brings the scorer in; the count is the total, not the page.
    (("SEARCH", "QUERY", "quiet | fast", "VERBATIM", "LIMIT", "0", "1"),
     [b"Type", b"UNION", b"Time", b"0", b"Number of reading operations", 2, b"Child iterators",
      [[b"Type", b"TEXT", b"Term", b"quiet", b"Time", b"0", b"Number of reading operations", 2],
       [b"Type", b"TEXT", b"Term", b"fast", b"Time", b"0", b"Number of reading operations", 2]]],
     [b"Index", b"Scorer", b"Sorter", b"Loader"]),
    (("SEARCH", "QUERY", "*=>[KNN 2 @v $b]", "PARAMS", "2", "b", vec(0, 0)),
     [b"Type", b"VECTOR", b"Time", b"0", b"Number of reading operations", 2, b"Vector search mode",
      b"STANDARD_KNN"],
     [b"Index", b"Metrics Applier", b"Sorter", b"Loader"]),
    (("SEARCH", "QUERY", "@tags:{blue}=>[KNN 1 @v $b]", "PARAMS", "2", "b", vec(0, 0)),
     [b"Type", b"VECTOR", b"Time", b"0", b"Number of reading operations", 1, b"Vector search mode",
      b"HYBRID_ADHOC_BF"],
     [b"Index", b"Metrics Applier", b"Sorter", b"Loader"]),
])
def test_the_profile_follows_the_query(c, args, iterators, processors):
    reply = c.call("FT.PROFILE", "idx", *args)
    assert not isinstance(reply, Error), reply
    shard = shard_of(reply[1])
    assert shard[b"Iterators profile"] == iterators
    count = reply[0][0]
    assert shard[b"Result processors profile"] == [processor(name, count) for name in processors]


def test_resp3_counts_total_results(c):
    c.call("HELLO", "3")
    # The first key, doc:1, carries a digit after a colon; the total is 2.
    reply = c.call("FT.PROFILE", "idx", "SEARCH", "QUERY", "@price:[4 11]", "NOCONTENT")
    assert list(reply) == [b"Results", b"Profile"]
    assert reply[b"Results"] == c.call("FT.SEARCH", "idx", "@price:[4 11]", "NOCONTENT")
    assert reply[b"Results"][b"total_results"] == 2
    profile = reply[b"Profile"]
    assert list(profile) == [b"Shards", b"Coordinator"] and profile[b"Coordinator"] == []
    shard = profile[b"Shards"][0]
    assert shard[b"Iterators profile"][-1] == 2
    assert shard[b"Result processors profile"][0] == processor(b"Index", 2)


@pytest.mark.parametrize("args, error", [
    (("FT.PROFILE", "idx", "SEARCH", "QUERY"), "ERR wrong number of arguments for 'FT.PROFILE' command"),
    (("FT.PROFILE", "idx", "FIND", "QUERY", "x"), "No `SEARCH`, `HYBRID` or `AGGREGATE` provided"),
    (("FT.PROFILE", "idx", b"\xff", "QUERY", "x"), "No `SEARCH`, `HYBRID` or `AGGREGATE` provided"),
    (("FT.PROFILE", "idx", "SEARCH", "LIMITED", "QUERY"), "The QUERY keyword is expected"),
    (("FT.PROFILE", "idx", "SEARCH", "QUERIES", "x"), "The QUERY keyword is expected"),
    # The inner command's own errors are the reply, without a profile.
    (("FT.PROFILE", "nosuch", "SEARCH", "QUERY", "*"), "SEARCH_INDEX_NOT_FOUND Index not found: nosuch"),
    (("FT.PROFILE", "idx", "SEARCH", "QUERY", "@nosuch:x"), "Unknown field at offset 0 near nosuch"),
])
def test_errors(c, args, error):
    assert c.call(*args) == Error(error)
