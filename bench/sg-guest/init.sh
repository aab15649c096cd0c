#!/bin/sh
# SPDX-License-Identifier: MIT
# /init of the benchmark guest of bench/sg-guest/run.
#
# tgt's virtual tapes on loopback, reached by the guest kernel's iSCSI
# initiator as /dev/nstK and /dev/sgN; each tape written through st, then
# read in interleaved rounds by every reader of /bench/readers, each run
# from the beginning of the tape (rewound untimed).  The times go to the
# second serial port as "@@FILE times" ... "@@END times": lines of
# "TAPE READER ROUND WALL USER SYS BYTES".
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

MT=/usr/bin/mt-st
BT=/usr/bin/benchtool
IQN=iqn.2024-01.test.scsi2tap:bench
DATA=/dev/ttyS1
. /bench/settings   # TAPES ("NAME SIZE COUNT" a line), ROUNDS, PROFILE

step() { echo "@@STEP $1 uptime=$(cut -d' ' -f1 /proc/uptime)"; }
off() { sync; poweroff -f; echo o >/proc/sysrq-trigger; sleep 10; }
fail() {
    echo "@@FAIL $*"
    dmesg | tail -20
    for f in /tmp/*.log /tmp/run/*.err; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
    off
}

step init
stty -F "$DATA" raw -echo 2>/dev/null
ip link set lo up
for m in sg st; do modprobe $m || fail "modprobe $m"; done
# Direct I/O only for a reader that asks for it (benchtool sg-loop --direct).
echo 1 >/proc/scsi/sg/allow_dio
modprobe crc32c_intel 2>/dev/null
modprobe crc32c_generic 2>/dev/null
modprobe iscsi_tcp || fail "modprobe iscsi_tcp"

tgtd -f --iscsi portal=127.0.0.1:3260 >/tmp/tgtd.log 2>&1 &
i=0
while [ ! -S /run/tgtd/socket.0 ]; do
    i=$((i + 1)); [ $i -gt 200 ] && fail "tgtd did not come up"
    sleep 0.05
done
tgtadm --lld iscsi --mode target --op new --tid 1 --targetname $IQN || fail "tgtadm target"
lun=0
echo "$TAPES" | while read -r name size count; do
    [ -n "$name" ] || continue
    lun=$((lun + 1))
    mb=$(( (size + 8) * count / 1000000 + 8 ))
    tgtimg --op new --device-type tape --barcode "S2TB000$lun" --size $mb --type data --file "/tmp/$name.img" \
        >>/tmp/tgtimg.log 2>&1 || fail "tgtimg $name"
    tgtadm --lld iscsi --mode logicalunit --op new --tid 1 --lun $lun --bstype ssc --device-type tape \
        --backing-store "/tmp/$name.img" || fail "tgtadm logicalunit $name"
done
tgtadm --lld iscsi --mode target --op bind --tid 1 --initiator-address 127.0.0.1 || fail "tgtadm bind"

iscsid -f >/tmp/iscsid.log 2>&1 &
sleep 0.2
iscsiadm -m discovery -t sendtargets -p 127.0.0.1:3260 >/tmp/discovery.log 2>&1 || fail "iscsi discovery"
iscsiadm -m node -T $IQN -p 127.0.0.1:3260 --login >/tmp/login.log 2>&1 || fail "iscsi login"
ntapes=$(echo "$TAPES" | grep -c .)
i=0
while [ "$(ls -d /sys/class/scsi_tape/nst* 2>/dev/null | wc -l)" -lt "$ntapes" ]; do
    i=$((i + 1)); [ $i -gt 400 ] && fail "the tapes did not appear"
    sleep 0.05
done
sleep 0.5
step devices

# Tape K (from 0, in the order of TAPES) is the LUN K + 1: its st and sg nodes.
sg_of() { basename "$(ls -d /sys/class/scsi_tape/nst$1/device/scsi_generic/sg* | head -1)"; }

k=0
echo "$TAPES" | while read -r name size count; do
    [ -n "$name" ] || continue
    $MT -f /dev/nst$k setblk 0 || fail "mt setblk $name"
    $BT write /dev/nst$k "$size" "$count" || fail "writing $name"
    $MT -f /dev/nst$k rewind || fail "mt rewind $name"
    k=$((k + 1))
done
step tapes_written

# The readers, each a command line run in /tmp/run; $ST, $SG, $LEN stand
# for the tape's nodes and the READ length the copy settles at.
mkdir -p /tmp/run
cd /tmp/run || fail "cd /tmp/run"
: >/tmp/times
k=0
echo "$TAPES" | while read -r name size count; do
    [ -n "$name" ] || continue
    ST=/dev/nst$k
    SG=/dev/$(sg_of $k)
    LEN=65000
    [ "$size" -gt 65000 ] && LEN=$size
    want=$((size * count))
    round=1
    while [ $round -le "$ROUNDS" ]; do
        # Each round starts with the next reader: every one runs after every other.
        order=$(grep -v '^#' /bench/readers | awk -v r="$round" 'NF { l[n++] = $0 } END { for (i = 0; i < n; i++) print l[(i + r - 1) % n] }')
        echo "$order" | while read -r reader cmd; do
            $MT -f "$ST" rewind || fail "rewind $name"
            rm -f /tmp/run/*
            sync
            eval "c=\"$cmd\""
            # shellcheck disable=SC2086
            printf '.\n' | $BT time /tmp/one $c >/tmp/run/out.txt 2>/tmp/run/out.err ||
                fail "$name $reader round $round: $c"
            bytes=0
            for f in /tmp/run/OUT /tmp/run/C.TAP; do [ -f "$f" ] && bytes=$(wc -c <"$f"); done
            echo "$name $reader $round $(tail -n 1 /tmp/one) $bytes" >>/tmp/times
        done
        round=$((round + 1))
    done
    k=$((k + 1))
done
step measured

# With PROFILE=1: one profiled copy of each tape, with and without the
# option (perf's software clock: the guest has no hardware counters).
if [ "${PROFILE:-0}" = 1 ] && [ -x /usr/bin/perf ]; then
    k=0
    echo "$TAPES" | while read -r name size count; do
        [ -n "$name" ] || continue
        for opt in "" --no-ready-test; do
            $MT -f /dev/nst$k rewind || fail "rewind $name"
            rm -f /tmp/run/*
            printf '.\n' | perf record -q -F 2000 -e cpu-clock -g -o /tmp/perf.data \
                /usr/bin/scsi2tap -r $opt --drive /dev/nst$k C >/dev/null 2>/tmp/perf.err || fail "perf record $name"
            {
                echo "==== $name scsi2tap -r $opt"
                perf report -i /tmp/perf.data --stdio --no-children --sort comm,dso,sym 2>/dev/null |
                    grep -v '^$' | grep -v '^#' | grep '%' | head -40
                echo "---- by thread"
                perf report -i /tmp/perf.data --stdio --no-children --sort tid 2>/dev/null | grep '%' | head -10
            } >>/tmp/profile
        done
        k=$((k + 1))
    done
    echo "@@FILE profile" >"$DATA"
    base64 /tmp/profile >"$DATA"
    echo "@@END profile" >"$DATA"
fi

echo "@@FILE times" >"$DATA"
base64 /tmp/times >"$DATA"
echo "@@END times" >"$DATA"
echo "@@DONE" >"$DATA"
iscsiadm -m node -T $IQN -p 127.0.0.1:3260 --logout >/dev/null 2>&1
step finished
echo "@@RESULT DONE"
off
