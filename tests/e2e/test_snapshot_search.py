"""Search index definitions in the native snapshot through the real server: a
dump.vmr that carries them loads and the next SAVE writes them back (HNSW
graphs as the documents left them), a server that never had any writes none,
and a replica's full sync replaces its definitions with those of the master's
payload."""
import os
import sys

import pytest

from conftest import start_server, eventually, free_port, refusal_log, scaled, start_process, stop_all

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fixtures"))
import vmrgen as g  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
from fake_master import FakeMaster, hold  # noqa: E402


def search_sections():
    """(the schema section, a graph section, the other sections), each written
    as the server writes them: entries sorted by index name (the schema
    section keeps the order it was read in), option words canonical."""
    idx = g.schema("idx", [g.text_field("title"), g.text_field("tags", 1), g.vector_field("v", 4, 0, (16, 200, 10)),
                           g.vector_field("w", 2, 2)], prefixes=["doc:"])
    other = g.schema("other", [g.text_field("body")], db=1, json=True)
    dx = g.index_section([other, idx])
    hn = g.hnsw_section([("idx", "v", 0, [("doc:1", [1.0, 0.0, 0.0, 0.0], [[]]), None], 16, 200)])
    rest = (g.alias_section([("ali", "idx")])
            + g.field_options_section([("idx", ["a", "the"], [("title", ["AS", "t", "WEIGHT", "2", "NOSTEM"]),
                                                              ("tags", ["SEPARATOR", ";", "CASESENSITIVE"]),
                                                              ("v", []), ("w", [])])])
            + g.synonyms_section([("idx", [("g1", ["car", "auto"]), ("g2", ["x"])]), ("other", [("g", ["y"])])],
                                 [("dict", ["a", "b"])])
            + g.vector_types_section([("idx", "v", "FLOAT16"), ("idx", "w", "FLOAT64")])
            + g.language_section([("idx", "french", ""), ("other", "german", "lang")])
            + g.score_section([("idx", 0.5, "s"), ("other", 3.0, None)]))
    return dx, hn, rest


# The saved graph once the start-up pass has taken out doc:1, which the image
# does not hold: its slots stay, empty, for later inserts.
PRUNED = g.hnsw_section([("idx", "v", 0, [None, None], 16, 200)])


def one_key_image(sections=b""):
    return g.image([[g.record("k", g.string("v"))]] + [[]] * 15, sections)


@pytest.fixture
def launch(tmp_path):
    """Starts a server on a data directory holding `dump` (if any)."""
    running = []

    def start(dump=None, *extra):
        d = tmp_path / f"node{len(running)}"
        d.mkdir()
        if dump is not None:
            (d / "dump.vmr").write_bytes(dump)
        srv = start_server(d, extra)
        running.append(srv)
        return srv

    yield start
    stop_all(running)


def saved(srv):
    with srv.connect() as c:
        assert c.call("SAVE") == "OK"
    with open(os.path.join(srv.dir, "dump.vmr"), "rb") as f:
        return f.read()


def test_loaded_definitions_are_saved_again(launch):
    dx, hn, rest = search_sections()
    srv = launch(one_key_image(dx + hn + rest))
    with srv.connect() as c:
        # Answered LOADING until the start-up index pass is done.
        eventually(lambda: c.call("GET", "k") == b"v", "the start-up index pass")
    assert saved(srv) == g.checked(one_key_image(dx + PRUNED + rest))
    # Without any definition the image holds no section but its checksum.
    assert len(saved(launch())) == 76 + 16


def test_the_log_checkpoint_writes_them_back(launch):
    dx, hn, rest = search_sections()
    srv = launch(one_key_image(dx + hn + rest), "--aof")
    with srv.connect() as c:
        eventually(lambda: c.call("BGREWRITEAOF") == "Background append only file rewriting started",
                   "a rewrite after the start-up index pass")
    path = os.path.join(srv.dir, "dump.vmr")
    eventually(lambda: open(path, "rb").read() == g.checked(one_key_image(dx + PRUNED + rest)),
               "the checkpoint rewrote dump.vmr")


def test_damaged_section_stops_the_start(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    (d / "dump.vmr").write_bytes(one_key_image(g.index_section([g.schema(b"\xff", [])])))
    proc, log_path = start_process(d, ["--port", str(free_port()), "--dir", str(d)])
    assert proc.wait(scaled(30)) == 1
    with open(log_path) as f:
        assert ("[FATAL] dump.vmr cannot be loaded: the snapshot's index section cannot be used: bad index name utf8\n"
                in refusal_log(f.read()))


@pytest.mark.parametrize("mode", ["disabled", "swapdb"])
def test_full_sync_replaces_the_definitions(launch, mode):
    dx, hn, rest = search_sections()
    theirs = g.index_section([g.schema("theirs", [g.text_field("x")])]) + g.synonyms_section([], [("d", ["z"])])

    def script(link):
        link.serve_handshake()
        payload = one_key_image(theirs)
        link.send(b"+FULLRESYNC %s 0\r\n$%d\r\n" % (b"f" * 40, len(payload)) + payload)
        hold(link)

    master = FakeMaster(script)
    try:
        replica = launch(one_key_image(dx + hn + rest), "--repl-diskless-load", mode)
        with replica.connect() as c:
            assert c.call("REPLICAOF", "127.0.0.1", str(master.port)) == "OK"
        eventually(lambda: "Rebuilding 1 search index(es) from the synced dataset" in replica.log(),
                   "the synced definitions were registered")
        # The load may still be finishing as that line is written, and a link
        # the fake master's script dropped (its reads time out under load) is
        # synced again: save once no load is under way.
        with replica.connect() as c:
            eventually(lambda: c.call("SAVE") == "OK", "a save outside a load")
        with open(os.path.join(replica.dir, "dump.vmr"), "rb") as f:
            assert f.read() == g.checked(one_key_image(theirs))
    finally:
        master.close()
