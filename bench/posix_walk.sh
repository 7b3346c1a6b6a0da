#!/bin/bash
# Times the native build's walk against find on one large tmpfs tree, in one hyperfine run.
#
#   bench/posix_walk.sh [MARROWBY] [FILES]
#
# MARROWBY defaults to build/native/marrowby, FILES to 200000. Needs root (the tree is a tmpfs
# in a private mount namespace, so the walk's root is the tree and nothing else), hyperfine and
# python3. The target's two names lie in the directory the walk reaches last, so every run
# walks the whole tree.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/native/marrowby}")
files=${2:-200000}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -x "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  command -v hyperfine >/dev/null || { echo "hyperfine is missing" >&2; exit 2; }
  export MARROWBY_BENCH_NAMESPACE=1
  exec unshare -m --propagation private "$0" "$program" "$files"
fi

root=$(mktemp -d /tmp/marrowby-bench.XXXXXX)
results=$(mktemp /tmp/marrowby-bench-results.XXXXXX.json)
trap 'umount "$root" 2>/dev/null; rmdir "$root"; rm -f "$results"' EXIT
mount -t tmpfs -o nr_inodes=0 marrowby-bench "$root"

# 20 top directories of 20 subdirectories each; the files are spread over all 420 directories.
target=$(PYTHONPATH="$here" python3 - "$root" "$files" <<'EOF'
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
)
inode=$(stat -c %i "$target")

echo "tree: $files files in 420 directories on tmpfs at $root; target $target"
# A run that misses the other name would time something else.
other="${target%/*}/other-name"
found=$("$program" -nobanner "$target" | tr '\r' '\n' | grep -c -x -F "$other" || true)
[[ "$found" == 1 ]] || { echo "the program did not find $other" >&2; exit 1; }

hyperfine --warmup 3 --min-runs 15 --style basic --export-json "$results" \
  -n marrowby "'$program' -nobanner '$target'" \
  -n find-samefile "find '$root' -xdev -samefile '$target'" \
  -n find-inum "find '$root' -xdev -inum $inode" \
  -n find-enumerate "find '$root' -xdev -printf ''"

python3 - "$results" <<'EOF'
import json, sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
base = runs["marrowby"]
print()
print(f"{'command':<16}{'median':>12}{'ratio to marrowby':>20}")
for name, median in runs.items():
    print(f"{name:<16}{median * 1000:>10.1f}ms{median / base:>20.2f}")
EOF
