#!/usr/bin/env python3
"""A bench-pad player on the built-in sample's PC settings page. The sample
runs windowed under the test display with NX_SAMPLE_PC_PAGE beside a
settings file of its own; a second program holds player 1's buttons on the
sample's bench pad (Local\\VorelinBenchPad-<pid>), one hold at a time:
d-pad Right on the Display tab steps the frame-rate limit (a "120 FPS" text
is made), R moves to the next tab (tab 2), X, the Apply button, asks "Save
all settings?" in the game's dialog with nothing staged, and A answers Yes
once the dialog takes answers. The page saves and leaves long before its
time is up, the sample exits 0 and the settings file holds Fps=120.

Usage: sample_pc_page_bench_pad_test.py SAMPLE_DIR DRIVER_EXE
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_screen_test import Lines, fail, start_sample  # noqa: E402
from sample_pc_page_test import Display, stop_sample, wait_for_exit  # noqa: E402

SECONDS = 200  # far beyond the run: only the save may close the page
SETTINGS = "[Vorelin]\nVersion=7\nFps=60\nButtonPrompts=1\nP1Device=auto\n"
# The bench pad's buttons are a controller's, in the order East, South,
# North, West, ... of the [Player1.Gamepad] names, and the default map makes
# South (an Xbox pad's A) the console's A; the shoulders, North and the d-pad
# keep their places.
A, R, X, RIGHT = 1 << 1, 1 << 7, 1 << 2, 1 << 14


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    sample_dir, driver = sys.argv[1], sys.argv[2]
    display = Display()
    with tempfile.TemporaryDirectory(prefix="vorelin-pc-page-pad-") as work:
        settings = os.path.join(work, "vorelin-settings.ini")
        with open(settings, "w", newline="") as f:
            f.write(SETTINGS)
        process = start_sample(sample_dir, work, {"NX_SAMPLE_PC_PAGE": str(SECONDS)})
        display.pid = process.pid
        lines = Lines(process)

        def driver_run(*args):
            env = dict(os.environ, WINEDEBUG="-all")
            run = subprocess.run(["wine", driver, pid, *args], env=env, capture_output=True,
                                 text=True, errors="replace", timeout=120)
            if run.returncode != 0:
                fail("the driver failed (%d): %s%s\n%s"
                     % (run.returncode, run.stdout, run.stderr, lines.text()))

        def press(buttons, pattern, what, wait):
            """A press of 0.1 s, well below the pad's first repeat (18 frames),
            until PATTERN shows: a press that fell between two of the sample's
            frames, or that the dialog was not taking yet, is made again after
            WAIT seconds."""
            for _ in range(30):
                driver_run("%x" % buttons, "100")
                if lines.wait_for(pattern, wait) is not None:
                    return
            fail("%s: no line %r:\n%s" % (what, pattern, lines.text()))

        try:
            found = lines.wait_for(r"^Sample PC page: bench pad of process (\d+)$", 120)
            if found is None:
                fail("the page did not open:\n" + lines.text())
            pid = re.search(r"(\d+)$", found).group(1)
            if not display.wait_caption("60", 30).endswith("Cap 60"):
                fail("no window with Cap 60:\n" + lines.text())
            display.hover_first_row()
            driver_run("0")  # the block in use: player 1 is the bench pad from here on
            if lines.wait_for(r"^Sample PC page: second 2: ", 60) is None:
                fail("the page is not running:\n" + lines.text())
            press(RIGHT, r'^Sample PC page: second \d+ made "120 FPS"$', "Right", 10)
            raised = display.wait_caption("120", 30)
            if not raised.endswith("Cap 120"):
                fail("caption %r after Right, not Cap 120:\n%s" % (raised, lines.text()))
            press(R, r"^Sample PC page: tab 2$", "the next-tab button", 10)
            press(X, r'^Sample PC page: second \d+ made "Save all settings\?"$',
                  "the Apply button", 10)
            press(A, r"^Sample PC page: page saved and left \(registered 0\)$",
                  "A on the question", 1)
            status = wait_for_exit(process, lines)
        finally:
            text = stop_sample(process, lines, display)
        if status != 0:
            fail("status %d:\n%s" % (status, text))
        with open(settings, newline="") as f:
            kept = f.read()
        if not re.search(r"^Fps=120\r?$", kept, re.M):
            fail("the settings file holds no Fps=120:\n%s\n%s" % (kept, text))
        if re.search(r"^Sample PC page: page closed", text, re.M):
            fail("the page ran out its time instead of leaving:\n" + text)
    print("Right: %s; tab 2; \"Save all settings?\" answered Yes; the file holds Fps=120" % raised)


if __name__ == "__main__":
    main()
