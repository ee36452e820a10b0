#!/usr/bin/env bash
# Start-up benchmark: the launcher against the least WebKitGTK program that shows the same page
# (bench/startup_floor.c), both timed in one run from process start to the page's first
# load_saved_session call; also the launcher's binary size and idle memory. See bench/startup.py.
#
#   bench/startup.sh [--preset release|dev] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

preset=release
runs=15
while [ $# -gt 0 ]; do
    case "$1" in
        --preset) preset=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        *) echo "startup: unknown argument $1" >&2; exit 2 ;;
    esac
done

./scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target tidewell-launcher startup_floor
exec python3 bench/startup.py --launcher "build/$preset/shell/tidewell-launcher" \
    --floor "build/$preset/bench/startup_floor" --runs "$runs"
