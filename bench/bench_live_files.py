#!/usr/bin/env python3
"""What snapshots store of a file another process keeps saving in place.

A writer process saves one file in place. With --writer save (the default) it saves a version
every --interval-ms the way editors and loggers often do: it opens the file with O_TRUNC and
writes a whole new version in one write() call. With --writer rewrite it writes each version
over the last at the same size, in one pwrite() call, without a pause. Each version is --size
bytes whose every 4 KiB block opens with the version's number and the block's index, the rest
pseudo-random (one of a few bodies, so that neighbouring versions differ throughout).
Meanwhile --snapshots snapshots of the file's directory run one after another, and each stored
copy of the file is counted under one outcome:
  one version        exactly the bytes of one version
  part of a version  shorter than a version but a prefix of it
  empty              no bytes (the file between its truncation and the write)
  mix of versions    blocks of more than one version, or bytes no version holds at that offset
  unrecognised       too short to name a version
  failed: <text>     the snapshot raised
It prints the counts, the mean seconds per snapshot and the number of versions the writer saved.

With --model, a reader of a few lines of Python takes the place of the snapshots, as a yardstick:
it reads the whole file up to six times, each read 10 ms after the one before began, and keeps
the first read that found what the read before it found with the file's size, mtime and ctime
unchanged from the start of the one to the end of the other (a failure after six). Each model
read begins at a random point of the writer's cycle, as snapshots do.

usage: bench_live_files.py [--build-dir BUILD] [--cores N] [--size 2M] [--interval-ms 20]
                           [--snapshots 100] [--writer save|rewrite] [--model]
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


def write_versions(path: str, size: int, interval: float, how: str = "save") -> None:
    """The writer process: saves version 1, 2, ... in place until SIGTERM, then prints the last."""
    bodies = make_bodies(size)
    saved = 0

    def stop(*_):
        print(saved, flush=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    if how == "rewrite":
        # A few versions made once, written over each other as fast as the writer can.
        versions = [version(v, size, bodies) for v in range(1, BODIES + 1)]
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, versions[0])
        print("ready", flush=True)
        for v in itertools.count(1):
            os.pwrite(fd, versions[v % BODIES], 0)
            saved = v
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


def model_read(path: str):
    """The yardstick reader (see the module's text): the content it keeps, or None."""
    def stamp(st):
        return st.st_size, st.st_mtime_ns, st.st_ctime_ns

    fd = os.open(path, os.O_RDONLY)
    try:
        last = None
        for _ in range(6):
            if last:
                time.sleep(max(0.0, last[2] + 0.010 - time.monotonic()))
            before = stamp(os.fstat(fd))
            began = time.monotonic()
            data = b""
            while len(data) < before[0]:
                piece = os.pread(fd, before[0] - len(data), len(data))
                if not piece:
                    break
                data += piece
            after = stamp(os.fstat(fd))
            if last and len(data) == before[0] and data == last[1] and last[0] == after:
                return data
            last = (before, data, began)
        return None
    finally:
        os.close(fd)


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
    ap.add_argument("--writer", choices=("save", "rewrite"), default="save")
    ap.add_argument("--model", action="store_true", help="read with the yardstick reader instead")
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
                f"{args.interval_ms / 1000}, {args.writer!r})")
        writer = subprocess.Popen(
            [sys.executable, "-c", code],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        counts, seconds = collections.Counter(), []
        try:
            if writer.stdout.readline().strip() != "ready":
                sys.exit("the writer did not start")
            for _ in range(args.snapshots):
                t0 = time.perf_counter()
                if args.model:
                    # Snapshots, of varying length, each begin at some point of the writer's
                    # cycle; reads one after another would keep in step with it.
                    time.sleep(random.uniform(0.0, args.interval_ms / 1000))
                    data = model_read(str(target))
                    seconds.append(time.perf_counter() - t0)
                    if data is None:
                        counts["failed"] += 1
                    else:
                        counts[classify(data, args.size, bodies)] += 1
                    continue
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
    how = ("rewritten in place without a pause" if args.writer == "rewrite"
           else f"saved in place every {args.interval_ms:g} ms")
    reader = "model reads" if args.model else "snapshots"
    print(f"cores {args.cores}; {args.size} B {how} ({saved} versions); {args.snapshots} "
          f"{reader}, {sum(seconds) / max(1, len(seconds)):.3f} s each on average")
    for outcome in ("one version", "part of a version", "empty", "mix of versions",
                    "unrecognised"):
        print(f"  {outcome:40}{counts.pop(outcome, 0):6}")
    for outcome, n in sorted(counts.items()):
        print(f"  {outcome:40}{n:6}")


if __name__ == "__main__":
    main()
