#!/usr/bin/env bash
# Benchmark of the data passes and the modes on a generated sparse data file.
#
#   bench/run.sh [SIZE] [--runs N] [--no-cv] [--features F] [--per-line LEAST MOST] [--file PATH]
#
# SIZE is the data file's size in bytes, with an optional K, M or G suffix (powers of 1000);
# default 1G. The file is made once by redfinch_datagen under bench/data/ and reused; --features
# and --per-line give it another shape (wide data: tens of millions of features), and --file
# benchmarks an existing file instead. Every operation runs N times (default 3) with the file in
# the page cache; the table shows the fastest run, the spread (slowest - fastest), the
# throughput, the time as a multiple of `wc -l` on the same file, the peak resident memory, and
# the least CPU time (user + system) of the runs, which a busy machine disturbs less than the
# wall time. The modes' peaks are then set against their memory budget: 24 bytes per feature, 16
# per scored line and 128 MiB. --no-cv skips the cross-validation runs. REDFINCH_BENCH_BUILD
# names another build directory (default build/bench), so that benchmarks run at the same time
# do not build into one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=1G
runs=3
cv=1
features=""
least=""
most=""
given=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --no-cv) cv=0; shift ;;
    --features) features=$2; shift 2 ;;
    --per-line) least=$2; most=$3; shift 3 ;;
    --file) given=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) size=$1; shift ;;
  esac
done
case "$size" in
  *[kK]) bytes=$(( ${size%?} * 1000 )) ;;
  *[mM]) bytes=$(( ${size%?} * 1000000 )) ;;
  *[gG]) bytes=$(( ${size%?} * 1000000000 )) ;;
  *) bytes=$size ;;
esac

build=${REDFINCH_BENCH_BUILD:-$root/build/bench}
echo "Building the release binaries in $build ..."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREDFINCH_TESTS=OFF > /dev/null
cmake --build "$build" -j 2 --target redfinch redfinch_bench redfinch_datagen > /dev/null
redfinch=$build/redfinch
bench=$build/bench/redfinch_bench

if [ -n "$given" ]; then
  file=$(cd "$(dirname "$given")" && pwd)/$(basename "$given")
else
  mkdir -p "$root/bench/data"
  shape=""
  [ -n "$features" ] && shape="$shape-f$features"
  [ -n "$least" ] && shape="$shape-l$least-$most"
  file=$root/bench/data/sparse-$bytes$shape.txt
  if [ ! -f "$file" ]; then
    echo "Generating $file ..."
    "$build/bench/redfinch_datagen" "$bytes" "$file.partial" 20240611 \
      ${features:-1000003} ${least:-20} ${most:-150}
    mv "$file.partial" "$file"
  fi
fi
bytes=$(stat -c %s "$file")

# The modes write their log, model and scores into a scratch directory.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat "$file" > /dev/null  # into the page cache

lines=$("$bench" count "$file" | cut -d' ' -f1)
dimension=$("$bench" scan "$file" "$lines" | cut -d' ' -f1)
echo "File: $file"
echo "      $bytes bytes, $lines lines, dimension $dimension, $runs runs each"
echo

# measure NAME COMMAND...: runs COMMAND (a redfinch_bench operation, which prints
# "<result> <seconds> <peak KiB> <CPU seconds>") $runs times; keeps the min/max seconds, the
# largest peak and the least CPU time.
declare -A best spread peak cpu
order=()
measure() {
  local name=$1
  shift
  local min="" max="" kib=0 least="" out seconds k c
  for ((r = 0; r < runs; r++)); do
    out=$("$@")
    if [ "$1" = "$bench" ] && [ "$2" = run ] && [ "${out%% *}" != 0 ]; then
      echo "$name failed with status ${out%% *}" >&2
      exit 1
    fi
    seconds=$(echo "$out" | cut -d' ' -f2)
    k=$(echo "$out" | cut -d' ' -f3)
    c=$(echo "$out" | cut -d' ' -f4)
    least=$(awk -v a="$c" -v b="${least:-$c}" 'BEGIN { print (a < b ? a : b) }')
    min=$(awk -v a="$seconds" -v b="${min:-$seconds}" 'BEGIN { print (a < b ? a : b) }')
    max=$(awk -v a="$seconds" -v b="${max:-$seconds}" 'BEGIN { print (a > b ? a : b) }')
    [ "$k" -gt "$kib" ] && kib=$k
  done
  best[$name]=$min
  spread[$name]=$(awk -v a="$max" -v b="$min" 'BEGIN { printf "%.3f", a - b }')
  peak[$name]=$kib
  cpu[$name]=$least
  order+=("$name")
  printf '  %-26s %8.3f s\n' "$name" "$min"
}

