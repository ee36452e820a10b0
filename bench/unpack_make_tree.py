#!/usr/bin/env python3
"""Writes a build-like tree of about 300 MiB: thousands of small source and object files in nested
folders, a few large compressible files and one large incompressible one. Deterministic."""
import os
import random
import sys

root = sys.argv[1]
rng = random.Random(2026)
MiB = 1024 * 1024

words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz_') for _ in range(rng.randint(2, 12))) for _ in range(3000)]
lines = []
for _ in range(60000):
    indent = '    ' * rng.randint(0, 3)
    lines.append(indent + ' '.join(rng.choice(words) for _ in range(rng.randint(2, 10))) + ';\n')
text = ''.join(lines).encode()

# Object-like bytes: short random runs mixed with repeated fragments and zero padding.
pieces = []
fragments = [os.urandom(rng.randint(8, 64)) for _ in range(400)]
size = 0
while size < 8 * MiB:
    kind = rng.random()
    if kind < 0.5:
        piece = rng.choice(fragments)
    elif kind < 0.8:
        piece = os.urandom(rng.randint(4, 32))
    else:
        piece = bytes(rng.randint(4, 128))
    pieces.append(piece)
    size += len(piece)
blob = b''.join(pieces)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def slice_of(data, length):
    start = rng.randrange(0, len(data) - length)
    return data[start:start + length]


total = 0
for module in range(60):
    for index in range(50):
        data = ('// module %d file %d\n' % (module, index)).encode() + slice_of(text, rng.randint(1024, 40 * 1024))
        write(os.path.join(root, 'src', 'module%02d' % module, 'sub%d' % (index % 5), 'file%03d.cpp' % index), data)
        total += len(data)
    for index in range(25):
        data = slice_of(blob, rng.randint(2 * 1024, 64 * 1024))
        write(os.path.join(root, 'obj', 'module%02d' % module, 'file%03d.o' % index), data)
        total += len(data)

for name, length in (('libgame.so', 60 * MiB), ('game.pdb', 50 * MiB)):
    parts, produced = [], 0
    while produced < length:
        part = slice_of(blob, rng.randint(4096, 65536))
        parts.append(part)
        produced += len(part)
    data = b''.join(parts)[:length]
    write(os.path.join(root, 'bin', name), data)
    total += len(data)

assets = os.urandom(70 * MiB)
write(os.path.join(root, 'data', 'assets.pak'), assets)
total += len(assets)
log = b''.join(slice_of(text, 65536) for _ in range(25 * MiB // 65536))
write(os.path.join(root, 'logs', 'build.log'), log)
total += len(log)
write(os.path.join(root, 'Mistvale.exe'), slice_of(blob, 3 * MiB))
total += 3 * MiB
print('tree: %.1f MiB' % (total / MiB))
