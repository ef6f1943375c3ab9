"""Search commands under key patterns: a command that returns what it read
from an index's documents, or counts them (FT.INFO), needs the right to
read every key the index covers, and so does making or widening an index
(FT.CREATE, FT.ALTER); FT.DROPINDEX ... DD needs the right to write them.
One check per command, before anything is read, made, deleted or asked of
another master. A cursor is its owner's."""
import pytest

import cluster_rig
from conftest import start_server, stop_all
from resp_client import Error
from search_fixture import vec

SCHEMA = ("SCHEMA", "title", "TEXT", "tags", "TAG", "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2",
          "DISTANCE_METRIC", "L2")
DOCS = {"app:1": "hello app", "app:2": "hello again", "secret:1": "hello secret", "other:1": "hello other"}
# index -> the prefixes it is created with (none: every hash).
INDEXES = {"app": ("app:",), "sec": ("secret:",), "all": (), "both": ("app:", "secret:")}
USERS = {
    "app": "~app:* resetchannels +@all -@admin -@dangerous",
    "reader": "%R~app:* +@all",
    "writer": "%W~app:* +@all",
    # Its own set holds every key but no command; the selector both.
    "sel": "-@all ~* (+@all ~app:*)",
    "part": "~app:a* +@all",
    "everyone": "~* +@all",
}


def create(c, name, prefixes):
    prefix_words = ("PREFIX", str(len(prefixes)), *prefixes) if prefixes else ()
    assert c.call("FT.CREATE", name, "ON", "HASH", *prefix_words, *SCHEMA) == "OK"


def fill(c):
    for key, title in DOCS.items():
        assert c.call("HSET", key, "title", title, "tags", "t1", "v", vec(0, 0)) == 3
    for name, prefixes in INDEXES.items():
        create(c, name, prefixes)
    assert c.call("FT.ALIASADD", "secalias", "sec") == "OK"
    assert c.call("FT.CREATE", "japp", "ON", "JSON", "PREFIX", "1", "japp:", "SCHEMA", "$.title", "AS", "title",
                  "TEXT") == "OK"
    assert c.call("JSON.SET", "japp:1", "$", '{"title":"hello json"}') == "OK"


def login(server, user):
    c = server.connect()
    assert c.call("AUTH", user, "pw") == "OK"
    return c


def unordered(reply):
    """A reply with the fields of each row, and the rows, in a fixed order:
    aggregation rows come in no defined order."""
    def fields(x):
        if isinstance(x, list):
            if x and len(x) % 2 == 0 and all(isinstance(e, bytes) for e in x):
                return sorted(zip(x[::2], x[1::2]))
            return [fields(e) for e in x]
        return x
    if not isinstance(reply, list) or not reply:
        return reply
    return [reply[0], sorted(repr(fields(e)) for e in reply[1:])]


def refusal(user, index):
    return Error(f"NOPERM User {user} has no permissions to access the keys of the '{index}' index")


# Every command that returns what it read from documents, with {} for the
# index (FT.CURSOR's id is filled in by the test).
READERS = {
    "search": ("FT.SEARCH", "{}", "hello"),
    "nocontent": ("FT.SEARCH", "{}", "hello", "NOCONTENT"),
    "aggregate": ("FT.AGGREGATE", "{}", "*", "LOAD", "2", "@__key", "@title"),
    "groupby": ("FT.AGGREGATE", "{}", "*", "GROUPBY", "1", "@tags"),
    "cursor": ("FT.AGGREGATE", "{}", "*", "WITHCURSOR", "COUNT", "1"),
    "profile": ("FT.PROFILE", "{}", "SEARCH", "QUERY", "hello"),
    "hybrid": ("FT.HYBRID", "{}", "SEARCH", "hello", "VSIM", "@v", "$b", "PARAMS", "2", "b", vec(0, 0)),
    "tagvals": ("FT.TAGVALS", "{}", "tags"),
    "spellcheck": ("FT.SPELLCHECK", "{}", "helo"),
    "info": ("FT.INFO", "{}"),
}

