#!/usr/bin/env bash
# Builds the ZIP reader's libFuzzer target with clang under ASan and UBSan and runs it for the
# given number of seconds. Seeds: the test archives in the repository, those the test setup
# generates (when a dev build made them) and the third-party archives in the shared test data.
# With "small-disk" the inputs are unpacked on a tmpfs of 4 MiB with 256 inodes (mounting it needs
# root), so that the free-space check and the writes meet a full disk and a lack of inodes.
# Usage: scripts/fuzz-unpack.sh SECONDS [small-disk]
set -euo pipefail

seconds=${1:?usage: scripts/fuzz-unpack.sh SECONDS [small-disk]}
disk=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
# clang with libFuzzer and the sanitizers' runtimes, beside what every build needs.
"$root/scripts/setup.sh" fuzz
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
shared_zip=$root/tests/install/zip/testdata/zip

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DBUILD_TESTING=OFF -DLAUNCHER_FUZZ=ON \
    -DCMAKE_C_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
    -DCMAKE_CXX_FLAGS="$sanitizers -fsanitize=fuzzer-no-link" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" -j2 --target fuzz_unpack

corpus=$build/corpus
seeds=$build/seeds
mkdir -p "$corpus" "$seeds"
for folder in "$root/fuzz/regressions" "$root/build/dev/tests/install/zip/archives" "$shared_zip"; do
    [ -d "$folder" ] || continue
    find "$folder" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.zipx' \) -size -1024k -exec cp -t "$seeds" {} +
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TMPDIR=${TMPDIR:-/dev/shm}
if [ "$disk" = small-disk ]; then
    small=$build/small-disk
    mkdir -p "$small"
    mountpoint -q "$small" || mount -t tmpfs -o size=4m,nr_inodes=256,mode=0700 tmpfs "$small"
    trap 'umount "$small"' EXIT
    export TMPDIR=$small
elif [ -n "$disk" ]; then
    echo "usage: scripts/fuzz-unpack.sh SECONDS [small-disk]" >&2
    exit 2
fi
cd "$build"
# An LZMA entry may name a dictionary of up to 4 GiB, which the decoder reserves up front (the reader
# only narrows it to the entry's declared size). That reservation is legitimate, so the malloc
# limit sits above it; the RSS limit still catches memory that is really used.
"$build/install/zip/fuzz_unpack" -max_total_time="$seconds" -max_len=65536 -timeout=60 -rss_limit_mb=2560 -malloc_limit_mb=4400 \
    -print_final_stats=1 "$corpus" "$seeds"
