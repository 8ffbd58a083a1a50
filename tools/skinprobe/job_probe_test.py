#!/usr/bin/env python3
"""skinprobe job over the kernel command's files: with 0, 1 and 2 workers,
with and without a snapshot, the job's written-back bytes equal the
standard kernel's; without workers the job is repaired at submission; 127
vertices and a joint past the palette are refused and leave the prior bytes;
an ill-sized input is refused and the output file is left as it was.

Usage: job_probe_test.py SKINPROBE WINE_EXEC"""

import os
import random
import struct
import subprocess
import sys
import tempfile

probe, wine_exec = sys.argv[1], sys.argv[2]
failures = []


def f32(x):
    return struct.pack("<f", x)


def table(tangents, n, m, rng):
    palette = b"".join(
        b"".join(f32(rng.uniform(-2, 2)) for _ in range(12)) + b"\xff" * 16 for _ in range(m))
    src, prior = bytearray(), bytearray()
    for _ in range(n):
        for _ in range(4 if tangents else 3):
            src += b"".join(f32(rng.uniform(-4, 4)) for _ in range(4))
        src += struct.pack("<4I", *(rng.randrange(m) for _ in range(4)))
        prior += b"".join(f32(rng.uniform(-1, 1)) for _ in range(12 if tangents else 8))
    return palette, src, prior


def run(command, args, directory):
    out = os.path.join(directory, "out.bin")
    result = subprocess.run([wine_exec, probe, command] + args[:4] +
                            ([out] if command == "job" else []) + args[4:] +
                            ([] if command == "job" else [out]),
                            capture_output=True, text=True, timeout=120)
    data = open(out, "rb").read() if os.path.exists(out) else None
    lines = result.stdout.strip().splitlines()
    return result.returncode, lines, data


with tempfile.TemporaryDirectory() as d:
    rng = random.Random(98)
    paths = [os.path.join(d, name) for name in ("palette.bin", "src.bin", "prior.bin")]
    for layout, tangents in (("80", True), ("64", False)):
        palette, src, prior = table(tangents, 700, 11, rng)
        for path, data in zip(paths, (palette, src, prior)):
            open(path, "wb").write(data)
        code, lines, expected = run("kernel", [layout] + paths + ["standard", "0", "1f80"], d)
        if code != 0 or lines[:1] != ["ok 0 mxcsr 0x1f80"] or expected is None:
            failures.append(f"{layout} kernel: status {code}, {lines!r}")
            continue
        for workers in ("0", "1", "2"):
            for snapshot in ("0", "1"):
                what = f"{layout} workers {workers} snapshot {snapshot}"
                code, lines, data = run(
                    "job", [layout] + paths + ["--workers", workers, "--snapshot", snapshot], d)
                repairs = "1" if workers == "0" else "0"
                want = (f"job accepted workers {workers} snapshot {snapshot} "
                        f"queue-repairs {repairs} worker-repairs 0 joined 1")
                if code != 0 or not lines or lines[0] != want:
                    failures.append(f"{what}: status {code}, {lines[:1]!r}, want {want!r}")
                if len(lines) != 4 or not lines[1].startswith("Async CPU skin reuse: ") \
                        or not lines[3].startswith("Async CPU skin joins: read "):
                    failures.append(f"{what}: statistics lines {lines[1:]!r}")
                if data != expected:
                    failures.append(f"{what}: the bytes differ from the kernel's")

        stride = 80 if tangents else 64
        out_stride = 48 if tangents else 32
        for name, source, target in (
                ("small", src[:127 * stride], prior[:127 * out_stride]),
                ("joint", None, prior)):
            if source is None:
                source = bytearray(src)
                struct.pack_into("<I", source, 37 * stride + stride - 8, 11)  # joint 2 = m
            open(paths[1], "wb").write(source)
            open(paths[2], "wb").write(target)
            code, lines, data = run("job", [layout] + paths, d)
            word = "small-fallback" if name == "small" else "invalid-fallback"
            if code != 0 or not lines or lines[0] != f"job refused {word}" or data != target:
                failures.append(f"{layout} {name}: status {code}, {lines[:1]!r}")

        open(paths[1], "wb").write(src[:-1])
        open(paths[2], "wb").write(prior)
        open(os.path.join(d, "out.bin"), "wb").write(b"kept")
        code, _, data = run("job", [layout] + paths, d)
        if code != 2 or data != b"kept":
            failures.append(f"{layout}: a short source gave status {code}, output {data!r}")
        open(paths[1], "wb").write(src)
        code, _, data = run("job", [layout] + paths + ["--workers", "3"], d)
        if code != 2 or data != b"kept":
            failures.append(f"{layout}: --workers 3 gave status {code}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
