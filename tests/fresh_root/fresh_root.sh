#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's commands as a newcomer meets them, on a fresh minimal Debian 12
# root (mmdebstrap --variant=minbase) holding a clean export of the committed
# tree (git archive HEAD: what is not committed is not in it) as
# /root/scsi2tap.  There, as root, each of these must succeed:
#   demo        ./run-demo, which must leave demo-out/DEMO.TAP and DEMO.LOG
#   quickstart  the README's Quick start block for a source tree, as written
#   tests       ./run-tests, ending with "All tests passed."
#   install     the whole build and cmake --install into /usr/local, as the
#               README's Installing section has them, then the Quick start
#               block for an installed program, in an empty directory
# and the time of each step is printed.
#
# The root's packages come from the Debian 12 sources this machine's apt
# uses, read from its configuration at run time, with its Acquire settings
# for them (proxies, validity checks of old archives).  Each step runs in new
# mount and PID namespaces, chrooted into the root: /proc is the step's own,
# /dev and /sys are the machine's, bound for that step alone.  Whatever a
# step leaves running ends with its PID namespace; the script stops the
# processes it started (mmdebstrap, unshare) by their ids when it is
# interrupted.
#
# Needs root (chroot and mount; mmdebstrap's root mode), the package sources,
# about 8 GB of disk under WORK_DIR, and for the tests step as long as
# ./run-tests takes on this machine plus the package downloads.  Runs only
# with S2T_FRESH_ROOT=1; otherwise it exits 77, which CTest reports as
# skipped.  Installs mmdebstrap when it is missing.
#
#   fresh_root.sh SOURCE_DIR WORK_DIR
#
# Environment:
#   S2T_FRESH_ROOT=1           run at all
#   S2T_FRESH_ROOT_MODE        mmdebstrap's mode: root (default) or unshare
#   S2T_FRESH_ROOT_STEPS       the steps to run (default "demo quickstart tests install")
#   S2T_FRESH_ROOT_CPUS=N      run the steps on the first N processors (their nproc says N)
#   S2T_FRESH_ROOT_KEEP=1      keep WORK_DIR/root afterwards (it is removed otherwise)
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR" >&2; exit 2; }
if [ "${S2T_FRESH_ROOT:-0}" != 1 ]; then
  echo "fresh root: skipped (it builds a Debian root and runs ./run-tests there; S2T_FRESH_ROOT=1 runs it)"
  exit 77
fi
src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
root=$work/root
logs=$work/logs
mode=${S2T_FRESH_ROOT_MODE:-root}
steps=${S2T_FRESH_ROOT_STEPS:-demo quickstart tests install}

