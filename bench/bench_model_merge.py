#!/usr/bin/env python3
"""Model-merge benchmark: the C++ merge of two full-parameter deltas against NumPy.

Both sides do the same work end to end: read the two "model.diff.v1" JSON documents, turn their
float lists into 32-bit arrays, merge every shared parameter (DARE on each side, then TIES over
the pair) and write the merged document as JSON. The NumPy side uses Python's json module. The
merged values of both sides are compared bit for bit before any figure is reported.

The same merge then runs through the store, as users call it: the two documents are stored with
put_blob, two sibling images whose manifests name them as model.diff (parents: one common
snapshot) are stored as canonical manifest JSON, and _qn_py.merge merges them. Its merged
document must equal the driver's byte for byte. That merge also gets and verifies both inputs,
and stores the new document (SHA-256, zstd level 19, fsync); it is timed once with the document
new and once more with it already stored, which isolates the cost of storing it. Storing the
two inputs (zstd level 19 on two ~50 MB documents, about a minute) is set-up, not timed.

usage: bench_model_merge.py --build-dir BUILD [--params 4] [--floats 1000000] [--repeats 3]
                            [--no-store] [--cores N]

BUILD is a CMake build directory of this project (the static libraries are linked from it); the
driver bench_model_merge.cc is built as the CMake target of that name into BUILD/bench/
"""

import argparse
import json
import multiprocessing as mp
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from drivers import build_driver  # noqa: E402

# Must match bench_model_merge.cc.
ALPHA = np.float32(0.5)
DARE_P = 0.3
SEED = 42
KEEP_TOP = 0.2

GAMMA = np.uint64(0x9E3779B97F4A7C15)
MASK64 = (1 << 64) - 1


def dare(x: np.ndarray, p: float, seed: int) -> np.ndarray:
    n = x.size
    with np.errstate(over="ignore"):
        # State before draw i is seed + (i + 2) * gamma: SplitMix64 with its first output skipped.
        z = np.uint64(seed) + np.arange(2, n + 2, dtype=np.uint64) * GAMMA
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    u = (z >> np.uint64(11)).astype(np.float64) * 2.0**-53
    out = (x.astype(np.float64) * (1.0 / (1.0 - p))).astype(np.float32)
    out[p > u] = 0.0
    return out


def trim(x: np.ndarray, q: float) -> np.ndarray:
    n = x.size
    out = x.copy()
    if n == 0:
        return out
    m = np.abs(x)
    idx = min(n - 1, int(q * n))
    threshold = np.partition(m, idx)[idx]
    out[m < threshold] = 0.0
    return out


def ties_merge(deltas, q: float, lam: np.float32) -> np.ndarray:
    n = deltas[0].size
    pos = np.zeros(n)
    neg = np.zeros(n)
    pos_count = np.zeros(n, dtype=np.int64)
    neg_count = np.zeros(n, dtype=np.int64)
    for d in deltas:
        t = trim(d, q).astype(np.float64)
        p_mask = t > 0
        n_mask = t < 0
        pos += np.where(p_mask, t, 0.0)
        neg -= np.where(n_mask, t, 0.0)
        pos_count += p_mask
        neg_count += n_mask
    plus = pos >= neg
    mean = np.where(
        plus,
        np.where(pos_count > 0, pos / np.maximum(pos_count, 1), 0.0),
        -neg / np.maximum(neg_count, 1),
    )
    return (mean * np.float64(lam)).astype(np.float32)


