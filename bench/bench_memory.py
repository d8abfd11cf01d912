#!/usr/bin/env python3
"""Memory of large blobs and of many threads: peak or held RSS, one process per case.

Cases (each runs in a fresh Python process, so that one case's peak is not another's):
  snapshot    snapshot_filesystem of a directory holding one sparse file of --gib GiB
  checkout    checkout_filesystem of that image into a new directory
  read_blob   read_blob of that file's blob
  threads-N   N Python threads each put_blob one distinct 3 MiB blob; the RSS still held after
              the puts, with every thread alive, above the RSS before the threads started (the
              blobs themselves are made before that first reading)
The snapshot, checkout and read_blob figures are the process's peak RSS (ru_maxrss), the
interpreter and the module included. A sparse file keeps the input cheap to make; its zeros
compress fast even at level 19, so those three cases show memory, not compression speed.

usage: bench_memory.py [--build-dir BUILD] [--gib 1] [--threads 16 64] [--tmp DIR]
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
BLOB_MIB = 3
GOALS_MB = {"snapshot": 1350, "checkout": 300, "read_blob": 1350, "threads": 200}


def peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1])
    return resident * os.sysconf("SC_PAGE_SIZE") / 2**20


def zeros_digest(size: int) -> str:
    h = hashlib.sha256()
    chunk = bytes(1 << 20)
    for _ in range(size >> 20):
        h.update(chunk)
    return "sha256:" + h.hexdigest()


def run_case(qn, case: str, scratch: Path, size: int) -> dict:
    store = qn.QnStore.open(str(scratch / "store"))
    digest = zeros_digest(size) if case == "read_blob" else None
    t0 = time.perf_counter()
    if case == "snapshot":
        cid = qn.snapshot_filesystem(store, "bench", str(scratch / "ws"), ENV, [])
        (scratch / "cid").write_text(cid)
    elif case == "checkout":
        qn.checkout_filesystem(store, (scratch / "cid").read_text(), str(scratch / "restored"))
    elif case == "read_blob":
        data = qn.read_blob(store, digest)
        assert len(data) == size
    elif case.startswith("threads-"):
        return run_threads(qn, store, int(case.split("-")[1]))
    return {"mb": peak_mb(), "seconds": time.perf_counter() - t0}


def run_threads(qn, store, n: int) -> dict:
    # Distinct blobs that compress quickly: a random 4 KiB unit repeated.
    blobs = [os.urandom(4096) * (BLOB_MIB * 256) for _ in range(n)]
    before = rss_mb()
    done = threading.Barrier(n + 1)
    release = threading.Event()

    def work(blob):
        qn.put_blob(store, blob)
        done.wait()
        release.wait()

    threads = [threading.Thread(target=work, args=(b,)) for b in blobs]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    done.wait()
    held = rss_mb() - before
    seconds = time.perf_counter() - t0
    release.set()
    for t in threads:
        t.join()
    return {"mb": held, "seconds": seconds}


def child(args, case: str, scratch: Path) -> dict:
    cmd = [sys.executable, __file__, "--_case", case, str(scratch), "--gib", str(args.gib)]
    if args.build_dir:
        cmd += ["--build-dir", str(args.build_dir)]
    run = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(run.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--gib", type=int, default=1, help="size of the sparse file in GiB")
    ap.add_argument("--threads", type=int, nargs="+", default=[16, 64],
                    help="thread counts of the put_blob case")
    ap.add_argument("--_case", nargs=2, metavar=("CASE", "SCRATCH"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    size = args.gib << 30

    if args._case:
        qn = common.import_qn(args)
        print(json.dumps(run_case(qn, args._case[0], Path(args._case[1]), size)))
        return

    with tempfile.TemporaryDirectory(prefix="qn-bench-mem-", dir=args.tmp) as tmp:
        scratch = Path(tmp)
        (scratch / "ws").mkdir()
        with open(scratch / "ws" / "big.bin", "wb") as f:
            f.truncate(size)
        print(f"peak or held RSS, one process per case ({args.gib} GiB sparse file, "
              f"{BLOB_MIB} MiB blobs):")
        rows = [("snapshot", f"snapshot of a directory holding one {args.gib} GiB file", "peak"),
                ("checkout", "checkout of that image", "peak"),
                ("read_blob", f"read_blob of that {args.gib} GiB blob", "peak")]
        rows += [(f"threads-{n}", f"{n} threads each put_blob one {BLOB_MIB} MiB blob",
                  "held after the puts, above the blobs") for n in args.threads]
        for case, label, what in rows:
            result = child(args, case, scratch)
            goal = GOALS_MB[case.split("-")[0]]
            # The goals are stated for a 1 GiB file; the thread goal holds for any count.
            goal_text = f"goal <= {goal} MB; " if args.gib == 1 or "-" in case else ""
            print(f"  {label:52}{result['mb']:8.0f} MB  ({goal_text}{what}; "
                  f"{result['seconds']:.1f} s)")
            if case == "checkout":
                restored = scratch / "restored" / "big.bin"
                assert restored.stat().st_size == size, "checkout restored the wrong size"
                common.drop(scratch / "restored")


if __name__ == "__main__":
    main()
