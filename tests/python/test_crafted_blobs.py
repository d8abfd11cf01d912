"""Blob files that anyone with write access to a shared store could plant: files that are not
regular files, frames that declare more than their file can hold, and blobs cut into many
frames. Every read path meets them the same way."""
import os
import subprocess
import sys
import textwrap

import pytest

import _qn_py as qn
from conftest import blob_file, canonical, make_image, manifest_doc, put_json, raw_frame

CORRUPT = "io: Data corruption detected"


def many_frames(content, count):
    """`content` cut into `count` frames that declare their sizes, but for one in the middle."""
    step = max(1, -(-len(content) // count))
    pieces = [content[i:i + step] for i in range(0, len(content), step)]
    return b"".join(raw_frame(p, None if i == len(pieces) // 2 else len(p))
                    for i, p in enumerate(pieces))


def plant(store_root, content, kind):
    """Places a crafted file of `kind` under `content`'s blob name. Returns the digest and what
    a read gives: "ok" when it returns `content`, or the error's text."""
    digest = qn.digest_of(content)
    path = blob_file(store_root, digest)
    path.parent.mkdir(parents=True, exist_ok=True)
    not_regular = f"io: {path} is not a regular file"
    if kind == "fifo":
        os.mkfifo(path)
        return digest, not_regular
    if kind == "directory":
        path.mkdir()
        return digest, not_regular
    if kind == "link-to-fifo":
        os.mkfifo(path.with_name("fifo"))
        path.symlink_to("fifo")
        return digest, not_regular
    if kind == "link-to-device":
        path.symlink_to("/dev/zero")
        return digest, not_regular
    if kind == "4096-frames":
        path.write_bytes(many_frames(content, 4096))
        return digest, "ok"
    # A frame of 8 bytes, 25 bytes in all, that declares 2^kind bytes of content.
    path.write_bytes(raw_frame(content[:8], 1 << kind))
    return digest, CORRUPT


def outcome(call, expected):
    try:
        result = call()
    except (RuntimeError, MemoryError) as e:
        return f"{type(e).__name__}: {e}"
    return "ok" if result == expected else f"wrong result {result!r:.60}"


KINDS = ["fifo", "directory", "link-to-fifo", "link-to-device", "4096-frames", 33, 40, 50, 62]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("path", ["read_blob", "read_manifest", "merge", "checkout"])
def test_crafted_blob_file(store, store_root, tmp_path, kind, path):
    if path == "read_blob":
        content = bytes(range(256)) * 4096
        digest, expected = plant(store_root, content, kind)
        got = outcome(lambda: qn.read_blob(store, digest), content)
    elif path == "checkout":
        content = os.urandom(1 << 20)
        digest, expected = plant(store_root, content, kind)
        cid = make_image(store, {"kind": "fs.tree.v1", "entries": [
            {"path": "f", "mode": "0644", "size": len(content), "kind": "file", "blob": digest}]})
        out = tmp_path / "out"
        got = outcome(lambda: qn.checkout_filesystem(store, cid, str(out)) or
                      (out / "f").read_bytes(), content)
    else:
        doc = manifest_doc()
        cid, expected = plant(store_root, canonical(doc), kind)
        if path == "read_manifest":
            got = outcome(lambda: qn.read_manifest(store, cid), doc)
        else:
            # Unrelated images: once both manifests are read, the merge stops for want of an
            # ancestor.
            other = put_json(store, manifest_doc(created_at="2025-01-02T03:04:06Z"))
            got = outcome(lambda: qn.merge(store, cid, other), None)
            if expected == "ok":
                stop = f"RuntimeError: merge: ancestor: no common ancestor between {cid} and "
                got = "ok" if got.startswith(stop) else got
            else:
                expected = "merge: ancestor: store: " + expected
    assert got == (expected if expected == "ok" else "RuntimeError: " + expected)


MEMORY_SCRIPT = textwrap.dedent("""
    import sys
    import _qn_py as qn
    from reliability_tools import limit_address_space
    store = qn.QnStore.open(sys.argv[1])
    # Room for what the interpreter holds now and 512 MiB more: a claim of 3 GiB is possible for a
    # file of 200 KB, but cannot be had.
    limit_address_space(512 << 20)
    try:
        qn.read_blob(store, sys.argv[2])
    except MemoryError as e:
        print("MemoryError", str(e) == "")
    except RuntimeError as e:
        print("RuntimeError", e)
""")


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit leaves the sanitizer runtime no room")
def test_possible_size_that_cannot_be_had_is_a_memory_error(store_root):
    content = bytes(i * 7 % 251 for i in range(200_000))
    digest = qn.digest_of(content)
    path = blob_file(store_root, digest)
    path.parent.mkdir(parents=True)
    path.write_bytes(raw_frame(content, 3 << 30))
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(store_root), digest],
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                         capture_output=True, text=True, timeout=120)
    assert run.stdout == "MemoryError True\n", run.stderr