# (user, index, allowed to read). Each runs every command of READERS.
READ_CASES = [
    ("app", "app", True),
    ("app", "sec", False),
    ("app", "all", False),
    ("app", "both", False),
    ("app", "secalias", False),  # an alias is judged by its index
    ("app", "japp", False),      # JSON indexes alike
    ("reader", "app", True),
    ("writer", "app", False),
    ("sel", "app", True),
    ("sel", "sec", False),
    ("part", "app", False),      # the pattern covers only part of the prefix
    ("everyone", "all", True),
    ("everyone", "sec", True),
]


@pytest.fixture(scope="module")
def searched(tmp_path_factory):
    srv = start_server(tmp_path_factory.mktemp("search-acl"))
    try:
        with srv.connect() as admin:
            fill(admin)
            for user, rules in USERS.items():
                assert admin.call("ACL", "SETUSER", user, "on", ">pw", *rules.split()) == "OK"
        yield srv
    finally:
        stop_all([srv])


@pytest.mark.parametrize("user, index, allowed", READ_CASES)
def test_reading_an_index_needs_every_key_it_covers(searched, user, index, allowed):
    with searched.connect() as admin, login(searched, user) as c:
        for what, words in READERS.items():
            argv = [w.replace("{}", index) if isinstance(w, str) else w for w in words]
            want = admin.call(*argv)
            got = c.call(*argv)
            if allowed:
                # The same reply the default user gets (a cursor id and
                # the profile's timings aside).
                if what in ("cursor", "profile"):
                    assert unordered(got[0]) == unordered(want[0]), what
                else:
                    assert unordered(got) == unordered(want), what
                assert not isinstance(got, Error), (what, got)
            else:
                assert got == refusal(user, index), what
        # FT.EXPLAIN shows the query as the schema reads it, nothing of the
        # documents: it is not judged by the prefixes.
        assert not isinstance(c.call("FT.EXPLAIN", index, "hello"), Error)


def test_a_refusal_is_logged_as_a_key_refusal_naming_the_index(searched):
    with searched.connect() as admin, login(searched, "app") as c:
        assert admin.call("ACL", "LOG", "RESET") == "OK"
        assert c.call("FT.SEARCH", "sec", "*") == refusal("app", "sec")
        entry = admin.call("ACL", "LOG", "1")[0]
        fields = dict(zip(entry[::2], entry[1::2]))
        assert (fields[b"reason"], fields[b"object"], fields[b"username"]) == (b"key", b"sec", b"app")


def test_a_cursor_is_not_read_once_the_rights_are_gone(searched):
    with searched.connect() as admin, login(searched, "reader") as c:
        rows, cursor = c.call("FT.AGGREGATE", "app", "*", "LOAD", "1", "@title", "WITHCURSOR", "COUNT", "1")
        assert len(rows) == 2 and cursor != 0
        assert admin.call("ACL", "SETUSER", "reader", "resetkeys", "%R~other:*") == "OK"
        try:
            assert c.call("FT.CURSOR", "READ", "app", str(cursor)) == refusal("reader", "app")
        finally:
            assert admin.call("ACL", "SETUSER", "reader", "resetkeys", "%R~app:*") == "OK"


@pytest.mark.parametrize("user, index, allowed", [
    ("app", "sec", False),
    ("app", "all", False),
    ("reader", "app", False),  # DD writes
    ("writer", "app", True),
    ("app", "app", True),
])
def test_dropping_with_dd_needs_the_write_right_to_every_key(server, user, index, allowed):
    with server.connect() as admin:
        fill(admin)
        for name, rules in USERS.items():
            assert admin.call("ACL", "SETUSER", name, "on", ">pw", *rules.split()) == "OK"
        keys_before = sorted(admin.call("KEYS", "*"))
        with login(server, user) as c:
            got = c.call("FT.DROPINDEX", index, "DD")
        if allowed:
            assert got == "OK"
            assert not any(k.startswith(INDEXES[index][0].encode()) for k in admin.call("KEYS", "*"))
        else:
            assert got == refusal(user, index)
            # Nothing deleted, the index still there.
            assert sorted(admin.call("KEYS", "*")) == keys_before
            assert index.encode() in admin.call("FT._LIST")
            # Without DD nothing is deleted, and no key right is needed.
            with login(server, user) as c:
                assert c.call("FT.DROPINDEX", index) == "OK"
            assert sorted(admin.call("KEYS", "*")) == keys_before


def calls(node, command):
    for line in node.call("INFO", "commandstats").decode().split("\r\n"):
        if line.startswith(f"cmdstat_{command}:"):
            return int(line.split("calls=")[1].split(",")[0])
    return 0


