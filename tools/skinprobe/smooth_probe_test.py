#!/usr/bin/env python3
"""skinprobe smooth over a script: one instance blended between its two ticks
at the frame's fraction, a cut that starts a new slot with its own palette, a
fraction above one that erases the slot's history, a slow frame handing the
palette back, and a wrong line refused with status 2.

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
    status, _ = run("1 1 1 0.5 1 0 0\n", directory)
    if status != 2:
        failures.append(f"a short line ended with status {status}, expected 2")
    status, _ = run("1 1 1 half 1 0 0 0\n", directory)
    if status != 2:
        failures.append(f"a wrong fraction ended with status {status}, expected 2")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
