#!/usr/bin/env python3
"""Reading crafted blob files: what a blob file planted in a shared store costs a reader.

Cases:
  frames    read_blob of --mib MiB of random content stored as one frame, and as --frames
            frames that each declare their size (and for each count in --more-frames); the
            ratio to one frame is the median of paired runs
  claims    read_blob of a 25-byte file whose one frame declares 2^33, 2^40, 2^50, 2^62 bytes:
            the outcome and the seconds, in a child process whose peak RSS is printed
  fifo      read_blob of a FIFO under a blob's name, in a child process given --fifo-wait
            seconds: the outcome, or that it was still blocked
The frames are made of raw (stored) blocks, so the figures show how the reader builds its
result, not decompression speed.

usage: bench_crafted_blobs.py [--build-dir BUILD] [--mib 16] [--frames 4096]
                              [--more-frames 16384] [--repeats 5] [--fifo-wait 3] [--tmp DIR]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

GOAL_RATIO = 10.0


def raw_frame(content: bytes, declared: int) -> bytes:
    """One frame of raw blocks (window 128 KiB) holding `content` and declaring `declared`."""
    out = [b"\x28\xb5\x2f\xfd", bytes([0xC0, (17 - 10) << 3]), declared.to_bytes(8, "little")]
    pieces = [content[i:i + (128 << 10)] for i in range(0, len(content), 128 << 10)] or [b""]
    for i, piece in enumerate(pieces):
        out += [(len(piece) << 3 | (i == len(pieces) - 1)).to_bytes(3, "little"), piece]
    return b"".join(out)


def plant(qn, root: Path, content: bytes, file: bytes) -> str:
    digest = qn.digest_of(content)
    path = root / "blobs" / "sha256" / digest[7:9] / (digest[7:] + ".zst")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(file)
    return digest


def frames_case(qn, args, scratch: Path) -> None:
    root = scratch / "frames"
    store = qn.QnStore.open(str(root))
    size = args.mib << 20
    one_content = os.urandom(size)
    one = plant(qn, root, one_content, raw_frame(one_content, size))
    print(f"frames: {args.mib} MiB, median of {args.repeats} paired runs")
    for count in [args.frames] + args.more_frames:
        content = os.urandom(size)
        step = size // count
        many = plant(qn, root, content, b"".join(
            raw_frame(content[i:i + step], step) for i in range(0, size, step)))
        pairs = []
        for _ in range(args.repeats):
            t_one, data = common.timed(qn.read_blob, store, one)
            assert data == one_content
            t_many, data = common.timed(qn.read_blob, store, many)
            assert data == content
            pairs.append((t_one, t_many))
        ratio = common.median([m / o for o, m in pairs])
        common.row("one frame", common.median([o for o, _ in pairs]))
        common.row(f"{count} frames", common.median([m for _, m in pairs]),
                   f"{ratio:.1f}x one frame (goal <= {GOAL_RATIO:.0f}x)")


CHILD = textwrap.dedent("""
    import resource, sys, time
    sys.path[:0] = sys.argv[3:]
    import _qn_py as qn
    store = qn.QnStore.open(sys.argv[1])
    t0 = time.perf_counter()
    try:
        qn.read_blob(store, sys.argv[2])
        outcome = "read"
    except Exception as e:
        outcome = f"{type(e).__name__}: {str(e)[:60]!r}"
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{time.perf_counter() - t0:.4f} {peak:.0f} {outcome}")
""")


def child(root: Path, digest: str, timeout: float) -> str:
    try:
        run = subprocess.run([sys.executable, "-c", CHILD, str(root), digest] + sys.path,
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"still blocked after {timeout:.0f} s (killed)"
    if run.returncode != 0:
        return f"exit {run.returncode}: {run.stderr.strip()[-200:]}"
    seconds, peak, outcome = run.stdout.split(" ", 2)
    return f"{float(seconds):.4f} s, peak RSS {peak} MB, {outcome.strip()}"


def claims_case(qn, scratch: Path) -> None:
    root = scratch / "claims"
    qn.QnStore.open(str(root))
    print("claims: a 25-byte file whose frame declares 2^k bytes")
    for power in (33, 40, 50, 62):
        content = bytes(8)
        digest = plant(qn, root, content, raw_frame(content, 1 << power))
        print(f"  2^{power:<44}{child(root, digest, 120)}")


def fifo_case(qn, args, scratch: Path) -> None:
    root = scratch / "fifo"
    qn.QnStore.open(str(root))
    digest = plant(qn, root, b"fifo", b"")
    path = root / "blobs" / "sha256" / digest[7:9] / (digest[7:] + ".zst")
    path.unlink()
    os.mkfifo(path)
    print(f"fifo: {child(root, digest, args.fifo_wait)}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    common.add_build_args(ap)
    ap.add_argument("--mib", type=int, default=16)
    ap.add_argument("--frames", type=int, default=4096)
    ap.add_argument("--more-frames", type=int, nargs="*", default=[])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--fifo-wait", type=float, default=3.0)
    args = ap.parse_args()
    qn = common.import_qn(args)
    with tempfile.TemporaryDirectory(prefix="qn-bench-crafted-", dir=args.tmp) as tmp:
        scratch = Path(tmp)
        frames_case(qn, args, scratch)
        claims_case(qn, scratch)
        fifo_case(qn, args, scratch)


if __name__ == "__main__":
    main()
