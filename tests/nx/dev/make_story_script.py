#!/usr/bin/env python3
"""Writes a small synthetic story script ("FLW0" image) of the verified shape
and its 64-bit FNV-1a hash, computed here on its own, for the puzzle checks'
tests and devprobe's.

Usage: make_story_script.py OUT_FOLDER
Writes story_script.bin and story_script.txt ("size code header72 hashed
header56 hash" in decimal, the hash in hexadecimal)."""

import os
import struct
import sys

NAME = b"story_day_01\0"
CODE_OFFSET = 208
HEADER72 = 10
HEADER56 = 2
TRAILER = 12


def build():
    n = 4 * HEADER72 + CODE_OFFSET
    size = n + TRAILER
    hashed = size + 240
    image = bytearray((i * 37 + 11) & 0xFF for i in range(hashed))
    words = {4: size, 8: 0x30574C46, 16: 5, 32: 0, 36: 32, 40: 1, 44: 112, 48: 1, 52: 32,
             56: HEADER56, 60: 144, 64: 2, 68: 4, 72: HEADER72, 76: CODE_OFFSET, 80: 3,
             84: 1, 88: size - n, 92: n, 136: 0}
    for offset, value in words.items():
        struct.pack_into("<I", image, offset, value)
    image[112:112 + len(NAME)] = NAME
    # The first night stage's opening instruction, where its check looks.
    struct.pack_into("<I", image, CODE_OFFSET + 32, 0x30010008)
    struct.pack_into("<IIBBH", image, n, 0x12345678, 0x10000, 0, 1, 0)
    return bytes(image), size, hashed, n + 9


def fnv1a64(data, skip):
    h = 0xCBF29CE484222325
    for i, byte in enumerate(data):
        if i != skip:
            h ^= byte
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    image, size, hashed, skip = build()
    with open(os.path.join(out, "story_script.bin"), "wb") as f:
        f.write(image)
    with open(os.path.join(out, "story_script.txt"), "w") as f:
        f.write("%d %d %d %d %d %x\n" % (size, CODE_OFFSET, HEADER72, hashed, HEADER56,
                                          fnv1a64(image, skip)))


if __name__ == "__main__":
    main()
