#!/usr/bin/env bash
# Creates (or reuses) the project's virtual environment at .venv and installs the package into it.
# Usage: source scripts/venv.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ ! -x "$root/.venv/bin/python" ]; then
  python3 -m venv "$root/.venv"
fi
"$root/.venv/bin/python" -m pip install -q --upgrade pip
"$root/.venv/bin/python" -m pip install -q pytest abi3audit numpy mypy
rm -rf "$root/dist"
"$root/.venv/bin/python" -m pip wheel -q --no-deps -w "$root/dist" "$root"
"$root/.venv/bin/python" -m pip install -q --force-reinstall --no-deps "$root"/dist/quillon-*.whl
