"""The layering check (scripts/check_layers.py) over small source trees: it
passes a tree whose includes point down and form no cycle, and fails, naming
the includes, on an upward include and on a cycle between folders of one
layer, a folder inside another counting as a folder of its own."""
import os
import subprocess

import pytest

from conftest import ROOT

CHECK = os.path.join(ROOT, "scripts", "check_layers.py")


def run_check(tree, files):
    for path, text in files.items():
        full = tree / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_text(text)
    done = subprocess.run(["/usr/bin/python3", CHECK, str(tree)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


# tracking and events share a layer; clients sits below them, base at the bottom.
CASES = [
    ("downward includes pass",
     {"base/a.h": "", "clients/c.h": '#include "base/a.h"\n', "tracking/t.cpp": '#include "clients/c.h"\n',
      "events/e.cpp": '#include "tracking/t.h"\n', "tracking/t.h": '#include "base/a.h"\n'},
     0, []),
    ("an include one layer up fails",
     {"clients/c.h": '#include "tracking/t.h"\n', "tracking/t.h": ""},
     1, ["clients/c.h:1: clients (layer", "includes tracking/t.h of tracking"]),
    ("a cycle between folders of one layer fails",
     {"tracking/t.cpp": '#include "events/e.h"\n', "events/e.h": "",
      "events/e.cpp": '\n#include "tracking/t.h"\n', "tracking/t.h": ""},
     1, ["include cycle between folders: events, tracking",
         "events -> tracking: events/e.cpp:2 -> tracking/t.h",
         "tracking -> events: tracking/t.cpp:1 -> events/e.h"]),
    ("a folder without a layer fails",
     {"nowhere/n.cpp": ""},
     1, ["nowhere/n.cpp: folder 'nowhere' has no layer"]),
    # A folder inside another is a folder of its own: the cluster state and
    # its bus may not need each other.
    ("a cycle between a folder and one inside it fails",
     {"cluster/state.h": "", "cluster/start.cpp": '#include "cluster/bus/runtime.h"\n',
      "cluster/bus/runtime.h": '#include "cluster/state.h"\n'},
     1, ["include cycle between folders: cluster, cluster/bus",
         "cluster -> cluster/bus: cluster/start.cpp:1 -> cluster/bus/runtime.h",
         "cluster/bus -> cluster: cluster/bus/runtime.h:1 -> cluster/state.h"]),
    ("a folder inside another passes when it only reaches down",
     {"cluster/state.h": "", "cluster/bus/runtime.h": '#include "cluster/state.h"\n',
      "cluster/migration/flow.h": '#include "cluster/state.h"\n',
      "cluster/bus/apply.cpp": '#include "cluster/migration/flow.h"\n'},
     0, []),
    ("a folder inside another without a layer fails",
     {"base/inner/i.cpp": ""},
     1, ["base/inner/i.cpp: folder 'base/inner' has no layer"]),
]


@pytest.mark.parametrize("files,status,lines", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_layer_check(tmp_path, files, status, lines):
    code, out = run_check(tmp_path, files)
    assert code == status, out
    for line in lines:
        assert line in out, out

