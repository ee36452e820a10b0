#!/usr/bin/env bash
# Times the whole update as a player gets it: the real launcher window (release build) on a
# private Xvfb display signs in and lets its page download and install a ~1 GiB build from the
# stand-in server, from the click on Sign In to the ready screen, against
# `curl -o FILE URL && bsdtar -xf FILE -C DIR` on the same archive in the same run, for a stored
# and a Deflate archive. Prints each round with the load average, then the ratios and the goals.
# Usage: bench/window.sh [stored|deflate|both] [rounds]   (default: both, 3 rounds)
# Needs: what the end-to-end walk needs (Xvfb, dbus, xdotool, AT-SPI), curl, bsdtar, and a
# network namespace (unshare from util-linux, ip from iproute2; as root, or with user namespaces).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
method=${1:-both}
rounds=${2:-3}
build=$root/build/release
case $method in
stored | deflate) method_args=(--method "$method") ;;
both) method_args=() ;;
*) echo "usage: bench/window.sh [stored|deflate|both] [rounds]" >&2 && exit 2 ;;
esac
"$root/scripts/setup.sh"

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target tidewell-launcher launcher-devserver >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/window-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$root/bench/make_download_tree.sh" "$work/tree"

# The launcher's server address is built in as 127.0.0.1:8080. In a network namespace of its own
# that port is the benchmark's, whatever listens on it outside (the end-to-end walk, run.sh); the
# display and the session bus are started inside too, so their sockets are found there.
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --net)
# The AT-SPI client comes from Debian's own Python (python3-gi).
"${namespace[@]}" -- sh -c 'ip link set lo up && exec "$@"' sh \
    /usr/bin/python3 "$root/bench/window_bench.py" --launcher "$build/shell/tidewell-launcher" \
    --devserver "$build/devserver/launcher-devserver" --tree "$work/tree" --rounds "$rounds" "${method_args[@]}"
