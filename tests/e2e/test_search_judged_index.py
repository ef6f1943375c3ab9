"""A search command reads, FT.ALTER widens, and FT.DROPINDEX ... DD deletes,
the documents of the very index whose prefixes the user's key rights were
judged on: a name
read another way (bytes that are not UTF-8, an alias), a name that comes to
mean another index while the command is held between its judgement and its
run, a cursor of an earlier index of the same name, and another master whose
index of that name covers other keys never lead a restricted user to
documents it may not read or delete."""
import os

import pytest

import cluster_rig
import holds
from conftest import a_free_worker, eventually, start_server, stop_all
from node_proof import as_node
from resp_client import Error
from search_fixture import vec

POINT = "index-docs-judged"
SCHEMA = ("SCHEMA", "title", "TEXT", "tags", "TAG", "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2",
          "DISTANCE_METRIC", "L2")
# The restricted user may read and write app:* only.
APP_USER = ("ACL", "SETUSER", "app", "on", ">pw", "~app:*", "+@all", "-@admin", "-@dangerous")
APP_DOCS = {"app:1": "hello app", "app:2": "hello again"}
SECRET_DOCS = {"secret:1": "hello topsecret", "secret:2": "hello topsecret again"}


def create(c, name, prefix):
    assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", prefix, *SCHEMA) == "OK"


def fill_docs(c):
    for key, title in APP_DOCS.items():
        assert c.call("HSET", key, "title", title, "tags", "apptag", "v", vec(0, 0)) == 3
    for key, title in SECRET_DOCS.items():
        assert c.call("HSET", key, "title", title, "tags", "sectag", "v", vec(0, 1)) == 3


def login(server):
    c = server.connect()
    assert c.call("AUTH", "app", "pw") == "OK"
    return c


def flat(reply):
    """Every byte string and text of a reply, joined."""
    if isinstance(reply, (list, tuple)):
        return b"|".join(flat(e) for e in reply)
    if isinstance(reply, dict):
        return b"|".join(flat(k) + b"=" + flat(v) for k, v in reply.items())
    if isinstance(reply, bytes):
        return reply
    return str(reply).encode()


def leaks(reply):
    """Whether a reply shows anything of a secret:* document."""
    return any(w in flat(reply) for w in (b"secret:", b"topsecret", b"sectag"))


def indexed(c, name, docs):
    eventually(lambda: dict(zip(*[iter(c.call("FT.INFO", name))] * 2)).get(b"num_docs") == docs,
               f"{name} indexed its {docs} documents")


# Every command that returns what it read from documents, or counts them,
# with {} for the index name.
READERS = {
    "info": ("FT.INFO", "{}"),
    "search": ("FT.SEARCH", "{}", "hello"),
    "aggregate": ("FT.AGGREGATE", "{}", "*", "LOAD", "2", "@__key", "@title"),
    "profile": ("FT.PROFILE", "{}", "SEARCH", "QUERY", "hello"),
    "profile aggregate": ("FT.PROFILE", "{}", "AGGREGATE", "QUERY", "*", "LOAD", "1", "@title"),
    "hybrid": ("FT.HYBRID", "{}", "SEARCH", "hello", "VSIM", "@v", "$b", "PARAMS", "2", "b", vec(0, 1)),
    "tagvals": ("FT.TAGVALS", "{}", "tags"),
    "spellcheck": ("FT.SPELLCHECK", "{}", "topsecre"),
}


def words(command, name):
    return [name if w == "{}" else w for w in command]


# ---- one reading of a name ----------------------------------------------------

# Names of indexes over secret:*, and names a restricted user gives that
# every command must read as one of them or as none: never as a name whose
# index was not judged.
SECRET_INDEXES = ["", "\ufffd"]
GIVEN_NAMES = [b"\xff", b"\xc0", b"\xff\xfe", b"", "\ufffd".encode(), b"al", b"\xed\xa0\x80"]


@pytest.fixture(scope="module")
def named(tmp_path_factory):
    srv = start_server(tmp_path_factory.mktemp("judged-names"))
    try:
        with srv.connect() as admin:
            fill_docs(admin)
            for name in SECRET_INDEXES:
                create(admin, name, "secret:")
                indexed(admin, name, len(SECRET_DOCS))
            assert admin.call("FT.ALIASADD", "al", "") == "OK"
            assert admin.call(*APP_USER) == "OK"
        yield srv
    finally:
        stop_all([srv])


