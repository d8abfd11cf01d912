"""A writer killed at any moment leaves a store that is whole and still usable."""
import json
import os
import random
import signal
import time

import pytest

import _qn_py as qn
from reliability_tools import (assert_image_complete, check_store, read_tree, start_child,
                               text_tree, wait_ready, write_tree)

pytestmark = pytest.mark.usefixtures("clean_secret")

ROUNDS = 10


def test_sigkill_during_snapshots(tmp_path, store, store_root):
    seed = int(os.environ.get("QN_CRASH_SEED", time.time_ns() % 10**6))
    r = random.Random(seed)
    work = tmp_path / "work"
    write_tree(work, text_tree(seed, 150))
    verified, acknowledged, survived = set(), [], 0
    for round_ in range(ROUNDS):
        child = start_child("snapshot-loop", str(store_root), str(work), seed * 100 + round_,
                            threads=2)
        wait_ready(child)
        time.sleep(r.uniform(0.0, 0.6))
        child.send_signal(signal.SIGKILL)
        out, err = child.communicate(timeout=30)
        assert child.returncode == -signal.SIGKILL, f"child ended on its own:\n{err}"
        # The last line may have been cut by the kill; every whole line was acknowledged.
        acknowledged += [json.loads(line)["cid"] for line in out.splitlines()
                         if line.endswith("}")]

        context = f"round {round_} (QN_CRASH_SEED={seed})"
        try:
            check_store(store_root, verified)
            cid = qn.snapshot_filesystem(store, "coder", str(work), {}, [])
        except Exception as e:
            pytest.fail(f"{context}: {e}")
        out_dir = tmp_path / f"out{round_}"
        qn.checkout_filesystem(store, cid, str(out_dir))
        assert read_tree(out_dir) == read_tree(work), context
        survived += 1
    assert survived == ROUNDS
    for cid in acknowledged:  # nothing that a killed writer had acknowledged is lost
        assert_image_complete(qn, store, cid)
    check_store(store_root, verified)


def _damage(root, how):
    blob = next((root / "blobs" / "sha256").glob("*/*.zst"))
    if how == "truncated blob":
        blob.write_bytes(blob.read_bytes()[:-3])
    elif how == "blob of other content":
        other = next(p for p in (root / "blobs" / "sha256").glob("*/*.zst") if p != blob)
        blob.write_bytes(other.read_bytes())
    elif how == "stray file":
        (blob.parent / "notes.txt").write_bytes(b"")
    elif how == "edited images copy":
        copy = next((root / "images").glob("*.json"))
        copy.write_bytes(copy.read_bytes().replace(b"coder", b"CODER"))


@pytest.mark.parametrize("how", ["truncated blob", "blob of other content", "stray file",
                                 "edited images copy"])
def test_store_check_notices_damage(tmp_path, store, store_root, how):
    # The tests above trust this check; it must not pass a damaged store.
    write_tree(tmp_path / "w", text_tree(1, 3))
    qn.snapshot_filesystem(store, "coder", str(tmp_path / "w"), {}, [])
    assert check_store(store_root) == 0
    _damage(store_root, how)
    with pytest.raises(AssertionError, match="store check failed"):
        check_store(store_root)
