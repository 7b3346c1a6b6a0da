#!/bin/bash
# Times the Windows build's drive walk under Wine over one large tree, with hyperfine, and
# prints how many files the walk examines per second.
#
#   bench/wine_walk.sh [MARROWBY_EXE] [FILES] [RUNS]
#
# MARROWBY_EXE defaults to build/win64/marrowby.exe, FILES to 100000, RUNS to 5. The tree is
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

[[ -f "$program" ]] || { echo "no program at $program" >&2; exit 2; }
command -v hyperfine >/dev/null || { echo "hyperfine is missing" >&2; exit 2; }

export WINEPREFIX=${MARROWBY_BENCH_PREFIX:-/tmp/marrowby-bench-wine-prefix}
export WINEARCH=win64
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "making the Wine prefix $WINEPREFIX" >&2
  "$WINE" wineboot -i >/dev/null 2>&1
  "$WINESERVER" -w
fi

root=$(mktemp -d /tmp/marrowby-wine-bench.XXXXXX)
results=$(mktemp /tmp/marrowby-wine-bench-results.XXXXXX.json)
letter=w
drive="$WINEPREFIX/dosdevices/$letter:"
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -f "$drive" "$results"
  rm -rf "$root"
}
trap cleanup EXIT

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

# No stale drive of an earlier run's tree may stand in the way.
rm -f "$drive"
ln -s "$root" "$drive"
"$WINESERVER" -p </dev/null >/dev/null 2>&1

command="'$WINE' '$program' -nobanner '$letter:\\target'"
expected=$(printf '\r          \r%s:\\%s\r' "$letter" "$other")
# The match follows the progress text on the walk's last line.
last=$(eval "$command" | tail -n 1)
if [[ "$last" != *"$expected" ]]; then
  echo "the walk did not end at $letter:\\$other; its last line was: $(printf '%q' "$last")" >&2
  exit 1
fi
echo "tree: $examined files in 421 directories at $root, drive $letter:; other name $letter:\\$other"

hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$results" -n marrowby-walk \
  "$command"

python3 - "$results" "$examined" <<'EOF'
import json, sys

result = json.load(open(sys.argv[1]))["results"][0]
examined = int(sys.argv[2])
print()
print(f"files examined per run: {examined}")
print(f"mean {result['mean']:.3f} s, median {result['median']:.3f} s "
      f"(min {result['min']:.3f} s, max {result['max']:.3f} s)")
print(f"files examined per second: {examined / result['mean']:,.0f} (mean), "
      f"{examined / result['median']:,.0f} (median)")
EOF
