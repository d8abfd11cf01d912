#!/usr/bin/env bash
# Sets up everything on a fresh machine and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/venv.sh"
cd "$root"
"$root/.venv/bin/python" "$root/examples/demo.py"
