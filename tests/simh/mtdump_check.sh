#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SIMH compatibility of the images scsi2tap writes, judged by a consumer we
# did not write: mtdump from Debian's simh package.
#
# For every case a source tape is made with mktap, copied by scsi2tap from
# the emulated bus, and the image is listed with `mtdump -e` (SIMH's E11
# format: odd-length records without a pad byte, which is how scsi2tap
# writes them).  The listing must give
#   - exactly the records, error records and tapemarks the case expects, at
#     the byte positions the unpadded layout puts them;
#   - the same items, in the same order and with the same block numbers, as
#     the copy reported in its log;
#   - the end where mtdump has to stop: a double tapemark, or the
#     end-of-medium word (which must really be there: mtdump also stops at
#     the end of the file).
# Images whose records all have even lengths must be standard SIMH images:
# plain `mtdump` (standard format) must list them exactly like `mtdump -e`.
#
# Where the copy holds the whole source tape (no unreadable or over-long
# blocks, nothing behind a double tapemark), SIMH's own converter from the
# E11 format to the standard one, mtcvtodd, must turn the image into the
# padded standard image of the same tape, byte for byte: that checks the
# records' contents, not only their lengths.  (mtcvtodd writes one more
# FF FF FF FF behind the end-of-medium word; nothing else may differ.)
#
# usage: mtdump_check.sh BUILD_DIR MTDUMP [MTCVTODD]
set -euo pipefail
build=$(cd "${1:?usage: mtdump_check.sh BUILD_DIR MTDUMP [MTCVTODD]}" && pwd)
mtdump=${2:-}
[ -n "$mtdump" ] || mtdump=$(command -v mtdump || true)
if [ -z "$mtdump" ] || [ ! -x "$mtdump" ]; then
  echo "FAIL: mtdump not found: install the Debian package simh" >&2
  exit 1
fi
mtcvtodd=${3:-}
[ -n "$mtcvtodd" ] || mtcvtodd=$(command -v mtcvtodd || true)
if [ -z "$mtcvtodd" ] || [ ! -x "$mtcvtodd" ]; then
  echo "FAIL: mtcvtodd not found: install the Debian package simh" >&2
  exit 1
