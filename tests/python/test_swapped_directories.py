"""A real process swaps a directory for a symbolic link, again and again, while snapshots or
checkouts run: nothing is ever read or changed through the link. Each test runs for a few
seconds."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import _qn_py as qn
from conftest import make_image, snapshot

pytestmark = pytest.mark.usefixtures("clean_secret")

SECONDS = 2.5

# Swaps `name` inside `parent` (or inside every directory that `parent` matches as a glob) for a
# link to `outside`, leaves the link in place for a moment, and puts the directory back; again
# until it is killed.
SWAPPER = textwrap.dedent("""
    import glob, os, sys, time
    parent, name, outside, aside = sys.argv[1:5]
    print("ready", flush=True)
    while True:
        for d in glob.glob(parent):
            try:
                os.rename(os.path.join(d, name), os.path.join(d, aside))
                os.symlink(outside, os.path.join(d, name))
                time.sleep(0.002)
                os.unlink(os.path.join(d, name))
                os.rename(os.path.join(d, aside), os.path.join(d, name))
            except OSError:
                pass
        time.sleep(0.001)
""")


class Swapper:
    def __init__(self, *args):
        self.child = subprocess.Popen([sys.executable, "-c", SWAPPER, *map(str, args)],
                                      stdout=subprocess.PIPE, text=True)
        assert self.child.stdout.readline() == "ready\n"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.child.kill()
        self.child.wait()
        self.child.stdout.close()


def test_snapshot_never_reads_through_a_swapped_directory(tmp_path, store, store_root):
    root, outside = tmp_path / "w", tmp_path / "outside"
    (root / "aa").mkdir(parents=True)
    (root / "zz" / "deeper").mkdir(parents=True)
    (outside / "deeper").mkdir(parents=True)
    for i in range(100):
        (root / "aa" / f"p{i:03}").write_bytes(b"%d" % i * 1000)
    for rel in ("passwd", "shadow", "deeper/passwd"):
        (root / "zz" / rel).write_bytes(b"decoy")
        (outside / rel).write_bytes(b"secret " + rel.encode())
    secrets = {qn.digest_of(b"secret " + rel.encode())
               for rel in ("passwd", "shadow", "deeper/passwd")}
    # What the walk listed under either name of the moving directory may have vanished; the
    # link itself may vanish between being examined and being read.
    vanished = re.compile(re.escape(f"io: IO error for operation on {root}/zz") +
                          r"(\.aside)?(/.*)?: No such file or directory \(os error 2\)|"
                          r"io: No such file or directory \(os error 2\)")
    outcomes = {"ok": 0, "vanished": 0}
    with Swapper(root, "zz", outside, "zz.aside"):
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            try:
                cid = snapshot(store, root)
            except RuntimeError as e:
                assert vanished.fullmatch(str(e)), str(e)
                outcomes["vanished"] += 1
                continue
            tree = json.loads(qn.read_blob(store, qn.read_manifest(store, cid)["world"]["fs"]))
            assert not secrets & {e.get("blob") for e in tree["entries"]}
            outcomes["ok"] += 1
    stored = {"sha256:" + p.name[:-len(".zst")]
              for p in (store_root / "blobs" / "sha256").glob("*/*.zst")}
    assert not secrets & stored, outcomes


def test_checkout_never_changes_a_mode_through_a_swapped_directory(tmp_path, store):
    outer = tmp_path / "outer"
    (outer / "v").mkdir(parents=True)
    os.chmod(outer / "v", 0o700)
    os.chmod(outer, 0o700)
    work = tmp_path / "work"
    work.mkdir()
    data = qn.put_blob(store, b"x")
    # Files after the directories keep the staging directory alive while the swapper works.
    entries = [{"path": "d", "mode": "0755", "size": 0, "kind": "dir"},
               {"path": "d/v", "mode": "0777", "size": 0, "kind": "dir"}]
    entries += [{"path": f"f/{i}", "mode": "0644", "size": 1, "kind": "file", "blob": data}
                for i in range(300)]
    cid = make_image(store, {"kind": "fs.tree.v1", "entries": entries})
    refusal = "integrity: fs.tree entry d"
    outcomes = {"ok": 0, "refused": 0, "io": 0}
    with Swapper(work / ".qn-restore.*", "d", outer, "d.aside"):
        deadline = time.monotonic() + SECONDS
        n = 0
        while time.monotonic() < deadline:
            n += 1
            try:
                qn.checkout_filesystem(store, cid, str(work / f"out{n}"))
                shutil.rmtree(work / f"out{n}")
                outcomes["ok"] += 1
            except RuntimeError as e:
                # A link met on the way is refused; the swapper's own renames can also take a
                # directory away for a moment.
                assert str(e).startswith((refusal, "io: ")), str(e)
                outcomes["refused" if str(e).startswith(refusal) else "io"] += 1
    assert stat.S_IMODE(os.lstat(outer / "v").st_mode) == 0o700, outcomes
    assert stat.S_IMODE(os.lstat(outer).st_mode) == 0o700, outcomes
    assert sorted(os.listdir(outer)) == ["v"] and os.listdir(outer / "v") == []
