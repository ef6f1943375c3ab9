"""Every master ends with the same search schema after a schema command, or
the caller is told which master differs. The words a client writes reach the
other masters as they are, the spread's own marks among them; a cluster
refuses schema commands inside MULTI; a repeat brings an ALTER to a master
that missed it; a master that is down, marked failed or too slow to answer is
named; and two masters given clashing changes at once do not both answer OK
while they differ. A master that joins by slot import afterwards, met anew or
a master without slots all along, ends with the same schema too and searches
as the others."""
import contextlib
import os
import random
import re

import pytest

import cluster_rig
import holds
from cluster_client import ClusterClient
from conftest import eventually, scaled
from resp_client import Error
from node_proof import as_node
from search_schema import assert_same_schema, info_here, own_schema

SPREADING = "velmor-cluster-ddl"
# The words of the spread's marks and of the answers it reads, as a client
# may write them anywhere among its own; the reach of a real index joins them.
MARK_WORDS = ["__velmor_reach", "__velmor_timeout_flag", "__velmor_scores_matter", "CLUSTER", "PEERMARKS", "REACH",
              "TIMEOUT-FLAG", "SCORES-MATTER", "SCHEMACHECK", "ALREADY IN PLACE", "CHANGED", SPREADING,
              "velmor-cluster-search", "1", "0"]
DICTS = ["d", "__velmor_reach"]


# The bus secret of the clusters whose masters the tests change one by one.
SECRET = "agree"


def alone(node, other):
    """A connection that proved it is `other`'s, named as a spreading
    master's: what it runs changes `node` only."""
    return as_node(node, other.id, SECRET, SPREADING)


def pairs(flat):
    return dict(zip(flat[::2], flat[1::2]))


def schema_of(node):
    """This node's own schema: its indexes (definition, fields, synonyms,
    aliases) and dictionaries."""
    return own_schema(node, DICTS)


def alike(masters):
    schemas = [schema_of(m) for m in masters]
    return all(s == schemas[0] for s in schemas[1:]), schemas


def told(reply):
    """The caller was told which masters did not take the change, or where
    it no longer holds."""
    return isinstance(reply, Error) and ("was applied on this node" in str(reply) or
                                         "was applied on every master" in str(reply))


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


def cluster_of(rig, count):
    for _ in range(count):
        rig.add_node()
    rig.meet_all()
    rig.assign_slots(rig.nodes)
    rig.wait_ok()
    return rig.nodes


