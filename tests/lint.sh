#!/usr/bin/env bash
# The style checks: every C++ file of the tree laid out as .clang-format says (clang-format
# --dry-run -Werror), and every source file of the optimised build clean under .clang-tidy, on as
# many processes as there are cores. Needs the release build configured first (its
# compile_commands.json; `bash tests/run_all.sh release` makes it). Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2> /dev/null || echo 2)
commands=build/release/compile_commands.json
[ -f "${commands}" ] || {
  echo "lint: ${commands} is missing; configure the release build first" >&2
  exit 1
}

echo "== format =="
find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0 |
  xargs -0 clang-format --dry-run -Werror

echo "== tidy =="
# The build's own sources, as its compile commands list them, each file once.
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "${commands}" | sort -u |
  xargs -P"${jobs}" -n1 clang-tidy --quiet -p build/release 2>&1 |
  { grep -v '^[0-9]* warnings\{0,1\} generated\.$' || true; }
echo "lint: no finding"
