#!/usr/bin/env python3
"""skinprobe smooth over a script: one instance blended between its two ticks
at the frame's fraction, a cut that starts a new slot with its own palette, a
fraction above one that erases the slot's history, a slow frame handing the
palette back, and a wrong line refused with status 2. Then trajectory frames
of rigid captured objects: the first fast frame makes the entry, motion comes
out 1.5 ticks behind (the same frame twice shifted alike), the restarts (a
tick jump of 3, 201 units in a tick but not 199, a sample a quarter tick after
the last), an incomplete key, the slow frame that empties the table, the sweep
of entries unseen for 81 frames but not 80, and wrong lines.

Usage: smooth_probe_test.py SKINPROBE WINE_EXEC"""

import sys
import tempfile

from probe_script import run_script

probe, wine_exec = sys.argv[1], sys.argv[2]
failures = []

SCRIPT = """\
# key frame tick fraction fast, then each matrix's translation
1 1 1 0.5 1 0 0 0 0 5 0
1 2 2 0.25 1 4 0 0 4 5 0
1 3 2 0.75 1 4 0 0 4 5 0
# 300 units on: another instance
1 4 3 0.5 1 304 0 0 304 5 0
1 5 3 1.5 1 304 0 0 304 5 0
1 6 4 0.5 1 306 0 0 306 5 0
1 7 5 0.5 1 308 0 0 308 5 0
1 8 5 0.5 0 308 0 0 308 5 0
"""

EXPECTED = [
    "slot 1 input 0,0,0 0,5,0",
    "slot 1 smoothed 1,0,0 1,5,0",
    "slot 1 smoothed 3,0,0 3,5,0",
    "slot 2 input 304,0,0 304,5,0",
    "slot 2 input 304,0,0 304,5,0",
    "slot 2 input 306,0,0 306,5,0",
    "slot 2 smoothed 307,0,0 307,5,0",
    "slot 2 input 308,0,0 308,5,0",
]


# key frame tick fraction fast x y z: the object's x, then what comes back:
# the entry's state, the table's entries, input or smoothed, and the x of
# every returned translation (matrix k sits k above the object, y and z 0).
TRAJECTORY = [
    ("7 1 10 0 1 100 0 0", "restart", 1, "input", 100),
    ("7 2 10 0.5 1 100 0 0", "kept", 1, "input", 100),
    # Moved on a new tick: the held position a tick back is 1.5 ticks behind.
    ("7 3 11 0 1 108 0 0", "kept", 1, "smoothed", 100),
    ("7 3 11 0 1 108 0 0", "kept", 1, "smoothed", 100),
    ("7 4 11 0.5 1 108 0 0", "kept", 1, "smoothed", 100),
    ("7 5 12 0 1 116 0 0", "kept", 1, "smoothed", 104),
    ("7 6 12 0.5 1 116 0 0", "kept", 1, "smoothed", 108),
    ("7 7 15 0 1 116 0 0", "restart", 1, "input", 116),
    ("7 8 15 0.5 1 116 0 0", "kept", 1, "input", 116),
    ("7 9 16 0 1 317 0 0", "restart", 1, "input", 317),
    ("7 10 16 0.5 1 317 0 0", "kept", 1, "input", 317),
    ("7 11 17 0 1 516 0 0", "kept", 1, "smoothed", 317),
    ("9 11 17 0 1 0 0 0", "restart", 2, "input", 0),
    ("9 12 17 0.5 1 8 0 0", "kept", 2, "smoothed", 0),
    ("9 13 17 0.75 1 16 0 0", "restart", 2, "input", 16),
    ("0 13 17 0.75 1 16 0 0", "none", 2, "input", 16),
    ("7 14 17 0.75 0 516 0 0", "none", 0, "input", 516),
    ("7 15 18 0 1 516 0 0", "restart", 1, "input", 516),
    ("9 16 18 0.25 1 0 0 0", "restart", 2, "input", 0),
    ("11 17 18 0.5 1 0 0 0", "restart", 3, "input", 0),
    # 82 and 81 frames unseen go at the sweep, 80 stays (and restarts on its
    # frame gap).
    ("7 97 38 0 1 516 0 0", "restart", 2, "input", 516),
    ("11 97 38 0 1 0 0 0", "restart", 2, "input", 0),
]


def trajectory_answer(state, entries, kind, x):
    return f"trajectory {state} {entries} {kind} " + " ".join(f"{x},{k},0" for k in range(20))


def run(script, directory):
    return run_script(wine_exec, probe, "smooth", script, directory)


with tempfile.TemporaryDirectory() as directory:
    status, lines = run(SCRIPT, directory)
    if status != 0:
        failures.append(f"the script ended with status {status}")
    answers = [line.strip() for line in lines if line.startswith("  ")]
    if answers != EXPECTED:
        failures.append("answers:\n  " + "\n  ".join(answers) + "\nexpected:\n  " +
                        "\n  ".join(EXPECTED))
    status, lines = run("".join(f"trajectory {t[0]}\n" for t in TRAJECTORY), directory)
    if status != 0:
        failures.append(f"the trajectory script ended with status {status}")
    answers = [line.strip() for line in lines if line.startswith("  ")]
    expected = [trajectory_answer(*t[1:]) for t in TRAJECTORY]
    for number, (got, want) in enumerate(zip(answers, expected), 1):
        if got != want:
            failures.append(f"trajectory line {number} ({TRAJECTORY[number - 1][0]}):\n  {got}\n"
                            f"expected:\n  {want}")
    if len(answers) != len(expected):
        failures.append(f"{len(answers)} trajectory answers, expected {len(expected)}")
    for wrong in ("trajectory 7 1 10 0 1 100 0\n", "trajectory 7 1 10 half 1 1 2 3\n",
                  "trajectory 7 1 10 0 2 1 2 3\n"):
        status, _ = run(wrong, directory)
        if status != 2:
            failures.append(f"{wrong.strip()!r} ended with status {status}, expected 2")
    status, _ = run("1 1 1 0.5 1 0 0\n", directory)
    if status != 2:
        failures.append(f"a short line ended with status {status}, expected 2")
    status, _ = run("1 1 1 half 1 0 0 0\n", directory)
    if status != 2:
        failures.append(f"a wrong fraction ended with status {status}, expected 2")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
