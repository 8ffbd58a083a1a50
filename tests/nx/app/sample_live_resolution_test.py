#!/usr/bin/env python3
"""The built-in sample's game renderer changing its render height while the
sample presents: the program runs headless with NX_SAMPLE_LIVE_RESOLUTION=1440
beside a settings file of its own (720 lines), the trace on
(NX_RESOLUTION_TRACE=1), the validation layer logging to a file, and every
10th present dumped with main target 1's texture.

The renderer's initialisation gets a 768 MiB render heap; its first build is
at 1280x720; the window side's request for 1440 lines is claimed, reserved
in the heap, and the rebuild takes all nine blocks from the reservation and
keeps the index owner; the heap is verified and the change applied (status
3). The dumped main target is 2560x1440, its clear colour with the sample's
2x2 picture in its bottom-right corner, and the presented frame is the
target's bottom-right 1280x720; the layer logs no error.

Usage: sample_live_resolution_test.py SAMPLE_DIR WINE_EXEC
(run under tools/with-wine: WINEPREFIX and the server are set)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

CLEAR = bytes((32, 160, 96))
CORNER = (bytes((255, 0, 0)) + bytes((0, 255, 0)), bytes((0, 0, 255)) + bytes((255, 255, 255)))
TARGET_TEXTURE = 0x1026010000
DUMPED = 20

TRACE = [
    r"LiveResolution event=request generation=1 height=1440",
    r"LiveResolution event=claim generation=1 desired=1440 previous=720 height=1440 phase=0 "
    r"attempt=0",
    r"LiveResolution event=reserve generation=1 desired=1440 previous=720 height=1440 phase=0 "
    r"attempt=0",
    r"LiveResolution heap=reserved height=1440 roles=9 bytes=\d+ capacity=805306368",
    r"LiveResolution heap=verified height=1440 main_targets=8 consumed=9 viewport=2560x1440 "
    r"auxiliary=1280x720 index_owner=preserved",
    r"LiveResolution event=verified generation=1 desired=1440 previous=720 height=1440 phase=0 "
    r"attempt=0",
    r"LiveResolution event=applied generation=1 desired=1440 previous=720 height=1440 phase=0 "
    r"attempt=0",
]

SAMPLE = [
    r"Sample live resolution: render heap of 768 MiB at 0x[0-9a-f]+ \(the game asks 512 MiB\)",
    r"Sample live resolution: rebuild at 1280x720 \(target height 720, reserving 0\), 0 of 9 "
    r"blocks from the reservation, main target 1 in block 0x[0-9a-f]+",
    r"Sample live resolution: renderer 1280x720, asked for 1440 lines \(generation 1\)",
    r"Sample live resolution: drawing main target 1 \(0x%x, 1280x720\) into the window"
    % TARGET_TEXTURE,
    r"Sample live resolution: rebuild at 2560x1440 \(target height 1440, reserving 1\), 9 of 9 "
    r"blocks from the reservation, main target 1 in block 0x[0-9a-f]+",
    r"Sample live resolution: drawing main target 1 \(0x%x, 2560x1440\) into the window"
    % TARGET_TEXTURE,
    r"Sample live resolution: status 3 \(applied\), current height 1440, renderer 2560x1440",
]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def expect_in_order(lines, patterns, prefix, what, output):
    """The lines beginning with `prefix` are exactly the patterns, in order."""
    seen = [line for line in lines if line.startswith(prefix)]
    if len(seen) != len(patterns) or not all(re.fullmatch(p, s) for p, s in zip(patterns, seen)):
        fail("%s lines:\n%s\nnot:\n%s\nthe run printed:\n%s"
             % (what, "\n".join(seen), "\n".join(patterns), output))


def picture(width, height):
    """The target's clear colour with the picture's texels in its corner."""
    row = CLEAR * width
    rows = [row] * (height - 2)
    rows += [CLEAR * (width - 2) + CORNER[0], CLEAR * (width - 2) + CORNER[1]]
    return b"".join(rows)


def check_ppm(path, width, height, output):
    if not os.path.exists(path):
        fail("no dump %s; the run printed:\n%s" % (path, output))
    with open(path, "rb") as f:
        data = f.read()
    header = b"P6\n%d %d\n255\n" % (width, height)
    if not data.startswith(header):
        fail("%s is not a %dx%d picture: %r" % (path, width, height, data[:20]))
    pixels, want = data[len(header):], picture(width, height)
    if pixels != want:
        first = next(i for i in range(min(len(pixels), len(want))) if pixels[i] != want[i]) \
            if len(pixels) == len(want) else 0
        fail("%s: pixel (%d, %d) is %s, not %s" % (
            path, first // 3 % width, first // 3 // width, tuple(pixels[first - first % 3:][:3]),
            tuple(want[first - first % 3:][:3])))


def layer_settings(work):
    path = os.path.join(work, "vk_layer_settings.txt")
    log = os.path.join(work, "validation.log")
    with open(path, "w") as f:
        f.write("khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                "khronos_validation.log_filename = %s\n"
                "khronos_validation.report_flags = error,warn\n" % log)
    return path, log


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    sample_dir, wine_exec = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="vorelin-live-resolution-") as work:
        shutil.copy(os.path.join(sample_dir, "Vorelin.exe"), work)
        shutil.copytree(os.path.join(sample_dir, "assets"), os.path.join(work, "assets"))
        with open(os.path.join(work, "vorelin-settings.ini"), "w") as f:
            f.write("[Vorelin]\nVersion=7\nFps=30\nWindowHeight=720\n")
        local = os.path.join(work, "local")
        os.makedirs(local)
        settings, log = layer_settings(work)
        windows_work = "Z:" + work.replace("/", "\\")
        env = dict(os.environ)
        env.update({"NX_HEADLESS": "1", "NX_SAMPLE_LIVE_RESOLUTION": "1440",
                    "NX_SAMPLE_TICKS": "30", "NX_RESOLUTION_TRACE": "1",
                    "NX_DUMP_FRAMES": "10", "NX_DUMP_TEXTURES": "%x" % TARGET_TEXTURE,
                    "NX_DATA_ROOT": windows_work,
                    "LOCALAPPDATA": "Z:" + local.replace("/", "\\"),
                    "VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation",
                    "VK_LAYER_SETTINGS_PATH": settings})
        try:
            run = subprocess.run([wine_exec, windows_work + "\\Vorelin.exe"], cwd=work, env=env,
                                 capture_output=True, text=True, errors="replace", timeout=240)
        except subprocess.TimeoutExpired:
            fail("the sample did not end")
        output = run.stdout + run.stderr
        if run.returncode != 0:
            fail("the sample ended with status %d:\n%s" % (run.returncode, output))
        expect_in_order(run.stderr.splitlines(), TRACE, "LiveResolution", "trace", output)
        expect_in_order(run.stdout.splitlines(), SAMPLE, "Sample live resolution", "sample",
                        output)
        frames = os.path.join(work, "frames")
        check_ppm(os.path.join(frames, "%05d_%x.ppm" % (DUMPED, TARGET_TEXTURE)), 2560, 1440,
                  output)
        check_ppm(os.path.join(frames, "%05d.ppm" % DUMPED), 1280, 720, output)
        if not os.path.exists(log):
            fail("the validation layer wrote no log: was it loaded?\n" + output)
        with open(log, errors="replace") as f:
            errors = [line for line in f if "(ERROR / " in line]
        if errors:
            fail("the layer logged %d errors; the first: %s" % (len(errors), errors[0]))
    print("1440 lines applied: nine blocks from the reservation, main target 1 dumped at "
          "2560x1440 and shown in the window")


if __name__ == "__main__":
    main()
