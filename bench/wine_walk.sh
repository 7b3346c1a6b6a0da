#!/bin/bash
# Times the Windows build's drive walk under Wine over one large tree, with hyperfine, beside a
# bare two-pass listing of the same drive (bench/wine_bare_listing.cpp, built here with the
# cross compiler), and prints files examined per second for each and the walk's time over the
# bare listing's. Then times the walk and the bare listing of a chain of directories.
#
#   bench/wine_walk.sh [MARROWBY_EXE] [FILES] [RUNS]
#
# MARROWBY_EXE defaults to build/win64/marrowby.exe, FILES to 100000, RUNS to 5; the chain is
# CHAIN_DEPTH directories deep (default 1000), timed CHAIN_RUNS times (default 1). The tree is
# mapped to a drive of a private prefix (MARROWBY_BENCH_PREFIX, made on first use and kept, so
# later runs skip Wine's set-up); one wineserver stays up for the runs, so Wine's start-up
# is not what is timed. Wine has no name query, so the target's two names make the program
# walk the drive; the other name lies where the walk arrives last, so every run walks it all.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/win64/marrowby.exe}")
files=${2:-100000}
runs=${3:-5}
. "$here/../scripts/wine-env.sh"
chain_depth=${CHAIN_DEPTH:-1000}
chain_runs=${CHAIN_RUNS:-1}
compiler=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}

[[ -f "$program" ]] || { echo "no program at $program" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing" >&2; exit 2; }
command -v "$compiler" >/dev/null || { echo "$compiler is missing" >&2; exit 2; }

. "$here/bench_prefix.sh"

root=$(mktemp -d /tmp/marrowby-wine-bench.XXXXXX)
chain=$(mktemp -d /tmp/marrowby-wine-chain.XXXXXX)
work=$(mktemp -d /tmp/marrowby-wine-bench-work.XXXXXX)
letter=w
chain_letter=v
drive="$WINEPREFIX/dosdevices/$letter:"
chain_drive="$WINEPREFIX/dosdevices/$chain_letter:"
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -f "$drive" "$chain_drive"
  # Deeper than rm's default recursion is no trouble for find.
  find "$chain" -depth -delete 2>/dev/null || true
  rm -rf "$root" "$work"
}
trap cleanup EXIT

bare="$work/wine_bare_listing.exe"
"$compiler" -O2 -std=c++20 -municode -static -o "$bare" "$here/wine_bare_listing.cpp"

# 20 top directories of 20 subdirectories each; the files are spread over all 420 of them.
# Wine lists a directory sorted by name, and the walk takes a directory's files before its
# subdirectories, so the last file of the last subdirectory of the last top directory is the
# last file it reaches.
other=$(PYTHONPATH="$here" python3 - "$root" "$files" <<'EOF'
import os, sys

from make_tree import make_tree

root, total = sys.argv[1], int(sys.argv[2])
make_tree(root, total)

target = os.path.join(root, "target")
with open(target, "w") as f:
    f.write("x")
os.link(target, os.path.join(root, "d19", "sub19", "zz-other-name"))
print("d19\\sub19\\zz-other-name")
EOF
)
# Non-directory entries: the files, the target and its other name.
examined=$((files + 2))

# A chain of directories, the target at its top and the other name at its bottom.
chain_other=$(python3 - "$chain" "$chain_depth" <<'EOF'
import os, sys

top, depth = sys.argv[1], int(sys.argv[2])
with open(os.path.join(top, "target"), "w") as f:
    f.write("x")
path = top
for _ in range(depth):
    path = os.path.join(path, "d")
    os.mkdir(path)
os.link(os.path.join(top, "target"), os.path.join(path, "x"))
print("d\\" * depth + "x")
EOF
)

# No stale drive of an earlier run's tree may stand in the way.
rm -f "$drive" "$chain_drive"
ln -s "$root" "$drive"
ln -s "$chain" "$chain_drive"
"$WINESERVER" -p </dev/null >/dev/null 2>&1

command="'$WINE' '$program' -nobanner '$letter:\\target'"
expected=$(printf '\r          \r%s:\\%s\r' "$letter" "$other")
# The match follows the progress text on the walk's last line.
last=$(eval "$command" | tail -n 1)
if [[ "$last" != *"$expected" ]]; then
  echo "the walk did not end at $letter:\\$other; its last line was: $(printf '%q' "$last")" >&2
  exit 1
fi
bare_nt="'$WINE' '$bare' nt $letter:"
bare_find="'$WINE' '$bare' find $letter:"
for listing in "$bare_nt" "$bare_find"; do
  listed=$(eval "$listing" | tr -d '\r')
  if [[ "$listed" != "$examined" ]]; then
    echo "the bare listing saw $listed files, not $examined: $listing" >&2
    exit 1
  fi
done
chain_command="'$WINE' '$program' -nobanner '$chain_letter:\\target'"
last=$(eval "$chain_command" | tail -n 1)
if [[ "$last" != *"$chain_letter:\\$chain_other"$'\r' ]]; then
  echo "the walk of the chain did not end at its bottom: $(printf '%q' "${last: -60}")" >&2
  exit 1
fi
echo "tree: $examined files in 421 directories at $root, drive $letter:; other name $letter:\\$other"
echo "chain: $chain_depth directories at $chain, drive $chain_letter:"

hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$work/tree.json" \
  -n walk "$command" -n bare-nt "$bare_nt" -n bare-find "$bare_find"
hyperfine --runs "$chain_runs" --style basic --export-json "$work/chain.json" \
  -n walk-chain "$chain_command" -n bare-nt-chain "'$WINE' '$bare' nt $chain_letter:"

python3 - "$work/tree.json" "$examined" "$work/chain.json" "$chain_depth" <<'EOF'
import json, sys

tree = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
examined = int(sys.argv[2])
chain = {r["command"]: r for r in json.load(open(sys.argv[3]))["results"]}
print()
print(f"files examined per run: {examined}")
for name, result in tree.items():
    print(f"{name}: median {result['median']:.3f} s (min {result['min']:.3f} s, "
          f"max {result['max']:.3f} s), {examined / result['median']:,.0f} files/s")
for name in ("bare-nt", "bare-find"):
    ratio = tree["walk"]["median"] / tree[name]["median"]
    print(f"walk / {name} (median times): {ratio:.2f}")
for name, result in chain.items():
    print(f"{name}, {sys.argv[4]} levels: median {result['median']:.2f} s")
EOF
