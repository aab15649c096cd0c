#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The fuzzers: a clang build in build-fuzz with every target instrumented,
# then each libFuzzer program run for a bounded time from its committed seed
# corpus (tests/fuzz/corpus/<target>/).  A crash, a sanitizer report or a
# broken promise fails the step; the input is kept in build-fuzz/artifacts/
# and belongs, once understood and fixed, in tests/fuzz/regressions/<target>/,
# where the unit tests replay it.
#
#   .ci/steps/fuzz.sh [SOURCE-DIR]       FUZZ_SECONDS=30 per target by default
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
seconds=${FUZZ_SECONDS:-30}
build=$top/build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S "$top" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSCSI2TAP_FUZZ=ON -DSCSI2TAP_TESTS=OFF >/dev/null
targets=(cmdline block_read tape_image bus_file tapcheck config contents tape_map)
if ! cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz-}" >"$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log"
  exit 1
fi

status=0
mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  work=$build/corpus/$t            # new inputs land here, the committed seeds stay as they are
  mkdir -p "$work"
  echo "-- fuzz-$t for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$build/fuzz/fuzz-$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
       "$work" "$top/tests/fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1; then
    echo "fuzz-$t FAILED; its input is in $build/artifacts/, the report in $build/fuzz-$t.log:"
    tail -n 40 "$build/fuzz-$t.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$t.log" || true
  fi
done
exit $status
