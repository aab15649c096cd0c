#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the throw-away guest of run-sg-e2e.sh.
#
# Brings up a virtual SSC tape (tgt) on loopback, logs in with the kernel's
# iSCSI initiator so that the tape appears as /dev/sgN and /dev/nst0, writes
# the tape described in /e2e/layout through st, and runs scsi2tap with
# SCSIMGR unset (and lists the drive named in SCSIMGR); then, when
# /e2e/library describes tapes, brings up tgt's tape library instead and
# copies every slot with --changer.  Results go to the second serial port (ttyS1) as base64
# between "@@FILE name" and "@@END name" lines; progress and failures go to
# the console (ttyS0) as "@@" lines the host looks for.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
export LD_LIBRARY_PATH=/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mkdir -p /run/lock/iscsi /run/tgtd /etc/iscsi/nodes /etc/iscsi/send_targets /etc/iscsi/ifaces
ln -s /run /var/run
ln -s /run/lock /var/lock

# busybox's shell runs its own applets before $PATH (its "mt" knows no
# "setblk"), so the real tools are called by their full path.
MT=/usr/bin/mt-st
IQN=iqn.2024-01.test.scsi2tap:tape0
DATA=/dev/ttyS1

step() { echo "@@STEP $1 uptime=$(cut -d' ' -f1 /proc/uptime)"; }
off() { sync; poweroff -f; echo o >/proc/sysrq-trigger; sleep 10; }
fail() {
    echo "@@FAIL $*"
    dmesg | tail -30
    for f in /tmp/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
    off
}
send() {  # send FILE NAME: one file to the host over the data port
    echo "@@FILE $2" >"$DATA"
    base64 "$1" >"$DATA"
    echo "@@END $2" >"$DATA"
}

echo
step init
stty -F "$DATA" raw -echo 2>/dev/null
ip link set lo up
for m in sg st; do modprobe $m || fail "modprobe $m"; done
modprobe crc32c_intel 2>/dev/null
modprobe crc32c_generic 2>/dev/null
modprobe iscsi_tcp || fail "modprobe iscsi_tcp"

# ---- the target: one SSC tape LUN on 127.0.0.1 only
tgtd -f --iscsi portal=127.0.0.1:3260 >/tmp/tgtd.log 2>&1 &
i=0
while [ ! -S /run/tgtd/socket.0 ]; do
    i=$((i + 1)); [ $i -gt 200 ] && fail "tgtd did not come up"
    sleep 0.05
done
tgtimg --op new --device-type tape --barcode S2T00001 --size 64 --type data --file /tmp/tape0.img >/tmp/tgtimg.log 2>&1 ||
    fail "tgtimg"
tgtadm --lld iscsi --mode target --op new --tid 1 --targetname $IQN || fail "tgtadm target"
tgtadm --lld iscsi --mode logicalunit --op new --tid 1 --lun 1 --bstype ssc --device-type tape \
    --backing-store /tmp/tape0.img || fail "tgtadm logicalunit"
tgtadm --lld iscsi --mode logicalunit --op update --tid 1 --lun 1 \
    --params vendor_id=S2TTEST,product_id=E2E-TAPE || fail "tgtadm inquiry names"
tgtadm --lld iscsi --mode target --op bind --tid 1 --initiator-address 127.0.0.1 || fail "tgtadm bind"
step target

