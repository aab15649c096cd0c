#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and uses it as a person would:
# finds the programs, the manual pages and the documentation where the GNU
# layout puts them, and runs the installed program's demo copy from the
# installed demonstration tape, away from the source and build trees.
# The installed tapcheck must then list the image exactly as the copy's log
# reported it.
#
# usage: install_demo.sh BUILD_DIR SOURCE_DIR BINDIR MANDIR DOCDIR DATADIR
#        (the last four relative to the prefix, as GNUInstallDirs gives them)
set -euo pipefail
build=$1 source=$2 bindir=$3 mandir=$4 docdir=$5 datadir=$6
build=$(cd "$build" && pwd) source=$(cd "$source" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# ---------------------------------------------------------------- layout
for p in scsi2tap tapcheck; do
  [ -x "$prefix/$bindir/$p" ] || fail "$bindir/$p is not installed"
  # The installed programs must not lean on the build tree.
  if readelf -d "$prefix/$bindir/$p" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
    fail "$bindir/$p keeps a library path into the build tree"
  fi
done
for page in scsi2tap tapcheck; do
  found=$(MANPATH="$prefix/$mandir" man -w "$page" 2>/dev/null) ||
    fail "man finds no page $page under $prefix/$mandir"
  case $found in "$prefix/$mandir/man1/"*) ;; *) fail "man found $page at $found, not in the prefix" ;; esac
  MANPATH="$prefix/$mandir" MANWIDTH=80 man --warnings=w -E UTF-8 "$page" >"$work/$page.txt" 2>"$work/$page.err" ||
    fail "man $page failed: $(cat "$work/$page.err")"
  [ ! -s "$work/$page.err" ] || fail "man $page warns: $(cat "$work/$page.err")"
  grep -q "^NAME" "$work/$page.txt" || fail "the installed page $page renders without a NAME section"
done
for doc in "$source"/README.md "$source"/docs/*.md; do
  [ -e "$doc" ] || continue
  [ -f "$prefix/$docdir/$(basename "$doc")" ] || fail "$(basename "$doc") is not installed in $docdir"
done
demo=$prefix/$datadir/scsi2tap/demo.tap
[ -f "$demo" ] || fail "the demonstration tape is not installed at $datadir/scsi2tap/demo.tap"
# The program finds it beside itself, whatever the prefix.
found=$("$prefix/$bindir/scsi2tap" --demo-tape 2>&1 || true)
[ "$(readlink -f "$found")" = "$(readlink -f "$demo")" ] || fail "scsi2tap --demo-tape says '$found', the tape is at $demo"

# ---------------------------------------------------------------- the demo
# Run from an empty directory, with a plain environment, as the manual page's
# example does.
mkdir "$work/run"
cd "$work/run"
set +e
printf 'Installed demo\n.\n' |
  env -i PATH=/usr/bin:/bin HOME="$work" SCSIMGR="sim:$demo" "$prefix/$bindir/scsi2tap" -t demo \
    >console.txt 2>errors.txt
status=$?
set -e
[ $status = 0 ] || fail "the installed scsi2tap ended with status $status: $(cat errors.txt)"
grep -q '^All Done - demo.TAP and demo.LOG written!$' console.txt ||
  fail "no closing line on the console: $(tail -5 console.txt)"
# The demo tape has an unreadable block: the one line on the error stream says so.
grep -v -e '^$' -e '^Incomplete copy: read to the double tapemark with 1 error record; demo.TAP keeps ' errors.txt >other-errors.txt || true
grep -q '^Incomplete copy: ' errors.txt || fail "the demo's error record is not told on the error stream: $(cat errors.txt)"
[ ! -s other-errors.txt ] || fail "the demo wrote to the error stream: $(cat errors.txt)"
tr -d '\r' <demo.LOG >log.txt
grep -q '^demo.TAP created by SCSI2TAP 0.02 on ' log.txt || fail "the log header is missing: $(head -3 log.txt)"
grep -q '^Installed demo$' log.txt || fail "the comment is not in the log"
grep -q '^Double tapemark -- stopping.$' log.txt || fail "the demo did not stop at the double tapemark"

# The installed checker's listing against the copy's own report.
"$prefix/$bindir/tapcheck" demo.TAP >listing.txt || fail "tapcheck finds demo.TAP unsound: $(tail -1 listing.txt)"
awk '/^Reading\.\.\.$/ { on = 1; next } /^Double tapemark/ { on = 0 } on && NF' log.txt >reported.txt
grep -E '^[0-9]+ x [0-9]+ bytes$|^Tapemark hit|^Medium error hit' listing.txt |
  sed 's/ (error record of [0-9]* bytes)$//' >listed.txt
[ -s reported.txt ] || fail "the log reports no copy lines"
diff -u reported.txt listed.txt >&2 || fail "tapcheck lists the image differently from the copy's log (log first)"

# The installed demonstration bus, when there is one: its tape paths are
# relative to the bus file, so they must still hold where it is installed.
bus=$prefix/$datadir/scsi2tap/demo.bus
if [ -e "$source/demo/demo.bus" ]; then
  [ -f "$bus" ] || fail "demo/demo.bus is not installed"
  set +e
  # -r: no rewinds, which take real time on that bus.
  printf '2\nInstalled bus demo\n.\n' |
    env -i PATH=/usr/bin:/bin HOME="$work" SCSIMGR="sim:$bus" "$prefix/$bindir/scsi2tap" -r -t busdemo \
      >bus-console.txt 2>bus-errors.txt
  status=$?
  set -e
  [ $status = 0 ] || fail "the copy from the installed bus ended with status $status: $(cat bus-errors.txt)"
  grep -q '^2 tape drives were found\.$' bus-console.txt ||
    fail "the installed bus does not show its two drives: $(grep -i 'found' bus-console.txt)"
  "$prefix/$bindir/tapcheck" -q busdemo.TAP || fail "the copy from the installed bus is unsound"
fi
echo "installed into $prefix: programs, manual pages, documentation and demo all work"