@pytest.mark.parametrize("given", GIVEN_NAMES, ids=repr)
def test_every_reading_of_a_name_is_judged(named, given):
    with named.connect() as admin, login(named) as c:
        for what, command in READERS.items():
            got = c.call(*words(command, given))
            assert isinstance(got, Error), (what, got)
            assert not leaks(got), (what, got)
        # A cursor the default user opened on an index over secret:*.
        rows, cursor = admin.call("FT.AGGREGATE", "", "*", "LOAD", "1", "@title", "WITHCURSOR", "COUNT", "1")
        assert cursor != 0
        got = c.call("FT.CURSOR", "READ", given, str(cursor))
        assert isinstance(got, Error) and not leaks(got), got
        assert admin.call("FT.CURSOR", "DEL", "", str(cursor)) == "OK"
        # Nothing is deleted through any reading of the name.
        assert isinstance(c.call("FT.DROPINDEX", given, "DD"), Error)
        assert all(admin.call("EXISTS", key) == 1 for key in SECRET_DOCS)


# ---- a name changed between the judgement and the run -----------------------------


@pytest.fixture
def held_server(tmp_path):
    """A server whose FT commands stop between their judgement and their run
    until the test lets them go (workers enough for the test's other
    connections)."""
    env = dict(os.environ, VELMOR_TEST_FAILPOINTS=POINT)
    srv = start_server(tmp_path, ("--threads", "4"), env=env)
    try:
        yield srv
    finally:
        holds.release(srv.dir, POINT)
        stop_all([srv])


def hold(srv, c, *command):
    """Sends the command on `c` and waits until it is held between its
    judgement and its run."""
    c.send(*command)
    eventually(lambda: holds.held(srv.dir, POINT), "the command reached its judgement")


def let_go(srv, c):
    assert holds.release(srv.dir, POINT) == 1
    return c.read()


def repoint_alias(admin):
    assert admin.call("FT.ALIASUPDATE", "al", "sec") == "OK"


def drop_and_make_again(admin):
    # FT.CREATE fills the index before it replies; FT.INFO, which counts
    # the documents, would stop at the pause point too.
    assert admin.call("FT.DROPINDEX", "x") == "OK"
    create(admin, "x", "secret:")


# (what the command names, what changes while it is held)
CHANGES = {
    "alias repointed": ("al", repoint_alias),
    "dropped and made again": ("x", drop_and_make_again),
}


def judged_setup(admin):
    fill_docs(admin)
    create(admin, "x", "app:")
    create(admin, "apps", "app:")
    create(admin, "sec", "secret:")
    assert admin.call("FT.ALIASADD", "al", "apps") == "OK"
    assert admin.call(*APP_USER) == "OK"


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("what", list(READERS))
def test_a_command_reads_the_index_it_was_judged_on(held_server, what, change):
    name, make_change = CHANGES[change]
    with held_server.connect() as admin:
        judged_setup(admin)
    with login(held_server) as c:
        hold(held_server, c, *words(READERS[what], name))
        with a_free_worker(held_server) as admin:
            make_change(admin)
        got = let_go(held_server, c)
    assert not leaks(got), got
    assert not isinstance(got, Error), got
    if what in ("search", "aggregate", "hybrid"):
        assert b"app:1" in flat(got), got


@pytest.mark.parametrize("change", list(CHANGES))
def test_dd_deletes_only_the_documents_of_the_index_it_was_judged_on(held_server, change):
    name, make_change = CHANGES[change]
    with held_server.connect() as admin:
        judged_setup(admin)
    with login(held_server) as c:
        hold(held_server, c, "FT.DROPINDEX", name, "DD")
        with a_free_worker(held_server) as admin:
            make_change(admin)
        assert let_go(held_server, c) == "OK"
    with held_server.connect() as admin, holds.releasing(held_server.dir, POINT):
        # The judged index's documents went; the index over secret:* that the
        # name stands for now is neither emptied nor dropped.
        assert [admin.call("EXISTS", key) for key in APP_DOCS] == [0] * len(APP_DOCS)
        assert [admin.call("EXISTS", key) for key in SECRET_DOCS] == [1] * len(SECRET_DOCS)
        indexed(admin, name, len(SECRET_DOCS))


