#!/usr/bin/env bash
# Times `unpack` (release build) against bsdtar, unzip and 7-Zip on the same archives of a
# build-like tree of about 300 MiB, one archive per compression method, in one run. Prints the
# best wall time of RUNS runs per tool, peak memory, and unpack's ratio to the fastest peer that
# reads the method, for wall time and for CPU time (user + system: on a shared, busy machine the
# wall time mostly measures the wait for a core, the CPU time what the tool itself costs). 7-Zip
# decodes BZIP2 on several threads; "7z -mmt1" runs it on one, so that its BZIP2 and LZMA decoders
# can be compared with unpack's per core. A last table holds the goals: each a ratio to one peer by
# wall or CPU time with its limit, met or missed, and unpack's peak memory.
# Usage: bench/unpack.sh [RUNS]   (default 3; 0 only prepares the archives)
# Needs: zip, 7zz or 7z, bsdtar, unzip, python3, zstd, /usr/bin/time (Debian package "time").
set -euo pipefail

runs=${1:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
out=$root/bench/out/unpack
mkdir -p "$out"
sevenzip=$(command -v 7zz || command -v 7z)
[ -x /usr/bin/time ] || { echo "bench/unpack.sh needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release -j2 --target unpack >/dev/null
unpack=$root/build/release/install/zip/unpack

tree=$out/tree
if [ ! -f "$out/tree.done" ]; then
    rm -rf "$tree"
    python3 "$root/bench/unpack_make_tree.py" "$tree"
    touch "$out/tree.done"
fi

methods="stored deflate deflate64 bzip2 lzma xz zstd"
for method in $methods; do
    archive=$out/$method.zip
    [ -f "$archive" ] && continue
    echo "making $method.zip" >&2
    case $method in
    stored) (cd "$tree" && zip -q -r -0 "$archive.part" .) ;;
    deflate) (cd "$tree" && zip -q -r "$archive.part" .) ;;
    deflate64) (cd "$tree" && "$sevenzip" a -tzip -mm=Deflate64 "$archive.part" . >/dev/null) ;;
    bzip2) (cd "$tree" && "$sevenzip" a -tzip -mm=BZip2 "$archive.part" . >/dev/null) ;;
    lzma) (cd "$tree" && "$sevenzip" a -tzip -mm=LZMA "$archive.part" . >/dev/null) ;;
    xz | zstd) python3 "$root/bench/unpack_write_zip.py" "$method" "$tree" "$archive.part" ;;
    esac
    mv "$archive.part" "$archive"
done

[ "$runs" -eq 0 ] && exit 0 # only the tree and the archives were wanted

dest=$out/dest
measurement=$out/time.txt

# Runs one tool on one archive into an empty folder; prints "wall user system kilobytes" or "failed".
measure() {
    local tool=$1 archive=$2
    rm -rf "$dest"
    mkdir -p "$dest"
    sync
    local status=0
    case $tool in
    unpack) /usr/bin/time -f "%e %U %S %M" -o "$measurement" "$unpack" "$archive" "$dest" >/dev/null 2>&1 || status=$? ;;
    bsdtar) /usr/bin/time -f "%e %U %S %M" -o "$measurement" bsdtar -xf "$archive" -C "$dest" >/dev/null 2>&1 || status=$? ;;
    unzip) /usr/bin/time -f "%e %U %S %M" -o "$measurement" unzip -o -q "$archive" -d "$dest" >/dev/null 2>&1 || status=$? ;;
    7z) /usr/bin/time -f "%e %U %S %M" -o "$measurement" "$sevenzip" x -y "-o$dest" "$archive" >/dev/null 2>&1 || status=$? ;;
    7z1) /usr/bin/time -f "%e %U %S %M" -o "$measurement" "$sevenzip" x -mmt1 -y "-o$dest" "$archive" >/dev/null 2>&1 ||
        status=$? ;;
    esac
    if [ "$status" -ne 0 ]; then
        echo failed
    else
        tail -1 "$measurement"
    fi
}

# The goals: method, peer, time (wall or cpu), the most unpack may take as a share of the peer's.
# A limit of "-" only reports the ratio.
goals="stored:bsdtar:wall:0.70 stored:bsdtar:cpu:0.70 deflate:bsdtar:wall:0.60 deflate:bsdtar:cpu:0.60
deflate64:7z:cpu:0.90 bzip2:7z1:cpu:1.00 lzma:7z:cpu:1.00 xz:7z:cpu:1.00"
# unpack's peak memory stays below this for every method but LZMA, whose dictionary is the
# archive's choice (up to 4 GiB by the format).
memory_limit_mib=32
# Only the methods that a goal compares with one thread of 7-Zip run it.
one_thread_methods="bzip2 lzma"
declare -A goal_ratio=() peak_of=()

