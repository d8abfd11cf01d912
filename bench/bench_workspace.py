#!/usr/bin/env python3
"""Snapshot, re-snapshot and checkout of an agent workspace, beside tar|zstd and a hashing floor.

Builds a synthetic workspace (bench/workspace.py) in a scratch directory and times, on the same
tree and the same cores:
  quillon   first snapshot into an empty store; re-snapshot of the unchanged tree; re-snapshot
            after 1% of the files changed; checkout of the first snapshot into a new directory
  peers     tar -cf - | zstd -19 -T<cores>  (same compression level as the store)
            reading + SHA-256 of every captured file on <cores> processes started beforehand
            (the re-snapshot floor; a thread pool is timed too, but Python's per-file work
            holds the GIL there, which makes it slower than one thread on small files)
            zstd -d | tar -x                (checkout's peer)
and prints first snapshot / tar|zstd, re-snapshot / hashing floor, checkout / zstd -d|tar -x.
The peers skip node_modules and .git/objects as the capture does. Everything runs with a warm
page cache (the tree was just written). With strace installed, one more first snapshot runs
under `strace -f -w -c -e trace=fsync,fdatasync` to find the share of time spent in file syncs.

usage: bench_workspace.py [--build-dir BUILD] [--files 3000] [--binaries 6] [--binary-mb 2]
                          [--cores N] [--repeats 5] [--no-strace]
"""

import argparse
import hashlib
import itertools
import json
import multiprocessing as mp
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from workspace import (  # noqa: E402
    IGNORED,
    WorkspaceSpec,
    add_workspace_args,
    build_workspace,
    change_files,
    restore_files,
)

ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
MESSAGES = [{"role": "user", "content": "refactor the parser"}]


def snapshot(qn, store, root: Path, parents=None) -> str:
    return qn.snapshot_filesystem(store, "bench", str(root), ENV, MESSAGES, parents=parents)


def hash_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).digest()


def hash_files(paths) -> list:
    return [hash_file(p) for p in paths]


def hash_floor_threads(paths, cores: int) -> float:
    """Threads: hashlib and reads release the GIL, but the per-file Python work does not."""
    t0 = time.perf_counter()
    with ThreadPoolExecutor(cores) as pool:
        for _ in pool.map(hash_file, paths, chunksize=16):
            pass
    return time.perf_counter() - t0


def hash_floor_processes(pool, paths, cores: int) -> float:
    """Processes started beforehand, each hashing a size-balanced share of the files."""
    by_size = sorted(paths, key=lambda p: -os.stat(p).st_size)
    n = cores * 8
    chunks = [by_size[i::n] for i in range(n)]
    t0 = time.perf_counter()
    for _ in pool.map(hash_files, chunks):
        pass
    return time.perf_counter() - t0


def best(n: int, fn) -> float:
    return min(fn() for _ in range(n))


