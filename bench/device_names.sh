#!/bin/bash
# Times the native build's name queries that read the file system's own metadata: the ext4
# device scan against the walk, an ordered read-ahead probe and debugfs's full scan, cold and
# warm; and the XFS parent-pointer query against the walk and find. Prints medians and ratios.
#
#   bench/device_names.sh [MARROWBY] [FILES]
#
# MARROWBY defaults to build/native/marrowby. MODE=ext4|xfs|both (default both).
#
# ext4: an image on disk (under BENCH_DISK, default /var/tmp) holding the mixed tree of FILES files
# (default 1000000) of the probes' gen_tree.py (PROBES, default ../shared/probes beside the source
# tree), whose third name lies under a mount: so the scan finds one name this mount does not show,
# and every walk goes to its end. The loop device reads the image with direct I/O: one page cache,
# the device's, as on a disk; through the image file's cache as well, a cold run's reads were copied
# twice and read ahead twice. In one hyperfine run each, cold (the page cache dropped before each of
# EXT4_RUNS runs, default 5) and warm: the program as root (the scan), the program as nobody
# (refused the device: the walk), `orderedprobe -t 64` (warm: one reader a CPU) and `debugfs -R
# "ncheck -c INODE"` of a free inode, which reads every directory block through libext2fs one at a
# time. The inode is one debugfs finds free, and checked to have no name: ncheck stops at the last
# name asked, so an inode in use (the image's last inode may be) timed a scan cut short wherever its
# name lay. Then, for the rule of when the scan pays, the walk of a bind mount of a subtree of some
# 1% of the files, beside the scan of the whole file system.
#
# xfs: the shared fixture (an empty XFS made with parent pointers, XFS_FIXTURE) in a tmpfs,
# with XFS_FILES files (default 100000) and a file of 5,001 names in 50 directories: the
# program as root (the query), as nobody (the walk) and `find -xdev -samefile`, warm.
#
# Needs root, hyperfine, setpriv, script, mkfs.ext4, debugfs, xz, python3 and g++ (for the
# probe).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
files=${2:-1000000}
mode=${MODE:-both}
disk=${BENCH_DISK:-/var/tmp}
probes=${PROBES:-$here/../../shared/probes}
fixture=${XFS_FIXTURE:-$here/../../shared/fixtures/xfs-parent-300M.img.xz}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  for tool in hyperfine setpriv script mkfs.ext4 debugfs xz python3 g++; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  [[ -f "$probes/gen_tree.py" && -f "$probes/orderedprobe.cpp" ]] ||
    { echo "no probes at $probes (PROBES)" >&2; exit 2; }
  export MARROWBY_BENCH_NAMESPACE=1 PROBES="$probes"
  exec unshare -m --propagation private "$0" "$program" "$files"
fi