@pytest.fixture(scope="module")
def two(tmp_path_factory):
    with cluster_rig.running(tmp_path_factory.mktemp("agree"), 0, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        yield cluster_of(rig, 2)


@pytest.fixture
def masters(two):
    yield two
    for node in two:
        assert node.call("FLUSHALL") == "OK"


# ---- the client's words reach the other masters as they are ------------------

def test_a_clients_words_are_never_taken_for_the_spreads_marks(masters):
    a, b = masters
    assert a.call("FT.CREATE", "probe", "ON", "HASH", "PREFIX", "1", "p:", "SCHEMA", "t", "TEXT") == "OK"
    reach = sniffed_reach(a, b, "probe")
    commands = [
        ("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "title", "TEXT", "__velmor_reach",
         "TEXT"),
        ("FT.DICTADD", "d", "alpha", "__velmor_reach", "beta"),
        ("FT.DICTADD", "d", "gamma", "__velmor_reach", reach),
        ("FT.DICTADD", "d", "CLUSTER", "PEERMARKS", "REACH", reach),
        ("FT.SYNUPDATE", "idx", "g", "hello", "__velmor_reach", "hi"),
        ("FT.SYNUPDATE", "idx", "__velmor_reach", "hello", "__velmor_reach", reach),
        ("FT.ALTER", "idx", "SCHEMA", "ADD", "SCHEMACHECK", "TAG", "__velmor_reach:", "TEXT"),
        ("FT.ALIASADD", "__velmor_reach", "idx"),
        ("FT.DICTDEL", "d", "alpha", "__velmor_reach", reach),
        ("FT.DROPINDEX", "probe", "DD"),
    ]
    for words in commands:
        got = a.call(*words)
        assert not isinstance(got, Error), (words, got)
        same, schemas = alike(masters)
        assert same, (words, schemas)
    assert schema_of(b)["indexes"][b"idx"]["aliases"] == [b"__velmor_reach"]


def test_a_searchs_parameters_named_like_the_marks_are_the_clients(masters):
    a, b = masters
    assert a.call("FT.CREATE", "n", "ON", "HASH", "PREFIX", "1", "n:", "SCHEMA", "v", "NUMERIC") == "OK"
    with ClusterClient("127.0.0.1", a.port) as c:
        for i in range(1, 21):
            assert c.call("HSET", f"n:{i}", "v", str(i)) == 1
    with b.connect() as c:
        assert c.call("DBSIZE") not in (0, 20)  # the documents lie on both masters
    for name in ("__velmor_timeout_flag", "__velmor_scores_matter", "__velmor_reach"):
        for node in masters:
            got = node.call("FT.SEARCH", "n", f"@v:[${name} +inf]", "PARAMS", "2", name, "15", "NOCONTENT")
            assert isinstance(got, list) and got[0] == 6, (name, node.port, got)
            rows = node.call("FT.AGGREGATE", "n", f"@v:[${name} +inf]", "PARAMS", "2", name, "15")
            assert isinstance(rows, list) and rows[0] == 6, (name, node.port, rows)


# ---- inside MULTI ---------------------------------------------------------------

MULTI_CASES = [
    ("FT.CREATE", "y", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT"),
    ("FT.DICTADD", "d", "w"),
    ("FT.DROPINDEX", "x", "DD"),
    ("FT.DROPINDEX", "x"),
    ("FT.ALTER", "x", "SCHEMA", "ADD", "f2", "TEXT"),
    ("FT.ALIASADD", "al", "x"),
    ("FT.ALIASUPDATE", "al", "x"),
    ("FT.ALIASDEL", "al"),
    ("FT.DICTDEL", "d", "v"),
    ("FT.SYNUPDATE", "x", "g", "hello"),
]


@pytest.mark.parametrize("words", MULTI_CASES, ids=lambda w: " ".join(w[:2]))
def test_a_cluster_refuses_schema_commands_inside_multi(masters, words):
    a, b = masters
    assert a.call("FT.CREATE", "x", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT") == "OK"
    assert a.call("FT.DICTADD", "d", "v") == 1
    with ClusterClient("127.0.0.1", a.port) as c:
        for i in range(6):
            c.call("HSET", f"app:{i}", "t", "hello")
    before = [schema_of(m) for m in masters]
    keys = [m.call("DBSIZE") for m in masters]
    with a.connect() as c:
        assert c.call("MULTI") == "OK"
        queued = c.call(*words)
        assert isinstance(queued, Error) and "not allowed inside MULTI in cluster mode" in str(queued), queued
        got = c.call("EXEC")
    assert isinstance(got, Error) and str(got).startswith("EXECABORT"), got
    # No master changed.
    assert [schema_of(m) for m in masters] == before
    assert [m.call("DBSIZE") for m in masters] == keys


# ---- a repeat brings a change to the master that missed it -------------------------

def test_an_alter_repeated_after_it_failed_elsewhere_reaches_that_master(masters):
    a, b = masters
    create = ("FT.CREATE", "i1", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT")
    assert a.call(*create) == "OK"
    with alone(b, a) as c:
        assert c.call("FT.DROPINDEX", "i1") == "OK"
    got = a.call("FT.ALTER", "i1", "SCHEMA", "ADD", "f2", "TEXT")
    assert told(got) and "SEARCH_INDEX_NOT_FOUND" in str(got), got
    with alone(b, a) as c:
        assert c.call(*create) == "OK"
    # Already so here: in place, and carried to b all the same.
    got = a.call("FT.ALTER", "i1", "SCHEMA", "ADD", "f2", "TEXT")
    assert got == Error("Duplicate field in schema - f2"), got
    same, schemas = alike(masters)
    assert same, schemas
    # A field of the name but of another type is no repeat.
    assert a.call("FT.ALTER", "i1", "SCHEMA", "ADD", "f2", "TAG") == Error("Duplicate field in schema - f2")


# ---- masters down, failed or slow ------------------------------------------------

NODE_TIMEOUT = 1500


def test_a_master_marked_failed_is_named_when_it_misses_a_drop(tmp_path):
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT) as rig:
        a, b, c = cluster_of(rig, 3)
        assert a.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT") == "OK"
        assert all(n.call("FT._LIST") == [b"idx"] for n in (b, c))
        c.server.kill()
        eventually(lambda: any("fail" in line.split()[2].split(",") for line in a.nodes() if line.startswith(c.id)),
                   "a marks the killed master failed", wait=30.0)
        got = a.call("FT.DROPINDEX", "idx")
        assert told(got) and f"not on 1 of the other 2 master(s): 127.0.0.1:{c.port} (" in str(got), got
        assert b.call("FT._LIST") == [] and a.call("FT._LIST") == []


SLOW = "running-ft.dropindex"


def test_a_drop_a_master_took_without_answering_in_time_is_told_as_unknown(tmp_path):
    with cluster_rig.running(tmp_path, 0) as rig:
        a = rig.add_node()
        b = rig.add_node(env=dict(os.environ, VELMOR_TEST_FAILPOINTS=SLOW))
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        try:
            assert a.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "t", "TEXT") == "OK"
            with a.connect() as c:
                c.send("FT.DROPINDEX", "idx")
                eventually(lambda: holds.held(b.server.dir, SLOW), "b holds the drop before running it")
                # a gives up waiting for b's answer (its read limit).
                got = c.read()
            assert told(got) and f"whether it was applied on 1 of the other 1 master(s) is unknown, and they may " \
                f"still apply it: 127.0.0.1:{b.port} (read timed out)" in str(got), got
            assert b.call("FT._LIST") == [b"idx"]
            assert holds.release(b.server.dir, SLOW) == 1
            # b runs it once let go, as the caller was warned it might.
            eventually(lambda: b.call("FT._LIST") == [], "b drops the index")
            with holds.releasing(b.server.dir, SLOW):
                assert a.call("FT.DROPINDEX", "idx") == Error("SEARCH_INDEX_NOT_FOUND Index not found: idx")
        finally:
            holds.release(b.server.dir, SLOW)


# ---- clashing changes at once ----------------------------------------------------

CLASHES = {
    "an alias repointed both ways": (("FT.ALIASUPDATE", "al", "i1"), ("FT.ALIASUPDATE", "al", "i2")),
    "an index made over other keys": (("FT.CREATE", "z", "ON", "HASH", "PREFIX", "1", "a:", "SCHEMA", "t", "TEXT"),
                                      ("FT.CREATE", "z", "ON", "HASH", "PREFIX", "1", "b:", "SCHEMA", "t", "TEXT")),
    "a term added and removed": (("FT.DICTADD", "d", "w"), ("FT.DICTDEL", "d", "w")),
    "an alias removed and repointed": (("FT.ALIASDEL", "al"), ("FT.ALIASUPDATE", "al", "i2")),
}


# A change made through an alias (al, of i1) while the alias is removed or
# repointed elsewhere: each master changes the index al stood for on the
# master that was asked, so both orders end alike.
THROUGH_AN_ALIAS = {
    "an index dropped through an alias being removed": (("FT.ALIASDEL", "al"), ("FT.DROPINDEX", "al")),
    "an index and its documents dropped through an alias being removed": (("FT.ALIASDEL", "al"),
                                                                          ("FT.DROPINDEX", "al", "DD")),
    "an index dropped through an alias being repointed": (("FT.ALIASUPDATE", "al", "i2"), ("FT.DROPINDEX", "al")),
    "an index altered through an alias being repointed": (("FT.ALIASUPDATE", "al", "i2"),
                                                          ("FT.ALTER", "al", "SCHEMA", "ADD", "f2", "TEXT")),
    "synonyms added through an alias being removed": (("FT.ALIASDEL", "al"), ("FT.SYNUPDATE", "al", "g", "hello")),
    "an alias added to an alias being repointed": (("FT.ALIASUPDATE", "al", "i2"), ("FT.ALIASADD", "al2", "al")),
}


def applied(words):
    """The pause point a command reaches once applied, before its spread."""
    return "applied-" + words[0].lower()


POINTS = sorted({applied(w) for clashes in (CLASHES, THROUGH_AN_ALIAS) for clash in clashes.values()
                 for w in clash})


@contextlib.contextmanager
def passing(nodes, points):
    """Every arrival at `points` on `nodes` goes on at once inside the block."""
    with contextlib.ExitStack() as stack:
        for node in nodes:
            for point in points:
                stack.enter_context(holds.releasing(node.server.dir, point))
        yield


@pytest.fixture(scope="module")
def held_masters(tmp_path_factory):
    """Two masters whose clashing commands stop once applied here, before
    their spread, until the test lets them go."""
    with cluster_rig.running(tmp_path_factory.mktemp("clash"), 0) as rig:
        env = dict(os.environ, VELMOR_TEST_FAILPOINTS=",".join(POINTS))
        a = rig.add_node(("--threads", "4"), env=env)
        b = rig.add_node(("--threads", "4"), env=env)
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
        try:
            yield a, b
        finally:
            for node in (a, b):
                for point in POINTS:
                    holds.release(node.server.dir, point)


@pytest.mark.parametrize("clash", list(CLASHES))
def test_two_masters_given_clashing_changes_at_once_end_alike_or_say_so(held_masters, clash):
    on_a, on_b = CLASHES[clash]
    a, b = held_masters
    try:
        with passing(held_masters, POINTS):
            for i in ("i1", "i2"):
                assert a.call("FT.CREATE", i, "ON", "HASH", "PREFIX", "1", f"{i}:", "SCHEMA", "t", "TEXT") == "OK"
            assert a.call("FT.ALIASUPDATE", "al", "i1") == "OK"
            assert a.call("FT.DICTADD", "d", "v") == 1
        with a.connect() as ca, b.connect() as cb:
            # Each applied here, and neither spread yet.
            ca.send(*on_a)
            eventually(lambda: holds.held(a.server.dir, applied(on_a)), "a applied its change")
            cb.send(*on_b)
            eventually(lambda: holds.held(b.server.dir, applied(on_b)), "b applied its change")
            with passing(held_masters, POINTS):
                got = [ca.read(), cb.read()]
        same, schemas = alike(held_masters)
        # Each reached the other after its own change there: they differ, and
        # a caller is told where.
        assert not same, schemas
        assert any(told(r) and ("this node" in str(r) or "127.0.0.1:" in str(r)) for r in got), got
    finally:
        with passing(held_masters, POINTS):
            for node in held_masters:
                assert node.call("FLUSHALL") == "OK"


def put_under(nodes, prefix, count=6):
    """Hashes under `prefix`, each on the master that serves it; their count."""
    made = 0
    for i in range(count):
        for node in nodes:
            if node.call("HSET", f"{prefix}{i}", "t", "hello") == 1:
                made += 1
                break
    return made


@pytest.mark.parametrize("clash", list(THROUGH_AN_ALIAS))
def test_a_change_made_through_an_alias_reaches_the_index_it_stood_for(held_masters, clash):
    on_a, on_b = THROUGH_AN_ALIAS[clash]
    a, b = held_masters
    try:
        with passing(held_masters, POINTS):
            for i in ("i1", "i2"):
                assert a.call("FT.CREATE", i, "ON", "HASH", "PREFIX", "1", f"{i}:", "SCHEMA", "t", "TEXT") == "OK"
            assert a.call("FT.ALIASADD", "al", "i1") == "OK"
        docs = put_under(held_masters, "i1:")
        assert docs == 6
        with a.connect() as ca, b.connect() as cb:
            # b's change through al is applied there, then a's change to al,
            # and each reaches the other master after the other's change.
            cb.send(*on_b)
            eventually(lambda: holds.held(b.server.dir, applied(on_b)), "b applied its change")
            ca.send(*on_a)
            eventually(lambda: holds.held(a.server.dir, applied(on_a)), "a applied its change")
            with passing(held_masters, POINTS):
                got = [ca.read(), cb.read()]
        same, schemas = alike(held_masters)
        assert same and got == ["OK", "OK"], (got, schemas)
        if on_b[0] == "FT.DROPINDEX":
            assert "i1" not in schemas[0]["indexes"], schemas
        if "DD" in on_b:
            assert [node.call("DBSIZE") for node in held_masters] == [0, 0]
    finally:
        with passing(held_masters, POINTS):
            for node in held_masters:
                assert node.call("FLUSHALL") == "OK"


def test_a_drop_through_an_alias_leaves_another_definition_of_the_index_and_says_so(masters):
    a, b = masters
    assert a.call("FT.CREATE", "i1", "ON", "HASH", "PREFIX", "1", "i1:", "SCHEMA", "t", "TEXT") == "OK"
    assert a.call("FT.ALIASADD", "al", "i1") == "OK"
    # b's i1 is made again, with other fields, by b alone.
    with alone(b, a) as c:
        assert c.call("FT.DROPINDEX", "i1") == "OK"
        assert c.call("FT.CREATE", "i1", "ON", "HASH", "PREFIX", "1", "i1:", "SCHEMA", "u", "TAG") == "OK"
    got = a.call("FT.DROPINDEX", "al")
    assert told(got) and "has another definition on this master" in str(got), got
    assert a.call("FT._LIST") == [] and b.call("FT._LIST") == [b"i1"]


# ---- the property ------------------------------------------------------------------

STEPS = int(os.environ.get("VELMOR_AGREE_STEPS", "120"))
# Each seed, with the masters' count and who joins, draws its own commands.
SEEDS = [int(seed) for seed in os.environ.get("VELMOR_AGREE_SEEDS", "2,4").split(",")]
INDEXES = ["i1", "i2", "__velmor_reach"]
ALIASES = ["al", "__velmor_reach", "SCHEMACHECK"]
PREFIXES = ["app:", "__velmor_reach:"]
TYPES = ["TEXT", "TAG", "NUMERIC"]


def some_fields(rng, words, most):
    names = rng.sample(words, rng.randint(1, most))
    # Often the last field is named as the reach's mark.
    if rng.random() < 0.4 and "__velmor_reach" not in names:
        names.append("__velmor_reach")
    out = []
    for n in names:
        out += [n, rng.choice(TYPES)]
    return out


def some_terms(rng, words, most):
    terms = rng.sample(words, rng.randint(1, most))
    # Often the last two read as a reach and its mark.
    if rng.random() < 0.4:
        terms += ["__velmor_reach", rng.choice(words)]
    return terms


def a_command(rng, words):
    """A schema command whose names and values come from `words`."""
    kind = rng.choice(["create", "create", "alter", "drop", "aliasadd", "aliasupdate", "aliasdel", "dictadd",
                       "dictdel", "synupdate"])
    index = rng.choice(INDEXES + ALIASES[:1])
    if kind == "create":
        return ["FT.CREATE", rng.choice(INDEXES), "ON", "HASH", "PREFIX", "1", rng.choice(PREFIXES), "SCHEMA",
                *some_fields(rng, words, 3)]
    if kind == "alter":
        return ["FT.ALTER", index, "SCHEMA", "ADD", *some_fields(rng, words, 2)]
    if kind == "drop":
        return ["FT.DROPINDEX", index] + (["DD"] if rng.random() < 0.3 else [])
    if kind in ("aliasadd", "aliasupdate"):
        return [f"FT.{kind.upper()}", rng.choice(ALIASES), rng.choice(INDEXES)]
    if kind == "aliasdel":
        return ["FT.ALIASDEL", rng.choice(ALIASES)]
    if kind in ("dictadd", "dictdel"):
        return [f"FT.{kind.upper()}", rng.choice(DICTS), *some_terms(rng, words, 3)]
    return ["FT.SYNUPDATE", index, rng.choice(words), *some_terms(rng, words, 2)]


def run_in_multi(node, words):
    with node.connect() as c:
        assert c.call("MULTI") == "OK"
        queued = c.call(*words)
        got = c.call("EXEC")
    return queued, got


DOCS = 40


def some_documents(rng, fields, values, numeric):
    """Hashes under every prefix with each of `fields`, each holding one
    value in all of them: a number, which every field type takes, or one of
    `values`, which `numeric` fields are not given, so that the document is
    indexed."""
    out = []
    for prefix in PREFIXES:
        for i in range(DOCS):
            value = rng.choice(["0", "1", "7"] if i % 2 else values)
            words = ["seq", str(i)]
            for f in fields:
                if f not in numeric or value.isdigit():
                    words += [f, value]
            out.append((f"{prefix}{i}", words))
    return out


def answers(node, names, queries):
    """What a search coordinated by `node` finds for each name and query: the
    count and the keys, or the error."""
    out = {}
    for name in names:
        for q in queries:
            got = node.call("FT.SEARCH", name, q, "NOCONTENT", "LIMIT", "0", str(len(PREFIXES) * DOCS))
            out[(name, q)] = (got[0], sorted(got[1:])) if isinstance(got, list) else str(got)
    return out


def a_new_master_meets(rig):
    """A node started once the commands ran, met, and given no slots."""
    node = rig.add_node()
    assert rig.nodes[0].call("CLUSTER", "MEET", "127.0.0.1", str(node.port)) == "OK"
    rig.wait_ok()
    return node


def the_master_without_slots(rig):
    """The master that took part in the commands and owns no slot."""
    return rig.nodes[-1]


# Who joins by import once the commands ran, and whether that master is
# among the masters while they run.
AFTERWARDS = {"a new master met afterwards joins": (a_new_master_meets, False),
              "a master without slots all along joins": (the_master_without_slots, True)}


def joined_by_import(rig, join, rng, words):
    """Over documents of every prefix, the master `join` gives imports half
    of the slots of another; then every master's schema, the joiner's too,
    is alike, and every master's searches find what they found before."""
    owners = [node for node in rig.nodes if node.slot_ranges()]
    source = rng.choice(owners)
    names = sorted(source.call("FT._LIST"))
    numeric = {field[1].decode() for name in names for field in info_here(source, name)["attributes"]
               if field[5] == b"NUMERIC"}
    # The documents hold the terms of the synonym groups too, which a query
    # for another term of the group finds.
    terms = {t.decode() for name in names for t in pairs(source.call("FT.SYNDUMP", name))}
    values = sorted(set(words) | terms)
    with ClusterClient("127.0.0.1", owners[0].port) as cc:
        for key, fields in some_documents(rng, words, values, numeric):
            assert cc.call("HSET", key, *fields) == len(fields) // 2
    names += sorted(alias for name in names for alias in source.call("FT.ALIASLIST", name))
    queries = ["*"] + values
    # Before a new master meets the others: a search that finds a master
    # without an index hands it the definition.
    before = answers(source, names, queries)

    joiner = join(rig)
    kept = source.call("DBSIZE")
    [(first, last)] = source.slot_ranges()
    task = joiner.imported(first, (first + last) // 2)
    assert joiner.migration(task)["state"] == b"completed", joiner.migration(task)
    eventually(lambda: source.migration(task)["state"] == b"completed", "the source has handed the slots over")
    moved = joiner.call("DBSIZE")
    assert 0 < moved < kept and source.call("DBSIZE") == kept - moved
    assert_same_schema(rig.nodes, dictionaries=DICTS)
    differing = {}

    def as_before():
        differing.clear()
        for node in rig.nodes:
            got = answers(node, names, queries)
            differing.update({(node.port, *k): (v, got[k]) for k, v in before.items() if got[k] != v})
        return not differing
    try:
        eventually(as_before, "every master's searches find what the source's found before the import")
    except pytest.fail.Exception:
        raise AssertionError(f"(port, name, query): (before, now) {differing}") from None


@pytest.fixture(params=[2, 3], ids=lambda n: f"{n} masters")
def property_rig(request, tmp_path, afterwards):
    """The masters that own the slots, and the one without slots that joins
    afterwards when it is among them all along."""
    count = request.param
    with cluster_rig.running(tmp_path, count + AFTERWARDS[afterwards][1]) as rig:
        rig.meet_all()
        rig.assign_slots(rig.nodes[:count])
        rig.wait_ok()
        yield rig


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("afterwards", list(AFTERWARDS))
def test_every_master_ends_alike_or_the_caller_is_told(property_rig, afterwards, seed):
    masters = list(property_rig.nodes)
    a, b = masters[0], masters[1]
    assert a.call("FT.CREATE", "probe", "ON", "HASH", "PREFIX", "1", "p:", "SCHEMA", "t", "TEXT") == "OK"
    words = MARK_WORDS + [sniffed_reach(a, b, "probe"), "hello", "x", "t"]
    for node in masters:
        assert node.call("FLUSHALL") == "OK"
    rng = random.Random(f"{seed} {len(masters)} {afterwards}")
    for step in range(STEPS):
        roll = rng.random()
        if roll < 0.15:
            # Inside MULTI: refused, and no master changes.
            node, words_of = rng.choice(masters), a_command(rng, words)
            before = [schema_of(m) for m in masters]
            queued, got = run_in_multi(node, words_of)
            assert isinstance(queued, Error) and isinstance(got, Error), (step, words_of, queued, got)
            assert [schema_of(m) for m in masters] == before, (step, words_of)
            continue
        if roll < 0.35:
            # Two commands given to two masters at once.
            first, second = rng.sample(masters, 2)
            sent = [(first, a_command(rng, words)), (second, a_command(rng, words))]
            replies = cluster_rig.at_once(sent)
        else:
            node, w = rng.choice(masters), a_command(rng, words)
            sent, replies = [(node, w)], [node.call(*w)]
        same, schemas = alike(masters)
        if not same:
            assert any(told(r) for r in replies), (step, sent, replies, schemas)
            for node in masters:
                assert node.call("FLUSHALL") == "OK"
    same, schemas = alike(masters)
    assert same, schemas
    joined_by_import(property_rig, AFTERWARDS[afterwards][0], rng, words)
