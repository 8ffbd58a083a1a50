#!/usr/bin/env python3
"""The built-in sample walking a developer start inside the fake game, seen
from outside: the program runs under the test display with
NX_SAMPLE_DEV_START set beside a settings file of its own, five times, its
window hidden.

- `--dev-level 30012`: the title's wait moves on at its first waiting pass,
  the title's main-menu request becomes the movie's (code 13, the game's
  scene holder, movie 12), the commit opens the cutscene, the story sequence
  plays it, and its end finishes the start, raises the title's return
  request and asks for the main menu;
- `--dev-level 100004030`: the same for an authored event (code 6, event 4,
  scene 30), watched through the game's event record;
- `--dev-level 20101`: a pair stage with fewer than two pads fails at the
  title's gate with -48 and the game's own main-menu request goes through;
  so does a story floor whose checkpoint the catalogue does not name yet
  (10101, -20);
- no start: the title waits its own 18 passes.

With `late` (the developer menu on in the settings file, no start at the
command line) the walk reaches the main menu on the title's own wait; then
F8 on the window opens the in-game overlay, the event's id typed there and
Enter submit it, and the scene manager's step begins it from the main menu
("[dev-direct] leaving root 2 for game sequence") and watches it to its end.
Then with `--dev-menu` as well: the overlay is open from the window's
creation, the title holds its main-menu request, and the movie's id typed
there is begun by the title's gate.

Usage: sample_dev_start_test.py SAMPLE_DIR [late]
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_screen_test import Lines, fail, start_sample  # noqa: E402
from sample_pc_page_test import Display  # noqa: E402

SETTINGS = "[Vorelin]\nVersion=7\nFps=60\nButtonPrompts=1\nP1Device=auto\n"
PREFIX = "Sample dev start: "


def status(state, result, serial, ident, text):
    return (r"pass \d+: status state=%d result=%d serial=%d id=%d \"%s\"$"
            % (state, result, serial, ident, re.escape(text)))


MOVIE = [
    r'at the title, status "Queued for the scene manager\."$',
    r"pass 2: title wait moved on at 0\.0 of 8\.5$",
    r"pass 2: scene request code=13 size=24 mode=2 holder=game's movie=12 flag=1$",
    status(5, 0, 1, 30012, "Opening the selected cutscene."),
    r"pass 3: scene 13$",
    status(6, 0, 1, 30012, "Playing the selected cutscene."),
    r"pass \d+: movie 12 ended$",
    r"pass \d+: scene request code=2 size=3 mode=1$",
    status(6, 0, 1, 30012, "Cutscene finished. Returning to the main menu."),
    r"pass \d+: scene 2$",
    r"main menu at pass \d+, return request 1, scene holder tested 1 ended 1 released 2$",
]
EVENT = [
    r"pass 2: title wait moved on at 0\.0 of 8\.5$",
    r"pass 2: scene request code=6 size=24 mode=2 holder=game's event=4 scene=30$",
    status(5, 0, 1, 100004030, "Opening the selected cutscene."),
    r"pass 3: scene 6$",
    status(6, 0, 1, 100004030, "Playing the selected cutscene."),
    r"pass \d+: event 4 scene 30 ended$",
    r"pass \d+: scene request code=2 size=3 mode=1$",
    status(6, 0, 1, 100004030, "Cutscene finished. Returning to the main menu."),
    r"main menu at pass \d+, return request 1, scene holder tested 1 ended 1 released 2$",
]


def refused(ident, result, text):
    """A start that fails at the title's gate: the game's own main menu."""
    return [
        r'at the title, status "Queued for the scene manager\."$',
        r"pass 2: title wait moved on at 0\.0 of 8\.5$",
        r"pass 2: scene request code=2 size=0 mode=2$",
        status(7, result, 1, ident, text),
        r"pass 3: scene 2$",
        r"main menu at pass 3, return request 0, scene holder tested 0 ended 0 released 0$",
    ]


REFUSED = [
    (20101, -48, "Two assigned input devices are required for local multiplayer."),
    # No checkpoint of this build is in the catalogue yet.
    (10101, -20, "Invalid checkpoint package request."),
]
NO_START = [
    r'at the title, status "Choose a destination\."$',
    r"pass 19: scene request code=2 size=0 mode=2$",
    r"pass 20: scene 2$",
    r"main menu at pass 20, return request 0, scene holder tested 0 ended 0 released 0$",
]


LATE = [
    r"pass 19: scene request code=2 size=0 mode=2$",
    r"main menu at pass 20, return request 0, scene holder tested 0 ended 0 released 0$",
    r"pass \d+: overlay open$",
    r"pass \d+: scene request code=6 size=24 mode=2 holder=game's event=4 scene=30$",
    status(5, 0, 1, 100004030, "Opening the selected cutscene."),
    r"pass \d+: scene 6$",
    status(6, 0, 1, 100004030, "Playing the selected cutscene."),
    r"pass \d+: event 4 scene 30 ended$",
    r"pass \d+: scene request code=2 size=3 mode=1$",
    status(6, 0, 1, 100004030, "Cutscene finished. Returning to the main menu."),
    r"main menu at pass \d+, return request 1, scene holder tested 1 ended 1 released 2$",
]
MENU = [
    r'at the title, status "Choose a destination\."$',
    r"pass \d+: overlay open$",
    r"pass 19: title flow holds its request$",
    r"pass \d+: scene request code=13 size=24 mode=2 holder=game's movie=12 flag=1$",
    status(5, 0, 1, 30012, "Opening the selected cutscene."),
    status(6, 0, 1, 30012, "Playing the selected cutscene."),
    status(6, 0, 1, 30012, "Cutscene finished. Returning to the main menu."),
    r"main menu at pass \d+, return request 1, scene holder tested 1 ended 1 released 2$",
]
XK_F8, XK_RETURN = 0xFFC5, 0xFF0D


def run(sample_dir, args):
    """The walk's lines of one run that ended by itself with status 0."""
    with tempfile.TemporaryDirectory(prefix="vorelin-dev-start-") as work:
        with open(os.path.join(work, "vorelin-settings.ini"), "w", newline="") as f:
            f.write(SETTINGS)
        # Hidden: a shown window would take the focus from the tests that
        # type on theirs.
        process = start_sample(sample_dir, work, {"NX_SAMPLE_DEV_START": "1", "NX_HEADLESS": "1"},
                               args)
        lines = Lines(process)
        try:
            code = process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=60)
            fail("the sample did not end:\n" + lines.text())
        lines.thread.join(10)
        text = lines.text()
    if code != 0:
        fail("%s: status %d:\n%s" % (" ".join(args) or "no start", code, text))
    if not re.search(r"^Sample present: \d+ presents, \d+ ticks$", text, re.M):
        fail("no present line:\n" + text)
    return [line[len(PREFIX):] for line in text.splitlines() if line.startswith(PREFIX)], text


