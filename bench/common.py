"""Shared plumbing of the Python benchmarks: finding the module, cores, timing, printing."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def add_build_args(ap) -> None:
    ap.add_argument(
        "--build-dir", type=Path, default=os.environ.get("QN_BUILD_DIR"),
        help="CMake build directory with -DQN_BUILD_PYTHON=ON (default: $QN_BUILD_DIR, else the "
        "_qn_py already importable)",
    )
    ap.add_argument(
        "--cores", type=int, default=len(os.sched_getaffinity(0)),
        help="worker threads for quillon (QN_NUM_THREADS) and for every peer tool",
    )
    ap.add_argument("--tmp", type=Path, default=None, help="parent of the scratch directory")


def import_qn(args):
    """Imports _qn_py with its pool sized to --cores (the pool reads it when first used)."""
    os.environ["QN_NUM_THREADS"] = str(args.cores)
    if args.build_dir is not None:
        sys.path.insert(0, str(ROOT / "python"))
        sys.path.insert(0, str(Path(args.build_dir).resolve() / "src" / "py"))
    import _qn_py

    return _qn_py


def need_tool(name: str, package: str) -> None:
    if shutil.which(name) is None:
        sys.exit(f"{name} is not installed: apt-get install {package}")


def timed(fn, *a, **kw):
    t0 = time.perf_counter()
    result = fn(*a, **kw)
    return time.perf_counter() - t0, result


def shell(cmd: str, cwd=None) -> float:
    """Runs a shell pipeline, failing on any stage's error; returns its wall time."""
    t0 = time.perf_counter()
    subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd, check=True)
    return time.perf_counter() - t0


def drop(path: Path) -> None:
    """Removes a tree even where a restored directory mode forbids writing into it."""
    if not path.exists() and not path.is_symlink():
        return
    subprocess.run(["chmod", "-R", "u+rwx", str(path)], check=False)
    shutil.rmtree(path)


def canonical_manifest(m: dict, model_diff: str, parents: list, created_at: str) -> bytes:
    """Manifest bytes in their canonical key order, from a read_manifest dict.

    Only plain ASCII texts reach this helper, for which json.dumps escapes as the store does.
    """
    doc = {
        "schema_version": 1,
        "media_type": m["media_type"],
        "agent": {k: m["agent"][k] for k in ("kind", "version", "fingerprint")},
        "model": {"base": m["model"]["base"], "diff": model_diff},
        "cache": {k: m["cache"][k] for k in ("layout", "manifest")},
        "world": {k: m["world"][k] for k in ("fs", "env", "procs")},
        "effects": {"ledger": m["effects"]["ledger"]},
        "trace": {"messages": m["trace"]["messages"]},
        "created_at": created_at,
        "parents": parents,
    }
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=True).encode()


def strace_summary(text: str) -> dict:
    """{syscall: (seconds, calls, errors)} from the table `strace -c` writes."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"\s*[\d.]+\s+([\d.]+)\s+\d+\s+(\d+)\s+(\d+\s+)?(\w+)\s*$", line)
        if m and m.group(4) != "total":
            out[m.group(4)] = (float(m.group(1)), int(m.group(2)), int(m.group(3) or 0))
    return out


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def row(label: str, seconds: float, note: str = "") -> None:
    print(f"  {label:46}{seconds:9.3f} s  {note}")