echo "Measuring (fastest of $runs):"
measure "wc -l" "$bench" run wc -l "$file"
measure "CountLines" "$bench" count "$file"
measure "ScanDimension" "$bench" scan "$file" "$lines"
measure "ParseDataLine pass" "$bench" parse "$file"
measure "training pass" "$bench" train "$file" "$lines" "$dimension"
measure "--train" "$bench" run "$redfinch" --train -tr "$file" -m model.txt -q
measure "--predict" "$bench" run "$redfinch" --predict -te "$file" -m model.txt -o scores.txt -q
measure "--traintest" "$bench" run "$redfinch" --traintest -tr "$file" -o scores.txt -q
if [ "$cv" = 1 ]; then
  for folds in 5 10 20; do
    measure "--cv -v $folds" "$bench" run "$redfinch" --cv -tr "$file" -v "$folds" -q
  done
fi

wc=${best["wc -l"]}
echo
printf '%-26s %9s %8s %9s %8s %9s %8s\n' operation "min s" spread "MB/s" "x wc -l" "peak MiB" \
  "CPU s"
for name in "${order[@]}"; do
  awk -v n="$name" -v s="${best[$name]}" -v d="${spread[$name]}" -v b="$bytes" -v w="$wc" \
      -v k="${peak[$name]}" -v c="${cpu[$name]}" \
      'BEGIN { printf "%-26s %9.3f %8.3f %9.0f %8.2f %9.1f %8.3f\n", n, s, d, b / s / 1e6, s / w,
               k / 1024, c }'
done

ratio() {  # ratio A B: A's time / B's time, by wall time and by CPU time
  awk -v l="$1 / $2" -v a="${best[$1]}" -v b="${best[$2]}" -v ca="${cpu[$1]}" -v cb="${cpu[$2]}" \
    'BEGIN { printf "  %-40s %7.2f %7.2f\n", l, a / b, ca / cb }'
}
mbs() {  # mbs NAME: throughput of NAME by wall time and by CPU time
  awk -v l="$1 MB/s" -v b="$bytes" -v s="${best[$1]}" -v c="${cpu[$1]}" \
    'BEGIN { printf "  %-40s %7.0f %7.0f\n", l, b / s / 1e6, b / c / 1e6 }'
}
echo
printf '%-42s %7s %7s\n' "Ratios:" wall CPU
ratio "CountLines" "wc -l"
mbs "ScanDimension"
ratio "ScanDimension" "wc -l"
ratio "training pass" "ScanDimension"
ratio "--train" "ScanDimension"
ratio "--predict" "ScanDimension"
if [ "$cv" = 1 ]; then
  ratio "--cv -v 10" "ScanDimension"
  ratio "--cv -v 20" "--cv -v 5"
fi

budget() {  # budget NAME SCORED: NAME's peak against 24 B a feature, 16 a scored line and 128 MiB
  awk -v n="$1" -v k="${peak[$1]}" -v d="$dimension" -v s="$2" \
    'BEGIN { b = (24 * d + 16 * s) / 1048576 + 128; m = k / 1024
             printf "  %-26s %9.1f %9.1f  %s\n", n, m, b, (m <= b ? "within" : "OVER") }'
}
echo
printf '%-28s %9s %9s\n' "Memory budget:" "peak MiB" "MiB"
budget "--train" 0
budget "--predict" "$lines"
budget "--traintest" $(( lines - lines * 2 / 3 - 1 > 0 ? lines - lines * 2 / 3 - 1 : 0 ))
