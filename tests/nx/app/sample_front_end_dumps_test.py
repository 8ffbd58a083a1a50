#!/usr/bin/env python3
"""The built-in sample's frame dumps with the engine front end in one mode of
its switch: the program runs headless (no window, so no display is needed),
dumps every 30th present, and frames/00030.ppm and frames/00060.ppm must be
the picture the sample draws. Verifying (mode 2) also prints each request
count once, since the frame is recorded once.

Usage: sample_front_end_dumps_test.py SAMPLE_DIR WINE_EXEC MODE [NAME=VALUE...]
(run under tools/with-wine: WINEPREFIX and the server are set); each NAME=VALUE
is one more switch for the run."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_screen_test import HEIGHT, WIDTH, compare_rows  # noqa: E402

# Lines that verifying prints once for the sample's one recorded frame: its
# indexed draw, and its pool binds and vertex layout through the front end.
VERIFY_LINES = ("Native shared indexed draw requests: 1\n",
                "Native engine indexed packets verified: 1\n",
                "Native shared texture pool bindings: 1\n",
                "Native shared sampler pool bindings: 1\n",
                "Native shared vertex attribute requests: 1\n",
                "Native shared vertex stream requests: 1\n")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check_dump(path, output):
    if not os.path.exists(path):
        fail("no frame dump %s; the run printed:\n%s" % (path, output))
    with open(path, "rb") as f:
        data = f.read()
    header = b"P6\n1280 720\n255\n"
    if not data.startswith(header) or len(data) != len(header) + WIDTH * HEIGHT * 3:
        fail("frame dump %s is not a 1280x720 PPM" % path)
    pixels = data[len(header):]
    bad, first = compare_rows(pixels[y * WIDTH * 3:(y + 1) * WIDTH * 3] for y in range(HEIGHT))
    if bad:
        fail("frame dump %s: %d pixels differ from the picture; first at %s" % (path, bad, first))


def main():
    if len(sys.argv) < 4 or any("=" not in a for a in sys.argv[4:]):
        fail(__doc__)
    sample_dir, wine_exec, mode = sys.argv[1:4]
    switches = dict(a.split("=", 1) for a in sys.argv[4:])
    with tempfile.TemporaryDirectory(prefix="vorelin-front-end-dumps-") as work:
        shutil.copy(os.path.join(sample_dir, "Vorelin.exe"), work)
        shutil.copytree(os.path.join(sample_dir, "assets"), os.path.join(work, "assets"))
        with open(os.path.join(work, "vorelin-settings.ini"), "w") as f:
            f.write("[Vorelin]\nVersion=7\nFps=30\n")
        local = os.path.join(work, "local")
        os.makedirs(local)
        env = dict(os.environ)
        windows_work = "Z:" + work.replace("/", "\\")
        env.update({"NX_HEADLESS": "1", "NX_DUMP_FRAMES": "30", "NX_DATA_ROOT": windows_work,
                    "VORELIN_VULKAN_ENGINE_FRONT_END": mode,
                    "LOCALAPPDATA": "Z:" + local.replace("/", "\\")})
        env.update(switches)
        # By its path: a bare name is looked for beside the launcher first.
        program = windows_work + "\\Vorelin.exe"
        try:
            run = subprocess.run([wine_exec, program], cwd=work, env=env, capture_output=True,
                                 text=True, errors="replace", timeout=240)
        except subprocess.TimeoutExpired:
            fail("the sample did not end")
        output = run.stdout + run.stderr
        if run.returncode != 0:
            fail("the sample ended with status %d:\n%s" % (run.returncode, output))
        for n in (30, 60):
            check_dump(os.path.join(work, "frames", "%05d.ppm" % n), output)
    for line in VERIFY_LINES:
        want = 1 if mode == "2" else 0
        if output.count(line) != want:
            fail("%r printed %d times, not %d:\n%s" % (line, output.count(line), want, output))
    print("mode %s%s: frame dumps 00030.ppm and 00060.ppm match the picture"
          % (mode, "".join(" " + a for a in sys.argv[4:])))


if __name__ == "__main__":
    main()