def in_order(name, walk, text, expected):
    """Each expected line in its order, other lines of the walk between them."""
    at = 0
    for pattern in expected:
        while at < len(walk) and not re.match(pattern, walk[at]):
            at += 1
        if at == len(walk):
            fail("%s: no line %r after the ones before it:\n%s" % (name, pattern, text))
        at += 1


def check(sample_dir, args, expected, absent=()):
    walk, text = run(sample_dir, args)
    name = " ".join(args) or "no start"
    in_order(name, walk, text, expected)
    for pattern in absent:
        if any(re.search(pattern, line) for line in walk):
            fail("%s: a line %r:\n%s" % (name, pattern, text))
    if sum(1 for line in walk if line.startswith("main menu at pass")) != 1:
        fail("%s: not one main-menu line:\n%s" % (name, text))
    print("%s: %s" % (name, walk[-1]))


def type_keys(display, keysyms):
    """Each key pressed and released on the game window, raised and focused
    with the pointer over it first (another program's new window may have
    taken the focus), held well below the first repeat."""
    x11, xtst = display.x11, display.xtst
    for keysym in keysyms:
        display.hover_first_row()
        code = x11.XKeysymToKeycode(display.display, keysym)
        xtst.XTestFakeKeyEvent(display.display, code, 1, 0)
        x11.XFlush(display.display)
        time.sleep(0.05)
        xtst.XTestFakeKeyEvent(display.display, code, 0, 0)
        x11.XFlush(display.display)


