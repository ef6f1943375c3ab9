"""Who is another master is decided by proof, never by anything a client can
set. A client that names its connection as a master's, sets a master's marks
or asks what only masters ask each other, whatever its user and however it
presents itself, is refused and changes nothing: what it changes through the
ordinary commands reaches every master, the replicas and the log alike. A
node proves itself with the bus secret, or without one with the key its
peer hands it over the bus, across restarts too; and a master asks as
masters only the nodes that say they are one."""
import contextlib
import ctypes
import os
import socket
import threading

import pytest

import cluster_rig
import holds
from cluster_client import key_slot
from conftest import eventually, server_ms
from node_proof import answer, as_node, not_a_node, proof, prove
from resp_client import Error
from search_schema import own_schema

SECRET = "peers"
SPREADING = "velmor-cluster-ddl"
COORDINATING = "velmor-cluster-search"
# No failover while a master restarts from its log.
NODE_TIMEOUT = 15000
DEFINITION = ("ON", "HASH", "PREFIX", "1", "app:", "SCHEMA", "title", "TEXT")
USERS = {
    "default": None,
    # Every command but the dangerous ones, every key.
    "open": ("~*", "&*", "+@all", "-@dangerous"),
    # The same on app:* only, which the indexes cover.
    "app": ("~app:*", "&*", "+@all", "-@dangerous"),
}


@contextlib.contextmanager
def masters_and_replica(tmp_path, secret=SECRET):
    """m1 owns every slot, m2 is a master without slots, both log every
    write at once; r is m1's replica; the indexes real and decoy over app:*,
    and the users of USERS, on all three."""
    args = ["--cluster-bus-secret", secret] if secret else []
    logged = ["--aof", "yes", "--appendfsync", "always"]
    with cluster_rig.running(tmp_path, 0, node_timeout=NODE_TIMEOUT, extra_args=args) as rig:
        m1 = rig.add_node(logged)
        m2 = rig.add_node(logged)
        r = rig.add_node()
        rig.meet_all()
        rig.assign_slots([m1])
        rig.wait_ok()
        rig.replicate(r, m1)
        cluster_rig.following(r)
        for name in ("real", "decoy"):
            assert m1.call("FT.CREATE", name, *DEFINITION) == "OK"
        for node in (m1, m2, r):
            for user, rules in USERS.items():
                if rules:
                    assert node.call("ACL", "SETUSER", user, "on", ">pw", *rules) == "OK"
        synced(m1)
        yield rig, m1, m2, r


HELD = "Cluster: This master started from its files"
HOLD_ENDED = "Cluster: Writes held since this node started resumed"


def restarted_from_its_log(node):
    """kill -9, then the node again on its files, until it serves: writes
    too, which a master of slots back on its files holds (it says so as it
    starts) until it has made sure that it still owns them."""
    node.server.kill()
    node.restart()
    eventually(lambda: sorted(node.call("FT._LIST")) == [b"decoy", b"real"], f"{node.port} is back with its indexes")
    if HELD in node.log():
        eventually(lambda: HOLD_ENDED in node.log(), f"{node.port} takes writes again", wait=30.0)


def synced(master):
    """Until the master's replica has everything the master wrote."""
    assert master.call("WAIT", "1", "10000") == 1


def login(node, user):
    c = node.connect()
    if user != "default":
        assert c.call("AUTH", user, "pw") == "OK"
    return c


def one_schema(nodes):
    schemas = [own_schema(n) for n in nodes]
    assert all(s == schemas[0] for s in schemas[1:]), schemas
    return schemas[0]


# ---- how a client may present itself ---------------------------------------------
# Each opens a connection to m1 as `user`, presented as a spreading master's
# as far as a client can: the connection on which the commands only masters
# send each other are then tried. `other` is m2, whose id the tests can
# prove (they know the bus secret): what a connection proved ends with a new
# login and with RESET.

def named(m1, other, user):
    c = login(m1, user)
    assert c.call("CLIENT", "SETNAME", SPREADING) == "OK"
    return c


def named_by_hello(m1, other, user):
    c = m1.connect()
    auth = ("AUTH", user, "pw") if user != "default" else ()
    assert isinstance(c.call("HELLO", "3", *auth, "SETNAME", SPREADING), dict)
    return c


