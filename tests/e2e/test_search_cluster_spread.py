"""A schema command a cluster spreads runs on the other masters only as far
as the asked master judged it for its caller. FT.DROPINDEX ... DD carries
the reach of the index judged there and nothing else: a master that lacks
the index, or refuses the caller, asks the others nothing, whatever the
name holds; another master whose index of the name covers other keys
refuses, and the caller is told. A master that lacks an index is handed its
definition only on the behalf of a caller who may read what it covers, and
a client named like a master's own connections gains nothing by it."""
import os
import re

import pytest

import cluster_rig
import holds
from conftest import eventually, scaled
from node_proof import as_node
from resp_client import Error

SCHEMA = ("SCHEMA", "title", "TEXT")
USERS = {
    # May read and write app:* only.
    "app": ("~app:*", "+@all", "-@admin", "-@dangerous"),
    # No key pattern at all.
    "nokeys": ("+ft.dropindex", "+ft.aliasadd"),
}
# The connection name of a master spreading a schema command: what it runs
# on a connection that proved it is another master's changes its own node
# alone.
SPREADING = "velmor-cluster-ddl"
SECRET = "spread"
# Words a refusal or a not-found error may hold, by the name the client gave.
PHRASES = ["x already exists", "Already Exists", "my unknown index", "x does not exist", "x no such index",
           "SEARCH_INDEX_NOT_FOUND x"]


