import json
import os
import pathlib
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import pytest

import _qn_py as qn
from conftest import (EMPTY, blob_file, layer, make_image, manifest_doc, plant_blob, put_json,
                      raw_frame, snapshot)

pytestmark = pytest.mark.usefixtures("clean_secret")

IS_ROOT = os.geteuid() == 0
DASH = "\u2014"


def walk(root):
    """Every entry below `root` (links not followed): kind, permission bits and content."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("symlink", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return out


def mode_of(p):
    return stat.S_IMODE(os.lstat(p).st_mode)


# Tree entries for crafted images; a file's bytes are stored so that its blob exists. A field
# given as DROP is left out of the entry.
DROP = object()


def f(path, data=b"x", mode="0644", **extra):
    return ("file", path, data, mode, extra)


def d(path, mode="0755", **extra):
    return ("dir", path, None, mode, extra)


def link(path, target, **extra):
    return ("symlink", path, target, "0777", extra)


def tree_of(store, rows, kind="fs.tree.v1"):
    entries = []
    for entry_kind, path, data, mode, extra in rows:
        e = {"path": path, "mode": mode, "size": 0, "kind": entry_kind}
        if entry_kind == "file":
            e["size"] = len(data)
            e["blob"] = qn.put_blob(store, data)
        elif entry_kind == "symlink":
            e["size"] = len(data.encode())
            e["blob"] = qn.digest_of(data.encode())
            e["link_target"] = data
        e.update(extra)
        entries.append({k: v for k, v in e.items() if v is not DROP})
    return {"kind": kind, "entries": entries}


def image(store, rows, **kw):
    return make_image(store, tree_of(store, rows, **kw))


@pytest.fixture
def sandbox(tmp_path):
    """outer/ holding a victim directory beside the parent the target goes into."""
    outer = tmp_path / "outer"
    (outer / "victim").mkdir(parents=True)
    (outer / "victim" / "keep").write_bytes(b"keep")
    return outer


def staging_dirs(parent):
    if not parent.exists():
        return []
    return [p for p in parent.iterdir() if p.name.startswith(".qn-restore.")]


# ---- round trip ----------------------------------------------------------------------------


def build_varied(root):
    files = [("empty", b"", 0o644), ("bin", bytes(range(256)) * 9, 0o644),
             ("big", os.urandom(300_000), 0o644), ("exec.sh", b"#!/bin/sh\n", 0o755),
             ("ro.txt", b"read only", 0o444), ("secret", b"s", 0o600),
             ("deep/a/b/c/d.txt", b"deep", 0o640), ("naïve ünï code.txt", b"u", 0o644),
             ("ro_dir/f", b"in ro", 0o644), ("ro_dir/sub/g", b"g", 0o644), ("a-1", b"a", 0o644),
             ("a/b", b"b", 0o644), ("a.txt", b"t", 0o644)]
    if IS_ROOT:
        files.append(("suid", b"s", 0o4755))
    for rel, data, mode in files:
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        os.chmod(p, mode)
    for rel, mode in [("emptydir", 0o755), ("private", 0o700), ("sticky", 0o1777),
                      ("deep/a", 0o750)]:
        (root / rel).mkdir(exist_ok=True)
        os.chmod(root / rel, mode)
    for rel, target in [("link_to_file", "deep/a/b/c/d.txt"), ("link_to_dir", "deep"),
                        ("dangling", "nowhere"), ("deep/a/up", "../../bin"), ("dot", "./bin"),
                        ("deep/a/b/sib", "c/../c/d.txt")]:
        os.symlink(target, root / rel)
    os.chmod(root / "ro_dir", 0o555)


def test_round_trip(store, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    build_varied(src)
    cid = snapshot(store, src)
    target = tmp_path / "restored" / "t"
    assert qn.checkout_filesystem(store, cid, str(target)) is None
    assert walk(target) == walk(src)
    # The restored tree captures to the very same tree document.
    fs_of = [qn.read_manifest(store, c)["world"]["fs"] for c in (cid, snapshot(store, target))]
    assert fs_of[0] == fs_of[1]
    assert staging_dirs(target.parent) == []


def test_large_file_round_trip(store, tmp_path):
    # Read in pieces and compressed by several threads on the way in, streamed on the way out.
    data = os.urandom(1 << 20) * 5 + b"tail"
    src = tmp_path / "src"
    src.mkdir()
    (src / "big.bin").write_bytes(data)
    cid = snapshot(store, src)
    target = tmp_path / "t"
    qn.checkout_filesystem(store, cid, str(target))
    assert (target / "big.bin").read_bytes() == data
    [entry] = json.loads(layer(store, cid, "world", "fs"))["entries"]
    assert entry["blob"] == qn.put_blob(store, data) and entry["size"] == len(data)
    assert qn.read_blob(store, entry["blob"]) == data


def test_many_files_and_a_few_large_ones_restore_exactly(store, tmp_path):
    # Written by several workers at once: small files in runs, the large ones first.
    src = tmp_path / "src"
    modes = [0o644, 0o600, 0o755, 0o444, 0o640]
    for i in range(1500):
        p = src / f"d{i % 30:02}" / f"f{i}"
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(os.urandom(i % 700))
        os.chmod(p, modes[i % len(modes)])
    for i, mb in enumerate([3, 1, 2]):
        p = src / f"d{i:02}" / f"large{i}"
        p.write_bytes(os.urandom(1 << 18) * (4 * mb) + bytes([i]))
        os.chmod(p, modes[i])
    cid = snapshot(store, src)
    target = tmp_path / "t"
    qn.checkout_filesystem(store, cid, str(target))
    assert walk(target) == walk(src)


def many_rows(count=300, per_dir=40):
    return [f(f"d{i // per_dir}/f{i}", b"%d" % i, "0640") for i in range(count)]


# Entries fail in list order whichever worker writes which file: the first failing entry is
# reported, a blob before its own directory.
BAD_ENTRIES = {
    "missing blob": (f("d1/missing", blob="sha256:" + "0" * 64),
                     r"io: No such file or directory \(os error 2\)"),
    "damaged blob": (f("d2/damaged", b"good" * 5000),
                     "integrity: blob sha256:[0-9a-f]{64} on disk hashes to sha256:[0-9a-f]{64}"),
    "escaping link": (link("d3/up", "../../x"),
                      f"integrity: symlink target ../../x escapes restore root {DASH} refusing"),
    "file through link": (f("lnk/f"),
                          f"integrity: fs.tree entry lnk/f passes through symbolic link lnk "
                          f"{DASH} refusing"),
    "missing blob through link": (f("lnk/g", blob="sha256:" + "1" * 64),
                                  r"io: No such file or directory \(os error 2\)"),
}


@pytest.mark.parametrize("first", list(BAD_ENTRIES))
def test_first_failing_entry_is_reported_and_no_target_made(store, store_root, tmp_path, first):
    rows = [link("lnk", "d0")] + many_rows()
    later = [name for name in BAD_ENTRIES if name != first]
    for pos, name in zip([150, 220, 240, 260, 280], [first] + later):
        rows.insert(pos, BAD_ENTRIES[name][0])
    tree = tree_of(store, rows)
    damaged = next(e for e in tree["entries"] if e["path"] == "d2/damaged")
    other = b"other" * 4000
    plant_blob(store_root, b"good" * 5000,
               blob_file(store_root, qn.put_blob(store, other)).read_bytes())
    assert damaged["blob"] == qn.digest_of(b"good" * 5000)
    cid = make_image(store, tree)
    target = tmp_path / "parent" / "t"
    with pytest.raises(RuntimeError) as info:
        qn.checkout_filesystem(store, cid, str(target))
    assert re.fullmatch(BAD_ENTRIES[first][1], str(info.value)), str(info.value)
    assert not os.path.lexists(target)
    [staging] = staging_dirs(target.parent)
    # Everything listed before the failing entry is in place; nothing of a failed file is left.
    for i in range(149):
        assert (staging / f"d{i // 40}" / f"f{i}").read_bytes() == b"%d" % i
    assert not (staging / "d1" / "missing").exists() and not (staging / "d2" / "damaged").exists()


@pytest.mark.parametrize("damage", ["other content", "false size"])
def test_blob_failing_its_check_leaves_no_file(store, store_root, tmp_path, damage):
    # Large enough that pieces of it are written before the check at its end fails.
    data = os.urandom(1 << 20)
    if damage == "other content":
        other = os.urandom(1 << 20)
        frame = blob_file(store_root, qn.put_blob(store, other)).read_bytes()
        message = f"integrity: blob {qn.digest_of(data)} on disk hashes to {qn.digest_of(other)}"
    else:
        frame = raw_frame(data, 1 << 60)
        message = "io: Data corruption detected"
    cid = make_image(store, {"kind": "fs.tree.v1", "entries": [
        {"path": "first", "mode": "0644", "size": 1, "kind": "file",
         "blob": qn.put_blob(store, b"1")},
        {"path": "big", "mode": "0644", "size": len(data), "kind": "file",
         "blob": plant_blob(store_root, data, frame)}]})
    target = tmp_path / "parent" / "t"
    with pytest.raises(RuntimeError) as info:
        qn.checkout_filesystem(store, cid, str(target))
    assert str(info.value) == message
    assert not os.path.lexists(target)
    [staging] = staging_dirs(target.parent)
    assert os.listdir(staging) == ["first"]


def test_empty_tree_and_keyword_arguments(store, tmp_path):
    cid = snapshot(store, tmp_path / "missing")
    target = tmp_path / "t"
    qn.checkout_filesystem(target_path=str(target), cid=cid, store=store)
    assert target.is_dir() and list(target.iterdir()) == []
    assert mode_of(target) == 0o777 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_missing_parents_are_created(store, tmp_path):
    cid = image(store, [f("x")])
    target = tmp_path / "a" / "b" / "t"
    old = os.umask(0o027)
    try:
        qn.checkout_filesystem(store, cid, str(target))
    finally:
        os.umask(old)
    assert (target / "x").read_bytes() == b"x"
    assert mode_of(tmp_path / "a") == mode_of(tmp_path / "a" / "b") == 0o750


def test_parent_reached_through_a_symlink(store, tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink("real", tmp_path / "via")
    qn.checkout_filesystem(store, image(store, [f("x")]), str(tmp_path / "via" / "t"))
    assert (tmp_path / "real" / "t" / "x").read_bytes() == b"x"


def test_target_with_nul(store, tmp_path):
    cid = image(store, [f("x")])
    with pytest.raises(RuntimeError, match="^io: "):
        qn.checkout_filesystem(store, cid, str(tmp_path / "p\0q" / "t"))
    assert os.listdir(tmp_path) == ["store"]
    # With the NUL in the last name the parent is fine: the staging directory is filled there
    # and only the rename fails.
    with pytest.raises(RuntimeError, match="^io: "):
        qn.checkout_filesystem(store, cid, str(tmp_path / "t\0"))
    [staging] = staging_dirs(tmp_path)
    assert (staging / "x").read_bytes() == b"x"


def test_target_home_expansion(store, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    qn.checkout_filesystem(store, image(store, [f("x")]), "~/t")
    assert (tmp_path / "home" / "t" / "x").read_bytes() == b"x"


# ---- refusals before anything is created -----------------------------------------------------


@pytest.mark.parametrize("kind", ["file", "dir", "link_to_file", "link_to_dir"])
def test_existing_target_is_refused(store, tmp_path, kind):
    cid = image(store, [f("x")])
    parent = tmp_path / "p"
    parent.mkdir()
    (parent / "real_file").write_bytes(b"r")
    target = parent / "t"
    if kind == "file":
        target.write_bytes(b"old")
    elif kind == "dir":
        target.mkdir()
    elif kind == "link_to_file":
        os.symlink("real_file", target)
    else:
        os.symlink(".", target)
    before = walk(parent)
    with pytest.raises(RuntimeError) as info:
        qn.checkout_filesystem(store, cid, str(target))
    assert str(info.value) == f"io: restore_tree refuses to overwrite existing path {target}"
    assert walk(parent) == before


def test_cid_and_manifest_are_checked_before_the_target(store, tmp_path):
    target = tmp_path / "exists"
    target.mkdir()
    with pytest.raises(ValueError, match='^invalid digest: missing sha256: prefix in "abc"$'):
        qn.checkout_filesystem(store, "abc", str(target))
    with pytest.raises(RuntimeError, match=r"^io: No such file or directory \(os error 2\)$"):
        qn.checkout_filesystem(store, "sha256:" + "0" * 64, str(target))
    with pytest.raises(ValueError, match="^manifest: "):
        qn.checkout_filesystem(store, qn.put_blob(store, b"{}"), str(target))


def test_dangling_link_at_target_fails_at_the_rename(store, tmp_path):
    parent = tmp_path / "p"
    parent.mkdir()
    target = parent / "t"
    os.symlink("nowhere", target)
    refusal = f"io: restore_tree refuses to overwrite existing path {target}"
    with pytest.raises(RuntimeError, match=f"^{re.escape(refusal)}$"):
        qn.checkout_filesystem(store, image(store, [f("x")]), str(target))
    assert os.readlink(target) == "nowhere"
    [staging] = staging_dirs(parent)
    m = re.fullmatch(r"\.qn-restore\.(\d+)\.(\d+)", staging.name)
    assert m and int(m.group(1)) == os.getpid()
    assert abs(int(m.group(2)) - time.time_ns()) < 60 * 10**9
    assert (staging / "x").read_bytes() == b"x"


def test_argument_errors(store, tmp_path):
    with pytest.raises(TypeError, match="^argument 'store': 'int' object cannot be converted to "
                                        "'QnStore'$"):
        qn.checkout_filesystem(1, 2, 3)
    with pytest.raises(TypeError, match="^argument 'cid': "):
        qn.checkout_filesystem(store, None, str(tmp_path / "t"))
    with pytest.raises(TypeError, match="^argument 'target_path': "):
        qn.checkout_filesystem(store, EMPTY, tmp_path / "t")
    with pytest.raises(TypeError):
        qn.checkout_filesystem(store, EMPTY)
    assert not (tmp_path / "t").exists()


# ---- absolute symlinks -------------------------------------------------------------------------


def test_absolute_symlink_warning_in_order_on_fd2(store, tmp_path, capfd):
    cid = image(store, [f("a"), link("abs", "/etc/passwd"), link("sub/abs2", "/"),
                        link("rel", "a")])
    target = tmp_path / "t"
    sys.stderr.write("before\n")
    sys.stderr.flush()
    qn.checkout_filesystem(store, cid, str(target))
    sys.stderr.write("after\n")
    sys.stderr.flush()
    out, err = capfd.readouterr()
    assert out == ""
    assert err == (
        "before\n"
        "warning: skipped absolute symlink abs -> /etc/passwd (pass --allow-absolute-symlinks "
        "to restore)\n"
        "warning: skipped absolute symlink sub/abs2 -> / (pass --allow-absolute-symlinks to "
        "restore)\n"
        "after\n")
    assert walk(target) == {"a": ("file", 0o644, b"x"), "rel": ("symlink", "a")}


# ---- hostile trees ---------------------------------------------------------------------------

HOSTILE = [
    ("absolute file", [f("/etc/x")], RuntimeError,
     f"integrity: fs.tree entry has absolute path /etc/x {DASH} refusing"),
    ("absolute dir", [d("/tmp/qn-evil")], RuntimeError,
     f"integrity: fs.tree entry has absolute path /tmp/qn-evil {DASH} refusing"),
    ("dotdot", [f("..")], RuntimeError,
     f"integrity: fs.tree entry path .. contains `..` {DASH} refusing"),
    ("dotdot file", [f("../victim/evil")], RuntimeError,
     f"integrity: fs.tree entry path ../victim/evil contains `..` {DASH} refusing"),
    ("a/../b", [f("a/../b")], RuntimeError,
     f"integrity: fs.tree entry path a/../b contains `..` {DASH} refusing"),
    ("dotdot dir", [d("x/../../victim")], RuntimeError,
     f"integrity: fs.tree entry path x/../../victim contains `..` {DASH} refusing"),
    ("dotdot link path", [link("../l", "x")], RuntimeError,
     f"integrity: fs.tree entry path ../l contains `..` {DASH} refusing"),
    ("late bad path", [f("ok"), d("fine"), f("fine/../../x")], RuntimeError,
     f"integrity: fs.tree entry path fine/../../x contains `..` {DASH} refusing"),
    ("link escapes", [link("top", "../x")], RuntimeError,
     f"integrity: symlink target ../x escapes restore root {DASH} refusing"),
    ("nested link escapes", [link("sub/l", "../../victim")], RuntimeError,
     f"integrity: symlink target ../../victim escapes restore root {DASH} refusing"),
    ("link climbs back", [link("l", "a/../../x")], RuntimeError,
     f"integrity: symlink target a/../../x escapes restore root {DASH} refusing"),
    ("chained links", [d("d"), link("d/x", ".."), link("e", "d/x/../..")], RuntimeError,
     f"integrity: symlink target d/x/../.. escapes restore root {DASH} refusing"),
    ("chained twice", [link("d/x", ".."), link("e", "d/x/d/x/../../..")], RuntimeError,
     f"integrity: symlink target d/x/d/x/../../.. escapes restore root {DASH} refusing"),
    ("chained deeper", [d("p/q"), link("p/q/up", "../.."), link("z", "p/q/up/..")], RuntimeError,
     f"integrity: symlink target p/q/up/.. escapes restore root {DASH} refusing"),
    ("chained links reversed", [link("e", "d/x/../.."), d("d"), link("d/x", "..")], RuntimeError,
     f"integrity: symlink target d/x/../.. escapes restore root {DASH} refusing"),
    ("file under link", [d("sub"), link("d", "sub"), f("d/f")], RuntimeError,
     "integrity: .*d/f.*"),
    ("file under dot link", [link("d", "."), f("d/f")], RuntimeError, "integrity: .*d/f.*"),
    ("link under link", [d("sub"), link("d", "sub"), link("d/l", "x")], RuntimeError,
     "integrity: .*d/l.*"),
    ("file at link", [link("a", "b"), f("a")], RuntimeError, "integrity: .*a.*"),
    ("two links one path", [link("a", "x"), link("a", "y")], RuntimeError,
     r"io: File exists \(os error 17\)"),
    ("file then link", [f("a"), link("a", "x")], RuntimeError, r"io: File exists \(os error 17\)"),
    ("dir then file", [d("a"), f("a")], RuntimeError, r"io: Is a directory \(os error 21\)"),
    ("file then dir", [f("a"), d("a")], RuntimeError, r"io: Is a directory \(os error 21\)"),
    ("file under file", [f("a"), f("a/b")], RuntimeError, "io: .*"),
    ("file at top", [f("")], RuntimeError, "io: .*"),
    ("nul in path", [f("a\0b")], RuntimeError, "io: .*"),
    ("dirs are checked first", [f("../x"), d("/abs")], RuntimeError,
     f"integrity: fs.tree entry has absolute path /abs {DASH} refusing"),
    ("path before absolute target", [link("../l", "/etc")], RuntimeError,
     f"integrity: fs.tree entry path ../l contains `..` {DASH} refusing"),
    ("target before link check", [link("d", "."), link("d/l", "../../x")], RuntimeError,
     f"integrity: symlink target ../../x escapes restore root {DASH} refusing"),
    ("blob before link check", [link("d", "."), f("d/f", blob="sha256:" + "0" * 64)],
     RuntimeError, r"io: No such file or directory \(os error 2\)"),
    ("link at top", [link("", "x")], RuntimeError, r"io: File exists \(os error 17\)"),
    ("link at dot", [link(".", "x")], RuntimeError, r"io: File exists \(os error 17\)"),
    ("missing blob", [f("f", blob=DROP)], RuntimeError, "integrity: file entry f missing blob"),
    ("null blob", [f("f", blob=None)], RuntimeError, "integrity: file entry f missing blob"),
    ("blob not stored", [f("f", blob="sha256:" + "0" * 64)], RuntimeError,
     r"io: No such file or directory \(os error 2\)"),
    ("blob text is a path", [f("f", blob="sha256:../../../../victim/keep")], ValueError,
     "invalid digest: .*"),
    ("missing link target", [link("l", "x", link_target=DROP)], RuntimeError,
     "integrity: symlink entry l missing link_target"),
    ("null link target", [link("l", "x", link_target=None)], RuntimeError,
     "integrity: symlink entry l missing link_target"),
]


@pytest.mark.parametrize("rows, exc, message", [c[1:] for c in HOSTILE],
                         ids=[c[0] for c in HOSTILE])
def test_hostile_trees(store, sandbox, rows, exc, message):
    cid = image(store, rows)
    target = sandbox / "parent" / "t"
    before = walk(sandbox)
    with pytest.raises(exc) as info:
        qn.checkout_filesystem(store, cid, str(target))
    assert re.fullmatch(message, str(info.value), re.S), str(info.value)
    assert not os.path.lexists(target)
    # Only the parent and one staging directory in it are new; nothing under victim changed,
    # and nothing was written through a link into the staging directory's own "sub".
    after = walk(sandbox)
    stagings = staging_dirs(sandbox / "parent")
    assert len(stagings) <= 1
    inside = tuple(f"parent/{s.name}" for s in stagings)
    new = [p for p in after if p not in before and p != "parent"]
    assert all(p in inside or p.startswith(tuple(i + "/" for i in inside)) for p in new), new
    assert {p: v for p, v in after.items() if p in before} == before
    for s in stagings:
        assert not (s / "sub" / "f").exists() and not (s / "sub" / "l").exists()


AT = r" at line \d+ column \d+"


def entries(**fields):
    """A tree of one dir entry with `fields` replaced."""
    return {"kind": "fs.tree.v1",
            "entries": [{"path": "f", "mode": "0644", "size": 0, "kind": "dir", **fields}]}


@pytest.mark.parametrize(
    "tree, exc, message",
    [
        ({"kind": "fs.tree.v2", "entries": []}, RuntimeError,
         "integrity: expected fs.tree.v1, got fs.tree.v2"),
        ({"kind": "", "entries": [{"path": "/etc/x", "mode": "0644", "size": 0, "kind": "dir"}]},
         RuntimeError, "integrity: expected fs.tree.v1, got "),
        (b"?not json", ValueError, "manifest: expected value at line 1 column 1"),
        (b"nope", ValueError, "manifest: expected ident at line 1 column 2"),
        ({"entries": []}, ValueError, r"manifest: missing field `kind` at line \d+ column \d+"),
        ({}, ValueError, r"manifest: missing field `kind` at line \d+ column \d+"),
        ({"kind": "fs.tree.v1"}, ValueError,
         r"manifest: missing field `entries` at line \d+ column \d+"),
        (["fs.tree.v1"], ValueError,
         r"manifest: invalid length 1, expected struct FsTree with 2 elements" + AT),
        ({"kind": "fs.tree.v1", "entries": [{"path": "f", "mode": "0644", "kind": "file"}]},
         ValueError, r"manifest: missing field `size` at line \d+ column \d+"),
        ({"kind": "fs.tree.v1", "entries": [{"path": "f", "mode": "0644", "size": -1,
                                             "kind": "file"}]},
         ValueError, r"manifest: invalid value: integer `-1`, expected u64 at line \d+ column \d+"),
        ({"kind": "fs.tree.v1", "entries": [{"path": "f", "mode": "0644", "size": 0,
                                             "kind": "fifo"}]},
         ValueError, r"manifest: unknown variant `fifo`, expected one of `file`, `dir`, `symlink`"
                     r" at line \d+ column \d+"),
        ({"kind": "fs.tree.v1", "entries": [["f", "0644", 0]]}, ValueError,
         r"manifest: invalid length 3, expected struct FsTreeEntry with 6 elements"
         r" at line \d+ column \d+"),
        ({"kind": "fs.tree.v1", "entries": {}}, ValueError,
         r"manifest: invalid type: map, expected a sequence at line \d+ column \d+"),
        (entries(kind=5), ValueError, r"manifest: expected value" + AT),
        (entries(kind=["file"]), ValueError, r"manifest: expected value" + AT),
        (entries(kind={"fifo": None}), ValueError,
         r"manifest: unknown variant `fifo`, expected one of `file`, `dir`, `symlink`" + AT),
        (b'{"kind":"fs.tree.v1","entries":[{"path":"f","mode":"0644","size":0,"kind":{1:null}}]}',
         ValueError, r"manifest: .*expected variant identifier" + AT),
        (entries(size=1.0), ValueError,
         r"manifest: invalid type: floating point `1.0`, expected u64" + AT),
        (entries(path=5), ValueError,
         r"manifest: invalid type: integer `5`, expected a string" + AT),
        (entries(blob=5), ValueError,
         r"manifest: invalid type: integer `5`, expected a string" + AT),
        ({"kind": "fs.tree.v1", "entries": [["f", "0644", 0, "dir", None, None, 7]]}, ValueError,
         r"manifest: trailing characters" + AT),
        (b'{"kind":"fs.tree.v1","entries":[{"path":"f","path":"g","mode":"0644","size":0,'
         b'"kind":"dir"}]}', ValueError, r"manifest: duplicate field `path`" + AT),
    ],
)
def test_unreadable_trees_create_nothing(store, sandbox, tree, exc, message):
    cid = make_image(store, tree)
    target = sandbox / "parent" / "t"
    with pytest.raises(exc) as info:
        qn.checkout_filesystem(store, cid, str(target))
    assert re.fullmatch(message, str(info.value)), str(info.value)
    assert not (sandbox / "parent").exists()


def test_missing_tree_blob_creates_nothing(store, sandbox):
    cid = put_json(store, manifest_doc(fs="sha256:" + "1" * 64))
    with pytest.raises(RuntimeError, match=r"^io: No such file or directory \(os error 2\)$"):
        qn.checkout_filesystem(store, cid, str(sandbox / "parent" / "t"))
    assert not (sandbox / "parent").exists()


# ---- what restores -------------------------------------------------------------------------


def test_accepted_links_and_paths(store, tmp_path):
    cid = image(store, [
        d("sub"), link("sub/l", "../x"), link("sub/m", "a/../b"), link("top", "./x"),
        link("dx/x", ".."), link("a", "b"), link("b", "c/.."), link("dangling", "no/such/file"),
        f("./p"), f("q/./r", b"r"), f("s//t", b"t"), link("u/v/w", "../../sub/../x"),
        link("loop1", "loop2"), link("loop2", "loop1/.."), link("via_loop", "loop1/../x"),
        link("sub/abs_under_link_dir", "/etc"),
    ])
    target = tmp_path / "t"
    qn.checkout_filesystem(store, cid, str(target))
    got = walk(target)
    assert {k: v for k, v in got.items() if v[0] == "symlink"} == {
        "sub/l": ("symlink", "../x"), "sub/m": ("symlink", "a/../b"), "top": ("symlink", "./x"),
        "dx/x": ("symlink", ".."), "a": ("symlink", "b"), "b": ("symlink", "c/.."),
        "dangling": ("symlink", "no/such/file"), "u/v/w": ("symlink", "../../sub/../x"),
        "loop1": ("symlink", "loop2"), "loop2": ("symlink", "loop1/.."),
        "via_loop": ("symlink", "loop1/../x")}
    assert got["p"] == ("file", 0o644, b"x")
    assert got["q/r"] == ("file", 0o644, b"r") and got["s/t"] == ("file", 0o644, b"t")


def test_entry_fields_the_restore_ignores(store, tmp_path):
    cid = image(store, [
        f("sized", b"real bytes", size=999),
        f("with_target", b"file", link_target="elsewhere"),
        link("l", "sized", mode="0600", blob=EMPTY),
        d("dir", blob=EMPTY, link_target="x", size=7),
    ])
    target = tmp_path / "t"
    qn.checkout_filesystem(store, cid, str(target))
    assert walk(target) == {"sized": ("file", 0o644, b"real bytes"),
                            "with_target": ("file", 0o644, b"file"),
                            "l": ("symlink", "sized"), "dir": ("dir", 0o755)}
    assert mode_of(target / "l") == 0o777


def test_mode_of_the_tree_top(store, tmp_path):
    cid = image(store, [d(".", "0700"), f("x"), d("", "0750")])
    qn.checkout_filesystem(store, cid, str(tmp_path / "t"))
    assert mode_of(tmp_path / "t") == 0o750


def test_duplicates_later_entry_wins(store, tmp_path):
    cid = image(store, [f("a", b"first", "0600"), d("dir", "0700"), f("a", b"second", "0640"),
                        d("dir", "0750")])
    target = tmp_path / "t"
    qn.checkout_filesystem(store, cid, str(target))
    assert walk(target) == {"a": ("file", 0o640, b"second"), "dir": ("dir", 0o750)}


def test_array_forms_and_kind_objects(store, tmp_path):
    blob = qn.put_blob(store, b"content")
    tree = ["fs.tree.v1", [
        ["dir", "0711", 0, {"dir": None}],
        {"kind": {"file": None}, "path": "dir/f", "mode": "0600", "size": 7, "blob": blob,
         "extra": [1, 2]},
        ["dir/g", "0644", 7, "file", blob],
        ["l", "0777", 5, "symlink", None, "dir/f"],
        {"path": "n", "mode": "0644", "size": 0, "kind": "symlink", "blob": None,
         "link_target": "dir"},
    ], "extra"]
    cid = make_image(store, {"entries": tree[1], "kind": "fs.tree.v1", "other": {}})
    target = tmp_path / "t"
    qn.checkout_filesystem(store, cid, str(target))
    expected = {"dir": ("dir", 0o711), "dir/f": ("file", 0o600, b"content"),
                "dir/g": ("file", 0o644, b"content"), "l": ("symlink", "dir/f"),
                "n": ("symlink", "dir")}
    assert walk(target) == expected
    cid = make_image(store, tree[:2])
    qn.checkout_filesystem(store, cid, str(tmp_path / "t2"))
    assert walk(tmp_path / "t2") == expected


def test_implicit_directories_follow_the_umask(store, tmp_path):
    cid = image(store, [f("x/y/z")])
    old = os.umask(0o027)
    try:
        qn.checkout_filesystem(store, cid, str(tmp_path / "t"))
    finally:
        os.umask(old)
    assert mode_of(tmp_path / "t" / "x") == mode_of(tmp_path / "t" / "x" / "y") == 0o750
    assert mode_of(tmp_path / "t" / "x" / "y" / "z") == 0o644


# Set-id bits survive chmod reliably only with privileges.
HIGH_BITS = IS_ROOT


@pytest.mark.parametrize(
    "text, mode",
    [
        ("0755", 0o755), ("755", 0o755), ("+755", 0o755), ("0444", 0o444), ("0", 0),
        ("17777", 0o7777), ("37777777777", 0o7777), ("40000000000", 0o644),
        ("0o755", 0o644), ("rwxr-xr-x", 0o644), ("", 0o644), ("-755", 0o644), (" 755", 0o644),
        ("755 ", 0o644), ("8", 0o644), ("+", 0o644), ("++7", 0o644), ("0x1ed", 0o644),
    ],
)
def test_file_mode_texts(store, tmp_path, text, mode):
    if mode & 0o7000 and not HIGH_BITS:
        pytest.skip("set-id bits need privileges")
    cid = image(store, [f("x", b"data", text)])
    qn.checkout_filesystem(store, cid, str(tmp_path / "t"))
    assert mode_of(tmp_path / "t" / "x") == mode
    if IS_ROOT or mode & 0o400:
        assert (tmp_path / "t" / "x").read_bytes() == b"data"


def test_relative_and_slash_ended_targets(store, tmp_path, monkeypatch):
    cid = image(store, [f("x")])
    monkeypatch.chdir(tmp_path)
    qn.checkout_filesystem(store, cid, "t")
    assert (tmp_path / "t" / "x").read_bytes() == b"x"
    qn.checkout_filesystem(store, cid, "sub/u/")
    assert (tmp_path / "sub" / "u" / "x").read_bytes() == b"x"
    with pytest.raises(RuntimeError,
                       match="^io: restore_tree refuses to overwrite existing path sub/u/$"):
        qn.checkout_filesystem(store, cid, "sub/u/")
    assert staging_dirs(tmp_path) == [] and staging_dirs(tmp_path / "sub") == []
    # The empty path has "." as parent: the staging directory is made there, the rename fails.
    with pytest.raises(RuntimeError, match="^io: "):
        qn.checkout_filesystem(store, cid, "")
    assert len(staging_dirs(tmp_path)) == 1


# ---- read-only directories -------------------------------------------------------------------

READ_ONLY_TREE = [
    d("ro", "0555"), f("ro/f", b"f", "0444"), d("ro/sub", "0555"), f("ro/sub/g", b"g", "0600"),
    link("ro/l", "f"), d("ro/sub/deeper", "0500"), d("wx", "0300"), f("wx/h", b"h", "0644"),
    f("imp/x/i", b"i", "0644"), d("dup", "0700"), f("dup/k", b"k"), d("dup", "0550"),
]


def check_read_only_result(target, umask):
    assert mode_of(target) == 0o777 & ~umask
    for rel, mode in [("ro", 0o555), ("ro/f", 0o444), ("ro/sub", 0o555), ("ro/sub/g", 0o600),
                      ("ro/sub/deeper", 0o500), ("wx", 0o300), ("wx/h", 0o644), ("dup", 0o550),
                      ("imp", 0o777 & ~umask), ("imp/x", 0o777 & ~umask)]:
        assert mode_of(target / rel) == mode, rel
    assert os.readlink(target / "ro" / "l") == "f"


def make_writable(root):
    for dirpath, dirnames, _ in os.walk(root):
        os.chmod(dirpath, 0o755)
        for n in dirnames:
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                os.chmod(p, 0o755)


@pytest.mark.parametrize("umask", [0o022, 0o277])
def test_read_only_directories_restore_in_process(store, tmp_path, umask):
    cid = image(store, READ_ONLY_TREE)
    target = tmp_path / "t"
    old = os.umask(umask)
    try:
        qn.checkout_filesystem(store, cid, str(target))
    finally:
        os.umask(old)
    try:
        check_read_only_result(target, umask)
        os.chmod(target, 0o700)
        make_writable(target)
        assert (target / "ro" / "sub" / "g").read_bytes() == b"g"
    finally:
        make_writable(target)


def python_for(user, module_dir):
    """An interpreter that `user` can run, and an environment in which it imports _qn_py from a
    copy of the loaded extension in `module_dir` (the build or the virtual environment may sit
    in a directory that `user` cannot enter). A sanitizer runtime preloaded into this process is
    handed on through LD_PRELOAD, since the copy needs it too."""
    shutil.copy(qn.__file__, module_dir)
    env = dict(os.environ, PYTHONPATH=module_dir)
    failures = []
    for exe in [sys.executable, "/usr/bin/python3"]:
        try:
            probe = subprocess.run([exe, "-c", "import _qn_py"], env=env, capture_output=True,
                                   text=True, user=user.pw_uid, group=user.pw_gid,
                                   extra_groups=[], cwd="/")
        except OSError as e:
            failures.append(f"{exe}: {e}")
            continue
        if probe.returncode == 0:
            return exe, env
        failures.append(f"{exe}: {probe.stderr.strip()}")
    pytest.fail("no interpreter that 'nobody' can run with _qn_py importable:\n" +
                "\n".join(failures))


@pytest.mark.skipif(not IS_ROOT, reason="switching to an ordinary user needs root")
def test_read_only_directories_restore_as_ordinary_user():
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user 'nobody'")
    sandbox = tempfile.mkdtemp(prefix="qn-ro-")
    try:
        os.chmod(sandbox, 0o755)
        module_dir = os.path.join(sandbox, "module")
        os.mkdir(module_dir, 0o755)
        exe, env = python_for(user, module_dir)
        store_root = os.path.join(sandbox, "store")
        store = qn.QnStore.open(store_root)
        cid = image(store, READ_ONLY_TREE)
        os.chown(sandbox, user.pw_uid, user.pw_gid)
        for dirpath, dirnames, filenames in os.walk(store_root):
            os.chmod(dirpath, 0o755)
            for n in filenames:
                os.chmod(os.path.join(dirpath, n), 0o644)
        # The parent exists: with this umask a parent made by the restore could not take the
        # staging directory.
        target = os.path.join(sandbox, "t")
        code = ("import os, sys, _qn_py as qn\n"
                "os.umask(0o277)\n"
                "qn.checkout_filesystem(qn.QnStore.open(sys.argv[1]), sys.argv[2], sys.argv[3])\n")
        run = subprocess.run([exe, "-c", code, store_root, cid, target], env=env,
                             capture_output=True, text=True, user=user.pw_uid,
                             group=user.pw_gid, extra_groups=[], cwd="/")
        assert run.returncode == 0, run.stderr
        check_read_only_result(pathlib.Path(target), 0o277)
        assert os.stat(target).st_uid == user.pw_uid
    finally:
        make_writable(sandbox)
        shutil.rmtree(sandbox)


@pytest.mark.skipif(IS_ROOT, reason="root is not bound by permission bits")
def test_read_only_directory_as_this_user(store, tmp_path):
    cid = image(store, READ_ONLY_TREE)
    target = tmp_path / "t"
    qn.checkout_filesystem(store, cid, str(target))
    try:
        check_read_only_result(target, current_umask())
    finally:
        make_writable(target)
