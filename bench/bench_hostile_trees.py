#!/usr/bin/env python3
"""What crafted images and an awkward store placement cost: peak memory, seconds, store growth.

Three cases, each run in a child process of its own so that its peak RSS is its own:
  deep-dirs    checkout of an image whose tree lists one directory path of --components names
               --entries times (a few KB of store: the tree compresses to almost nothing)
  link-chains  checkout of an image with a link "a" into a directory --chain names deep and back
               up again, and --links links that each go through "a" --hops times; restored or
               refused, the time is what counts
  store-inside snapshots of a directory of --files incompressible 20 KB files that holds the
               store itself (at <dir>/.store), nothing changed between them; the store's growth
               per snapshot after the first
  store-root   the same for a store holding --files incompressible 20 KB blobs, snapshotted as
               the root itself and as its blobs directory; growth and blob count per snapshot
  deep-capture a snapshot of a chain of --depth directories from a thread whose stack is
               --stack-kib KiB (each size given), in a child of its own: ok, or how it died
Each line prints the child's peak RSS (VmHWM of the child), the seconds of the call itself,
the store's size, and the outcome (ok, or the exception's text).

usage: bench_hostile_trees.py [--build-dir BUILD] [--entries 10000] [--components 2000]
                              [--links 300] [--chain 800] [--hops 70] [--files 50]
                              [--snapshots 5] [--depth 2000] [--stack-kib 256 512]
                              [--only CASE]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

# Runs in the child: one checkout, timed; prints JSON.
CHECKOUT_CHILD = r"""
import json, sys, time
import _qn_py as qn
store_root, cid, target = sys.argv[1:4]
s = qn.QnStore.open(store_root)
t0 = time.perf_counter()
try:
    qn.checkout_filesystem(s, cid, target)
    outcome = "ok"
except Exception as e:
    outcome = f"{type(e).__name__}: {str(e)[:120]}"
print(json.dumps({"seconds": time.perf_counter() - t0, "outcome": outcome,
                  "hwm_kb": int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0])}))
"""

# Runs in the child: several snapshots of one directory; prints the store size after each.
SNAPSHOT_CHILD = r"""
import glob, json, sys, time
import _qn_py as qn
store_root, root, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = qn.QnStore.open(store_root)
sizes, seconds, blobs = [], [], []
for _ in range(n):
    t0 = time.perf_counter()
    qn.snapshot_filesystem(s, "bench", root, {}, [])
    seconds.append(time.perf_counter() - t0)
    sizes.append(s.physical_bytes())
    blobs.append(len(glob.glob(store_root + "/blobs/sha256/*/*.zst")))
print(json.dumps({"sizes": sizes, "seconds": seconds, "blobs": blobs,
                  "hwm_kb": int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0])}))
"""

# Runs in the child: one snapshot from a thread with a small stack; prints JSON.
DEEP_CHILD = r"""
import json, sys, threading, time
import _qn_py as qn
store_root, root, stack_kib = sys.argv[1], sys.argv[2], int(sys.argv[3])
threading.stack_size(stack_kib * 1024)
result = {}
def run():
    s = qn.QnStore.open(store_root)
    t0 = time.perf_counter()
    try:
        cid = qn.snapshot_filesystem(s, "bench", root, {}, [])
        tree = json.loads(qn.read_blob(s, qn.read_manifest(s, cid)["world"]["fs"]))
        result["outcome"] = f"ok, {len(tree['entries'])} entries"
    except Exception as e:
        result["outcome"] = f"{type(e).__name__}: {str(e)[:120]}"
    result["seconds"] = time.perf_counter() - t0
t = threading.Thread(target=run)
t.start()
t.join()
result["hwm_kb"] = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0])
print(json.dumps(result))
"""


def run_child(args, code: str, *argv) -> tuple:
    """Runs `code` in a fresh interpreter; its JSON line and its peak RSS in MB. The peak is the
    child's own VmHWM: getrusage would count this process's size at the moment of the fork."""
    env = dict(os.environ, QN_NUM_THREADS=str(args.cores))
    paths = [str(common.ROOT / "python")]
    if args.build_dir is not None:
        paths.insert(0, str(Path(args.build_dir).resolve() / "src" / "py"))
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")])
    run = subprocess.run([sys.executable, "-c", code, *map(str, argv)], env=env,
                         capture_output=True, text=True)
    if run.returncode != 0:
        return {"outcome": f"child exited with {run.returncode}: {run.stderr[-300:]}"}, 0.0
    result = json.loads(run.stdout)
    return result, result["hwm_kb"] / 1024


def image_with_tree(qn, store, tree: dict) -> str:
    """A manifest naming `tree` as its world.fs, built on a real snapshot of an empty directory."""
    with tempfile.TemporaryDirectory() as empty:
        base = qn.snapshot_filesystem(store, "bench", empty, {}, [])
    m = qn.read_manifest(store, base)
    m["world"]["fs"] = qn.put_blob(store, json.dumps(tree, separators=(",", ":")).encode())
    doc = common.canonical_manifest(m, m["model"]["diff"], [], m["created_at"])
    return qn.put_blob(store, doc)


def drop_deep(path: Path) -> None:
    """Removes a tree too deep for shutil.rmtree's recursion, whatever modes it holds."""
    subprocess.run(["chmod", "-R", "u+rwx", str(path)], check=False, stderr=subprocess.DEVNULL)
    subprocess.run(["rm", "-rf", str(path)], check=False)
    for staging in path.parent.glob(".qn-restore.*"):
        drop_deep(staging)


