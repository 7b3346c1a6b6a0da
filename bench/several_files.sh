#!/bin/bash
# Times one file's walk against an ordered read-ahead probe, and every linked file under a
# directory (--all) against a parallel statx of every file, on the mixed tree of the probes'
# gen_tree.py at each size given; then several files, an overlay, and what the names held for
# --all cost, on the largest tree.
#
#   bench/several_files.sh [MARROWBY] [SIZES] [LINKED]
#
# MARROWBY defaults to build/native/marrowby, SIZES (file counts, comma-separated, smallest
# first) to 100000,1000000,3000000, LINKED to 100000 (at most a tenth of a tree's files). Each
# tree is built on a tmpfs in a private mount namespace (so the walk's root is the tree); ten
# files of it get a second name under a mount no walk enters, so that every walk goes to its
# end, and LINKED others a second name in one directory that the walk lists first (tmpfs lists
# the newest first), so that --all holds all of them at once.
#
# At each size, in one hyperfine run (RUNS runs each, default 10, one warm-up): one file;
# `orderedprobe -t CPUS-1`, the walk's own order read ahead without the program's window (the
# floor of one file's walk); ten files; --all over the whole tree; and `statprobe -m steal -t
# CPUS -s`, a statx of every entry that is no directory by CPUS threads (the floor of --all,
# which must learn every link count). Printed: each median, its ratio to one file's, and one
# file's to the ordered probe's and --all's to the statx probe's. CPUS defaults to every CPU the
# process may use; fewer pins every command to the first CPUS of them.
#
# On the largest tree, then: one file and --all again on an overlay of the tree with an upper
# layer on another file system, where the listing's inode numbers cannot stand in for lstat, so
# that one file's walk examines every file as --all does; and the peak resident size
# (/usr/bin/time) of one file and of --all with the walk reading alone (the test build
# marrowby_threads beside MARROWBY, 0 workers), MEMORY_RUNS times each (default 5), with the
# bytes --all takes for each name held beyond the names' own bytes.
#
# Needs root, hyperfine, python3, GNU time, taskset, g++, and PROBES (default ../shared/probes
# beside the source tree) holding gen_tree.py, orderedprobe.cpp and statprobe.cpp.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
sizes=${2:-100000,1000000,3000000}
linked=${3:-100000}
runs=${RUNS:-10}
memory_runs=${MEMORY_RUNS:-5}
probes=${PROBES:-$here/../../shared/probes}
threads_program="$(dirname "$program")/tests/marrowby_threads"

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  [[ -x "$threads_program" ]] || { echo "no test build at $threads_program" >&2; exit 2; }
  for probe in gen_tree.py orderedprobe.cpp statprobe.cpp; do
    [[ -f "$probes/$probe" ]] || { echo "no $probe at $probes (PROBES)" >&2; exit 2; }
  done
  [[ "$sizes" =~ ^[1-9][0-9]*(,[1-9][0-9]*)*$ ]] ||
    { echo "SIZES: file counts, comma-separated" >&2; exit 2; }
  for tool in hyperfine python3 /usr/bin/time taskset g++; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  export MARROWBY_BENCH_NAMESPACE=1 PROBES="$probes" RUNS="$runs" MEMORY_RUNS="$memory_runs"
  exec unshare -m --propagation private "$0" "$program" "$sizes" "$linked"
fi

