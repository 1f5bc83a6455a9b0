#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build, then the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the tests of the passes that share a file
# among threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for preset in release sanitize threads; do
  echo "== ${preset} build =="
  cmake --preset "${preset}" > /dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
done
