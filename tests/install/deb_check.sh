#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package with CPack and checks it as dpkg would see it:
# the control fields, the files and where they go, that every shared library
# the packaged programs load comes from a package named in Depends (libssl3
# always, libiscsi7 exactly when the iSCSI back-end is built in), and that
# the unpacked programs run the demo copy.
#
# usage: deb_check.sh BUILD_DIR ISCSI(ON|OFF) VERSION [HARDENED(ON|OFF)]
set -euo pipefail
build=$1 iscsi=$2 version=$3 hardened=${4:-ON}
build=$(cd "$build" && pwd)
for tool in cpack dpkg-deb dpkg; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAIL: cpack failed" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb=$work/out/scsi2tap_${version}_${arch}.deb
[ -f "$deb" ] || { ls "$work/out" >&2; echo "FAIL: no package $(basename "$deb")" >&2; exit 1; }

# ---------------------------------------------------------------- control
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = scsi2tap ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# Package names alone: "libc6 (>= 2.34), libiscsi7 (>= 1.17.0)" -> one per line.
dep_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -v '^$' | sort -u)
for p in libc6 libstdc++6 libssl3; do
  grep -qx "$p" <<<"$dep_names" || fail "Depends lacks $p: $depends"
done
if [ "$iscsi" = ON ]; then
  grep -q '^libiscsi' <<<"$dep_names" || fail "the iSCSI back-end is built in but Depends lacks libiscsi: $depends"
else
  ! grep -q '^libiscsi' <<<"$dep_names" || fail "Depends names libiscsi, which the build does not use: $depends"
fi

# ---------------------------------------------------------------- files
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/files.txt"
for f in /usr/bin/scsi2tap /usr/bin/tapcheck /usr/bin/mktap \
         /usr/share/man/man1/scsi2tap.1.gz /usr/share/man/man1/tapcheck.1.gz /usr/share/man/man1/mktap.1.gz \
         /usr/share/doc/scsi2tap/copyright /usr/share/doc/scsi2tap/changelog.gz \
         /usr/share/scsi2tap/demo.tap \
         /usr/share/scsi2tap/record.schema.json /usr/share/scsi2tap/changer-run.schema.json; do
  grep -qx "$f" "$work/files.txt" || fail "the package lacks $f"
done
outside=$(grep -v '^/usr\(/\|$\)' "$work/files.txt" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
# Test programs and tools of the build stay out.
for f in iscsi-tape; do
  ! grep -q "/$f\$" "$work/files.txt" || fail "the package carries the build tool $f"
done

dpkg-deb -x "$deb" "$work/root"
for page in scsi2tap tapcheck mktap; do
  gzip -t "$work/root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz is not gzip data"
  zcat "$work/root/usr/share/man/man1/$page.1.gz" | groff -ww -man -Tutf8 -z 2>"$work/groff.err" || true
  [ ! -s "$work/groff.err" ] || fail "the packaged $page page warns: $(cat "$work/groff.err")"
done

# Every library the packaged programs link directly (their NEEDED entries;
# what those need in turn their own packages depend on) belongs to a package
# named in Depends.
for prog in scsi2tap tapcheck mktap; do
  bin=$work/root/usr/bin/$prog
  readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' >"$work/needed.txt"
  [ -s "$work/needed.txt" ] || fail "no NEEDED entries read from $prog"
  ! ldd "$bin" | grep -q "not found" || fail "$prog needs a library that is not installed: $(ldd "$bin" | grep "not found")"
  ldd "$bin" | awk 'NR == FNR { needed[$1] = 1; next } $2 == "=>" && ($1 in needed) { print $3 }' "$work/needed.txt" - |
  while read -r lib; do
    real=$(readlink -f "$lib")
    owner=""
    for candidate in "$lib" "$real" "${lib#/usr}" "/usr${lib#/usr}" "${real#/usr}" "/usr${real#/usr}"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
      echo "FAIL: $prog loads $lib, which no Debian package provides" >&2
      echo x >>"$work/lib-failures"
    elif ! grep -qx "$owner" <<<"$dep_names"; then
      echo "FAIL: $prog loads $lib from $owner, which Depends does not name: $depends" >&2
      echo x >>"$work/lib-failures"
    fi
  done
done
[ ! -e "$work/lib-failures" ] || failures=$((failures + 1))

# ---------------------------------------------------------------- it runs
mkdir "$work/run"
set +e
(cd "$work/run" && printf 'From the package\n.\n' |
   SCSIMGR="sim:$work/root/usr/share/scsi2tap/demo.tap" "$work/root/usr/bin/scsi2tap" -t demo \
     >console.txt 2>errors.txt)
status=$?
set -e
[ $status = 0 ] || fail "the packaged scsi2tap ended with status $status: $(cat "$work/run/errors.txt")"
"$work/root/usr/bin/tapcheck" -q "$work/run/demo.TAP" || fail "the packaged tapcheck finds the demo image unsound"

# ---------------------------------------------------------------- as a distribution sees it
# One version everywhere: the package's and each program's --version.
for prog in scsi2tap tapcheck mktap; do
  v=$("$work/root/usr/bin/$prog" --version 2>&1 | head -1 || true)
  case "$v" in
    "$prog "*"$version") ;;
    *) fail "$prog --version says '$v', the package is $version" ;;
  esac
done
# lintian: no error and no warning (informational tags are allowed), on the
# package a distribution would take (a sanitizer build's is not one).
if [ "$hardened" != ON ]; then
  :
elif command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  if grep -q '^[EW]:' "$work/lintian.txt"; then fail "lintian: $(grep '^[EW]:' "$work/lintian.txt")"; fi
else
  echo "lintian not installed: the package's lint is not checked" >&2
fi
# Debian's hardening: PIE, stack protector, fortified functions, RELRO with
# immediate binding.  Control-flow protection is not asked: bookworm's C
# start-up objects carry no IBT/SHSTK marks, so no program linked there can.
if [ "$hardened" != ON ]; then
  echo "a sanitizer or debug build: hardening is not checked" >&2
elif command -v hardening-check >/dev/null; then
  hardening-check --nocfprotection -q "$work"/root/usr/bin/{scsi2tap,tapcheck,mktap} >"$work/hardening.txt" 2>&1 ||
    fail "hardening-check: $(cat "$work/hardening.txt")"
else
  echo "hardening-check not installed (devscripts): hardening is not checked" >&2
fi

if [ $failures != 0 ]; then exit 1; fi
echo "$(basename "$deb"): Depends: $depends"
