#!/usr/bin/env bash
# The wall time of redfinch-mpi's modes on the tall profile's file against the number of ranks on
# this machine, beside the single process's, the least of N runs each (other work on the machine
# only ever adds to a run's time).
#   bash bench/mpi_scaling.sh [--runs N] [--ranks "1 2 4"] [--build DIR] [--file PATH]
# Builds nothing: DIR (default build/release) must hold redfinch and redfinch-mpi. The file is
# bench/data/tall-205000000.txt unless given (bench/run.sh --profile tall makes it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=3
ranks="1 2 4"
build=$root/build/release
file=$root/bench/data/tall-205000000.txt
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --ranks) ranks=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --file) file=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
file=$(realpath "$file")
if ldd "$build/redfinch-mpi" | grep -q libmpich; then
  launch() { local n=$1; shift; mpiexec.mpich -n "$n" "$@"; }
else
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  launch() { local n=$1; shift; mpirun.openmpi -q --oversubscribe --bind-to none -np "$n" "$@"; }
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat "$file" > /dev/null  # into the page cache
"$build/redfinch" --train -tr "$file" -m tall.model -q

# least COMMAND...: the least wall time of runs runs, in seconds.
least() {
  local times=()
  for ((r = 0; r < runs; r++)); do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | head -n 1
}

modes=("--train -tr $file -m out.model -q" "--predict -te $file -m tall.model -o out.scores -q"
       "--traintest -tr $file -o out.scores -q" "--cv -tr $file -v 10 -q")
printf '%-10s %8s' mode single
for n in $ranks; do printf ' %8s' "np $n"; done
echo
for m in "${modes[@]}"; do
  read -r -a args <<< "$m"
  name=${args[0]#--}
  [ "$name" = cv ] && name="cv -v 10"
  printf '%-10s %8.2f' "$name" "$(least "$build/redfinch" "${args[@]}")"
  for n in $ranks; do printf ' %8.2f' "$(least launch "$n" "$build/redfinch-mpi" "${args[@]}")"; done
  echo
done
