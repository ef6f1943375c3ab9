#!/usr/bin/python3
"""Every fact about a command lives in its row (src/command_table/rows.cpp):
no other file keeps a list of command names.

A file of src/ outside src/command_table/ and the command families' own
folders (src/commands/<family>/) may name at most LIMIT commands as string
literals: a few names compared for a rule of their own are fine, a list that
decides something per command belongs in the rows as a mark or a column.
Names in comments do not count; every distinct literal that spells a
command's name (as the rows spell it, upper case) does.

Usage: check_command_lists.py [SRC]   (default: the src/ beside this script)"""
import os
import re
import sys

from src_tree import root_from_args, source_files

LIMIT = 12

# Folders under src/commands/ that are not a family's own: shared by all.
SHARED_COMMAND_FOLDERS = {'helpers', 'registry'}

ROW_NAME = re.compile(r'^\s*\{"([A-Z][A-Z0-9_.-]*)",', re.M)
TOKEN = re.compile(r'"(?:[^"\\\n]|\\.)*"' r"|'(?:[^'\\\n]|\\.)+'" r'|/\*.*?\*/|//[^\n]*', re.S)


def command_names(src):
    with open(os.path.join(src, 'command_table', 'rows.cpp'), encoding='utf-8') as f:
        return set(ROW_NAME.findall(f.read()))


def exempt(path):
    parts = path.split(os.sep)
    if parts[0] == 'command_table':
        return True
    return parts[0] == 'commands' and len(parts) > 2 and parts[1] not in SHARED_COMMAND_FOLDERS


def literals(text):
    """The string literals of C++ source text; comments and character
    literals are skipped whole, so a quote inside either starts no string and
    a "//" inside a string starts no comment."""
    return [m.group(0)[1:-1] for m in TOKEN.finditer(text) if m.group(0).startswith('"')]


def main():
    src = root_from_args()
    names = command_names(src)
    if len(names) < 300:
        print(f'command lists: only {len(names)} row names read from rows.cpp; has its row form changed?')
        return 1
    errors = []
    for path in source_files(src):
        if exempt(path):
            continue
        with open(os.path.join(src, path), encoding='utf-8', errors='replace') as f:
            named = sorted({s for s in literals(f.read()) if s in names})
        if len(named) > LIMIT:
            errors.append(f'{path}: names {len(named)} commands ({" ".join(named)}); '
                          f'a fact about commands belongs in their rows (command_table/rows.cpp)')
    for e in errors:
        print(e)
    print(f'command lists: {len(errors)} files name more than {LIMIT} commands')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