def proved_then_logged_in(m1, other, user):
    c = as_node(m1, other.id, SECRET, SPREADING)
    assert c.call("CLUSTER", "PEERMARKS", "INDEX", "real") == "OK"
    assert c.call("AUTH", user, "pw" if user != "default" else "any") == "OK"
    return c


def proved_then_hello(m1, other, user):
    c = as_node(m1, other.id, SECRET, SPREADING)
    assert c.call("CLUSTER", "PEERMARKS", "INDEX", "real") == "OK"
    assert isinstance(c.call("HELLO", "2", "AUTH", user, "pw" if user != "default" else "any"), list)
    return c


def proved_then_reset(m1, other, user):
    c = as_node(m1, other.id, SECRET, SPREADING)
    assert c.call("CLUSTER", "PEERMARKS", "INDEX", "real") == "OK"
    assert c.call("RESET") == "RESET"
    if user != "default":
        assert c.call("AUTH", user, "pw") == "OK"
    assert c.call("CLIENT", "SETNAME", SPREADING) == "OK"
    return c


def proved_then_refused(m1, other, user):
    """A forged proof after a real one ends what the real one proved."""
    c = as_node(m1, other.id, SECRET, SPREADING)
    assert c.call("CLUSTER", "PEERMARKS", "INDEX", "real") == "OK"
    assert c.call("CLUSTER", "PEERNONCE") is not None
    assert isinstance(c.call("CLUSTER", "PEERPROOF", other.id, m1.id, "0" * 64), Error)
    if user != "default":
        assert c.call("AUTH", user, "pw") == "OK"
    return c


def proved_then_failed_login(m1, other, user):
    """A login tried and refused after a proof ends what the proof proved: no
    later login rides on it."""
    c = as_node(m1, other.id, SECRET, SPREADING)
    assert c.call("CLUSTER", "PEERMARKS", "INDEX", "real") == "OK"
    assert str(c.call("AUTH", "nobody", "x")).startswith("WRONGPASS")
    if user != "default":
        assert c.call("AUTH", user, "pw") == "OK"
    return c


def proved_then_failed_hello(m1, other, user):
    c = as_node(m1, other.id, SECRET, SPREADING)
    assert c.call("CLUSTER", "PEERMARKS", "INDEX", "real") == "OK"
    assert str(c.call("HELLO", "2", "AUTH", "nobody", "x")).startswith("WRONGPASS")
    if user != "default":
        assert c.call("AUTH", user, "pw") == "OK"
    return c


PRESENTATIONS = {
    "CLIENT SETNAME": named,
    "HELLO SETNAME": named_by_hello,
    "AUTH after a proof": proved_then_logged_in,
    "HELLO AUTH after a proof": proved_then_hello,
    "a failed AUTH after a proof": proved_then_failed_login,
    "a failed HELLO AUTH after a proof": proved_then_failed_hello,
    "RESET after a proof": proved_then_reset,
    "a refused proof after a proof": proved_then_refused,
    "MULTI": named,
}

# The commands only masters send each other, each as a client may send it,
# and what names it in a refusal.
NODE_ONLY = [
    (("CLUSTER", "PEERMARKS", "INDEX", "real"), "CLUSTER PEERMARKS", "cluster|peermarks"),
    (("CLUSTER", "PEERMARKS", "INDEX", "real", "DEFINITION", "0" * 32), "CLUSTER PEERMARKS", "cluster|peermarks"),
    (("CLUSTER", "PEERMARKS", "REACH", "0" * 32, "TIMEOUT-FLAG", "1"), "CLUSTER PEERMARKS", "cluster|peermarks"),
    (("CLUSTER", "SCHEMACHECK", "FT.ALTER", "real", "SCHEMA", "ADD", "title", "TEXT"), "CLUSTER SCHEMACHECK",
     "cluster|schemacheck"),
    (("CLUSTER", "SYNCSLOTS", "SCHEMA", "e" * 40, "3", "FT.DICTADD", "d", "x"), "CLUSTER SYNCSLOTS SCHEMA",
     "cluster|syncslots"),
]


def refusal(user, what, acl_name):
    if USERS[user] is not None:
        return Error(f"NOPERM User {user} has no permissions to run the '{acl_name}' command")
    return Error(not_a_node(what))


