#!/bin/bash
# Runs clang-tidy with the checked-in checks over both platforms' sources: the native build's
# with its own flags, the Windows ones with the cross compiler's flags and headers.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/native/compile_commands.json ] || cmake --preset native >/dev/null
[ -f build/win64/compile_commands.json ] || cmake --preset win64 >/dev/null
jobs=$(nproc)

ls src/*.cpp src/links/*.cpp src/text/*.cpp src/walk/*.cpp src/posix/*.cpp src/posix/walk/*.cpp \
  src/posix/names/*.cpp tests/unit/*.cpp tests/support/*.cpp \
  tests/posix/*.cpp | xargs -P "$jobs" -n 1 clang-tidy -p build/native --quiet

# clang takes the cross compiler's C++ library and the mingw-w64 headers, in its order.
cross=$(sed -n 's/.*"command": "\([^ ]*g++[^ ]*\) .*/\1/p' build/win64/compile_commands.json | head -n 1)
extra=(--extra-arg=--target=x86_64-w64-mingw32)
while read -r dir; do
  case "$dir" in
    */include/c++* | */mingw32/include) extra+=("--extra-arg=-isystem$dir") ;;
  esac
done < <("$cross" -E -x c++ - -v </dev/null 2>&1 |
  sed -n '/#include <...> search starts here/,/End of search list/{s/^ //;p}' |
  xargs -n 1 realpath -m 2>/dev/null)
ls src/win32/*.cpp src/win32/walk/*.cpp tests/win32/*.cpp tests/e2e/*.cpp |
  xargs -P "$jobs" -n 1 clang-tidy -p build/win64 --quiet "${extra[@]}"
