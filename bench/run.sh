#!/usr/bin/env bash
# Benchmark of the data passes and the modes on generated sparse data files.
#
#   bench/run.sh [SIZE] [--runs N] [--no-cv]
#   bench/run.sh --profile tall|text|wide|huge|all [--profile ...] [--runs N]
#   bench/run.sh --profile compressed [--runs N]
#   bench/run.sh --profile inspect [--runs N]
#
# SIZE is the data file's size in bytes, with an optional K, M or G suffix (powers of 1000);
# default 1G. The file is made once by redfinch_datagen under bench/data/ and reused. Every
# operation runs N times (default 3) with the file in the page cache; the table shows the fastest
# run, the spread (slowest - fastest), the throughput, the time as a multiple of `wc -l` on the
# same file, the peak resident memory, and the least CPU time (user + system) of the runs, which
# a busy machine disturbs less than the wall time. --no-cv skips the cross-validation runs.
#
# --profile measures the modes on a file of one shape instead, made once as
# bench/data/<profile>-<bytes>.txt; it may be given more than once, and `all` runs every profile:
#   tall  205000000 bytes, 1000003 features, 20 to 150 a line: about 320k lines
#   text   93000000 bytes, 2000003 features, 200 to 1100 a line: about 22k long lines
#   wide  158000000 bytes, 20000003 features, 20 to 150 a line: about 214k lines
#   huge  300000 bytes, 50000017 features, 2 to 12 a line: a few thousand lines, indices to 50M
# Its table gives --train, --predict, --traintest and 5-, 10- and 40-fold cross-validation: the
# time as a multiple of `wc -l`, the median over N runs of each run divided by a `wc -l` run on
# the same file right before it (a busy machine slows the two alike), then CV-40 / CV-5; and the
# peak resident memory of each mode beside the bound the program holds to, 24 bytes a feature of
# the dimension + 16 bytes a line scored (the largest fold, the test lines of --traintest, the
# whole file for --predict) + 128 MiB, a peak above it marked `*`. The huge profile shows just the
# memory: its times are too short to compare. The wide profile then times --train with a model
# named x.model.zst against x.model and --predict with either, one after the other in each run
# (the median times and the median ratio), and gives the .zst model's size against the plain one.
#
# --profile compressed packs the tall file once with `zstd -3` and with `gzip -6` (beside it, as
# .zst and .gz) and times 10-fold cross-validation on each against its decoder's own tool
# (`zstd -dc FILE`, `gzip -dc FILE`, to /dev/null) and against the plain file: the least wall and
# CPU time of N runs each, and the ratio of the least times (CPU time counts the decoding thread).
#
# --profile inspect trains a model on the wide file once, packs it with `zstd -1`, and times
# `--inspect --top 20` on the plain model (and on the packed one, where the binary reads it)
# against `zstd -dc` of the packed model: the least wall and CPU time of N runs each, their ratio
# (target: within 2x) and the peak resident memory (target: under 32 MiB).
#
# REDFINCH_BENCH_BUILD names another build directory (default build/bench), so that benchmarks
# run at the same time do not build into one. REDFINCH_BENCH_BINARY=/path/to/redfinch measures
# that binary (an older build, say) instead of building one; the measuring tools are still built.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=1G
runs=3
cv=1
profiles=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --no-cv) cv=0; shift ;;
    --profile)
      case "$2" in
        tall|text|wide|huge|compressed|inspect) profiles+=("$2") ;;
        all) profiles+=(tall text wide huge inspect) ;;
        *) echo "unknown profile: $2 (tall, text, wide, huge, compressed, inspect or all)" >&2
           exit 2 ;;
      esac
      shift 2 ;;
    -h|--help) sed -n '2,44p' "$0"; exit 0 ;;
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
targets=(redfinch_bench redfinch_datagen)
if [ -n "${REDFINCH_BENCH_BINARY:-}" ]; then
  redfinch=$(cd "$(dirname "$REDFINCH_BENCH_BINARY")" && pwd)/$(basename "$REDFINCH_BENCH_BINARY")
  if [ ! -x "$redfinch" ]; then
    echo "REDFINCH_BENCH_BINARY: $REDFINCH_BENCH_BINARY is not an executable file" >&2
    exit 2
  fi
  echo "Building the measuring tools in $build ..."
else
  redfinch=$build/redfinch
  targets+=(redfinch)
  echo "Building the release binaries in $build ..."
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DREDFINCH_TESTS=OFF > /dev/null
cmake --build "$build" -j 2 --target "${targets[@]}" > /dev/null
bench=$build/bench/redfinch_bench
echo "Binary under test: $redfinch"

