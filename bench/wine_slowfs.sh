#!/bin/bash
# Times the Windows build's walk under Wine on a drive mapped to a slow file system (the
# probes' slowfs.c, a FUSE pass-through that sleeps in every request as a network share would,
# SLOWFS_DELAY_US, default 1000) over the probes' mixed tree, beside `orderedprobe -t 64` run
# natively on the same mount, with dentries dropped before each run, and names the floor: the
# slowest one directory's open and listing through Wine on one thread, cold (bench/
# wine_bare_listing.cpp, cross-built here; the median of RUNS); then, where BASELINE names another
# build of the program, both builds side by side on a drive mapped to a tmpfs of the same tree,
# beside a bare one-pass NtQueryDirectoryFile listing of that drive. Prints each median with its
# ratios, from one hyperfine run each.
#
#   bench/wine_slowfs.sh [MARROWBY_EXE] [FILES] [RUNS]
#
# MARROWBY_EXE defaults to build/win64/marrowby.exe, FILES to 20000, RUNS to 3; SLOWFS=0 times
# the tmpfs drive alone. PROBES names the directory of gen_tree.py, orderedprobe.cpp and slowfs.c
# (default ../shared/probes beside the source tree). Needs root (the mounts live in a private
# mount namespace), hyperfine, g++, gcc, the mingw-w64 cross compiler (MINGW_CXX) and libfuse3
# (pkg-config fuse3). Every run walks the whole tree: the tree's third name of the target lies
# under a mount no walk enters.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/win64/marrowby.exe}")
files=${2:-20000}
runs=${3:-3}
probes=${PROBES:-$here/../../shared/probes}
compiler=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
slowfs_runs=${SLOWFS:-1}

if [[ -z "${MARROWBY_BENCH_NAMESPACE:-}" ]]; then
  [[ -f "$program" ]] || { echo "no program at $program" >&2; exit 2; }
  for tool in hyperfine g++ gcc pkg-config "$compiler"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
  done
  for file in gen_tree.py orderedprobe.cpp slowfs.c; do
    [[ -f "$probes/$file" ]] || { echo "no $file at $probes (PROBES)" >&2; exit 2; }
  done
  pkg-config --exists fuse3 || { echo "libfuse3 is missing (libfuse3-dev)" >&2; exit 2; }
  if [[ -n "${BASELINE:-}" ]]; then
    BASELINE=$(realpath "$BASELINE")
    export BASELINE
  fi
  export MARROWBY_BENCH_NAMESPACE=1 PROBES="$probes" SLOWFS="$slowfs_runs" MINGW_CXX="$compiler"
  exec unshare -m --propagation private "$0" "$program" "$files" "$runs"
fi

. "$here/../scripts/wine-env.sh"
. "$here/bench_prefix.sh"

work=$(mktemp -d /tmp/marrowby-wine-slowfs.XXXXXX)
backing="$work/backing"
slow="$work/slow"
letter=s
local_letter=t
drive="$WINEPREFIX/dosdevices/$letter:"
local_drive="$WINEPREFIX/dosdevices/$local_letter:"
fuse=""
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -f "$drive" "$local_drive"
  [[ -z "$fuse" ]] || umount "$fuse" 2>/dev/null || true
  umount -R "$backing" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

probe="$work/orderedprobe"
g++ -O2 -std=c++20 -pthread -o "$probe" "$probes/orderedprobe.cpp"
bare="$work/wine_bare_listing.exe"
"$compiler" -O2 -std=c++20 -municode -static -o "$bare" "$here/wine_bare_listing.cpp"
slowfs="$work/slowfs"
# shellcheck disable=SC2046  # pkg-config's flags are words
gcc -O2 -Wall -o "$slowfs" "$probes/slowfs.c" $(pkg-config fuse3 --cflags --libs)

# The mixed tree on a tmpfs (slowfs keeps the backing inode numbers: under the tmpfs's root, the
# mount over hidden would show the root's number), its third name hidden under a mount.
mkdir "$backing"
mount -t tmpfs -o nr_inodes=0 marrowby-bench "$backing"
mkdir "$backing/tree"
python3 "$probes/gen_tree.py" "$backing/tree" "$files" >/dev/null
mount -t tmpfs marrowby-bench-hidden "$backing/tree/hidden"
mkdir "$slow"
SLOWFS_SOURCE="$backing/tree" "$slowfs" "$slow" -o max_threads=256,max_idle_threads=256
fuse=$slow

rm -f "$drive" "$local_drive"
ln -s "$slow" "$drive"
ln -s "$backing/tree" "$local_drive"
"$WINESERVER" -p </dev/null >/dev/null 2>&1

# A run that misses the second name would time something else.
drives=("$local_letter")
[[ "$slowfs_runs" == 0 ]] || drives+=("$letter")
for at in "${drives[@]}"; do
  found=$("$WINE" "$program" -nobanner "$at:\\target" | tr '\r' '\n' | grep -c -x -F "$at:\\second" ||
    true)
  [[ "$found" == 1 ]] || { echo "the walk on $at: did not find $at:\\second" >&2; exit 1; }
done
inode=$(stat -c %i "$slow/target")

if [[ "$slowfs_runs" != 0 ]]; then
  results="$work/slow.json"
  echo
  echo "== slowfs (${SLOWFS_DELAY_US:-1000} us a request), mixed, $files files; $(nproc) CPUs"
  hyperfine --runs "$runs" --prepare 'echo 2 > /proc/sys/vm/drop_caches' --style basic \
    --export-json "$results" \
    -n marrowby-wine "'$WINE' '$program' -nobanner '$letter:\\target'" \
    -n orderedprobe-64 "'$probe' -t 64 -i $inode '$slow'" \
    -n orderedprobe-1 "'$probe' -t 1 -i $inode '$slow'" >/dev/null
  python3 "$here/against.py" "$results" orderedprobe-64 "to probe -t 64"
  # The floor: the slowest one directory's open and listing through Wine, one thread, cold.
  floors=()
  for ((run = 0; run < runs; ++run)); do
    echo 2 > /proc/sys/vm/drop_caches
    floors+=("$("$WINE" "$bare" slowest "$letter:" | tr -d '\r' | sed -n 2p)")
  done
  floor=$(printf '%s\n' "${floors[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  echo "floor (one directory through Wine, one thread, cold, median of $runs): ${floor%% *} ms," \
    "at ${floor#* }"
fi

if [[ -n "${BASELINE:-}" ]]; then
  results="$work/local.json"
  echo
  echo "== tmpfs drive, mixed, $files files: the program beside the baseline build"
  hyperfine --warmup 1 --runs "$runs" --style basic --export-json "$results" \
    -n marrowby-wine "'$WINE' '$program' -nobanner '$local_letter:\\target'" \
    -n baseline-wine "'$WINE' '$BASELINE' -nobanner '$local_letter:\\target'" \
    -n bare-listing "'$WINE' '$bare' nt1 '$local_letter:'" >/dev/null
  python3 "$here/against.py" "$results" baseline-wine "to baseline"
  python3 "$here/against.py" "$results" bare-listing "to one bare listing"
fi
