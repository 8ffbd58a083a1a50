#!/usr/bin/env python3
"""Writes Vorelin's program icon: a V on a rounded dusk-blue tile, drawn at
16, 32, 48 and 256 pixels, as a Windows .ico file (32-bit BGRA images)."""
import math
import struct
import sys


def coverage(size, x, y):
    """Tile and glyph coverage of one pixel, sampled 4x4."""
    tile = glyph = 0.0
    radius = size * 0.22
    stroke = size * 0.13
    top, bottom = size * 0.22, size * 0.80
    left, right, middle = size * 0.24, size * 0.76, size * 0.5
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4
            py = y + (sy + 0.5) / 4
            # Rounded square.
            cx = min(max(px, radius), size - radius)
            cy = min(max(py, radius), size - radius)
            if math.hypot(px - cx, py - cy) <= radius:
                tile += 1
            # The two strokes of the V, from the top corners to the bottom middle.
            for ax in (left, right):
                dx, dy = middle - ax, bottom - top
                t = ((px - ax) * dx + (py - top) * dy) / (dx * dx + dy * dy)
                t = min(max(t, 0.0), 1.0)
                if math.hypot(px - (ax + t * dx), py - (top + t * dy)) <= stroke / 2:
                    glyph += 1
                    break
    return tile / 16, glyph / 16


def image(size):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            tile, glyph = coverage(size, x, y)
            shade = 1.0 - 0.35 * y / size
            bg = (int(150 * shade), int(78 * shade), int(44 * shade))  # B, G, R
            fg = (236, 232, 248)
            b, g, r = (int(bg[i] * (1 - glyph) + fg[i] * glyph) for i in range(3))
            row += bytes((b, g, r, int(255 * tile)))
        rows.append(bytes(row))
    pixels = b"".join(reversed(rows))  # bottom-up
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + mask_row * size, 0, 0, 0, 0)
    return header + pixels + bytes(mask_row * size)


def main(path):
    sizes = (16, 32, 48, 256)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
