#!/usr/bin/env python3
"""Writes the built-in sample's loose assets: the four module images at their
exact sizes (zero but for a marker the sample checks), a small RomFS spanning
two pack blocks, and one shader record with its SPIR-V and resources files."""
import os
import struct
import sys

IMAGES = [("main.image", 0x3cce000), ("subsdk0.image", 0x944000),
          ("subsdk1.image", 0x715000), ("sdk.image", 0xcfb000)]
MARKER = b"VORELIN SAMPLE IMAGE\0"
MARKER_OFFSET = 0x100
HEADER = ("hash\tgroup\tstage\tstages_using\tstatus\tms\tspv_bytes\tresources\t"
          "translator_messages\terror\tdraw_time_queries")
KEY = "5a3c0f00d15ea5e0"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


def main():
    assets = os.path.join(sys.argv[1], "assets")
    for name, size in IMAGES:
        image = bytearray(size)
        image[MARKER_OFFSET:MARKER_OFFSET + len(MARKER)] = MARKER
        write(os.path.join(assets, name), bytes(image))
    romfs = bytearray()
    while len(romfs) < 300000:
        romfs += b"sample romfs line %06d\n" % len(romfs)
    write(os.path.join(assets, "romfs", "romfs.bin"), bytes(romfs))
    # A minimal SPIR-V module header: magic, version 1.0, generator 0, bound 1, schema 0.
    spirv = struct.pack("<5I", 0x07230203, 0x00010000, 0, 1, 0)
    resources = b"stage fragment\n"
    row = "\t".join([KEY, "sample", "fragment", "fragment", "ok", "0", str(len(spirv)),
                     str(len(resources)), "", "", "0"])
    spirv_dir = os.path.join(assets, "spirv")
    write(os.path.join(spirv_dir, KEY + ".spv"), spirv)
    write(os.path.join(spirv_dir, KEY + ".resources"), resources)
    write(os.path.join(spirv_dir, "results.tsv"), (HEADER + "\n" + row + "\n").encode())


if __name__ == "__main__":
    main()
