#!/usr/bin/env python3
"""Model-merge benchmark: the C++ merge of two full-parameter deltas against NumPy.

Both sides do the same work end to end: read the two "model.diff.v1" JSON documents, turn their
float lists into 32-bit arrays, merge every shared parameter (DARE on each side, then TIES over
the pair) and write the merged document as JSON. The NumPy side uses Python's json module. The
merged values of both sides are compared bit for bit before any figure is reported.

usage: bench_model_merge.py --build-dir BUILD [--params 4] [--floats 1000000] [--repeats 3]

BUILD is a CMake build directory of this project (the static libraries are linked from it); the
driver bench_model_merge.cc is compiled into BUILD/bench/ on first use.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

# Must match bench_model_merge.cc.
ALPHA = np.float32(0.5)
DARE_P = 0.3
SEED = 42
KEEP_TOP = 0.2

GAMMA = np.uint64(0x9E3779B97F4A7C15)
MASK64 = (1 << 64) - 1
HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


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


def build_driver(build_dir: Path) -> Path:
    exe = build_dir / "bench" / "bench_model_merge"
    src = HERE / "bench_model_merge.cc"
    libs = [build_dir / "src" / c / f"libqn_{c}.a" for c in ("merge", "model", "core")]
    missing = [lib for lib in libs if not lib.exists()]
    if missing:
        sys.exit(f"build the project first; missing {', '.join(map(str, missing))}")
    newest = max(p.stat().st_mtime for p in [src, *libs])
    if exe.exists() and exe.stat().st_mtime >= newest:
        return exe
    exe.parent.mkdir(parents=True, exist_ok=True)
    cmd = [
        os.environ.get("CXX", "c++"), "-std=c++20", "-O2", "-DNDEBUG",
        f"-I{ROOT / 'src'}", str(src), *map(str, libs),
        "-lzstd", "-lcrypto", "-lutf8proc", "-pthread", "-o", str(exe),
    ]
    subprocess.run(cmd, check=True)
    return exe


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", type=Path, required=True)
    ap.add_argument("--params", type=int, default=4)
    ap.add_argument("--floats", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    exe = build_driver(args.build_dir.resolve())
    with tempfile.TemporaryDirectory() as tmp:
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
            cpp_params = json.load(f)["diff"]["params"]
        for name, want in best["merged"].items():
            got = np.array(cpp_params[name], dtype=np.float32)
            if got.tobytes() != want.tobytes():
                bad = int(np.flatnonzero(got.view(np.uint32) != want.view(np.uint32))[0])
                sys.exit(f"mismatch in {name} at {bad}: C++ {got[bad]!r}, NumPy {want[bad]!r}")

    size = f"{args.params} x {args.floats:,} floats per side"
    print(f"model merge of two full deltas, {size} (best of {args.repeats})")
    print(f"{'':16}{'C++':>10}{'NumPy':>10}{'ratio':>8}")
    for key in ("decode_s", "merge_s", "encode_write_s", "total_s"):
        c, n = cpp[key], best[key]
        print(f"{key:16}{c:10.3f}{n:10.3f}{n / c:8.1f}x")
    print("results identical bit for bit")


if __name__ == "__main__":
    main()
