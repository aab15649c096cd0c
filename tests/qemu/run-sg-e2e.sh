#!/bin/bash
# SPDX-License-Identifier: MIT
# run-sg-e2e.sh BUILD_DIR
#
# scsi2tap against a real Linux SCSI stack: boots a throw-away guest under
# QEMU (Debian's kernel package, unpacked only; an initramfs with busybox,
# tgt, open-iscsi, mt-st and BUILD_DIR/scsi2tap), where tgt's virtual tape
# on the guest's loopback reaches the kernel through its own iSCSI initiator
# and so appears as /dev/sgN.  The guest writes a known tape through st and
# runs scsi2tap with SCSIMGR unset; the host compares the drive listing and
# the image with what they must be.
#
# Installs its Debian packages when they are missing.  Exit status 0 only
# when every check passed; a guest that does not boot or does not finish is
# a failure, never a skip.
#
# Environment:
#   S2T_QEMU_CACHE   where the unpacked kernel is kept between runs
#                    (default /var/tmp/scsi2tap-qemu)
#   S2T_SG_E2E_COPY  1 (default): also check the copied image, the log and the
#                    copy's console lines; 0: the drive listing only
#   S2T_SG_E2E_CHANGER  1 (default): also copy tgt's tape library (a drive,
#                    four tapes with barcodes, an empty slot) with --changer;
#                    0: no library
#   QEMU_TIMEOUT     seconds the guest may run (default 600)
#   ACCEL            auto | kvm | tcg
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
BIN=$BUILD/scsi2tap
W=$BUILD/qemu-sg-e2e
CACHE=${S2T_QEMU_CACHE:-/var/tmp/scsi2tap-qemu}
COPY_STAGE=${S2T_SG_E2E_COPY:-1}
CHANGER_STAGE=${S2T_SG_E2E_CHANGER:-1}
QEMU_TIMEOUT=${QEMU_TIMEOUT:-600}

# The tape the guest writes: block lengths in bytes, FM for a filemark.  It
# has a run of equal blocks, odd lengths, a block exactly as long as the
# program's 65,000-byte request (it ends with GOOD and no sense data), the
# end of the recorded data behind the last filemark, and in its third file
# long blocks between short ones: 40,000 and 65,000 bytes, which tgt sends
# cut short when they are longer than half the request (the request minus
# the block arrives; the program reads them again), and 65,536 and 262,144
# bytes, longer than the request (read again whole, the request raised for
# the blocks behind them), up to 1,048,576 bytes, the longest block tgt's
# tape takes (its READ BLOCK LIMITS; st writes no longer one).  st refuses
# blocks under tgt's 4-byte minimum, so the shortest block has 5 bytes.
LAYOUT="10240 10240 10240 513 FM 65000 80 80 FM 80 40000 512 65000 5 65536 80 65000 512 262144 262144 5 40000 65536 5 1048576 80 FM 4096 FM"

# The library's tapes, iscsi-tape descriptions (barcodes VTL00001 to
# VTL00004; slot 5 stays empty): runs of equal blocks, odd lengths, a block
# as long as the request, blocks tgt cuts short (40,000 bytes) and one
# longer than the request, tapemarks in a row, and a tape that begins with one.
LIBRARY=("seed=1 3x10240 tm 2x512 tm 81"
    "seed=2 65000 tm 40000 512 tm tm 7"
    "seed=3 tm 2x32000 tm 100"
    "seed=4 300 262144 5 3x2048 tm")

T0=$(date +%s)
say() { echo "[sg-e2e $(($(date +%s) - T0))s] $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$BIN" ] || die "$BIN does not exist: build the project first"
# Every run uses $W: a second run started meanwhile (another ctest) waits
# rather than delete the first one's guest files under it.
exec 9>"$BUILD/qemu-sg-e2e.lock"
flock 9

