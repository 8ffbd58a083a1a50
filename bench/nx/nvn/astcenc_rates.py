#!/usr/bin/python3
"""Measures astcenc's own decoding rate natively, for the texture benchmark.

Writes <bin>/astcenc-rates.txt with lines "BLOCK THREADS MT/s" for 4x4 and
8x8 at one thread and at the thread count our image decode uses here, and
keeps the files it decoded (astcenc-rate-BLOCK.astc) so that the benchmark
decodes the same blocks.
"""
import os
import random
import re
import subprocess
import sys
import tempfile

from PIL import Image

out_dir = sys.argv[1]
hw = os.cpu_count() or 1
parts = 6 if hw >= 12 else hw // 2 if hw >= 4 else 1
rng = random.Random(5)
with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "src.png")
    # A smooth image with noise: the encoder uses a realistic mix of modes.
    w = h = 2048
    px = bytes((x * 7 + y * 3 + rng.randrange(16)) & 0xFF
               for y in range(0, h, 16) for x in range(0, w, 16) for _ in range(4))
    Image.frombytes("RGBA", (w // 16, h // 16), px).resize((w, h), Image.BILINEAR).save(src)
    lines = []
    for block in ("4x4", "8x8"):
        comp = os.path.join(out_dir, f"astcenc-rate-{block}.astc")
        subprocess.run(["astcenc", "-cl", src, comp, block, "-fast", "-silent"], check=True)
        for threads in (1, parts):
            best = 0.0
            for _ in range(3):
                r = subprocess.run(["astcenc", "-dl", comp, os.path.join(tmp, "out.png"), "-j",
                                    str(threads)], check=True, capture_output=True, text=True)
                m = re.search(r"Decoding rate:\s*([0-9.]+)\s*MT/s", r.stdout)
                if m:
                    best = max(best, float(m.group(1)))
            lines.append(f"{block} {threads} {best}")
with open(os.path.join(out_dir, "astcenc-rates.txt"), "w") as f:
    f.write("\n".join(lines) + "\n")
