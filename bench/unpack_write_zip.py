#!/usr/bin/env python3
"""Writes a ZIP archive of a folder with XZ (method 95) or Zstandard (method 93) entries, which
none of the peer tools here writes. Usage: unpack_write_zip.py xz|zstd FOLDER ARCHIVE"""
import lzma
import os
import struct
import subprocess
import sys
import zlib

method_name, folder, archive_path = sys.argv[1:4]
method = {'xz': 95, 'zstd': 93}[method_name]


def compress(data):
    if method == 95:
        return lzma.compress(data, format=lzma.FORMAT_XZ, preset=6)
    return subprocess.run(['zstd', '-q', '-c', '-3'], input=data, stdout=subprocess.PIPE, check=True).stdout


directory = []
with open(archive_path, 'wb') as out:
    for base, subfolders, files in os.walk(folder):
        subfolders.sort()
        for name in sorted(files):
            path = os.path.join(base, name)
            arcname = os.path.relpath(path, folder).replace(os.sep, '/').encode()
            with open(path, 'rb') as f:
                data = f.read()
            body = compress(data)
            crc = zlib.crc32(data)
            offset = out.tell()
            out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, method, 0, 0, crc, len(body), len(data),
                                  len(arcname), 0))
            out.write(arcname)
            out.write(body)
            directory.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x033F, 63, 0, method, 0, 0, crc,
                                         len(body), len(data), len(arcname), 0, 0, 0, 0, 0o100644 << 16,
                                         offset) + arcname)
    start = out.tell()
    for record in directory:
        out.write(record)
    size = out.tell() - start
    out.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(directory), len(directory), size, start, 0))
