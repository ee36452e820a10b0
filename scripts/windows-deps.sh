#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build as static MinGW-w64 libraries from
# Debian's source packages (apt-get source) into a cache outside the source tree:
#   ${XDG_CACHE_HOME:-$HOME/.cache}/tidewell-launcher/windows-deps/<key>
# where the key follows the source versions Debian offers and this script itself, so the build is
# redone only when one of them changes; otherwise the script returns at once. The folder
# `current` beside the keyed ones points at the latest build; the toolchain file looks there.
#
# What ends up in the prefix: libcurl (Schannel TLS only, HTTP/HTTPS only), bzip2, liblzma (xz),
# zstd and brotli's decoder, each with its headers and a pkg-config file; MinGW's own zlib
# (libz-mingw-w64-dev) as a static library only; and host-include/, which reaches Debian's
# header-only Boost and nlohmann/json without the rest of /usr/include.
#
# Usage: scripts/windows-deps.sh     prints the prefix on its last line
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
triplet=x86_64-w64-mingw32
toolchain=$root/cmake/windows-mingw.cmake
packages=(curl bzip2 xz-utils libzstd brotli)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tidewell-launcher/windows-deps
jobs=$(nproc)

# The versions on offer, the compiler and this script (with the toolchain) make the key.
offer() {
    for package in "${packages[@]}"; do
        apt-cache showsrc --only-source "$package" 2>/dev/null | sed -n "s/^Version: /$package /p" | sort -u
    done
    "$triplet-gcc-posix" -dumpfullversion
    cat "$0" "$toolchain"
}
versions=$(offer)
if ! grep -q '^curl ' <<<"$versions"; then
    echo "windows-deps: apt-cache knows no source package of curl; run scripts/setup.sh (it adds the deb-src entries)" >&2
    exit 1
fi
key=$(sha256sum <<<"$versions" | cut -c1-16)
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
    [ "$(readlink "$cache/current" 2>/dev/null)" = "$key" ] || ln -sfn "$key" "$cache/current"
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then # built by another run while this one waited
    ln -sfn "$key" "$cache/current"
    echo "$prefix"
    exit 0
fi