def test_a_cluster_node_refuses_before_asking_the_other_masters(tmp_path):
    with cluster_rig.running(tmp_path, 2) as rig:
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        a, b = rig.nodes
        assert a.call("FT.CREATE", "sec", "ON", "HASH", "PREFIX", "1", "secret:", *SCHEMA) == "OK"
        for node in rig.nodes:
            assert node.call("FT._LIST") == [b"sec"]
        assert a.call("ACL", "SETUSER", "app", "on", ">pw", "~app:*", "+@all") == "OK"
        assert a.call("ACL", "SETUSER", "nokeys", "on", ">pw", "+@search") == "OK"
        before = {cmd: calls(b, cmd) for cmd in ("ft.search", "ft.info", "ft.create")}
        with a.connect() as c:
            assert c.call("AUTH", "app", "pw") == "OK"
            assert c.call("FT.SEARCH", "sec", "*") == refusal("app", "sec")
            assert c.call("FT.AGGREGATE", "sec", "*") == refusal("app", "sec")
            assert c.call("FT.INFO", "sec") == refusal("app", "sec")
        with a.connect() as c:
            assert c.call("AUTH", "nokeys", "pw") == "OK"
            # Every master would build the index for the caller: none does.
            assert c.call("FT.CREATE", "p", "ON", "HASH", "PREFIX", "1", "secret:", *SCHEMA) == refusal("nokeys", "p")
        assert before == {cmd: calls(b, cmd) for cmd in before}
        for node in rig.nodes:
            assert node.call("FT._LIST") == [b"sec"]
        # The default user's search does reach the other master.
        assert a.call("FT.SEARCH", "sec", "*", "NOCONTENT") == [0]
        assert calls(b, "ft.search") == before["ft.search"] + 1


# (key pattern, the index's prefix, the document under it, allowed). A
# pattern covers a prefix only when every key under the prefix matches it:
# "app:?" and "app:[0-9]" match the prefix "app:1" itself but not "app:12",
# and "app:*:pub" matches "app:1:pub" but not "app:1:pub:secret".
COVER_CASES = [
    ("~app:?", "app:1", "app:12", False),
    ("~app:[0-9]", "app:1", "app:12", False),
    ("~app:*:pub", "app:1:pub", "app:1:pub:secret", False),
    ("~app:1*", "app:1", "app:12", True),
]


@pytest.mark.parametrize("pattern, prefix, key, allowed", COVER_CASES)
def test_a_glob_that_matches_only_the_prefix_does_not_cover_it(server, pattern, prefix, key, allowed):
    with server.connect() as admin:
        assert admin.call("HSET", key, "title", "hello") == 1
        assert admin.call("FT.CREATE", "x", "ON", "HASH", "PREFIX", "1", prefix, "SCHEMA", "title", "TEXT") == "OK"
        assert admin.call("ACL", "SETUSER", "u", "on", ">pw", pattern, "+@all") == "OK"
        with login(server, "u") as c:
            found = c.call("FT.SEARCH", "x", "hello", "NOCONTENT")
            dropped = c.call("FT.DROPINDEX", "x", "DD")
        if allowed:
            assert found == [1, key.encode()]
            assert dropped == "OK"
            assert admin.call("EXISTS", key) == 0
        else:
            assert found == refusal("u", "x")
            assert dropped == refusal("u", "x")
            assert admin.call("EXISTS", key) == 1
            assert admin.call("FT._LIST") == [b"x"]


# ---- making and widening an index --------------------------------------------

# (user, the prefixes of the index it makes, allowed).
CREATE_CASES = [
    ("app", ("app:",), True),
    ("app", (), False),                   # an index without prefixes covers every key
    ("app", ("app",), False),             # "apple" is under the prefix, not in app:*
    ("app", ("app:", "secret:"), False),
    ("reader", ("app:",), True),          # reading them is what it takes
    ("writer", ("app:",), False),
    ("sel", ("app:",), True),
    ("part", ("app:",), False),
]