# datafile NAME BYTES [FEATURES LEAST MOST]: the data file bench/data/NAME-BYTES.txt, made by
# redfinch_datagen (seed 20240611) unless it is there.
datafile() {
  local path=$root/bench/data/$1-$2.txt
  if [ ! -f "$path" ]; then
    mkdir -p "$root/bench/data"
    echo "Generating $path ..." >&2
    "$build/bench/redfinch_datagen" "$2" "$path.partial" 20240611 "${@:3}"
    mv "$path.partial" "$path"
  fi
  echo "$path"
}

# The modes write their log, model and scores into a scratch directory.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# run NAME COMMAND...: runs a `redfinch_bench run` command, prints its output line, and stops the
# benchmark when the command failed.
run() {
  local name=$1 out
  shift
  out=$("$@")
  if [ "${out%% *}" != 0 ]; then
    echo "$name failed with status ${out%% *}" >&2
    exit 1
  fi
  echo "$out"
}

# profile NAME: measures the modes on the profile's file and prints its table.
profile() {
  local name=$1 file measure_times=1
  case "$name" in
    tall) file=$(datafile tall 205000000 1000003 20 150) ;;
    text) file=$(datafile text 93000000 2000003 200 1100) ;;
    wide) file=$(datafile wide 158000000 20000003 20 150) ;;
    huge) file=$(datafile huge 300000 50000017 2 12); measure_times=0 ;;
  esac
  local bytes lines dimension
  bytes=$(stat -L -c %s "$file")
  cat "$file" > /dev/null  # into the page cache
  lines=$("$bench" count "$file" | cut -d' ' -f1)
  dimension=$("$bench" scan "$file" "$lines" | cut -d' ' -f1)
  echo
  echo "Profile $name: $file"
  echo "  $bytes bytes, $lines lines, dimension $dimension, $runs runs each"

  # The lines each mode holds scores for: none, the whole file, the test lines after the first
  # two thirds and the line after them, the largest fold.
  local -A scored=([train]=0 [predict]=$lines)
  scored[train-test]=$(awk -v l="$lines" 'BEGIN {
    s = int(l * 2 / 3) + 1
    print (s < l ? l - s : 0) }')
  local folds
  for folds in 5 10 40; do
    scored[CV-$folds]=$(awk -v l="$lines" -v k="$folds" 'BEGIN {
      for (i = 0; i < k; i++) {
        n = (i + 1 < k ? int((i + 1) * (l / k)) : l) - int(i * (l / k))
        if (n > most) most = n
      }
      print most + 0 }')
  done

  local -a modes=(train predict train-test CV-5 CV-10 CV-40)
  local -a commands
  local -A times peaks
  local mode r wc ratios kib out status seconds k c
  for mode in "${modes[@]}"; do
    case "$mode" in
      train) commands=(--train -tr "$file" -m model.txt -q) ;;
      predict) commands=(--predict -te "$file" -m model.txt -o scores.txt -q) ;;
      train-test) commands=(--traintest -tr "$file" -o scores.txt -q) ;;
      CV-*) commands=(-tr "$file" -v "${mode#CV-}" -q) ;;
    esac
    ratios=()
    kib=0
    for ((r = 0; r < runs; r++)); do
      if [ "$measure_times" = 1 ]; then
        wc=$(run "wc -l" "$bench" run wc -l "$file" | cut -d' ' -f2)
      fi
      out=$(run "$mode" "$bench" run "$redfinch" "${commands[@]}")
      read -r status seconds k c <<< "$out"
      if [ "$measure_times" = 1 ]; then
        ratios+=("$(awk -v s="$seconds" -v w="$wc" 'BEGIN { print s / w }')")
      fi
      [ "$k" -gt "$kib" ] && kib=$k
    done
    peaks[$mode]=$kib
    if [ "$measure_times" = 1 ]; then
      times[$mode]=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 }
        END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    fi
    awk -v m="$mode" -v t="${times[$mode]:-}" -v k="$kib" 'BEGIN {
      if (t != "") printf "  %-12s %8.2f x wc -l %9.1f MiB\n", m, t, k / 1024
      else printf "  %-12s %9.1f MiB\n", m, k / 1024 }'
  done
  rm -f model.txt scores.txt

  echo
  echo "Profile $name, $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB)," \
    "$lines lines, dimension $dimension"
  if [ "$measure_times" = 1 ]; then
    printf '%-12s %8s %9s %9s\n' mode "x wc -l" "peak MiB" "bound MiB"
  else
    printf '%-12s %9s %9s\n' mode "peak MiB" "bound MiB"
  fi
  for mode in "${modes[@]}"; do
    awk -v m="$mode" -v t="${times[$mode]:-}" -v k="${peaks[$mode]}" -v d="$dimension" \
        -v s="${scored[$mode]}" 'BEGIN {
      bound = (24 * d + 16 * s) / 1048576 + 128
      peak = k / 1024
      mark = peak > bound ? "*" : " "
      if (t != "") printf "%-12s %8.2f %9.1f%s %8.1f\n", m, t, peak, mark, bound
      else printf "%-12s %9.1f%s %8.1f\n", m, peak, mark, bound }'
  done
  if [ "$measure_times" = 1 ]; then
    awk -v a="${times[CV-40]}" -v b="${times[CV-5]}" \
      'BEGIN { printf "%-12s %8.2f\n", "CV-40/CV-5", a / b }'
  fi
  echo "bound: 24 B a feature + 16 B a line scored + 128 MiB; * marks a peak above it"
  if [ "$name" = wide ]; then compressed_model "$file"; fi
}

