#!/bin/bash
# Times --all from the file system's own metadata against the walk's --all (as nobody, whom the
# metadata refuses) and against find's list of every linked file grouped by sort, on disk-backed
# images of the probes' mixed tree with link groups, cold and warm; and lists of 10 and of
# LIST_FILES files against one file and against --all. Prints medians and ratios.
#
#   bench/every_linked.sh [MARROWBY] [FILES]
#
# MARROWBY defaults to build/native/marrowby, FILES to 1000000. FS lists the file systems (default
# "ext4 btrfs"; xfs where its source reads every linked file). Each image lies under BENCH_DISK
# (default /var/tmp), read through a loop device with direct I/O (one page cache, the device's,
# as on a disk), and holds gen_tree.py's tree of FILES files (PROBES, default ../shared/probes
# beside the source tree) with FILES/10 link groups: files given one to three more names in
# directories drawn at random. Cold runs drop the page cache before each of COLD_RUNS runs
# (default 5); warm runs follow a warm-up. Before timing, the metadata's reports are checked to be
# the walk's, as sets, and not in the walk's order (so the metadata answered).
#
# XFS needs parent pointers: where mkfs.xfs cannot make them (xfsprogs before 6.10), the image is
# the shared fixture (XFS_FIXTURE, an empty XFS made with them) grown to the image's size.
#
# Needs root, hyperfine, setpriv, python3, GNU time and the file systems' mkfs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
files=${2:-1000000}
filesystems=${FS:-ext4 btrfs}
disk=${BENCH_DISK:-/var/tmp}
probes=${PROBES:-$here/../../shared/probes}
xfs_fixture=${XFS_FIXTURE:-$here/../../shared/fixtures/xfs-parent-300M.img.xz}
cold_runs=${COLD_RUNS:-5}
list_files=${LIST_FILES:-100000}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  for tool in hyperfine setpriv python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  [[ -f "$probes/gen_tree.py" ]] || { echo "no probes at $probes (PROBES)" >&2; exit 2; }
  export MARROWBY_BENCH_NAMESPACE=1 PROBES="$probes" XFS_FIXTURE="$xfs_fixture"
  exec unshare -m --propagation private "$0" "$program" "$files"
fi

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
# A copy that nobody may run, wherever the build lies.
cp "$program" "$work/marrowby"
program="$work/marrowby"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Gives FILES/10 files of the tree more names, and writes the lists of linked files.
link_groups() {
  python3 - "$1" "$files" "$work" "$list_files" <<'EOF'
import os, random, sys

root, total, work, listed = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
chance = random.Random(35)
directories, made = [], []
for top, subdirectories, names in os.walk(root):
    directories.append(top)
    made.extend(os.path.join(top, name) for name in names)
made.sort()
chance.shuffle(made)
groups = made[:total // 10]
for n, first in enumerate(groups):
    for other in range(chance.randrange(1, 4)):
        os.link(first, "%s/linked-%07d-%d" % (chance.choice(directories), n, other))
for count in (10, listed):
    with open("%s/list%d" % (work, count), "wb") as out:
        out.write(b"".join(os.fsencode(name) + b"\0" for name in groups[:count]))
with open(work + "/one", "w") as out:
    out.write(groups[0])
EOF
}

make_image() {
  local fs=$1 root=$2
  image=$(mktemp "$disk/marrowby-bench.XXXXXX.img")
  truncate -s 16G "$image"
  case "$fs" in
    ext4) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 \
            -N $((files * 2 + 10000)) "$image" ;;
    btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    xfs) mkfs.xfs -q -f -n parent=1 "$image" 2>/dev/null ||
           { xz -dc "$xfs_fixture" >"$image" && truncate -s 16G "$image"; } ;;
  esac
  device=$(losetup --direct-io=on -f --show "$image")
  mkdir "$root"
  mount "$device" "$root"
  [[ "$fs" != xfs ]] || xfs_growfs "$root" >/dev/null
  rmdir "$root/lost+found" 2>/dev/null || true
  python3 "$probes/gen_tree.py" "$root" "$files" >/dev/null
  # gen_tree's third name lies under a mount that none should find.
  rm -rf "$root/hidden"
  link_groups "$root"
  sync
}