@pytest.mark.parametrize("user, prefixes, allowed", CREATE_CASES)
def test_making_an_index_needs_every_key_it_covers(server, user, prefixes, allowed):
    with server.connect() as admin:
        fill(admin)
        for name, rules in USERS.items():
            assert admin.call("ACL", "SETUSER", name, "on", ">pw", *rules.split()) == "OK"
        assert admin.call("ACL", "LOG", "RESET") == "OK"
        with login(server, user) as c:
            prefix_words = ("PREFIX", str(len(prefixes)), *prefixes) if prefixes else ()
            got = c.call("FT.CREATE", "mine", "ON", "HASH", *prefix_words, *SCHEMA)
        if allowed:
            assert got == "OK"
            info = dict(zip(*[iter(admin.call("FT.INFO", "mine"))] * 2))
            assert info[b"num_docs"] == 2
        else:
            assert got == refusal(user, "mine")
            assert b"mine" not in admin.call("FT._LIST")
            entry = admin.call("ACL", "LOG", "1")[0]
            fields = dict(zip(entry[::2], entry[1::2]))
            assert (fields[b"reason"], fields[b"object"]) == (b"key", b"mine")


# (user, the index it widens, allowed).
ALTER_CASES = [
    ("app", "app", True),
    ("app", "sec", False),
    ("app", "all", False),
    ("app", "secalias", False),  # an alias is judged by its index
    ("reader", "app", True),
    ("writer", "app", False),
]


@pytest.mark.parametrize("user, index, allowed", ALTER_CASES)
def test_widening_an_index_needs_every_key_it_covers(server, user, index, allowed):
    def attributes():
        info = dict(zip(*[iter(admin.call("FT.INFO", index))] * 2))
        return [a[1] for a in info[b"attributes"]]
    with server.connect() as admin:
        fill(admin)
        for name, rules in USERS.items():
            assert admin.call("ACL", "SETUSER", name, "on", ">pw", *rules.split()) == "OK"
        before = attributes()
        with login(server, user) as c:
            got = c.call("FT.ALTER", index, "SCHEMA", "ADD", "extra", "TEXT")
        if allowed:
            assert got == "OK"
            assert attributes() == before + [b"extra"]
        else:
            assert got == refusal(user, index)
            assert attributes() == before


# ---- cursors -------------------------------------------------------------------


def test_a_cursor_is_its_owners(searched):
    with searched.connect() as admin, login(searched, "reader") as mine, login(searched, "app") as other:
        rows, cursor = mine.call("FT.AGGREGATE", "app", "*", "LOAD", "1", "@title", "WITHCURSOR", "COUNT", "1")
        assert len(rows) == 2 and cursor != 0
        # Another user, though it may read the index, and the default user
        # find no such cursor.
        for c in (other, admin):
            assert c.call("FT.CURSOR", "READ", "app", str(cursor)) == Error("Cursor not found")
            assert c.call("FT.CURSOR", "DEL", "app", str(cursor)) == Error("Cursor does not exist")
        # Another connection of its user reads it, as a pool of them would.
        with login(searched, "reader") as again:
            rows, cursor = again.call("FT.CURSOR", "READ", "app", str(cursor))
        assert len(rows) == 2 and cursor == 0

        # A user refused the index's documents is refused the cursor of an
        # index over them, for DEL as for READ, and the owner keeps it.
        rows, cursor = admin.call("FT.AGGREGATE", "both", "*", "LOAD", "1", "@title", "WITHCURSOR", "COUNT", "1")
        assert cursor != 0
        assert other.call("FT.CURSOR", "DEL", "both", str(cursor)) == refusal("app", "both")
        assert other.call("FT.CURSOR", "READ", "both", str(cursor)) == refusal("app", "both")
        rows, again = admin.call("FT.CURSOR", "READ", "both", str(cursor))
        assert len(rows) == 2 and again == cursor
        assert admin.call("FT.CURSOR", "DEL", "both", str(cursor)) == "OK"


# ---- what an index tells a user its rights hide ------------------------------------

PROBE_SCHEMA = ("SCHEMA", "pw", "TEXT", "tag", "TAG", "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2",
                "DISTANCE_METRIC", "L2")
