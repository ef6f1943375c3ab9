#!/usr/bin/python3
"""Layers point one way: a folder of src/ may include its own headers and
those of folders on a lower layer, never a higher one, and the folders of one
layer include each other without a cycle.

Each folder has a layer number below, and a folder inside another is a folder
of its own (a command family, cluster/bus): a folder left out of the table
fails the check, so a new subsystem declares where it sits when it lands, and
a folder and the folders inside it include each other without a cycle like
any others. Lower layers know nothing of higher
ones: a higher layer reaches down by including, a lower one reaches up only
through hooks it exposes (function pointers, observers) that the higher layer
installs. Folders on the same layer may include each other's headers as long
as the includes between folders form no cycle: two folders that need each
other are one subsystem, or share a declaration that belongs in a lower folder.

There are no exceptions: every upward include and every cycle fails."""
import os
import re
import sys

from src_tree import root_from_args, source_files

LAYERS = {
    'base': 0,
    'mem': 1,
    'numbers': 1,               # integer, float and score texts: parsing and canonical forms
    'runtime': 2,
    'stats': 3,
    'resp': 4,
    'command_table': 5,
    'stats/cmdstats': 6,        # per-command statistics, by registered name
    'sync': 6,
    'types': 7,
    # The JSONPath engine and FPHA rounding: below the search engine and the
    # loaders, which compile field paths and widen half floats with them.
    'json_path': 8, 'json_fpha': 8,
    'store': 9,
    'client_pause': 10, 'blocking': 10, 'txn': 10,
    'pubsub': 10,               # the pub/sub hub; events publish through it
    'search': 10,               # index definitions as data and the store's catalogue of them
    'search/text': 10,          # tokenizer, stemming, the term dictionary and text records
    'search/settings': 10,      # the search settings table (FT.CONFIG, CONFIG search-*)
    'search/dicts': 10,         # a store's custom dictionaries (FT.DICT*, FT.SPELLCHECK)
    'clients': 11,
    # Invalidations and MONITOR lines travel through the clients' push queues.
    'tracking': 12, 'events': 12,
    'config': 13,
    'acl': 14,
    'command_context': 15,      # the record a command runs with and the family contract
    'persistence/failpoints': 16,  # named pause points of the crash tests
    'persistence/snapshot': 17,    # the native image and dump.vmr
    'persistence/rdb': 18,         # RDB import, into native values
    'persistence/aof': 18,         # the log; its checkpoint writes a native image
    'persistence/payload': 19,     # DUMP/RESTORE payloads: native, or RDB through the importer
    'replication': 20,
    'keyspace': 21,
    # The cluster state; above it, on the same layer, slot migration's moving
    # parts act on it, and the bus acts on both and starts cluster mode.
    'cluster': 22, 'cluster/migration': 22, 'cluster/bus': 22,
    'vector': 22, 'persistence/backup': 22,
    # Postings (document ids, key order, tags, numbers), the query tree and
    # scoring: they use the cluster's key slots and the vector kernels.
    'search/postings': 22, 'search/query': 22, 'search/score': 22,
    # The live catalogue, its hooks and backfills over the keyspace.
    'search/catalogue': 22,
    'search/vector': 22,        # HNSW graphs, flat indexes, KNN and graph compaction
    # The aggregation expression language and its rows: pure functions over
    # texts, beside the query language they complement.
    'search/aggregate': 22,
    'pipeline': 23,
    'commands/helpers': 24,
    'commands/generics': 25, 'commands/strings': 25, 'commands/bitmap': 25,
    'commands/hyperloglog': 25, 'commands/connection': 25, 'commands/debug': 25,
    'commands/lists': 25, 'commands/sets': 25,
    'commands/hash': 25, 'commands/hash_import': 25,
    'commands/zset': 25, 'commands/geo': 25,
    'commands/streams': 25, 'commands/stream_extra': 25,
    'commands/json': 25,
    'commands/ts_series': 25,  # what the time-series commands and queries share
    'commands/ts': 25, 'commands/ts_query': 25,
    'commands/transaction': 25,
    'commands/login': 25,      # AUTH and HELLO, answered by the connection task
    'commands/blocking_wait': 25,
    'commands/pubsub': 25,
    'commands/slowlog': 25, 'commands/latency': 25, 'commands/cluster': 25, 'commands/hotkeys': 25, 'commands/memory': 25,
    'commands/arrays': 25,
    'commands/vset': 25, 'commands/vset_filter': 25,
    'commands/backup': 25,
    'commands/search': 25,      # the FT commands
    'net': 26,
    # The replica side: sessions apply the master's stream through the pipeline.
    'replica_client': 26,
    'commands/server': 27,      # administration: reads every subsystem
    'commands/acl': 27,         # the ACL command (uses the administration HELP reply)
    'commands/registry': 28,    # every family's handler, for dispatch
    'process': 29,
    '.': 30,                    # main.cpp
}

def folder(path):
    """The folder of a file: its whole directory, so a folder inside another
    is checked as a folder of its own."""
    return os.path.dirname(path) or '.'


def includes(root):
    """(including file, line number, folder, included header, its folder) for
    every include of a header of src/."""
    for path in source_files(root):
        with open(os.path.join(root, path), encoding='utf-8') as f:
            for n, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if m and os.path.exists(os.path.join(root, m.group(1))):
                    yield path, n, folder(path), m.group(1), folder(m.group(1))


def cycles(edges):
    """The strongly connected components of more than one folder (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main():
    # The tree checked: src/ beside this script, or the folder named (tests).
    root = root_from_args()
    errors = []
    unknown = set()
    edges = {}
    why = {}
    for path in source_files(root):
        if folder(path) not in LAYERS:
            unknown.add((path, folder(path)))
    for path, n, mine, header, theirs in includes(root):
        if mine not in LAYERS:
            continue
        if theirs not in LAYERS or theirs == mine:
            continue  # an unknown folder is reported for its own files
        if LAYERS[theirs] > LAYERS[mine]:
            errors.append(f'{path}:{n}: {mine} (layer {LAYERS[mine]}) includes '
                          f'{header} of {theirs} (layer {LAYERS[theirs]})')
        edges.setdefault(mine, set()).add(theirs)
        why.setdefault((mine, theirs), []).append(f'{path}:{n} -> {header}')
    for path, mine in sorted(unknown):
        errors.append(f'{path}: folder {mine!r} has no layer; add it to LAYERS')
    for comp in cycles(edges):
        errors.append('include cycle between folders: ' + ', '.join(comp))
        for a in comp:
            for b in sorted(edges[a]):
                if b in comp:
                    for w in why[(a, b)]:
                        errors.append(f'    {a} -> {b}: {w}')
    for e in errors:
        print(e)
    print(f'layers: {len(errors)} problems')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