@pytest.mark.parametrize("presentation", list(PRESENTATIONS))
def test_a_client_is_no_master_however_it_presents_itself(tmp_path, presentation):
    with masters_and_replica(tmp_path) as (rig, m1, m2, r):
        present = PRESENTATIONS[presentation]
        added = 0
        for user in USERS:
            for words, what, acl_name in NODE_ONLY:
                alter = ("FT.ALTER", "decoy", "SCHEMA", "ADD", f"f{added}", "TEXT")
                expected = refusal(user, what, acl_name)
                with present(m1, m2, user) as c:
                    if presentation == "MULTI":
                        assert c.call("MULTI") == "OK"
                        queued = c.call(*words)
                        got = c.call("EXEC")
                        if USERS[user] is None:
                            assert queued == "QUEUED" and got == [expected], (user, words, got)
                        else:
                            # Refused as it is queued, and the transaction with it.
                            assert queued == expected and str(got).startswith("EXECABORT"), (user, words, got)
                    else:
                        assert c.call(*words) == expected, (user, words)
                    # A client's change, by the client's words, on every
                    # master.
                    assert c.call(*alter) == "OK", (user, words)
                    added += 1
                synced(m1)
                schema = one_schema([m1, m2, r])
                assert len(schema["indexes"][b"real"]["fields"]) == 1, (user, words, schema)
                assert len(schema["indexes"][b"decoy"]["fields"]) == 1 + added, (user, words, schema)
        # And so does a restart from the log.
        before = own_schema(m1)
        restarted_from_its_log(m1)
        assert own_schema(m1) == before
        cluster_rig.following(r)
        synced(m1)
        assert one_schema([m1, m2, r]) == before


def test_a_name_alone_makes_no_coordinator(tmp_path):
    with masters_and_replica(tmp_path) as (rig, m1, m2, r):
        for i in range(4):
            assert m1.call("HSET", f"app:{i}", "title", "hello") == 1
        searches = [("FT.SEARCH", "real", "hello", "NOCONTENT", "SORTBY", "title"),
                    ("FT.AGGREGATE", "real", "*", "LOAD", "1", "@__key", "SORTBY", "2", "@__key", "ASC")]
        with login(m1, "open") as plain:
            expected = [plain.call(*words) for words in searches]
        assert expected[0][0] == 4
        for name in (COORDINATING, SPREADING):
            with login(m1, "open") as c:
                assert c.call("CLIENT", "SETNAME", name) == "OK"
                # A client's search, answered as one (a shard's answer would
                # carry its timed-out flag, or its own part alone).
                assert [c.call(*words) for words in searches] == expected, name


# ---- the proof, with and without a bus secret, across restarts --------------------

@pytest.mark.parametrize("secret", [SECRET, None], ids=["with cluster-bus-secret", "without"])
def test_a_spread_reaches_every_master_across_their_restarts(tmp_path, secret):
    with masters_and_replica(tmp_path, secret) as (rig, m1, m2, r):
        for i, restarted in enumerate((m2, m1)):
            restarted_from_its_log(restarted)
            rig.wait_ok()
            # Asked at once, each proves itself to the other: with the secret
            # at once, without it once the other's PINGs handed it its key.
            assert m1.call("FT.DICTADD", "d", f"w{i}") == 1
            assert m2.call("FT.DICTADD", "d", f"v{i}") == 1
            cluster_rig.following(r)
            synced(m1)
            words = sorted([f"w{j}".encode() for j in range(i + 1)] + [f"v{j}".encode() for j in range(i + 1)])
            assert [own_schema(n, ["d"])["dicts"]["d"] for n in (m1, m2, r)] == [words] * 3


# ---- a challenge is used up by its proof, whatever the outcome ----------------------

NO_CHALLENGE = Error("ERR no challenge is pending on this connection: CLUSTER PEERNONCE comes first")


def proof_steps(other, node):
    """Each case: what is sent after CLUSTER PEERNONCE (given the challenge)
    and what each is answered, on one connection to `node` as `other`."""
    def good(ch):
        return ("CLUSTER", "PEERPROOF", other.id, node.id, proof(SECRET, ch.split(" ")[0], other.id, node.id))

    def answered(ch):
        mine = "c" * 40
        return good(ch) + (mine,), "OK " + answer(SECRET, ch, mine, other.id, node.id)
    return {
        "a proof that holds, then the same again": lambda ch: [(good(ch), "OK"), (good(ch), NO_CHALLENGE)],
        "a proof with the prover's nonce, answered, then again": lambda ch: [answered(ch), (answered(ch)[0],
                                                                                          NO_CHALLENGE)],
        "a refused proof, then the good one": lambda ch: [
            (("CLUSTER", "PEERPROOF", other.id, node.id, "0" * 64),
             Error(f"ERR the proof of node {other.id} does not hold")), (good(ch), NO_CHALLENGE)],
        "a prover nonce that is none, then the good proof": lambda ch: [
            (good(ch) + ("C" * 40,),
             Error("ERR CLUSTER PEERPROOF takes the prover's nonce last: 40 lower-case hex digits")),
            (good(ch), NO_CHALLENGE)],
        "too many words, then the good proof": lambda ch: [
            (good(ch) + ("c" * 40, "x"), Error("ERR wrong number of arguments for 'cluster|peerproof' command")),
            (good(ch), NO_CHALLENGE)],
    }


