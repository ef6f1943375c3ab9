#!/usr/bin/python3
"""Layers point one way: a folder of src/ may include its own headers and
those of folders on a lower layer, never a higher one.

Each folder (a command family counts as its own folder) has a layer number
below; a folder left out of the table fails the check, so a new subsystem
declares where it sits when it lands. Lower layers know nothing of higher
ones: a higher layer reaches down by including, a lower one reaches up only
through hooks it exposes (function pointers, observers) that the higher layer
installs. Folders on the same layer may include each other's headers.

PENDING lists includes that still point up, each with what removes it; the
check fails on any other upward include, and on a PENDING line that no longer
occurs (so the list only shrinks)."""
import os
import re
import sys

LAYERS = {
    'base': 0,
    'mem': 1,
    'runtime': 2,
    'stats': 3,
    'resp': 4,
    'command_table': 5,
    'stats/cmdstats': 6,        # per-command statistics, by registered name
    'sync': 6,
    'types': 7,
    'store': 8,
    'client_pause': 9, 'blocking': 9, 'txn': 9,
    'pubsub': 9,                # the pub/sub hub; events publish through it
    'search': 9,                # index definitions as data and the store's catalogue of them
    'search/text': 9,           # tokenizer, stemming, the term dictionary and text records
    # Invalidations and MONITOR lines travel through the clients' push queues.
    'clients': 10, 'tracking': 10, 'events': 10,
    'config': 11,
    'acl': 12,
    'commands': 13,             # the family contract (commands/context.h)
    # The JSONPath engine and FPHA rounding: below the search engine and the
    # loaders, which compile field paths and widen half floats with them.
    'commands/json_path': 13, 'commands/json_fpha': 13,
    'persistence/aof': 14,
    'persistence/snapshot': 14,  # the native image: below the log, replication and the commands
    'persistence/rdb': 14,       # RDB import: beside the native image, which restores RDB payloads through it
    'replication': 15,
    'keyspace': 16,
    'cluster': 17, 'vector': 17, 'persistence/backup': 17,
    # Postings (document ids, key order, tags, numbers), the query tree and
    # scoring: they use the cluster's key slots and the vector kernels.
    'search/postings': 17, 'search/query': 17, 'search/score': 17,
    'pipeline': 18,
    'commands/helpers': 19,
    # The replica side: sessions apply the master's stream through the pipeline.
    'replication/replica_client': 21,
    'commands/generics': 20, 'commands/strings': 20, 'commands/bitmap': 20,
    'commands/hyperloglog': 20, 'commands/connection': 20, 'commands/debug': 20,
    'commands/lists': 20, 'commands/sets': 20,
    'commands/hash': 20, 'commands/hash_import': 20,
    'commands/zset': 20, 'commands/geo': 20,
    'commands/streams': 20, 'commands/stream_extra': 20,
    'commands/json': 20,
    'commands/ts': 20, 'commands/ts_query': 20,
    'commands/transaction': 20,
    'commands/login': 20,      # AUTH and HELLO, answered by the connection task
    'commands/blocking_wait': 20,
    'commands/pubsub': 20,
    'commands/slowlog': 20, 'commands/latency': 20, 'commands/cluster': 20, 'commands/hotkeys': 20, 'commands/memory': 20,
    'commands/arrays': 20,
    'commands/vset': 20, 'commands/vset_filter': 20,
    'commands/backup': 20,
    'net': 21,
    'commands/server': 22,      # administration: reads every subsystem
    'commands/acl': 22,         # the ACL command (uses the administration HELP reply)
    'commands/registry': 23,    # every family's handler, for dispatch
    'process': 24,
    '.': 25,                    # main.cpp
}

# (including file, included header): what removes it.
PENDING = {
}

SPLIT = ('commands', 'persistence', 'stats', 'replication', 'search')


def folder(path):
    parts = path.split('/')[:-1]
    if not parts:
        return '.'
    if parts[0] in SPLIT and len(parts) > 1:
        return '/'.join(parts[:2])
    return parts[0]


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
    errors = []
    seen_pending = set()
    for dirpath, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith(('.h', '.cpp', '.inc')):
                continue
            path = os.path.relpath(os.path.join(dirpath, name), root)
            mine = folder(path)
            if mine not in LAYERS:
                errors.append(f'{path}: folder {mine!r} has no layer; add it to LAYERS')
                continue
            with open(os.path.join(root, path), encoding='utf-8') as f:
                for n, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m or not os.path.exists(os.path.join(root, m.group(1))):
                        continue
                    theirs = folder(m.group(1))
                    if theirs not in LAYERS:
                        continue  # reported for that folder's own files
                    if LAYERS[theirs] > LAYERS[mine]:
                        key = (path, m.group(1))
                        if key in PENDING:
                            seen_pending.add(key)
                            continue
                        errors.append(f'{path}:{n}: {mine} (layer {LAYERS[mine]}) includes '
                                      f'{m.group(1)} of {theirs} (layer {LAYERS[theirs]})')
    for key in sorted(set(PENDING) - seen_pending):
        errors.append(f'{key[0]} no longer includes {key[1]}: remove it from PENDING')
    for e in errors:
        print(e)
    print(f'layers: {len(errors)} problems, {len(seen_pending)} pending upward includes')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
