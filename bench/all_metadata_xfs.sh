#!/bin/bash
# Times --all from XFS's metadata (bulkstat and parent pointers, as root) against the walk's
# --all (as nobody, who may not ask them) and against find -xdev -links +1 -printf grouped with
# sort, cold and warm, on a disk-backed image of the mixed tree. Prints medians and ratios.
#
#   bench/all_metadata_xfs.sh [MARROWBY] [FILES] [GROUPS]
#
# MARROWBY defaults to build/native/marrowby, FILES to 1000000 (the probes' gen_tree.py, PROBES,
# default ../shared/probes beside the source tree) and GROUPS to 100000 files given one to three
# other names each, in directories drawn at random. The image is the shared fixture (an empty XFS
# made with parent pointers, XFS_FIXTURE) grown to IMAGE_SIZE (default 4G) under BENCH_DISK
# (default /var/tmp), read by its loop device with direct I/O: one page cache, the device's.
# Cold runs drop the page cache before each of RUNS (default 5).
#
# Needs root, hyperfine, setpriv, xz, xfs_growfs and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
files=${2:-1000000}
groups=${3:-100000}
disk=${BENCH_DISK:-/var/tmp}
probes=${PROBES:-$here/../../shared/probes}
fixture=${XFS_FIXTURE:-$here/../../shared/fixtures/xfs-parent-300M.img.xz}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  for tool in hyperfine setpriv xz xfs_growfs python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  [[ -f "$probes/gen_tree.py" ]] || { echo "no probes at $probes (PROBES)" >&2; exit 2; }
  [[ -f "$fixture" ]] || { echo "no fixture at $fixture (XFS_FIXTURE)" >&2; exit 2; }
  export MARROWBY_BENCH_NAMESPACE=1 PROBES="$probes" XFS_FIXTURE="$fixture"
  exec unshare -m --propagation private "$0" "$program" "$files" "$groups"
fi

work=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
image=$(mktemp "$disk/marrowby-bench-xfs.XXXXXX")
device=""
cleanup() {
  umount "$work/xfs" 2>/dev/null || true
  [[ -z "$device" ]] || losetup -d "$device" 2>/dev/null || true
  umount "$work" 2>/dev/null || true
  rm -rf "$work" "$image"
}
trap cleanup EXIT
mount -t tmpfs -o mode=755 marrowby-bench "$work"
# A copy that nobody may run, wherever the build lies.
cp "$program" "$work/marrowby"
program="$work/marrowby"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

xz -dc "$fixture" >"$image"
truncate -s "${IMAGE_SIZE:-4G}" "$image"
device=$(losetup -f --show --direct-io=on "$image")
mkdir "$work/xfs"
mount "$device" "$work/xfs"
xfs_growfs "$work/xfs" >/dev/null
root="$work/xfs/tree"
mkdir "$root"
python3 "$probes/gen_tree.py" "$root" "$files" >/dev/null
python3 - "$root" "$groups" <<'PY'
import os, random, sys

root, groups = sys.argv[1], int(sys.argv[2])
made = []
for directory, _, names in os.walk(root):
    made.extend(os.path.join(directory, name) for name in names)
made.sort()
directories = sorted({os.path.dirname(path) for path in made})
chance = random.Random(35)
for group, path in enumerate(chance.sample(made, groups)):
    for other in range(chance.randrange(1, 4)):
        os.link(path, os.path.join(chance.choice(directories), "link-%06d-%d" % (group, other)))
PY
sync

# The same reports either way, before anything is timed.
"$program" -nobanner -0 --all "$root" | tr '\0' '\n' | sort >"$work/metadata.txt"
"${nobody[@]}" "$program" -nobanner -0 --all "$root" | tr '\0' '\n' | sort >"$work/walk.txt"
cmp -s "$work/metadata.txt" "$work/walk.txt" || { echo "the reports differ" >&2; exit 1; }
reports=$("$program" -nobanner --all "$root" | grep -c '^Linking')

commands=(-n metadata "'$program' -nobanner --all '$root'"
  -n walk "${nobody[*]} '$program' -nobanner --all '$root'"
  -n find-sort "find '$root' -xdev -type f -links +1 -printf '%i %p\n' | sort -n")
entries=$(find "$root" -xdev | wc -l)
echo "== cold, XFS image on disk, mixed, $entries entries, $reports linked files; $(nproc) CPUs"
hyperfine --style basic --runs "${RUNS:-5}" --export-json "$work/cold.json" \
  --prepare 'sync; echo 3 > /proc/sys/vm/drop_caches' "${commands[@]}" >/dev/null
python3 "$here/against.py" "$work/cold.json" walk
echo
echo "== warm, the same image"
hyperfine --style basic --warmup 2 --runs "${RUNS:-5}" --export-json "$work/warm.json" \
  "${commands[@]}" >/dev/null
python3 "$here/against.py" "$work/warm.json" walk