# median VALUE...: the median of the values.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# compressed_model FILE: --train -m x.model.zst against -m x.model, one after the other in each
# run, and --predict with either model: the median times and the median of the runs' ratios, and
# the .zst model's size as a share of the plain one's.
compressed_model() {
  local file=$1 r out status seconds k c
  local -a plain_train zst_train train_ratio plain_predict zst_predict predict_ratio
  for ((r = 0; r < runs; r++)); do
    out=$(run "train -m x.model" "$bench" run "$redfinch" --train -tr "$file" -m x.model -q)
    read -r status seconds k c <<< "$out"
    plain_train+=("$seconds")
    out=$(run "train -m x.model.zst" "$bench" run "$redfinch" --train -tr "$file" -m x.model.zst -q)
    read -r status seconds k c <<< "$out"
    zst_train+=("$seconds")
    train_ratio+=("$(awk -v a="$seconds" -v b="${plain_train[r]}" 'BEGIN { print a / b }')")
    out=$(run "predict -m x.model" "$bench" run "$redfinch" --predict -te "$file" -m x.model \
      -o scores.txt -q)
    read -r status seconds k c <<< "$out"
    plain_predict+=("$seconds")
    out=$(run "predict -m x.model.zst" "$bench" run "$redfinch" --predict -te "$file" \
      -m x.model.zst -o scores.txt -q)
    read -r status seconds k c <<< "$out"
    zst_predict+=("$seconds")
    predict_ratio+=("$(awk -v a="$seconds" -v b="${plain_predict[r]}" 'BEGIN { print a / b }')")
  done
  local plain_bytes zst_bytes
  plain_bytes=$(stat -c %s x.model)
  zst_bytes=$(stat -c %s x.model.zst)
  rm -f x.model x.model.zst scores.txt
  echo
  echo "Compressed model, median of $runs runs (target: .zst train faster, size <= 1/20," \
    "predict <= 1.2x)"
  printf '%-28s %8s %8s %10s\n' run "plain s" ".zst s" ".zst/plain"
  printf '%-28s %8.2f %8.2f %10.2f\n' "--train -m x.model[.zst]" "$(median "${plain_train[@]}")" \
    "$(median "${zst_train[@]}")" "$(median "${train_ratio[@]}")"
  printf '%-28s %8.2f %8.2f %10.2f\n' "--predict -m x.model[.zst]" \
    "$(median "${plain_predict[@]}")" "$(median "${zst_predict[@]}")" \
    "$(median "${predict_ratio[@]}")"
  awk -v p="$plain_bytes" -v z="$zst_bytes" \
    'BEGIN { printf "model size: plain %d bytes, .zst %d bytes, 1/%.0f\n", p, z, p / z }'
}

# least NAME COMMAND...: runs a `redfinch_bench run` command $runs times and sets least_wall and
# least_cpu to its least wall and CPU seconds.
least() {
  local name=$1 out status seconds k c r
  shift
  least_wall=""
  least_cpu=""
  for ((r = 0; r < runs; r++)); do
    out=$(run "$name" "$@")
    read -r status seconds k c <<< "$out"
    least_wall=$(awk -v a="$seconds" -v b="${least_wall:-$seconds}" 'BEGIN { print (a < b ? a : b) }')
    least_cpu=$(awk -v a="$c" -v b="${least_cpu:-$c}" 'BEGIN { print (a < b ? a : b) }')
  done
}

