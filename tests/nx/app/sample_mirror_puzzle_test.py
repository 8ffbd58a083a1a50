#!/usr/bin/env python3
"""The built-in sample with NX_SAMPLE_MIRROR and NX_SAMPLE_PUZZLE, seen from
outside: the program runs windowed under the test display at 120 Hz beside a
settings file of its own, for the sample's 60 ticks. Its character turns 12
degrees a tick across 0, is reset, changed, released and remade, and its
attached model's root moves; the line at tick 60 must show the model's mirror
slot confirmed again and smoothed, most fast frames' facing smoothed between
the ticks with no turn between two presents above two ticks' (a turn across 0
taken the long way would be near 180), and the model matrix's binds owned by
the mirror. Its second-kind form (row 42, with its own attached model, bound
through the second kind's file and resource functions) must be held whole,
confirmed and smoothed too. The puzzle object's line must show it registered
and counted after two model changes, the registry consistent, and palette
binds carrying the capture on the fast frames. The window shows the sample's
picture unchanged.

Usage: sample_mirror_puzzle_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_screen_test import compare_client, fail, find_client, run  # noqa: E402

SETTINGS = "[Vorelin]\nVersion=7\nFps=120\n"
LEAST_FAST_FRAMES = 60
MIRROR = re.compile(
    r"Sample mirror: tick 60: slot (\w+) meshes=(\d+) passes=(\d+) attached=(\d+) "
    r"confirmed=(\d+) steps=(\d+) outcome=(-?\d+); "
    r"fast frames (\d+), smoothed (\d+), largest turn ([\d.]+) degrees; binds (\d+), "
    r"owned (\d+); scene calls (\d+), forgotten (\d+); resets (\d+), member changes (\d+), "
    r"releases (\d+), remakes (\d+), moves (\d+), re-parented (\d+)")
SECOND = re.compile(
    r"Sample mirror: tick 60: second kind: slot (\w+) meshes=(\d+) passes=(\d+) "
    r"attached=(\d+) confirmed=(\d+); smoothed (\d+)")
PUZZLE = re.compile(
    r"Sample puzzle: tick 60: objects (\d+) active (\d+) captures (\d+) consistent (\d); "
    r"model changes (\d+); palettes (\d+), draws (\d+), palette binds with the capture (\d+)")


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    env = {"settings": SETTINGS, "VORELIN_REFRESH_RATE": "120", "NX_SAMPLE_MIRROR": "1",
           "NX_SAMPLE_PUZZLE": "1"}
    # Only fast frames are smoothed, and a loaded machine presents too few of
    # them for the shares below to mean anything: such a run (fewer than
    # LEAST_FAST_FRAMES, where a run here has about 180) is made again,
    # saying so, the second time on the sample's own frame time of 1/120 s,
    # which no load changes; every check applies to the run that is judged.
    for attempt in range(2):
        status, text, (frame, width, height) = run(
            sys.argv[1], dict(env, NX_SAMPLE_FRAME_RATE="120") if attempt else env, True)
        if status != 0:
            fail("status %d:\n%s" % (status, text))
        m = MIRROR.search(text)
        if not m or int(m.group(8)) >= LEAST_FAST_FRAMES or attempt == 1:
            break
        print("only %s fast frames in this run (a loaded machine): running it again on the "
              "sample's own frame time" % m.group(8))
    place = find_client(frame, width, height)
    if place is None:
        fail("no client of the sample's clear colour on the screen:\n" + text)
    bad, first = compare_client(frame, width, *place)
    if bad:
        fail("%d client pixels differ from the picture; first at %s" % (bad, first))

    m = MIRROR.search(text)
    if not m:
        fail("no mirror line at tick 60:\n" + text)
    slot, meshes, passes, attached = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
    confirmed, steps, outcome = int(m.group(5)), int(m.group(6)), int(m.group(7))
    fast, smoothed, turn = int(m.group(8)), int(m.group(9)), float(m.group(10))
    binds, owned, scene_calls = int(m.group(11)), int(m.group(12)), int(m.group(13))
    changes = [int(m.group(g)) for g in (15, 16, 17, 18, 19, 20)]
    if "Sample mirror: character of row 41 (character/20/c20_00.GFS) made" not in text:
        fail("no character 20 made:\n" + text)
    # Its 22 drawn meshes and the attached model's 6, three passes each.
    if slot != "held" or (meshes, passes, attached) != (28, 84, 1):
        fail("the character's slot does not hold it with its attachment: " + m.group(0))
    if confirmed != 1 or changes != [2, 2, 1, 1, 2, 2]:
        fail("the character's slot is not confirmed again after its changes: " + m.group(0))
    if fast == 0 or smoothed * 2 < fast:
        fail("too few fast frames smoothed: " + m.group(0))
    if steps == 0 and outcome != 0:
        fail("a smoothing outcome without steps: " + m.group(0))
    # The facing shown lags the game's by up to a tick and snaps to it where
    # the smoothing starts again: two ticks' turn at most.
    if not 0 < turn <= 24.5:
        fail("a turn between presents of %.2f degrees: %s" % (turn, m.group(0)))
    if binds == 0 or owned * 2 < binds:
        fail("the model matrix's binds are not owned: " + m.group(0))
    if scene_calls == 0:
        fail("no position smoothing call: " + m.group(0))
    # The second-kind form, bound through its own file and resource functions:
    # its 20 drawn meshes and its attached model's 6.
    if "Sample mirror: character of row 42 (character/20/c20_02_0001.GMD) made" not in text:
        fail("no second-kind character made:\n" + text)
    k = SECOND.search(text)
    if not k or (k.group(1), int(k.group(2)), int(k.group(3)), int(k.group(4)),
                 int(k.group(5))) != ("held", 26, 78, 1, 1) or int(k.group(6)) * 2 < fast:
        fail("the second-kind character is not mirrored and smoothed:\n" + text)

    if "Sample puzzle: object of puzzle/object/c001_010.GMD laid out" not in text:
        fail("no puzzle object laid out:\n" + text)
    p = PUZZLE.search(text)
    if not p:
        fail("no puzzle line at tick 60:\n" + text)
    objects, active, consistent = int(p.group(1)), int(p.group(2)), int(p.group(4))
    changes, draws, captured = int(p.group(5)), int(p.group(7)), int(p.group(8))
    if objects != 1 or active != 1 or consistent != 1 or changes != 2:
        fail("the puzzle object is not registered and counted after its model changes: " +
             p.group(0))
    if not 0 < captured <= draws:
        fail("no palette bind carried the capture: " + p.group(0))
    print("mirror: %s; puzzle: %s; picture at %s matches" % (m.group(0), p.group(0), place))


if __name__ == "__main__":
    main()