die() { echo "FAIL: $*" >&2; exit 1; }
# A machine that cannot make a root at all (no root, no namespaces: a
# container) is no failure of the project's: said, and skipped.
skip() { echo "fresh root: skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "it needs root (chroot, mount, mmdebstrap --mode=$mode)"
unshare --mount --pid --fork true 2>/dev/null || skip "this machine does not let it make mount and PID namespaces"
for tool in unshare chroot git tar apt-cache apt-config; do
  command -v "$tool" >/dev/null || die "$tool not found"
done
if ! command -v mmdebstrap >/dev/null; then
  echo "fresh root: installing mmdebstrap"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends mmdebstrap \
    </dev/null >"$work/mmdebstrap-install.log" 2>&1 ||
    { tail -n 20 "$work/mmdebstrap-install.log" >&2; die "mmdebstrap could not be installed"; }
fi
git -c safe.directory='*' -C "$src" rev-parse --verify -q HEAD >/dev/null ||
  die "$src is no git checkout with a commit: the root gets the tree as git archive HEAD exports it"

# ------------------------------------------------------------ cleaning up
child=""        # the process running now: mmdebstrap or a step's unshare
stop_child() {
  [ -n "$child" ] || return 0
  # unshare --kill-child takes its namespace's processes along.
  kill -TERM "$child" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$child" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$child" 2>/dev/null || true
  wait "$child" 2>/dev/null || true
  child=""
}
remove_root() {
  [ -d "$root" ] || return 0
  if [ "${S2T_FRESH_ROOT_KEEP:-0}" = 1 ]; then echo "fresh root: kept in $root"; return 0; fi
  # The steps' mounts live in their own namespaces; one seen here means
  # something else mounted into the root, and nothing is deleted under it.
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "fresh root: $root has mounts below it; it is left as it is" >&2
    return 0
  fi
  rm -rf --one-file-system "$root"
}
finish() { stop_child; remove_root; }
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs LOG COMMAND...: the command in the background, so that a signal to
# this script can stop it by its id; its status is the function's.
run_logged() {
  local log=$1 rc=0
  shift
  "$@" </dev/null >"$log" 2>&1 &
  child=$!
  wait "$child" || rc=$?
  child=""
  return $rc
}

# ------------------------------------------------------------ package sources
# "deb URI SUITE COMPONENTS" for every Debian 12 index this machine's apt has.
debian12_sources() {
  apt-cache policy | awk '
    $1 ~ /^[0-9]+$/ && $NF == "Packages" && $2 ~ /:\/\// { uri = $2; n = split($3, p, "/"); suite = p[1]; comp = (n > 1) ? p[2] : ""; next }
    $1 == "release" && uri != "" {
      if ($0 ~ /[ ,]o=Debian(,|$)/ && $0 ~ /[ ,]n=bookworm(-updates|-security)?(,|$)/ && comp != "")
        print uri, suite, comp
      uri = "" }' |
  awk '{ k = $1 " " $2; if (!(k in c)) order[++n] = k; c[k] = c[k] " " $3 }
       END { for (i = 1; i <= n; i++) print "deb " order[i] c[order[i]] }' | sort -u -k3,3 -k2,2
}
sources=$(debian12_sources)
if [ -z "$sources" ]; then
  apt-get -o DPkg::Lock::Timeout=900 update -qq </dev/null >/dev/null 2>&1 || true
  sources=$(debian12_sources)
fi
[ -n "$sources" ] || die "this machine's apt configuration has no Debian 12 (bookworm) source to build the root from"
mapfile -t mirrors <<<"$sources"
aptopts=()
cvu="" cdate="" hproxy="" hsproxy=""
eval "$(apt-config shell cvu Acquire::Check-Valid-Until cdate Acquire::Check-Date \
                         hproxy Acquire::http::Proxy hsproxy Acquire::https::Proxy)"
[ -z "$cvu" ] || aptopts+=("--aptopt=Acquire::Check-Valid-Until \"$cvu\"")
[ -z "$cdate" ] || aptopts+=("--aptopt=Acquire::Check-Date \"$cdate\"")
[ -z "$hproxy" ] || aptopts+=("--aptopt=Acquire::http::Proxy \"$hproxy\"")
[ -z "$hsproxy" ] || aptopts+=("--aptopt=Acquire::https::Proxy \"$hsproxy\"")

# ------------------------------------------------------------ the root
mkdir -p "$logs"
[ ! -e "$root" ] || { rm -rf --one-file-system "$root"; [ ! -e "$root" ] || die "$root is left from an earlier run and cannot be removed"; }
timings=()
clock() { date +%s; }

echo "fresh root: mmdebstrap --variant=minbase --mode=$mode bookworm, from ${#mirrors[@]} source(s) of this machine's apt"
t=$(clock)
run_logged "$logs/mmdebstrap.log" mmdebstrap --variant=minbase --mode="$mode" "${aptopts[@]}" bookworm "$root" "${mirrors[@]}" ||
  { tail -n 40 "$logs/mmdebstrap.log" >&2; die "mmdebstrap failed (its log: $logs/mmdebstrap.log)"; }
timings+=("mmdebstrap: $(($(clock) - t)) s")

mkdir -p "$root/root"
git -c safe.directory='*' -C "$src" archive --format=tar --prefix=scsi2tap/ HEAD | tar -x -C "$root/root"
echo "fresh root: $(git -c safe.directory='*' -C "$src" rev-parse --short HEAD) exported to /root/scsi2tap"

# A fresh login's environment: root, nothing of this machine's but the
# proxy a download may need.
step_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb)
for v in http_proxy https_proxy no_proxy; do
  [ -z "${!v:-}" ] || step_env+=("$v=${!v}")
