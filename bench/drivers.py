"""Builds the small C++ benchmark drivers of bench/ against a CMake build directory."""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def build_driver(build_dir: Path, name: str) -> Path:
    """Builds the CMake target bench/<name> (QN_BUILD_BENCH) in the build directory, whose
    compiler and flags it takes, and returns BUILD/bench/<name>; a no-op when nothing changed."""
    build_dir = Path(build_dir).resolve()
    if not (build_dir / "CMakeCache.txt").exists():
        sys.exit(f"configure the project first: cmake -S {ROOT} -B {build_dir}")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DQN_BUILD_BENCH=ON"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", name], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "bench" / name
