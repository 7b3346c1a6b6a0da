#!/bin/bash
# Times the native build's walk against find and fd, and against an ordered read-ahead probe
# where one is at hand, warm on tmpfs trees and cold on a disk-backed one, and prints each
# median with its ratios.
#
#   bench/posix_walk.sh [MARROWBY] [FILES...]
#
# MARROWBY defaults to build/native/marrowby, FILES to 200000 1000000. Each size has a uniform
# tree (bench/make_tree.py: 420 directories) and, where PROBES names a directory holding
# gen_tree.py and orderedprobe.cpp (default ../shared/probes beside the source tree), a mixed
# one (about FILES/14 directories of random shape, a few large ones), timed beside
# orderedprobe: the same walk order, read ahead without a shared lock. MODE=warm|cold|both
# (default both): cold times the largest size again on an ext4 image on disk (under
# BENCH_DISK, default /var/tmp), and then this machine's root where BENCH_DISK lies on it, with
# the page cache dropped before each run (the probe then reads with 64 workers).
#
# MODE=slowfs times instead a mixed tree of SLOWFS_FILES files (default 100000) behind the
# probes' slowfs.c, a FUSE pass-through that sleeps in every request as a network share would
# (SLOWFS_DELAY_US, default 1000), with dentries dropped before each run: the program beside
# `orderedprobe -t 64`, fdfind and `find -xdev -inum`, SLOWFS_RUNS times each (default 3). Each
# of the program's runs walks the whole tree and takes some two minutes at 100,000 files:
# hyperfine has no time budget for one command, so the run is long (about ten minutes, the
# check that the program finds the second name included). It needs libfuse3 (pkg-config fuse3)
# and gcc as well.
#
# BASELINE=PATH times another build of the program beside it in the same runs (on all CPUs and
# on 2), with each median's ratio to it: a change's cost, side by side.
#
# Needs root (the
# trees are mounts in a private mount namespace, so the walk's root is the tree and nothing
# else), hyperfine, fdfind (fd-find), taskset, python3 and, for the probe, g++. Every run
# walks the whole tree: the target's other name lies where the walk arrives last (uniform), or
# a third name lies under a mount no walk enters (mixed).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
shift || true
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(200000 1000000)
mode=${MODE:-both}
case "$mode" in
  warm | cold | both | slowfs) ;;
  *) echo "MODE must be warm, cold, both or slowfs, not $mode" >&2; exit 2 ;;
esac
disk=${BENCH_DISK:-/var/tmp}
probes=${PROBES:-$here/../../shared/probes}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  if [[ -n "${BASELINE:-}" ]]; then
    BASELINE=$(realpath "$BASELINE")
    [[ -x "$BASELINE" ]] || { echo "no baseline program at $BASELINE" >&2; exit 2; }
    export BASELINE
  fi
  for tool in hyperfine fdfind taskset python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  if [[ "$mode" == slowfs ]]; then
    [[ -f "$probes/slowfs.c" ]] || { echo "no slowfs.c at $probes (PROBES)" >&2; exit 2; }
    pkg-config --exists fuse3 || { echo "libfuse3 is missing (libfuse3-dev)" >&2; exit 2; }
    [[ -e /dev/fuse ]] || { echo "no /dev/fuse" >&2; exit 2; }
  fi
  export MARROWBY_BENCH_NAMESPACE=1 PROBES="$probes"
  exec unshare -m --propagation private "$0" "$program" "${sizes[@]}"
fi

