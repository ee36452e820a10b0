#!/usr/bin/env bash
# Installs what building, running and testing the launcher needs on Debian 12, and nothing
# when it is all there already. Safe to run again and again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    # toolchain
    g++ cmake ninja-build pkg-config clang-format python3
    # libraries
    libgtk-3-dev libwebkit2gtk-4.1-dev libboost1.81-dev libcurl4-openssl-dev libicu-dev
    libbrotli-dev libsodium-dev libsecret-1-dev libzstd-dev liblzma-dev libbz2-dev zlib1g-dev
    nlohmann-json3-dev libgtest-dev libgmock-dev
    # tests: a display, a session bus with a keyring, window driving and screenshots, peer archivers
    xvfb xauth xdotool imagemagick dbus dbus-x11 gnome-keyring at-spi2-core
    zip unzip 7zip libarchive-tools xz-utils zstd curl time procps
    # the end-to-end walk: reading the page over AT-SPI, and holding one file access (strace)
    python3-gi gir1.2-atspi-2.0 strace
    # the page
    nodejs npm
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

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
if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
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