# compressed: 10-fold cross-validation of the tall file packed by zstd -3 and gzip -6, against
# the time their own tools take to decode it.
compressed() {
  local file packed tool level
  file=$(datafile tall 205000000 1000003 20 150)
  for tool in zstd gzip; do
    command -v "$tool" > /dev/null || { echo "compressed profile: $tool is missing" >&2; exit 2; }
  done
  # From standard input, so that a data file that is a link is packed too.
  if [ ! -f "$file.zst" ]; then
    echo "Packing $file.zst ..." >&2
    zstd -q -3 -c < "$file" > "$file.zst.partial" && mv "$file.zst.partial" "$file.zst"
  fi
  if [ ! -f "$file.gz" ]; then
    echo "Packing $file.gz ..." >&2
    gzip -6 -c < "$file" > "$file.gz.partial" && mv "$file.gz.partial" "$file.gz"
  fi
  cat "$file" "$file.zst" "$file.gz" > /dev/null  # into the page cache
  echo
  echo "Profile compressed: $file, packed, least of $runs runs"
  printf '%-34s %8s %8s %12s %10s\n' run "wall s" "CPU s" "x decoder" "x CPU"
  least "CV-10 plain" "$bench" run "$redfinch" -tr "$file" -v 10 -q
  printf '%-34s %8.3f %8.3f\n' "CV-10 plain" "$least_wall" "$least_cpu"
  for packed in zst gz; do
    case "$packed" in
      zst) tool=zstd; level=3 ;;
      gz) tool=gzip; level=6 ;;
    esac
    local decode_wall decode_cpu
    least "$tool -dc" "$bench" run "$tool" -dc "$file.$packed"
    decode_wall=$least_wall
    decode_cpu=$least_cpu
    printf '%-34s %8.3f %8.3f\n' "$tool -dc (packed -$level)" "$decode_wall" "$decode_cpu"
    least "CV-10 .$packed" "$bench" run "$redfinch" -tr "$file.$packed" -v 10 -q
    awk -v n="CV-10 .$packed" -v s="$least_wall" -v c="$least_cpu" -v ds="$decode_wall" \
      -v dc="$decode_cpu" 'BEGIN { printf "%-34s %8.3f %8.3f %12.2f %10.2f\n", n, s, c, s / ds, c / dc }'
  done
}

# inspect: --inspect --top 20 on the wide file's model, plain and packed by zstd -1, against
# `zstd -dc` of the packed model; the targets are 2x that and 32 MiB.
inspect() {
  local file model peak_kib
  command -v zstd > /dev/null || { echo "inspect profile: zstd is missing" >&2; exit 2; }
  file=$(datafile wide 158000000 20000003 20 150)
  model=$work/wide.model
  echo "Training the wide model ..." >&2
  run "--train" "$bench" run "$redfinch" --train -tr "$file" -m "$model" -q > /dev/null
  zstd -q -1 -c "$model" > "$model.zst"
  cat "$model" "$model.zst" > /dev/null  # into the page cache
  echo
  echo "Profile inspect: the model of $file, least of $runs runs"
  echo "  $(stat -c %s "$model") bytes plain, $(stat -c %s "$model.zst") packed by zstd -1"
  printf '%-34s %8s %8s %10s %10s\n' run "wall s" "CPU s" "x zstd -dc" "peak MiB"
  local decode_wall decode_cpu
  least "zstd -dc" "$bench" run zstd -dc "$model.zst"
  decode_wall=$least_wall
  decode_cpu=$least_cpu
  printf '%-34s %8.3f %8.3f\n' "zstd -dc (packed -1)" "$decode_wall" "$decode_cpu"
  local name target out status seconds k c r
  for target in "$model" "$model.zst"; do
    name="--inspect --top 20 ${target##*/}"
    if ! "$redfinch" --inspect -m "$target" --top 20 -q > /dev/null 2>&1; then
      printf '%-34s %s\n' "$name" "(this binary does not read a packed model)"
      continue
    fi
    least_wall=""
    least_cpu=""
    peak_kib=0
    for ((r = 0; r < runs; r++)); do
      out=$(run "$name" "$bench" run "$redfinch" --inspect -m "$target" --top 20 -q)
      read -r status seconds k c <<< "$out"
      least_wall=$(awk -v a="$seconds" -v b="${least_wall:-$seconds}" 'BEGIN { print (a < b ? a : b) }')
      least_cpu=$(awk -v a="$c" -v b="${least_cpu:-$c}" 'BEGIN { print (a < b ? a : b) }')
      [ "$k" -gt "$peak_kib" ] && peak_kib=$k
    done
    awk -v n="$name" -v s="$least_wall" -v c="$least_cpu" -v d="$decode_wall" -v k="$peak_kib" \
      'BEGIN { printf "%-34s %8.3f %8.3f %10.2f %10.1f\n", n, s, c, s / d, k / 1024 }'
  done
  echo "targets: within 2x of zstd -dc, under 32 MiB"
  rm -f "$model" "$model.zst"
}

if [ ${#profiles[@]} -gt 0 ]; then
  for name in "${profiles[@]}"; do
    case "$name" in
      compressed) compressed ;;
      inspect) inspect ;;
      *) profile "$name" ;;
    esac
  done
  exit 0
fi

file=$(datafile sparse "$bytes")
bytes=$(stat -L -c %s "$file")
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
ratio "training pass (Train)" "ScanDimension"
ratio "--train" "ScanDimension"
ratio "--predict" "ScanDimension"
if [ "$cv" = 1 ]; then
  ratio "--cv -v 10" "ScanDimension"
  ratio "--cv -v 20" "--cv -v 5"
fi
