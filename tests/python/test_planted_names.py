"""A real process plants names in the staging directory, or at the target, while checkouts run:
hard links to an outside file and FIFOs where files are about to be made, an empty directory
where the tree is about to arrive. Nothing outside is ever written, nothing is replaced, and no
checkout blocks. Each test runs for a few seconds."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import time

import _qn_py as qn
from conftest import make_image

SECONDS = 2.5
FILES = 300

# Plants, in every staging directory's "f", hard links to `outside` and FIFOs at the names of
# files not yet made, last names first. A FIFO is opened for reading now and then, so that a
# writer that opened one does not block for ever but fails.
IN_STAGING = textwrap.dedent("""
    import glob, os, sys
    work, outside, files, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    fifos = []
    print("ready", flush=True)
    while not os.path.exists(stop):
        for d in glob.glob(os.path.join(work, ".qn-restore.*", "f")):
            for i in reversed(range(files)):
                p = os.path.join(d, str(i))
                try:
                    if i % 2:
                        os.link(outside, p)
                    else:
                        os.mkfifo(p)
                        fifos.append(p)
                except OSError:
                    pass
        for p in fifos:
            try:
                os.close(os.open(p, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        fifos = [p for p in fifos if os.path.exists(p)]
""")

# Makes an empty directory at `target` whenever a staging directory exists, and keeps it open:
# a directory of its own that the checkout replaced has no name left. Prints how many it made
# and how many of them were replaced once `stop` exists.
AT_TARGET = textwrap.dedent("""
    import glob, json, os, sys
    work, target, stop = sys.argv[1:4]
    made = []
    def replaced():
        return sum(os.fstat(fd).st_nlink == 0 for fd in made)
    print("ready", flush=True)
    while not os.path.exists(stop) and not replaced():
        if glob.glob(os.path.join(work, ".qn-restore.*")):
            try:
                os.mkdir(target)
                made.append(os.open(target, os.O_RDONLY | os.O_DIRECTORY))
            except OSError:
                pass
    print(json.dumps({"made": len(made), "replaced": replaced()}), flush=True)
""")


class Planter:
    """Runs `script` with `args` and a stop file; stop() ends it and returns its last line."""

    def __init__(self, tmp_path, script, *args):
        self.stop_file = tmp_path / "stop"
        self.child = subprocess.Popen(
            [sys.executable, "-c", script, *map(str, args), str(self.stop_file)],
            stdout=subprocess.PIPE, text=True)
        assert self.child.stdout.readline() == "ready\n"

    def __enter__(self):
        return self

    def stop(self):
        self.stop_file.touch()
        out, _ = self.child.communicate(timeout=60)
        return out.strip()

    def __exit__(self, *exc):
        if self.child.poll() is None:
            self.child.kill()
            self.child.communicate()


def file_image(store):
    data = qn.put_blob(store, b"x")
    entries = [{"path": f"f/{i}", "mode": "0755", "size": 1, "kind": "file", "blob": data}
               for i in range(FILES)]
    return make_image(store, {"kind": "fs.tree.v1", "entries": entries})


def remove_staging(work):
    """Removes what failed checkouts left, first out of the planter's sight."""
    for d in work.glob(".qn-restore.*"):
        gone = work.parent / ("gone" + d.name)
        os.rename(d, gone)
        # A plant already on its way when the name changed may still land: a second pass
        # removes it.
        shutil.rmtree(gone, ignore_errors=True)
        if gone.exists():
            shutil.rmtree(gone)


def test_files_planted_in_staging_are_refused_and_outside_is_untouched(tmp_path, store):
    work, outside = tmp_path / "work", tmp_path / "outside"
    work.mkdir()
    outside.write_bytes(b"outside")
    os.chmod(outside, 0o600)
    cid = file_image(store)
    taken = re.compile(r"integrity: fs\.tree entry f/\d+ finds its name in the staging "
                       "directory taken \u2014 refusing")
    outcomes = {"ok": 0, "refused": 0}
    with Planter(tmp_path, IN_STAGING, work, outside, FILES) as planter:
        deadline = time.monotonic() + SECONDS
        n = 0
        while time.monotonic() < deadline:
            n += 1
            target = work / f"out{n}"
            try:
                qn.checkout_filesystem(store, cid, str(target))
            except RuntimeError as e:
                assert taken.fullmatch(str(e)), (str(e), outcomes)
                outcomes["refused"] += 1
                remove_staging(work)
                continue
            for p in (target / "f").iterdir():
                st = os.lstat(p)
                assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1, (p, outcomes)
                assert p.read_bytes() == b"x"
            shutil.rmtree(target)
            outcomes["ok"] += 1
        planter.stop()
    remove_staging(work)
    assert outside.read_bytes() == b"outside", outcomes
    assert stat.S_IMODE(os.stat(outside).st_mode) == 0o600, outcomes
    assert os.stat(outside).st_nlink == 1


def test_directory_made_at_the_target_is_never_replaced(tmp_path, store):
    work, aside = tmp_path / "work", tmp_path / "aside"
    work.mkdir()
    aside.mkdir()
    target = work / "out"
    cid = file_image(store)
    refusal = f"io: restore_tree refuses to overwrite existing path {target}"
    outcomes = {"ok": 0, "refused": 0}
    with Planter(tmp_path, AT_TARGET, work, target) as planter:
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            try:
                qn.checkout_filesystem(store, cid, str(target))
            except RuntimeError as e:
                assert str(e) == refusal, (str(e), outcomes)
                outcomes["refused"] += 1
                # The planter's directory, kept under another name so that it stays linked.
                assert os.listdir(target) == []
                os.rename(target, aside / str(outcomes["refused"]))
                remove_staging(work)
                continue
            assert len(os.listdir(target / "f")) == FILES
            shutil.rmtree(target)
            outcomes["ok"] += 1
        report = json.loads(planter.stop())
    assert report["replaced"] == 0, (report, outcomes)