cpus=$(nproc)
work=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
image=""
spot=""
fuse=""
cleanup() {
  # The FUSE server lives in this namespace and would keep it: its mount goes first.
  [[ -z "$fuse" ]] || umount "$fuse" 2>/dev/null || true
  for point in "$work"/*/; do umount -R "$point" 2>/dev/null || true; done
  rm -rf "$work"
  [[ -z "$image" ]] || rm -f "$image"
  if [[ -n "$spot" ]]; then
    umount "$spot/hidden" 2>/dev/null || true
    rm -rf "$spot"
  fi
}
trap cleanup EXIT

# The probe, built from its source where there is one.
probe=""
if [[ -f "$probes/orderedprobe.cpp" && -f "$probes/gen_tree.py" ]] && command -v g++ >/dev/null
then
  probe="$work/orderedprobe"
  g++ -O2 -std=c++20 -pthread -o "$probe" "$probes/orderedprobe.cpp"
else
  echo "no probes at $probes (PROBES): the mixed trees and the probe are left out" >&2
fi

# Builds the tree (20 top directories of 20 subdirectories each, the files spread over all 420)
# and prints the target's path.
make_tree() {
  PYTHONPATH="$here" python3 - "$1" "$2" <<'EOF'
import os, sys

from make_tree import make_tree

root, total = sys.argv[1], int(sys.argv[2])
make_tree(root, total)

# The walk takes a directory's files first, then its subdirectories, in listing order.
def last_directory(path):
    subdirs = [e.path for e in os.scandir(path) if e.is_dir(follow_symlinks=False)]
    return last_directory(subdirs[-1]) if subdirs else path

last = last_directory(root)
target = os.path.join(last, "target")
with open(target, "w") as f:
    f.write("x")
os.link(target, os.path.join(last, "other-name"))
print(target)
EOF
}

# Builds the mixed tree in $1, covers its third name and prints the target's path.
make_mixed_tree() {
  python3 "$probes/gen_tree.py" "$1" "$2" >/dev/null
  mount -t tmpfs marrowby-bench-hidden "$1/hidden"
  echo "$1/target"
}

# A run that misses the other name would time something else: the program must find $2 (once)
# from $1.
check_found() {
  local found
  found=$("$program" -nobanner "$1" | tr '\r' '\n' | grep -c -x -F "$2" || true)
  [[ "$found" == 1 ]] || { echo "the program did not find $2" >&2; exit 1; }
}

# One hyperfine run over every command; $1 names the run, $2 the tree, $3 the target, $4 the
# other name the walk must find; the rest goes to hyperfine. The probe runs on mixed trees.
time_tree() {
  local label=$1 root=$2 target=$3 other=$4
  shift 4
  local results="$work/$label.json"
  local probing=()
  if [[ -n "$probe" && ( "$label" == *mixed* || "$label" == *root* ) ]]; then
    local inode readers=$((cpus - 1))
    inode=$(stat -c %i "$target")
    # Cold, the probe reads best with many more readers than CPUs.
    [[ "$label" != cold* ]] || readers=64
    probing=(-n "orderedprobe-${cpus}cpu" "'$probe' -t $readers -i $inode '$root'"
      -n orderedprobe-2cpu "taskset -c 0,1 '$probe' -t 1 -i $inode '$root'")
  fi
  local baseline=()
  if [[ -n "${BASELINE:-}" ]]; then
    baseline=(-n "baseline-${cpus}cpu" "'$BASELINE' -nobanner '$target'"
      -n baseline-2cpu "taskset -c 0,1 '$BASELINE' -nobanner '$target'")
  fi
  check_found "$target" "$other"
  echo
  echo "== $label: $(find "$root" -xdev | wc -l) entries at $root; $cpus CPUs"
  hyperfine "$@" --style basic --export-json "$results" \
    -n "marrowby-${cpus}cpu" "'$program' -nobanner '$target'" \
    -n marrowby-2cpu "taskset -c 0,1 '$program' -nobanner '$target'" \
    -n marrowby-1cpu "taskset -c 0 '$program' -nobanner '$target'" \
    -n find-enumerate "find '$root' -xdev -printf ''" \
    -n find-samefile "find '$root' -xdev -samefile '$target'" \
    -n "fdfind-j$cpus" "fdfind -u --one-file-system -j $cpus no-such-name-anywhere '$root'" \
    "${probing[@]}" "${baseline[@]}" >/dev/null
  python3 "$here/ratios.py" "$results" "$cpus"
}

# Warm: the trees stay in memory.
warm=(--warmup 3 --min-runs 10)

# Mounts a tmpfs at $1, builds a tree of $3 files in it with $2 (make_tree or
# make_mixed_tree) and prints the target's path.
tmpfs_tree() {
  mkdir "$1"
  mount -t tmpfs -o nr_inodes=0 marrowby-bench "$1"
  "$2" "$1" "$3"
}

largest=0
for files in "${sizes[@]}"; do
  (( files > largest )) && largest=$files
  if [[ "$mode" == warm || "$mode" == both ]]; then
    root="$work/tmpfs-$files"
    target=$(tmpfs_tree "$root" make_tree "$files")
    time_tree "warm, tmpfs, $files files" "$root" "$target" "${target%/*}/other-name" \
      "${warm[@]}"
    umount "$root"
    if [[ -n "$probe" ]]; then
      root="$work/mixed-$files"
      target=$(tmpfs_tree "$root" make_mixed_tree "$files")
      time_tree "warm, tmpfs, mixed, $files files" "$root" "$target" "$root/second" "${warm[@]}"
      umount -R "$root"
    fi
  fi
done

# Cold: the page cache dropped before each run.
cold=(--runs 5 --prepare 'sync; echo 3 > /proc/sys/vm/drop_caches')

# Makes a fresh ext4 image on disk of the largest size, mounts it at $1, builds a tree in it
# with $2 (make_tree or make_mixed_tree) and prints the target's path.
image_tree() {
  truncate -s 4G "$image"
  mkfs.ext4 -q -F -N $((largest + 100000)) "$image"
  mkdir "$1"
  mount -o loop "$image" "$1"
  "$2" "$1" "$largest"
  sync
}

if [[ "$mode" == cold || "$mode" == both ]]; then
  image=$(mktemp "$disk/marrowby-bench.XXXXXX.img")
  root="$work/ext4-$largest"
  target=$(image_tree "$root" make_tree)
  time_tree "cold, ext4 image on disk, $largest files" "$root" "$target" \
    "${target%/*}/other-name" "${cold[@]}"
  umount "$root"
  rm -f "$image"
  if [[ -n "$probe" ]]; then
    root="$work/ext4-mixed-$largest"
    target=$(image_tree "$root" make_mixed_tree)
    time_tree "cold, ext4 image on disk, mixed, $largest files" "$root" "$target" \
      "$root/second" "${cold[@]}"
  fi
fi

# This machine's root, cold: the target and its second name in a directory on it, a third
# name under a mount no walk enters, so that every run walks the whole root file system.
if [[ "$mode" == cold || "$mode" == both ]]; then
  spot=$(mktemp -d "$disk/marrowby-bench-root.XXXXXX")
  if [[ "$(findmnt -n -o TARGET -T "$spot")" == / ]]; then
    echo x >"$spot/target"
    ln "$spot/target" "$spot/second"
    mkdir "$spot/hidden"
    ln "$spot/target" "$spot/hidden/third"
    mount -t tmpfs marrowby-bench-hidden "$spot/hidden"
    sync
    time_tree "cold, this machine's root" / "$spot/target" "$spot/second" "${cold[@]}"
  else
    echo "$disk is not on the root file system: the cold walk of / is left out" >&2
  fi
fi

# Slow: every request to the file system sleeps, and dentries are dropped before each run so
# that every run asks the server afresh.
slow=(--runs "${SLOWFS_RUNS:-3}" --prepare 'echo 2 > /proc/sys/vm/drop_caches')

# Builds the mixed tree of $3 files on a tmpfs at $1, serves it through slowfs at $2 and prints
# the target's path there.
slowfs_tree() {
  mkdir "$1"
  mount -t tmpfs -o nr_inodes=0 marrowby-bench "$1"
  # slowfs keeps the backing inode numbers: were the tree the tmpfs's root, the tmpfs over
  # hidden would show the root's number, which find takes for a loop.
  mkdir "$1/tree"
  make_mixed_tree "$1/tree" "$3" >/dev/null
  mkdir "$2"
  # It goes to the background once mounted.
  SLOWFS_SOURCE="$1/tree" "$slowfs" "$2" -o max_threads=256,max_idle_threads=256
  echo "$2/target"
}

# The program, the probe with 64 readers, fdfind and find -inum on the slow mount, in one
# hyperfine run; $1 names the run, $2 the mount, $3 the target, $4 the other name.
time_slowfs() {
  local label=$1 root=$2 target=$3 other=$4 inode
  shift 4
  local results="$work/slowfs.json"
  inode=$(stat -c %i "$target")
  check_found "$target" "$other"
  echo
  echo "== $label; $cpus CPUs"
  hyperfine "$@" --style basic --export-json "$results" \
    -n "marrowby-${cpus}cpu" "'$program' -nobanner '$target'" \
    -n "orderedprobe-${cpus}cpu" "'$probe' -t 64 -i $inode '$root'" \
    -n "fdfind-j$cpus" "fdfind -u --one-file-system -j $cpus no-such-name-anywhere '$root'" \
    -n find-inum "find '$root' -xdev -inum $inode" >/dev/null
  python3 "$here/ratios.py" "$results" "$cpus"
}

if [[ "$mode" == slowfs ]]; then
  [[ -n "$probe" ]] || { echo "the slow run needs the probe" >&2; exit 2; }
  slowfs="$work/slowfs"
  # shellcheck disable=SC2046  # pkg-config's flags are words
  gcc -O2 -Wall -o "$slowfs" "$probes/slowfs.c" $(pkg-config fuse3 --cflags --libs)
  files=${SLOWFS_FILES:-100000}
  backing="$work/slowfs-backing-$files"
  root="$work/slowfs-$files"
  target=$(slowfs_tree "$backing" "$root" "$files")
  fuse=$root
  label="slowfs (${SLOWFS_DELAY_US:-1000} us a request), mixed"
  label+=", $(find "$backing" -xdev | wc -l) entries at $root"
  time_slowfs "$label" "$root" "$target" "$root/second" "${slow[@]}"
  umount "$root"
  fuse=""
  umount -R "$backing"
fi
