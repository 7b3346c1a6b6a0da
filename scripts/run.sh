#!/bin/bash
# Reports on one file: the native build by default, or with --windows the Windows build under
# Wine. Builds first when needed; any other arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--windows" ]; then
  shift
  if [ ! -x "$root/build/win64/marrowby.exe" ]; then
    "$root/scripts/setup.sh"
    (cd "$root" && cmake --preset win64 >/dev/null && cmake --build --preset win64 >/dev/null)
  fi
  . "$root/scripts/wine-env.sh"
  exec "$WINE" "$root/build/win64/marrowby.exe" "$@"
fi
if [ ! -x "$root/build/native/marrowby" ]; then
  "$root/scripts/setup.sh"
  (cd "$root" && cmake --preset native >/dev/null && cmake --build --preset native >/dev/null)
fi
exec "$root/build/native/marrowby" "$@"
