#!/usr/bin/env python3
"""The built-in sample's background instance, seen from outside: the program
runs windowed with NX_SAMPLE_INSTANCES beside a settings file of its own and
draws the fake game's instance, a yellow square stepping 40 px right at each
30 Hz tick, through the game's draw functions and the instance hooks. At
Fps=120 the object is identified on the game thread, its upload matched and
its bind described, and the replay draws it between the ticks: in the frame
dumps (every 7th present) its left edge is at the column interpolated by the
submission's fraction, within 1 px. The game's object reset forgets the
instance, which is identified again. At Fps=30 (no fast frames) nothing is
published and every dump shows the square at its uploaded column. The
rigid motion trace (VORELIN_TRACE_RIGID_MOTION) holds the substitutions of
the fast run, one background-instance record per identity a frame.
With NX_SAMPLE_PUZZLE too, a second square below the first is a rigid member
of the puzzle stage's object, its vertices a recognised puzzle geometry of
the first motion table: its draw is described as the puzzle object's and, at
Fps=120, drawn at the interpolated column like the instance; at Fps=30 at the
uploaded one. Every run has the validation layer on, and fails on an error it
logs.

Usage: sample_instances_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sample_screen_test as screen  # noqa: E402

WIDTH, HEIGHT = 1280, 720
ROW = 600
PUZZLE_ROW = 660
PASS = re.compile(r"^Sample instances: pass (\d+) word=0x([0-9a-f]{16}) fast=(\d) "
                  r"fraction=([0-9.]+) tick=(\d+) column=(\d+) previous=(\d+) identity=(\d+) "
                  r"flush=(-?\d+) bound=(\d+) matched=(\d+)$")
MEMBER = re.compile(r"^Sample instances: puzzle member pass (\d+) sequence=(\d+) flush=(-?\d+)$")
DUMP_EVERY = 7
TRACE = "rigid-motion.trace"
RECORD = 184


fail = screen.fail


def passes_of(text):
    passes = {}
    for line in text.splitlines():
        m = PASS.match(line)
        if m:
            n = int(m.group(1))
            passes[n] = {"fast": int(m.group(3)), "fraction": float(m.group(4)),
                         "tick": int(m.group(5)), "column": int(m.group(6)),
                         "previous": int(m.group(7)), "identity": int(m.group(8)),
                         "flush": int(m.group(9)), "bound": int(m.group(10)),
                         "matched": int(m.group(11))}
    for line in text.splitlines():
        m = MEMBER.match(line)
        if m and int(m.group(1)) in passes:
            passes[int(m.group(1))].update(sequence=int(m.group(2)), member_flush=int(m.group(3)))
    return passes


def left_edge(path, row_number=ROW):
    """The first column of the row that shows a square's yellow, or None."""
    data = open(path, "rb").read()
    header = b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT)
    if not data.startswith(header) or len(data) != len(header) + WIDTH * HEIGHT * 3:
        fail("frame dump %s is not a %dx%d PPM" % (path, WIDTH, HEIGHT))
    at = len(header) + row_number * WIDTH * 3
    row = data[at:at + WIDTH * 3]
    for x in range(WIDTH):
        r, g, b = row[3 * x:3 * x + 3]
        if r > 200 and g > 200 and b < 60:
            return x
    return None


def settled(passes, n, key="identity"):
    """Whether pass n's draw is smoothed from a known previous tick: every pass
    since the first one of the tick before has the fast bit and one key (the
    instance's identity, or the puzzle record's sequence), which the tick
    before already had."""
    p = passes[n]
    if not p["fast"] or not p.get(key) or p["previous"] >= p["column"]:
        return False
    before = [m for m in passes if m <= n and passes[m]["tick"] >= p["tick"] - 1]
    return (any(passes[m]["tick"] == p["tick"] - 1 for m in before) and
            all(passes[m]["fast"] and passes[m].get(key) == p[key] for m in before))


