#!/usr/bin/env bash
# Times the Windows unpack.exe under Wine against the Linux unpack on builds nested deep: one folder
# entry per level, as zip -r writes them, and a file at the bottom. Making each folder must cost
# the same few calls at any depth on both systems; Wine's time was once quadratic in the depth
# (23 s for 1,000 levels against 0.06 s on Linux). Wine's own start-up, timed on an empty archive,
# is taken off its times before the ratio. Prints the best of RUNS runs per depth and the goal:
# Wine within LIMIT times Linux at depth 1,000.
# Usage: bench/unpack_deep.sh [RUNS] [LIMIT]   (default 3 and 5)
# Needs: the dev and windows builds of unpack (cmake --build --preset dev|windows --target unpack).
set -euo pipefail

runs=${1:-3}
limit=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
linux_unpack=${LINUX_UNPACK:-$root/build/dev/install/zip/unpack}
windows_unpack=${WINDOWS_UNPACK:-$root/build/windows/install/zip/unpack.exe}
wine_run=("$root/cmake/wine-run.sh" "$root/build/windows/wine")
out=$root/bench/out/unpack_deep
mkdir -p "$out"
for program in "$linux_unpack" "$windows_unpack"; do
    [ -f "$program" ] || { echo "missing $program: build the dev and windows presets" >&2; exit 1; }
done

depths="250 500 1000"
python3 - "$out" $depths <<'PYTHON'
import sys, zipfile
out = sys.argv[1]
zipfile.ZipFile(out + '/empty.zip', 'w').close()
for depth in map(int, sys.argv[2:]):
    with zipfile.ZipFile('%s/deep%d.zip' % (out, depth), 'w') as archive:
        for level in range(1, depth + 1):
            archive.writestr('d/' * level, '')
        archive.writestr('d/' * depth + 'bottom.txt', 'bottom')
PYTHON

# Best wall time in seconds of RUNS runs of one unpacking into an empty folder.
best_time() {
    local best= seconds
    for _ in $(seq 1 "$runs"); do
        rm -rf "$out/dest"
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>"$out/error.txt" || { echo "failed: $(tail -1 "$out/error.txt")" >&2; exit 1; }
        end=$(date +%s.%N)
        seconds=$(awk "BEGIN{print $end - $start}")
        if [ -z "$best" ] || awk "BEGIN{exit !($seconds < $best)}"; then best=$seconds; fi
    done
    echo "$best"
}

"${wine_run[@]}" --init
printf "%s runs each, load average before: %s\n" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
startup=$(best_time "${wine_run[@]}" "$windows_unpack" "Z:$out/empty.zip" "Z:$out/dest")
printf "Wine start-up (empty archive): %.2f s\n" "$startup"
printf "%6s %10s %10s %22s\n" depth "linux s" "wine s" "ratio (wine-start)/linux"
for depth in $depths; do
    linux=$(best_time "$linux_unpack" "$out/deep$depth.zip" "$out/dest")
    wine=$(best_time "${wine_run[@]}" "$windows_unpack" "Z:$out/deep$depth.zip" "Z:$out/dest")
    ratio=$(awk "BEGIN{r = ($wine - $startup) / $linux; print (r < 0 ? 0 : r)}")
    printf "%6d %10.3f %10.3f %22.2f\n" "$depth" "$linux" "$wine" "$ratio"
    [ "$depth" = 1000 ] && goal_ratio=$ratio
done
if awk "BEGIN{exit !($goal_ratio <= $limit)}"; then verdict=met; else verdict=missed; fi
printf "goal: depth 1000 under Wine within %s times Linux: %.2f, %s\n" "$limit" "$goal_ratio" "$verdict"
