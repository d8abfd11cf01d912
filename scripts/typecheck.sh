#!/usr/bin/env bash
# Checks the type stubs of the wheel installed in .venv: stubtest compares them with the
# extension itself, and mypy checks the README's quickstart and tests/typing against them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py="$root/.venv/bin/python"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Away from the source tree, so that only the installed package is seen.
cd "$work"
"$py" -m mypy.stubtest _qn_py
"$py" - "$root/README.md" >quickstart.py <<'PY'
import re
import sys

text = open(sys.argv[1], encoding="utf-8").read()
block = re.search(r"^## Quickstart$.*?^```python\n(.*?)^```$", text, re.S | re.M)
sys.stdout.write(block.group(1))
PY
"$py" -m mypy --strict quickstart.py "$root/tests/typing/stub_types.py"
