#!/usr/bin/env bash
# Times download_and_install of a ~1 GiB build archive from the stand-in server over loopback
# against `curl -o FILE URL && bsdtar -xf FILE -C DIR` on the same archive, in the same run, and
# prints the ratios. Usage: bench/download.sh [stored|deflate] [rounds]
# Needs: curl, bsdtar, python3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
method=${1:-stored}
rounds=${2:-2}
build=$root/build/release
work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target download_bench launcher-devserver >/dev/null
server_build=$root/build/release

# A build-like tree: the unpack benchmark's ~300 MiB of sources, objects and data files, plus
# large game data files up to about 1 GiB.
tree=$work/tree
python3 "$root/bench/unpack_make_tree.py" "$tree" >/dev/null
mkdir -p "$tree/data/paks"
for i in 1 2 3; do
    head -c $((240 * 1024 * 1024)) /dev/urandom >"$tree/data/paks/pak$i.pak"
done

"$server_build/devserver/launcher-devserver" --port 0 --build "$tree" --compression "$method" \
    --game-version bench-1 >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    grep -q '^listening on' "$work/server.out" 2>/dev/null && break
    sleep 0.1
done
base="http://$(sed -n 's/^listening on //p' "$work/server.out" | head -1)"
token=$(curl -s -X POST -H 'content-type: application/json' \
    -d '{"password":"ember","usernameOrEmail":"player"}' "$base/auth/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["access"])')
url="$base/client/download?platform=windows"

# The server builds the archive on the first request; keep that out of the timings.
curl -s -o "$work/warm.zip" -H "authorization: Bearer $token" "$url"
size=$(stat -c %s "$work/warm.zip")
rm -f "$work/warm.zip"
echo "archive: $method, $size bytes"

now() { date +%s.%N; }
best_peer=1e9 best_silent=1e9 best_listener=1e9
for round in $(seq "$rounds"); do
    rm -rf "$work/peer" "$work/data" "$work/tmp"
    mkdir -p "$work/peer" "$work/tmp"
    sync
    start=$(now)
    curl -s -o "$work/peer.zip" -H "authorization: Bearer $token" "$url" && bsdtar -xf "$work/peer.zip" -C "$work/peer"
    peer=$(echo "$(now) - $start" | bc)
    rm -rf "$work/peer" "$work/peer.zip"

    for mode in silent listener; do
        rm -rf "$work/data"
        sync
        line=$(TMPDIR=$work/tmp "$build/install/download_bench" "$base" "$token" "$work/data" "$mode")
        echo "round $round $mode: $line"
        seconds=$(sed 's/.*seconds=\([0-9.]*\).*/\1/' <<<"$line")
        idle=$(sed 's/.*idle_rss_kib=\([0-9]*\).*/\1/' <<<"$line")
        peak=$(sed 's/.*peak_rss_kib=\([0-9]*\).*/\1/' <<<"$line")
        echo "round $round $mode: rss above idle $(((peak - idle) / 1024)) MiB"
        if [ "$mode" = silent ]; then
            best_silent=$(python3 -c "print(min($best_silent, $seconds))")
        else
            best_listener=$(python3 -c "print(min($best_listener, $seconds))")
        fi
    done
    echo "round $round peer (curl + bsdtar): $peer s"
    best_peer=$(python3 -c "print(min($best_peer, $peer))")
done

python3 - "$best_peer" "$best_silent" "$best_listener" <<'PY'
import sys
peer, silent, listener = map(float, sys.argv[1:])
print(f"best of rounds: peer {peer:.2f} s, launcher {silent:.2f} s, launcher with listener {listener:.2f} s")
print(f"wall time launcher / peer: {silent / peer:.3f} (goal <= 1.1)")
print(f"wall time launcher with listener / peer: {listener / peer:.3f}")
print(f"throughput with listener / without: {silent / listener:.3f} (goal >= 0.9)")
PY
