#!/usr/bin/env bash
# Times a refused sign-in whose error text is hostile (256 KiB and 1 MiB of combining marks after
# one letter, 4 MiB of letters without a space) in the real launcher window: when the text shows
# and the longest stall of the page, against a short refusal in the same run. Takes screenshots.
# Usage: bench/error_text.sh [preset] [bench options...]   (default preset: dev; see
#        bench/error_text_bench.py --help, e.g. --limit 300 --out DIR --body marks-1m)
# Needs: what the end-to-end walk needs (Xvfb, dbus, xdotool, AT-SPI) and a network namespace
# (unshare from util-linux, ip from iproute2; as root, or with user namespaces).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-dev}
[ $# -gt 0 ] && shift
build=$root/build/$preset

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j2 --target tidewell-launcher launcher-devserver >/dev/null

# The launcher's server address is built in as 127.0.0.1:8080; in a network namespace of its own
# that port is the benchmark's, whatever listens on it outside.
namespace=(unshare --net)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --map-root-user --net)
"${namespace[@]}" -- sh -c 'ip link set lo up && exec "$@"' sh \
    /usr/bin/python3 "$root/bench/error_text_bench.py" --launcher "$build/shell/tidewell-launcher" \
    --devserver "$build/devserver/launcher-devserver" "$@"
