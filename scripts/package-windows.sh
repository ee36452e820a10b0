#!/usr/bin/env bash
# Builds the Windows release of the launcher (MinGW-w64, optimised, the MinGW runtime and every
# library linked in) and writes into OUT-FOLDER (made when missing; the current folder by default):
#   tidewell-launcher-<version>-win64.zip  tidewell-launcher.exe and the WebView2 loader it loads
#                                          from its own folder, nothing else;
#   tidewell-launcher-<version>-win64.msi  the same two files as a per-user installer with a
#                                          Start-menu shortcut (packaging/windows/tidewell-launcher.wxs).
# The version is the project's (the top CMakeLists.txt). Both packages are checked before they are
# written: exactly the two files, the launcher as built and the loader byte for byte the SDK's.
#   scripts/package-windows.sh [OUT-FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:-.}"
out=$(cd "${1:-.}" && pwd)
cd "$root"

scripts/setup.sh
scripts/windows-deps.sh >/dev/null
sdk_loader="$(scripts/webview2-sdk.sh)/x64/WebView2Loader.dll"

build=build/windows-release
cmake -S . -B "$build" -G Ninja --toolchain "$root/cmake/windows-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target tidewell-launcher-msi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name="tidewell-launcher-$version-win64"
# What the installer packs, gathered by the build: the stripped launcher and the loader.
files="$build/packaging/windows/tidewell-launcher-msi-files"
msi="$build/packaging/windows/$name.msi"

fail() {
    echo "package-windows: $*" >&2
    exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The loader a player gets must be the SDK's own file, not a build product or a stand-in.
cmp -s "$sdk_loader" "$files/WebView2Loader.dll" ||
    fail "the WebView2Loader.dll to pack differs from the SDK's $sdk_loader"

# Fixed times and no extra fields, so that the same build makes the same archive.
mkdir "$work/zip"
cp "$files/tidewell-launcher.exe" "$files/WebView2Loader.dll" "$work/zip/"
touch -d "@$(git log -1 --format=%ct 2>/dev/null || echo 0)" "$work/zip"/*
(cd "$work/zip" && zip -X -q "$work/$name.zip" tidewell-launcher.exe WebView2Loader.dll)

# Each package holds exactly the two files, with the bytes checked above.
check_contents() {
    local package=$1 folder=$2
    [ "$(cd "$folder" && find . -type f | sort | tr '\n' ' ')" = "./WebView2Loader.dll ./tidewell-launcher.exe " ] ||
        fail "$package holds other files than the launcher and its loader: $(cd "$folder" && find . -type f)"
    cmp -s "$folder/tidewell-launcher.exe" "$files/tidewell-launcher.exe" ||
        fail "the launcher in $package differs from the build's"
    cmp -s "$folder/WebView2Loader.dll" "$sdk_loader" || fail "the loader in $package differs from the SDK's"
}
unzip -q "$work/$name.zip" -d "$work/from-zip"
check_contents "$name.zip" "$work/from-zip"
# msiextract lays the files out under the installer's folders below %LocalAppData%.
msiextract -C "$work/from-msi" "$msi" >/dev/null
[ "$(cd "$work/from-msi" && find . -type f | wc -l)" -eq 2 ] || fail "$name.msi installs more than two files"
check_contents "$name.msi" "$work/from-msi/Programs/Tidewell Launcher"

cp "$work/$name.zip" "$msi" "$out/"
echo "$out/$name.zip"
echo "$out/$name.msi"
