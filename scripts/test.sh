#!/bin/bash
# Installs what is missing, builds the native, Windows, sanitized (address and undefined
# behaviour; threads), Release and clang (its thread-safety analysis) presets, runs every test
# layer, runs clang-tidy over both platforms' sources and tests the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in native win64 asan tsan release clang; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
done
status=0
ctest --preset native -j "$jobs" || status=1
ctest --preset win64 || status=1
ctest --preset asan -j "$jobs" || status=1
ctest --preset tsan -j "$jobs" || status=1
ctest --preset release -j "$jobs" || status=1
ctest --preset clang -j "$jobs" || status=1
scripts/tidy.sh || status=1
# Both packages from clean build trees, then what a user of each gets.
(cd tests/package && python3 -m unittest -v test_package) || status=1
exit $status
