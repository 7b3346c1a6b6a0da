#!/bin/bash
# Peak memory of the walk alone against workers reading ahead, on a tmpfs tree of large
# directories, printed side by side with the difference.
#
#   bench/posix_walk_memory.sh [MARROWBY_THREADS] [DIRS]
#
# MARROWBY_THREADS defaults to build/native/tests/marrowby_threads (the test build, whose worker
# count MARROWBY_TEST_WALK_THREADS fixes), DIRS to 32: directories of 13,600 names of 240 bytes
# each, some 3.6 MB of listing apiece (small enough for a worker to keep), all names of one file.
# WORKERS (default "0 8 64") are the counts measured, RUNS (default 5) the runs of each; the
# peak is the maximum resident size (/usr/bin/time -f %M), of which the median and the largest
# are printed. Every run walks the whole tree: the target's other name lies under a mount no
# walk enters. Needs root (the tree is a mount in a private mount namespace), /usr/bin/time and
# python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/tests/marrowby_threads}")
dirs=${2:-32}
read -r -a workers <<<"${WORKERS:-0 8 64}"
runs=${RUNS:-5}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  for tool in /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  export MARROWBY_BENCH_NAMESPACE=1
  exec unshare -m --propagation private "$0" "$program" "$dirs"
fi

work=$(mktemp -d /tmp/marrowby-bench-memory.XXXXXX)
cleanup() {
  umount -R "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs -o nr_inodes=0 marrowby-bench "$work"

# Builds the tree and prints the bytes of getdents64 records a directory lists.
listing=$(python3 - "$work" "$dirs" <<'EOF'
import os, sys

root, dirs = sys.argv[1], int(sys.argv[2])
open(root + "/target", "w").close()
open(root + "/bulk", "w").close()
for d in range(dirs):
    path = "%s/big/d%03d" % (root, d)
    os.makedirs(path)
    directory = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    for n in range(13600):
        os.link(root + "/bulk", "n" * 234 + "-%05d" % n, dst_dir_fd=directory)
    os.close(directory)
os.mkdir(root + "/out")
os.link(root + "/target", root + "/out/hidden")
print(sum((19 + len(name) + 1 + 7) // 8 * 8 for name in os.listdir(path)))
EOF
)
mount -t tmpfs marrowby-bench-hidden "$work/out"

echo "== $dirs directories of 13600 names ($listing bytes of listing each), $(nproc) CPUs;" \
  "peak resident size of $runs runs"
printf '%-8s%14s%14s%18s%10s\n' workers median max "to the walk alone" ratio
alone=""
for count in "${workers[@]}"; do
  peaks=()
  for ((run = 0; run < runs; ++run)); do
    # A run that stops short (killed, or the name found) would measure something else.
    out=$(MARROWBY_TEST_WALK_THREADS=$count /usr/bin/time -f %M -o "$work/peak" \
      "$program" -nobanner "$work/target") || { echo "$count workers: exit $?" >&2; exit 1; }
    [[ "$out" == *"Unable to locate remaining links."* ]] ||
      { echo "$count workers: the walk did not go to its end" >&2; exit 1; }
    peaks+=("$(cat "$work/peak")")
  done
  read -r median largest < <(printf '%s\n' "${peaks[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)], v[NR] }')
  [[ -n "$alone" ]] || alone=$median
  python3 - "$count" "$median" "$largest" "$alone" <<'EOF'
import sys

count, median, largest, alone = sys.argv[1], *map(int, sys.argv[2:])
print(f"{count:<8}{median / 1024:>11.1f}MiB{largest / 1024:>11.1f}MiB"
      f"{(median - alone) / 1024:>+15.1f}MiB{median / alone:>9.2f}x")
EOF
done
