#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The exit statuses the README's table and the manual page's EXIT STATUS
# section list are exactly the ones the program can end with, as a parent
# process sees them: every constant of app/exit_status.h (its low 8 bits, so
# -1 is 255), and 128 + N for each signal N that app/console/interrupt.cpp
# catches.  Fails naming the statuses one side lists and the other lacks.
#
# usage: exit_status_docs.sh SOURCE_DIR
set -euo pipefail
src=$1
header=$src/app/exit_status.h
handler=$src/app/console/interrupt.cpp
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# ------------------------------------------------------------ the program's
# "constexpr int kName = -3;" -> 253
sed -n 's/^ *constexpr int k[A-Za-z]* *= *\(-\{0,1\}[0-9]\{1,\}\);.*/\1/p' "$header" |
  while read -r v; do echo $((v & 0xFF)); done >"$work/program.txt"
[ "$(wc -l <"$work/program.txt")" -ge 10 ] || fail "read only $(wc -l <"$work/program.txt") statuses from $header"
# "for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, ...)"
signals=$(sed -n 's/.*for (int sig : {\([A-Z, ]*\)}) *sigaction(sig.*/\1/p' "$handler" | tr -d ' ' | tr ',' ' ')
[ -n "$signals" ] || fail "found no list of caught signals in $handler"
for s in $signals; do
  n=$(kill -l "${s#SIG}" 2>/dev/null) || { fail "$s is no signal this shell knows"; continue; }
  echo $((128 + n)) >>"$work/program.txt"
done
sort -nu "$work/program.txt" -o "$work/program.txt"

# ------------------------------------------------------------ the README's
# Rows "| 5 | ..." and "| 129, 130, 131, 143 | ..." of the table under
# "## Exit statuses".
awk '/^## / { on = ($0 == "## Exit statuses"); next }
     on && /^\| *[0-9]/ { split($0, cell, "|"); print cell[2] }' "$src/README.md" |
  tr ',' '\n' | tr -d ' ' | grep -v '^$' | sort -nu >"$work/readme.txt" || true

# ------------------------------------------------------------ the manual page's
# The tag of each .TP entry under .SH EXIT STATUS: ".B 0", ".B 129\fR, \fP130".
awk '/^\.SH/ { on = ($0 == ".SH EXIT STATUS"); next }
     on && tag { sub(/^\.B +/, ""); gsub(/\\f[RPBI]/, ""); print; tag = 0; next }
     on && /^\.TP/ { tag = 1 }' "$src/man/scsi2tap.1" |
  tr ',' '\n' | tr -d ' ' | grep -v '^$' | sort -nu >"$work/man.txt" || true

for doc in readme man; do
  name=README.md; [ $doc = readme ] || name=man/scsi2tap.1
  [ -s "$work/$doc.txt" ] || { fail "no exit statuses read from $name's table"; continue; }
  if grep -vx '[0-9]*' "$work/$doc.txt" >"$work/odd.txt"; then fail "$name's table has entries that are no status: $(tr '\n' ' ' <"$work/odd.txt")"; fi
  missing=$(comm -23 "$work/program.txt" "$work/$doc.txt" | tr '\n' ' ')
  extra=$(comm -13 "$work/program.txt" "$work/$doc.txt" | tr '\n' ' ')
  [ -z "$missing" ] || fail "$name's table lacks status(es) $missing"
  [ -z "$extra" ] || fail "$name's table lists status(es) $extra, which the program never ends with"
done
[ $failures = 0 ] || exit 1
echo "README and scsi2tap(1) list the program's exit statuses: $(tr '\n' ' ' <"$work/program.txt")"
