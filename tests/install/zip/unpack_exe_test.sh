#!/usr/bin/env bash
# Runs the Windows unpack.exe under Wine on the archives the real tools made and compares each
# result with the tree they were made from; then the same for names only Windows trims and for a
# build 250 folders deep, and the answer to a missing archive.
# Usage: unpack_exe_test.sh ARCHIVES_FOLDER WORK_FOLDER UNPACK_EXE EMULATOR...
set -euo pipefail
archives=$1 work=$2 unpack=$3
shift 3
emulator=("$@")

rm -rf "$work"
mkdir -p "$work"
failures=0
# Unpacks ARCHIVE into NAME and compares the result with the tree EXPECTED.
check_tree() {
    local archive=$1 name=$2 expected=$3
    if ! "${emulator[@]}" "$unpack" "Z:$archive" "Z:$work/$name" 2>"$work/$name.err"; then
        echo "FAIL $name: unpack.exe failed: $(cat "$work/$name.err")" >&2
        failures=$((failures + 1))
    elif ! diff -r "$expected" "$work/$name" >"$work/$name.diff"; then
        echo "FAIL $name: the unpacked tree differs:" >&2
        cat "$work/$name.diff" >&2
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}
for name in infozip_stored infozip_deflate infozip_descriptors infozip_zip64 7z_deflate 7z_bzip2 7z_lzma \
    7z_deflate64 python_lzma python_bzip2; do
    [ -f "$archives/$name.zip" ] || { echo "missing test archive $name.zip" >&2; exit 1; }
    if [ "$name" = 7z_deflate64 ]; then expected=$archives/deflate64; else expected=$archives/src; fi
    check_tree "$archives/$name.zip" "$name" "$expected"
done

# Made here with Python's zipfile: names no archiver writes from a real tree.
python3 - "$work" <<'PYTHON'
import sys, zipfile
work = sys.argv[1]
# Last components of dots and spaces only, which Windows trims to the folder they lie in: the
# install folder itself for ". ".
with zipfile.ZipFile(work + '/dots.zip', 'w') as archive:
    for name in ('Mistvale.exe', '. ', 'data/level1.bin', 'data/.. ', 'data/ . ', '..  /x'):
        archive.writestr(name, 'entry ' + name)
# A build 250 folders deep, one folder entry per level as zip -r writes them and a file at the
# bottom, then a file 250 folders below a new top folder: each folder is made from the one above
# it, and a missing chain of them from the nearest one there (bench/unpack_deep.sh times it).
with zipfile.ZipFile(work + '/deep.zip', 'w') as archive:
    for depth in range(1, 251):
        archive.writestr('d/' * depth, '')
    archive.writestr('d/' * 250 + 'bottom.txt', 'bottom')
    archive.writestr('e/' * 250 + 'bottom.txt', 'bottom')
PYTHON
mkdir -p "$work/dots.expected/data"
printf 'entry Mistvale.exe' > "$work/dots.expected/Mistvale.exe"
printf 'entry data/level1.bin' > "$work/dots.expected/data/level1.bin"
check_tree "$work/dots.zip" dots "$work/dots.expected"
for top in d e; do
    bottom=$work/deep.expected/$(printf "$top/%.0s" $(seq 1 250))
    mkdir -p "$bottom"
    printf 'bottom' >"$bottom/bottom.txt"
done
check_tree "$work/deep.zip" deep "$work/deep.expected"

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