def test_a_challenge_is_used_up_by_its_proof_whatever_the_outcome(tmp_path):
    with cluster_rig.running(tmp_path, 2, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        a, b = rig.nodes
        rig.meet_all()
        eventually(lambda: all(any(line.startswith(o.id) and "handshake" not in line for line in n.nodes())
                               for n, o in ((a, b), (b, a))), "A and B know each other")
        for case, steps in proof_steps(b, a).items():
            with a.connect() as c:
                challenge = c.call("CLUSTER", "PEERNONCE")
                for words, expected in steps(challenge):
                    assert c.call(*words) == expected, (case, words)


# ---- a proof holds as long as the membership it proved ------------------------------

@pytest.mark.parametrize("ending", ["CLUSTER FORGET", "CLUSTER RESET HARD"])
def test_a_proof_holds_as_long_as_the_membership_it_proved(tmp_path, ending):
    with cluster_rig.running(tmp_path, 3, node_timeout=NODE_TIMEOUT, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        a, b, c = rig.nodes
        rig.meet_all()
        rig.assign_slots([a])
        rig.wait_ok()
        assert a.call("FT.CREATE", "x", *DEFINITION) == "OK"
        with as_node(b, c.id, SECRET, SPREADING) as proved:
            assert proved.call("CLUSTER", "PEERMARKS", "INDEX", "x") == "OK"
            if ending == "CLUSTER FORGET":
                for node in (a, b):
                    assert node.call("CLUSTER", "FORGET", c.id) == "OK"
            else:
                assert b.call("CLUSTER", "RESET", "HARD") == "OK"
            verifier = b.call("CLUSTER", "MYID").decode()
            assert proved.call("CLUSTER", "PEERMARKS", "INDEX", "x") == Error(not_a_node("CLUSTER PEERMARKS"))
            with b.connect() as fresh:
                nonce = fresh.call("CLUSTER", "PEERNONCE").split(" ")[0]
                assert fresh.call("CLUSTER", "PEERPROOF", c.id, verifier, proof(SECRET, nonce, c.id, verifier)) == \
                    Error(f"ERR node {c.id} is not a node of this cluster here")
            if ending == "CLUSTER FORGET":
                # A client's change now, spread as any is.
                assert proved.call("FT.DICTADD", "d", "w") == 1
                assert a.call("FT.DICTDUMP", "d") == [b"w"]
                # C met again is another membership: the old proof stays
                # ended, a new one holds.
                assert b.call("CLUSTER", "MEET", "127.0.0.1", str(c.port)) == "OK"
                eventually(lambda: any(line.startswith(c.id) and "handshake" not in line for line in b.nodes()),
                           "B knows C again")
                assert proved.call("CLUSTER", "PEERMARKS", "INDEX", "x") == Error(not_a_node("CLUSTER PEERMARKS"))
                with as_node(b, c.id, SECRET, SPREADING) as again:
                    assert again.call("CLUSTER", "PEERMARKS", "INDEX", "x") == "OK"


# ---- a release before the proof ------------------------------------------------------

def reach_of(prefix):
    """The reach a master names of an index ON HASH over `prefix` (a digest of
    its kind of key and its prefixes), as nodes of every release send it."""
    class Hash(ctypes.Structure):
        _fields_ = [("low", ctypes.c_uint64), ("high", ctypes.c_uint64)]
    xxh3 = ctypes.CDLL("libxxhash.so.0").XXH3_128bits
    xxh3.restype, xxh3.argtypes = Hash, [ctypes.c_char_p, ctypes.c_size_t]
    data = b"\x00" + b"%d:%s" % (len(prefix), prefix)
    h = xxh3(data, len(data))
    return "%016x%016x" % (h.high, h.low)


def as_older_node(node, name, marks):
    """A connection as a node of a release before the proof opens it: named,
    its marks sent, and no proof."""
    c = node.connect()
    assert c.call("CLIENT", "SETNAME", name) == "OK"
    return c, c.call("CLUSTER", "PEERMARKS", *marks)


@pytest.mark.parametrize("secret", [None, SECRET], ids=["without cluster-bus-secret", "with it"])
def test_a_node_of_a_release_before_the_proof_is_read_as_it_read_its_peers_without_a_secret(tmp_path, secret):
    args = ["--cluster-bus-secret", secret] if secret else []
    with cluster_rig.running(tmp_path, 2, node_timeout=NODE_TIMEOUT, extra_args=args) as rig:
        a, b = rig.nodes
        rig.meet_all()
        rig.assign_slots([a])
        rig.wait_ok()
        for name in ("ia", "ib"):
            assert a.call("FT.CREATE", name, *DEFINITION) == "OK"
        assert a.call("HSET", "app:1", "title", "hello") == 1
        reach = ("REACH", reach_of(b"app:"))
        search = ("FT.SEARCH", "ia", "hello", "LIMIT", "0", "0")
        c, marked = as_older_node(a, COORDINATING, reach + ("TIMEOUT-FLAG", "1", "SCORES-MATTER", "1"))
        with c:
            if secret:
                # Every node sharing a secret proves itself: this is a client.
                assert marked == Error(not_a_node("CLUSTER PEERMARKS"))
                assert c.call(*search) == [1]
            else:
                # A shard's part, with its timed-out flag, as the older
                # coordinator reads it.
                assert marked == "OK"
                assert c.call(*search) == [[1], 0]
        c, marked = as_older_node(a, SPREADING, reach)
        with c:
            if secret:
                assert marked == Error(not_a_node("CLUSTER PEERMARKS"))
            else:
                # A spreading master's DD: taken with its reach, and not
                # spread again (the older master spreads it itself).
                assert marked == "OK"
                assert c.call("FT.DROPINDEX", "ib", "DD") == "OK"
                assert a.call("FT._LIST") == [b"ia"]
                assert sorted(b.call("FT._LIST")) == [b"ia", b"ib"]
        # A connection that speaks the proof is no older node's.
        with a.connect() as c:
            assert c.call("CLIENT", "SETNAME", SPREADING) == "OK"
            assert c.call("CLUSTER", "PEERNONCE") is not None
            assert c.call("CLUSTER", "PEERMARKS", *reach) == Error(not_a_node("CLUSTER PEERMARKS"))


# ---- masters by their own word ------------------------------------------------------

HELD = "replica-batch-applied"


def a_key_of(node):
    """A key in a slot `node` owns."""
    [(first, last)] = node.slot_ranges()
    return next(f"k{i}" for i in range(100000) if first <= key_slot(f"k{i}") <= last)


def test_a_node_just_made_a_replica_is_not_asked_as_a_master(tmp_path):
    """c becomes b's replica while a, whose view of c is held back (c's bus
    is muted), still lists it as a master, and c's copy of b's data is held
    back too: a's FT.CREATE is not told that it no longer holds on c."""
    control = tmp_path / "c.bus"
    control.write_text("")
    with cluster_rig.running(tmp_path, 0, node_timeout=30000, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        a = rig.add_node()
        # b learns that c follows it from c's heartbeats, which the muted bus
        # holds back: b serves c once its wait for that record is over, half
        # of b's repl-timeout, and c's copy is not counted meanwhile.
        b = rig.add_node(extra_args=["--repl-timeout", "10"])
        c = rig.add_node(env=dict(os.environ, VELMOR_TEST_BUS_CONTROL=str(control), VELMOR_TEST_FAILPOINTS=HELD))
        try:
            rig.meet_all()
            rig.assign_slots([a, b])
            rig.wait_ok()
            control.write_text("mute")

            def c_silent():
                with a.connect() as ca:
                    [line] = [n.split() for n in cluster_rig.nodes_lines(ca) if n.startswith(c.id)]
                    return server_ms(ca) - int(line[5]) > 2500
            eventually(c_silent, "c answers a's pings no more")
            with holds.releasing(c.server.dir, HELD):
                rig.replicate(c, b)
                cluster_rig.following(c)
            # b's next write stops c's copy once c applied it.
            assert b.call("SET", a_key_of(b), "v") == "OK"
            eventually(lambda: holds.held(c.server.dir, HELD), "c holds b's stream")
            assert any(n.startswith(c.id) and "master" in n.split()[2] for n in a.nodes())
            assert a.call("FT.CREATE", "idx", *DEFINITION) == "OK"
            assert b.call("FT._LIST") == [b"idx"] and c.call("FT._LIST") == []
            control.write_text("")
            with holds.releasing(c.server.dir, HELD):
                eventually(lambda: c.call("FT._LIST") == [b"idx"], "c takes the index from b")
        finally:
            holds.release(c.server.dir, HELD)


# ---- what listens at a dead master's port answers for nobody -----------------------

class Impostor:
    """Listens at a dead node's client port and answers each command a node
    sends there as `answer(words)` says."""

    def __init__(self, port, answer):
        self.answer = answer
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.asked = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn, conn.makefile("rb") as f:
            try:
                while True:
                    header = f.readline()
                    if not header:
                        return
                    words = []
                    for _ in range(int(header[1:])):
                        size = int(f.readline()[1:])
                        words.append(f.read(size + 2)[:-2])
                    self.asked.append(words)
                    conn.sendall(self.answer(words).encode() + b"\r\n")
            except (OSError, ValueError):
                return

    def close(self):
        self.listener.close()


def peernonce(words):
    return [w.upper() for w in words[:2]] == [b"CLUSTER", b"PEERNONCE"]


IMPOSTORS = {
    # It says it is a replica of the asking master, which would then not ask
    # it as a master at all.
    "says it is the asker's replica": lambda asker: lambda w: f"+{'f' * 40} replica {asker.id}" if peernonce(w) else "+OK",
    "takes everything": lambda asker: lambda w: f"+{'f' * 40} master" if peernonce(w) else "+OK",
    "answers as an older node": lambda asker: lambda w: (
        "-ERR unknown subcommand 'PEERNONCE'. Try CLUSTER HELP." if peernonce(w) else "+OK"),
}


@pytest.mark.parametrize("secret", [SECRET, None], ids=["with cluster-bus-secret", "without"])
@pytest.mark.parametrize("impostor", list(IMPOSTORS))
def test_what_listens_at_a_dead_masters_port_answers_for_nobody(tmp_path, impostor, secret):
    args = ["--cluster-bus-secret", secret] if secret else []
    with cluster_rig.running(tmp_path, 3, node_timeout=NODE_TIMEOUT, extra_args=args) as rig:
        a, b, c = rig.nodes
        rig.meet_all()
        rig.assign_slots([a])
        rig.wait_ok()
        assert a.call("FT.CREATE", "real", *DEFINITION) == "OK"
        assert a.call("HSET", "app:1", "title", "hello") == 1
        # Without a secret, a spread first hands each node the others' keys.
        assert a.call("FT.DICTADD", "d", "w") == 1
        c.server.kill()
        fake = Impostor(c.port, IMPOSTORS[impostor](a))
        try:
            got = str(a.call("FT.CREATE", "other", *DEFINITION))
            assert got.startswith("ERR FT.CREATE was applied on this node but not on 1 of the other 2 master(s): "
                                  f"127.0.0.1:{c.port} ("), got
            assert sorted(b.call("FT._LIST")) == [b"other", b"real"]
            got = str(a.call("FT.SEARCH", "real", "hello"))
            assert got.startswith(f"ERR the search could not be answered by 1 of the cluster's masters: "
                                  f"127.0.0.1:{c.port} ("), got
            # Nothing went to it past the proof: neither a command nor marks.
            assert fake.asked and all([x.upper() for x in w[:2]] in ([b"CLIENT", b"SETNAME"], [b"CLUSTER", b"PEERNONCE"],
                                                                     [b"CLUSTER", b"PEERPROOF"]) for w in fake.asked), \
                fake.asked
        finally:
            fake.close()


# ---- CLUSTER SCHEMACHECK tells no more than the command would ---------------------
# Asked on a connection that proved it is a master's (as the other masters ask
# it), by a user whose rights the command it wraps is judged by.

PROBE_USERS = {
    # Everything but the search commands.
    "nosearch": ("~*", "&*", "+@all", "-@search"),
    # Every command, the keys of app:* only.
    "appkeys": ("~app:*", "&*", "+@all"),
    "everyone": ("~*", "&*", "+@all"),
}
# Each wrapped command as it answers for what is so (in place) and for what
# is not (changed).
PROBES = [
    ("FT.SYNUPDATE", "sec", "g1", "hunter2"),
    ("FT.SYNUPDATE", "sec", "g1", "letmein"),
    ("FT.DICTADD", "d", "hunter2"),
    ("FT.DICTADD", "d", "letmein"),
    ("FT.DICTDEL", "d", "letmein"),
    ("FT.ALTER", "sec", "SCHEMA", "ADD", "title", "TEXT"),
    ("FT.ALTER", "sec", "SCHEMA", "ADD", "pin", "TEXT"),
    ("FT.ALTER", "secalias", "SCHEMA", "ADD", "title", "TEXT"),
    ("FT.ALTER", "app", "SCHEMA", "ADD", "title", "TEXT"),
    ("FT.CREATE", "sec", "ON", "HASH", "PREFIX", "1", "secret:", "SCHEMA", "title", "TEXT"),
    ("FT.CREATE", "sec", "ON", "HASH", "PREFIX", "1", "secret:", "SCHEMA", "pin", "TEXT"),
    ("FT.ALIASADD", "secalias", "sec"),
    ("FT.ALIASUPDATE", "secalias", "app"),
    ("FT.ALIASDEL", "secalias"),
    ("FT.DROPINDEX", "sec", "DD"),
    ("FT.DROPINDEX", "app"),
]


def asking_as(node, other, user):
    """A connection of `user` that proved it is `other`'s."""
    c = login(node, user)
    prove(c, other.id, node.id, SECRET)
    return c


@pytest.fixture(scope="module")
def probed(tmp_path_factory):
    """a and b share the slots, r is a's replica; the index sec over secret:*
    (alias secalias, synonym group g1, dictionary d) and app over app:*."""
    with cluster_rig.running(tmp_path_factory.mktemp("probes"), 0, extra_args=["--cluster-bus-secret", SECRET]) as rig:
        a, b, r = rig.add_node(), rig.add_node(), rig.add_node()
        rig.meet_all()
        rig.assign_slots([a, b])
        rig.wait_ok()
        rig.replicate(r, a)
        cluster_rig.following(r)
        assert a.call("FT.CREATE", "sec", "ON", "HASH", "PREFIX", "1", "secret:", "SCHEMA", "title", "TEXT") == "OK"
        assert a.call("FT.CREATE", "app", *DEFINITION) == "OK"
        assert a.call("FT.ALIASADD", "secalias", "sec") == "OK"
        assert a.call("FT.SYNUPDATE", "sec", "g1", "hunter2") == "OK"
        assert a.call("FT.DICTADD", "d", "hunter2") == 1
        for node in (a, b, r):
            for user, rules in PROBE_USERS.items():
                assert node.call("ACL", "SETUSER", user, "on", ">pw", *rules) == "OK"
        synced(a)
        yield a, b, r


# How many of PROBES each user's rights refuse: every search command, or
# those that read, make or delete the documents of sec.
REFUSED = {"nosearch": len(PROBES), "appkeys": 6, "everyone": 0}


@pytest.mark.parametrize("user", list(PROBE_USERS))
def test_a_schema_check_tells_a_caller_only_what_the_command_would(probed, user):
    a, b, r = probed
    refused = 0
    with asking_as(a, b, user) as c, asking_as(a, b, "everyone") as everyone, asking_as(r, a, user) as on_replica:
        for words in PROBES:
            got = c.call("CLUSTER", "SCHEMACHECK", *words)
            with login(a, user) as plain:
                # Refused, the command changes nothing: what it tells the user.
                own = plain.call(*words) if isinstance(got, Error) else None
            if isinstance(got, Error):
                refused += 1
                assert str(got).startswith("NOPERM") and got == own, (user, words, got, own)
            else:
                assert got in ("ALREADY IN PLACE", "CHANGED"), (user, words, got)
                assert got == everyone.call("CLUSTER", "SCHEMACHECK", *words), (user, words)
            # A replica tells the same.
            assert on_replica.call("CLUSTER", "SCHEMACHECK", *words) == got, (user, words)
    assert refused == REFUSED[user]
    # Nothing changed.
    assert sorted(a.call("FT._LIST")) == [b"app", b"sec"]
    assert a.call("FT.SYNDUMP", "sec") == [b"hunter2", [b"g1"]]
    assert a.call("FT.DICTDUMP", "d") == [b"hunter2"]
