#!/usr/bin/env python3
"""What snapshots store of a file another process keeps saving in place.

A writer process saves one file every --interval-ms the way editors and loggers often do: it
opens it with O_TRUNC and writes a whole new version in one write() call. Each version is
--size bytes whose every 4 KiB block opens with the version's number and the block's index, the
rest pseudo-random (one of a few bodies, so that neighbouring versions differ throughout).
Meanwhile --snapshots snapshots of the file's directory run one after another, and each stored
copy of the file is counted under one outcome:
  one version        exactly the bytes of one version
  part of a version  shorter than a version but a prefix of it
  empty              no bytes (the file between its truncation and the write)
  mix of versions    blocks of more than one version, or bytes no version holds at that offset
  unrecognised       too short to name a version
  failed: <text>     the snapshot raised
It prints the counts, the mean seconds per snapshot and the number of versions the writer saved.

usage: bench_live_files.py [--build-dir BUILD] [--cores N] [--size 2M] [--interval-ms 20]
                           [--snapshots 100]
"""

import argparse
import collections
import itertools
import json
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

BLOCK = 4096
HEADER = struct.Struct("<QQ")  # version, block index
BODIES = 5


def make_bodies(size: int) -> list:
    return [random.Random(1000 + k).randbytes(size) for k in range(BODIES)]


def version(v: int, size: int, bodies: list) -> bytes:
    """Version v: each block's header, then the rest of that block from one of the bodies."""
    body = bodies[v % len(bodies)]
    return b"".join(HEADER.pack(v, i)[: size - o] + body[o + HEADER.size : o + BLOCK]
                    for i, o in enumerate(range(0, size, BLOCK)))


def write_versions(path: str, size: int, interval: float) -> None:
    """The writer process: saves version 1, 2, ... in place until SIGTERM, then prints the last."""
    bodies = make_bodies(size)
    saved = 0

    def stop(*_):
        print(saved, flush=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    deadline = time.monotonic()
    for v in itertools.count(1):
        data = memoryview(version(v, size, bodies))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        while data:
            data = data[os.write(fd, data):]
        os.close(fd)
        saved = v
        if v == 1:
            print("ready", flush=True)
        deadline += interval
        time.sleep(max(0.0, deadline - time.monotonic()))


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1:].upper() in units:
        return int(float(text[:-1]) * units[text[-1:].upper()])
    return int(text)


def classify(data: bytes, size: int, bodies: list) -> str:
    if not data:
        return "empty"
    seen = {HEADER.unpack_from(data, o)[0] for o in range(0, len(data) - HEADER.size + 1, BLOCK)}
    if not seen:
        return "unrecognised"
    if len(seen) == 1:
        v = seen.pop()
        if 0 < v < 1 << 40:
            whole = version(v, size, bodies)
            if data == whole:
                return "one version"
            if len(data) < size and whole.startswith(data):
                return "part of a version"
    return "mix of versions"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--size", type=parse_size, default=2 << 20, help="bytes per version (K/M/G)")
    ap.add_argument("--interval-ms", type=float, default=20.0)
    ap.add_argument("--snapshots", type=int, default=100)
    args = ap.parse_args()
    qn = common.import_qn(args)
    bodies = make_bodies(args.size)
    with tempfile.TemporaryDirectory(prefix="qn-live-", dir=args.tmp) as tmp:
        root = Path(tmp) / "live"
        root.mkdir()
        target = root / "saved.bin"
        store = qn.QnStore.open(str(Path(tmp) / "store"))
        code = (f"import sys; sys.path.insert(0, {str(common.HERE)!r}); import bench_live_files; "
                f"bench_live_files.write_versions({str(target)!r}, {args.size}, "
                f"{args.interval_ms / 1000})")
        writer = subprocess.Popen(
            [sys.executable, "-c", code],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        counts, seconds = collections.Counter(), []
        try:
            if writer.stdout.readline().strip() != "ready":
                sys.exit("the writer did not start")
            for _ in range(args.snapshots):
                t0 = time.perf_counter()
                try:
                    cid = qn.snapshot_filesystem(store, "bench", str(root), {}, [])
                except Exception as e:  # noqa: BLE001 - every failure is an outcome to count
                    seconds.append(time.perf_counter() - t0)
                    counts[f"failed: {str(e)[:80]}"] += 1
                    continue
                seconds.append(time.perf_counter() - t0)
                tree = json.loads(qn.read_blob(store, qn.read_manifest(store, cid)["world"]["fs"]))
                entry = next(e for e in tree["entries"] if e["path"] == target.name)
                counts[classify(qn.read_blob(store, entry["blob"]), args.size, bodies)] += 1
        finally:
            writer.send_signal(signal.SIGTERM)
            try:
                saved = writer.communicate(timeout=10)[0].strip() or "?"
            except subprocess.TimeoutExpired:
                writer.kill()
                saved = writer.communicate()[0].strip() or "?"
    print(f"cores {args.cores}; {args.size} B saved in place every {args.interval_ms:g} ms "
          f"({saved} versions); {args.snapshots} snapshots, "
          f"{sum(seconds) / max(1, len(seconds)):.3f} s each on average")
    for outcome in ("one version", "part of a version", "empty", "mix of versions",
                    "unrecognised"):
        print(f"  {outcome:40}{counts.pop(outcome, 0):6}")
    for outcome, n in sorted(counts.items()):
        print(f"  {outcome:40}{n:6}")


if __name__ == "__main__":
    main()
