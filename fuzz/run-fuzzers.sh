#!/usr/bin/env bash
# Builds the fuzz targets with clang under ASan+UBSan in build-fuzz/, replays
# every committed regression input, then fuzzes each target over its seed
# corpus for a bounded time, all targets at once. Fails on any crash.
#
#   fuzz/run-fuzzers.sh [SECONDS]     # per target; default 60 (or $FUZZ_SECONDS)
#
# New inputs found during the run stay in a scratch folder; crashes are kept
# under build-fuzz/fuzz-results/ and named in the output (in base64 too, up
# to 4 KiB): a crash's input belongs in fuzz/regressions/<target>/ once its
# cause is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${FUZZ_SECONDS:-60}}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }

QUARN_WITH_BROWSER=0 scripts/install-deps.sh

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja \
  -DQUARN_BUILD_FUZZ=ON -DQUARN_SANITIZE=ON -DQUARN_WERROR=ON \
  -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

declare -A dicts=(
  [request_params_fuzzer]=json
  [module_api_fuzzer]=module
  [share_path_fuzzer]=share
  [http_front_fuzzer]=http
  [ipc_message_fuzzer]=ipc
  [cache_keeper_fuzzer]=cache
  [decoder_request_fuzzer]=decoder
  [media_fuzzer]=media
  [text_fuzzer]=text
  [search_query_fuzzer]=search
  [query_language_fuzzer]=query
  [list_order_fuzzer]=list
  [serve_text_fuzzer]=serve
)
targets=()
for target in request_params_fuzzer module_api_fuzzer share_path_fuzzer \
  http_front_fuzzer ipc_message_fuzzer cache_keeper_fuzzer \
  decoder_request_fuzzer media_fuzzer text_fuzzer search_query_fuzzer \
  query_language_fuzzer list_order_fuzzer serve_text_fuzzer; do
  if [[ -x "$build/$target" ]]; then
    targets+=("$target")
  else
    echo "run-fuzzers: $target was not built; skipped" >&2
  fi
done

results=$build/fuzz-results
rm -rf "$results"
mkdir -p "$results"
# The targets build their share trees here; an aborted run leaves its tree.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# What system libraries cache once per process (the font list, the HEIF
# encoder's tables) is not a leak of ours: the tests' own suppressions.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/testing/lsan.supp}

failed=0
declare -A bad=()

# Every input that once crashed, first and always.
for target in "${targets[@]}"; do
  inputs=(fuzz/regressions/"$target"/*)
  [[ -e "${inputs[0]}" ]] || continue
  log=$results/$target.regressions.log
  if "$build/$target" -runs=1 "${inputs[@]}" >"$log" 2>&1; then
    echo "run-fuzzers: $target: ${#inputs[@]} regression inputs pass"
  else
    echo "run-fuzzers: $target: a regression input fails again; see $log" >&2
    tail -n 40 "$log" >&2
    failed=1
    bad[$target]=1
  fi
done

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/corpus/$target"
  (
    # Bounded from outside too: the sanitizer's report of an exhausted
    # memory limit can take minutes over a large heap.
    exec timeout -k 10 $((seconds + 300)) \
      "$build/$target" -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=4096 -print_final_stats=1 \
      -dict="fuzz/dict/${dicts[$target]}.dict" \
      -artifact_prefix="$results/$target-" \
      "$scratch/corpus/$target" "fuzz/corpus/$target"
  ) >"$results/$target.log" 2>&1 &
  pids+=($!)
done

for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -aoE 'stat::number_of_executed_units: *[0-9]+' \
      "$results/$target.log" | grep -oE '[0-9]+$' || echo "?")
    echo "run-fuzzers: $target: ${seconds}s, $runs inputs, no crash"
  else
    echo "run-fuzzers: $target FAILED; log $results/$target.log" >&2
    grep -aE 'ERROR|check failed|SUMMARY|Test unit written' \
      "$results/$target.log" | head -n 20 >&2 || true
    # Small inputs go into the log too, so that a run whose folders are
    # gone (CI's) still tells what failed.
    for input in "$results/$target"-*; do
      [[ -f $input && $(stat -c %s "$input") -le 4096 ]] || continue
      echo "run-fuzzers: $(basename "$input"), base64: $(base64 -w 0 "$input")" >&2
    done
    failed=1
    bad[$target]=1
  fi
done

echo "fuzz: $(( ${#targets[@]} - ${#bad[@]} )) passed, ${#bad[@]} failed"
exit "$failed"
