"""Every master's search schema as plain data, and the check that all
masters of a cluster hold the same one: the indexes (FT._LIST), each index's
definition and attributes (FT.INFO), its synonym groups (FT.SYNDUMP) and its
aliases (FT.ALIASLIST), and the terms of each named dictionary (FT.DICTDUMP;
no command lists the dictionaries, so the caller names them).

    assert_same_schema(masters, dictionaries=["d"])
"""

# The FT.INFO fields that say how an index is declared; the others count
# documents, terms and bytes, which differ from master to master.
DECLARED = ("index_name", "index_options", "index_definition", "attributes", "stopwords_list", "index_on",
            "prefixes", "num_fields", "fields")


def pairs(reply):
    return {reply[i].decode(): reply[i + 1] for i in range(0, len(reply), 2)}


def indexes_of(node):
    return sorted(node.call("FT._LIST"))


def schema_of(node, dictionaries=()):
    """The schema `node` holds: {index: {"info", "synonyms", "aliases"}} and
    {dictionary: terms}."""
    out = {"indexes": {}, "dictionaries": {}}
    for name in indexes_of(node):
        info = pairs(node.call("FT.INFO", name))
        declared = {k: v for k, v in info.items() if k in DECLARED}
        # Masters given fields at once by separate FT.ALTERs list them in the
        # order they got them, and index alike.
        for listed in ("attributes", "fields"):
            if listed in declared:
                declared[listed] = sorted(declared[listed], key=repr)
        out["indexes"][name] = {
            "info": declared,
            "synonyms": node.call("FT.SYNDUMP", name),
            "aliases": node.call("FT.ALIASLIST", name),
        }
    for d in dictionaries:
        out["dictionaries"][d] = node.call("FT.DICTDUMP", d)
    return out


def info_here(node, name):
    """FT.INFO of this node's own index: inside MULTI, it asks no other
    master (which, lacking the index, would be given it)."""
    with node.connect() as c:
        assert c.call("MULTI") == "OK"
        assert c.call("FT.INFO", name) == "QUEUED"
        return pairs(c.call("EXEC")[0])


def own_schema(node, dictionaries=()):
    """The schema `node` holds itself, asking no other master: its indexes
    (definition, fields, synonyms, aliases) and the terms of `dictionaries`.
    A replica's too."""
    with node.connect() as c:
        indexes = {}
        for name in sorted(c.call("FT._LIST")):
            info = info_here(node, name)
            synonyms = pairs(c.call("FT.SYNDUMP", name))
            indexes[name] = {
                "definition": info["index_definition"],
                # Fields two masters were given at once may be listed in
                # either order.
                "fields": sorted(repr(f) for f in info["attributes"]),
                "synonyms": {term: sorted(groups) for term, groups in synonyms.items()},
                "aliases": sorted(c.call("FT.ALIASLIST", name)),
            }
        dicts = {d: sorted(c.call("FT.DICTDUMP", d)) for d in dictionaries}
    return {"indexes": indexes, "dicts": dicts}


def assert_same_schema(nodes, dictionaries=()):
    """Every node holds the schema of the first; the failure names the node
    that differs. The index lists are compared first: FT.INFO asks the other
    masters too, and one that lacks the index would be made to hold it."""
    first = indexes_of(nodes[0])
    for node in nodes[1:]:
        assert indexes_of(node) == first, f"the indexes of {node.port} differ from those of {nodes[0].port}"
    expected = schema_of(nodes[0], dictionaries)
    for node in nodes[1:]:
        got = schema_of(node, dictionaries)
        assert got == expected, f"the search schema of {node.port} differs from that of {nodes[0].port}"
    return expected