def count(lines, what):
    return len(re.findall(r"^" + PREFIX + r"pass \d+: " + what + "$", lines.text(), re.M))


def wait_count(lines, what, n, timeout):
    """Whether the walk printed WHAT at least N times within TIMEOUT s."""
    deadline = time.time() + timeout
    while count(lines, what) < n:
        if time.time() > deadline:
            return False
        time.sleep(0.1)
    return True


def check_typed(sample_dir, name, args, ready, ident, expected, begun):
    """A start typed into the overlay once the walk printed READY; the walk's
    lines until its next arrival at the main menu."""
    display = Display()
    with tempfile.TemporaryDirectory(prefix="vorelin-dev-late-") as work:
        with open(os.path.join(work, "vorelin-settings.ini"), "w", newline="") as f:
            f.write(SETTINGS + "devmenu=1\n")
        process = start_sample(sample_dir, work,
                               {"NX_SAMPLE_DEV_START": "1", "NX_SAMPLE_TICKS": "1800"}, args)
        display.pid = process.pid
        lines = Lines(process)
        menu = re.compile(r"^" + PREFIX + r"main menu at pass", re.M)
        try:
            if lines.wait_for(r"^" + PREFIX + ready, 120) is None:
                fail("%s: no line %r:\n%s" % (name, ready, lines.text()))
            menus = len(menu.findall(lines.text()))
            if display.wait_caption("60", 30) == "":
                fail("no game window:\n" + lines.text())
            # Other programs' windows come and go on the shared display and
            # may take the focus: each step is seen in the walk's lines and
            # tried again when it did not land.
            for _ in range(8):
                opened, closed = count(lines, "overlay open"), count(lines, "overlay closed")
                if opened == closed:
                    type_keys(display, [XK_F8])
                    if not wait_count(lines, "overlay open", opened + 1, 5):
                        continue
                type_keys(display, [ord(c) for c in ident] + [XK_RETURN])
                if wait_count(lines, "overlay closed", closed + 1, 5):
                    break
                # Closed, so that the next opening types anew.
                type_keys(display, [XK_F8])
                wait_count(lines, "overlay closed", closed + 1, 5)
            else:
                fail("%s: the overlay did not take the start:\n%s" % (name, lines.text()))
            deadline = time.time() + 60
            while len(menu.findall(lines.text())) <= menus and time.time() < deadline:
                time.sleep(0.2)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=60)
            display.close()
            lines.thread.join(10)
        text = lines.text()
    walk = [line[len(PREFIX):] for line in text.splitlines() if line.startswith(PREFIX)]
    in_order(name, walk, text, expected)
    if begun is not None and begun not in text.splitlines():
        fail("%s: no line %r:\n%s" % (name, begun, text))
    return walk, text


def check_late(sample_dir):
    walk, _ = check_typed(sample_dir, "late", [], r"main menu at pass", "100004030", LATE,
                          "[dev-direct] leaving root 2 for game sequence")
    print("late: %s" % walk[-1])
    # In developer-menu mode the overlay is open from the window's creation
    # and the title holds its main-menu request until a start is taken.
    walk, text = check_typed(sample_dir, "--dev-menu", ["--dev-menu"],
                             r"pass \d+: title flow holds its request$", "30012", MENU, None)
    if any(line.startswith("pass ") and "scene request code=2 size=0" in line for line in walk):
        fail("--dev-menu: the title made its own main-menu request:\n" + text)
    print("--dev-menu: %s" % walk[-1])


def main():
    if len(sys.argv) == 3 and sys.argv[2] == "late":
        return check_late(sys.argv[1])
    if len(sys.argv) != 2:
        fail(__doc__)
    sample_dir = sys.argv[1]
    check(sample_dir, ["--dev-level", "30012"], MOVIE, absent=[r"status state=7"])
    check(sample_dir, ["--dev-level", "100004030"], EVENT, absent=[r"status state=7"])
    for ident, result, text in REFUSED:
        check(sample_dir, ["--dev-level", str(ident)], refused(ident, result, text),
              absent=[r"scene request code=1[0-9]"])
    check(sample_dir, [], NO_START, absent=[r"moved on", r"status state="])


if __name__ == "__main__":
    main()