def dumps(work, passes, row_number=ROW):
    out = []
    for n in sorted(passes):
        path = os.path.join(work, "frames", "%05d.ppm" % n)
        if n % DUMP_EVERY == 0 and os.path.exists(path):
            out.append((n, left_edge(path, row_number)))
    return out


def check_fast(work, text):
    if not re.search(r"^Sample instances: set up, instance 0x[0-9a-f]+ with sibling 0x[0-9a-f]+, "
                     r"shader [0-9a-f]{16}, 0 failed calls$", text, re.M):
        fail("no set-up line:\n" + text[-4000:])
    passes = passes_of(text)
    if len(passes) <= 36:
        fail("%d instance passes for 36 ticks:\n%s" % (len(passes), text[-4000:]))
    identities = sorted({p["identity"] for p in passes.values() if p["identity"]})
    described = [n for n, p in passes.items() if p["identity"] and p["bound"] and p["matched"]]
    if not identities or not described:
        fail("the instance was never identified, bound and matched:\n" + text[-4000:])
    reset = re.search(r"^Sample instances: reset at tick (\d+): identity 1 before, 0 after$",
                      text, re.M)
    if not reset or int(reset.group(1)) < 20:
        fail("no reset line forgetting the identity:\n" + text[-4000:])
    if len(identities) < 2:
        fail("the instance was not identified again after its reset: %s" % identities)
    strict = moving = 0
    fractions = []
    for n, edge in dumps(work, passes):
        p = passes[n]
        if edge is None:
            fail("pass %d: no square on row %d of its dump" % (n, ROW))
        lo, hi = min(p["previous"], p["column"]), max(p["previous"], p["column"])
        if p["previous"] <= p["column"] and not lo - 1 <= edge <= hi + 1:
            fail("pass %d: the square's edge at %d, outside %d..%d" % (n, edge, lo, hi))
        if not settled(passes, n):
            continue
        want = p["previous"] + p["fraction"] * (p["column"] - p["previous"])
        if abs(edge - want) > 1.0:
            fail("pass %d (fraction %.4f, columns %d then %d): edge at %d, interpolated %.2f"
                 % (n, p["fraction"], p["previous"], p["column"], edge, want))
        strict += 1
        fractions.append(p["fraction"])
        moving += abs(want - p["column"]) >= 4
    if moving < 2:
        raise Starved("%d dumps drawn between ticks (of %d checked): %s"
                      % (moving, strict, fractions))
    check_trace(os.path.join(work, TRACE), text, identities)
    print("Fps=120: %d passes, identities %s; %d dumps at the interpolated column, fractions %s"
          % (len(passes), identities, strict, ", ".join("%.3f" % f for f in fractions)))


