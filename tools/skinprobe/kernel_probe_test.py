#!/usr/bin/env python3
"""skinprobe kernel over files it is handed: every form skins a seeded table
to the same bytes and gives back the caller's MXCSR; a failing vertex is
reported alike by all; an ill-sized input is refused and the output file is
left as it was.

Usage: kernel_probe_test.py SKINPROBE WINE_EXEC"""

import os
import random
import struct
import subprocess
import sys
import tempfile

probe, wine_exec = sys.argv[1], sys.argv[2]
FORMS = [["scalar"], ["standard"], ["repeat"], ["runner", "0", "16"], ["runner", "3", "16"]]
failures = []


def f32(x):
    return struct.pack("<f", x)


def table(tangents, n, m, rng):
    palette = b"".join(
        b"".join(f32(rng.uniform(-2, 2)) for _ in range(12)) + b"\xff" * 16 for _ in range(m))
    src, prior = bytearray(), bytearray()
    for _ in range(n):
        vectors = 4 if tangents else 3
        for v in range(vectors):
            src += b"".join(f32(rng.uniform(-4, 4)) for _ in range(4))
        src += struct.pack("<4I", *(rng.randrange(m) for _ in range(4)))
        prior += b"".join(f32(rng.uniform(-1, 1)) for _ in range(12 if tangents else 8))
    return palette, src, prior


def run(args, directory):
    out = os.path.join(directory, "out.bin")
    result = subprocess.run([wine_exec, probe, "kernel"] + args + [out], capture_output=True,
                            text=True, timeout=120)
    data = open(out, "rb").read() if os.path.exists(out) else None
    return result.returncode, result.stdout.strip(), data


with tempfile.TemporaryDirectory() as d:
    rng = random.Random(92)
    for layout, tangents in (("80", True), ("64", False)):
        palette, src, prior = table(tangents, 600, 9, rng)
        paths = [os.path.join(d, name) for name in ("palette.bin", "src.bin", "prior.bin")]
        for path, data in zip(paths, (palette, src, prior)):
            open(path, "wb").write(data)
        outputs = {}
        for form in FORMS:
            code, line, data = run([layout] + paths + form + ["1", "7fbf"], d)
            if code != 0 or line != "ok 0 mxcsr 0x7fbf":
                failures.append(f"{layout} {form}: status {code}, {line!r}")
            outputs[" ".join(form)] = data
        if len(set(outputs.values())) != 1 or None in outputs.values():
            failures.append(f"{layout}: the forms differ")

        stride = 80 if tangents else 64
        bad = bytearray(src)
        struct.pack_into("<I", bad, 37 * stride + stride - 8, 9)  # joint 2 = m
        open(paths[1], "wb").write(bad)
        for form in FORMS:
            code, line, _ = run([layout] + paths + form + ["0", "1f80"], d)
            joints = struct.unpack_from("<4I", bad, 37 * stride + stride - 16)
            expected = "fail 12 37 %d %d %d %d mxcsr 0x1f80" % joints
            if code != 0 or line != expected:
                failures.append(f"{layout} {form} failing: status {code}, {line!r}, want {expected!r}")

        open(paths[1], "wb").write(src[:-1])
        open(os.path.join(d, "out.bin"), "wb").write(b"kept")
        code, _, data = run([layout] + paths + ["standard", "0", "1f80"], d)
        if code != 2 or data != b"kept":
            failures.append(f"{layout}: a short source gave status {code}, output {data!r}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
