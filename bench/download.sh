#!/usr/bin/env bash
# Times download_and_install of a ~1 GiB build archive from the stand-in server over loopback
# against `curl -o FILE URL && bsdtar -xf FILE -C DIR` on the same archive, in the same run, and
# prints the ratios. The launcher runs twice a round: with a `download-progress` listener (every
# event built into the page's script on a main thread, as in the window) and silent (no listener).
# Which of the two goes first alternates from round to round, so that neither always runs in the
# wake of the other; every line carries the load average, and the processor time is given beside
# the wall time, which on a shared machine mostly measures the wait for a core.
# Usage: bench/download.sh [stored|deflate] [rounds]   (default: stored, 4 rounds)
# Needs: curl, bsdtar, python3, /usr/bin/time (Debian package "time").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
method=${1:-stored}
rounds=${2:-4}
build=$root/build/release
"$root/scripts/setup.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench-XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
[ -x /usr/bin/time ] || { echo "bench/download.sh needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target download_bench launcher-devserver >/dev/null

"$root/bench/make_download_tree.sh" "$work/tree"

# The server keeps its archive in a temporary folder of its own.
mkdir -p "$work/server-tmp"
TMPDIR=$work/server-tmp "$build/devserver/launcher-devserver" --port 0 --build "$work/tree" \
    --compression "$method" --game-version bench-1 >"$work/server.out" 2>&1 &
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

load() { cut -d' ' -f1 /proc/loadavg; }
results=$work/results
: >"$results"
for round in $(seq "$rounds"); do
    rm -rf "$work/peer" "$work/tmp"
    mkdir -p "$work/peer" "$work/tmp"
    sync
    /usr/bin/time -f '%e %U %S' -o "$work/peer.time" sh -c \
        'curl -s -o "$1" -H "authorization: Bearer $2" "$3" && bsdtar -xf "$1" -C "$4"' \
        sh "$work/peer.zip" "$token" "$url" "$work/peer"
    read -r peer_wall peer_user peer_system <"$work/peer.time"
    peer_cpu=$(python3 -c "print(round($peer_user + $peer_system, 2))")
    echo "round $round peer (curl + bsdtar): seconds=$peer_wall cpu_seconds=$peer_cpu (load $(load))"
    echo "peer $peer_wall $peer_cpu" >>"$results"
    rm -rf "$work/peer" "$work/peer.zip"

    modes="silent listener"
    [ $((round % 2)) -eq 0 ] && modes="listener silent"
    for mode in $modes; do
        rm -rf "$work/data"
        sync
        line=$(TMPDIR=$work/tmp "$build/bench/download_bench" "$base" "$token" "$work/data" "$mode")
        seconds=$(sed 's/^seconds=\([0-9.]*\) .*/\1/' <<<"$line")
        cpu=$(sed 's/.*cpu_seconds=\([0-9.]*\).*/\1/' <<<"$line")
        idle=$(sed 's/.*idle_rss_kib=\([0-9]*\).*/\1/' <<<"$line")
        peak=$(sed 's/.*peak_rss_kib=\([0-9]*\).*/\1/' <<<"$line")
        echo "round $round $mode: $line, rss above idle $(((peak - idle) / 1024)) MiB (load $(load))"
        echo "$mode $seconds $cpu" >>"$results"
    done
done

python3 - "$results" <<'PY'
import statistics
import sys

runs = {}
for line in open(sys.argv[1]):
    kind, wall, cpu = line.split()
    runs.setdefault(kind, []).append((float(wall), float(cpu)))

def best(kind, index):
    return min(run[index] for run in runs[kind])

def median(kind, index):
    return statistics.median(run[index] for run in runs[kind])

print(f"best of rounds, wall: peer {best('peer', 0):.2f} s, launcher {best('silent', 0):.2f} s, "
      f"launcher with listener {best('listener', 0):.2f} s")
print(f"wall time launcher / peer: {best('silent', 0) / best('peer', 0):.3f} (goal <= 1.1)")
print(f"wall time launcher with listener / peer: {best('listener', 0) / best('peer', 0):.3f}")
print(f"throughput with listener / without, best: {best('silent', 0) / best('listener', 0):.3f}, "
      f"median: {median('silent', 0) / median('listener', 0):.3f} (goal >= 0.95)")
print(f"processor time with listener / without, median: {median('listener', 1) / median('silent', 1):.3f}")
PY