# ------------------------------------------------------------ packages
PKGS="qemu-system-x86 tgt open-iscsi mt-st busybox-static cpio kmod xz-utils zstd"
missing=$(for p in $PKGS; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || echo "$p"
done)
apt_updated=0
apt_update() { [ $apt_updated = 1 ] || { apt-get update -qq; apt_updated=1; }; }
if [ -n "$missing" ]; then
    [ "$(id -u)" = 0 ] || die "missing packages ($(echo $missing)) and not root to install them"
    say "installing $(echo $missing)"
    export DEBIAN_FRONTEND=noninteractive
    apt_update
    # Installing tgt and open-iscsi must not start their services on the host.
    made_policy=0
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        made_policy=1
    fi
    rc=0
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing >/dev/null || rc=$?
    [ $made_policy = 1 ] && rm -f /usr/sbin/policy-rc.d
    [ $rc = 0 ] || die "apt-get install $missing failed"
fi

# ------------------------------------------------------------ kernel
# The image linux-image-amd64 points at, unpacked (never installed) so that
# the host's /boot and /lib/modules stay untouched.
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
if [ -z "$kpkg" ]; then
    apt_update
    kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/{print $2; exit}')
fi
[ -n "$kpkg" ] || die "no kernel package found behind linux-image-amd64"
KDIR=$CACHE/$kpkg
if [ ! -d "$KDIR/boot" ]; then
    say "fetching $kpkg"
    mkdir -p "$CACHE/debs"
    (cd "$CACHE/debs" && { apt-get download -qq -o APT::Sandbox::User=root "$kpkg" 2>/dev/null ||
        { apt_update && apt-get download -qq -o APT::Sandbox::User=root "$kpkg"; }; }) ||
        die "cannot download $kpkg"
    rm -rf "$KDIR.tmp"
    mkdir -p "$KDIR.tmp"
    dpkg-deb -x "$CACHE"/debs/"$kpkg"_*.deb "$KDIR.tmp"
    rm -f "$CACHE"/debs/"$kpkg"_*.deb
    mv "$KDIR.tmp" "$KDIR"
