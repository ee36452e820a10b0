#!/usr/bin/env bash
# Runs the Windows unpack.exe under Wine on the archives the real tools made and compares each
# result with the tree they were made from; then checks the answer to a missing archive.
# Usage: unpack_exe_test.sh ARCHIVES_FOLDER WORK_FOLDER UNPACK_EXE EMULATOR...
set -euo pipefail
archives=$1 work=$2 unpack=$3
shift 3
emulator=("$@")

rm -rf "$work"
mkdir -p "$work"
failures=0
for name in infozip_stored infozip_deflate infozip_descriptors infozip_zip64 7z_deflate 7z_bzip2 7z_lzma \
    7z_deflate64 python_lzma python_bzip2; do
    [ -f "$archives/$name.zip" ] || { echo "missing test archive $name.zip" >&2; exit 1; }
    if [ "$name" = 7z_deflate64 ]; then expected=$archives/deflate64; else expected=$archives/src; fi
    if ! "${emulator[@]}" "$unpack" "Z:$archives/$name.zip" "Z:$work/$name" 2>"$work/$name.err"; then
        echo "FAIL $name: unpack.exe failed: $(cat "$work/$name.err")" >&2
        failures=$((failures + 1))
    elif ! diff -r "$expected" "$work/$name" >"$work/$name.diff"; then
        echo "FAIL $name: the unpacked tree differs:" >&2
        cat "$work/$name.diff" >&2
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
done

# A missing archive: status 1 and the system's text for ERROR_FILE_NOT_FOUND as the last line.
status=0
"${emulator[@]}" "$unpack" "Z:$work/absent.zip" "Z:$work/absent" 2>"$work/absent.err" || status=$?
last=$(tail -n 1 "$work/absent.err" | tr -d '\r')
if [ "$status" -ne 1 ] || [[ "$last" != *" (os error 2)" ]] || [ -e "$work/absent" ]; then
    echo "FAIL absent archive: status $status, message \"$last\"" >&2
    failures=$((failures + 1))
else
    echo "ok   absent archive: $last"
fi
[ "$failures" -eq 0 ]
