#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# --pad writes standard SIMH images: plain mtdump (standard format, no -e)
# must list a padded copy exactly as `mtdump -e` lists the unpadded copy of
# the same tape, and SIMH's own converter must turn the unpadded copy into
# the padded one byte for byte (mtcvtodd adds one more end-of-medium word).
#
# usage: pad_check.sh BUILD_DIR MTDUMP MTCVTODD
set -euo pipefail
build=$(cd "$1" && pwd)
mtdump=${2:-$(command -v mtdump || true)}
mtcvtodd=${3:-$(command -v mtcvtodd || true)}
[ -x "$mtdump" ] && [ -x "$mtcvtodd" ] || { echo "FAIL: mtdump/mtcvtodd not found: install the Debian package simh" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/mktap" src.tap '3x81 512 tm 2x1023 1 2x1000 tm 7 tm tm eom'
copy() { printf 'pad check\n.\n' | SCSIMGR=sim:src.tap "$build/scsi2tap" -t "$@" >/dev/null; }
copy E
copy --pad P
# Items and lengths alike; positions differ by the pad bytes, so compare
# the padded copy's listing with that of SIMH's own padded conversion.
strip() { sed -n 's/^Obj [0-9]*, position [0-9]*, //p' "$1"; }
"$mtdump" -e E.TAP >e.txt
"$mtdump" P.TAP >p.txt
strip e.txt >e.items
strip p.txt >p.items
diff -u e.items p.items || { echo "FAIL: the padded copy does not list like the unpadded one" >&2; exit 1; }
grep -q 'length = 81 ' p.txt || { echo "FAIL: no odd record listed" >&2; exit 1; }
"$mtcvtodd" E.TAP >/dev/null
head -c -4 E.new >converted.tap
cmp converted.tap P.TAP || { echo "FAIL: the padded copy differs from mtcvtodd's conversion" >&2; exit 1; }
"$mtdump" E.new >n.txt
diff -u <(sed -n '/^Obj/p' n.txt) <(sed -n '/^Obj/p' p.txt) || { echo "FAIL: positions differ from the standard form" >&2; exit 1; }
echo "a --pad copy is a standard SIMH image"
