"""The walk over a C++ source tree that the source checks share
(check_layers.py, check_command_lists.py, check_co_await.py)."""
import os
import sys

EXTENSIONS = ('.h', '.cpp', '.inc')


def root_from_args(argv=None):
    """The tree named on the command line, else the src/ beside these scripts."""
    argv = sys.argv if argv is None else argv
    if len(argv) > 1:
        return argv[1]
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')


def source_files(root):
    """The paths, relative to `root`, of its headers, sources and .inc files;
    the files of each folder in name order."""
    for dirpath, _, names in os.walk(root):
        for name in sorted(names):
            if name.endswith(EXTENSIONS):
                yield os.path.relpath(os.path.join(dirpath, name), root)
