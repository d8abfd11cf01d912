"""Generated data sets for the width benchmarks: model-like files and many small files.

Both come from a seeded generator, so the same arguments always give the same bytes.
  model-like   float32 weights (normal, sigma 0.02) whose low 16 bits are zero, as bf16 weights
               kept in float32 are: half the bytes zero, one byte of sign and exponent with a few
               bits of entropy, one byte of exponent and mantissa that looks random
  small files  source-like text of 100 to 300 bytes, a fixed number of files per directory,
               each file unique (its first line names it)
"""

import random
import struct
from pathlib import Path
from statistics import NormalDist

from workspace import _TextSource

MB = 1_000_000


def _high_byte_table(sigma: float) -> bytes:
    """Maps a uniform byte to the top byte (sign and exponent) of a normal float32 sample."""
    dist = NormalDist(0.0, sigma)
    table = bytearray(256)
    for i in range(256):
        value = dist.inv_cdf((i + 0.5) / 256)
        table[i] = struct.pack("<f", value)[3]
    return bytes(table)


_HIGH_BYTE = _high_byte_table(0.02)


def model_like_bytes(rng: random.Random, size: int) -> bytes:
    """`size` bytes (a multiple of 4 is used) of little-endian float32 with zero low halves."""
    n = size // 4
    out = bytearray(4 * n)
    out[3::4] = rng.randbytes(n).translate(_HIGH_BYTE)
    out[2::4] = rng.randbytes(n)
    return bytes(out)


def write_model_files(root: Path, sizes_mb, seed: int = 1) -> list:
    """model<i>.f32 of each size in MB (10^6 bytes); returns the relative paths."""
    rng = random.Random(seed)
    root.mkdir(parents=True, exist_ok=True)
    rels = []
    for i, mb in enumerate(sizes_mb):
        rel = f"model{i}.f32"
        (root / rel).write_bytes(model_like_bytes(rng, int(mb * MB)))
        rels.append(rel)
    return rels


def write_small_files(root: Path, count: int, per_dir: int = 100, seed: int = 1,
                      min_size: int = 100, max_size: int = 300) -> list:
    """`count` text files of min_size to max_size bytes, `per_dir` to a directory d<k>/."""
    rng = random.Random(seed)
    text = _TextSource(rng)
    root.mkdir(parents=True, exist_ok=True)
    rels = []
    for i in range(count):
        d = root / f"d{i // per_dir:04d}"
        if i % per_dir == 0:
            d.mkdir(exist_ok=True)
        size = rng.randint(min_size, max_size)
        body = f"# file {i}\n" + text.file_text(size)
        rel = f"{d.name}/f{i:06d}.txt"
        (root / rel).write_bytes(body.encode()[:size])
        rels.append(rel)
    return rels


def total_bytes(root: Path, rels) -> int:
    return sum((root / r).stat().st_size for r in rels)


def parse_sizes(text: str) -> list:
    """"40,60,100" -> [40.0, 60.0, 100.0]."""
    return [float(x) for x in text.split(",") if x.strip()]
