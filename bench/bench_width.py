#!/usr/bin/env python3
"""First snapshot and checkout at the machine's width, beside tar|zstd, on generated data sets.

Data sets (bench/datasets.py, seeded, so every run reads the same bytes):
  model   three model-like files, 40 + 60 + 100 MB of float32 whose low halves are zero
  small   30,000 text files of 100 to 300 bytes, 100 to a directory (300 directories)
  large   three files of 100 + 150 + 250 MB of the same kind (opt-in: --sets model,small,large)
For each set, --repeats pairs (--heavy-repeats for model and large), the two halves of a pair
run back to back so that their ratio holds while the machine's load drifts:
  quillon first snapshot into an empty store    tar -cf - | zstd -19 -T<cores>
  quillon checkout of that image                zstd -d | tar -x
Every quillon call runs in a process of its own (bench/qn_ops.py) with QN_NUM_THREADS=<cores>.
Printed: the median of each, the median of the per-pair ratios, cores busy (CPU time over wall
time, every thread), for the first snapshot also cores busy by tenth of the run, and peak RSS.
Then, unless switched off:
  budget  a first snapshot of one 6 MB model-like file with QN_NUM_THREADS=1: the pool size
          bounds the capture's workers, and the cores busy show whether compression keeps to it
  strace  one first snapshot and one checkout of the small set under `strace -f -c -w`:
          system calls by kind, less those of a process that only starts and opens the store

usage: bench_width.py [--build-dir BUILD] [--cores N] [--sets model,small] [--model-mb 40,60,100]
                      [--small-files 30000] [--per-dir 100] [--large-mb 100,150,250]
                      [--repeats 3] [--heavy-repeats 1] [--no-budget] [--no-strace]
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
import datasets  # noqa: E402
import qn_ops  # noqa: E402

SETS = ("model", "small", "large")
# Goals: first snapshot / tar|zstd, checkout / zstd -d|tar -x.
SNAPSHOT_GOAL = {"model": 1.1, "small": 1.0, "large": None}
CHECKOUT_GOAL = 0.7


def children_cpu() -> float:
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def peer(cmd: str) -> dict:
    """Wall seconds and cores busy of a shell pipeline (its CPU counted once it is reaped)."""
    cpu0 = children_cpu()
    seconds = common.shell(cmd)
    return {"seconds": seconds, "cores": (children_cpu() - cpu0) / seconds}


def load() -> str:
    return "load average " + " ".join(f"{x:.1f}" for x in os.getloadavg())


def fmt_busy(parts) -> str:
    return " ".join("-" if x != x else f"{x:.1f}" for x in parts)  # x != x: no samples


def ratio_text(value: float, goal) -> str:
    return f"{value:6.2f}x" + (f"  (goal <= {goal}x)" if goal else "")


def make_set(name: str, args, data: Path) -> list:
    if name == "small":
        return datasets.write_small_files(data, args.small_files, args.per_dir)
    sizes = datasets.parse_sizes(args.model_mb if name == "model" else args.large_mb)
    return datasets.write_model_files(data, sizes, seed=2 if name == "large" else 1)


def run_set(name: str, args, scratch: Path) -> dict:
    data = scratch / name
    rels = make_set(name, args, data)
    nbytes = datasets.total_bytes(data, rels)
    pairs = args.repeats if name == "small" else args.heavy_repeats
    print(f"\n{name}: {len(rels)} files, {nbytes / 1e6:.1f} MB; {args.cores} cores; "
          f"{pairs} snapshot pair(s), {args.repeats} checkout pair(s); {load()}")

    archive = scratch / f"{name}.tar.zst"
    snaps, tars = [], []
    for r in range(pairs):
        store = scratch / f"store-{name}"
        common.drop(store)
        snaps.append(qn_ops.run(args, ["snapshot", store, data], sample=True))
        tars.append(peer(f"tar -C {data} -cf - . | zstd -19 -T{args.cores} -q -f -o {archive}"))
    cid = snaps[-1]["first"]["result"]

    checkouts, untars = [], []
    for r in range(args.repeats):
        target = scratch / f"co-{name}"
        checkouts.append(qn_ops.run(args, ["checkout", store, cid, target])["checkout"])
        common.drop(target)
        target.mkdir()
        untars.append(peer(f"zstd -d -q -c {archive} | tar -xf - -C {target}"))
        common.drop(target)

    first = [s["first"] for s in snaps]
    t_first = common.median(m["seconds"] for m in first)
    t_tar = common.median(t["seconds"] for t in tars)
    r_snap = common.median(f["seconds"] / t["seconds"] for f, t in zip(first, tars))
    t_co = common.median(m["seconds"] for m in checkouts)
    t_untar = common.median(u["seconds"] for u in untars)
    r_co = common.median(c["seconds"] / u["seconds"] for c, u in zip(checkouts, untars))
    mid = sorted(snaps, key=lambda s: s["first"]["seconds"])[len(snaps) // 2]

    common.row("first snapshot", t_first,
               f"{common.median(map(qn_ops.cores_busy, first)):.1f} cores busy, peak RSS "
               f"{max(m['maxrss_mb'] for m in first):.0f} MB, store "
               f"{snaps[-1]['physical_bytes'] / 1e6:.1f} MB")
    print(f"    cores busy by tenth of the median run: {fmt_busy(mid['busy'])}")
    common.row(f"tar -cf - | zstd -19 -T{args.cores}", t_tar,
               f"{common.median(t['cores'] for t in tars):.1f} cores busy, archive "
               f"{archive.stat().st_size / 1e6:.1f} MB")
    common.row("checkout", t_co,
               f"{common.median(map(qn_ops.cores_busy, checkouts)):.1f} cores busy, peak RSS "
               f"{max(m['maxrss_mb'] for m in checkouts):.0f} MB")
    common.row("zstd -d | tar -x", t_untar,
               f"{common.median(u['cores'] for u in untars):.1f} cores busy")
    print(f"  first snapshot / tar|zstd (median of pairs) {ratio_text(r_snap, SNAPSHOT_GOAL[name])}")
    print(f"  checkout / zstd -d|tar -x (median of pairs) {ratio_text(r_co, CHECKOUT_GOAL)}")
    common.drop(store)
    common.drop(data)
    archive.unlink()
    return {"files": len(rels), "mb": nbytes / 1e6, "first": t_first, "tar": t_tar,
            "r_snap": r_snap, "co": t_co, "untar": t_untar, "r_co": r_co}


def budget(args, scratch: Path) -> None:
    """One blob above the parallel-compression size, with a pool of one."""
    data = scratch / "budget"
    datasets.write_model_files(data, [6], seed=3)
    runs = []
    for _ in range(args.repeats):
        store = scratch / "store-budget"
        common.drop(store)
        runs.append(qn_ops.run(args, ["snapshot", store, data], cores=1)["first"])
    common.drop(store)
    common.drop(data)
    print(f"\nbudget: first snapshot of one 6 MB model-like file, QN_NUM_THREADS=1 "
          f"(median of {len(runs)}); {load()}")
    common.row("first snapshot", common.median(m["seconds"] for m in runs),
               f"user {common.median(m['user'] for m in runs):.2f} s, "
               f"{common.median(map(qn_ops.cores_busy, runs)):.1f} cores busy (goal <= 1), "
               f"peak RSS {common.median(m['maxrss_mb'] for m in runs):.0f} MB")


# System calls shown in this order when made, the first ones even when not; the rest by count.
ALWAYS_SHOWN = ("fsync", "rename", "mkdir", "getpid", "unlinkat")
KEY_CALLS = ("fsync", "fdatasync", "rename", "renameat", "renameat2", "mkdir", "mkdirat",
             "getpid", "unlink", "unlinkat", "openat", "newfstatat", "statx", "write", "read",
             "close", "fchmod", "fchmodat", "chmod", "symlinkat", "futex")


def strace_net(args, op_argv, scratch: Path, tag: str):
    """strace -f -c -w of one child, less a child that only starts and opens a store."""
    def traced(argv, name):
        report = scratch / f"strace-{name}.txt"
        result = qn_ops.run(args, argv, wrap=["strace", "-f", "-c", "-w", "-o", str(report)])
        return result, common.strace_summary(report.read_text())

    _, base = traced(["open", scratch / "store-baseline"], f"{tag}-baseline")
    common.drop(scratch / "store-baseline")
    result, calls = traced(op_argv, tag)
    net = {}
    for name, (secs, n, errs) in calls.items():
        b = base.get(name, (0.0, 0, 0))
        calls_net = max(0, n - b[1])
        net[name] = (max(0.0, secs - b[0]), calls_net, min(calls_net, max(0, errs - b[2])))
    return result, net


def print_calls(net: dict, files: int, wall: float, cores: int) -> None:
    shown = [c for c in KEY_CALLS if c in ALWAYS_SHOWN or net.get(c, (0, 0, 0))[1] > 0]
    shown += sorted((c for c in net if c not in KEY_CALLS and net[c][1] >= files // 10),
                    key=lambda c: -net[c][1])
    print(f"    {'system call':14}{'calls':>10}{'errors':>9}{'per file':>10}{'seconds':>10}"
          f"{'of workers':>12}")
    for c in shown:
        secs, n, errs = net.get(c, (0.0, 0, 0))
        print(f"    {c:14}{n:10d}{errs:9d}{n / files:10.2f}{secs:10.2f}"
              f"{100 * secs / (cores * wall):11.1f}%")
    total = sum(n for _, n, _ in net.values())
    print(f"    {'all':14}{total:10d}{'':9}{total / files:10.2f}")


def strace_small(args, scratch: Path) -> None:
    if shutil.which("strace") is None:
        print("\nstrace: not installed (apt-get install strace); system calls not counted")
        return
    data = scratch / "small"
    rels = make_set("small", args, data)
    store = scratch / "store-strace"
    print(f"\nstrace -f -c -w, small set ({len(rels)} files); seconds are summed over threads "
          f"(wall time inside the calls), 'of workers' divides by {args.cores} x the wall time "
          f"of the traced call; {load()}")
    result, net = strace_net(args, ["snapshot", store, data], scratch, "snapshot")
    wall = result["first"]["seconds"]
    print(f"  first snapshot under strace: {wall:.2f} s wall")
    print_calls(net, len(rels), wall, args.cores)
    target = scratch / "co-strace"
    result, net = strace_net(args, ["checkout", store, result["first"]["result"], target],
                             scratch, "checkout")
    wall = result["checkout"]["seconds"]
    print(f"  checkout under strace: {wall:.2f} s wall")
    print_calls(net, len(rels), wall, args.cores)
    for p in (target, store, data):
        common.drop(p)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--sets", default="model,small",
                    help=f"comma-separated data sets out of {', '.join(SETS)}")
    ap.add_argument("--model-mb", default="40,60,100", help="sizes of the model-like files, MB")
    ap.add_argument("--small-files", type=int, default=30000, help="files in the small set")
    ap.add_argument("--per-dir", type=int, default=100, help="small files per directory")
    ap.add_argument("--large-mb", default="100,150,250", help="sizes of the large files, MB")
    ap.add_argument("--repeats", type=int, default=3,
                    help="pairs for the small set's snapshots and for every checkout")
    ap.add_argument("--heavy-repeats", type=int, default=1,
                    help="pairs for the model and large sets' first snapshots")
    ap.add_argument("--no-budget", action="store_true", help="skip the QN_NUM_THREADS=1 check")
    ap.add_argument("--no-strace", action="store_true", help="skip the system-call counts")
    args = ap.parse_args()
    sets = [s for s in args.sets.split(",") if s]
    unknown = [s for s in sets if s not in SETS]
    if unknown:
        ap.error(f"unknown data set {', '.join(unknown)}; choose from {', '.join(SETS)}")

    available = sorted(os.sched_getaffinity(0))
    if args.cores < len(available):
        os.sched_setaffinity(0, available[: args.cores])  # children inherit the same cores
    common.need_tool("zstd", "zstd")
    common.need_tool("tar", "tar")

    with tempfile.TemporaryDirectory(prefix="qn-bench-width-", dir=args.tmp) as tmp:
        scratch = Path(tmp)
        results = {name: run_set(name, args, scratch) for name in sets}
        if not args.no_budget:
            budget(args, scratch)
        if not args.no_strace and "small" in sets:
            strace_small(args, scratch)

    print(f"\nsummary (medians; ratios are medians of pairs; {args.cores} cores; {load()}):")
    print("| set | first snapshot | tar \\| zstd -19 | ratio | checkout | zstd -d \\| tar -x "
          "| ratio |")
    print("|---|---|---|---|---|---|---|")
    for name, r in results.items():
        print(f"| {name}: {r['files']} files, {r['mb']:.0f} MB | {r['first']:.2f} s | "
              f"{r['tar']:.2f} s | {r['r_snap']:.2f} | {r['co']:.2f} s | {r['untar']:.2f} s | "
              f"{r['r_co']:.2f} |")


if __name__ == "__main__":
    main()
