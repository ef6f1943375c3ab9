"""A cluster node keeps the keys of each hash slot: CLUSTER COUNTKEYSINSLOT,
GETKEYSINSLOT and SLOT-STATS answer what the keys themselves say (KEYS,
grouped by slot) after every kind of write, expiry, eviction, flush, swap,
restore, restart and replica full sync, and after a restart that replays a
log written without cluster mode, renames across slots included."""
import random

import cluster_rig
from cluster_client import key_slot
from cluster_nodes import CLUSTER
from conftest import eventually, start_server

SLOTS = 16384


def by_slot(keys):
    out = {}
    for k in keys:
        out.setdefault(key_slot(k), set()).add(k)
    return out


def slot_stats(c):
    """Key count of every slot with keys, from SLOT-STATS over all slots."""
    out = {}
    for slot, metrics in c.call("CLUSTER", "SLOT-STATS", "SLOTSRANGE", "0", str(SLOTS - 1)):
        figures = dict(zip(metrics[::2], metrics[1::2]))
        if figures[b"key-count"]:
            out[slot] = figures[b"key-count"]
    return out


def short_lived_gone(c):
    """Whether every key left lives on for minutes at least: once those that
    expire soon are gone, nothing removes a key while the answers are read.
    KEYS removes the keys whose deadline passed, which the counts still hold
    until something removes them."""
    keys = c.call("KEYS", "*")
    for k in keys:
        c.send("PTTL", k)
    ttls = [c.read() for _ in keys]
    return all(t == -1 or t > 600_000 for t in ttls)


def expect_answers_match_keys(c, extra_slots=()):
    """Every slot holding a key, and a few empty ones, answer as KEYS does."""
    eventually(lambda: short_lived_gone(c), "the keys that expire soon are gone")
    keys = c.call("KEYS", "*")
    grouped = by_slot(keys)
    slots = set(grouped) | set(extra_slots)
    for slot in sorted(slots):
        want = grouped.get(slot, set())
        assert c.call("CLUSTER", "COUNTKEYSINSLOT", str(slot)) == len(want), slot
        listed = c.call("CLUSTER", "GETKEYSINSLOT", str(slot), str(len(want) + 10))
        assert len(listed) == len(want) and set(listed) == want, slot
    if c.call("ROLE")[0] == b"master":
        assert slot_stats(c) == {slot: len(ks) for slot, ks in grouped.items()}
    return keys


def random_writes(c, rng, rounds):
    """A mix of every kind of keyspace change on keys of a few crowded slots
    (hash tags) and many sparse ones."""
    def key():
        n = rng.randrange(3000)
        return f"{{tag{n % 4}}}:{n}" if rng.random() < 0.3 else f"key:{n}"

    dumped = None
    for _ in range(rounds):
        k = key()
        pick = rng.random()
        if pick < 0.35:
            c.call("SET", k, "v" * rng.randrange(1, 200))
        elif pick < 0.45:
            c.call("SET", k, "short-lived", "PX", str(rng.randrange(1, 30)))
        elif pick < 0.50:
            c.call("SET", k, "long-lived", "EX", "3600")
        elif pick < 0.62:
            c.call("DEL", k)
        elif pick < 0.67:
            c.call("RPUSH", k + ":list", "a", "b")
            c.call("LPOP", k + ":list")
        elif pick < 0.72:
            tag = f"{{tag{rng.randrange(4)}}}"
            c.call("RENAME", f"{tag}:{rng.randrange(3000)}", f"{tag}:renamed{rng.randrange(50)}")
        elif pick < 0.76:
            c.call("APPEND", k, "x" * rng.randrange(1, 40))
        elif pick < 0.80:
            c.call("PEXPIRE", k, "1")
        elif pick < 0.84:
            c.call("UNLINK", k)
        elif pick < 0.88:
            got = c.call("DUMP", k)
            if got is not None:
                dumped = got
        elif pick < 0.92 and dumped is not None:
            c.call("RESTORE", k, "0", dumped, "REPLACE")
        else:
            c.call("COPY", f"{{tag0}}:{rng.randrange(3000)}", f"{{tag0}}:copy{rng.randrange(50)}")