work=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
cleanup() {
  umount -R "$work/tree" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
root="$work/tree"
mkdir "$root"
g++ -O2 -std=c++20 -pthread -o "$work/orderedprobe" "$probes/orderedprobe.cpp"
g++ -O2 -std=c++20 -pthread -o "$work/statprobe" "$probes/statprobe.cpp"

# Every command runs on the same CPUs: all the process may use, or the first CPUS of them.
read -r allowed chosen < <(python3 -c '
import os, sys
cpus = sorted(os.sched_getaffinity(0))
want = int(sys.argv[1] or len(cpus))
print(len(cpus), ",".join(map(str, cpus[:want])) if 0 < want <= len(cpus) else "-")
' "${CPUS:-}")
[[ "$chosen" != - ]] || { echo "CPUS: 1 to $allowed" >&2; exit 2; }
cpus=${CPUS:-$allowed}
pin=""
[[ "$cpus" == "$allowed" ]] || pin="taskset -c $chosen "
readers=$((cpus > 1 ? cpus - 1 : 1))

# A mixed tree of the given size at $root, with ten targets whose second names no walk reaches
# (their paths in $work/targets) and the given number of linked files.
make_tree() {
  # As many inodes as memory holds: the default (half the pages) falls short of 3M files.
  mount -t tmpfs -o nr_inodes=0 marrowby-bench "$root"
  python3 "$probes/gen_tree.py" "$root" "$1" >/dev/null
  python3 - "$root" "$2" > "$work/targets" <<'EOF'
import os, random, sys

root, linked = sys.argv[1], int(sys.argv[2])
rng = random.Random(28)
every = []
for directory, _, names in os.walk(root):
    if directory != root and not directory.startswith(root + "/hidden"):
        every += [os.path.join(directory, n) for n in names]
chosen = rng.sample(every, 10 + linked)
for n, path in enumerate(chosen[:10]):
    os.link(path, "%s/hidden/t%02d" % (root, n))
    print(path)
os.mkdir(root + "/zz-links")
for n, path in enumerate(chosen[10:]):
    os.link(path, "%s/zz-links/l%07d" % (root, n))
EOF
  mount -t tmpfs marrowby-bench-hidden "$root/hidden"
}

IFS=, read -ra counts <<<"$sizes"
for n in "${!counts[@]}"; do
  files=${counts[$n]}
  held=$((linked < files / 10 ? linked : files / 10))
  make_tree "$files" "$held"
  mapfile -t targets < "$work/targets"
  first_listed=$(python3 -c 'import os, sys; print(next(e.name for e in os.scandir(sys.argv[1]) if e.is_dir()))' "$root")
  echo
  echo "== mixed tree: $files files, ${#targets[@]} targets, $held linked files" \
    "(first listed: $first_listed); $cpus CPUs"
  [[ "$first_listed" == zz-links ]] || echo "note: zz-links is not walked first here" >&2
  inode=$(stat -c %i "${targets[0]}")
  quoted=$(printf ' %q' "${targets[@]}")
  hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
    -n one-file "$pin$program -nobanner ${targets[0]} > /dev/null" \
    -n "orderedprobe-t$readers" "$pin$work/orderedprobe -t $readers -i $inode $root > /dev/null" \
    -n ten-files "$pin$program -nobanner$quoted > /dev/null" \
    -n all "$pin$program -nobanner --all $root > /dev/null" \
    -n "statprobe-t$cpus" "$pin$work/statprobe -m steal -t $cpus -s $root > /dev/null" >&2
  python3 - "$work/times.json" <<'EOF'
import json, sys
runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
one = runs["one-file"]
floors = {"one-file": next(n for n in runs if n.startswith("orderedprobe")),
          "all": next(n for n in runs if n.startswith("statprobe"))}
print(f"{'command':<16}{'median':>12}{'to one file':>14}{'to its probe':>14}")
for name, median in runs.items():
    against = f"{median / runs[floors[name]]:>14.2f}" if name in floors else ""
    print(f"{name:<16}{median * 1000:>10.1f}ms{median / one:>14.2f}{against}")
EOF
  # The largest tree stays for what follows.
  [[ $n -eq $((${#counts[@]} - 1)) ]] || umount -R "$root"
done

# The same on an overlay of two file systems, whose listed numbers cannot stand in for lstat: one
# file's walk then examines every file too, as --all always does.
mkdir "$work/upper"
mount -t tmpfs marrowby-bench-upper "$work/upper"
mkdir "$work/upper/u" "$work/upper/w" "$work/overlay"
mount -t overlay marrowby-bench-overlay \
  -o "lowerdir=$root,upperdir=$work/upper/u,workdir=$work/upper/w" "$work/overlay"
mount -t tmpfs marrowby-bench-hidden "$work/overlay/hidden"
overlay_target="$work/overlay${targets[0]#"$root"}"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/overlay.json" \
  -n one-file "$pin$program -nobanner $overlay_target > /dev/null" \
  -n all "$pin$program -nobanner --all $work/overlay > /dev/null" >&2
echo
echo "== an overlay of the $files-file tree and another file system (every file examined by both)"
python3 "$here/against.py" "$work/overlay.json" one-file "to one file" ms
umount "$work/overlay/hidden" "$work/overlay" "$work/upper"

# Peak resident size, the walk reading alone so that no read-ahead window differs.
peak() {
  for _ in $(seq "$memory_runs"); do
    local kib
    kib=$( { MARROWBY_TEST_WALK_THREADS=0 /usr/bin/time -f %M "$threads_program" -nobanner "$@" \
             > /dev/null; } 2>&1 | tail -1)
    echo "$kib"
  done | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'
}
one_kib=$(peak "${targets[0]}")
all_kib=$(peak --all "$root")
suffix="/zz-links/l0000000"
name_bytes=$((held * (${#root} + ${#suffix})))
echo
echo "== memory on the $files-file tree, the walk reading alone"
python3 - "$one_kib" "$all_kib" "$held" "$name_bytes" <<'EOF'
import sys
one, all_, held, name_bytes = (int(v) for v in sys.argv[1:])
extra = (all_ - one) * 1024
print(f"peak resident, median: one file {one} KiB, --all {all_} KiB")
print(f"names held at once: {held}, their bytes: {name_bytes}")
print(f"beyond the names' bytes: {(extra - name_bytes) / held:.1f} bytes a name")
EOF