drop_image() {
  umount "$1"
  # The loop device may have gone with its last mount.
  losetup -d "$device" 2>/dev/null || true
  device=""
  rm -f "$image"
  image=""
}

# The metadata's reports are the walk's, as sets, and not in its order.
check() {
  python3 - "$program" "$1" <<'EOF'
import subprocess, sys

program, root = sys.argv[1], sys.argv[2]
nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
def reports(how):
    out = subprocess.run(how + [program, "-nobanner", "-0", "--all", root], check=True,
                         capture_output=True).stdout.split(b"\0\0")
    return [r for r in out if r]
metadata, walked = reports([]), reports(nobody)
if sorted(sorted(r.split(b"\0")) for r in metadata) != sorted(
        sorted(r.split(b"\0")) for r in walked):
    sys.exit("the metadata's reports are not the walk's")
if metadata == walked:
    sys.exit("the reports came in the walk's order: the metadata did not answer")
print("%d reports, %d names: the metadata's are the walk's" % (
    len(metadata), sum(r.count(b"\0") + 1 for r in metadata)))
EOF
}

# The median of each command of one hyperfine export, and its ratio to each command named.
ratios() {
  python3 - "$@" <<'EOF'
import json, sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
against = [a for a in sys.argv[2:] if a in runs]
print(f"{'command':<16}{'median':>12}" + "".join(f"{'to ' + a:>16}" for a in against))
for name, median in runs.items():
    print(f"{name:<16}{median * 1000:>10.1f}ms" +
          "".join(f"{median / runs[a]:>16.3f}" for a in against))
EOF
}

drop_caches="sh -c 'sync; echo 3 > /proc/sys/vm/drop_caches'"
for fs in $filesystems; do
  root="$work/$fs"
  echo "== $fs: $files files"
  make_image "$fs" "$root"
  check "$root"
  # The peak resident size of each --all, warm.
  for who in metadata walk; do
    how=()
    [[ "$who" == walk ]] && how=("${nobody[@]}")
    /usr/bin/time -f %M -o "$work/peak" "${how[@]}" "$program" -nobanner --all "$root" >/dev/null
    echo "peak resident size, --all from the $who: $(($(cat "$work/peak") / 1024)) MiB"
  done
  one=$(cat "$work/one")
  commands=(
    -n metadata "$program -nobanner --all $root"
    -n walk "${nobody[*]} $program -nobanner --all $root"
    -n find "sh -c 'find $root -xdev -links +1 ! -type d -printf \"%i %p\\n\" | sort -n'"
  )
  if [[ "$fs" == ext4 ]]; then
    commands+=(-n one-file "$program -nobanner $one")
  fi
  for temperature in cold warm; do
    if [[ "$temperature" == cold ]]; then
      how=(--prepare "$drop_caches" --runs "$cold_runs")
    else
      how=(--warmup 1 --runs 5)
    fi
    hyperfine -N --output=null --style=none "${how[@]}" --export-json "$work/$fs-$temperature.json" \
      "${commands[@]}" >/dev/null
    echo "-- --all, $temperature"
    ratios "$work/$fs-$temperature.json" walk find one-file
  done
  hyperfine -N --output=null --style=none --warmup 1 --runs 5 --export-json "$work/$fs-lists.json" \
    -n one-file "$program -nobanner $one" \
    -n list-10 "$program -nobanner --files0-from=$work/list10" \
    -n "list-$list_files" "$program -nobanner --files0-from=$work/list$list_files" \
    -n all "$program -nobanner --all $root" >/dev/null
  echo "-- lists, warm"
  ratios "$work/$fs-lists.json" one-file all
  drop_image "$root"
done