def fsync_share(args, root: Path, scratch: Path) -> None:
    if shutil.which("strace") is None:
        print("  file syncs: strace not installed (apt-get install strace); share not measured")
        return
    store = scratch / "store-strace"
    report = scratch / "strace.txt"
    cmd = [
        "strace", "-f", "-w", "-c", "--seccomp-bpf", "-e", "trace=fsync,fdatasync",
        "-o", str(report), sys.executable, __file__, "--_snapshot-once", str(store), str(root),
        "--cores", str(args.cores),
    ]
    if args.build_dir:
        cmd += ["--build-dir", str(args.build_dir)]
    run = subprocess.run(cmd, check=True, capture_output=True, text=True)
    wall = json.loads(run.stdout.strip().splitlines()[-1])["seconds"]
    calls = common.strace_summary(report.read_text())
    secs = sum(s for s, _, _ in calls.values())
    n = sum(c for _, c, _ in calls.values())
    share = secs / (args.cores * wall) if wall > 0 else 0.0
    print(
        f"  file syncs (first snapshot under strace -f -w -c, {wall:.3f} s wall): {n} fsync calls, "
        f"{secs:.3f} s summed over threads ({1e3 * secs / max(n, 1):.2f} ms each) = "
        f"{100 * share:.1f}% of the {args.cores} workers' time"
    )
    common.drop(store)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    add_workspace_args(ap)
    ap.add_argument("--changed", type=float, default=0.01, help="share of files changed")
    ap.add_argument("--repeats", type=int, default=5,
                    help="best of N for the fast timings (all but first snapshot and tar|zstd)")
    ap.add_argument("--no-strace", action="store_true", help="skip the file-sync measurement")
    ap.add_argument("--_snapshot-once", nargs=2, metavar=("STORE", "ROOT"), help=argparse.SUPPRESS)
    args = ap.parse_args()

    available = sorted(os.sched_getaffinity(0))
    if args.cores < len(available):
        os.sched_setaffinity(0, available[: args.cores])  # children inherit the same cores
    qn = common.import_qn(args)

    if args._snapshot_once:
        store = qn.QnStore.open(args._snapshot_once[0])
        seconds, _ = common.timed(snapshot, qn, store, Path(args._snapshot_once[1]))
        print(json.dumps({"seconds": seconds}))
        return

    common.need_tool("zstd", "zstd")
    with tempfile.TemporaryDirectory(prefix="qn-bench-ws-", dir=args.tmp) as tmp:
        scratch = Path(tmp)
        root = scratch / "ws"
        spec = WorkspaceSpec(args.files, args.binaries, args.binary_mb, args.ignored_files)
        t_build, ws = common.timed(build_workspace, root, spec)
        rels = ws.captured_files()
        total = sum((root / r).stat().st_size for r in rels)
        print(
            f"workspace: {len(rels)} captured files, {total / 1e6:.1f} MB "
            f"({len(ws.binaries)} binaries), plus {2 * args.ignored_files} ignored files in "
            f"{' and '.join(IGNORED)}; built in {t_build:.1f} s; {args.cores} cores"
        )

        # Peers first, on the freshly written (warm) tree.
        archive = scratch / "ws.tar.zst"
        excludes = " ".join(f"--exclude=./{d}" for d in IGNORED)
        t_tar = common.shell(
            f"tar -C {root} -cf - {excludes} . | zstd -19 -T{args.cores} -q -o {archive}"
        )
        paths = [str(root / r) for r in rels]
        t_floor_threads = best(args.repeats, lambda: hash_floor_threads(paths, args.cores))
        with ProcessPoolExecutor(args.cores, mp_context=mp.get_context("fork")) as pool:
            list(pool.map(hash_files, [[]] * args.cores))  # start every worker first
            t_floor = best(args.repeats, lambda: hash_floor_processes(pool, paths, args.cores))

        store = qn.QnStore.open(str(scratch / "store"))
        t_first, cid = common.timed(snapshot, qn, store, root)
        stored = store.physical_bytes()
        t_again = best(
            args.repeats, lambda: common.timed(snapshot, qn, store, root, [cid])[0]
        )

        rng = random.Random(7)
        n_changed = max(1, round(args.changed * len(rels)))

        runs = itertools.count(1)

        def changed_once():
            picks = rng.sample(ws.sources, n_changed)
            before = change_files(root, picks, f"r{next(runs)}")
            seconds, _ = common.timed(snapshot, qn, store, root, [cid])
            restore_files(root, before)
            return seconds

        t_changed = best(args.repeats, changed_once)

        def checkout():
            target = scratch / f"co{next(runs)}"
            seconds, _ = common.timed(qn.checkout_filesystem, store, cid, str(target))
            common.drop(target)
            return seconds

        def untar():
            target = scratch / f"untar{next(runs)}"
            target.mkdir()
            seconds = common.shell(f"zstd -d -q -c {archive} | tar -xf - -C {target}")
            common.drop(target)
            return seconds

        t_checkout = best(args.repeats, checkout)
        t_untar = best(args.repeats, untar)

        print("timings (first snapshot and tar|zstd once, the rest best of "
              f"{args.repeats}):")
        common.row("first snapshot", t_first, f"store {stored / 1e6:.1f} MB on disk")
        common.row(f"tar -cf - | zstd -19 -T{args.cores}", t_tar,
                   f"archive {archive.stat().st_size / 1e6:.1f} MB")
        common.row("re-snapshot, unchanged tree", t_again)
        common.row(f"re-snapshot, {n_changed} files ({100 * args.changed:g}%) changed", t_changed)
        common.row(f"read + SHA-256 of every file, {args.cores} processes", t_floor,
                   "(the floor)")
        common.row(f"read + SHA-256 of every file, {args.cores} threads", t_floor_threads,
                   "(GIL-bound)")
        common.row("checkout", t_checkout)
        common.row("zstd -d | tar -x", t_untar)
        print("ratios (target):")
        print(f"  first snapshot / tar|zstd            {t_first / t_tar:6.2f}x  (<= 1.2x)")
        print(f"  re-snapshot unchanged / hash floor   {t_again / t_floor:6.2f}x  (<= 1.5x)"
              f"   [/ thread-pool floor {t_again / t_floor_threads:.2f}x]")
        print(f"  re-snapshot 1% changed / hash floor  {t_changed / t_floor:6.2f}x"
              f"   [/ thread-pool floor {t_changed / t_floor_threads:.2f}x]")
        print(f"  checkout / zstd -d|tar -x            {t_checkout / t_untar:6.2f}x  (<= 0.7x)")
        if not args.no_strace:
            fsync_share(args, root, scratch)


if __name__ == "__main__":
    main()
