#!/usr/bin/env bash
# Installs what building, running and testing the launcher needs on Debian 12, and nothing
# when it is all there already. Safe to run again and again.
#   scripts/setup.sh            what the build, the tests, run.sh, the benchmarks and the
#                               Windows package need
#   scripts/setup.sh fuzz       that, and clang with its sanitizer and libFuzzer runtimes
#                               (scripts/fuzz-unpack.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    # toolchain
    g++ cmake ninja-build pkg-config clang-format python3
    # libraries
    libgtk-3-dev libwebkit2gtk-4.1-dev libboost1.81-dev libcurl4-openssl-dev
    libbrotli-dev libsodium-dev libsecret-1-dev libzstd-dev liblzma-dev libbz2-dev zlib1g-dev libisal-dev
    nlohmann-json3-dev libgtest-dev libgmock-dev
    # data: the Unicode Character Database, for the letters and digits of event names
    unicode-data
    # tests: a display, a session bus with a keyring, window driving and screenshots, peer archivers
    xvfb xauth xdotool imagemagick dbus dbus-x11 gnome-keyring at-spi2-core
    zip unzip 7zip libarchive-tools xz-utils zstd curl time procps
    # the end-to-end walk: reading the page over AT-SPI, and holding one file access (strace);
    # the window benchmark: a network namespace of its own (ip, beside util-linux's unshare)
    python3-gi gir1.2-atspi-2.0 strace iproute2
    # the page
    nodejs npm
    # the Windows build: MinGW-w64 (posix threads), Wine to run its tests, MinGW zlib, and what
    # scripts/windows-deps.sh needs to fetch and build Debian's sources of the other libraries
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
    wine64 libz-mingw-w64-dev dpkg-dev
    # the Windows installer: wixl builds the MSI from its WiX source, msitools reads it back in the tests
    wixl msitools
)
for group in "$@"; do
    case "$group" in
        # libFuzzer and the sanitizers' runtimes for clang 14 (Debian's clang package is clang 14)
        fuzz) packages+=(clang libclang-rt-14-dev) ;;
        *)
            echo "setup: unknown group $group (known: fuzz)" >&2
            exit 2
            ;;
    esac
done

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The Windows libraries are built from Debian's source packages (scripts/windows-deps.sh), which
# apt-get source fetches from the deb-src entries. They mirror the binary entries of debian.sources.
deb_src_list=/etc/apt/sources.list.d/debian-src.sources
deb_src_added=no
if [ ! -f "$deb_src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ] &&
    ! grep -Eqs '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/*; then
    echo "setup: adding Debian's source package entries ($deb_src_list)"
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$deb_src_list" >/dev/null
    deb_src_added=yes
fi

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$package")
done
# The machine may bring its own Node.js; Debian's is only needed when there is none.
if command -v node >/dev/null && command -v npm >/dev/null; then
    kept=()
    for package in "${missing[@]}"; do
        case "$package" in nodejs | npm) ;; *) kept+=("$package") ;; esac
    done
    missing=("${kept[@]}")
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$deb_src_added" = yes ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, from its lock file; again only when the lock file changed.
if [ -f ui/package-lock.json ]; then
    stamp=ui/node_modules/.installed-lock
    if [ ! -f "$stamp" ] || ! cmp -s ui/package-lock.json "$stamp"; then
        echo "setup: installing the page's npm packages"
        (cd ui && npm ci --no-audit --no-fund --loglevel=error)
        cp ui/package-lock.json "$stamp"
    fi
fi

# The WebView2 SDK for the Windows launcher, from NuGet into a cache outside the tree.
scripts/webview2-sdk.sh >/dev/null
