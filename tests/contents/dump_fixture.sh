#!/bin/bash
# SPDX-License-Identifier: MIT
# Unix dump's output as a tape file: a small ext2 file system made with
# mke2fs, dumped at level 0 in 10 KiB records from a loop device (dump
# reads file systems from block devices only), put on a tape by mktap and
# named by tapcheck --files.  Skipped (77) where dump, mke2fs or a loop
# device is not at hand, saying why.
set -u
build=$1
skip() { echo "skipped: $*"; exit 77; }
dump=$(command -v dump || echo /usr/sbin/dump)
mke2fs=$(command -v mke2fs || echo /sbin/mke2fs)
[ -x "$dump" ] || skip "dump is not installed (Debian package dump)"
[ -x "$mke2fs" ] || skip "mke2fs is not installed (Debian package e2fsprogs)"
command -v losetup >/dev/null || skip "losetup is not installed"
work=$(mktemp -d)
loop=
cleanup() { [ -n "$loop" ] && losetup -d "$loop"; rm -rf "$work"; }
trap cleanup EXIT
mkdir "$work/tree" && seq 1 3000 > "$work/tree/numbers.txt" && echo note > "$work/tree/note.txt"
truncate -s 4M "$work/fs.img"
"$mke2fs" -q -F -t ext2 -d "$work/tree" "$work/fs.img" || skip "mke2fs cannot make the file system"
loop=$(losetup -f --show "$work/fs.img" 2>/dev/null) || { loop=; skip "no loop device (not root, or none free)"; }
"$dump" -0 -q -b 10 -f "$work/fs.dump" "$loop" >"$work/dump.out" 2>&1 || { cat "$work/dump.out"; exit 1; }
"$build/mktap" "$work/t.tap" "file:10240:$work/fs.dump" tm tm eom || exit 1
rows=$("$build/tapcheck" --files "$work/t.tap") || { echo "$rows"; exit 1; }
echo "$rows"
echo "$rows" | grep -q "^   1 .*Unix dump$" || { echo "tapcheck --files does not name the dump"; exit 1; }