def entry(path, kind, mode="0755", target=None):
    e = {"path": path, "mode": mode, "size": 0, "kind": kind}
    if target is not None:
        e["size"] = len(target)
        e["link_target"] = target
    return e


def checkout_case(args, qn, scratch: Path, name: str, entries: list) -> None:
    store_root = scratch / f"store-{name}"
    store = qn.QnStore.open(str(store_root))
    cid = image_with_tree(qn, store, {"kind": "fs.tree.v1", "entries": entries})
    result, rss = run_child(args, CHECKOUT_CHILD, store_root, cid, scratch / f"out-{name}")
    print(f"  {name:13} peak RSS {rss:8.1f} MB  {result.get('seconds', float('nan')):8.2f} s  "
          f"store {store.physical_bytes() / 1e3:7.1f} KB  {result['outcome']}")
    drop_deep(scratch / f"out-{name}")


def deep_dirs(args, qn, scratch: Path) -> None:
    path = "/".join(["d"] * args.components)
    checkout_case(args, qn, scratch, "deep-dirs", [entry(path, "dir")] * args.entries)


def link_chains(args, qn, scratch: Path) -> None:
    down = "b/" + "/".join(["x"] * (args.chain - 1))
    entries = [entry(down, "dir"),
               entry("a", "symlink", "0777", down + "/" + "/".join([".."] * args.chain))]
    through = "/".join(["a"] * args.hops)
    entries += [entry(f"l{i:05}", "symlink", "0777", through) for i in range(args.links)]
    checkout_case(args, qn, scratch, "link-chains", entries)


def store_inside(args, qn, scratch: Path) -> None:
    root = scratch / "agent"
    root.mkdir()
    for i in range(args.files):
        (root / f"f{i:03}.bin").write_bytes(os.urandom(20_000))
    result, rss = run_child(args, SNAPSHOT_CHILD, root / ".store", root, args.snapshots)
    print_growth("store-inside", result, rss)


def print_growth(name: str, result: dict, rss: float, blobs: bool = False) -> None:
    """One line: the store's size after the first snapshot and its growth with each further one."""
    if "sizes" not in result:
        print(f"  {name:13} {result['outcome']}")
        return
    sizes = result["sizes"]
    growth = [(b - a) / 1e3 for a, b in zip(sizes, sizes[1:])]
    line = (f"  {name:13} peak RSS {rss:8.1f} MB  {max(result['seconds']):8.2f} s  "
            f"store {sizes[0] / 1e3:.0f} KB after the first snapshot, then +"
            + " +".join(f"{g:.0f}" for g in growth) + " KB per snapshot")
    if blobs:
        line += "; blobs " + " ".join(map(str, result["blobs"]))
    print(line)


def store_root(args, qn, scratch: Path) -> None:
    for given in ("", "blobs"):
        root = scratch / f"store-{given or 'itself'}"
        store = qn.QnStore.open(str(root))
        for _ in range(args.files):
            qn.put_blob(store, os.urandom(20_000))
        result, rss = run_child(args, SNAPSHOT_CHILD, root, root / given, args.snapshots)
        print_growth(f"store{'/' + given if given else ''}", result, rss, blobs=True)


def deep_capture(args, qn, scratch: Path) -> None:
    root = scratch / "deep"
    root.mkdir()
    fd = os.open(root, os.O_RDONLY)
    for _ in range(args.depth):
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.close(fd)
    for kib in args.stack_kib:
        result, rss = run_child(args, DEEP_CHILD, scratch / f"store-deep-{kib}", root, kib)
        print(f"  deep-capture  depth {args.depth}, stack {kib:4} KiB  peak RSS {rss:8.1f} MB  "
              f"{result.get('seconds', float('nan')):8.2f} s  {result['outcome'][:60]}")
    drop_deep(root)


CASES = {"deep-dirs": deep_dirs, "link-chains": link_chains, "store-inside": store_inside,
         "store-root": store_root, "deep-capture": deep_capture}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--entries", type=int, default=10_000)
    ap.add_argument("--components", type=int, default=2_000)
    ap.add_argument("--links", type=int, default=300)
    ap.add_argument("--chain", type=int, default=800)
    ap.add_argument("--hops", type=int, default=70)
    ap.add_argument("--files", type=int, default=50)
    ap.add_argument("--snapshots", type=int, default=5)
    ap.add_argument("--depth", type=int, default=2_000)
    ap.add_argument("--stack-kib", type=int, nargs="+", default=[256, 512])
    ap.add_argument("--only", choices=sorted(CASES), action="append")
    args = ap.parse_args()
    qn = common.import_qn(args)
    # Short scratch paths: the deep tree must stay within PATH_MAX from the staging directory.
    with tempfile.TemporaryDirectory(prefix="qn-h-", dir=args.tmp) as tmp:
        print(f"cores {args.cores}; peak RSS of the child process that runs the call")
        for name in args.only or CASES:
            CASES[name](args, qn, Path(tmp))


if __name__ == "__main__":
    main()