tools="unpack bsdtar unzip 7z 7z1"
printf "%s runs each, load average before: %s\n" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-10s %6s" method "MiB"
for tool in $tools; do printf " %22s" "$([ "$tool" = 7z1 ] && echo "7z -mmt1" || echo "$tool") wall/cpu s, MiB"; done
printf " %11s\n" "ratio w/cpu"
for method in $methods; do
    archive=$out/$method.zip
    # unpack's output must equal the tree before its time means anything.
    if ! "$unpack" "$archive" "$dest.check" 2>"$out/unpack-error.txt" || ! diff -rq "$tree" "$dest.check" >/dev/null; then
        echo "$method: unpack's output differs from the tree: $(tail -1 "$out/unpack-error.txt")" >&2
        exit 1
    fi
    rm -rf "$dest.check"
    declare -A wall=() cpu=() peak=()
    case " $one_thread_methods " in *" $method "*) ;; *) wall[7z1]=n/a ;; esac
    for run in $(seq 1 "$runs"); do
        for tool in $tools; do
            [ "${wall[$tool]:-}" = n/a ] && continue
            read -r seconds user system kilobytes _ <<<"$(measure "$tool" "$archive") 0 0 0"
            if [ "$seconds" = failed ]; then
                wall[$tool]=n/a
                continue
            fi
            used=$(awk "BEGIN{print $user + $system}")
            if [ -z "${wall[$tool]:-}" ] || awk "BEGIN{exit !($seconds < ${wall[$tool]})}"; then wall[$tool]=$seconds; fi
            if [ -z "${cpu[$tool]:-}" ] || awk "BEGIN{exit !($used < ${cpu[$tool]})}"; then cpu[$tool]=$used; fi
            if [ -z "${peak[$tool]:-}" ] || [ "$kilobytes" -gt "${peak[$tool]}" ]; then peak[$tool]=$kilobytes; fi
        done
    done
    fastest_wall=
    fastest_cpu=
    for tool in bsdtar unzip 7z; do
        [ "${wall[$tool]}" = n/a ] && continue
        if [ -z "$fastest_wall" ] || awk "BEGIN{exit !(${wall[$tool]} < $fastest_wall)}"; then fastest_wall=${wall[$tool]}; fi
        if [ -z "$fastest_cpu" ] || awk "BEGIN{exit !(${cpu[$tool]} < $fastest_cpu)}"; then fastest_cpu=${cpu[$tool]}; fi
    done
    printf "%-10s %6d" "$method" $(($(stat -c %s "$archive") / 1048576))
    for tool in $tools; do
        if [ "${wall[$tool]}" = n/a ]; then
            printf " %22s" "n/a"
        else
            printf " %7.2f/%6.2f %6.1f" "${wall[$tool]}" "${cpu[$tool]}" "$(awk "BEGIN{print ${peak[$tool]}/1024}")"
        fi
    done
    if [ -n "$fastest_wall" ]; then
        printf " %5.2f/%5.2f\n" "$(awk "BEGIN{print ${wall[unpack]}/$fastest_wall}")" \
            "$(awk "BEGIN{print ${cpu[unpack]}/$fastest_cpu}")"
    else
        printf " %11s\n" "-"
    fi
    for goal in $goals; do
        IFS=: read -r goal_method peer measure _ <<<"$goal"
        [ "$goal_method" = "$method" ] || continue
        [ "${wall[$peer]}" = n/a ] && continue
        if [ "$measure" = wall ]; then
            goal_ratio[$goal]=$(awk "BEGIN{print ${wall[unpack]}/${wall[$peer]}}")
        else
            goal_ratio[$goal]=$(awk "BEGIN{print ${cpu[unpack]}/${cpu[$peer]}}")
        fi
    done
    peak_of[$method]=${peak[unpack]}
    unset wall cpu peak
done
rm -rf "$dest"
printf "load average after: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"

met=0
missed=0
# One row of the goal table: method, what is compared, the figure and the limit as printed, and
# the test (an awk condition) that decides met or missed; the row is counted.
goal_row() {
    local result=MISSED
    if awk "BEGIN{exit !($5)}"; then
        result=met
        met=$((met + 1))
    else
        missed=$((missed + 1))
    fi
    printf "%-10s %-22s %6s %6s  %s\n" "$1" "$2" "$3" "$4" "$result"
}
printf "\n%-10s %-22s %6s %6s  %s\n" goal "unpack / peer" ratio limit result
for goal in $goals; do
    IFS=: read -r goal_method peer measure limit <<<"$goal"
    label="$measure / $([ "$peer" = 7z1 ] && echo "7z -mmt1" || echo "$peer")"
    ratio=${goal_ratio[$goal]:-}
    if [ -z "$ratio" ]; then
        printf "%-10s %-22s %6s %6s  %s\n" "$goal_method" "$label" - "$limit" "not measured"
    elif [ "$limit" = - ]; then
        printf "%-10s %-22s %6.2f %6s  %s\n" "$goal_method" "$label" "$ratio" - reported
    else
        goal_row "$goal_method" "$label" "$(printf %.2f "$ratio")" "$(printf %.2f "$limit")" "$ratio <= $limit"
    fi
done
for method in $methods; do
    [ "$method" = lzma ] && continue
    [ -n "${peak_of[$method]:-}" ] || continue
    mib=$(awk "BEGIN{print ${peak_of[$method]}/1024}")
    goal_row "$method" "peak memory, MiB" "$(printf %.1f "$mib")" "<$memory_limit_mib" "$mib < $memory_limit_mib"
done
printf "goals: %d met, %d missed\n" "$met" "$missed"
