"""Files whose size is not their length: procfs and sysfs make a file's content as it is read,
and fstat shows 0 or a page for it whatever that holds. Such a file is stored as a read to its
end finds it."""
import glob
import json
import os

import pytest

import _qn_py as qn
from conftest import snapshot

pytestmark = pytest.mark.usefixtures("clean_secret")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def readable_files(directory):
    """{name: content} of a directory that holds only regular files a read can take, or None."""
    try:
        names = os.listdir(directory)
        if not names or not all(os.path.isfile(os.path.join(directory, n)) for n in names):
            return None
        return {n: read(os.path.join(directory, n)) for n in names}
    except OSError:
        return None


@pytest.mark.parametrize("candidates", [
    ["/proc/sys/kernel/random", "/proc/sys/fs/inotify"],
    sorted(glob.glob("/sys/module/*/parameters")),
], ids=["procfs", "sysfs"])
def test_pseudo_files_are_stored_as_a_read_to_their_end_finds_them(store, candidates):
    found = next(((d, files) for d in candidates if (files := readable_files(d))), None)
    if found is None:
        pytest.skip("no such directory here")
    root, before = found
    tree = json.loads(qn.read_blob(store, qn.read_manifest(store, snapshot(store, root))
                                   ["world"]["fs"]))
    after = readable_files(root)
    entries = {e["path"]: e for e in tree["entries"]}
    assert sorted(entries) == sorted(before)
    sizes_not_lengths = 0
    for name, entry in entries.items():
        stored = qn.read_blob(store, entry["blob"])
        assert entry["size"] == len(stored), name
        # A file that reads alike before and after (most do) was stored as those reads found it.
        if before[name] == after.get(name):
            assert stored == before[name], name
            sizes_not_lengths += os.stat(os.path.join(root, name)).st_size != len(stored)
    assert sizes_not_lengths > 0