def check_puzzle(work, text):
    """The puzzle member's square: described (its upload matched, so the game
    binds again) and drawn at the interpolated column once its record's key
    has been followed since the tick before. The stage's object is registered
    only some ticks into the run, hence its longer run."""
    passes = passes_of(text)
    members = [n for n, p in passes.items() if "sequence" in p]
    if len(members) <= 48:
        fail("%d puzzle member passes for 48 ticks:\n%s" % (len(members), text[-4000:]))
    if not any(passes[n]["sequence"] and passes[n]["member_flush"] == 1 for n in members):
        fail("the puzzle member's draw was never described and matched:\n" + text[-4000:])
    strict = moving = 0
    fractions = []
    for n, edge in dumps(work, {n: passes[n] for n in members}, PUZZLE_ROW):
        p = passes[n]
        if edge is None:
            fail("pass %d: no puzzle square on row %d of its dump" % (n, PUZZLE_ROW))
        if not settled(passes, n, "sequence"):
            continue
        want = p["previous"] + p["fraction"] * (p["column"] - p["previous"])
        if abs(edge - want) > 1.0:
            fail("pass %d (fraction %.4f, columns %d then %d): puzzle edge at %d, interpolated "
                 "%.2f" % (n, p["fraction"], p["previous"], p["column"], edge, want))
        strict += 1
        fractions.append(p["fraction"])
        moving += abs(want - p["column"]) >= 4
    if moving < 2:
        raise Starved("%d puzzle dumps drawn between ticks (of %d checked): %s"
                      % (moving, strict, fractions))
    # The rigid smoothing would move the square between ticks too; a draw the
    # puzzle path took is never offered to it, so it traces only the member's
    # draws that were not described (before the stage's object is registered).
    path = os.path.join(work, TRACE)
    data = open(path, "rb").read() if os.path.exists(path) else b""
    if len(data) % RECORD:
        fail("trace: %d bytes" % len(data))
    rigid = sum(1 for at in range(0, len(data), RECORD)
                if struct.unpack_from("<Q", data, at + 8)[0] == 0)
    undescribed = sum(1 for n in members
                      if not passes[n]["sequence"] or passes[n]["member_flush"] != 1)
    if rigid > undescribed + 3:
        fail("%d rigid-smoothing trace records for %d undescribed puzzle member draws: the "
             "puzzle path did not take the described ones" % (rigid, undescribed))
    print("Fps=120 with the puzzle stage: %d puzzle dumps at the interpolated column, fractions "
          "%s; %d rigid-smoothing records for %d undescribed draws"
          % (strict, ", ".join("%.3f" % f for f in fractions), rigid, undescribed))


