#!/usr/bin/env python3
"""The built-in sample's loop on the game-tick clock, seen from outside: the
program runs windowed at 120 Hz for 600 ticks with a line per pass, and every
pass's tick and pacing word must be what the clock's rules give for the frame
time and presentation flag the pass logged; the sample's gated logic (a
counter stepped on ticks, a step held at its entry, a distance scaled by the
frame time) must follow. Then at Fps=30 every pass is a tick.

Usage: sample_clock_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
import sample_screen_test as screen  # noqa: E402

TICK = 1.0 / 30.0
NOMINAL = struct.unpack("<f", struct.pack("<I", 0x3D088889))[0]
PASS = re.compile(r"^Sample pass (\d+): dt=0x([0-9a-f]{8}) flag=(\d) due=(\d) tick=(\d+) "
                  r"word=0x([0-9a-f]{16}) counter=(\d+) held=(\d+) distance=0x([0-9a-f]{8}) "
                  r"claim=(\d) mode=(\d)$")


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def of_bits(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def usable(bits):
    return bits <= 0x3DCCCCCD or bits == 0x80000000


class Clock:
    """The clock's rules, step by step, in double precision."""

    def __init__(self):
        self.acc = 0.0
        self.tick = 0

    def feed(self, bits, flag):
        due = 1
        if flag == 1 and usable(bits):
            self.acc += of_bits(bits)
            if self.acc + 1e-8 >= TICK:
                self.acc -= TICK
                if self.acc < 0 or self.acc >= TICK:
                    self.acc = 0.0
            else:
                due = 0
        else:
            self.acc = 0.0
        self.tick = (self.tick + due) & 0xFFFFFFFF
        short = flag == 1 and 0 < bits < 0x3CFDF3B6
        word = (self.tick << 32) | f32_bits(self.acc * 30.0) | (short << 31)
        return due, word


def scaled_step(bits, flag):
    """The distance's step: 1.0 a 30 Hz frame, scaled while the gate is open."""
    if flag != 1 or not usable(bits):
        return 1.0
    step = f32(of_bits(bits) / NOMINAL * 1.0)
    return step if step == step and abs(step) != float("inf") else 1.0


def passes_of(text):
    found = [PASS.match(line.strip()) for line in text.splitlines()]
    return [tuple(m.groups()) for m in found if m]


def check_passes(text, ticks_wanted):
    passes = passes_of(text)
    if not passes:
        fail("no pass lines:\n" + text[-4000:])
    clock, distance = Clock(), 0.0
    for n, (number, dt, flag, due, tick, word, counter, held, dist, claim, mode) in enumerate(
            passes, 1):
        if int(number) != n:
            fail("pass %s out of order, expected %d" % (number, n))
        if (claim, mode) != ("0", "1"):
            fail("pass %d: claim %s mode %s; the sample has no request to claim and null menu "
                 "chains, so claim 0 and mode 1" % (n, claim, mode))
        bits, flag = int(dt, 16), int(flag)
        if n == 1 and flag != 0:
            fail("the first pass runs before any present, so pacing is off: flag %d" % flag)
        want_due, want_word = clock.feed(bits, flag)
        distance = f32(distance + scaled_step(bits, flag))
        got = (int(due), int(tick), int(word, 16))
        if got != (want_due, clock.tick, want_word):
            fail("pass %d (dt 0x%08x flag %d): due %d tick %d word 0x%016x, the clock's rules "
                 "give due %d tick %d word 0x%016x" % (n, bits, flag, got[0], got[1], got[2],
                                                       want_due, clock.tick, want_word))
        if int(counter) != clock.tick or int(held) != clock.tick:
            fail("pass %d: counter %s and held steps %s, not the %d ticks"
                 % (n, counter, held, clock.tick))
        if int(dist, 16) != f32_bits(distance):
            fail("pass %d: distance 0x%s, its sum gives 0x%08x" % (n, dist, f32_bits(distance)))
    if clock.tick != ticks_wanted:
        fail("%d ticks run, not %d" % (clock.tick, ticks_wanted))
    m = re.search(r"Sample present: (\d+) presents, (\d+) ticks", text)
    if not m or int(m.group(2)) != ticks_wanted or int(m.group(1)) != len(passes):
        fail("the count line does not match the passes:\n" + text[-4000:])
    return passes, distance


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    sample_dir = sys.argv[1]

    status, text, _ = screen.run(sample_dir, {"VORELIN_REFRESH_RATE": "120",
                                              "NX_SAMPLE_TICKS": "600",
                                              "NX_SAMPLE_PASSES": "1"}, False)
    if status != 0:
        fail("status %d at 120 Hz:\n%s" % (status, text[-4000:]))
    passes, distance = check_passes(text, 600)
    paced = sum(1 for p in passes if p[2] == "1")
    if len(passes) <= 600 or paced == 0:
        fail("%d passes (%d paced) for 600 ticks at 120 Hz" % (len(passes), paced))
    print("120 Hz: %d passes for 600 ticks, %d paced; distance %.3f" % (len(passes), paced,
                                                                         distance))

    status, text, _ = screen.run(sample_dir, {"settings": "[Vorelin]\nVersion=7\nFps=30\n",
                                              "NX_SAMPLE_PASSES": "1"}, False)
    if status != 0:
        fail("status %d at 30 Hz:\n%s" % (status, text[-4000:]))
    passes, _ = check_passes(text, 60)
    if len(passes) != 60 or any(p[3] != "1" for p in passes):
        fail("at 30 Hz not every pass is a tick")
    print("30 Hz: a tick every pass")
    print("PASS")


if __name__ == "__main__":
    main()
