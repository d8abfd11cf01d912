#!/usr/bin/env python3
"""Reading and re-writing a JSON document of one million 32-bit floats: in memory and through
the store.

1. In memory: the C++ driver bench_json_floats.cc (write the document, read it back as a
   record, read + write again and compare the bytes) with the project's JSON reader and writer.
2. Through the store: a model.diff.v1 document of kind "full" holding the floats as one
   parameter is stored with put_blob, and two sibling images are merged whose model.diff are
   that document (A) and an empty full delta (B). The merge then gets A's document (read the
   file, zstd-decompress, SHA-256 check), parses it, writes it again and puts it: the bytes come
   out identical (checked), so the put is one SHA-256 and one stat. A merge of two images with
   empty deltas is timed as well and subtracted: the difference is the document's read and
   re-write through the store.
3. For reference, Python's json.loads + json.dumps of the same bytes.
Everything is the best of --repeats. Storing the document (zstd level 19, ~15 s per million
floats) is set-up, not timed.

usage: bench_json.py --build-dir BUILD [--floats 1000000] [--repeats 5] [--no-store]
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from drivers import build_driver  # noqa: E402

EMPTY_FULL = b'{"layout":"model.diff.v1","diff":{"kind":"full","params":{}}}'


def best(n: int, fn) -> float:
    return min(common.timed(fn)[0] for _ in range(n))


def in_memory(args) -> None:
    exe = build_driver(args.build_dir, "bench_json_floats")
    run = subprocess.run(
        [str(exe), str(args.floats), str(args.repeats)], check=True, capture_output=True,
        text=True,
    )
    print(f"in memory, C++ reader and writer (best of {args.repeats}):")
    for line in run.stdout.strip().splitlines():
        print("  " + line)


def canonical_document(args, work: Path) -> bytes:
    """A full-kind delta of --floats values as the project's writer prints it."""
    exe = build_driver(args.build_dir, "bench_model_merge")
    subprocess.run([str(exe), str(work), "1", str(args.floats), "1"], check=True,
                   capture_output=True)
    return (work / "a.json").read_bytes()


def through_store(args, work: Path, doc: bytes) -> None:
    qn = common.import_qn(args)
    seed_dir = work / "seed"
    seed_dir.mkdir()
    (seed_dir / "notes.txt").write_text("model tuning run\n")
    store = qn.QnStore.open(str(work / "store"))
    x = qn.snapshot_filesystem(store, "bench", str(seed_dir), {}, [])
    mx = qn.read_manifest(store, x)
    t_put, full = common.timed(qn.put_blob, store, doc)
    empty = qn.put_blob(store, EMPTY_FULL)

    def image(diff: str, second: int) -> str:
        stamp = f"2025-01-02T03:04:{second:02d}Z"
        return qn.put_blob(store, common.canonical_manifest(mx, diff, [x], stamp))

    a, b = image(full, 1), image(empty, 2)
    a0, b0 = image(empty, 3), image(empty, 4)
    report = qn.merge(store, a, b)  # the first run also stores the small layer documents
    qn.merge(store, a0, b0)
    if qn.read_manifest(store, report["merged_cid"])["model"]["diff"] != full:
        sys.exit("the re-written document differs from the one read")

    t_get = best(args.repeats, lambda: qn.read_blob(store, full))
    t_merge = best(args.repeats, lambda: qn.merge(store, a, b))
    t_base = best(args.repeats, lambda: qn.merge(store, a0, b0))
    print(
        f"through the store (document {len(doc) / 1e6:.1f} MB, stored once in {t_put:.1f} s; "
        f"best of {args.repeats}):"
    )
    common.row("read_blob of the document (get + verify + copy)", t_get)
    common.row("merge reading + re-writing the document", t_merge)
    common.row("merge of two empty deltas (fixed cost)", t_base)
    common.row("document read + re-write through the store", t_merge - t_base,
               "(target: well under 1 s)")


def python_json(args, doc: bytes) -> None:
    def round_trip():
        json.dumps(json.loads(doc), separators=(",", ":"))

    common.row("Python json.loads + json.dumps (reference)", best(args.repeats, round_trip))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--floats", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--no-store", action="store_true", help="only the in-memory figures")
    args = ap.parse_args()
    if args.build_dir is None:
        sys.exit("--build-dir (or QN_BUILD_DIR) is needed to build the C++ drivers")

    in_memory(args)
    with tempfile.TemporaryDirectory(prefix="qn-bench-json-", dir=args.tmp) as tmp:
        work = Path(tmp)
        doc = canonical_document(args, work)
        if not args.no_store:
            through_store(args, work, doc)
        python_json(args, doc)


if __name__ == "__main__":
    t0 = time.perf_counter()
    main()
    print(f"(whole run {time.perf_counter() - t0:.0f} s)")
