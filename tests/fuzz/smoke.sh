#!/usr/bin/env bash
# Fuzz smoke run: builds the libFuzzer targets (the "fuzz" preset: clang, ASan + UBSan) and runs
# each for a short, bounded time from its seed corpus. Any finding fails the run; the input that
# showed it is kept under build/fuzz/findings. FUZZ_SECONDS sets the time per target (30).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-30}
targets=(line_reader_fuzz parser_fuzz model_loader_fuzz train_predict_fuzz)

# clang and its libFuzzer runtime, installed only when missing.
probe=$(mktemp -d)
trap 'rm -rf "${probe}"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' \
  > "${probe}/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "${probe}/probe.cpp" -o "${probe}/probe" \
  > /dev/null 2>&1; then
  echo "== installing clang and its runtime libraries =="
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    clang libclang-rt-dev < /dev/null
fi

echo "== fuzz build =="
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$(nproc 2> /dev/null || echo 2)" --target "${targets[@]}"

findings=build/fuzz/findings
mkdir -p "${findings}"
passed=0
failed=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  scratch="${probe}/${target}"
  mkdir -p "${scratch}"
  log="${findings}/${target}.log"
  if "build/fuzz/tests/fuzz/${target}" -max_total_time="${seconds}" -rss_limit_mb=2048 \
    -timeout=60 -print_final_stats=1 -artifact_prefix="${findings}/${target}-" \
    "${scratch}" "tests/fuzz/corpus/${target}" > "${log}" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${log}")
    echo "${target}: ${runs:-?} inputs in ${seconds} s, no finding"
    passed=$((passed + 1))
  else
    echo "${target}: FINDING (input and log under ${findings})"
    grep -E 'check failed|ERROR|runtime error|SUMMARY' "${log}" | head -20 || tail -40 "${log}"
    failed=$((failed + 1))
  fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
[ "${failed}" -eq 0 ]
