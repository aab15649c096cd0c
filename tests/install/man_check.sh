#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages: every page renders without a single warning, both with
# `groff -ww` (all of groff's warnings) and through man-db's `man --warnings`,
# man-db can read its NAME line (what `whatis` and `apropos` show), and each
# page documents exactly the options its program accepts, no more and no
# fewer: the options are taken from the program itself (each one's --help);
# and its version field is the package's.
#
# usage: man_check.sh BUILD_DIR MAN_DIR
set -euo pipefail
build=$1 mandir=$2
build=$(cd "$build" && pwd)
for tool in groff man lexgrog; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool not found: install the Debian packages groff-base and man-db" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL [$page]: $*" >&2; failures=$((failures + 1)); }

# The option tags of a rendered page's OPTIONS section: "-r", "-n count",
# "-q, --quiet", one per line, the tape-file argument left out.
documented_options() {
  awk '/^OPTIONS$/ { on = 1; next } /^[A-Z]/ { on = 0 } on && /^       -/ { sub(/^ +/, ""); sub(/   .*/, ""); print }' "$1" |
    sort
}

# Each page's version field (the fourth of .TH) is the package's, as
# scsi2tap --version prints it ("scsi2tap 0.2.0").
version=$("$build/scsi2tap" --version)
pages=("$mandir"/*.1)
[ -e "${pages[0]}" ] || { echo "FAIL: no manual pages in $mandir" >&2; exit 1; }
for src in "${pages[@]}"; do
  page=$(basename "$src" .1)
  groff -ww -man -Tutf8 -z "$src" 2>"$work/groff.err" || fail "groff failed"
  [ ! -s "$work/groff.err" ] || fail "groff -ww warns: $(cat "$work/groff.err")"
  MANWIDTH=80 man --warnings=w -E UTF-8 -l "$src" >"$work/$page.txt" 2>"$work/man.err" || fail "man failed"
  [ ! -s "$work/man.err" ] || fail "man --warnings warns: $(cat "$work/man.err")"
  lexgrog "$src" >/dev/null 2>&1 || fail "man-db cannot parse its NAME section"
  th_version=$(sed -n 's/^\.TH [^ ]* [0-9] "[^"]*" "\([^"]*\)".*/\1/p' "$src")
  [ "$th_version" = "$version" ] || fail "its .TH names version '$th_version', the package is '$version'"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
    grep -qx "$section" "$work/$page.txt" || fail "no $section section"
  done

  documented_options "$work/$page.txt" >"$work/documented.txt"
  case $page in
    scsi2tap)
      # --help: the classic usage lines (' If -r is specified, ...'; -n
      # takes its count), then one line per long option ('  --drive N  ...',
      # '  --changer [N]  ...' with an optional argument).
      "$build/scsi2tap" --help >"$work/usage.txt"
      {
        sed -n 's/^ If \(-[a-z]\)\( count\)\{0,1\} is specified.*/\1\2/p' "$work/usage.txt"
        sed -n 's/^  \(--[a-z0-9-]*\( \[\{0,1\}[A-Z]\{1,\}\]\{0,1\}\)\{0,1\}\)  .*/\1/p' "$work/usage.txt"
      } | sort >"$work/accepted.txt"
      ;;
    tapcheck)
      "$build/tapcheck" --help >"$work/help.txt"
      # "  -x, --extract DIR": the page writes the argument in lower case;
      # "      --version", "      --map FILE": a long option alone.
      sed -n -e 's/^  \(-[a-z], --[a-z-]*\)\( [A-Z]\{1,\}\)\{0,1\}.*/\1\L\2/p' \
        -e 's/^      \(--[a-z-]*\)\( [A-Z]\{1,\}\)\{0,1\}.*/\1\L\2/p' "$work/help.txt" | sort >"$work/accepted.txt"
      ;;
    mktap)
      # Help lines read '  -s SEED      ...', '  -p, --pad    ...', '  --version  ...'.
      "$build/mktap" --help >"$work/help.txt"
      sed -n 's/^  \(-[a-z-]*\(, --[a-z-]*\)\{0,1\}\( [A-Z]*\)\{0,1\}\)  .*/\1/p' "$work/help.txt" |
        tr 'A-Z' 'a-z' | sed 's/ *$//' | sort >"$work/accepted.txt"
      ;;
    *)
      fail "no program known for this page"
      continue
      ;;
  esac
  [ -s "$work/accepted.txt" ] || fail "could not read the options from the program"
  diff -u "$work/accepted.txt" "$work/documented.txt" >"$work/diff.txt" ||
    fail "documents other options than the program accepts (program first): $(cat "$work/diff.txt")"
done
if [ $failures != 0 ]; then exit 1; fi
echo "${#pages[@]} manual pages render cleanly and match their programs' options"
