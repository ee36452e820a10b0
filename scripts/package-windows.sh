#!/usr/bin/env bash
# Builds the Windows release of the launcher (MinGW-w64, optimised, the MinGW runtime and every
# library linked in) and writes tidewell-launcher-<version>-win64.zip into the current folder:
# tidewell-launcher.exe and the WebView2 loader it loads from its own folder, nothing else.
#   scripts/package-windows.sh [OUT-FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-.}" && pwd)
cd "$root"

scripts/setup.sh
scripts/windows-deps.sh >/dev/null

build=build/windows-release
cmake -S . -B "$build" -G Ninja --toolchain "$root/cmake/windows-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target tidewell-launcher

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
package="tidewell-launcher-$version-win64.zip"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
x86_64-w64-mingw32-strip -o "$stage/tidewell-launcher.exe" "$build/shell/tidewell-launcher.exe"
cp "$build/shell/WebView2Loader.dll" "$stage/"
rm -f "$out/$package"
# Fixed times and no extra fields, so that the same build makes the same archive.
touch -d "@$(git log -1 --format=%ct 2>/dev/null || echo 0)" "$stage"/*
(cd "$stage" && zip -X -q "$out/$package" tidewell-launcher.exe WebView2Loader.dll)
echo "$out/$package"