fi
KVER=$(ls "$KDIR/lib/modules" | head -1)
VMLINUZ=$KDIR/boot/vmlinuz-$KVER
[ -f "$VMLINUZ" ] || die "$VMLINUZ missing in the unpacked kernel"
[ -e "$KDIR/lib/modules/$KVER/modules.dep" ] || depmod -b "$KDIR" "$KVER"
# Under software emulation the bzImage's own decompression costs seconds;
# QEMU boots the plain ELF kernel through its PVH entry directly.
KIMG=$VMLINUZ
if [ ! -s "$KDIR/vmlinux" ]; then
    for m in '\xfd7zXZ\x00:xz -dc --single-stream' '\x28\xb5\x2f\xfd:zstd -dc' '\x1f\x8b\x08:gzip -dc'; do
        off=$(LC_ALL=C grep -obUaP "${m%%:*}" "$VMLINUZ" | head -1 | cut -d: -f1)
        [ -n "$off" ] || continue
        tail -c +$((off + 1)) "$VMLINUZ" | ${m#*:} >"$KDIR/vmlinux.tmp" 2>/dev/null || true
        if [ "$(head -c 4 "$KDIR/vmlinux.tmp" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
            mv "$KDIR/vmlinux.tmp" "$KDIR/vmlinux"
            break
        fi
    done
    rm -f "$KDIR/vmlinux.tmp"
fi
[ -s "$KDIR/vmlinux" ] && KIMG=$KDIR/vmlinux
say "kernel $KVER ($(basename "$KIMG"))"

# ------------------------------------------------------------ the known tape
rm -rf "$W"
mkdir -p "$W/root/e2e"
R=$W/root
echo "$LAYOUT" >"$R/e2e/layout"
# Block k: byte i is (i * 7 + k * 31 + i / 251) mod 256, so that a shifted,
# truncated or swapped block cannot compare equal.
perl -e '
    my ($dir, @layout) = @ARGV; my $k = 0;
    for my $item (@layout) {
        next if $item eq "FM";
        open(my $f, ">:raw", "$dir/block$k") or die "$dir/block$k: $!";
        print $f pack("C*", map { ($_ * 7 + $k * 31 + int($_ / 251)) % 256 } 0 .. $item - 1);
        close $f; $k++;
    }' "$R/e2e" $LAYOUT
# The image the copy must give: every block a record (length word, bytes,
# length word), every filemark a tapemark word, and the end-of-medium word
# once the copy stops at the end of the recorded data.
perl -e '
    my ($dir, $out, @layout) = @ARGV; my $k = 0;
    open(my $o, ">:raw", $out) or die "$out: $!";
    for my $item (@layout) {
        if ($item eq "FM") { print $o pack("V", 0); next; }
        open(my $f, "<:raw", "$dir/block$k") or die; local $/; my $b = <$f>; close $f; $k++;
        print $o pack("V", length $b), $b, pack("V", length $b);
    }
    print $o pack("V", 0xFFFFFFFF);' "$R/e2e" "$W/expected.tap" $LAYOUT

# The fixed-block tape: 300 blocks of 512 bytes (block k as above, numbered
# on from the layout's), two filemarks, and the image both copies give.
perl -e '
    my ($dir, $out) = @ARGV;
    open(my $f, ">:raw", "$dir/fixed") or die "$dir/fixed: $!";
    open(my $o, ">:raw", $out) or die "$out: $!";
    for my $k (1000 .. 1299) {
        my $b = pack("C*", map { ($_ * 7 + $k * 31 + int($_ / 251)) % 256 } 0 .. 511);
        print $f $b; print $o pack("V", 512), $b, pack("V", 512);
    }
    print $o pack("V", 0), pack("V", 0), pack("V", 0xFFFFFFFF);' "$R/e2e" "$W/expected-fixed.tap"

# ------------------------------------------------------------ initramfs
mkdir -p "$R"/{bin,sbin,usr/bin,usr/sbin,lib,lib64,etc/iscsi,proc,sys,dev,run,tmp,var,root}
copy_with_libs() {
    for b in "$@"; do
        install -D -m 0755 "$(readlink -f "$b")" "$R$b"
        ldd "$b" 2>/dev/null | awk '/=> \//{print $3} /^\t\//{print $1}' | while read -r l; do
            [ -e "$R$l" ] || install -D -m 0755 "$(readlink -f "$l")" "$R$l"
        done
    done
}
copy_with_libs /usr/sbin/tgtd /usr/sbin/tgtadm /usr/sbin/tgtimg /usr/sbin/iscsid /usr/sbin/iscsiadm /usr/bin/mt-st
install -m 0755 "$BIN" "$R/usr/bin/scsi2tap"
if [ "$CHANGER_STAGE" = 1 ]; then
    [ -x "$BUILD/iscsi-tape" ] || die "$BUILD/iscsi-tape does not exist: build the project first"
    printf '%s\n' "${LIBRARY[@]}" >"$R/e2e/library"
    for i in "${!LIBRARY[@]}"; do
        "$BUILD/iscsi-tape" expect "${LIBRARY[$i]}" "$W/expected-VTL$(printf '%05d' $((i + 1))).tap" ||
            die "iscsi-tape expect ${LIBRARY[$i]}"
    done
    copy_with_libs "$BUILD/iscsi-tape"
    mv "$R$BUILD/iscsi-tape" "$R/usr/bin/iscsi-tape"
fi
ldd "$BIN" 2>/dev/null | awk '/=> \//{print $3} /^\t\//{print $1}' | while read -r l; do
    [ -e "$R$l" ] || install -D -m 0755 "$(readlink -f "$l")" "$R$l"
done
install -m 0755 /bin/busybox "$R/bin/busybox"
for a in $(/bin/busybox --list-full); do
    [ -e "$R/$a" ] || [ -L "$R/$a" ] || ln -s /bin/busybox "$R/$a"
done
KM=$KDIR/lib/modules/$KVER
for m in sg st iscsi_tcp crc32c_generic crc32c-intel; do
    modprobe -d "$KDIR" -S "$KVER" --show-depends "$m" 2>/dev/null | awk '/^insmod/{print $2}'
done | sort -u | while read -r f; do
    rel=${f#"$KDIR"}
    install -D -m 0644 "$f" "$R$rel"
    # busybox's modprobe loads plain .ko files only
    case $rel in
        *.xz) xz -d "$R$rel" ;;
        *.zst) zstd -q -d --rm "$R$rel" ;;
    esac
done
cp "$KM"/modules.builtin "$KM"/modules.builtin.modinfo "$KM"/modules.order "$R/lib/modules/$KVER/"
depmod -b "$R" "$KVER"
sed -e 's#^iscsid.startup = .*#iscsid.startup = /bin/true#' /etc/iscsi/iscsid.conf >"$R/etc/iscsi/iscsid.conf"
echo "InitiatorName=iqn.1993-08.org.debian:01:scsi2tap-e2e" >"$R/etc/iscsi/initiatorname.iscsi"
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/tmp:/bin/sh\n' >"$R/etc/passwd"
printf 'root:x:0:\ntape:x:26:\nnogroup:x:65534:\n' >"$R/etc/group"
install -m 0755 "$HERE/guest-init.sh" "$R/init"
(cd "$R" && find . -print0 | cpio --null -o -H newc --quiet) >"$W/initrd.img"
say "initramfs $(du -h "$W/initrd.img" | cut -f1)"

# ------------------------------------------------------------ boot
ACCEL=${ACCEL:-auto}
if [ "$ACCEL" = auto ]; then
    # A /dev/kvm backed by anything but hardware KVM (kvm_pvm on some build
    # machines) cannot run a stock kernel.
    if [ -c /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then ACCEL=kvm; else ACCEL=tcg; fi
fi
if [ "$ACCEL" = kvm ]; then QACCEL=(-accel kvm -cpu host); else QACCEL=(-accel "tcg,thread=multi" -cpu max); fi
CONSOLE=$W/console.log
DATA=$W/data.txt
say "booting ($ACCEL)"
qrc=0
timeout "$QEMU_TIMEOUT" qemu-system-x86_64 "${QACCEL[@]}" -m 768 -smp 2 \
    -nodefaults -no-user-config -display none -nic none -no-reboot \
    -serial "file:$CONSOLE" -serial "file:$DATA" \
    -kernel "$KIMG" -initrd "$W/initrd.img" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4" </dev/null || qrc=$?
say "guest ended (qemu status $qrc)"
tr -d '\r' <"$CONSOLE" >"$CONSOLE.txt" 2>/dev/null || true

show_console() {
    echo "---- guest console (last 60 lines of $CONSOLE.txt)" >&2
    tail -60 "$CONSOLE.txt" >&2 || true
}
if grep -q '^@@FAIL' "$CONSOLE.txt"; then
    show_console
    die "the guest failed: $(grep -m1 '^@@FAIL' "$CONSOLE.txt")"
fi
if ! grep -q '^@@RESULT DONE' "$CONSOLE.txt"; then
    show_console
    [ $qrc = 124 ] && die "the guest did not finish within ${QEMU_TIMEOUT}s"
    die "the guest did not finish (qemu status $qrc)"
fi
grep '^@@SG ' "$CONSOLE.txt" | sed 's/^@@SG /guest sysfs: /'

# ------------------------------------------------------------ results
mkdir -p "$W/out"
tr -d '\r' <"$DATA" | awk -v dir="$W/out" '
    /^@@FILE / { name = $2; file = dir "/" name ".b64"; printf "" > file; next }
    /^@@END /  { close(file); name = ""; next }
    name != "" { print >> file }'
for f in "$W"/out/*.b64; do
    [ -e "$f" ] || die "the guest sent no files back"
    base64 -d "$f" >"${f%.b64}" || die "cannot decode $(basename "${f%.b64}") from the guest"
    rm -f "$f"
done

failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
contains() { grep -qF -- "$2" "$1"; }
has_text() {  # has_text FILE TEXT-WITH-ESCAPES: the exact bytes occur in the file
    local want
    want=$(printf '%b' "$2"; echo x)
    want=${want%x}
    perl -e 'local $/; open(my $f, "<:raw", $ARGV[0]) or exit 1; my $t = <$f>; exit(index($t, $ARGV[1]) >= 0 ? 0 : 1)' \
        "$1" "$want"
}

# same_records IMAGE: walks the image item by item along the layout: each
# block a record of exactly the bytes the guest wrote (block files on the
# host), each filemark a tapemark word, then the end-of-medium word; says
# what each record holds.
same_records() {
    perl -e '
        my ($image, $dir, @layout) = @ARGV;
        open(my $f, "<:raw", $image) or die "$image: $!";
        local $/; my $t = <$f>; close $f;
        my (@written, @item_of); my $k = 0;
        for my $i (0 .. $#layout) {
            next if $layout[$i] eq "FM";
            open(my $b, "<:raw", "$dir/block$k") or die; push @written, scalar <$b>; close $b; $k++;
            push @item_of, $i + 1;
        }
        my ($at, $bad, $n) = (0, 0, 0);
        my $word = sub { my $w = unpack("V", substr($t, $at, 4)); $at += 4; $w };
        $k = 0;
        for my $item (@layout) {
            $n++;
            if ($at + 4 > length $t) { print "  item $n: the image ends early\n"; $bad++; last; }
            my $w = $word->();
            if ($item eq "FM") {
                next if $w == 0;
                printf "  item %d: 0x%08x where the tapemark belongs\n", $n, $w; $bad++; last;
            }
            my $want = $written[$k++];
            my $len = $w & 0xFFFFFF;
            my $data = substr($t, $at, $len); $at += $len;
            my $back = $word->();
            if ($w != length $want || $back != $w || length $data != $len) {
                printf "  item %d: record of %d bytes (words 0x%08x/0x%08x), %d written\n",
                    $n, $len, $w, $back, length $want;
                $bad++; last;
            }
            if ($data eq $want) { print "  item $n: $len bytes, equal\n"; next; }
            my $i = 0; $i++ while substr($data, $i, 1) eq substr($want, $i, 1);
            my $rest = substr($data, $i);
            my $what = $rest =~ /^\0+$/ ? "zeros" : "other bytes";
            for my $j (0 .. $#written) {
                next if $j == $k - 1 || length $written[$j] < length $data;
                if (substr($written[$j], $i, length $rest) eq $rest) { $what = "item $item_of[$j]\x27s bytes"; last; }
            }
            print "  item $n: $len bytes, equal up to byte $i, then $what\n"; $bad++;
        }
        if (!$bad) {
            my $end = $at + 4 <= length $t ? $word->() : -1;
            if ($end != 0xFFFFFFFF) { print "  no end-of-medium word behind the last item\n"; $bad++; }
        }
        exit($bad ? 1 : 0);' "$1" "$R/e2e" $LAYOUT
}
# said TEXT: a line of the copy, on the console and in the log.
said() { grep -qxF -- "$1" "$OUT/console.txt" && tr -d '\r' <"$OUT/E2E.LOG" | grep -qxF -- "$1"; }

OUT=$W/out
echo "---- scsi2tap console"
cat "$OUT/console.txt" 2>/dev/null || true
echo "---- scsi2tap error stream"
cat "$OUT/stderr.txt" 2>/dev/null || true
echo "----"

HEADER='\nThe following SCSI tape devices were found:\n\nNo.  Adapt.     ID     Vendor        Product            S/N\n---  ------     --     ------        -------            ---\n'
# tgt's target answers at LUN 0 with its controller and at LUN 1 with the
# tape: the controller keeps ID 0, the tape takes ID 1 of adapter 0.
ROW=$(printf '%2d      %d       %d     %8s     %16s   ' 1 0 1 'S2TTEST ' 'E2E-TAPE        ')
check "drive list header" has_text "$OUT/console.txt" "$HEADER"
check "the tape at adapter 0, ID 1, with its INQUIRY names" has_text "$OUT/console.txt" "$ROW"
check "one drive found" has_text "$OUT/console.txt" '\n1 tape drives were found.\n'
check "nothing on the error stream" test ! -s "$OUT/stderr.txt"

# Run as a user without access to /dev/sgN: told why, once, and how to fix it.
check "without permission: no drive usable (status 2)" test "$(cat "$OUT/deny-status.txt" 2>/dev/null)" = 2
check "without permission: the program says no drive was found" \
    has_text "$OUT/deny-console.txt" '\nNo ASPI-accessible tape drives were found.\n'
check "without permission: the cause on the error stream, once" \
    test "$(grep -c 'permission denied' "$OUT/deny-stderr.txt" 2>/dev/null)" = 1
check "without permission: the remedy" contains "$OUT/deny-stderr.txt" 'group "tape"'

# Named in SCSIMGR, the tape is the only device: it takes ID 0.
check "sg:/dev/nst0 and sg:/dev/sgN: the tape alone, at adapter 0, ID 0, both times" \
    test "$(grep -cE '^ +1 +0 +0 .*S2TTEST' "$OUT/named-console.txt" 2>/dev/null)" = 2
check "sg:/dev/nst0 and sg:/dev/sgN: status 0 both times" \
    test "$(grep -c '^status 0$' "$OUT/named-console.txt" 2>/dev/null)" = 2
check "sg:/dev/nst0 and sg:/dev/sgN: nothing on the error stream" test ! -s "$OUT/named-stderr.txt"
check "sg:/dev/null refused, with the reason" \
    contains "$OUT/refused-stderr.txt" '/dev/null: not a SCSI generic device (its major number is 1;'
check "sg:/dev/null: no controller (status 1)" test "$(cat "$OUT/refused-status.txt" 2>/dev/null)" = 1

# The drive by the names the system gives it.
check "--list names the drive's sg node, SCSI address and st node" \
    grep -qE '^     device /dev/sg[0-9]+, SCSI address [0-9]+:[0-9]+:[0-9]+:[0-9]+, tape /dev/nst0$' \
    "$OUT/names-console.txt"
check "--drive /dev/nst0 copies from that drive (status 0)" test "$(cat "$OUT/byname-status.txt" 2>/dev/null)" = 0
check "--drive /dev/nst0: the count met" contains "$OUT/byname-console.txt" 'Specified copy count met'
check "--drive /dev/nst7: no such drive (status 4)" test "$(cat "$OUT/unknown-status.txt" 2>/dev/null)" = 4
check "--drive /dev/nst7: says why" contains "$OUT/unknown-stderr.txt" 'no drive in the list above is that device'

if [ "$COPY_STAGE" = 1 ]; then
    # ---------------------------------------------------------- full copy
    check "exit status 0" test "$(cat "$OUT/status.txt" 2>/dev/null)" = 0
    check "image written" test -f "$OUT/E2E.TAP"
    if [ -f "$OUT/E2E.TAP" ] && ! cmp -s "$OUT/E2E.TAP" "$W/expected.tap"; then
        echo "image differs from the expected one:"
        cmp "$OUT/E2E.TAP" "$W/expected.tap" || true
        echo "got $(stat -c %s "$OUT/E2E.TAP") bytes, expected $(stat -c %s "$W/expected.tap")"
    fi
    check "image equals the tape, byte for byte" cmp -s "$OUT/E2E.TAP" "$W/expected.tap"
    check "every record holds the block written, every tapemark where it was" \
        same_records "$OUT/E2E.TAP"
    check "run line for the three 10240-byte blocks" contains "$OUT/console.txt" "3 x 10240 bytes"
    check "run line for the 65000-byte block" contains "$OUT/console.txt" "1 x 65000 bytes"
    check "run line for the two 262144-byte blocks" contains "$OUT/console.txt" "2 x 262144 bytes"
    # Positions are the drive's after the block (items counted from 1).
    for line in "Block of 65536 bytes at block 15 read whole; blocks up to that length are read from here" \
        "Block of 262144 bytes at block 19 read whole; blocks up to that length are read from here" \
        "Block of 1048576 bytes at block 25 read whole; blocks up to that length are read from here"; do
        check "console and log: $line" said "$line"
    done
    # tgt's short reads: with the request at 65,000 a 40,000-byte block
    # brings 25,000 bytes, with the request at 65,536 a 65,000-byte block
    # brings 536; with the request at 262,144 both come whole.
    for line in "Block at 11 read again: 25000 of 40000 bytes had arrived" \
        "Block at 17 read again: 536 of 65000 bytes had arrived"; do
        check "console and log: $line" said "$line"
    done
    check "no other block read again" test "$(grep -c 'read again' "$OUT/console.txt")" = 2
    check "nothing truncated" test "$(grep -c 'truncated' "$OUT/console.txt")" = 0
    check "tapemark lines" contains "$OUT/console.txt" "Tapemark hit at block"
    check "stopped at the end of the data" has_text "$OUT/console.txt" '\nEnd of data hit at '
    check "log holds the comment" contains "$OUT/E2E.LOG" "e2e comment: tape written through st"
    # --no-ready-test: each READ alone, the same copy.
    check "--no-ready-test: exit status 0" test "$(cat "$OUT/alone-status.txt" 2>/dev/null)" = 0
    check "--no-ready-test: the same image, byte for byte" cmp -s "$OUT/ALONE.TAP" "$W/expected.tap"
    check "--no-ready-test: the same console lines" \
        cmp -s <(sed -e 's/ at [A-Z][a-z][a-z] .*//' -e 's/E2E\./ALONE./g' "$OUT/console.txt") \
        <(sed -e 's/ at [A-Z][a-z][a-z] .*//' "$OUT/alone-console.txt")
    check "--no-ready-test: nothing on the error stream" test ! -s "$OUT/alone-stderr.txt"
else
    echo "skip the copy stage (S2T_SG_E2E_COPY=0): image, log and copy lines not checked"
fi

if [ "$CHANGER_STAGE" = 1 ]; then
    # ---------------------------------------------------------- the library
    L=$OUT/lib-
    echo "---- the library: scsi2tap --list"
    cat "${L}list-console.txt" 2>/dev/null || true
    echo "---- the library: scsi2tap --changer console"
    cat "${L}console.txt" 2>/dev/null || true
    echo "---- the library: scsi2tap --changer error stream"
    cat "${L}stderr.txt" 2>/dev/null || true
    echo "---- the library: the second run's error stream"
    cat "${L}again-stderr.txt" 2>/dev/null || true
    echo "----"
    # slots RECORD: "SLOT BARCODE OUTCOME" for each slot of a run's record.
    slots() {
        python3 -c 'import json, sys
for s in json.load(open(sys.argv[1]))["slots"]:
    print(s["slot"], s.get("barcode") or "-", s["outcome"])' "$1" 2>/dev/null
    }
    want_slots() {  # want_slots RECORD OUTCOME: slots 1 to 4, VTL00001 to VTL00004, each OUTCOME
        test "$(slots "$1")" = "$(for i in 1 2 3 4; do printf '%d VTL%05d %s\n' $i $i "$2"; done)"
    }
    check "library: --list shows the changer with 5 slots, 1 drive, 1 transport" \
        grep -qE 'IET +VIRTUAL-CHANGER +5 +1 +1 +0$' "${L}list-console.txt"
    check "library: --changer ends with status 0" test "$(cat "${L}status.txt" 2>/dev/null)" = 0
    check "library: the run names 5 slots and 4 to copy" \
        contains "${L}stderr.txt" "(IET VIRTUAL-CHANGER): 5 slot(s), drive element 1; 4 to copy."
    check "library: every full slot copied completely, with its barcode" want_slots "${L}LIB.json" complete
    for i in 1 2 3 4; do
        code=$(printf 'VTL%05d' $i)
        check "library: LIB-$code.TAP equals the tape, byte for byte" \
            cmp -s "${L}LIB-$code.TAP" "$W/expected-$code.tap"
        check "library: LIB-$code.LOG holds the comment" contains "${L}LIB-$code.LOG" "library over sg"
    done
    check "library: nothing was left in the drive" test "$(grep -c 'holds the medium' "${L}again-stderr.txt")" = 0
    check "library: the second run finds every tape back in its slot" want_slots "${L}AGAIN.json" complete
    check "library: the second run reads one item of each tape (status 0)" \
        test "$(grep -c 'Specified copy count met' "${L}again-console.txt")/$(cat "${L}again-status.txt")" = 4/0
fi
# ---------------------------------------------------------- fixed-block tape
check "--fixed: status 0" test "$(cat "$OUT/fixed-status.txt" 2>/dev/null)" = 0
check "--fixed: the image is the tape st wrote in fixed-block mode" cmp -s "$OUT/FIXED.TAP" "$W/expected-fixed.tap"
check "--fixed: the log's head names the mode" contains "$OUT/FIXED.LOG" "Fixed-block mode, 512 bytes a block."
check "--fixed: one run of 300 blocks" contains "$OUT/fixed-console.txt" "300 x 512 bytes"
check "--variable: status 0" test "$(cat "$OUT/variab-status.txt" 2>/dev/null)" = 0
check "--variable: byte-identical to the fixed-block copy" cmp -s "$OUT/VARIAB.TAP" "$OUT/FIXED.TAP"
[ -s "$OUT/fixed-stderr.txt" ] && { echo "---- --fixed error stream"; cat "$OUT/fixed-stderr.txt"; }
[ -s "$OUT/variab-stderr.txt" ] && { echo "---- --variable error stream"; cat "$OUT/variab-stderr.txt"; }

say "$failures failed check(s)"
[ $failures = 0 ] || { echo "guest console: $CONSOLE.txt; files: $OUT" >&2; exit 1; }
