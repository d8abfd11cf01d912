"""Several processes and threads on one store at once, and a process that forks."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _qn_py as qn
from conftest import snapshot
from reliability_tools import (assert_image_complete, check_store, child_env, read_tree,
                               series_messages, series_tree, start_child, text_tree, wait_ready,
                               write_tree)

pytestmark = pytest.mark.usefixtures("clean_secret")

PROCESSES = 8
SNAPSHOTS = 20


def finish(child, timeout):
    """Waits for a child; its stdout's JSON lines, or a failure that shows what it said."""
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"child still running after {timeout}s (deadlock?)\n{err}")
    assert child.returncode == 0, f"child exited with {child.returncode}\n{err}"
    return [json.loads(line) for line in out.splitlines()]


def trace_bytes(messages):
    return b"".join(
        json.dumps({"content": m["content"], "role": m["role"]}, separators=(",", ":")).encode()
        + b"\n" for m in messages)


def test_processes_snapshot_into_one_store(tmp_path, store, store_root):
    children = [start_child("series", str(store_root), str(tmp_path / f"w{p}"), p, SNAPSHOTS)
                for p in range(PROCESSES)]
    results = [finish(c, 300) for c in children]

    for proc, lines in enumerate(results):
        cids = [line["cid"] for line in lines]
        assert len(cids) == SNAPSHOTS
        for i, cid in enumerate(cids):
            m = assert_image_complete(qn, store, cid)
            assert m["parents"] == cids[i - 1:i]
            assert qn.read_blob(store, m["trace"]["messages"]) == trace_bytes(
                series_messages(proc, i))
            target = tmp_path / "out" / f"{proc}-{i}"
            qn.checkout_filesystem(store, cid, str(target))
            assert read_tree(target) == series_tree(proc, i), (proc, i)
    check_store(store_root)


def image_view(m):
    """What two runs of the same work agree on: everything but the time and the parent CIDs."""
    return {k: v for k, v in m.items() if k not in ("created_at", "parents")}


def workload(store, dirs, k):
    """One thread's share: snapshots, reads and a merge; returns what it saw, minus times."""
    root = dirs[k]
    parent = snapshot(store, root, messages=[{"role": "user", "content": f"t{k}"}])
    seen = [image_view(qn.read_manifest(store, parent))]
    sides = []
    for side in ("a", "b"):
        (root / "shared.txt").write_bytes(f"{k} {side}\n".encode())
        sides.append(snapshot(store, root, parents=[parent],
                              messages=[{"role": "user", "content": f"t{k} {side}"}]))
        seen.append(image_view(qn.read_manifest(store, sides[-1])))
    r = qn.merge(store, *sides)
    seen.append({k: v for k, v in r.items() if k not in ("merged_cid", "ancestor")})
    seen.append(image_view(qn.read_manifest(store, r["merged_cid"])))
    seen.append(qn.read_blob(store, seen[-1]["world"]["fs"]))
    (root / "shared.txt").write_bytes(b"base\n")
    return seen


