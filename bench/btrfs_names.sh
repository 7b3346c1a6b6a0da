#!/bin/bash
# Times the native build's btrfs name query against its own walk of the same subvolume, warm,
# on loop-mounted btrfs images held in a tmpfs, and prints each median with its ratio.
#
#   bench/btrfs_names.sh [MARROWBY] [FILES...]
#
# MARROWBY defaults to build/native/marrowby, FILES to 150000 (one image each, e.g. 150000
# 1000000 to see whether the query's time depends on the volume's size). On each image: a file
# with 5,001 names in 50 directories (past one inode-paths answer: the tree search), one with
# 5,001 names each in a directory of its own (as in a pool of backups), and one with 101 names
# in one directory (one inode-paths answer), each timed as root (the query) and
# as root without CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH (refused the query: the walk). Then,
# where mkntfs and ntfs-3g are there, an NTFS image of NTFS_FILES files (default 100000)
# through ntfs-3g: a file of 5 names, the record's names as root against the walk as nobody,
# warm and cold. Needs root, hyperfine, mkfs.btrfs, setpriv, script and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
shift || true
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(150000)

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  for tool in hyperfine mkfs.btrfs setpriv script python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  export MARROWBY_BENCH_NAMESPACE=1
  exec unshare -m --propagation private "$0" "$program" "${sizes[@]}"
fi

