#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them, each for the given number of seconds,
# from the seed corpus (the bundled scenes and the fuzz fixtures). Prints executions, coverage
# and findings; exits non-zero when a target finds a crash, leak, timeout or sanitizer report.
#   tools/ci/fuzz.sh [seconds per target, default 60] [build directory, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
build=${2:-build-fuzz}
CXX=${CXX:-clang++-14} cmake -S . -B "$build" -DPENUMBRAX_FUZZ=ON -DPENUMBRAX_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_load fuzz_render fuzz_scanner >/dev/null

# A small file may still ask for the largest image, 4000 x 4000 pixels: allocating and clearing
# those takes most of a second under AddressSanitizer, so the time limit per input leaves room.
status=0
for target in fuzz_load fuzz_render fuzz_scanner; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/findings"
  cp scenes/*.txt tests/fuzz/corpus/* "$work/corpus/"
  log="$work/log.txt"
  set +e
  "$build/tests/fuzz/$target" "$work/corpus" -max_total_time="$seconds" -timeout=5 \
    -dict=tests/fuzz/model.dict -rss_limit_mb=2560 -artifact_prefix="$work/findings/" -print_final_stats=1 >"$log" 2>&1
  result=$?
  set -e
  executions=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}')
  coverage=$(grep -E '#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+' || true)
  findings=$(find "$work/findings" -type f | wc -l)
  printf '%s: %s executions in %ss, %s, %s findings\n' "$target" "${executions:-?}" "$seconds" \
    "${coverage:-cov: ?}" "$findings"
  if [ "$result" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -n 20 || true
  fi
done
exit "$status"
