#!/usr/bin/env python3
"""The built-in sample's story movie end to end: the program runs windowed
under the test display with the validation layer, in a copy of the sample
folder, plays its picture phase and then its movie, dumping every 5th present
(odd, so dumps fall on originals and in-betweens alike). Each dump must be
the picture phase's image, or the clear colour with, inside the movie's
rectangle x 512..767, y 288..431, exactly one of the movie's pictures: an
original (ffmpeg's decode of the stream, converted with BT.601 integers as
the sample converts it) or an in-between of two neighbours (the test
plugins' blend of the two decoded pictures, converted the same way).

Three runs: MovieInterpolation=60 (in-betweens shown, each named by its
"FMV interpolation presented" line; the backend ready and the 60 FPS rate
logged; the codec's trace whole), MovieInterpolation=0 (originals only, 30
FPS), and without tweenbridge.dll (the backend unavailable, originals only).
The second has the sample pause every 16 rows it converts
(NX_SAMPLE_MOVIE_PAUSE): a frame replayed while a picture goes in, which
otherwise only a loaded machine shows now and then, would show it torn there
at almost every run.

Usage: sample_movie_test.py SAMPLE_DIR MOVIE_ORACLE
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_screen_test import CLEAR, HEIGHT, PICTURE, WIDTH, compare_rows  # noqa: E402

MOVIE_W, MOVIE_H, MOVIE_PICTURES = 256, 144, 60
LEFT, TOP = 512, 288
PHASES = 2  # presentation frames per movie frame at 60


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else v


def convert(nv12):
    """An NV12 picture as the rectangle's RGB rows: BT.601 in integers."""
    luma = [298 * y for y in range(256)]
    rows = []
    chroma = MOVIE_W * MOVIE_H
    for y in range(MOVIE_H):
        row = bytearray(MOVIE_W * 3)
        line = nv12[y * MOVIE_W:(y + 1) * MOVIE_W]
        uv = nv12[chroma + (y // 2) * MOVIE_W:chroma + (y // 2 + 1) * MOVIE_W]
        for x in range(MOVIE_W):
            u, v = uv[x & ~1], uv[(x & ~1) + 1]
            l = luma[line[x]]
            row[3 * x] = clamp((l + 409 * v - 56992) >> 8)
            row[3 * x + 1] = clamp((l - 100 * u - 208 * v + 34784) >> 8)
            row[3 * x + 2] = clamp((l + 516 * u - 70688) >> 8)
        rows.append(bytes(row))
    return b"".join(rows)


def blend(a, b, j, factor):
    """The test plugins' in-between of two pictures, sample by sample."""
    return bytes((x * (factor - j) + y * j + factor // 2) // factor for x, y in zip(a, b))


def candidates(oracle_path):
    """Rectangle bytes -> ("original", i) or ("between", right, phase)."""
    with open(oracle_path, "rb") as f:
        data = f.read()
    size = MOVIE_W * MOVIE_H * 3 // 2
    if len(data) != size * MOVIE_PICTURES:
        fail("the movie's decode %s holds %d bytes, not %d pictures" %
             (oracle_path, len(data), MOVIE_PICTURES))
    pictures = [data[i * size:(i + 1) * size] for i in range(MOVIE_PICTURES)]
    known = {}
    for i, p in enumerate(pictures):
        known[convert(p)] = ("original", i)
    for i in range(1, MOVIE_PICTURES):
        for j in range(1, PHASES):
            known.setdefault(convert(blend(pictures[i - 1], pictures[i], j, PHASES)),
                             ("between", i, j))
    return known


CLEAR_ROW = bytes(CLEAR) * WIDTH


def classify(path, known):
    """("picture",) for the picture phase's image, else the movie picture the
    rectangle shows; fails on anything else."""
    with open(path, "rb") as f:
        data = f.read()
    header = b"P6\n1280 720\n255\n"
    if not data.startswith(header) or len(data) != len(header) + WIDTH * HEIGHT * 3:
        fail("frame dump %s is not a 1280x720 PPM" % path)
    pixels = data[len(header):]
    rows = [pixels[y * WIDTH * 3:(y + 1) * WIDTH * 3] for y in range(HEIGHT)]
    # The picture's red quarter, where the movie's frames show the clear colour.
    red = rows[200][3 * 400:3 * 400 + 3]
    if pixels == PICTURE or (red[0] >= 254 and red[1] <= 1 and compare_rows(rows)[0] == 0):
        return ("picture",)
    rect = []
    left, right = LEFT * 3, (LEFT + MOVIE_W) * 3
    for y, row in enumerate(rows):
        if TOP <= y < TOP + MOVIE_H:
            if row[:left] != CLEAR_ROW[:left] or row[right:] != CLEAR_ROW[right:]:
                fail("frame dump %s: row %d beside the movie is not the clear colour" % (path, y))
            rect.append(row[left:right])
        elif row != CLEAR_ROW:
            fail("frame dump %s: row %d is neither the picture's nor the clear colour" % (path, y))
    shown = known.get(b"".join(rect))
    if shown is None:
        fail("frame dump %s: the movie's rectangle is none of its pictures (%s)" %
             (path, rows_shown(rect, known)))
    return shown


def rows_shown(rect, known):
    """Which picture each row of a rectangle matches, as runs of rows: tells a
    picture torn between two from one that is wrong throughout. Rows that
    several pictures share (still parts of the movie) go to the picture that
    matches furthest down from the run's first row, so a tear reads as its two
    pictures, not as every older one that holds the same rows."""
    stride = MOVIE_W * 3
    by_row = {}
    for picture, label in known.items():
        for y in range(MOVIE_H):
            by_row.setdefault((y, picture[y * stride:(y + 1) * stride]), []).append(label)
    labels = [by_row.get((y, row), []) for y, row in enumerate(rect)]
    sets = [set(row_labels) for row_labels in labels]
    runs = []
    first = 0
    while first < len(rect):
        label, last = None, first
        if not labels[first]:
            while last + 1 < len(rect) and not labels[last + 1]:
                last += 1
        else:
            last = -1
            for candidate in labels[first]:
                end = first
                while end + 1 < len(rect) and candidate in sets[end + 1]:
                    end += 1
                if end > last:
                    label, last = candidate, end
        runs.append((first, last, label))
        first = last + 1
    return ", ".join("rows %d-%d %s" % (first, last, " ".join(map(str, label)) if label else "none")
                     for first, last, label in runs)


def layer_settings(work):
    path = os.path.join(work, "vk_layer_settings.txt")
    log = os.path.join(work, "validation.log")
    with open(path, "w") as f:
        f.write("khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                "khronos_validation.log_filename = %s\n"
                "khronos_validation.report_flags = error,warn\n" % log)
    return path, log


# In-between dumps the MovieInterpolation=60 run must show.
LEAST_BETWEEN = 5


def run(sample_dir, rate, with_bridge, known, pause=0):
    """The run's output and its dumps by present number, classified; `pause`:
    the rows converted between the sample's pauses (0: none)."""
    with tempfile.TemporaryDirectory(prefix="vorelin-movie-") as work:
        for name in os.listdir(sample_dir):
            source = os.path.join(sample_dir, name)
            if name == "tweenbridge.dll" and not with_bridge:
                continue
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(work, name))
            elif name.endswith(".exe") or name.endswith(".dll"):
                shutil.copy(source, work)
        with open(os.path.join(work, "vorelin-settings.ini"), "w") as f:
            f.write("[Vorelin]\nVersion=7\nMovieInterpolation=%d\n" % rate)
        local = os.path.join(work, "local")
        os.makedirs(local)
        settings, log = layer_settings(work)
        windows_work = "Z:" + work.replace("/", "\\")
        env = dict(os.environ)
        env.pop("NX_HEADLESS", None)
        env.update({"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                    "LOCALAPPDATA": "Z:" + local.replace("/", "\\"),
                    "NX_SAMPLE_MOVIE": "1", "NX_SAMPLE_TICKS": "10", "NX_DUMP_FRAMES": "5",
                    "NX_DATA_ROOT": windows_work, "VORELIN_TRACE_INTERPOLATION": "1",
                    "VORELIN_TRACE_MOVIE": "1", "NX_SAMPLE_MOVIE_PAUSE": str(pause),
                    "VK_INSTANCE_LAYERS": "VK_LAYER_KHRONOS_validation",
                    "VK_LAYER_SETTINGS_PATH": settings})
        try:
            done = subprocess.run(["wine", windows_work + "\\Vorelin.exe"], cwd=work, env=env,
                                  capture_output=True, text=True, errors="replace", timeout=400)
        except subprocess.TimeoutExpired:
            fail("the sample did not end (MovieInterpolation=%d)" % rate)
        output = done.stdout + done.stderr
        if done.returncode != 0:
            fail("the sample ended with status %d (MovieInterpolation=%d):\n%s" %
                 (done.returncode, rate, output))
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                errors = [line for line in f if "(ERROR / " in line]
            if errors:
                fail("the layer logged %d errors; the first: %s" % (len(errors), errors[0]))
        frames = os.path.join(work, "frames")
        dumps = {}
        for name in sorted(os.listdir(frames)) if os.path.isdir(frames) else []:
            m = re.fullmatch(r"(\d+)\.ppm", name)
            if m:
                dumps[int(m.group(1))] = classify(os.path.join(frames, name), known)
        if not any(d[0] != "picture" for d in dumps.values()):
            fail("no dump shows the movie (MovieInterpolation=%d):\n%s" % (rate, output))
        return output, dumps


def expect_lines(output, lines, what):
    for line in lines:
        if not re.search(line, output, re.M):
            fail("%s: no line %r in:\n%s" % (what, line, output))


def expect_originals_only(dumps, what):
    between = [n for n, d in dumps.items() if d[0] == "between"]
    if between:
        fail("%s: in-betweens at presents %s" % (what, between))


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    sample_dir, oracle = sys.argv[1:]
    known = candidates(oracle)

    # In-betweens show on the presents between two pictures, and the sample
    # waits for the frames it queued before each picture goes in: a loaded
    # machine may present little more than once a picture. A run with too few
    # in-between dumps is made again, twice at most, saying so; every check
    # applies to the run judged.
    for attempt in range(3):
        output, dumps = run(sample_dir, 60, True, known)
        between = sorted(n for n, d in dumps.items() if d[0] == "between")
        if len(between) >= LEAST_BETWEEN or attempt == 2:
            break
        print("only %d dumps show an in-between in this run (a loaded machine): running it again"
              % len(between))
    expect_lines(output, [r"^Vorelin interpolation backend ready",
                          r"Vorelin presentation rate 60 FPS for interpolated fullscreen movie",
                          r"^Movie 0x[0-9a-f]+ configure 256x144 input=\d+ AVCC=\d+ "
                          r"SPS/PPS=\d+ NAL-width=4 result=1",
                          r"^Movie 0x[0-9a-f]+ output 61 slot=\d+ .* flags=0x4 ",
                          r"^Movie 0x[0-9a-f]+ release outputs=61",
                          r"^Sample movie: 60 pictures shown, \d+ presents, end of stream 1"],
                 "MovieInterpolation=60")
    if re.search(r"Vorelin H\.264 .* failed", output):
        fail("the decoder failed:\n" + output)
    if len(between) < LEAST_BETWEEN:
        fail("only %d dumps show an in-between (%s): %s" % (len(between), between, dumps))
    # An in-between stays on screen until the next original replaces it (at
    # fewer presents a second than the rate, more than one present may show
    # it): the last one presented by the dump's present is the one it shows.
    presented = [(int(m.group(3)), int(m.group(1)), int(m.group(2))) for m in re.finditer(
        r"^FMV interpolation presented generation=\d+ right=(\d+) phase=(\d+)/%d present=(\d+) "
        % PHASES, output, re.M)]
    for n in between:
        _, right, phase = dumps[n]
        named = [(r, p) for present, r, p in presented if present <= n]
        if not named or named[-1] != (right, phase):
            fail("dump %d shows the in-between before picture %d, phase %d, but the last "
                 "presented by then is %s:\n%s" % (n, right, phase,
                                                    named[-1] if named else None, output))
    print("MovieInterpolation=60: %d dumps, %d of them in-betweens" % (len(dumps), len(between)))

    output, dumps = run(sample_dir, 0, True, known, pause=16)
    expect_lines(output, [r"Vorelin presentation rate 30 FPS for fullscreen movie",
                          r"^Sample movie: 60 pictures shown"], "MovieInterpolation=0")
    expect_originals_only(dumps, "MovieInterpolation=0")
    print("MovieInterpolation=0: %d dumps, originals only" % len(dumps))

    output, dumps = run(sample_dir, 60, False, known)
    expect_lines(output, [r"Vorelin interpolation backend unavailable \(126\)",
                          r"^Sample movie: 60 pictures shown"], "without tweenbridge.dll")
    expect_originals_only(dumps, "without tweenbridge.dll")
    print("without tweenbridge.dll: %d dumps, originals only" % len(dumps))


if __name__ == "__main__":
    main()
