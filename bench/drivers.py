"""Builds the small C++ benchmark drivers of bench/ against a CMake build directory."""

import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def build_driver(build_dir: Path, name: str, components) -> Path:
    """Compiles bench/<name>.cc into BUILD/bench/<name>, linked with the given qn_* libraries
    (dependents first); rebuilt only when the source or a library is newer."""
    build_dir = Path(build_dir).resolve()
    exe = build_dir / "bench" / name
    src = HERE / f"{name}.cc"
    libs = [build_dir / "src" / c / f"libqn_{c}.a" for c in components]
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
        "-lzstd", "-lcrypto", "-licuuc", "-pthread", "-o", str(exe),
    ]
    subprocess.run(cmd, check=True)
    return exe
