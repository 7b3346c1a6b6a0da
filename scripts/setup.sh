#!/bin/bash
# Installs what building and testing need, when run as root on Debian and something is missing.
set -euo pipefail
packages=(cmake ninja-build g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine wine64 libgtest-dev googletest python3 util-linux hyperfine findutils
          dpkg-dev file lintian man-db groff-base btrfs-progs fd-find clang-tidy clang time
          libfuse3-dev fuse3 pkg-config
          ntfs-3g ntfs-3g-dev attr
          libext2fs-dev e2fsprogs
          xfsprogs xz-utils)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
