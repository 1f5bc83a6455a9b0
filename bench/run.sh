#!/usr/bin/env bash
# Benchmark of the data passes and the modes on a generated sparse data file.
#
#   bench/run.sh [SIZE] [--runs N] [--no-cv]
#
# SIZE is the data file's size in bytes, with an optional K, M or G suffix (powers of 1000);
# default 1G. The file is made once by redfinch_datagen under bench/data/ and reused. Every
# operation runs N times (default 3) with the file in the page cache; the table shows the fastest
# run, the spread (slowest - fastest), the throughput, the time as a multiple of `wc -l` on the
# same file and the peak resident memory. --no-cv skips the cross-validation runs.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=1G
runs=3
cv=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --no-cv) cv=0; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) size=$1; shift ;;
  esac
done
case "$size" in
  *[kK]) bytes=$(( ${size%?} * 1000 )) ;;
  *[mM]) bytes=$(( ${size%?} * 1000000 )) ;;
  *[gG]) bytes=$(( ${size%?} * 1000000000 )) ;;
  *) bytes=$size ;;
esac

build=$root/build/bench
echo "Building the release binaries in $build ..."
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREDFINCH_TESTS=OFF > /dev/null
cmake --build "$build" -j 2 --target redfinch redfinch_bench redfinch_datagen > /dev/null
redfinch=$build/redfinch
bench=$build/bench/redfinch_bench

mkdir -p "$root/bench/data"
file=$root/bench/data/sparse-$bytes.txt
if [ ! -f "$file" ]; then
  echo "Generating $file ..."
  "$build/bench/redfinch_datagen" "$bytes" "$file.partial"
  mv "$file.partial" "$file"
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
# "<result> <seconds> <peak KiB>") $runs times; keeps min/max seconds and the largest peak.
declare -A best spread peak
order=()
measure() {
  local name=$1
  shift
  local min="" max="" kib=0 out seconds k
  for ((r = 0; r < runs; r++)); do
    out=$("$@")
    if [ "$1" = "$bench" ] && [ "$2" = run ] && [ "${out%% *}" != 0 ]; then
      echo "$name failed with status ${out%% *}" >&2
      exit 1
    fi
    seconds=$(echo "$out" | cut -d' ' -f2)
    k=$(echo "$out" | cut -d' ' -f3)
    min=$(awk -v a="$seconds" -v b="${min:-$seconds}" 'BEGIN { print (a < b ? a : b) }')
    max=$(awk -v a="$seconds" -v b="${max:-$seconds}" 'BEGIN { print (a > b ? a : b) }')
    [ "$k" -gt "$kib" ] && kib=$k
  done
  best[$name]=$min
  spread[$name]=$(awk -v a="$max" -v b="$min" 'BEGIN { printf "%.3f", a - b }')
  peak[$name]=$kib
  order+=("$name")
  printf '  %-26s %8.3f s\n' "$name" "$min"
}

echo "Measuring (fastest of $runs):"
measure "wc -l" "$bench" run wc -l "$file"
measure "CountLines" "$bench" count "$file"
measure "ScanDimension" "$bench" scan "$file" "$lines"
measure "ParseDataLine pass" "$bench" parse "$file"
measure "training pass (Train)" "$bench" train "$file" "$lines" "$dimension"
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
printf '%-26s %9s %8s %9s %8s %9s\n' operation "min s" spread "MB/s" "x wc -l" "peak MiB"
for name in "${order[@]}"; do
  awk -v n="$name" -v s="${best[$name]}" -v d="${spread[$name]}" -v b="$bytes" -v w="$wc" \
      -v k="${peak[$name]}" \
      'BEGIN { printf "%-26s %9.3f %8.3f %9.0f %8.2f %9.1f\n", n, s, d, b / s / 1e6, s / w, k / 1024 }'
done

ratio() {  # ratio LABEL A B: prints A / B
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN { printf "  %-34s %6.2f\n", l, a / b }'
}
scan=${best["ScanDimension"]}
echo
echo "Ratios:"
ratio "CountLines / wc -l" "${best["CountLines"]}" "$wc"
awk -v b="$bytes" -v s="$scan" 'BEGIN { printf "  %-34s %6.0f\n", "ScanDimension MB/s", b / s / 1e6 }'
ratio "ScanDimension / wc -l" "$scan" "$wc"
ratio "training pass / ScanDimension" "${best["training pass (Train)"]}" "$scan"
ratio "--train / ScanDimension" "${best["--train"]}" "$scan"
ratio "--predict / ScanDimension" "${best["--predict"]}" "$scan"
if [ "$cv" = 1 ]; then
  ratio "--cv -v 10 / ScanDimension" "${best["--cv -v 10"]}" "$scan"
  ratio "--cv -v 20 / --cv -v 5" "${best["--cv -v 20"]}" "${best["--cv -v 5"]}"
fi
