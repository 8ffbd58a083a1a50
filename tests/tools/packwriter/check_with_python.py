#!/usr/bin/env python3
"""Checks packs written by our pack writer with Python's zipfile.

Usage: check_with_python.py FOLDER   (the packs of write_outputs_test.cpp)

The folder is removed by the test run's clean-up step, after this check.
"""
import os
import re
import struct
import sys
import zipfile
import zlib

BLOCK = 262144
EXPECTED = {"plain.pak": (600000, 0), "zip64.pak": (262144, 0), "many.pak": (300000, 66000)}
REQUIRED = ["main.image", "subsdk0.image", "subsdk1.image", "sdk.image", "spirv/results.tsv"]


def romfs_byte(offset):
    return (offset * 131 + (offset >> 11)) & 0xFF


def check(path, romfs_size, extra):
    with zipfile.ZipFile(path) as archive:
        bad = archive.testzip()
        assert bad is None, "%s: CRC-32 of %s is wrong" % (path, bad)
        infos = archive.infolist()
        names = [i.filename for i in infos]
        assert len(set(names)) == len(names), "duplicate names"
        text = archive.read("vorelin-pak.manifest").decode("ascii")
        m = re.fullmatch(r"VORELIN_PAK 1\nROMFS_SIZE (\d+)\nBLOCK_SIZE (\d+)\n"
                         r"ENTRY_COUNT (\d+)\nDIRECTORY_CRC32 ([0-9a-f]+)\n", text)
        assert m, "manifest layout: %r" % text
        size, block, count, crc = int(m[1]), int(m[2]), int(m[3]), int(m[4], 16)
        assert size == romfs_size and block == BLOCK, text
        assert count + 1 == len(infos), (count, len(infos))
        assert count == len(REQUIRED) + 1 + extra + (romfs_size + BLOCK - 1) // BLOCK
        running = 0
        for info in sorted(infos, key=lambda i: i.filename.encode()):
            if info.filename == "vorelin-pak.manifest":
                continue
            raw = info.filename.encode()
            running = zlib.crc32(struct.pack("<H", len(raw)) + raw + struct.pack(
                "<QIH", info.file_size, info.CRC, info.compress_type), running)
        assert running == crc, "directory checksum %x, manifest says %x" % (running, crc)
        image = b"".join(archive.read("romfs/blocks/%06d.bin" % i)
                         for i in range((romfs_size + BLOCK - 1) // BLOCK))
        assert image == bytes(romfs_byte(i) for i in range(romfs_size)), "RomFS image"
        for name in REQUIRED:
            assert archive.getinfo(name).file_size > 0, name


def main():
    folder = sys.argv[1]
    for name, (romfs_size, extra) in EXPECTED.items():
        check(os.path.join(folder, name), romfs_size, extra)
        print("ok", name)


if __name__ == "__main__":
    main()
