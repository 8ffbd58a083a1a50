#!/usr/bin/env python3
"""Checkpoint packages written by Python's zipfile, for the package reader's
tests: a whole save (every checkpoint block valid) and hashlib's digest of
it, an archive holding it soundly, one crowded past 64 entries around it, one
storing it uncompressed and one whose entry is a byte short.

Usage: make_checkpoint_packages.py FOLDER"""

import hashlib
import os
import random
import struct
import sys
import zipfile

SAVE_SIZE = 860160
BLOCK = 32768


def save_bytes():
    data = bytearray(random.Random(5).randbytes(SAVE_SIZE))
    for slot in range(20):
        at = slot * BLOCK
        data[at] = slot
        data[at + 1] = 1
        struct.pack_into("<I", data, at + 13940, 0x10300)
    return bytes(data)


def write(path, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    save = save_bytes()
    digest = hashlib.sha256(save).hexdigest().upper()
    entry = f"checkpoints/{digest}.dat"
    with open(os.path.join(folder, "save.bin"), "wb") as f:
        f.write(save)
    with open(os.path.join(folder, "digest.txt"), "w") as f:
        f.write(digest)
    others = [(f"checkpoints/other-{i:02d}.txt", f"entry {i}") for i in range(64)]
    write(os.path.join(folder, "sound.pak"), [others[0], (entry, save), others[1]])
    write(os.path.join(folder, "crowded.pak"), others[:32] + [(entry, save)] + others[32:])
    write(os.path.join(folder, "stored.pak"), [(entry, save)], zipfile.ZIP_STORED)
    write(os.path.join(folder, "short.pak"), [(entry, save[:-1])])


if __name__ == "__main__":
    main()