# Pairs of index options (a probe that meets what the rights hide, one that
# does not): a prefix under which a key exists and one under which none does;
# a word of the document as a stopword and one it lacks.
PROBES = {
    "prefix": (("PREFIX", "1", "secret:al", "STOPWORDS", "0"), ("PREFIX", "1", "secret:bob", "STOPWORDS", "0")),
    "stopword": (("PREFIX", "1", "secret:alice", "STOPWORDS", "1", "hunter2"),
                 ("PREFIX", "1", "secret:alice", "STOPWORDS", "1", "guess1")),
}
PROBE_USERS = {
    "app": "~app:* resetchannels +@all -@admin -@dangerous",
    "appsearch": "~app:* +@search",
    "nokeys": "+@search",
}
# Every command that can answer about the index p, in an order that changes
# nothing an earlier one answered.
ABOUT = [
    ("FT.INFO", "p"),
    ("FT.SEARCH", "p", "*"),
    ("FT.SEARCH", "p", "blue", "NOCONTENT"),
    ("FT.AGGREGATE", "p", "*"),
    ("FT.AGGREGATE", "p", "*", "WITHCURSOR", "COUNT", "1"),
    ("FT.PROFILE", "p", "SEARCH", "QUERY", "*"),
    ("FT.PROFILE", "p", "AGGREGATE", "QUERY", "*"),
    ("FT.HYBRID", "p", "SEARCH", "blue", "VSIM", "@v", "$b", "PARAMS", "2", "b", vec(0, 0)),
    ("FT.EXPLAIN", "p", "blue"),
    ("FT.EXPLAINCLI", "p", "blue"),
    ("FT.TAGVALS", "p", "tag"),
    ("FT.SPELLCHECK", "p", "hunter"),
    ("FT.SYNDUMP", "p"),
    ("FT.ALIASLIST", "p"),
    ("FT._LIST",),
    ("FT.CURSOR", "READ", "p", "1"),
    ("FT.CURSOR", "DEL", "p", "1"),
    ("FT.CURSOR", "GC", "p"),
    ("FT.DEBUG", "PAGE", "p", "ON"),
    ("FT.SYNUPDATE", "p", "g", "blue"),
    ("FT.ALIASADD", "pa", "p"),
    ("FT.INFO", "pa"),
    ("FT.ALIASDEL", "pa"),
    ("FT.ALTER", "p", "SCHEMA", "ADD", "extra", "TEXT"),
    ("FT.DROPINDEX", "p", "DD"),
]


@pytest.fixture(scope="module")
def probed(tmp_path_factory):
    srv = start_server(tmp_path_factory.mktemp("search-probes"))
    try:
        with srv.connect() as admin:
            assert admin.call("HSET", "secret:alice", "pw", "hunter2 blue", "tag", "t1", "v", vec(0, 0)) == 3
            for user, rules in PROBE_USERS.items():
                assert admin.call("ACL", "SETUSER", user, "on", ">pw", *rules.split()) == "OK"
        yield srv
    finally:
        stop_all([srv])


def told(admin, maker, c, options):
    """Everything `c` is told about the index p when `maker` makes it with
    `options`: the creation's reply, then each command of ABOUT's."""
    got = [maker.call("FT.CREATE", "p", "ON", "HASH", *options, *PROBE_SCHEMA)]
    try:
        got += [c.call(*command) for command in ABOUT]
    finally:
        admin.call("FT.DROPINDEX", "p")
    assert admin.call("EXISTS", "secret:alice") == 1
    return got


def figures(admin, options):
    """What FT.INFO counts of p made with `options`, for the default user."""
    assert admin.call("FT.CREATE", "p", "ON", "HASH", *options, *PROBE_SCHEMA) == "OK"
    try:
        info = dict(zip(*[iter(admin.call("FT.INFO", "p"))] * 2))
    finally:
        assert admin.call("FT.DROPINDEX", "p") == "OK"
    return info[b"num_docs"], info[b"num_terms"]


@pytest.mark.parametrize("maker", ["itself", "the default user"])
@pytest.mark.parametrize("user", list(PROBE_USERS))
@pytest.mark.parametrize("probe", list(PROBES))
def test_the_two_probes_of_a_pair_answer_alike(probed, probe, user, maker):
    meets, misses = PROBES[probe]
    with probed.connect() as admin, login(probed, user) as c:
        # The default user, who may read secret:alice, is told it apart.
        assert figures(admin, meets) != figures(admin, misses)
        creator = c if maker == "itself" else admin
        first = told(admin, creator, c, meets)
        assert first == told(admin, creator, c, misses)
        if maker == "itself":
            # The index is not made for it at all.
            assert first[0] == refusal(user, "p")
