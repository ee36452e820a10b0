#!/usr/bin/env bash
# Writes the ~1 GiB build-like tree that the download benchmarks serve: the unpack benchmark's
# ~300 MiB of sources, objects and data files, plus three 240 MiB game data files of random bytes
# (which Deflate cannot shrink, as with a real game's already compressed data).
# Usage: bench/make_download_tree.sh DIR   (DIR must not exist yet)
set -euo pipefail
tree=$1
python3 "$(dirname "$0")/unpack_make_tree.py" "$tree" >/dev/null
mkdir -p "$tree/data/paks"
for i in 1 2 3; do
    head -c $((240 * 1024 * 1024)) /dev/urandom >"$tree/data/paks/pak$i.pak"
done