# ---- the kernel initiator
iscsid -f >/tmp/iscsid.log 2>&1 &
sleep 0.2
iscsiadm -m discovery -t sendtargets -p 127.0.0.1:3260 >/tmp/discovery.log 2>&1 || fail "iscsi discovery"
iscsiadm -m node -T $IQN -p 127.0.0.1:3260 --login >/tmp/login.log 2>&1 || fail "iscsi login"
i=0
while :; do
    sg=
    for d in /sys/class/scsi_generic/sg*; do
        [ "$(cat "$d/device/type" 2>/dev/null)" = 1 ] && sg=${d##*/}
    done
    [ -n "$sg" ] && [ -c "/dev/$sg" ] && [ -c /dev/nst0 ] && break
    i=$((i + 1)); [ $i -gt 400 ] && fail "the tape did not appear as /dev/sgN and /dev/nst0"
    sleep 0.05
done
# What bounds one transfer through /dev/sgN, as far as sysfs tells: the
# host's scatter-gather table and sg's own buffers.  The kernel shows no
# max_sectors for the host or the tape here.
sgp=/sys/module/sg/parameters
for d in /sys/class/scsi_generic/sg*; do
    addr=$(basename "$(readlink -f "$d/device")")
    h=/sys/class/scsi_host/host${addr%%:*}
    echo "@@SG ${d##*/} $addr type=$(cat "$d/device/type") host=$(cat "$h/proc_name")" \
        "sg_tablesize=$(cat "$h/sg_tablesize") sg.def_reserved_size=$(cat $sgp/def_reserved_size)" \
        "sg.scatter_elem_sz=$(cat $sgp/scatter_elem_sz)"
done
step devices

# ---- the tape: one st open per tape file, so st writes its filemark on close;
# a filemark right behind another one is written with "weof".
$MT -f /dev/nst0 setblk 0 || fail "mt setblk 0"
n=0
open=0
for item in $(cat /e2e/layout); do
    if [ "$item" = FM ]; then
        if [ $open = 1 ]; then exec 3>&-; open=0; else $MT -f /dev/nst0 weof 1 || fail "mt weof"; fi
    else
        [ $open = 1 ] || { exec 3>/dev/nst0 || fail "open /dev/nst0"; open=1; }
        dd if=/e2e/block$n bs="$item" count=1 2>/dev/null >&3 || fail "writing block $n ($item bytes)"
        n=$((n + 1))
    fi
done
[ $open = 1 ] && exec 3>&-
$MT -f /dev/nst0 rewind || fail "mt rewind"
step tape_written

# ---- the copy, as an operator would start it: nothing configured
mkdir -p /tmp/out
cd /tmp/out || fail "cd /tmp/out"
unset SCSIMGR
printf 'e2e comment: tape written through st\n.\n' |
    timeout 120 /usr/bin/scsi2tap E2E >/tmp/out/console.txt 2>/tmp/out/stderr.txt
echo "$?" >/tmp/out/status.txt
step copied

# ---- the same tape with each READ alone
printf 'e2e comment: tape written through st\n.\n' |
    timeout 120 /usr/bin/scsi2tap --no-ready-test ALONE >/tmp/out/alone-console.txt 2>/tmp/out/alone-stderr.txt
echo "$?" >/tmp/out/alone-status.txt
step copied_alone

# ---- the same as an ordinary user: /dev/sgN belongs to root alone here
mkdir -p /tmp/deny
chmod 0777 /tmp/deny
su -s /bin/sh nobody -c \
    "cd /tmp/deny && LD_LIBRARY_PATH=$LD_LIBRARY_PATH timeout 60 /usr/bin/scsi2tap DENIED" \
    </dev/null >/tmp/out/deny-console.txt 2>/tmp/out/deny-stderr.txt
echo "$?" >/tmp/out/deny-status.txt
step denied

# ---- the drive named in SCSIMGR: by its st node, by its sg node; and a
# node that is no SCSI generic device, refused
for node in /dev/nst0 "/dev/$sg"; do
    SCSIMGR=sg:$node timeout 60 /usr/bin/scsi2tap --list </dev/null
    echo "status $?"
done >/tmp/out/named-console.txt 2>/tmp/out/named-stderr.txt
SCSIMGR=sg:/dev/null timeout 60 /usr/bin/scsi2tap --list </dev/null >/dev/null 2>/tmp/out/refused-stderr.txt
echo "$?" >/tmp/out/refused-status.txt
step named

# ---- the drive by its names: --list shows them, --drive takes them
timeout 60 /usr/bin/scsi2tap --list </dev/null >/tmp/out/names-console.txt 2>&1
echo "$?" >>/tmp/out/names-console.txt
printf 'by name\n.\n' | timeout 120 /usr/bin/scsi2tap --drive /dev/nst0 -n 3 BYNAME \
    >/tmp/out/byname-console.txt 2>&1
echo "$?" >/tmp/out/byname-status.txt
printf 'unknown\n.\n' | timeout 60 /usr/bin/scsi2tap --drive /dev/nst7 NONE \
    >/dev/null 2>/tmp/out/unknown-stderr.txt
echo "$?" >/tmp/out/unknown-status.txt
step by_name

# ---- a fixed-block tape: st in fixed-block mode writes dd's 512-byte
# blocks with WRITE(6) FIXED=1 and a count, and its filemark on close; the
# copy with --fixed reads it so, the one with --variable switches the drive
# back to variable-block mode first
$MT -f /dev/nst0 rewind || fail "mt rewind"
$MT -f /dev/nst0 setblk 512 || fail "mt setblk 512"
dd if=/e2e/fixed of=/dev/nst0 bs=512 2>/dev/null || fail "writing the fixed-block tape"
# A second filemark: the copies stop at the double tapemark, since tgt
# answers a fixed READ at the end of data with MEDIUM ERROR and stays.
$MT -f /dev/nst0 weof 1 || fail "mt weof"
$MT -f /dev/nst0 rewind || fail "mt rewind"
cd /tmp/out || fail "cd /tmp/out"
printf 'fixed\n.\n' | timeout 120 /usr/bin/scsi2tap --fixed -t FIXED >/tmp/out/fixed-console.txt \
    2>/tmp/out/fixed-stderr.txt
echo "$?" >/tmp/out/fixed-status.txt
printf 'variable\n.\n' | timeout 120 /usr/bin/scsi2tap --variable -t VARIAB >/tmp/out/variab-console.txt \
    2>/tmp/out/variab-stderr.txt
echo "$?" >/tmp/out/variab-status.txt
step fixed

for f in console.txt stderr.txt status.txt E2E.TAP E2E.LOG ALONE.TAP alone-console.txt alone-stderr.txt \
    alone-status.txt deny-console.txt deny-stderr.txt deny-status.txt \
    named-console.txt named-stderr.txt refused-stderr.txt refused-status.txt names-console.txt byname-console.txt \
    byname-status.txt unknown-stderr.txt unknown-status.txt FIXED.TAP FIXED.LOG fixed-console.txt fixed-stderr.txt \
    fixed-status.txt VARIAB.TAP variab-stderr.txt variab-status.txt; do
    [ -f "/tmp/out/$f" ] && send "/tmp/out/$f" "$f"
done

# ---- a tape library: tgt's virtual changer with one drive, the tapes of
# /e2e/library (one iscsi-tape description a line, barcodes VTL00001, ...)
# and one empty slot behind them, through the kernel's initiator: the
# changer and the drive are SCSI generic devices of their own.  Every slot
# is copied over sg with --changer; a second run, one read per tape, finds
# the tapes back in their slots and the drive empty.
if [ -f /e2e/library ]; then
    iscsiadm -m node -T $IQN -p 127.0.0.1:3260 --logout >/dev/null 2>&1 || fail "logout of the tape target"
    LIB=iqn.2024-01.test.scsi2tap:library
    mkdir -p /tmp/media /tmp/lib
    n=0
    while read -r tape <&4; do
        n=$((n + 1))
        code=$(printf 'VTL%05d' $n)
        tgtimg --op new --device-type tape --barcode "$code" --size 64 --type data --file "/tmp/media/$code" \
            >>/tmp/tgtimg.log 2>&1 || fail "tgtimg $code"
        # Written in a drive of a target of its own, gone before the library opens the medium.
        tgtadm --lld iscsi --mode target --op new --tid 9 --targetname "$LIB-writer" || fail "tgtadm writer"
        tgtadm --lld iscsi --mode logicalunit --op new --tid 9 --lun 1 --bstype ssc --device-type tape \
            --backing-store "/tmp/media/$code" || fail "tgtadm writer lun"
        tgtadm --lld iscsi --mode target --op bind --tid 9 --initiator-address 127.0.0.1 || fail "tgtadm writer bind"
        /usr/bin/iscsi-tape write "iscsi://127.0.0.1:3260/$LIB-writer" 1 "$tape" </dev/null >>/tmp/writer.log 2>&1 ||
            fail "iscsi-tape write $code"
        tgtadm --lld iscsi --mode target --op delete --force --tid 9 || fail "tgtadm writer delete"
    done 4</e2e/library
    dd if=/dev/zero of=/tmp/smc bs=1k count=1 2>/dev/null
    lu() { tgtadm --lld iscsi --mode logicalunit --op update --tid 2 --lun "$1" --params "$2" || fail "tgtadm $2"; }
    tgtadm --lld iscsi --mode target --op new --tid 2 --targetname $LIB || fail "tgtadm library"
    tgtadm --lld iscsi --mode logicalunit --op new --tid 2 --lun 1 --backing-store /tmp/media/VTL00001 \
        --device-type tape || fail "tgtadm library drive"
    lu 1 online=0
    tgtadm --lld iscsi --mode logicalunit --op new --tid 2 --lun 2 --backing-store /tmp/smc --device-type changer ||
        fail "tgtadm library changer"
    lu 2 media_home=/tmp/media
    lu 2 element_type=4,start_address=1,quantity=1
    lu 2 element_type=4,address=1,tid=2,lun=1
    lu 2 element_type=1,start_address=2,quantity=1
    lu 2 element_type=2,start_address=3,quantity=$((n + 1))
    i=0
    while [ $i -lt $n ]; do
        i=$((i + 1))
        lu 2 "element_type=2,address=$((i + 2)),barcode=$(printf 'VTL%05d' $i),sides=1"
    done
    tgtadm --lld iscsi --mode target --op bind --tid 2 --initiator-address 127.0.0.1 || fail "tgtadm library bind"
    iscsiadm -m discovery -t sendtargets -p 127.0.0.1:3260 >>/tmp/discovery.log 2>&1 || fail "library discovery"
    iscsiadm -m node -T $LIB -p 127.0.0.1:3260 --login >>/tmp/login.log 2>&1 || fail "library login"
    i=0
    while :; do
        changer=
        drive=
        for d in /sys/class/scsi_generic/sg*; do
            case "$(cat "$d/device/type" 2>/dev/null)" in
                8) changer=${d##*/} ;;
                1) drive=${d##*/} ;;
            esac
        done
        [ -n "$changer" ] && [ -n "$drive" ] && [ -c "/dev/$changer" ] && [ -c "/dev/$drive" ] && break
        i=$((i + 1)); [ $i -gt 400 ] && fail "the library did not appear as SCSI generic devices"
        sleep 0.05
    done
    echo "@@SG library: changer /dev/$changer, drive /dev/$drive"
    step library
    cd /tmp/lib || fail "cd /tmp/lib"
    timeout 60 /usr/bin/scsi2tap --list </dev/null >/tmp/lib/list-console.txt 2>/tmp/lib/list-stderr.txt
    echo "$?" >>/tmp/lib/list-console.txt
    printf 'library over sg\n.\n' | timeout 900 /usr/bin/scsi2tap --changer LIB \
        >/tmp/lib/console.txt 2>/tmp/lib/stderr.txt
    echo "$?" >/tmp/lib/status.txt
    step library_copied
    printf 'again\n.\n' | timeout 300 /usr/bin/scsi2tap --changer -n 1 AGAIN \
        >/tmp/lib/again-console.txt 2>/tmp/lib/again-stderr.txt
    echo "$?" >/tmp/lib/again-status.txt
    step library_again
    for f in /tmp/lib/*; do send "$f" "lib-${f##*/}"; done
    iscsiadm -m node -T $LIB -p 127.0.0.1:3260 --logout >/dev/null 2>&1
fi
echo "@@DONE" >"$DATA"
[ -f /e2e/library ] || iscsiadm -m node -T $IQN -p 127.0.0.1:3260 --logout >/dev/null 2>&1
step finished
echo "@@RESULT DONE"
off
