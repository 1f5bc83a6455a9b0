#!/usr/bin/env bash
# Builds and runs the test suite of each preset named on the command line, in order; with none,
# all three: the optimised build, then the same tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, then the tests of the passes that share a file among threads under
# ThreadSanitizer. `bash tests/run_all.sh release` is the whole suite of the optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release sanitize threads)
for preset in "${presets[@]}"; do
  echo "== ${preset} build =="
  cmake --preset "${preset}" > /dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
done