echo "windows-deps: building the Windows libraries into $prefix" >&2
started=$(date +%s)
work=$(mktemp -d "$cache/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage/lib/pkgconfig" "$stage/include" "$stage/host-include" "$work/src"

# Fetches a source package with apt-get source. When the newest version cannot be fetched (a
# mirror without the security archive's sources, say), the release's own version is taken.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
fetch() {
    local package=$1 into=$work/src/$1
    mkdir -p "$into"
    if ! (cd "$into" && apt-get source -qq "$package") >"$work/fetch-$package.log" 2>&1; then
        find "$into" -mindepth 1 -delete
        (cd "$into" && apt-get source -qq "$package/$codename") >>"$work/fetch-$package.log" 2>&1 || {
            cat "$work/fetch-$package.log" >&2
            echo "windows-deps: could not fetch the source package $package" >&2
            exit 1
        }
    fi
    local dsc
    dsc=$(cd "$into" && ls ./*.dsc)
    dsc=${dsc#./"${package}"_}
    echo "$package ${dsc%.dsc}" >>"$stage/versions"
    find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

cmake_build() { # source folder, build folder, options...
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" -G Ninja --toolchain "$toolchain" \
        -DLAUNCHER_WINDOWS_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$build.log" 2>&1 || {
        tail -n 40 "$build.log" >&2
        exit 1
    }
}

write_pc() { # name, description, version, libs, cflags
    cat >"$stage/lib/pkgconfig/$1.pc" <<PC
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $2
Version: $3
Libs: -L\${libdir} $4
Cflags: -I\${includedir} $5
PC
}

# zlib: MinGW's package ships a DLL import library beside the static one; only the static one is
# offered here.
mingw=/usr/$triplet
cp "$mingw/lib/libz.a" "$stage/lib/"
cp "$mingw/include/zlib.h" "$mingw/include/zconf.h" "$stage/include/"
zlib_version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$mingw/include/zlib.h")
write_pc zlib "zlib compression library (static)" "$zlib_version" "-lz" ""

# Header-only libraries from the host's Debian packages, reached one folder at a time.
ln -s /usr/include/boost "$stage/host-include/boost"
ln -s /usr/include/nlohmann "$stage/host-include/nlohmann"

# bzip2: its own Makefile. bzlib.h exports the functions (not DLL pointers) unless BZ_IMPORT.
source_dir=$(fetch bzip2)
make -C "$source_dir" -j "$jobs" libbz2.a CC="$triplet-gcc-posix" AR="$triplet-ar" RANLIB="$triplet-ranlib" \
    CFLAGS="-O2 -D_FILE_OFFSET_BITS=64" >"$work/bzip2.log" 2>&1 || { tail -n 40 "$work/bzip2.log" >&2; exit 1; }
cp "$source_dir/libbz2.a" "$stage/lib/"
cp "$source_dir/bzlib.h" "$stage/include/"
write_pc bzip2 "bzip2 compression library (static)" "$(sed -n 's/^bzip2 //p' "$stage/versions")" "-lbz2" ""

# xz: liblzma with CMake; the static library needs LZMA_API_STATIC in its users.
source_dir=$(fetch xz-utils)
cmake_build "$source_dir" "$work/xz-build"
cmake --build "$work/xz-build" -j "$jobs" --target liblzma >>"$work/xz-build.log" 2>&1 ||
    { tail -n 40 "$work/xz-build.log" >&2; exit 1; }
cp "$work/xz-build/liblzma.a" "$stage/lib/"
cp -r "$source_dir/src/liblzma/api/lzma.h" "$source_dir/src/liblzma/api/lzma" "$stage/include/"
write_pc liblzma "LZMA compression library (static)" "$(sed -n 's/^xz-utils //p' "$stage/versions")" \
    "-llzma" "-DLZMA_API_STATIC"

# zstd: its CMake project; decoding needs no threads.
source_dir=$(fetch libzstd)
cmake_build "$source_dir/build/cmake" "$work/zstd-build" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
cmake --build "$work/zstd-build" -j "$jobs" >>"$work/zstd-build.log" 2>&1 &&
    cmake --install "$work/zstd-build" >>"$work/zstd-build.log" 2>&1 || { tail -n 40 "$work/zstd-build.log" >&2; exit 1; }
rm -rf "$stage/lib/cmake/zstd" "$stage/lib/pkgconfig/libzstd.pc"
write_pc libzstd "Zstandard compression library (static)" "$(sed -n 's/^libzstd //p' "$stage/versions")" "-lzstd" ""

# brotli: the decoder's static libraries from its CMake project.
source_dir=$(fetch brotli)
cmake_build "$source_dir" "$work/brotli-build" -DBROTLI_DISABLE_TESTS=ON
cmake --build "$work/brotli-build" -j "$jobs" --target brotlidec-static brotlicommon-static \
    >>"$work/brotli-build.log" 2>&1 || { tail -n 40 "$work/brotli-build.log" >&2; exit 1; }
cp "$work/brotli-build/libbrotlidec-static.a" "$stage/lib/libbrotlidec.a"
cp "$work/brotli-build/libbrotlicommon-static.a" "$stage/lib/libbrotlicommon.a"
mkdir -p "$stage/include/brotli"
cp "$source_dir"/c/include/brotli/{decode,port,types}.h "$stage/include/brotli/"
write_pc libbrotlidec "Brotli decoder library (static)" "$(sed -n 's/^brotli //p' "$stage/versions")" \
    "-lbrotlidec -lbrotlicommon" ""

# curl: HTTP and HTTPS only, Schannel as the one TLS backend, nothing optional. The launcher sends
# no Accept-Encoding, so no content decoders either.
source_dir=$(fetch curl)
cmake_build "$source_dir" "$work/curl-build" -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF -DBUILD_LIBCURL_DOCS=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF \
    -DCURL_USE_WOLFSSL=OFF -DCURL_USE_NSS=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_STATIC_CRT=OFF
cmake --build "$work/curl-build" -j "$jobs" >>"$work/curl-build.log" 2>&1 &&
    cmake --install "$work/curl-build" >>"$work/curl-build.log" 2>&1 || { tail -n 40 "$work/curl-build.log" >&2; exit 1; }
rm -rf "$stage/bin" "$stage/share" "$stage/lib/pkgconfig/libcurl.pc"
write_pc libcurl "libcurl (static, Schannel)" "$(sed -n 's/^curl //p' "$stage/versions")" \
    "-lcurl -lws2_32 -lcrypt32 -lbcrypt -lsecur32 -ladvapi32" "-DCURL_STATICLIB"

# Publish the finished prefix in one step.
rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
ln -sfn "$key" "$cache/current"
echo "windows-deps: built $(tr '\n' ' ' <"$prefix/versions")in $(($(date +%s) - started)) s" >&2
echo "$prefix"
