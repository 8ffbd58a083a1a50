#!/usr/bin/env python3
"""The built-in sample's two characters through the motion smoothing, seen
from outside: the program runs windowed at 120 Hz with NX_SAMPLE_ACTOR=1,
its own settings file, both characters' translation QA switched on with their
capture markers in the working folder, and every third present dumped.
Between ticks, player 1's first palette matrix
(bone 0 stands at the character's place) must show places between its last
two tick places, on short frames only, and the tick's own frame the earlier
one; a jump of 400 units after the game's reset is never interpolated and
starts a new lifetime. The picture is skinned through that palette matrix:
each dumped present shows its left edge where the pass drew player 1, some
between two tick places. The companion is smoothed through its own instance;
player 1's first rigid matrix is followed through the load, the upload and
the bind, so the recorded uniform bind is claimed ("C02 C3 owned-record");
the capture files hold player 1's publications, palettes, rigid matrices
and owned uploads and the companion's facing rows.

Usage: sample_actor_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_screen_test import Lines, fail, start_sample  # noqa: E402

TICKS = 56
TELEPORT_TICK = 51  # player 1 jumps on its 51st tick
STEP = 0.02  # player 1's step per tick along x
DUMP_EVERY = 3
CLEAR = (64, 128, 192)
RED = (255, 0, 0)
SETTINGS = "[Vorelin]\nVersion=7\nFps=120\n"
EPS = 2e-3
# At 120 Hz three presents in four are short; a run with fewer than this
# many presented too slowly to show the smoothing.
LEAST_SHORT_FRAMES = 40
# Runs on the clock made at most before one on the sample's own frame time.
CLOCK_RUNS = 3

PASS = re.compile(r"^Sample actor: pass (\d+) word=0x([0-9a-f]{16}) short=(\d) drawn x=(\S+) "
                  r"z=(\S+) ticks x (\S+) -> (\S+); climber drawn x=(\S+) ticks x (\S+) -> "
                  r"(\S+)$")
TRACE_RECORD = 184
TICK = re.compile(r"^Sample actor: tick (\d+): player 1 at \((\S+), (\S+), (\S+)\) lifetime (\d+) "
                  r"held 0x([0-9a-f]+) published (\d+) resets (\d+) palette_owned (\d+) "
                  r"rigid_owned (\d+) loaded_owned (\d+) uploaded_owned (\d+) resolved (\d+) "
                  r"recorded_owned (\d+); companion lifetime (\d+) published (\d+) "
                  r"palette_owned (\d+) rigid_owned (\d+); binds (\d+) rebinds (\d+)$")


def run_sample(sample_dir, fixed_rate=False):
    """(status, text, capture rows) of one run; a run that printed nothing
    never got going under Wine and is made again once. With fixed_rate the
    sample takes 1/120 s as each pass's frame time instead of its clock's."""
    for attempt in (1, 2):
        with tempfile.TemporaryDirectory(prefix="vorelin-actor-") as work:
            with open(os.path.join(work, "vorelin-settings.ini"), "w") as f:
                f.write(SETTINGS)
            for marker in ("c02-capture.marker", "c04-capture.marker"):
                open(os.path.join(work, marker), "w").close()
            process = start_sample(sample_dir, work, {
                "NX_SAMPLE_ACTOR": "1", "NX_SAMPLE_TICKS": str(TICKS),
                "VORELIN_REFRESH_RATE": "120", "VORELIN_C02_TRANSLATION_QA": "1",
                "VORELIN_C04_TRANSLATION_QA": "1", "NX_DUMP_FRAMES": str(DUMP_EVERY),
                "NX_DATA_ROOT": "@work", "VORELIN_TRACE_ZIKKAR_NODES": "@work\\zikkar-nodes.bin",
                **({"NX_SAMPLE_FRAME_RATE": "120"} if fixed_rate else {})})
            lines = Lines(process)
            try:
                status = process.wait(timeout=180)
            except subprocess.TimeoutExpired:
                process.kill()
                fail("the sample did not end:\n" + lines.text()[-4000:])
            lines.thread.join(10)
            text = lines.text()
            if attempt == 1 and not text.strip():
                continue
            rows = {}
            for who in ("c02", "c04"):
                csv = os.path.join(work, who + "-translation-qa.csv")
                rows[who] = open(csv).read().splitlines() if os.path.exists(csv) else []
            trace = os.path.join(work, "zikkar-nodes.bin")
            trace_size = os.path.getsize(trace) if os.path.exists(trace) else -1
            return status, text, rows, left_edges(os.path.join(work, "frames")), trace_size
    fail("the sample printed nothing twice")


def left_edges(folder):
    """{present number: the picture's left edge} of the frame dumps: the
    first red pixel of a row through the picture's red quarter."""
    edges = {}
    header = b"P6\n1280 720\n255\n"
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        m = re.match(r"^(\d{5,})\.ppm$", name)
        if not m:
            continue
        data = open(os.path.join(folder, name), "rb").read()
        if not data.startswith(header):
            fail("frame dump %s is not a 1280x720 PPM" % name)
        row = data[len(header) + 270 * 1280 * 3:len(header) + 271 * 1280 * 3]
        for x in range(1280):
            if tuple(row[3 * x:3 * x + 3]) == RED:
                edges[int(m.group(1))] = x
                break
    return edges


def dumped_between(passes, edges):
    """Dumped presents whose pass drew player 1 between two tick places on a
    short frame."""
    by_number = {int(p[0]): p for p in passes}
    between = 0
    for number in edges:
        p = by_number.get(number)
        if not p or p[2] != "1":
            continue
        x, a, b = float(p[3]), float(p[5]), float(p[6])
        if min(a, b) + EPS < x < max(a, b) - EPS:
            between += 1
    return between


def check_picture(passes, edges):
    """Each dumped present shows the picture's left edge where that pass
    drew player 1 (320 + 640 x); some of them between two tick places."""
    by_number = {int(p[0]): p for p in passes}
    checked = 0
    for number, edge in sorted(edges.items()):
        p = by_number.get(number)
        if not p:
            continue
        x = float(p[3])
        want = 320 + 640 * x
        if abs(edge - want) > 1.5:
            fail("present %d shows the picture's edge at %d, its pass drew player 1 at x %.4f "
                 "(edge %.1f)" % (number, edge, x, want))
        checked += 1
    between = dumped_between(passes, edges)
    if checked < 5 or between == 0:
        fail("%d frame dumps checked, %d between tick places" % (checked, between))
    return checked, between


def parse_lines(text):
    """The pass lines, the tick lines and the pass each tick came before."""
    passes, ticks, ticks_at = [], [], []
    for line in text.splitlines():
        line = line.strip()
        m = PASS.match(line)
        if m:
            passes.append(m.groups())
            continue
        m = TICK.match(line)
        if m:
            ticks.append(tuple(int(v) if i not in (1, 2, 3, 5) else v
                               for i, v in enumerate(m.groups())))
            ticks_at.append(len(passes) + 1)
    return passes, ticks, ticks_at


def count_between(passes):
    """Passes drawn strictly between their two tick places."""
    between = 0
    for n, word, short, x, z, a, b in passes:
        x, a, b = float(x), float(a), float(b)
        if min(a, b) + EPS < x < max(a, b) - EPS:
            between += 1
    return between


def player_and_climber(passes):
    return [p[:7] for p in passes], [p[:3] + p[7:8] + ("0",) + p[8:10] for p in passes]


def check_passes(passes, who="player 1"):
    between = 0
    for n, word, short, x, z, a, b in passes:
        x, a, b = float(x), float(a), float(b)
        low, high = min(a, b), max(a, b)
        if not low - EPS <= x <= high + EPS:
            fail("pass %s: %s drawn at x %.4f, outside its tick places %.4f .. %.4f"
                 % (n, who, x, a, b))
        if low + EPS < x < high - EPS:
            if short != "1":
                fail("pass %s: a place between ticks on a frame that is not short" % n)
            if abs(b - a) > 2 * STEP:
                fail("pass %s: the jump %.4f -> %.4f was interpolated" % (n, a, b))
            between += 1
    if between < 5:
        fail("only %d passes show %s between its tick places" % (between, who))
    return between


def check_tick_frames(passes, ticks_at):
    """On the pass of a tick the smoothing shows the tick before: the first
    pass drawn after each tick line, once smoothing runs, sits at the earlier
    place (or, at the jump, at the new one)."""
    earlier = 0
    for first_pass in ticks_at:
        p = [q for q in passes if int(q[0]) == first_pass]
        if not p:
            continue
        x, a, b = float(p[0][3]), float(p[0][5]), float(p[0][6])
        if abs(x - a) <= EPS and abs(b - a) > EPS:
            earlier += 1
    if earlier < 3:
        fail("only %d tick passes show the place of the tick before" % earlier)
    return earlier


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    # Between-tick places show only on short frames, and a tick frame that
    # is not short stands the smoothing down, so a loaded machine that
    # presents slower than every 31 ms shows few of them. A run with too few
    # short frames, or too few passes between tick places for either
    # character, or with no such pass among the dumped presents (every
    # third), says nothing either way and is made again, saying so. After
    # CLOCK_RUNS such runs the sample takes 1/120 s as each pass's frame
    # time, which no load changes, and that run is judged whatever it shows:
    # smoothing that never shows a place between ticks fails it.
    run = None
    for attempt in range(CLOCK_RUNS + 1):
        fixed_rate = attempt == CLOCK_RUNS
        run = run_sample(sys.argv[1], fixed_rate)
        status, text = run[0], run[1]
        if status != 0:
            fail("status %d:\n%s" % (status, text[-4000:]))
        if fixed_rate:
            break
        parsed = parse_lines(text)[0]
        short = sum(1 for p in parsed if p[2] == "1")
        least = min(count_between(who) for who in player_and_climber(parsed))
        dumped = dumped_between(parsed, run[3])
        if short >= LEAST_SHORT_FRAMES and least >= 5 and dumped >= 1:
            break
        print("%d short frames, %d passes between tick places and %d of them dumped in this "
              "run (a loaded machine): %s" % (short, least, dumped,
                                              "running it again" if attempt + 1 < CLOCK_RUNS else
                                              "running it on the sample's own frame time"))
    status, text, rows, edges, trace_size = run
    if not re.search(r"^Sample actor: player 1 actor 0x[0-9a-f]+ model 0x[0-9a-f]+ in the player "
                     r"table, companion actor 0x[0-9a-f]+ model 0x[0-9a-f]+ on its list",
                     text, re.M):
        fail("no line of the characters' set-up:\n" + text[-4000:])
    if not re.search(r"climber actor 0x[0-9a-f]+ model 0x[0-9a-f]+ second in the player table$",
                     text, re.M):
        fail("no climber in the set-up line")

    passes, ticks, ticks_at = parse_lines(text)
    if len(ticks) < TICKS - 1 or not passes:
        fail("%d tick lines and %d pass lines:\n%s" % (len(ticks), len(passes), text[-4000:]))
    player, climber_passes = player_and_climber(passes)
    between = check_passes(player)
    # The climber's bones, in its own space, follow its interpolated place.
    climber = check_passes(climber_passes, "the climber")
    if trace_size <= 0 or trace_size % TRACE_RECORD != 0:
        fail("the climbers' node trace holds %d bytes, not whole records" % trace_size)
    earlier = check_tick_frames(passes, ticks_at)
    dumps, dumps_between = check_picture(passes, edges)

    # The game's reset holds player 1's model (and ends its lifetime); a later
    # publication takes it up again in a lifetime of its own.
    model = re.search(r"^Sample actor: player 1 actor 0x[0-9a-f]+ model 0x([0-9a-f]+)", text, re.M)
    reset = re.search(r"^Sample actor: tick %d: player 1 reset, held model 0x([0-9a-f]+) "
                      r"lifetime (\d+)$" % TELEPORT_TICK, text, re.M)
    if not reset or reset.group(1) != model.group(1) or reset.group(2) != "0":
        fail("the reset through the fan-out did not hold player 1's model:\n" + text[-4000:])
    old_lifetimes = [t[4] for t in ticks if t[0] < TELEPORT_TICK]
    after = [t for t in ticks if t[0] >= TELEPORT_TICK and t[5] == "0" and t[4] != 0]
    if not old_lifetimes or not after or after[0][4] <= max(old_lifetimes):
        fail("no new lifetime took the held model up after the jump")
    last = ticks[-1]
    names = ("published", "resets", "palette_owned", "rigid_owned", "loaded_owned",
             "uploaded_owned", "resolved", "recorded_owned")
    for name, value in zip(names, last[6:14]):
        if value == 0:
            fail("player 1's %s stayed 0: %s" % (name, text[-2000:]))
    # A stalled frame on a loaded machine may end a lifetime just before the
    # last tick (the next publication starts another), so any tick will do.
    companion_lifetimes = [t[14] for t in ticks if t[14] != 0]
    if not companion_lifetimes or last[15] == 0 or last[16] == 0 or last[17] == 0:
        fail("the companion was not smoothed: lifetimes %s, at the end published %d "
             "palette_owned %d rigid_owned %d" % (sorted(set(companion_lifetimes)),
                                                 last[15], last[16], last[17]))
    if "C02 C3 owned-record: 1" not in text:
        fail("the recorded uniform bind was never claimed:\n" + text[-4000:])
    if "[c02-translation] published=" not in text:
        fail("no counter line of player 1's capture")

    # Player 1 walks straight, the companion turns as it walks.
    wanted = {"c02": ("publication_old", "publication_new", "palette", "rigid", "c3_upload_owned"),
              "c04": ("publication_new", "palette", "rigid", "facing_publication",
                      "facing_palette", "facing_rigid")}
    for who, names in wanted.items():
        events = {}
        for row in rows[who][1:]:
            fields = row.split(",")
            if len(fields) == 17:
                events.setdefault(fields[1], []).append(fields)
        for event in names:
            if event not in events:
                fail("%s's capture has no %s row; it has %s" % (who, event, sorted(events)))
        if not [r for r in events["palette"] if float(r[13]) != 0.0]:
            fail("no %s palette row carries a delta" % who)
    print("climber: %d passes between tick places, %d trace records"
          % (climber, trace_size // TRACE_RECORD))
    print("%d passes, %d between tick places, %d tick passes at the earlier place; %d frame "
          "dumps where the passes drew, %d between tick places; lifetimes %d -> %d over the "
          "jump; %d + %d capture rows" % (len(passes), between, earlier, dumps, dumps_between,
                                          max(old_lifetimes), after[0][4], len(rows["c02"]) - 1,
                                          len(rows["c04"]) - 1))
    print("PASS")


if __name__ == "__main__":
    main()
