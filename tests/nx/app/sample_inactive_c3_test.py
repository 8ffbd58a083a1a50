#!/usr/bin/env python3
"""The sample's model transform at the inactive-C3 shortcut, seen from
outside: the frame's picture binds the identity in the vertex stage's uniform
slot 0 (constant buffer 3); at Fps=30 no frame is a fast one, so the
shortcut skips every read, and with VORELIN_INACTIVE_C3=2 it also runs the
full path beside the skip and compares the two. The program ends with status
0 and logs the first request's counts.

Usage: sample_inactive_c3_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sample_screen_test as screen  # noqa: E402

LINE = ("Inactive C3: requests 1 skipped 1 compared 1 full 0 unknown 0 active 0 clockOn 0 "
        "diagnostic 0")


fail = screen.fail


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    status, text, _ = screen.run(sys.argv[1], {"settings": "Fps=30\n",
                                               "VORELIN_INACTIVE_C3": "2"}, False)
    if status != 0:
        fail("status %d:\n%s" % (status, text))
    lines = text.splitlines()
    if LINE not in lines:
        seen = [line for line in lines if line.startswith("Inactive C3:")]
        fail("no line %r; the shortcut's lines: %r\n%s" % (LINE, seen, text))
    if "Inactive C3 shortcut differs from original model transform" in text:
        fail("the skip and the full path disagreed:\n" + text)
    print(LINE)


if __name__ == "__main__":
    main()
