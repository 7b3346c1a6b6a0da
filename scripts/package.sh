#!/bin/bash
# Builds the release packages from clean build trees: a .deb of the native build and a .zip of
# the Windows build, with SHA256SUMS beside them, in build/packages/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
trees=build/package
out=build/packages
rm -rf "$trees" "$out"
mkdir -p "$out"
jobs=$(nproc)
# The changelog's date follows the commit, so that a rebuild of it gives the same text.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --verify -q HEAD >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi

(
  # Debian's build flags with all its hardening, as its own packages are built.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
  export CXXFLAGS LDFLAGS
  cmake --preset native -B "$trees/native" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
  cmake --build "$trees/native" -j "$jobs"
  cd "$trees/native" && cpack -G DEB
)
cmake --preset win64 -B "$trees/win64" -DBUILD_TESTING=OFF
cmake --build "$trees/win64" -j "$jobs"
(cd "$trees/win64" && cpack -G ZIP)

version=$(sed -n 's/^project(Marrowby VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
deb=marrowby_${version}_$(dpkg --print-architecture).deb
zip=marrowby-${version}-win64.zip
cp "$trees/native/$deb" "$trees/win64/$zip" "$out/"
(cd "$out" && sha256sum "$deb" "$zip" >SHA256SUMS)
echo "packages in $out: $deb $zip SHA256SUMS"