def test_counts_and_listings_follow_every_kind_of_write(tmp_path):
    rng = random.Random(20240611)
    srv = start_server(tmp_path, [*CLUSTER, "--aof", "--appendfsync", "always"])
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", str(SLOTS - 1)) == "OK"
            empty = [key_slot("nothing-here")]
            random_writes(c, rng, 4000)
            expect_answers_match_keys(c, empty)

            # Evictions: a limit far below what the keys take, then none.
            used = int(next(line.split(":")[1] for line in c.call("INFO", "memory").decode().split("\r\n")
                            if line.startswith("used_memory:")))
            assert c.call("CONFIG", "SET", "maxmemory-policy", "allkeys-random") == "OK"
            assert c.call("CONFIG", "SET", "maxmemory", str(used - 200_000)) == "OK"
            for i in range(300):
                c.call("SET", f"{{tag1}}:evict{i}", "e" * 1000)
            assert c.call("CONFIG", "SET", "maxmemory", "0") == "OK"
            evicted = next(line for line in c.call("INFO", "stats").decode().split("\r\n")
                           if line.startswith("evicted_keys:"))
            assert evicted != "evicted_keys:0"
            expect_answers_match_keys(c, empty)

            # A big slot, listed in several slices, and listed in part.
            assert c.call("DEBUG", "POPULATE", "3000", "{big}") == "OK"
            big = key_slot("{big}")
            assert c.call("CLUSTER", "COUNTKEYSINSLOT", str(big)) == 3000
            assert len(set(c.call("CLUSTER", "GETKEYSINSLOT", str(big), "5000"))) == 3000
            part = c.call("CLUSTER", "GETKEYSINSLOT", str(big), "1500")
            assert len(set(part)) == 1500 and all(key_slot(k) == big for k in part)
            expect_answers_match_keys(c, empty)

            # Swapped away and back, written again, saved, written again.
            assert c.call("SWAPDB", "0", "1") == "OK"
            assert c.call("CLUSTER", "COUNTKEYSINSLOT", str(big)) == 0
            assert c.call("DBSIZE") == 0
            assert c.call("SWAPDB", "0", "1") == "OK"
            expect_answers_match_keys(c, empty)
            random_writes(c, rng, 1000)
            expect_answers_match_keys(c, empty)
            assert c.call("SAVE") == "OK"
            random_writes(c, rng, 1000)
            before = set(expect_answers_match_keys(c, empty))
    finally:
        srv.kill()

    # Back from the snapshot and the log (every write was synced before its
    # reply).
    srv = start_server(tmp_path, [*CLUSTER, "--aof", "--appendfsync", "always"], log_name="again.log", port=srv.port)
    try:
        with srv.connect() as c:
            eventually(lambda: c.call("CLUSTER", "INFO").decode().startswith("cluster_enabled:1"), "the node is back")
            after = set(expect_answers_match_keys(c, [key_slot("nothing-here")]))
            assert after == before
            assert c.call("FLUSHALL") == "OK"
            expect_answers_match_keys(c, [key_slot("{big}")])
    finally:
        assert srv.stop() == 0


def test_a_log_written_without_cluster_mode_is_counted_by_slot(tmp_path):
    """Renames across slots, which a cluster node never runs for a client,
    come back from a log written before cluster mode was turned on."""
    srv = start_server(tmp_path, ["--aof", "--appendfsync", "always"])
    try:
        with srv.connect() as c:
            for i in range(500):
                assert c.call("SET", f"from{i}", str(i)) == "OK"
            for i in range(0, 500, 2):
                assert c.call("RENAME", f"from{i}", f"to{i}") == "OK"
            for i in range(0, 500, 5):
                assert c.call("DEL", f"from{i + 1}") in (0, 1)
    finally:
        assert srv.stop() == 0
    srv = start_server(tmp_path, [*CLUSTER, "--aof", "--appendfsync", "always"], log_name="cluster.log")
    try:
        with srv.connect() as c:
            assert c.call("CLUSTER", "ADDSLOTSRANGE", "0", str(SLOTS - 1)) == "OK"
            keys = expect_answers_match_keys(c, [key_slot("from0"), key_slot("to1")])
            assert len(keys) == 450
    finally:
        assert srv.stop() == 0


def test_a_replica_counts_what_its_full_sync_brought(tmp_path):
    with cluster_rig.running(tmp_path, 2) as rig:
        a, b = rig.nodes
        rig.assign_slots([a])
        rig.meet_all()
        with a.connect() as c:
            assert c.call("DEBUG", "POPULATE", "20000", "k") == "OK"
            assert c.call("DEBUG", "POPULATE", "2000", "{crowded}") == "OK"
        rig.replicate(b, a)
        eventually(lambda: "master_link_status:up" in b.call("INFO", "replication").decode(),
                   "the replica's link is up", wait=30.0)
        eventually(lambda: b.call("DBSIZE") == 22000, "the full sync arrived", wait=30.0)
        rig.wait_ok(wait=30.0)
        with b.connect() as c:
            assert c.call("READONLY") == "OK"
            keys = expect_answers_match_keys(c, [key_slot("nothing-here")])
            assert len(keys) == 22000
            crowded = key_slot("{crowded}")
            assert len([k for k in keys if k.startswith(b"{crowded}") and key_slot(k) == crowded]) == 2000