fi
scsi2tap=$build/scsi2tap
mktap=$build/mktap
for p in "$scsi2tap" "$mktap"; do
  [ -x "$p" ] || { echo "FAIL: $p is not built" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Items of an mtdump listing, one per line: "data LEN POS OBJ", "bad LEN POS
# OBJ", "tm 0 POS OBJ"; then a last line "end logical|physical|invalid".
parse_listing() {
  awk '
    /^Error marker at record/ { bad = 1; next }
    /^Obj [0-9]+, position [0-9]+, record / {
      obj = $2; pos = $4; sub(",", "", obj); sub(",", "", pos)
      print (bad ? "bad" : "data"), $9, pos, obj; bad = 0; next }
    /^Obj [0-9]+, position [0-9]+, end of tape file/ {
      obj = $2; pos = $4; sub(",", "", obj); sub(",", "", pos)
      print "tm", 0, pos, obj; next }
    /^Obj [0-9]+, position [0-9]+, end of logical tape/ {
      obj = $2; pos = $4; sub(",", "", obj); sub(",", "", pos)
      print "tm", 0, pos, obj; print "end logical"; done = 1; exit }
    /^End of physical tape/ { print "end physical"; done = 1; exit }
    /^Invalid record length/ { print "end invalid"; done = 1; exit }
    /^Processing / { next }
    { print "unexpected mtdump line: " $0; done = 1; exit }
    END { if (!done) print "end none" }
  ' "$1"
}

# The expected items in mktap's words (N, bad:N, tm, CxWORD), laid out as
# scsi2tap writes them: no pad byte, so a record of N bytes takes N + 8.
expand_expected() {
  awk '
    BEGIN { pos = 0; obj = 0; tms = 0 }
    { for (i = 1; i <= NF; i++) {
        w = $i; n = 1
        if (w ~ /^[0-9]+x/) { n = substr(w, 1, index(w, "x") - 1); w = substr(w, index(w, "x") + 1) }
        for (k = 0; k < n; k++) {
          ++obj
          if (w == "tm") { print "tm", 0, pos, obj; pos += 4; tms++; if (tms == 2) { print "end logical"; exit } }
          else if (w ~ /^bad:/) { len = substr(w, 5); print "bad", len, pos, obj; pos += len + 8; tms = 0 }
          else { print "data", w, pos, obj; pos += w + 8; tms = 0 }
        }
      }
      print "end physical"; print "eom-at", pos
    }
  ' <<<"$1"
}

# What the copy said it wrote, from its log: "data LEN", "tm @BLOCK",
# "bad @BLOCK" (the log gives no error record's length).
log_items() {
  tr -d '\r' <"$1" | awk '
    /^Reading\.\.\.$/ { on = 1; next }
    /^Finished reading at/ { on = 0 }
    !on { next }
    /^[0-9]+ x [0-9]+ bytes$/ { for (k = 0; k < $1; k++) print "data", $3; next }
    /^Tapemark hit at block / { print "tm", "@" $5; next }
    /^Medium error hit at block / { print "bad", "@" $6; next }
  '
}

failures=0
fail() {
  echo "FAIL [$name]: $*" >&2
  failures=$((failures + 1))
}

# name | mktap options | source tape | scsi2tap options | what mtdump lists |
#   "whole" when the image holds the whole source tape (the mtcvtodd check)
cases=$(cat <<'EOF2'
even-records    |    | 3x10240 tm 2x512 tm tm eom       | -t   | 3x10240 tm 2x512 tm tm   | whole
odd-records     |    | 81 tm 3 5 1001 tm tm eom         | -t   | 81 tm 3 5 1001 tm tm     | whole
mixed-with-bad  |    | 80 3x10240 tm 5x512 81 bad:512 2x512 tm 3x1001 tm tm eom | -t | 80 3x10240 tm 5x512 81 bad:81 2x512 tm 3x1001 tm tm |
end-of-data     |    | 2x4096 tm 7 3 tm                 |      | 2x4096 tm 7 3 tm         | whole
largest-records |    | 64999 65000 65001 65535 tm tm    | -t   | 64999 65000 65001 65535 tm tm | whole
log-behind-eom  |    | 2x512 tm 2x1023                  | -c   | 2x512 tm 2x1023          |
copy-count      |    | 2x100 tm 3x100 tm tm             | -n 5 | 2x100 tm 2x100           |
bad-first       |    | bad:100 2x200 tm tm              | -t   | bad:4 2x200 tm tm        |
padded-source   | -p | 3 tm 5x7 tm tm                   | -t   | 3 tm 5x7 tm tm           | whole
double-mid-tape |    | 100 tm tm 200 tm                 |      | 100 tm tm                |
EOF2
)

while IFS='|' read -r name mkopts source opts expected whole; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  dir=$work/$name
  mkdir -p "$dir"
  # shellcheck disable=SC2086 # option words are split on purpose
  "$mktap" $mkopts "$dir/source.tap" "$source"
  set +e
  # shellcheck disable=SC2086
  (cd "$dir" && printf 'mtdump check %s\n.\n' "$name" |
     SCSIMGR="sim:$dir/source.tap" "$scsi2tap" $opts OUT >console.txt 2>errors.txt)
  status=$?
  set -e
  if [ $status != 0 ]; then
    fail "scsi2tap ended with status $status: $(cat "$dir/errors.txt")"
    continue
  fi

  "$mtdump" -e "$dir/OUT.TAP" >"$dir/mtdump-e.txt"
  parse_listing "$dir/mtdump-e.txt" >"$dir/listed.txt"
  expand_expected "$expected" >"$dir/expected-all.txt"
  grep -v '^eom-at' "$dir/expected-all.txt" >"$dir/expected.txt"
  if ! diff -u "$dir/expected.txt" "$dir/listed.txt" >"$dir/diff.txt"; then
    fail "mtdump -e lists other items than expected (kind length position object):"
    cat "$dir/diff.txt" >&2
    continue
  fi

  # The log against the listing.  mtdump stops at a double tapemark; a copy
  # without -t may have gone on behind it.
  log_items "$dir/OUT.LOG" >"$dir/logged.txt"
  awk '$1 == "data" { print "data", $2 } $1 == "bad" || $1 == "tm" { print $1, "@" $4 }' \
    "$dir/listed.txt" >"$dir/listed-as-log.txt"
  listed_count=$(wc -l <"$dir/listed-as-log.txt")
  if grep -q '^end physical' "$dir/listed.txt"; then
    cp "$dir/logged.txt" "$dir/logged-cut.txt"
  else
    head -n "$listed_count" "$dir/logged.txt" >"$dir/logged-cut.txt"
  fi
  if ! diff -u "$dir/logged-cut.txt" "$dir/listed-as-log.txt" >"$dir/diff.txt"; then
    fail "the log and mtdump disagree (log first, then mtdump):"
    cat "$dir/diff.txt" >&2
    continue
  fi

  # Where mtdump saw the end of the physical tape, the end-of-medium word
  # must stand; with -c the log record follows it.
  if grep -q '^end physical' "$dir/listed.txt"; then
    eom_at=$(awk '$1 == "eom-at" { print $2 }' "$dir/expected-all.txt")
    word=$(od -An -tx1 -j "$eom_at" -N 4 "$dir/OUT.TAP" | tr -d ' \n')
    [ "$word" = ffffffff ] || fail "no end-of-medium word at byte $eom_at (found '$word')"
    size=$(stat -c %s "$dir/OUT.TAP")
    log_size=$(stat -c %s "$dir/OUT.LOG")
    case " $opts " in
      *" -c "*) want=$((eom_at + 4 + log_size + 8)) ;;
      *) want=$((eom_at + 4)) ;;
    esac
    [ "$size" = "$want" ] || fail "image is $size bytes, expected $want"
  fi

  # Even records only: a standard SIMH image, read alike in both formats.
  if ! awk '($1 == "data" || $1 == "bad") && $2 % 2 { odd = 1 } END { exit !odd }' "$dir/listed.txt"; then
    "$mtdump" "$dir/OUT.TAP" >"$dir/mtdump-s.txt"
    if ! diff -u "$dir/mtdump-e.txt" "$dir/mtdump-s.txt" >"$dir/diff.txt"; then
      fail "an image of even records reads differently as a standard SIMH image:"
      cat "$dir/diff.txt" >&2
    fi
  fi
  # The whole tape: SIMH's converter must give back the standard image.
  if [ "$(echo $whole)" = whole ]; then
    reference=$source
    case " $source " in *" eom "*) ;; *) reference="$source eom" ;; esac
    "$mktap" -p "$dir/reference.tap" "$reference"
    cp "$dir/OUT.TAP" "$dir/converted.tap"
    (cd "$dir" && "$mtcvtodd" converted.tap >mtcvtodd.txt 2>&1)
    ref_size=$(stat -c %s "$dir/reference.tap")
    if [ ! -f "$dir/converted.new" ]; then
      fail "mtcvtodd wrote nothing: $(cat "$dir/mtcvtodd.txt")"
    elif ! cmp -n "$ref_size" "$dir/reference.tap" "$dir/converted.new" >"$dir/cmp.txt" 2>&1; then
      fail "mtcvtodd's standard image differs from the padded source: $(cat "$dir/cmp.txt")"
    else
      rest=$(tail -c +"$((ref_size + 1))" "$dir/converted.new" | od -An -tx1 | tr -d ' \nf')
      [ -z "$rest" ] || fail "mtcvtodd's image goes on with more than its end-of-medium words"
    fi
  fi
  echo "ok [$name]"
done <<<"$cases"

if [ $failures != 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases agree with mtdump"
