#!/usr/bin/python3
"""Texture decoding fixtures and their expected texels, made at build time.

ASTC: generated images encoded by astcenc (-cl/-cs) and decoded by it
(-dl/-ds); BC: random and crafted blocks decoded by Pillow. Writes into the
output folder a manifest per codec and one pair of files per case: the blocks
and the reference texels, as raw bytes.
"""
import os
import random
import struct
import subprocess
import sys

from PIL import Image

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(20261219)


def image_gradient(w, h):
    im = Image.new("RGBA", (w, h))
    im.putdata([(x * 255 // max(w - 1, 1), y * 255 // max(h - 1, 1), (x + y) * 127 // max(w + h - 2, 1), 255)
                for y in range(h) for x in range(w)])
    return im


def image_noise(w, h):
    im = Image.new("RGBA", (w, h))
    im.putdata([tuple(rng.randrange(256) for _ in range(4)) for _ in range(w * h)])
    return im


def image_alpha_edges(w, h):
    im = Image.new("RGBA", (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            a = 255 if (x // 5 + y // 3) % 2 == 0 else (0 if x < w // 2 else 96)
            px.append((200 - x * 3 % 200, 40 + y * 5 % 200, (x * y) % 256, a))
    im.putdata(px)
    return im


def image_blobs(w, h):
    # Smooth colour regions with sharp borders: the encoder picks several
    # partitions and dual planes here.
    im = Image.new("RGBA", (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            k = ((x * 7) // w + (y * 5) // h) % 3
            base = [(220, 30, 40), (20, 200, 90), (30, 60, 230)][k]
            px.append((base[0] + x % 20, base[1] + y % 20, base[2], 255 - (x * 4 % 128) * (k == 1)))
    im.putdata(px)
    return im


images = {
    "gradient": image_gradient(64, 64),
    "noise": image_noise(37, 23),
    "alpha": image_alpha_edges(48, 40),
    "blobs": image_blobs(60, 44),
    "odd": image_noise(13, 7),
}
blocks = ["4x4", "5x4", "5x5", "6x6", "8x6", "8x8", "10x5", "10x10", "12x10", "12x12"]


def run(*args):
    subprocess.run(["astcenc", *args], check=True, stdout=subprocess.DEVNULL)


def read_astc(path):
    data = open(path, "rb").read()
    assert struct.unpack("<I", data[:4])[0] == 0x5CA1AB13
    return data[16:]


manifest = []
for name, im in images.items():
    src = os.path.join(out, f"{name}.png")
    im.save(src)
    for bi, block in enumerate(blocks):
        for quality in ("-medium", "-thorough"):
            # Each image meets half of the blocks in each quality, enough to
            # cover every block size without encoding every pair.
            if (bi + (quality == "-thorough") + len(name)) % 2:
                continue
            for srgb in (False, True):
                stem = f"astc_{name}_{block}_{quality[1:]}_{'s' if srgb else 'l'}"
                comp = os.path.join(out, stem + ".astc")
                dec = os.path.join(out, stem + ".png")
                run("-cs" if srgb else "-cl", src, comp, block, quality, "-silent")
                run("-ds" if srgb else "-dl", comp, dec, "-silent")
                ref = Image.open(dec).convert("RGBA")
                assert ref.size == im.size
                open(os.path.join(out, stem + ".blocks"), "wb").write(read_astc(comp))
                open(os.path.join(out, stem + ".rgba"), "wb").write(ref.tobytes())
                bw, bh = block.split("x")
                manifest.append(f"{stem} {im.size[0]} {im.size[1]} {bw} {bh} {int(srgb)}")

# An HDR image: the encoder must use HDR endpoint modes, which the LDR
# decoder refuses.
hdr = os.path.join(out, "hdr.hdr")
with open(hdr, "wb") as f:
    f.write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 8\n")
    for y in range(8):
        for x in range(8):
            f.write(bytes([128 + x * 15, 20 + y * 20, 200 - x * 10, 132]))  # exponent 4: values up to 16
run("-ch", hdr, os.path.join(out, "hdr.astc"), "4x4", "-medium", "-silent")
open(os.path.join(out, "hdr.blocks"), "wb").write(read_astc(os.path.join(out, "hdr.astc")))
run("-dl", os.path.join(out, "hdr.astc"), os.path.join(out, "hdr_dl.png"), "-silent")
open(os.path.join(out, "hdr.rgba"), "wb").write(
    Image.open(os.path.join(out, "hdr_dl.png")).convert("RGBA").tobytes())

# A void-extent block with components 0x12FF, 0x5678, 0x9ABC, 0xFFFF, as a
# one-block .astc file: astcenc's 8-bit output of it.
void = bytes([0xFC, 0xFD]) + b"\xff" * 6 + struct.pack("<4H", 0x12FF, 0x5678, 0x9ABC, 0xFFFF)
header = struct.pack("<I", 0x5CA1AB13) + bytes([4, 4, 1]) + (4).to_bytes(3, "little") * 2 + (1).to_bytes(3, "little")
with open(os.path.join(out, "void.astc"), "wb") as f:
    f.write(header + void)
run("-dl", os.path.join(out, "void.astc"), os.path.join(out, "void.png"), "-silent")
open(os.path.join(out, "void.rgba"), "wb").write(
    Image.open(os.path.join(out, "void.png")).convert("RGBA").tobytes())

with open(os.path.join(out, "astc.txt"), "w") as f:
    f.write("\n".join(manifest) + "\n")

# BC: Pillow's decoder number, mode, block bytes and the NVN code decoded.
bc_kinds = [(1, "RGBA", 8, 66), (2, "RGBA", 16, 67), (3, "RGBA", 16, 68), (4, "L", 8, 73),
            (5, "RGB", 16, 75), (7, "RGBA", 16, 77)]


def bc_blocks(n, size):
    out_blocks = [bytes(rng.randrange(256) for _ in range(size)) for _ in range(240)]
    if n == 1:
        # Both colour modes on purpose, and equal endpoints.
        for _ in range(8):
            c = rng.randrange(65536)
            out_blocks.append(struct.pack("<HHI", c, c, rng.randrange(1 << 32)))
    if n in (3, 4, 5):
        for _ in range(8):
            a = bytes([rng.randrange(256)]) * 2
            out_blocks.append((a + bytes(rng.randrange(256) for _ in range(size - 2))))
    if n == 7:
        for mode in range(8):
            for _ in range(24):
                b = bytearray(rng.randrange(256) for _ in range(16))
                b[0] = (b[0] & ~((2 << mode) - 1) & 0xFF) | (1 << mode)
                out_blocks.append(bytes(b))
        out_blocks.append(bytes(16))
    return out_blocks


bc_manifest = []
for n, mode, size, code in bc_kinds:
    bl = bc_blocks(n, size)
    data = b"".join(bl)
    im = Image.frombytes(mode, (4, 4 * len(bl)), data, "bcn", n)
    px = im.tobytes()
    if mode == "RGB":  # BC5: red and green
        px = bytes(v for i, v in enumerate(px) if i % 3 != 2)
    open(os.path.join(out, f"bc{code}.blocks"), "wb").write(data)
    open(os.path.join(out, f"bc{code}.ref"), "wb").write(px)
    bc_manifest.append(f"bc{code} {code} {len(bl)}")
with open(os.path.join(out, "bc.txt"), "w") as f:
    f.write("\n".join(bc_manifest) + "\n")
