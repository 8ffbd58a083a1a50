#!/usr/bin/env python3
"""Writes pack fixtures with Python's zipfile, an archive writer independent of ours.

Usage: make_python_packs.py OUTPUT_FOLDER

python.pak           a valid pack, stored and deflated entries, manifest last
python-streamed.pak  the same pack written to an unseekable stream (data descriptors)
python-zip64.pak     a valid pack of more than 65,535 entries (ZIP64 end records)
python-misc.zip      a plain archive: a folder entry, an empty file, a comment
"""
import io
import os
import struct
import sys
import zipfile
import zlib

BLOCK = 262144
ROMFS_SIZE = 600000


def romfs_byte(offset):
    # Same pattern as the C++ tests' romfs_byte().
    return (offset * 131 + (offset >> 11)) & 0xFF


def romfs_image(size):
    return bytes(romfs_byte(i) for i in range(size))


def pack_entries(extra_count=0):
    image = romfs_image(ROMFS_SIZE)
    entries = [
        ("main.image", b"python main image", zipfile.ZIP_DEFLATED),
        ("subsdk0.image", b"python subsdk0", zipfile.ZIP_STORED),
        ("subsdk1.image", b"python subsdk1" * 100, zipfile.ZIP_DEFLATED),
        ("sdk.image", b"python sdk", zipfile.ZIP_STORED),
        ("spirv/results.tsv", b"hash\tgroup\n", zipfile.ZIP_DEFLATED),
        ("spirv/empty.spv", b"", zipfile.ZIP_DEFLATED),
    ]
    for i in range(0, ROMFS_SIZE, BLOCK):
        method = zipfile.ZIP_DEFLATED if (i // BLOCK) % 2 == 0 else zipfile.ZIP_STORED
        entries.append(("romfs/blocks/%06d.bin" % (i // BLOCK), image[i:i + BLOCK], method))
    for i in range(extra_count):
        entries.append(("spirv/p%06d.spv" % i, b"%d" % i, zipfile.ZIP_STORED))
    return entries


def manifest(entries):
    crc = 0
    for name, data, method in sorted(entries, key=lambda e: e[0].encode()):
        raw = name.encode()
        record = struct.pack("<H", len(raw)) + raw + struct.pack(
            "<QIH", len(data), zlib.crc32(data), method)
        crc = zlib.crc32(record, crc)
    return ("VORELIN_PAK 1\nROMFS_SIZE %d\nBLOCK_SIZE %d\nENTRY_COUNT %d\nDIRECTORY_CRC32 %x\n"
            % (ROMFS_SIZE, BLOCK, len(entries), crc)).encode()


class Unseekable(io.RawIOBase):
    """A file that can only be appended to, so zipfile writes data descriptors."""

    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, data):
        return self.target.write(data)


def write_pack(path, entries, stream=False):
    def fill(archive):
        for name, data, method in entries:
            archive.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data, method)
        archive.writestr("vorelin-pak.manifest", manifest(entries), zipfile.ZIP_DEFLATED)

    with open(path + ".tmp", "wb") as f:
        target = Unseekable(f) if stream else f
        with zipfile.ZipFile(target, "w", allowZip64=True) as archive:
            fill(archive)
    os.replace(path + ".tmp", path)


def write_misc(path):
    with open(path + ".tmp", "wb") as f:
        with zipfile.ZipFile(f, "w", allowZip64=True) as archive:
            archive.comment = b"fixture comment"
            archive.writestr(zipfile.ZipInfo("dir/"), b"")
            archive.writestr("dir/a.txt", b"hello from python " * 50, zipfile.ZIP_DEFLATED)
            archive.writestr("b.bin", bytes(range(256)), zipfile.ZIP_STORED)
            archive.writestr("empty.txt", b"", zipfile.ZIP_DEFLATED)
            with archive.open("forced64.txt", "w", force_zip64=True) as out:
                out.write(b"written with ZIP64 local sizes")
    os.replace(path + ".tmp", path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_pack(os.path.join(out, "python.pak"), pack_entries())
    write_pack(os.path.join(out, "python-streamed.pak"), pack_entries(), stream=True)
    write_pack(os.path.join(out, "python-zip64.pak"), pack_entries(70000))
    write_misc(os.path.join(out, "python-misc.zip"))


if __name__ == "__main__":
    main()
