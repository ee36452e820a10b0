#!/usr/bin/env bash
# Times `unpack` (release build) against bsdtar, unzip and 7-Zip on the same archives of a
# build-like tree of about 300 MiB, one archive per compression method, in one run. Prints the
# best wall time of RUNS runs per tool, peak memory, and unpack's ratio to the fastest peer that
# reads the method. Usage: bench/unpack.sh [RUNS]   (default 3; 0 only prepares the archives)
# Needs: zip, 7zz or 7z, bsdtar, unzip, python3, zstd, /usr/bin/time (Debian package "time").
set -euo pipefail

runs=${1:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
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

# Runs one tool on one archive into an empty folder; prints "seconds kilobytes" or "failed".
measure() {
    local tool=$1 archive=$2
    rm -rf "$dest"
    mkdir -p "$dest"
    sync
    local status=0
    case $tool in
    unpack) /usr/bin/time -f "%e %M" -o "$measurement" "$unpack" "$archive" "$dest" >/dev/null 2>&1 || status=$? ;;
    bsdtar) /usr/bin/time -f "%e %M" -o "$measurement" bsdtar -xf "$archive" -C "$dest" >/dev/null 2>&1 || status=$? ;;
    unzip) /usr/bin/time -f "%e %M" -o "$measurement" unzip -o -q "$archive" -d "$dest" >/dev/null 2>&1 || status=$? ;;
    7z) /usr/bin/time -f "%e %M" -o "$measurement" "$sevenzip" x -y "-o$dest" "$archive" >/dev/null 2>&1 || status=$? ;;
    esac
    if [ "$status" -ne 0 ]; then
        echo failed
    else
        tail -1 "$measurement"
    fi
}

tools="unpack bsdtar unzip 7z"
printf "%s runs each, load average before: %s\n" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-10s %8s" method "MiB"
for tool in $tools; do printf " %15s" "$tool s/MiB"; done
printf " %8s\n" "ratio"
for method in $methods; do
    archive=$out/$method.zip
    # unpack's output must equal the tree before its time means anything.
    if ! "$unpack" "$archive" "$dest.check" 2>"$out/unpack-error.txt" || ! diff -rq "$tree" "$dest.check" >/dev/null; then
        echo "$method: unpack's output differs from the tree: $(tail -1 "$out/unpack-error.txt")" >&2
        exit 1
    fi
    rm -rf "$dest.check"
    declare -A best=() peak=()
    for run in $(seq 1 "$runs"); do
        for tool in $tools; do
            read -r seconds kilobytes <<<"$(measure "$tool" "$archive") 0"
            if [ "$seconds" = failed ]; then
                best[$tool]=n/a
                continue
            fi
            [ "${best[$tool]:-}" = n/a ] && continue
            if [ -z "${best[$tool]:-}" ] || awk "BEGIN{exit !($seconds < ${best[$tool]})}"; then
                best[$tool]=$seconds
            fi
            if [ -z "${peak[$tool]:-}" ] || [ "$kilobytes" -gt "${peak[$tool]}" ]; then
                peak[$tool]=$kilobytes
            fi
        done
    done
    fastest=
    for tool in bsdtar unzip 7z; do
        value=${best[$tool]}
        [ "$value" = n/a ] && continue
        if [ -z "$fastest" ] || awk "BEGIN{exit !($value < $fastest)}"; then fastest=$value; fi
    done
    printf "%-10s %8d" "$method" $(($(stat -c %s "$archive") / 1048576))
    for tool in $tools; do
        if [ "${best[$tool]}" = n/a ]; then
            printf " %15s" "n/a"
        else
            printf " %8.2f/%6.1f" "${best[$tool]}" "$(awk "BEGIN{print ${peak[$tool]}/1024}")"
        fi
    done
    if [ -n "$fastest" ]; then
        printf " %8.2f\n" "$(awk "BEGIN{print ${best[unpack]}/$fastest}")"
    else
        printf " %8s\n" "-"
    fi
    unset best peak
done
rm -rf "$dest"
printf "load average after: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