@pytest.fixture(scope="module")
def masters(tmp_path_factory):
    with cluster_rig.running(tmp_path_factory.mktemp("spread"), 2, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        for node in rig.nodes:
            for user, rules in USERS.items():
                assert node.call("ACL", "SETUSER", user, "on", ">pw", *rules) == "OK"
        yield rig.nodes


@pytest.fixture
def cluster(masters):
    yield masters
    for node in masters:
        assert node.call("FLUSHALL") == "OK"
        assert node.call("FT._LIST") == []


def create(node, name, prefix):
    assert node.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", prefix, *SCHEMA) == "OK"


def alone(node, other):
    """The default user on a connection that proved it is `other`'s, named
    as a spreading master's: what it runs changes `node` only."""
    return as_node(node, other.id, SECRET, SPREADING)


def login(node, user):
    c = node.connect()
    assert c.call("AUTH", user, "pw") == "OK"
    return c


def put_on(node, prefix, count=3):
    """Hashes under `prefix` in slots the node serves; their keys."""
    keys = []
    with node.connect() as c:
        for i in range(1000):
            if len(keys) == count:
                return keys
            if c.call("HSET", f"{prefix}{i}", "title", "hello") == 1:
                keys.append(f"{prefix}{i}")
    raise AssertionError(f"no {count} keys under {prefix} are served by {node.port}")


def existing(node, keys):
    with node.connect() as c:
        return [k for k in keys if c.call("EXISTS", k) == 1]


# ---- how the asked master's view differs from the other's ----------------
# Each sets a and b up and gives (the name the DD uses, the master where an
# admin's DD of it is judged on the same definition as the other's, or None
# when the masters' indexes of the name cover different keys).


def lacks_the_index(a, b):
    create(a, "sec", "secret:")
    with alone(a, b) as c:
        assert c.call("FT.DROPINDEX", "sec") == "OK"
    return "sec", b


def alias_named(phrase):
    def view(a, b):
        create(a, "sec", "secret:")
        assert a.call("FT.ALIASADD", phrase, "sec") == "OK"
        return phrase, a
    return view


def index_named(phrase):
    def view(a, b):
        create(a, phrase, "secret:")
        return phrase, a
    return view


def made_again_on_b_alone(a, b):
    create(a, "x does not exist", "app:")
    with alone(b, a) as c:
        assert c.call("FT.DROPINDEX", "x does not exist") == "OK"
        create(c, "x does not exist", "secret:")
    return "x does not exist", None


def alias_repointed_on_b_alone(a, b):
    create(a, "apps", "app:")
    create(a, "sec", "secret:")
    assert a.call("FT.ALIASADD", "my unknown index", "apps") == "OK"
    with alone(b, a) as c:
        assert c.call("FT.ALIASUPDATE", "my unknown index", "sec") == "OK"
    return "my unknown index", None


VIEWS = {
    "a lacks the index": lacks_the_index,
    **{f"alias {p!r}": alias_named(p) for p in PHRASES},
    **{f"index {p!r}": index_named(p) for p in PHRASES},
    "made again on b alone": made_again_on_b_alone,
}


@pytest.mark.parametrize("user", list(USERS))
@pytest.mark.parametrize("view", list(VIEWS))
def test_a_dd_deletes_on_another_master_only_what_the_asked_master_judged(cluster, view, user):
    a, b = cluster
    name, admins_master = VIEWS[view](a, b)
    b_docs = put_on(b, "secret:") + put_on(b, "app:")
    b_indexes = b.call("FT._LIST")

    with login(a, user) as c:
        got = c.call("FT.DROPINDEX", name, "DD")
    # Refused, not found, or b's refusal named: never taken for done.
    assert isinstance(got, Error), got
    assert existing(b, b_docs) == b_docs, got
    assert b.call("FT._LIST") == b_indexes, got

    # An admin's DD on a master that has the index deletes on every master,
    # unless the other's index of the name covers other keys.
    if admins_master:
        assert admins_master.call("FT.DROPINDEX", name, "DD") == "OK"
        assert existing(b, b_docs) == [k for k in b_docs if k.startswith("app:")]
        assert b.call("FT._LIST") == [] and a.call("FT._LIST") == []
    else:
        # b refuses it (or a has no index of the name left to judge).
        assert isinstance(a.call("FT.DROPINDEX", name, "DD"), Error)
        assert existing(b, b_docs) == b_docs


def test_a_dd_through_an_alias_drops_on_b_the_index_it_stood_for_on_a(cluster):
    a, b = cluster
    name, _ = alias_repointed_on_b_alone(a, b)
    b_docs = put_on(b, "secret:") + put_on(b, "app:")
    # a judged and dropped the index over app:; b drops that one too, never
    # the one over secret: the alias stands for there.
    with login(a, "app") as c:
        assert c.call("FT.DROPINDEX", name, "DD") == "OK"
    assert existing(b, b_docs) == [k for k in b_docs if k.startswith("secret:")]
    assert a.call("FT._LIST") == [b"sec"] and b.call("FT._LIST") == [b"sec"]


# ---- a seam: the other master's index changes after the judgement ----------

POINT = "index-docs-judged"


@pytest.fixture(scope="module")
def held_masters(tmp_path_factory):
    """Two masters; a's FT commands stop between their judgement and their
    run until the test lets them go."""
    with cluster_rig.running(tmp_path_factory.mktemp("spread-held"), 0,
                             extra_args=["--cluster-bus-secret", SECRET]) as rig:
        a = rig.add_node(("--threads", "4"), env=dict(os.environ, VELMOR_TEST_FAILPOINTS=POINT))
        b = rig.add_node()
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        for node in rig.nodes:
            assert node.call("ACL", "SETUSER", "app", "on", ">pw", *USERS["app"]) == "OK"
        try:
            yield a, b
        finally:
            holds.release(a.server.dir, POINT)


def made_again_over_secret(c, name):
    assert c.call("FT.DROPINDEX", name) == "OK"
    create(c, name, "secret:")


def an_alias_to_an_index_over_secret(c, name):
    assert c.call("FT.DROPINDEX", name) == "OK"
    assert c.call("FT.ALIASADD", name, "sec") == "OK"


@pytest.mark.parametrize("name", ["x", "x does not exist"])
@pytest.mark.parametrize("change", [made_again_over_secret, an_alias_to_an_index_over_secret])
def test_a_master_whose_index_changed_before_the_spread_arrived_refuses(held_masters, change, name):
    a, b = held_masters
    try:
        create(a, name, "app:")
        create(a, "sec", "secret:")
        a_docs = put_on(a, "app:")
        b_docs = put_on(b, "app:") + put_on(b, "secret:")
        with login(a, "app") as c:
            c.send("FT.DROPINDEX", name, "DD")
            eventually(lambda: holds.held(a.server.dir, POINT), "a judged the DD")
            with alone(b, a) as peer:
                change(peer, name)
            b_indexes = b.call("FT._LIST")
            assert holds.release(a.server.dir, POINT) == 1
            got = c.read()
        # a deleted what it judged; b refused, and the caller is told.
        assert existing(a, a_docs) == []
        assert isinstance(got, Error) and "covers other keys on this master" in str(got), got
        assert existing(b, b_docs) == b_docs
        assert b.call("FT._LIST") == b_indexes
    finally:
        for node in held_masters:
            assert node.call("FLUSHALL") == "OK"


# ---- the definition handed to a master that lacks the index ------------------


def test_a_master_is_handed_a_definition_only_for_a_caller_who_may_read_it(cluster):
    a, b = cluster
    with alone(a, b) as c:
        create(c, "sec", "secret:")
    put_on(b, "secret:")
    assert b.call("FT._LIST") == []
    # FT.INFO counts the documents a caller without a right to secret:* may
    # not read: it is refused, and b is not made to hold an index over them.
    with login(a, "app") as c:
        got = c.call("FT.INFO", "sec")
    assert isinstance(got, Error) and str(got).startswith("NOPERM"), got
    assert b.call("FT._LIST") == []
    # For one who may read them, b is given the index and answers.
    assert not isinstance(a.call("FT.INFO", "sec"), Error)
    assert b.call("FT._LIST") == [b"sec"]


# ---- names of the masters' own connections ------------------------------------


def sniffed_reach(a, b, name):
    """The reach of `name` as a tells b in a search (b's MONITOR shows the
    marks a sends before the command)."""
    with b.connect(timeout=scaled(10)) as monitor:
        assert monitor.call("MONITOR") == "OK"
        assert a.call("FT.SEARCH", name, "*", "NOCONTENT")[0] >= 0
        while True:
            found = re.search(rb'"PEERMARKS" "REACH" "([0-9a-f]+)"', monitor.read().encode())
            if found:
                return found.group(1).decode()


def test_a_client_named_like_a_masters_connection_gains_nothing(cluster):
    a, b = cluster
    create(a, "sec", "secret:")
    b_docs = put_on(b, "secret:")
    reach = sniffed_reach(a, b, "sec")
    # A master's reach, as marks the client sets itself or as words of its
    # own (the form an older master sent).
    tries = [(("CLUSTER", "PEERMARKS", "REACH", reach), ("FT.DROPINDEX", "sec", "DD")),
             ((), ("FT.DROPINDEX", "sec", "DD", "__velmor_reach", reach))]
    for client_name in ("velmor-cluster-search", SPREADING):
        for marks, words in tries:
            with login(a, "app") as c:
                assert c.call("CLIENT", "SETNAME", client_name) == "OK"
                if marks:
                    # Refused: its name makes the connection no master's.
                    assert isinstance(c.call(*marks), Error), (client_name, marks)
                # Judged by its own rights on a, the marks of a master or not.
                assert isinstance(c.call(*words), Error), (client_name, words)
    with alone(a, b) as c:
        assert c.call("FT.DROPINDEX", "sec") == "OK"
    for client_name in ("velmor-cluster-search", SPREADING):
        for marks, words in tries + [((), ("FT.DROPINDEX", "sec", "DD"))]:
            with login(a, "app") as c:
                assert c.call("CLIENT", "SETNAME", client_name) == "OK"
                if marks:
                    assert isinstance(c.call(*marks), Error), (client_name, marks)
                # a has nothing to judge: nothing reaches b, whatever reach
                # the client names.
                assert c.call(*words) != "OK", (client_name, words)
                assert existing(b, b_docs) == b_docs, (client_name, words)
                assert b.call("FT._LIST") == [b"sec"], (client_name, words)
