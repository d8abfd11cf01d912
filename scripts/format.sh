#!/usr/bin/env bash
# Formats the C++ sources with the pinned clang-format (Debian's clang-format-14), or with --check
# fails on the first file that is not formatted, naming the lines.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=clang-format-14
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  "$clang_format" --dry-run -Werror "${files[@]}"
else
  "$clang_format" -i "${files[@]}"
fi
