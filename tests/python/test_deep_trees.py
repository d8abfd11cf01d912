"""Trees deeper than the walk holds directories open for, and deeper than PATH_MAX: the outcome
is the tree's own, whatever the limit on open files."""

import json
import os
import subprocess
import sys

import pytest

CHILD = r"""
import json, resource, sys
import _qn_py as qn
store_root, root, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
if limit:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
s = qn.QnStore.open(store_root)
try:
    cid = qn.snapshot_filesystem(s, "deep", root, {}, [])
    tree = json.loads(qn.read_blob(s, qn.read_manifest(s, cid)["world"]["fs"]))
    print(json.dumps(["ok", [e["path"] for e in tree["entries"]]]))
except RuntimeError as e:
    print(json.dumps(["error", str(e)]))
"""


def make_chain(root, levels, width):
    """`levels` directories, one inside the other, each beside a file; names of `width` bytes.
    Returns the paths the capture lists for it."""
    dir_name, file_name = "d" * width, "f" * width
    root.mkdir()
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(levels):
            os.close(os.open(file_name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
            os.mkdir(dir_name, dir_fd=fd)
            below = os.open(dir_name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)
    prefixes = [(dir_name + "/") * n for n in range(levels)]
    # Each directory comes right before its contents, and its sibling file after them.
    return [p + dir_name for p in prefixes] + [p + file_name for p in reversed(prefixes)]


@pytest.mark.parametrize("levels, width, fits", [
    (60, 62, True),     # past the levels held open, within PATH_MAX
    (1500, 1, True),    # enough entries for every thread to hold directories at once
    (20, 250, False),   # PATH_MAX reached at level 17
    (70, 62, False),    # at level 66
    (2100, 1, False),   # at level 2,049
])
def test_deep_trees_give_the_same_outcome_at_any_descriptor_limit(tmp_path, levels, width, fits):
    root = tmp_path / "deep"
    paths = make_chain(root, levels, width)
    try:
        outcomes = []
        for limit in (0, 64):
            run = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "store"), str(root),
                                  str(limit)], capture_output=True, text=True, timeout=300,
                                 env={**os.environ, "QN_NUM_THREADS": "8"})
            assert run.returncode == 0, run.stderr[-2000:]
            outcomes.append(json.loads(run.stdout))
    finally:
        # Deeper than shutil.rmtree goes.
        subprocess.run(["rm", "-rf", str(root)], check=True)
    for kind, detail in outcomes:
        if fits:
            assert (kind, detail) == ("ok", paths)
        else:
            # Nothing below PATH_MAX is dropped: the entries past it fail the snapshot.
            assert kind == "error"
            assert detail.startswith(f"io: IO error for operation on {root}/"), detail[:200]
            assert detail.endswith(": File name too long (os error 36)"), detail[-200:]
