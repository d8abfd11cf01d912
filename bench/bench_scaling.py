#!/usr/bin/env python3
"""First and unchanged re-snapshots of many small files by file count and worker-pool size.

For every file count (--sizes) a set of small text files is generated (bench/datasets.py:
100 to 300 bytes, 100 to a directory, seeded), and for every pool size (--threads) one process
(bench/qn_ops.py) with QN_NUM_THREADS set to it takes a first snapshot into an empty store and
then --repeats unchanged re-snapshots of the same tree (the median is shown). Beside it, in the
same cell and right after it, tar -cf - | zstd -19 -T<threads> of the same tree. Only the pool
size changes between rows; the process may run on every CPU (--pin limits it to the first
<threads> CPUs, peers included).

usage: bench_scaling.py [--build-dir BUILD] [--sizes 1000,10000,50000] [--threads 1,2,4,8]
                        [--repeats 3] [--per-dir 100] [--pin]
"""

import argparse
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
import datasets  # noqa: E402
import qn_ops  # noqa: E402


def ints(text: str) -> list:
    return [int(x) for x in text.split(",") if x.strip()]


def cell(args, data: Path, scratch: Path, threads: int) -> dict:
    cpus = sorted(os.sched_getaffinity(0))
    if args.pin:
        os.sched_setaffinity(0, cpus[:threads])  # the child and the peers inherit it
    try:
        store = scratch / "store"
        common.drop(store)
        result = qn_ops.run(args, ["snapshot", store, data, "--again", args.repeats],
                            cores=threads)
        common.drop(store)
        archive = scratch / "set.tar.zst"
        t_tar = common.shell(f"tar -C {data} -cf - . | zstd -19 -T{threads} -q -f -o {archive}")
        archive.unlink()
    finally:
        os.sched_setaffinity(0, cpus)
    first = result["first"]
    return {
        "first": first["seconds"],
        "cores": qn_ops.cores_busy(first),
        "again": common.median(m["seconds"] for m in result["again"]),
        "tar": t_tar,
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--sizes", default="1000,10000,50000", help="file counts")
    ap.add_argument("--threads", default="1,2,4,8", help="QN_NUM_THREADS values")
    ap.add_argument("--repeats", type=int, default=3, help="unchanged re-snapshots per cell")
    ap.add_argument("--per-dir", type=int, default=100, help="files per directory")
    ap.add_argument("--pin", action="store_true",
                    help="run each row on as many CPUs as it has pool threads")
    args = ap.parse_args()
    sizes, threads = ints(args.sizes), ints(args.threads)
    common.need_tool("zstd", "zstd")
    common.need_tool("tar", "tar")

    print(f"{os.cpu_count()} CPUs{', pinned per row' if args.pin else ''}; load average "
          + " ".join(f"{x:.1f}" for x in os.getloadavg()))
    print("| files | QN_NUM_THREADS | first snapshot | cores busy | tar \\| zstd -19 -T<n> "
          "| ratio | re-snapshot, unchanged | per file |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="qn-bench-scaling-", dir=args.tmp) as tmp:
        scratch = Path(tmp)
        for n in sizes:
            data = scratch / f"small-{n}"
            datasets.write_small_files(data, n, args.per_dir)
            for t in threads:
                c = cell(args, data, scratch, t)
                print(f"| {n} | {t} | {c['first']:.2f} s | {c['cores']:.1f} | {c['tar']:.2f} s "
                      f"| {c['first'] / c['tar']:.2f} | {c['again'] * 1e3:.0f} ms "
                      f"| {c['again'] / n * 1e6:.1f} us |", flush=True)
            common.drop(data)
    print("load average at the end " + " ".join(f"{x:.1f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
