#!/bin/bash
# Runs clang-tidy with the checked-in checks over the native build's sources.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/native/compile_commands.json ] || cmake --preset native >/dev/null
ls src/*.cpp src/links/*.cpp src/text/*.cpp src/posix/*.cpp tests/unit/*.cpp tests/support/*.cpp \
  tests/posix/*.cpp | xargs -P "$(nproc)" -n 1 clang-tidy -p build/native --quiet
