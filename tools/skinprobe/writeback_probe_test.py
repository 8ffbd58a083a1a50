#!/usr/bin/env python3
"""skinprobe writeback over files: the guest is filled with a sentinel that
differs from both the snapshot and the shadow, so the output shows exactly
which bytes were stored: lanes where a byte changed, single tail bytes, a
whole copy without a full snapshot or with --whole, and a bad option refused
with status 2.

Usage: writeback_probe_test.py SKINPROBE WINE_EXEC"""

import os
import subprocess
import sys
import tempfile

probe, wine_exec = sys.argv[1], sys.argv[2]
failures = []
SENTINEL, SNAP = 0xEE, 0x11


def run(d, size, changed, snapshot_size, *options):
    guest = bytes([SENTINEL]) * size
    shadow = bytearray([SNAP]) * size
    for at in changed:
        shadow[at] ^= 0x5A
    paths = {n: os.path.join(d, n) for n in ("guest", "shadow", "snapshot", "out")}
    for name, data in (("guest", guest), ("shadow", bytes(shadow)),
                       ("snapshot", bytes([SNAP]) * snapshot_size)):
        with open(paths[name], "wb") as f:
            f.write(data)
    snapshot = paths["snapshot"] if snapshot_size >= 0 else "-"
    r = subprocess.run([wine_exec, probe, "writeback", paths["guest"], paths["shadow"], snapshot,
                        paths["out"], *options], capture_output=True, text=True, timeout=60)
    out = open(paths["out"], "rb").read() if r.returncode == 0 else b""
    return r.returncode, r.stdout.strip(), out, bytes(shadow)


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, want {want!r}")


def stored_at(out, shadow):
    return [i for i in range(len(out)) if out[i] == shadow[i] and out[i] != SENTINEL]


with tempfile.TemporaryDirectory() as d:
    # 39 bytes by words: byte 29 stores the lane 28..31, byte 33 only itself.
    code, line, out, shadow = run(d, 39, [29, 33], 39)
    expect("words status", code, 0)
    expect("words line", line, "writeback 39 stored 5")
    expect("words stored", stored_at(out, shadow), [28, 29, 30, 31, 33])
    # 40 bytes with blocks: offset 32 is a word, so byte 33 stores 32..35.
    code, line, out, shadow = run(d, 40, [1, 33], 40, "--host-ready", "--simd", "1")
    expect("blocks stored", stored_at(out, shadow), [0, 1, 2, 3, 32, 33, 34, 35])
    # A shadow equal to its snapshot stores nothing.
    code, line, out, shadow = run(d, 64, [], 64, "--host-ready", "--simd", "1")
    expect("unchanged line", line, "writeback 64 stored 0")
    # Copied whole: a short snapshot, none, or --whole.
    for what, snapshot_size, options in (("short snapshot", 100, ()), ("no snapshot", -1, ()),
                                         ("whole", 128, ("--whole",))):
        code, line, out, shadow = run(d, 128, [5], snapshot_size, *options)
        expect(what, out, shadow)
    code, line, out, shadow = run(d, 8, [], 8, "--simd", "2")
    expect("bad option status", code, 2)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("writeback probe: all cases hold")