def check_trace(path, text, identities):
    """The trace's background-instance records: the instance's mesh and ids,
    one a frame, and the smoothed ones moved in x (element 3) alone."""
    instance = int(re.search(r"Sample instances: set up, instance 0x([0-9a-f]+)", text).group(1), 16)
    data = open(path, "rb").read() if os.path.exists(path) else b""
    if not data or len(data) % RECORD:
        fail("trace %s: %d bytes" % (path, len(data)))
    seen, moved = set(), 0
    for at in range(0, len(data), RECORD):
        magic, kind, frame, _, _, identity, mesh = struct.unpack_from("<8s6Q", data, at)
        drawn = struct.unpack_from("<16f", data, at + 56)
        smoothed = struct.unpack_from("<16f", data, at + 120)
        if magic != b"RMOTION1" or kind != 1 or mesh != instance or identity not in identities:
            fail("trace record %d: %r kind %d identity %d mesh 0x%x"
                 % (at // RECORD, magic, kind, identity, mesh))
        if (frame, identity) in seen:
            fail("two records of identity %d in frame %d" % (identity, frame))
        seen.add((frame, identity))
        if any(abs(a - b) > 1e-5 for i, (a, b) in enumerate(zip(drawn, smoothed)) if i != 3):
            fail("trace record %d: smoothed beyond x: %s %s" % (at // RECORD, drawn, smoothed))
        moved += drawn[3] != smoothed[3]
    if moved == 0:
        fail("no trace record moved between ticks")
    print("trace: %d background-instance records, %d moved" % (len(data) // RECORD, moved))


def check_slow(work, text):
    passes = passes_of(text)
    if len(passes) < 10:
        fail("%d instance passes at 30 Hz:\n%s" % (len(passes), text[-4000:]))
    for n, p in passes.items():
        if p["fast"] or p["identity"] or p["matched"]:
            fail("pass %d at 30 Hz: fast %d, identity %d, matched %d"
                 % (n, p["fast"], p["identity"], p["matched"]))
    checked = 0
    for row_number in (ROW, PUZZLE_ROW):
        for n, edge in dumps(work, passes, row_number):
            if edge is None or abs(edge - passes[n]["column"]) > 1:
                fail("pass %d at 30 Hz: edge %s on row %d, not the uploaded column %d"
                     % (n, edge, row_number, passes[n]["column"]))
            checked += 1
    if not any("sequence" in p for p in passes.values()):
        fail("no puzzle member drawn at 30 Hz:\n" + text[-4000:])
    if checked < 4:
        fail("%d dumps at 30 Hz" % checked)
    print("Fps=30: nothing published; %d dumps of both squares at the uploaded column" % checked)


class Starved(Exception):
    """Too few dumps fell between ticks to judge the smoothing: only short
    frames are drawn between ticks, and under the validation layer a loaded
    machine presents too slowly to make them."""


def run_validated(sample_dir, env, check, what):
    """A run under the validation layer, logging to a folder of its own: the
    run fails on any error the layer logs, and on any failed check. A run
    that drew too few dumps between ticks to judge (its log still checked)
    is made again; the third time without the layer, whose checks the two
    runs before it passed, and on the sample's own frame time of 1/120 s,
    which no load changes, so that only the smoothing is judged there."""
    for attempt in range(3):
        last = attempt == 2
        starved = run_once(sample_dir, dict(env, NX_SAMPLE_FRAME_RATE="120") if last else env,
                           check, what, layer=not last)
        if not starved:
            return
        if last:
            fail("%s %s" % (starved, what))
        print("%s %s (a loaded machine): running it again%s"
              % (starved, what, " without the validation layer, on the sample's own frame time"
                 if attempt == 1 else ""))


def run_once(sample_dir, env, check, what, layer):
    """One run; the Starved text of its check, or None when it was judged."""
    starved = []

    def judged(work, text):
        try:
            check(work, text)
        except Starved as e:
            starved.append(str(e))

    with tempfile.TemporaryDirectory(prefix="vorelin-instances-layer-") as folder:
        settings = os.path.join(folder, "vk_layer_settings.txt")
        log = os.path.join(folder, "validation.log")
        if layer:
            with open(settings, "w") as f:
                f.write("khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                        "khronos_validation.log_filename = %s\n"
                        "khronos_validation.report_flags = error,warn\n" % log)
            env = dict(env, VK_INSTANCE_LAYERS="VK_LAYER_KHRONOS_validation",
                       VK_LAYER_SETTINGS_PATH=settings)
        status, text, _ = screen.run(sample_dir, env, False, judged)
        if status != 0:
            fail("status %d %s:\n%s" % (status, what, text[-4000:]))
        if layer:
            if not os.path.exists(log):
                fail("the validation layer wrote no log %s: was it loaded?" % what)
            with open(log, errors="replace") as f:
                errors = [line for line in f if "(ERROR / " in line]
            if errors:
                fail("the layer logged %d errors %s; the first: %s"
                     % (len(errors), what, errors[0]))
    return starved[0] if starved else None


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    sample_dir = sys.argv[1]
    common = {"NX_SAMPLE_INSTANCES": "1", "NX_DUMP_FRAMES": str(DUMP_EVERY),
              "NX_DATA_ROOT": "@work"}
    run_validated(sample_dir, dict(common, settings="[Vorelin]\nVersion=7\nFps=120\n",
                                   VORELIN_REFRESH_RATE="120",
                                   VORELIN_TRACE_RIGID_MOTION="@work\\" + TRACE,
                                   NX_SAMPLE_TICKS="36"), check_fast, "at Fps=120")
    run_validated(sample_dir, dict(common, settings="[Vorelin]\nVersion=7\nFps=120\n",
                                   VORELIN_REFRESH_RATE="120", NX_SAMPLE_PUZZLE="1",
                                   VORELIN_TRACE_RIGID_MOTION="@work\\" + TRACE,
                                   NX_SAMPLE_TICKS="48"), check_puzzle,
                  "at Fps=120 with the puzzle stage")
    run_validated(sample_dir, dict(common, settings="[Vorelin]\nVersion=7\nFps=30\n",
                                   NX_SAMPLE_PUZZLE="1", NX_SAMPLE_TICKS="21"), check_slow,
                  "at Fps=30")
    print("PASS")


if __name__ == "__main__":
    main()
