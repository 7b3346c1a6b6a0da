#!/bin/bash
# Times the native build's walk against find and fd, warm on tmpfs trees and cold on a
# disk-backed one, and prints each median with its ratios.
#
#   bench/posix_walk.sh [MARROWBY] [FILES...]
#
# MARROWBY defaults to build/native/marrowby, FILES to 200000 1000000 (one tmpfs tree each,
# timed warm). MODE=warm|cold|both (default both): cold times the largest tree again on an
# ext4 image on disk (under BENCH_DISK, default /var/tmp), with the page cache dropped before
# each run. Needs root (the trees are mounts in a private mount namespace, so the walk's root
# is the tree and nothing else), hyperfine, fdfind (fd-find), taskset and python3. The target's
# two names lie in the directory the walk reaches last, so every run walks the whole tree.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
shift || true
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(200000 1000000)
mode=${MODE:-both}
disk=${BENCH_DISK:-/var/tmp}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  for tool in hyperfine fdfind taskset python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  export MARROWBY_BENCH_NAMESPACE=1
  exec unshare -m --propagation private "$0" "$program" "${sizes[@]}"
fi

cpus=$(nproc)
work=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
image=""
cleanup() {
  for point in "$work"/*/; do umount "$point" 2>/dev/null || true; done
  rm -rf "$work"
  [[ -z "$image" ]] || rm -f "$image"
}
trap cleanup EXIT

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

# One hyperfine run over every command; $1 names the run, $2 the tree, $3 the target, the rest
# goes to hyperfine.
time_tree() {
  local label=$1 root=$2 target=$3
  shift 3
  local results="$work/$label.json"
  # A run that misses the other name would time something else.
  local other="${target%/*}/other-name"
  local found
  found=$("$program" -nobanner "$target" | tr '\r' '\n' | grep -c -x -F "$other" || true)
  [[ "$found" == 1 ]] || { echo "the program did not find $other" >&2; exit 1; }
  echo
  echo "== $label: $(find "$root" -xdev | wc -l) entries at $root; $cpus CPUs"
  hyperfine "$@" --style basic --export-json "$results" \
    -n "marrowby-${cpus}cpu" "'$program' -nobanner '$target'" \
    -n marrowby-2cpu "taskset -c 0,1 '$program' -nobanner '$target'" \
    -n marrowby-1cpu "taskset -c 0 '$program' -nobanner '$target'" \
    -n find-enumerate "find '$root' -xdev -printf ''" \
    -n find-samefile "find '$root' -xdev -samefile '$target'" \
    -n "fdfind-j$cpus" "fdfind -u --one-file-system -j $cpus no-such-name-anywhere '$root'" \
    >/dev/null
  python3 - "$results" "$cpus" <<'EOF'
import json, sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
find, fd = runs["find-enumerate"], runs["fdfind-j" + sys.argv[2]]
print(f"{'command':<18}{'median':>12}{'to find -printf':>18}{'to fdfind':>12}")
for name, median in runs.items():
    print(f"{name:<18}{median * 1000:>10.1f}ms{median / find:>18.2f}{median / fd:>12.2f}")
EOF
}

largest=0
for files in "${sizes[@]}"; do
  (( files > largest )) && largest=$files
  if [[ "$mode" != cold ]]; then
    root="$work/tmpfs-$files"
    mkdir "$root"
    mount -t tmpfs -o nr_inodes=0 marrowby-bench "$root"
    target=$(make_tree "$root" "$files")
    time_tree "warm, tmpfs, $files files" "$root" "$target" --warmup 3 --min-runs 10
    umount "$root"
  fi
done

if [[ "$mode" != warm ]]; then
  image=$(mktemp "$disk/marrowby-bench.XXXXXX.img")
  truncate -s 4G "$image"
  mkfs.ext4 -q -F -N $((largest + 100000)) "$image"
  root="$work/ext4-$largest"
  mkdir "$root"
  mount -o loop "$image" "$root"
  target=$(make_tree "$root" "$largest")
  sync
  time_tree "cold, ext4 image on disk, $largest files" "$root" "$target" --runs 5 \
    --prepare 'sync; echo 3 > /proc/sys/vm/drop_caches'
fi