@pytest.mark.parametrize("change", list(CHANGES))
def test_alter_widens_only_the_index_it_was_judged_on(held_server, change):
    name, make_change = CHANGES[change]
    with held_server.connect() as admin:
        judged_setup(admin)
    with login(held_server) as c:
        hold(held_server, c, "FT.ALTER", name, "SCHEMA", "ADD", "extra", "TEXT")
        with a_free_worker(held_server) as admin:
            make_change(admin)
        got = let_go(held_server, c)
    with held_server.connect() as admin, holds.releasing(held_server.dir, POINT):
        def fields(index):
            info = dict(zip(*[iter(admin.call("FT.INFO", index))] * 2))
            return [a[1] for a in info[b"attributes"]]
        # The index over secret:* the name stands for now is not widened.
        assert b"extra" not in fields(name)
        assert b"extra" not in fields("sec")
        if change == "alias repointed":
            # The judged index still is, and is the one widened.
            assert got == "OK"
            assert b"extra" in fields("apps")
        else:
            assert got == Error(f"SEARCH_INDEX_NOT_FOUND Index not found: {name}")


# ---- cursors --------------------------------------------------------------------------


def test_a_cursor_of_an_earlier_index_of_the_name_is_not_found(server):
    with server.connect() as admin:
        fill_docs(admin)
        create(admin, "x", "secret:")
        indexed(admin, "x", len(SECRET_DOCS))
        assert admin.call(*APP_USER) == "OK"
    with server.connect() as admin, login(server) as c:
        rows, cursor = admin.call("FT.AGGREGATE", "x", "*", "LOAD", "1", "@title", "WITHCURSOR", "COUNT", "1")
        assert cursor != 0
        # The restricted user makes the name its own: dropping without DD and
        # creating need no key rights.
        assert c.call("FT.DROPINDEX", "x") == "OK"
        create(c, "x", "app:")
        got = c.call("FT.CURSOR", "READ", "x", str(cursor))
        assert got == Error("Cursor not found"), got
        assert c.call("FT.CURSOR", "DEL", "x", str(cursor)) == Error("Cursor does not exist")


# ---- another master's index of the name ---------------------------------------------


def put_on(node, prefix, *fields):
    """Writes a hash under `prefix` whose slot the node serves; its key."""
    for i in range(1000):
        key = f"{prefix}{i}"
        if node.call("HSET", key, *fields) == len(fields) // 2:
            return key
    raise AssertionError(f"no key under {prefix} is served by the node")


def test_a_master_whose_index_covers_other_keys_refuses(tmp_path):
    with cluster_rig.running(tmp_path, 2, extra_args=["--cluster-bus-secret", "judged"]) as rig:
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        a, b = rig.nodes
        assert a.call("FT.CREATE", "x", "ON", "HASH", "PREFIX", "1", "app:", *SCHEMA) == "OK"
        for node in rig.nodes:
            assert node.call("FT._LIST") == [b"x"]
        put_on(b, "app:", "title", "hello app", "tags", "apptag", "v", vec(0, 0))
        secret_key = put_on(b, "secret:", "title", "hello topsecret", "tags", "sectag", "v", vec(0, 1))
        # Only b's x comes to cover secret:* (a connection that proved it is
        # a's, named as a spreading master's, changes b alone).
        with as_node(b, a.id, "judged", "velmor-cluster-ddl") as peer:
            assert peer.call("FT.DROPINDEX", "x") == "OK"
            assert peer.call("FT.CREATE", "x", "ON", "HASH", "PREFIX", "1", "secret:", *SCHEMA) == "OK"
        assert a.call(*APP_USER) == "OK"
        with a.connect() as c:
            assert c.call("AUTH", "app", "pw") == "OK"
            for command in (("FT.SEARCH", "x", "hello"), ("FT.AGGREGATE", "x", "*", "LOAD", "1", "@title"),
                            ("FT.TAGVALS", "x", "tags")):
                got = c.call(*command)
                assert isinstance(got, Error) and "covers other keys" in str(got), (command, got)
                assert not leaks(got), (command, got)
            # DD deletes a's share of the judged documents, and b refuses.
            got = c.call("FT.DROPINDEX", "x", "DD")
            assert isinstance(got, Error) and "covers other keys" in str(got), got
        assert b.call("EXISTS", secret_key) == 1
        assert b.call("FT._LIST") == [b"x"]