cpus=$(nproc)
work=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
image=""
device=""
cleanup() {
  for point in "$work"/*/; do umount -R "$point" 2>/dev/null || true; done
  umount "$work" 2>/dev/null || true
  [[ -z "$device" ]] || losetup -d "$device" 2>/dev/null || true
  rm -rf "$work"
  [[ -z "$image" ]] || rm -f "$image"
}
trap cleanup EXIT
mount -t tmpfs -o mode=755 marrowby-bench "$work"
probe="$work/orderedprobe"
g++ -O2 -std=c++20 -pthread -o "$probe" "$probes/orderedprobe.cpp"
# A copy that nobody may run, wherever the build lies.
cp "$program" "$work/marrowby"
program="$work/marrowby"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# The median of each command of one hyperfine export, and its ratio to each command named.
ratios() {
  python3 - "$@" <<'EOF'
import json, sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
against = sys.argv[2:]
print(f"{'command':<16}{'median':>12}" + "".join(f"{'to ' + a:>18}" for a in against))
for name, median in runs.items():
    print(f"{name:<16}{median * 1000:>10.1f}ms" +
          "".join(f"{median / runs[a]:>18.3f}" for a in against))
EOF
}

# Runs a command on a terminal of its own: only there does a walk show its progress.
on_terminal() {
  script -qec "$(printf '%q ' "$@")" /dev/null </dev/null
}

# The program must print the name it can find, and only the refused run may walk.
check() {
  local out
  out=$(on_terminal "$program" -nobanner "$1" | tr '\r' '\n')
  grep -q -x -F "$2" <<<"$out" || { echo "the query did not find $2" >&2; exit 1; }
  ! grep -q '^Scanning' <<<"$out" || { echo "the query walked" >&2; exit 1; }
  out=$(on_terminal "${nobody[@]}" "$program" -nobanner "$1" 2>/dev/null | tr '\r' '\n')
  grep -q '^Scanning' <<<"$out" || { echo "the refused run did not walk" >&2; exit 1; }
}

if [[ "$mode" == ext4 || "$mode" == both ]]; then
  image=$(mktemp "$disk/marrowby-bench.XXXXXX.img")
  truncate -s 8G "$image"
  # Tables and journal written now: the kernel's lazy zeroing of them would compete with the
  # first runs for the disk.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 -N $((files + files / 10 + 10000)) \
    "$image"
  root="$work/ext4"
  mkdir "$root"
  device=$(losetup --direct-io=on -f --show "$image")
  mount "$device" "$root"
  python3 "$probes/gen_tree.py" "$root" "$files" >/dev/null
  mount -t tmpfs marrowby-bench-hidden "$root/hidden"
  # lost+found only root may read: the walk as nobody would name it on every run.
  rmdir "$root/lost+found"
  target="$root/target"
  inode=$(stat -c %i "$target")
  sync
  unused=$(debugfs -R ffi "$device" 2>/dev/null | sed -n 's/^Free inode found: *//p')
  [[ -n "$unused" ]] || { echo "debugfs found no free inode" >&2; exit 1; }
  [[ $(debugfs -R "ncheck -c $unused" "$device" 2>/dev/null | wc -l) -eq 1 ]] ||
    { echo "inode $unused has a name" >&2; exit 1; }
  check "$target" "$root/second"
  commands=(-n scan "'$program' -nobanner '$target'"
    -n walk "${nobody[*]} '$program' -nobanner '$target'"
    -n debugfs-ncheck "debugfs -R 'ncheck -c $unused' $device")
  entries=$(find "$root" -xdev | wc -l)

  echo
  echo "== cold, ext4 image on disk, mixed, $entries entries; $cpus CPUs"
  hyperfine --style basic --runs "${EXT4_RUNS:-5}" --export-json "$work/cold.json" \
    --prepare 'sync; echo 3 > /proc/sys/vm/drop_caches' "${commands[@]}" \
    -n orderedprobe-t64 "'$probe' -t 64 -i $inode '$root'" >/dev/null
  ratios "$work/cold.json" orderedprobe-t64 debugfs-ncheck walk

  echo
  echo "== warm, the same image"
  hyperfine --style basic --warmup 2 --min-runs 10 --export-json "$work/warm.json" \
    "${commands[@]}" -n "orderedprobe-t$((cpus - 1))" \
    "'$probe' -t $((cpus - 1)) -i $inode '$root'" >/dev/null
  ratios "$work/warm.json" "orderedprobe-t$((cpus - 1))" debugfs-ncheck walk

  # When the scan pays: a bind mount of a subtree is walked; its walk beside the whole scan.
  subtree=$(python3 - "$root" "$files" <<'EOF'
import os, sys

root, total = sys.argv[1], int(sys.argv[2])
best = None
for directory, subdirectories, names in os.walk(root):
    count = sum(len(n) for _, _, n in os.walk(directory))
    if count <= total // 100:
        if best is None or count > best[0]:
            best = (count, directory)
        subdirectories.clear()
print(best[1])
EOF
)
  ln "$target" "$subtree/marrowby-bench-link"
  bound="$work/bound"
  mkdir "$bound"
  mount --bind "$subtree" "$bound"
  sync
  echo
  echo "== a bind mount of $(find "$bound" -xdev | wc -l) entries of the same file system"
  for how in cold warm; do
    if [[ "$how" == cold ]]; then
      timing=(--runs "${EXT4_RUNS:-5}" --prepare 'sync; echo 3 > /proc/sys/vm/drop_caches')
    else
      timing=(--warmup 2 --min-runs 10)
    fi
    hyperfine --style basic "${timing[@]}" --export-json "$work/bound-$how.json" \
      -n "scan-$how" "'$program' -nobanner '$target'" \
      -n "bound-walk-$how" "'$program' -nobanner '$bound/marrowby-bench-link'" >/dev/null
    ratios "$work/bound-$how.json" "scan-$how"
  done
  umount "$bound"
  umount "$root/hidden"
  umount "$root"
  losetup -d "$device"
  device=""
  rm -f "$image"
  image=""
fi

if [[ "$mode" == xfs || "$mode" == both ]]; then
  [[ -f "$fixture" ]] || { echo "no fixture at $fixture (XFS_FIXTURE)" >&2; exit 2; }
  xz -dc "$fixture" >"$work/xfs.img"
  root="$work/xfs"
  mkdir "$root"
  mount -o loop "$work/xfs.img" "$root"
  target=$(PYTHONPATH="$here" python3 - "$root" "${XFS_FILES:-100000}" <<'EOF'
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
print(target)
EOF
)
  sync
  check "$target" "$root/many/d49/name-4999"
  echo
  echo "== warm, XFS with parent pointers, $(find "$root" -xdev | wc -l) entries, a file of 5,001 names"
  hyperfine --style basic --warmup 2 --min-runs 10 --export-json "$work/xfs.json" \
    -n query "'$program' -nobanner '$target'" \
    -n walk "${nobody[*]} '$program' -nobanner '$target'" \
    -n find-samefile "find '$root' -xdev -samefile '$target'" >/dev/null
  ratios "$work/xfs.json" find-samefile walk
  umount "$root"
fi
