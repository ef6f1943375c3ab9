"""A master that gains slots by an atomic import is given the source's whole
search schema before any key (index definitions, synonym groups, aliases,
dictionaries), so that searches over the cluster find every document as
before; a destination that holds some of it otherwise keeps its own, and the
import fails, naming what differs, with every key left on the source."""
import cluster_rig
from cluster_client import ClusterClient, key_slot
from conftest import eventually
from search_schema import assert_same_schema

SCHEMA = ("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "title", "TEXT")
DOCS = 40
# What a search of each name must count on every master.
SEARCHES = [("idx", "greetings"), ("al", "hello")]


def make_schema(node):
    assert node.call(*SCHEMA) == "OK"
    assert node.call("FT.SYNUPDATE", "idx", "g", "hello", "greetings") == "OK"
    assert node.call("FT.ALIASADD", "al", "idx") == "OK"
    assert node.call("FT.DICTADD", "d", "hallo") == 1


def counts(nodes, index, word):
    return [node.call("FT.SEARCH", index, word, "NOCONTENT", "LIMIT", "0", "0") for node in nodes]


def test_a_master_that_joins_by_import_searches_like_the_others(tmp_path):
    with cluster_rig.running(tmp_path, 3) as rig:
        a, b, d = rig.nodes
        assert a.call("CLUSTER", "MEET", "127.0.0.1", str(b.port)) == "OK"
        rig.assign_slots([a, b])
        rig.wait_ok([a, b], known=2)
        make_schema(a)
        with ClusterClient("127.0.0.1", a.port) as cc:
            for i in range(DOCS):
                assert cc.call("HSET", f"doc:{i}", "title", "hello") == 1
        moving = [i for i in range(DOCS) if 8192 <= key_slot(f"doc:{i}") <= 10192]
        assert moving
        for index, word in SEARCHES:
            assert counts([a, b], index, word) == [[DOCS]] * 2

        # D joins after the schema was made: only the import can give it.
        assert a.call("CLUSTER", "MEET", "127.0.0.1", str(d.port)) == "OK"
        rig.wait_ok()
        task = d.imported(8192, 10192)
        assert d.migration(task)["state"] == b"completed", d.migration(task)
        eventually(lambda: b.migration(task)["state"] == b"completed", "the source has handed the slots over")
        assert d.call("DBSIZE") == len(moving)
        assert_same_schema([a, b, d], dictionaries=["d"])
        for index, word in SEARCHES:
            eventually(lambda: counts([a, b, d], index, word) == [[DOCS]] * 3, f"every master finds all by {index}")
        spelled = [node.call("FT.SPELLCHECK", "idx", "hallo", "TERMS", "EXCLUDE", "d") for node in (a, b, d)]
        assert spelled == [[]] * 3

        # A master with slots and the schema of its own takes more: every
        # item is in place, and nothing is made twice.
        task = d.imported(0, 999)
        assert d.migration(task)["state"] == b"completed", d.migration(task)
        assert_same_schema([a, b, d], dictionaries=["d"])
        for index, word in SEARCHES:
            eventually(lambda: counts([a, b, d], index, word) == [[DOCS]] * 3, f"every master finds all by {index}")
        assert "did not take the search schema" not in a.log() + b.log()


def test_a_destination_that_holds_the_schema_otherwise_keeps_it_and_the_keys_stay(tmp_path):
    with cluster_rig.running(tmp_path, 2) as rig:
        a, d = rig.nodes
        # Each made its schema before they met, so neither spread it.
        make_schema(a)
        assert a.call("FT.SYNUPDATE", "idx", "g2", "boy", "child") == "OK"
        assert d.call(*SCHEMA) == "OK"
        assert d.call("FT.CREATE", "idx2", "ON", "HASH", "PREFIX", "1", "item:", "SCHEMA", "title", "TEXT") == "OK"
        assert d.call("FT.SYNUPDATE", "idx", "g", "hello", "hi") == "OK"
        assert d.call("FT.ALIASADD", "al", "idx2") == "OK"
        assert d.call("FT.DICTADD", "d", "hallo", "servus") == 2
        rig.assign_slots([a, d])
        rig.meet_all()
        rig.wait_ok()
        with ClusterClient("127.0.0.1", a.port) as cc:
            for i in range(DOCS):
                assert cc.call("HSET", f"doc:{i}", "title", "hello") == 1
        held = [a.call("DBSIZE"), d.call("DBSIZE")]

        def schema_of_d():
            # Not FT.INFO: it would hand idx2 to A.
            return [d.call("FT._LIST"), d.call("FT.SYNDUMP", "idx"), d.call("FT.ALIASLIST", "idx2"),
                    d.call("FT.DICTDUMP", "d")]
        before = schema_of_d()
        task = d.imported(0, 8191)
        row = d.migration(task)
        assert row["state"] == b"failed"
        assert row["last_error"].decode() == (
            "could not take the source's search schema, which this node holds otherwise: "
            "synonym group 'g' of index 'idx' holds other terms here; "
            "alias 'al' names 'idx2' here and 'idx' on the source; dictionary 'd' holds other terms here")
        # Nothing of D's was changed, nor was the group it lacks made.
        assert schema_of_d() == before
        assert [a.call("DBSIZE"), d.call("DBSIZE")] == held
        assert "Cluster: Migration of slots 0-8191 did not complete: the destination did not take the search " \
               "schema" in a.log()
        assert "given up after 3 attempts in a row that could not take the source's search schema" in d.log()


def test_a_destination_that_lists_the_fields_in_another_order_takes_the_import(tmp_path):
    with cluster_rig.running(tmp_path, 2) as rig:
        a, d = rig.nodes
        # As two masters given fields at once by separate FT.ALTERs hold them.
        assert a.call(*SCHEMA, "tags", "TAG", "n", "NUMERIC", "SORTABLE") == "OK"
        assert d.call(*SCHEMA[:-2], "n", "NUMERIC", "SORTABLE", "title", "TEXT", "tags", "TAG") == "OK"
        rig.assign_slots([a, d])
        rig.meet_all()
        rig.wait_ok()
        with ClusterClient("127.0.0.1", a.port) as cc:
            for i in range(DOCS):
                assert cc.call("HSET", f"doc:{i}", "title", "hello", "tags", "t", "n", str(i)) == 3
        kept = a.call("DBSIZE")
        task = d.imported(0, 4095)
        assert d.migration(task)["state"] == b"completed", d.migration(task)
        eventually(lambda: a.migration(task)["state"] == b"completed", "the source has handed the slots over")
        assert 0 < a.call("DBSIZE") < kept
        assert_same_schema([a, d])
        for query in ("hello", "@tags:{t}", "@n:[0 +inf]"):
            eventually(lambda: counts([a, d], "idx", query) == [[DOCS]] * 2, f"every master finds all by {query}")