def test_threads_see_what_one_thread_sees(tmp_path):
    dirs = []
    for k in range(6):
        dirs.append(tmp_path / f"d{k}")
        write_tree(dirs[-1], dict(text_tree(k, 30, 50), **{"shared.txt": b"base\n"}))
    alone = qn.QnStore.open(str(tmp_path / "alone"))
    expected = [workload(alone, dirs, k) for k in range(len(dirs))]

    shared = qn.QnStore.open(str(tmp_path / "shared"))
    got, errors = [None] * len(dirs), []

    def run(k):
        try:
            for _ in range(3):
                got[k] = workload(shared, dirs, k)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(dirs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    assert not errors, errors
    assert got == expected
    check_store(tmp_path / "shared")


def test_physical_bytes_while_other_processes_put(store, store_root):
    children = [start_child("put-loop", str(store_root), seed, 1.5, threads=1)
                for seed in range(3)]
    for c in children:
        wait_ready(c)
    calls = 0
    while any(c.poll() is None for c in children):
        assert store.physical_bytes() >= 0
        calls += 1
    puts = sum(finish(c, 60)[-1]["puts"] for c in children)
    assert puts > 50 and calls > 10, (puts, calls)
    check_store(store_root)
    assert store.physical_bytes() == sum(
        p.stat().st_size for p in (store_root / "blobs").rglob("*") if p.is_file())


FORK_SCRIPT = textwrap.dedent("""
    import json, os, sys, threading, time
    import _qn_py as qn

    store_root, work = sys.argv[1], sys.argv[2]
    store = qn.QnStore.open(store_root)

    def snap(tag):
        with open(os.path.join(work, "tag.txt"), "w") as f:
            f.write(tag)
        return qn.snapshot_filesystem(store, "coder", work, {}, [])

    def wait(pid, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"

    # The pool is started from another thread, so the forking thread never ran it.
    t = threading.Thread(target=snap, args=("parent before",))
    t.start()
    t.join()
    pid = os.fork()
    if pid == 0:
        try:
            snap("child")
            grandchild = os.fork()
            if grandchild == 0:
                try:
                    snap("grandchild")
                finally:
                    os._exit(0)
            code = wait(grandchild)
            os._exit(0 if code == 0 else 1)
        finally:
            os._exit(2)
    code = wait(pid)
    snap("parent after")
    images = os.listdir(os.path.join(store_root, "images"))
    print(json.dumps({"child": code, "images": len(images)}))
""")


def test_fork_after_the_pool_ran(tmp_path, store_root):
    work = tmp_path / "work"
    write_tree(work, text_tree(7, 40, 50))
    child = subprocess.Popen([sys.executable, "-c", FORK_SCRIPT, str(store_root), str(work)],
                             env=child_env(threads=4), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    lines = finish(child, 90)
    # parent before, child, grandchild, parent after
    assert lines == [{"child": 0, "images": 4}]
    check_store(store_root)


THREAD_COUNT_SCRIPT = textwrap.dedent("""
    import json, sys
    import _qn_py as qn

    def threads():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

    store_root, work, target = sys.argv[1:]
    store = qn.QnStore.open(store_root)
    cid = qn.snapshot_filesystem(store, "coder", work, {}, [])
    after_snapshot = threads()
    qn.checkout_filesystem(store, cid, target)
    print(json.dumps({"snapshot": after_snapshot, "checkout": threads()}))
""")


@pytest.mark.parametrize("setting", ["1", "20000"])
def test_thread_count_follows_the_setting(tmp_path, store_root, setting):
    # Small files in several directories give every pooled step many shares; the large file
    # takes the path of parallel compression.
    files = text_tree(8, 300, 20)
    files["model.bin"] = bytes(range(256)) * (17 << 10)
    write_tree(tmp_path / "work", files)
    env = child_env(threads=1)
    env["QN_NUM_THREADS"] = setting
    child = subprocess.Popen(
        [sys.executable, "-c", THREAD_COUNT_SCRIPT, str(store_root), str(tmp_path / "work"),
         str(tmp_path / "out")], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    # Workers stay once started, so the counts after the calls are exact; the ones seen while
    # it runs also catch threads that end again (compression workers), when seen.
    most_seen = 1
    while child.poll() is None:
        try:
            most_seen = max(most_seen, len(os.listdir(f"/proc/{child.pid}/task")))
        except FileNotFoundError:
            break
        time.sleep(0.001)
    (counts,) = finish(child, 120)
    assert read_tree(tmp_path / "out") == files
    if setting == "1":
        assert counts == {"snapshot": 1, "checkout": 1}
        assert most_seen == 1
    else:
        cap = 4 * len(os.sched_getaffinity(0))
        assert 1 < counts["snapshot"] <= counts["checkout"] <= cap
        # The pool's workers and the caller, and as many compression workers at most.
        assert most_seen <= 2 * cap