done
cpu_limit=()
if [ -n "${S2T_FRESH_ROOT_CPUS:-}" ]; then cpu_limit=(taskset -c "0-$((S2T_FRESH_ROOT_CPUS - 1))"); fi

# failed_tests LOG: what CTest printed for each failing test in LOG (its
# result line and the output up to the next test), and the lists of failures.
# A step's last lines alone would show only the stages that came after them.
failed_tests() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { keep = ($0 ~ /\*\*\*|[^0-9]Failed +[0-9.]+ sec/); n = 0 }
    /^ *Start +[0-9]+: / { keep = 0 }
    /^==== / { step = $0; keep = 0 }
    /^The following tests FAILED:/ { print step; list = 1; keep = 0; print; next }
    list && /^\t/ { print; next }
    { list = 0 }
    keep && n++ < 60 { print }' "$1"
}

# in_root NAME SCRIPT: runs the bash script in the root as described above;
# its output goes to $logs/NAME.log; when it fails, its failing tests and its
# last lines are shown.
in_root() {
  local name=$1 script=$2 t rc=0
  echo "fresh root: $name"
  t=$(clock)
  run_logged "$logs/$name.log" "${cpu_limit[@]}" unshare --mount --pid --fork --kill-child --propagation private -- \
    /bin/sh -c 'set -e
                r=$1; shift
                mount -t proc proc "$r/proc"
                mount --rbind /dev "$r/dev"
                mount --rbind /sys "$r/sys"
                exec chroot "$r" /usr/bin/env -i "$@"' \
    sh "$root" "${step_env[@]}" /bin/bash -euo pipefail -c "$script" || rc=$?
  timings+=("$name: $(($(clock) - t)) s")
  if [ $rc != 0 ]; then
    if grep -q '^The following tests FAILED:' "$logs/$name.log"; then
      echo "---- $name: the failing tests" >&2
      failed_tests "$logs/$name.log" >&2
      echo "---- $name: its last lines" >&2
    fi
    tail -n 80 "$logs/$name.log" >&2
    die "$name failed with status $rc (its log: $logs/$name.log)"
  fi
}

# The README's Quick start: its Nth sh block.
quick_start() {
  awk -v want="$1" '
    /^## / { inside = ($0 == "## Quick start"); next }
    inside && /^```sh$/ { if (++n == want) grab = 1; next }
    grab && /^```$/ { exit }
    grab { print }' "$root/root/scsi2tap/README.md"
}

for s in $steps; do
  case $s in
  demo)
    in_root run-demo 'cd /root/scsi2tap && ./run-demo
                      test -s demo-out/DEMO.TAP && grep -q "^Finished reading at" demo-out/DEMO.LOG'
    ;;
  quickstart)
    block=$(quick_start 1)
    [ -n "$block" ] || die "README.md has no Quick start block"
    in_root quick-start "cd /root/scsi2tap
$block"
    ;;
  install)
    block=$(quick_start 2)
    [ -n "$block" ] || die "README.md has no second Quick start block (the installed program)"
    in_root installed "cd /root/scsi2tap && cmake --build build -j\"\$(nproc)\" && cmake --install build --prefix /usr/local
mkdir /root/first-copy && cd /root/first-copy
$block"
    ;;
  tests)
    in_root run-tests 'cd /root/scsi2tap && ./run-tests'
    grep -qx "All tests passed." "$logs/run-tests.log" || die "./run-tests did not say that all tests passed"
    ;;
  *) die "unknown step $s (S2T_FRESH_ROOT_STEPS)" ;;
  esac
done

echo
echo "fresh root: every step succeeded. Times:"
printf '  %s\n' "${timings[@]}"
