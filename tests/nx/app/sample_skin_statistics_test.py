#!/usr/bin/env python3
"""The CPU skin statistics of a plain run of the sample, seen from outside:
with the start-up defaults and a device that keeps the CPU skin paths shut,
the periodic prints from the 60th present on (the 60th and 120th among
them) each hold the zero
in-place morph line and then the device mirror line, every counter 0, and
the whole output holds no asynchronous-skin, repeat-joint or CPU skin line.

Usage: sample_skin_statistics_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sample_screen_test as screen  # noqa: E402

ZERO_IN_PLACE = ("Zero in-place morph: mode 1 considered 0 skipped 0 verified 0 mismatches 0 "
                 "source-hits 0 source-misses 0 source-bad 0 compared 0 copied 0 retained 0 "
                 "evicted 0 budget-fallback 0 proof-hits 0 proof-scans 0 identity-rejects 0 "
                 "owned-rechecks 0 source-scans 0 source-vertices 0")
MIRROR = ("CPU skin device mirror: mode 1 batches 0 regions 0 bytes 0 bindings 0 host-controls 0 "
          "invalidations 0 allocation-failures 0 blocked-CPU-reads 0 blocked-CPU-writers 0")
ABSENT = re.compile(r"^(Async CPU skin|CPU skin repeat joints|nvn: CPU skin)")


fail = screen.fail


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    # The sample's default two seconds give 120 presents only at a full 60
    # per second; a loaded machine presents fewer. Five seconds of ticks
    # leave room, and every print past the second is judged the same way.
    status, text, _ = screen.run(sys.argv[1], {"NX_SAMPLE_TICKS": "150"}, False)
    if status != 0:
        fail("status %d:\n%s" % (status, text))
    lines = text.splitlines()
    m = re.search(r"Sample present: (\d+) presents", text)
    if not m or int(m.group(1)) < 120:
        fail("the sample did not reach its 120th present:\n" + text)
    # The periodic prints come at the 60th and 120th present: one between the
    # present lines #32 and #64, one after #64.
    at = {n: lines.index("nvn: present #%d (texture 0)" % n) for n in (32, 64)
          if "nvn: present #%d (texture 0)" % n in lines}
    if len(at) != 2:
        fail("no present lines #32 and #64:\n" + text)
    mirrors = [i for i, line in enumerate(lines) if line.startswith("CPU skin device mirror:")]
    if len(mirrors) < 2 or not (at[32] < mirrors[0] < at[64] < mirrors[1]):
        fail("the mirror line does not come at the 60th and again at the 120th present:\n" + text)
    for i in mirrors:
        if lines[i] != MIRROR or lines[i - 1] != ZERO_IN_PLACE:
            fail("print at line %d is not the zero in-place line and the mirror line at 0:\n%s\n%s"
                 % (i, lines[i - 1], lines[i]))
    stray = [line for line in lines if ABSENT.match(line)]
    if stray:
        fail("lines of closed paths printed:\n" + "\n".join(stray))
    print("two prints of the zero in-place and mirror lines at 0, nothing else of CPU skins")


if __name__ == "__main__":
    main()
