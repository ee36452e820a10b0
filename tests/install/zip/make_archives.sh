#!/usr/bin/env bash
# Builds the test tree and archives of it with the real tools: Info-ZIP zip, 7-Zip and Python's
# zipfile. Usage: make_archives.sh OUTPUT_FOLDER. The folder is made afresh each time.
set -euo pipefail

out=${1:?usage: make_archives.sh OUTPUT_FOLDER}
sevenzip=$(command -v 7zz || command -v 7z)
rm -rf "$out"
mkdir -p "$out/src/data/sub" "$out/deflate64" "$out/enc"

# A tree like a small game build: an executable, data in folders, text, an empty file.
cd "$out/src"
head -c 70000 /dev/urandom > Mistvale.exe
chmod 755 Mistvale.exe
for i in $(seq 1 4000); do echo "line $i of the readme, with some words to compress"; done > readme.txt
: > empty.txt
python3 -c "
import random
random.seed(7)
words = [b'alpha', b'beta', b'gamma', b'delta', b'ember', b'hold', b'\x00\x01\x02']
with open('data/level1.bin', 'wb') as f:
    f.write(b''.join(random.choice(words) for _ in range(60000)))
"
echo "deep" > data/sub/deep.txt

zip -q -X -r -0 "$out/infozip_stored.zip" .
zip -q -X -r -9 "$out/infozip_deflate.zip" .
zip -q -X -r -fd "$out/infozip_descriptors.zip" .
zip -q -X -r -fz "$out/infozip_zip64.zip" .
"$sevenzip" a -tzip -mm=Deflate "$out/7z_deflate.zip" . >/dev/null
"$sevenzip" a -tzip -mm=BZip2 "$out/7z_bzip2.zip" . >/dev/null
"$sevenzip" a -tzip -mm=LZMA "$out/7z_lzma.zip" . >/dev/null
"$sevenzip" a -tzip -mm=PPMd "$out/7z_ppmd.zip" . >/dev/null
python3 - "$out" <<'PYTHON'
import os, sys, zipfile
out = sys.argv[1]
for method, name in ((zipfile.ZIP_LZMA, 'python_lzma.zip'), (zipfile.ZIP_BZIP2, 'python_bzip2.zip')):
    with zipfile.ZipFile(os.path.join(out, name), 'w', method) as archive:
        for folder, subfolders, files in os.walk('.'):
            subfolders.sort()
            for file in sorted(files):
                archive.write(os.path.join(folder, file))
PYTHON

# Bare BZIP2 streams of the same tree from every encoder at hand, for the decoder's comparison with
# libbz2: 7-Zip's own encoder (one and several threads, several passes), Python's bz2, bsdtar's
# tar.bz2, the bzip2 tool at block sizes 1 and 9, and two streams back to back.
mkdir -p "$out/bz2"
tar -cf "$out/bz2/tree.tar" .
"$sevenzip" a -tbzip2 -mx=9 -mmt=1 "$out/bz2/7z_mx9.bz2" "$out/bz2/tree.tar" >/dev/null
"$sevenzip" a -tbzip2 -mx=1 -mmt=2 "$out/bz2/7z_mx1_mt2.bz2" "$out/bz2/tree.tar" >/dev/null
"$sevenzip" a -tbzip2 -mpass=7 "$out/bz2/7z_pass7.bz2" "$out/bz2/tree.tar" >/dev/null
python3 -c "
import bz2, sys
data = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(bz2.compress(data, 3))
" "$out/bz2/tree.tar" "$out/bz2/python_3.bz2"
bsdtar -cjf "$out/bz2/bsdtar.tar.bz2" .
bzip2 -1 -c "$out/bz2/tree.tar" > "$out/bz2/bzip2_1.bz2"
bzip2 -9 -c readme.txt > "$out/bz2/bzip2_9.bz2"
cat "$out/bz2/bzip2_9.bz2" "$out/bz2/bzip2_1.bz2" > "$out/bz2/two_streams.bz2"
rm "$out/bz2/tree.tar"

# Deflate64: random blocks of 40 KiB, each repeated. Random bytes do not compress, so the archive
# only gets small when the encoder refers back 40 KiB, beyond Deflate's 32 KiB window.
cd "$out/deflate64"
python3 -c "
import random
random.seed(64)
blocks = [bytes(random.getrandbits(8) for _ in range(40960)) for _ in range(3)]
with open('far.bin', 'wb') as f:
    for block in blocks:
        f.write(block * 3)
"
"$sevenzip" a -tzip -mm=Deflate64 "$out/7z_deflate64.zip" far.bin >/dev/null

# A plain entry, an encrypted one, then another plain one.
cd "$out/enc"
echo "first" > 1-first.txt
echo "secret" > 2-secret.txt
echo "third" > 3-third.txt
"$sevenzip" a -tzip "$out/7z_encrypted.zip" 1-first.txt >/dev/null
"$sevenzip" a -tzip -pSecret -mem=ZipCrypto "$out/7z_encrypted.zip" 2-secret.txt >/dev/null
"$sevenzip" a -tzip "$out/7z_encrypted.zip" 3-third.txt >/dev/null
