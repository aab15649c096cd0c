#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark with tiny tapes and one run of each pair, on the normal
# build: checks that it still runs and writes its tables, so that it never
# rots.  It asserts nothing about the figures.
#
#   .ci/steps/bench-smoke.sh [SOURCE-DIR]     BENCH_BUILD=DIR: another build directory
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${BENCH_BUILD:-$top/build}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$top/bench/run" --smoke --build "$build" --results "$out/RESULTS.md" >"$out/console.txt" 2>&1 || {
  cat "$out/console.txt"; echo "bench smoke: bench/run failed"; exit 1; }

fail=0
need() {  # need FILE TEXT: a line holding TEXT
  grep -qF -- "$2" "$1" || { echo "bench smoke: $(basename "$1") lacks: $2"; fail=1; }
}
header="| case | bytes | blocks | scsi2tap median (spread) | baseline | baseline median (spread) | scsi2tap CPU s/GB | baseline CPU s/GB | ratio | blocks/s | peak RSS | NAME.json |"
for f in "$out/RESULTS.md" "$out/console.txt"; do
  need "$f" "$header"
  need "$f" "| 64,000-byte blocks, tapemarks | "
  need "$f" "| 512-byte blocks | "
  need "$f" "| 80-byte card images | "
  need "$f" "| 80-100-byte blocks of varying size | "
  need "$f" "| 80-byte card images, 2,000 blocks | "
  need "$f" "| growth: time per added block, "
  need "$f" "| 512-byte blocks, every second one unreadable | "
  need "$f" "| unreadable blocks, 20,000 in one stretch | "
  need "$f" "| growth: time per added tape file, "
  need "$f" "| waiting on a drive: "
  need "$f" "| iSCSI (tgt virtual tape)"
  # Tiny tapes say nothing about the goals: no verdicts.
  if grep -qE '(^- met:|NOT met)' "$f"; then echo "bench smoke: $(basename "$f") gives goal verdicts"; fail=1; fi
done
need "$out/RESULTS.md" "- Load average "
need "$out/RESULTS.md" "## Machine"
need "$out/RESULTS.md" "- CPU: "
need "$out/RESULTS.md" "- Kernel: "
# Every measured row has its figures: a median, CPU per gigabyte, a ratio,
# a peak size and the record's size (with its ranges when it names any).
if grep -E '^\| (64,000|512|80|unreadable|tape files)' "$out/RESULTS.md" |
   grep -vE '\| [0-9.]+ s \([0-9]+%\) \| [0-9.]+ \| [0-9.]+ \| [0-9.]+ \| [0-9,]+ \| [0-9.]+ MiB \| [0-9.]+ [KM]iB(, [0-9,]+ ranges?)? \|$'; then
  echo "bench smoke: a row above lacks its figures"; fail=1
fi
if [ $fail = 1 ]; then cat "$out/console.txt"; exit 1; fi
echo "bench smoke: tables produced"
cat "$out/RESULTS.md"
