"""Search administration in cluster mode: a node counts only the documents of
the slots it serves, and FT.INFO and FT.TAGVALS asked of any master answer
from every master's documents."""
import cluster_rig
from cluster_client import ClusterClient, key_slot
from resp_client import Error

PER_MASTER = 10


def fields(reply):
    return {k.decode(): v for k, v in zip(reply[::2], reply[1::2])}


def num_docs(node, index="idx"):
    reply = node.call("FT.INFO", index)
    assert not isinstance(reply, Error), reply
    return fields(reply)["num_docs"]


def test_a_node_counts_only_the_documents_of_the_slots_it_serves(tmp_path):
    # One node owns every slot, then gives some back: the keys stay in its
    # keyspace, but they are no longer its documents to count.
    with cluster_rig.running(tmp_path, 1) as rig:
        node = rig.nodes[0]
        rig.assign_slots([node])
        rig.wait_ok()
        keys = ["doc:{a}1", "doc:{a}2", "doc:{b}1", "doc:{c}1", "other:{c}2"]
        with node.connect() as c:
            assert c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "t", "TAG") == "OK"
            for k in keys:
                assert c.call("HSET", k, "t", "x") == 1
        assert num_docs(node) == 4
        # Slot of {a}: both its keys leave the count together.
        assert node.call("CLUSTER", "DELSLOTS", str(key_slot("a"))) == "OK"
        assert num_docs(node) == 2
        assert node.call("CLUSTER", "DELSLOTS", str(key_slot("b"))) == "OK"
        assert num_docs(node) == 1
        # Taking a slot back counts its keys again.
        assert node.call("CLUSTER", "ADDSLOTS", str(key_slot("a"))) == "OK"
        assert num_docs(node) == 3


def three_masters(tmp_path):
    rig_cm = cluster_rig.running(tmp_path, 3, node_timeout=60000)
    rig = rig_cm.__enter__()
    try:
        rig.meet_all()
        rig.assign_slots(rig.nodes)
        rig.wait_ok()
    except BaseException:
        rig_cm.__exit__(None, None, None)
        raise
    return rig_cm, rig


def spread_documents(rig):
    """PER_MASTER hashes under doc: on each master; master i's carry the tags
    "M<i>" and "Shared"."""
    by_port = {node.port: i for i, node in enumerate(rig.nodes)}
    placed = {i: 0 for i in by_port.values()}
    with ClusterClient("127.0.0.1", rig.nodes[0].port) as cc:
        n = 0
        while min(placed.values()) < PER_MASTER:
            key = "doc:%d" % n
            n += 1
            owner = by_port[cc.owners[key_slot(key)][1]]
            if placed[owner] == PER_MASTER:
                continue
            placed[owner] += 1
            assert cc.call("HSET", key, "t", "M%d, Shared" % owner, "n", str(n)) == 2
        # A key outside the prefix counts nowhere.
        assert cc.call("HSET", "other:1", "t", "elsewhere") == 1


def test_ft_info_and_ft_tagvals_answer_from_every_master(tmp_path):
    rig_cm, rig = three_masters(tmp_path)
    try:
        a, b, c = rig.nodes
        # The schema spreads from the master it is sent to.
        assert a.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "t", "TAG",
                      "n", "NUMERIC") == "OK"
        assert a.call("FT.ALIASADD", "al", "idx") == "OK"
        spread_documents(rig)

        everyone = [b"m0", b"m1", b"m2", b"shared"]
        for node in rig.nodes:
            assert num_docs(node) == 3 * PER_MASTER, node.port
            assert num_docs(node, "al") == 3 * PER_MASTER, node.port
            assert node.call("FT.TAGVALS", "idx", "t") == everyone, node.port
        # Errors are answered before anyone is asked.
        assert a.call("FT.TAGVALS", "idx", "n") == Error("ERR field is not a TAG field or does not exist in index")
        assert a.call("FT.INFO", "nope") == Error("SEARCH_INDEX_NOT_FOUND Index not found: nope")

        # A document deleted on one master leaves every master's answer.
        with ClusterClient("127.0.0.1", a.port) as cc:
            gone = [k for k in ("doc:%d" % i for i in range(1000))
                    if cc.call("HGET", k, "t") == b"M1, Shared"]
            for k in gone:
                assert cc.call("DEL", k) == 1
        assert num_docs(a) == 2 * PER_MASTER
        assert a.call("FT.TAGVALS", "idx", "t") == [b"m0", b"m2", b"shared"]

        # One master that cannot be reached turns the whole answer into an error.
        c.server.stop()
        failure = Error("ERR the search could not be answered by 1 of the cluster's masters: "
                        f"127.0.0.1:{c.port} (Connection refused)")
        assert a.call("FT.TAGVALS", "idx", "t") == failure
        assert a.call("FT.INFO", "idx") == failure
    finally:
        rig_cm.__exit__(None, None, None)