work=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
cleanup() {
  umount "$work/volume" 2>/dev/null || true
  umount "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs -o mode=755 marrowby-bench "$work"

# Fills the image with the tree, then the two targets; prints their paths.
make_targets() {
  PYTHONPATH="$here" python3 - "$1" "$2" <<'EOF'
import os, sys

from make_tree import make_tree

root, total = sys.argv[1], int(sys.argv[2])
make_tree(root, total)
many = os.path.join(root, "many")
os.mkdir(many)
target = os.path.join(many, "target")
open(target, "w").close()
for n in range(5000):
    directory = os.path.join(many, "d%02d" % (n % 50))
    os.makedirs(directory, exist_ok=True)
    os.link(target, os.path.join(directory, "name-%04d" % n))
spread = os.path.join(root, "spread")
os.mkdir(spread)
alone = os.path.join(spread, "target")
open(alone, "w").close()
for n in range(5000):
    directory = os.path.join(spread, "b%02d" % (n % 50), "d%04d" % n)
    os.makedirs(directory)
    os.link(alone, os.path.join(directory, "name"))
few = os.path.join(root, "few")
os.mkdir(few)
small = os.path.join(few, "target")
open(small, "w").close()
for n in range(100):
    os.link(small, os.path.join(few, "name-%03d" % n))
print(target)
print(alone)
print(small)
EOF
}

# Runs a command on a terminal of its own: only there does a walk show its progress, whose
# "Scanning" tells a walk from a query.
on_terminal() {
  script -qec "$(printf '%q ' "$@")" /dev/null </dev/null
}

# Both through setpriv, so that both pay its start; the query's drops a capability it never uses.
asked=(setpriv --bounding-set=-mknod)
refused=(setpriv --bounding-set=-sys_admin,-dac_read_search)

for files in "${sizes[@]}"; do
  image="$work/volume.img"
  truncate -s $((1 + files / 100000))G "$image"
  mkfs.btrfs -q -f "$image"
  mkdir -p "$work/volume"
  mount -o loop "$image" "$work/volume"
  mapfile -t targets < <(make_targets "$work/volume" "$files")
  sync
  for target in "${targets[@]}"; do
    links=$(stat -c %h "$target")
    # Each run must print every other name, and only the refused one may walk.
    for how in "${asked[*]}" "${refused[*]}"; do
      # shellcheck disable=SC2086 # $how is the command's words
      out=$(on_terminal $how "$program" -nobanner "$target" | tr '\r' '\n')
      found=$(grep -c "^$work/volume/" <<<"$out" || true)
      [[ "$found" == "$links" ]] || { echo "$how: $found names of $links" >&2; exit 1; }
      scanned=$(grep -c '^Scanning' <<<"$out" || true)
      [[ "$how" == "${refused[*]}" || "$scanned" == 0 ]] || { echo "the query walked" >&2; exit 1; }
      [[ "$how" != "${refused[*]}" || "$scanned" != 0 ]] || { echo "no walk" >&2; exit 1; }
    done
    results="$work/results.json"
    echo
    echo "== $files files, a file with $links names in $(find "${target%/*}" -type d | wc -l) directories at ${target%/*}"
    hyperfine --style basic --warmup 3 --min-runs 20 --export-json "$results" \
      -n query "${asked[*]} '$program' -nobanner '$target'" \
      -n walk "${refused[*]} '$program' -nobanner '$target'" >/dev/null
    python3 - "$results" <<'EOF'
import json, sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"{'command':<10}{'median':>12}{'to the walk':>14}")
for name, median in runs.items():
    print(f"{name:<10}{median * 1000:>10.2f}ms{median / runs['walk']:>14.3f}")
EOF
  done
  umount "$work/volume"
  rm -f "$image"
done

# NTFS through ntfs-3g: a file of 5 names on an image of NTFS_FILES files, the record's names as
# root against the walk as nobody (who may not read the device), warm and with the kernel's
# caches dropped before each run.
ntfs_files=${NTFS_FILES:-100000}
if command -v mkntfs >/dev/null && command -v ntfs-3g >/dev/null; then
  image="$work/ntfs.img"
  truncate -s 2G "$image"
  mkntfs -F -Q -q "$image" 2>/dev/null
  device=$(losetup -f --show "$image")
  mkdir -p "$work/ntfs"
  ntfs-3g "$device" "$work/ntfs"
  PYTHONPATH="$here" python3 - "$work/ntfs" "$ntfs_files" <<'PY'
import os, sys

from make_tree import make_tree

root, total = sys.argv[1], int(sys.argv[2])
make_tree(root, total)
target = os.path.join(root, "names", "target")
os.makedirs(os.path.dirname(target))
open(target, "w").close()
for n in range(4):
    directory = os.path.join(root, "names", "d%d" % n, "deeper")
    os.makedirs(directory)
    os.link(target, os.path.join(directory, "name-%d" % n))
PY
  target="$work/ntfs/names/target"
  cp "$program" "$work/marrowby"
  nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  root=(setpriv --bounding-set=-mknod)
  out=$(on_terminal "${root[@]}" "$work/marrowby" -nobanner "$target" | tr '\r' '\n')
  [[ "$out" != *Scanning* && $(grep -c "^$work/ntfs/" <<<"$out") == 5 ]] ||
    { echo "no record query" >&2; exit 1; }
  out=$(on_terminal "${nobody[@]}" "$work/marrowby" -nobanner "$target" | tr '\r' '\n')
  [[ "$out" == *Scanning* && $(grep -c "^$work/ntfs/" <<<"$out") == 5 ]] ||
    { echo "no walk" >&2; exit 1; }
  for cache in warm cold; do
    results="$work/results.json"
    prepare=()
    [[ $cache == warm ]] || prepare=(--prepare "sync; echo 3 > /proc/sys/vm/drop_caches")
    echo
    echo "== ntfs-3g, $ntfs_files files, a file with 5 names, $cache"
    hyperfine --style basic --warmup 2 --min-runs 10 "${prepare[@]}" --export-json "$results" \
      -n query "${root[*]} '$work/marrowby' -nobanner '$target'" \
      -n walk "${nobody[*]} '$work/marrowby' -nobanner '$target'" >/dev/null
    python3 - "$results" <<'PY'
import json, sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"{'command':<10}{'median':>12}{'to the walk':>14}")
for name, median in runs.items():
    print(f"{name:<10}{median * 1000:>10.2f}ms{median / runs['walk']:>14.3f}")
PY
  done
  umount "$work/ntfs"
  losetup -d "$device" 2>/dev/null || true
  rm -f "$image"
fi
