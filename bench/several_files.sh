#!/bin/bash
# Times several files and every linked file under a directory against one file's walk, on the
# mixed tree of the probes' gen_tree.py, and measures what the names held for --all cost.
#
#   bench/several_files.sh [MARROWBY] [FILES] [LINKED]
#
# MARROWBY defaults to build/native/marrowby, FILES to 1000000, LINKED to 100000. The tree is
# built on a tmpfs in a private mount namespace (so the walk's root is the tree); ten files of
# it get a second name under a mount no walk enters, so that every walk goes to its end, and
# LINKED others a second name in one directory that the walk lists first (tmpfs lists the
# newest first), so that --all holds all of them at once. In one hyperfine run (RUNS runs each,
# default 10, one warm-up): one file, ten files, and --all over the whole tree; the ratios are
# of the medians to one file's. Then the peak resident size (/usr/bin/time) of one file and of
# --all with the walk reading alone (the test build marrowby_threads beside MARROWBY, 0
# workers), MEMORY_RUNS times each (default 5), and the bytes --all takes for each name held,
# beyond the names' own bytes.
#
# Then one file and --all again on an overlay of the tree with an upper layer on another file
# system, where the listing's inode numbers cannot stand in for lstat, so that one file's walk
# examines every file as --all does.
#
# Needs root, hyperfine, python3, GNU time, and PROBES (default ../shared/probes beside the
# source tree) holding gen_tree.py.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
files=${2:-1000000}
linked=${3:-100000}
runs=${RUNS:-10}
memory_runs=${MEMORY_RUNS:-5}
probes=${PROBES:-$here/../../shared/probes}
threads_program="$(dirname "$program")/tests/marrowby_threads"

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  [[ -x "$threads_program" ]] || { echo "no test build at $threads_program" >&2; exit 2; }
  [[ -f "$probes/gen_tree.py" ]] || { echo "no gen_tree.py at $probes (PROBES)" >&2; exit 2; }
  for tool in hyperfine python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  export MARROWBY_BENCH_NAMESPACE=1 PROBES="$probes" RUNS="$runs" MEMORY_RUNS="$memory_runs"
  exec unshare -m --propagation private "$0" "$program" "$files" "$linked"
fi

work=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
cleanup() {
  umount -R "$work/tree" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
root="$work/tree"
mkdir "$root"
mount -t tmpfs marrowby-bench "$root"
python3 "$probes/gen_tree.py" "$root" "$files" >/dev/null
# Ten targets whose second names no walk reaches, and the linked files.
python3 - "$root" "$linked" > "$work/targets" <<'EOF'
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
mapfile -t targets < "$work/targets"
first_listed=$(python3 -c 'import os, sys; print(next(e.name for e in os.scandir(sys.argv[1]) if e.is_dir()))' "$root")
echo "mixed tree: $files files, ${#targets[@]} targets, $linked linked files (first listed: $first_listed)"
[[ "$first_listed" == zz-links ]] || echo "note: zz-links is not walked first here" >&2

quoted=$(printf ' %q' "${targets[@]}")
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n one-file "$program -nobanner ${targets[0]} > /dev/null" \
  -n ten-files "$program -nobanner$quoted > /dev/null" \
  -n all "$program -nobanner --all $root > /dev/null" >&2
python3 - "$work/times.json" <<'EOF'
import json, sys
runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
one = runs["one-file"]
print(f"{'command':<12}{'median':>12}{'to one file':>14}")
for name, median in runs.items():
    print(f"{name:<12}{median * 1000:>10.1f}ms{median / one:>14.2f}")
EOF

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
  -n one-file "$program -nobanner $overlay_target > /dev/null" \
  -n all "$program -nobanner --all $work/overlay > /dev/null" >&2
echo "on an overlay of two file systems (every file examined by both):"
python3 - "$work/overlay.json" <<'EOF2'
import json, sys
runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
one = runs["one-file"]
print(f"{'command':<12}{'median':>12}{'to one file':>14}")
for name, median in runs.items():
    print(f"{name:<12}{median * 1000:>10.1f}ms{median / one:>14.2f}")
EOF2
umount "$work/overlay/hidden" "$work/overlay" "$work/upper"

# Peak resident size, the walk reading alone so that no read-ahead window differs.
peak() {
  local best=""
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
name_bytes=$((linked * (${#root} + ${#suffix})))
python3 - "$one_kib" "$all_kib" "$linked" "$name_bytes" <<'EOF'
import sys
one, all_, held, name_bytes = (int(v) for v in sys.argv[1:])
extra = (all_ - one) * 1024
print(f"peak resident, median: one file {one} KiB, --all {all_} KiB")
print(f"names held at once: {held}, their bytes: {name_bytes}")
print(f"beyond the names' bytes: {(extra - name_bytes) / held:.1f} bytes a name")
EOF
