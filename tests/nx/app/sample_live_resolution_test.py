#!/usr/bin/env python3
"""The built-in sample's game renderer changing its render height while the
sample presents: the program runs headless with NX_SAMPLE_LIVE_RESOLUTION
beside a settings file of its own (720 lines), the trace on
(NX_RESOLUTION_TRACE=1), the validation layer logging to a file, and some
presents dumped with main target 1's texture.

The renderer's initialisation gets a 768 MiB render heap; its first build is
at 1280x720. Asked for 1440 lines, the window side's request is claimed,
reserved in the heap, the rebuild takes all nine blocks from the reservation
and keeps the index owner, the heap is verified and the change applied
(status 3). Asked for 1440 and then 2160 lines, whose blocks do not fit in
the heap's pool, the second change goes through 720 lines, is retried 16
times and restores 1440 lines (status 4). Each trace is compared line for
line. Every dumped main target is at the size of its rebuild, its clear
colour with the sample's 2x2 picture in its bottom-right corner, and the
presented frame is the target's bottom-right 1280x720; the layer logs no
error.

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


def event(name, generation, desired, previous, height, phase, attempt):
    return ("LiveResolution event=%s generation=%d desired=%d previous=%d height=%d phase=%d "
            "attempt=%d" % (name, generation, desired, previous, height, phase, attempt))


def heap(word, height, rest):
    return r"LiveResolution heap=%s height=%d %s" % (word, height, rest)


RESERVED = r"roles=9 bytes=\d+ capacity=805306368"
VERIFIED = ("main_targets=8 consumed=9 viewport=%dx%d auxiliary=1280x720 "
            "index_owner=preserved")
# The blocks of 2160 lines do not fit in the render heap's pool beside those
# of 1440, nor beside those of 720: the change goes through 720 lines, is
# retried 16 times and restores 1440 lines.
NO_ROOM_4 = heap("capacity", 2160, "failed_role=4 request_B=33431551 reserved_roles=4")
NO_ROOM_8 = heap("capacity", 2160, "failed_role=8 request_B=33431551 reserved_roles=8")

TO_1440 = [
    r"LiveResolution event=request generation=1 height=1440",
    event("claim", 1, 1440, 720, 1440, 0, 0),
    event("reserve", 1, 1440, 720, 1440, 0, 0),
    heap("reserved", 1440, RESERVED),
    heap("verified", 1440, VERIFIED % (2560, 1440)),
    event("verified", 1, 1440, 720, 1440, 0, 0),
    event("applied", 1, 1440, 720, 1440, 0, 0),
]
TO_2160 = [
    r"LiveResolution event=request generation=2 height=2160",
    event("claim", 2, 2160, 1440, 2160, 0, 0),
    event("reserve", 2, 2160, 1440, 2160, 0, 0),
    NO_ROOM_4,
    heap("reserved", 720, RESERVED),
    event("stage720", 2, 2160, 1440, 720, 0, 0),
    heap("verified", 720, VERIFIED % (1280, 720)),
    event("verified", 2, 2160, 1440, 720, 0, 0),
] + [line for attempt in range(16)
     for line in (event("retry-reserve", 2, 2160, 1440, 2160, 1, attempt), NO_ROOM_8)] + [
    event("restore", 2, 2160, 1440, 1440, 2, 0),
    event("retry-reserve", 2, 2160, 1440, 1440, 2, 0),
    heap("reserved", 1440, RESERVED),
    heap("verified", 1440, VERIFIED % (2560, 1440)),
    event("verified", 2, 2160, 1440, 1440, 2, 0),
    event("rejected", 2, 2160, 1440, 1440, 2, 0),
]


def rebuild(width, height, reserving, served):
    return (r"Sample live resolution: rebuild at %dx%d \(target height %d, reserving %d\), "
            r"%d of 9 blocks from the reservation, main target 1 in block 0x[0-9a-f]+"
            % (width, height, height, reserving, served))


def drawing(width, height):
    return (r"Sample live resolution: drawing main target 1 \(0x%x, %dx%d\) into the window"
            % (TARGET_TEXTURE, width, height))


def asked(width, height, lines, generation):
    return (r"Sample live resolution: renderer %dx%d, asked for %d lines \(generation %d\)"
            % (width, height, lines, generation))


def status(number, name, height, width):
    return (r"Sample live resolution: status %d \(%s\), current height %d, renderer %dx%d"
            % (number, name, height, width, height))


SAMPLE_TO_1440 = [
    r"Sample live resolution: render heap of 768 MiB at 0x[0-9a-f]+ \(the game asks 512 MiB\)",
    rebuild(1280, 720, 0, 0),
    asked(1280, 720, 1440, 1),
    drawing(1280, 720),
    rebuild(2560, 1440, 1, 9),
    status(3, "applied", 1440, 2560),
]
# The next height is asked in the pass that saw the change before it end.
SAMPLE_TO_2160 = SAMPLE_TO_1440 + [
    asked(2560, 1440, 2160, 2),
    drawing(2560, 1440),
    rebuild(1280, 720, 1, 9),
    drawing(1280, 720),
    rebuild(2560, 1440, 1, 9),
    status(4, "rejected", 1440, 2560),
    drawing(2560, 1440),
]

# (heights asked, presents, trace, sample lines, {present: target size dumped})
RUNS = [
    ("1440", 30, TO_1440, SAMPLE_TO_1440 + [drawing(2560, 1440)], {20: (2560, 1440)}),
    ("1440,2160", 100, TO_1440 + TO_2160, SAMPLE_TO_2160, {50: (1280, 720), 100: (2560, 1440)}),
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


def run(sample_dir, wine_exec, heights, presents, trace, sample, dumps):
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
        env.update({"NX_HEADLESS": "1", "NX_SAMPLE_LIVE_RESOLUTION": heights,
                    "NX_SAMPLE_TICKS": str(presents), "NX_RESOLUTION_TRACE": "1",
                    "NX_DUMP_FRAMES": str(min(dumps)), "NX_DUMP_TEXTURES": "%x" % TARGET_TEXTURE,
                    "NX_DATA_ROOT": windows_work,
                    "LOCALAPPDATA": "Z:" + local.replace("/", "\\"),
                    "VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation",
                    "VK_LAYER_SETTINGS_PATH": settings})
        try:
            done = subprocess.run([wine_exec, windows_work + "\\Vorelin.exe"], cwd=work, env=env,
                                  capture_output=True, text=True, errors="replace", timeout=240)
        except subprocess.TimeoutExpired:
            fail("the sample did not end (%s)" % heights)
        output = done.stdout + done.stderr
        if done.returncode != 0:
            fail("the sample ended with status %d (%s):\n%s" % (done.returncode, heights, output))
        expect_in_order(done.stderr.splitlines(), trace, "LiveResolution", "trace", output)
        expect_in_order(done.stdout.splitlines(), sample, "Sample live resolution", "sample",
                        output)
        if "Sample present: %d presents, %d ticks" % (presents, presents) not in done.stdout:
            fail("not %d presents (%s):\n%s" % (presents, heights, output))
        frames = os.path.join(work, "frames")
        for present, (width, height) in sorted(dumps.items()):
            check_ppm(os.path.join(frames, "%05d_%x.ppm" % (present, TARGET_TEXTURE)), width,
                      height, output)
            check_ppm(os.path.join(frames, "%05d.ppm" % present), 1280, 720, output)
        if not os.path.exists(log):
            fail("the validation layer wrote no log: was it loaded?\n" + output)
        with open(log, errors="replace") as f:
            errors = [line for line in f if "(ERROR / " in line]
        if errors:
            fail("the layer logged %d errors (%s); the first: %s" % (len(errors), heights,
                                                                     errors[0]))


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    sample_dir, wine_exec = sys.argv[1:]
    for heights, presents, trace, sample, dumps in RUNS:
        run(sample_dir, wine_exec, heights, presents, trace, sample, dumps)
        print("%s lines: the trace, the rebuilds and the dumped target at %s as expected"
              % (heights, ", ".join("%dx%d" % size for size in dumps.values())))


if __name__ == "__main__":
    main()
