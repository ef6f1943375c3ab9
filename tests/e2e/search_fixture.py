"""The small search index most FT tests read: three documents under doc:
with a TEXT, a NUMERIC, a TAG and a two-dimensional FLAT vector field."""
import struct

SCHEMA = ("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:", "SCHEMA", "title", "TEXT", "price", "NUMERIC",
          "tags", "TAG", "v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")
DOCS = {
    "doc:1": ("Hello, world!", 10, "red", (0, 0)),
    "doc:2": ("running fast", 20, "blue", (3, 4)),
    "doc:3": ("quiet night", 5, "blue,green", (1, 0)),
}


def vec(x, y):
    return struct.pack("<2f", x, y)


def fill(conn):
    """Creates idx and writes its documents."""
    assert conn.call(*SCHEMA) == "OK"
    for key, (title, price, tags, v) in DOCS.items():
        conn.call("HSET", key, "title", title, "price", str(price), "tags", tags, "v", vec(*v))