def numpy_merge(a_path: Path, b_path: Path, out_path: Path) -> dict:
    t0 = time.perf_counter()
    with open(a_path, "rb") as f:
        a = json.load(f)
    with open(b_path, "rb") as f:
        b = json.load(f)
    pa = {k: np.array(v, dtype=np.float32) for k, v in a["diff"]["params"].items()}
    pb = {k: np.array(v, dtype=np.float32) for k, v in b["diff"]["params"].items()}
    t_decode = time.perf_counter() - t0

    t = time.perf_counter()
    merged = {}
    for i, name in enumerate(sorted(set(pa) | set(pb), key=lambda s: s.encode())):
        if name not in pa or name not in pb:
            merged[name] = pa.get(name, pb.get(name))
            continue
        da = dare(pa[name], DARE_P, (SEED + i) & MASK64)
        db = dare(pb[name], DARE_P, (SEED + (i ^ 0xFF)) & MASK64)
        merged[name] = ties_merge([da, db], KEEP_TOP, ALPHA)
    t_merge = time.perf_counter() - t

    t = time.perf_counter()
    doc = {
        "layout": "model.diff.v1",
        "diff": {"kind": "full", "params": {k: v.tolist() for k, v in merged.items()}},
    }
    with open(out_path, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    t_encode = time.perf_counter() - t
    total = time.perf_counter() - t0
    return {
        "decode_s": t_decode,
        "merge_s": t_merge,
        "encode_write_s": t_encode,
        "total_s": total,
        "merged": merged,
    }


def put_file(store_path: str, path: str) -> str:
    """Runs in a forked worker: level-19 compression of a large blob is single-threaded, so the
    two inputs are stored side by side."""
    import _qn_py

    return _qn_py.put_blob(_qn_py.QnStore.open(store_path), Path(path).read_bytes())


def store_merge(qn, work: Path, tmp_store: Path) -> dict:
    """The same merge through the store: two sibling images whose model.diff names a.json and
    b.json, merged with _qn_py.merge. Returns timings and the merged document's bytes."""
    seed_dir = work / "seed"
    seed_dir.mkdir()
    (seed_dir / "notes.txt").write_text("model tuning run\n")
    store = qn.QnStore.open(str(tmp_store))
    x = qn.snapshot_filesystem(store, "bench", str(seed_dir), {}, [])
    with mp.get_context("fork").Pool(2) as pool:
        t0 = time.perf_counter()
        inputs = [(str(tmp_store), str(work / name)) for name in ("a.json", "b.json")]
        da, db = pool.starmap(put_file, inputs)
        t_put = time.perf_counter() - t0
    mx = qn.read_manifest(store, x)
    sides = []
    for diff, stamp in ((da, "2025-01-02T03:04:05Z"), (db, "2025-01-02T03:04:06Z")):
        sides.append(qn.put_blob(store, common.canonical_manifest(mx, diff, [x], stamp)))
    t_first, report = common.timed(
        qn.merge, store, *sides, alpha=float(ALPHA), dare_p=DARE_P, seed=SEED
    )
    # Again: everything is recomputed, but the merged document is already stored, so its put
    # is one hash and one stat. The difference is what storing a new document costs.
    t_again, _ = common.timed(
        qn.merge, store, *sides, alpha=float(ALPHA), dare_p=DARE_P, seed=SEED
    )
    if not report["model_applied_task_arithmetic"]:
        sys.exit(f"store merge did not merge the models: {report}")
    merged = qn.read_manifest(store, report["merged_cid"])["model"]["diff"]
    return {
        "put_inputs_s": t_put, "merge_s": t_first, "merge_again_s": t_again,
        "merged_bytes": qn.read_blob(store, merged),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--params", type=int, default=4)
    ap.add_argument("--floats", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--no-store", action="store_true",
                    help="skip the merge through the store (_qn_py.merge), the slow part")
    args = ap.parse_args()
    if args.build_dir is None:
        sys.exit("--build-dir (or QN_BUILD_DIR) is needed to build the C++ driver")
    qn = None if args.no_store else common.import_qn(args)

    exe = build_driver(args.build_dir, "bench_model_merge")
    with tempfile.TemporaryDirectory(prefix="qn-bench-model-", dir=args.tmp) as tmp:
        work = Path(tmp)
        run = subprocess.run(
            [str(exe), str(work), str(args.params), str(args.floats), str(args.repeats)],
            check=True, capture_output=True, text=True,
        )
        cpp = json.loads(run.stdout)

        best = None
        for _ in range(args.repeats):
            r = numpy_merge(work / "a.json", work / "b.json", work / "merged_numpy.json")
            if best is None or r["total_s"] < best["total_s"]:
                best = r

        with open(work / "merged_cpp.json", "rb") as f:
            cpp_bytes = f.read()
        cpp_params = json.loads(cpp_bytes)["diff"]["params"]
        for name, want in best["merged"].items():
            got = np.array(cpp_params[name], dtype=np.float32)
            if got.tobytes() != want.tobytes():
                bad = int(np.flatnonzero(got.view(np.uint32) != want.view(np.uint32))[0])
                sys.exit(f"mismatch in {name} at {bad}: C++ {got[bad]!r}, NumPy {want[bad]!r}")
        stored = None if qn is None else store_merge(qn, work, work / "store")
        if stored is not None and stored["merged_bytes"] != cpp_bytes:
            sys.exit("the store's merged document differs from the C++ driver's")

    size = f"{args.params} x {args.floats:,} floats per side"
    print(f"model merge of two full deltas, {size} (best of {args.repeats})")
    print(f"{'':16}{'C++':>10}{'NumPy':>10}{'ratio':>8}")
    for key in ("decode_s", "merge_s", "encode_write_s", "total_s"):
        c, n = cpp[key], best[key]
        print(f"{key:16}{c:10.3f}{n:10.3f}{n / c:8.1f}x")
    print("results identical bit for bit" + (" (store path too)" if stored else ""))
    if stored:
        t, again = stored["merge_s"], stored["merge_again_s"]
        print(
            f"through the store, _qn_py.merge of two sibling images ({args.cores} cores; inputs "
            f"stored in {stored['put_inputs_s']:.1f} s, not timed):"
        )
        numpy_total = best["total_s"]
        print(f"  merge, new document stored        {t:8.3f} s   NumPy / store "
              f"{numpy_total / t:5.2f}x")
        print(f"  same merge, document already kept {again:8.3f} s   NumPy / store "
              f"{numpy_total / again:5.2f}x")
        print(f"  storing the new merged document   {t - again:8.3f} s   "
              "(SHA-256, zstd -19, fsync)")


if __name__ == "__main__":
    main()
