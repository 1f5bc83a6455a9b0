#!/usr/bin/env bash
# The folders are layers, bottom to top; a file may include its own layer's headers and those of
# the layers below it, never one above. Prints every include that points upward and fails if any.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(output cluster data model eval app)
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  for ((j = i + 1; j < ${#layers[@]}; j++)); do
    if grep -rnE "#include \"${layers[j]}/" "${layers[i]}" --include='*.h' --include='*.cpp'; then
      echo "^ ${layers[i]} is below ${layers[j]} and must not include it" >&2
      status=1
    fi
  done
done
exit $status
