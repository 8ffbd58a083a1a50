#!/usr/bin/env python3
"""The built-in sample showing the fake game's pointer menus, seen from
outside: the program runs windowed under the test display with
NX_SAMPLE_MENUS=20 beside a settings file of its own that gives player 2
the keyboard. The pointer, the wheel and the d-pad Down key (S) are sent through the
XTEST extension, and the sample's lines must follow:

- options list: a hover on row 2 moves the focus there with sound 1002, Down
  (S) moves it to row 3, one wheel notch down pages to rows 5..9 with the focus
  on the first, a click on the second visible row focuses and confirms row 6;
  its question box opens in six steps, a hover on its second row selects it
  and a click confirms it;
- second list: a hover on row 3 focuses it with sound 3027, a wheel notch
  pages to row 5 with sound 3027, a click on the first visible row confirms
  row 5 with sound 3001; its box opens in six passes, a hover and a click on
  its second row select and confirm it;
- choice screen: a hover on row 2 writes the game's highlight (1 0.0 75 0 0)
  with sound 3002, Down moves to row 3, a click on row 1 confirms it, and
  UI modal bit 2 is held while it takes input and let go when it closes;
- checkpoint menu: a hover on the third slanted entry selects it (the entry
  animation, sound 3002), a click on the first confirms it and opens the
  yes/no dialog, a hover on No selects it and a click confirms it; then the
  projected list (entries placed by the game's own projection): a hover on
  the fourth entry selects it, one on the second too, and a right click
  goes back, and the game deletes the menu;
- second pad: with player 2's device (the bench pad's first controller)
  absent the queries leave the game's one-id list alone; once the bench pad
  is in use, the query of player 2 has the game rebuild it (X0 2, X1 0,
  X2 2) and then sees its own X0 and two ids.

Usage: sample_menus_test.py SAMPLE_DIR BENCH_PAD_DRIVER
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_screen_test import Lines, fail, start_sample  # noqa: E402
from sample_pc_page_test import Display, stop_sample, wait_for_exit  # noqa: E402

SECONDS = 20
# Player 1 on the keyboard, player 2 on the bench pad's first controller,
# present only while the bench pad is in use.
SETTINGS = "[Vorelin]\nVersion=7\nFps=60\nP1Device=keyboard\nP2Device=qa:controller-1\n"
LEFT_STICK_PRESS = 0x10
# The keyboard's d-pad Down: S of the default movement keys (W A S D).
XK_S = 0x73
CLIENT = re.compile(r"^Sample menus: client at (-?\d+) (-?\d+) size (\d+) x (\d+), 20 s a menu, "
                    r"process (\d+)$", re.M)


class Pointer:
    """The pointer and keys on the game window, in the menus' 1920x1080
    picture space scaled into the client area the sample reported."""

    def __init__(self, display, client):
        self.display = display
        self.left, self.top, self.width, self.height = client
        self.scale = min(self.width / 1920.0, self.height / 1080.0)
        xtst = display.xtst
        xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                              ctypes.c_ulong]

    def focus(self):
        """The game window raised and given the keyboard; its caption, which
        finds it, comes on a one-second timer."""
        deadline = time.time() + 30
        found = self.display.game_window()
        while not found and time.time() < deadline:
            time.sleep(0.1)
            found = self.display.game_window()
        if not found:
            fail("no game window to point at")
        x11 = self.display.x11
        x11.XRaiseWindow(self.display.display, found[0])
        x11.XSetInputFocus(self.display.display, found[0], 2, 0)  # RevertToParent, CurrentTime
        x11.XFlush(self.display.display)

    def move(self, gx, gy, nudge=0):
        x = self.left + (self.width - 1920 * self.scale) / 2 + (gx + 0.5) * self.scale
        y = self.top + (self.height - 1080 * self.scale) / 2 + (gy + 0.5) * self.scale
        self.display.xtst.XTestFakeMotionEvent(self.display.display, -1, int(x) + nudge, int(y), 0)
        self.display.x11.XFlush(self.display.display)

    def button(self, number):
        for press in (1, 0):
            self.display.xtst.XTestFakeButtonEvent(self.display.display, number, press, 0)
            self.display.x11.XFlush(self.display.display)
            time.sleep(0.1)

    def key(self, keysym):
        """Pressed and released well below the first repeat (18 frames)."""
        code = self.display.x11.XKeysymToKeycode(self.display.display, keysym)
        for press in (1, 0):
            self.display.xtst.XTestFakeKeyEvent(self.display.display, code, press, 0)
            self.display.x11.XFlush(self.display.display)
            time.sleep(0.1)


class Run:
    def __init__(self, lines, pointer):
        self.lines, self.pointer = lines, pointer
        self.seen = 0  # lines already judged: each wait looks past them

    def wait(self, pattern, timeout=15, what=None):
        """The first line after those judged that matches, or a failure."""
        try:
            return self.wait_quiet(pattern, timeout)
        except TimeoutError:
            fail("no line %r (%s):\n%s" % (pattern, what or "", self.lines.text()))

    def press(self, pointer, keysym, pattern, what):
        """A key pressed until the sample shows the line: the sample reads
        the keyboard once a frame, and on a loaded machine a frame can last
        longer than the press, which is then never seen. A lost press shows
        nothing at all, so after a few quiet seconds it is pressed again,
        the window given the keyboard first."""
        for attempt in range(4):
            if attempt:
                pointer.focus()
            pointer.key(keysym)
            try:
                return self.wait_quiet(pattern, 5)
            except TimeoutError:
                continue
        fail("no line %r (%s):\n%s" % (pattern, what, self.lines.text()))

    def click(self, pattern, what):
        """A left click made until the sample shows the line: like a key, a
        click that falls between two frames of a loaded machine is never
        seen and shows nothing, so after a few quiet seconds it is made
        again where the pointer is."""
        for attempt in range(4):
            self.pointer.button(1)
            try:
                return self.wait_quiet(pattern, 5)
            except TimeoutError:
                continue
        fail("no line %r (%s):\n%s" % (pattern, what, self.lines.text()))

    def hover(self, gx, gy, pattern, what):
        """The pointer moved onto (gx, gy) until the sample shows the line: a
        move made before the menu took its baselines counts for nothing, so
        the pointer is moved again, a pixel aside and back."""
        for attempt in range(8):
            self.pointer.move(gx, gy, attempt % 2)
            try:
                return self.wait_quiet(pattern, 2)
            except TimeoutError:
                continue
        fail("the pointer at (%d, %d) did not show %r (%s):\n%s"
             % (gx, gy, pattern, what, self.lines.text()))

    def wait_quiet(self, pattern, timeout):
        """The first line after those judged that matches; TimeoutError."""
        deadline = time.time() + timeout
        with self.lines.cond:
            while True:
                for i in range(self.seen, len(self.lines.lines)):
                    if re.search(pattern, self.lines.lines[i]):
                        self.seen = i + 1
                        return self.lines.lines[i]
                left = deadline - time.time()
                if left <= 0:
                    raise TimeoutError
                self.lines.cond.wait(left)


def drive(run, pointer, bench_pad):
    p = pointer
    # The options list: rows of 150 picture pixels from y 187, x 315..972.
    run.wait(r"^Sample menus: list open, 20 rows, slot 0, first row 0 \(registered 1\)$")
    p.focus()
    time.sleep(0.3)
    run.hover(640, 557, r"^Sample menus: list slot 2, first row 0 \(row 2\)$", "hover row 2")
    run.wait(r"^Sample menus: sound 1002$", what="the hover's sound")
    run.press(p, XK_S, r"^Sample menus: list slot 3, first row 0 \(row 3\)$", "Down")
    p.button(5)
    run.wait(r"^Sample menus: list slot 0, first row 5 \(row 5\)$", what="one notch down")
    p.move(640, 407)
    run.wait(r"^Sample menus: list slot 1, first row 5 \(row 6\)$", what="hover row 6")
    run.click(r"^Sample menus: list confirmed row 6$", "the click")
    run.wait(r"^Sample menus: sound 1000$", what="the game's confirm sound")
    # The row's question box: rows centred at y 527.5 and 565, x 309..961.
    run.wait(r"^Sample menus: list box open after \d+ passes, 6 opening steps$")
    run.hover(600, 565, r"^Sample menus: list box row 1 \(hit state of kind 3\)$",
              "hover the box's second row")
    run.click(r"^Sample menus: list box confirmed row 1$", "the click on the box")
    run.wait(r"^Sample menus: sound 1000$", what="the box's confirm sound")
    run.wait(r"^Sample menus: list closed \(registered 0\)$")

    # The second list: rows from y 170, 375, 545, 715 and 885, x 1040..1835;
    # its hover and wheel sound 3027.
    run.wait(r"^Sample menus: second list open, 20 rows, slot 0, first row 0 \(registered 1\)$")
    time.sleep(0.3)
    run.hover(1400, 790, r"^Sample menus: second list slot 3, first row 0 \(row 3\)$",
              "hover row 3")
    run.wait(r"^Sample menus: sound 3027$", what="the hover's sound")
    p.button(5)
    run.wait(r"^Sample menus: second list slot 0, first row 5 \(row 5\)$", what="one notch down")
    run.wait(r"^Sample menus: sound 3027$", what="the wheel's sound")
    p.move(1400, 260)
    time.sleep(0.3)
    run.click(r"^Sample menus: second list confirmed row 5$", "the click")
    run.wait(r"^Sample menus: sound 3001$", what="the game's confirm sound")
    # Its box opens with no gate, a step a pass; rows centred at y 637.5 and
    # 682.5, x 883..1103.
    run.wait(r"^Sample menus: second list box open after 6 passes, 6 opening steps$")
    run.hover(990, 682, r"^Sample menus: second list box row 1 \(hit state of kind 3\)$",
              "hover the box's second row")
    run.click(r"^Sample menus: second list box confirmed row 1$", "the click on the box")
    run.wait(r"^Sample menus: sound 1000$", what="the box's confirm sound")
    run.wait(r"^Sample menus: second list closed \(registered 0\)$")

    # The choice screen: four rows 34.5 apart from 307.5, x 642..1287.
    run.wait(r"^Sample menus: choice open, 4 rows, row 0 selected$")
    run.wait(r"^Sample menus: choice takes input \(modal 1, held 1\)$", what="modal bit 2")
    run.hover(960, 376, r"^Sample menus: choice row 2 highlighted \(1 0\.0 75 0 0\)$",
              "hover row 2")
    run.wait(r"^Sample menus: sound 3002$", what="the hover's sound")
    run.press(p, XK_S, r"^Sample menus: choice row 3 highlighted ", "Down")
    p.move(960, 342)
    run.wait(r"^Sample menus: choice row 1 highlighted \(1 0\.0 75 0 0\)$", what="hover row 1")
    run.click(r"^Sample menus: choice confirmed row 1$", "the click")
    run.wait(r"^Sample menus: choice closed \(modal 0, held 0\)$")

    # The checkpoint menu: entries slanted 12 pixels down per 100 to the
    # right, 48 apart from 336 at x 1000; then the yes/no pane at the view's
    # centre (Yes about y 517, No about y 574).
    run.wait(r"^Sample menus: checkpoint open, list variant 1, entry 0 \(modal 1, held 1\)$")
    run.hover(1000, 456, r"^Sample menus: checkpoint entry 2 selected \(animation 2\)$",
              "hover entry 2")
    run.wait(r"^Sample menus: sound 3002$", what="the hover's sound")
    p.move(1100, 348)
    run.wait(r"^Sample menus: checkpoint entry 0 selected \(animation 2\)$", what="hover entry 0")
    run.click(r"^Sample menus: checkpoint confirmed entry 0, dialog open, option 0$", "the click")
    run.hover(960, 574, r"^Sample menus: checkpoint option 1 selected$", "hover No")
    run.click(r"^Sample menus: checkpoint confirmed option 1$", "the click on No")
    closed = run.wait(r"^Sample menus: checkpoint closed \(modal 0, held 0\), timer ([0-9.]+) "
                      r"over (\d+) frames$")
    # The timer steps 0.1 a frame, scaled to the frame's length over a 30 Hz
    # tick while presenting faster than 30 Hz. A frame of up to 0.1 s is
    # scaled, so a loaded machine's slow frames may add up to 0.3 each.
    timer, frames = re.search(r"timer ([0-9.]+) over (\d+)", closed).groups()
    if not 0 < float(timer) <= 0.3 * int(frames) + 0.001:
        fail("the checkpoint timer made %s over %s frames:\n%s" % (timer, frames, run.lines.text()))

    # The projected list: entries found by name, rows 60 apart from y 340 at
    # x 960; entry 3 is there while the game says so.
    run.wait(r"^Sample menus: checkpoint open, list variant 0, entry 0 \(modal 1, held 1\)$")
    run.hover(960, 520, r"^Sample menus: checkpoint entry 3 selected \(animation 2\)$",
              "hover entry 3")
    run.wait(r"^Sample menus: sound 3002$", what="the hover's sound")
    p.move(1100, 400)
    run.wait(r"^Sample menus: checkpoint entry 1 selected \(animation 2\)$", what="hover entry 1")
    p.button(3)
    run.wait(r"^Sample menus: checkpoint went back$", what="the right click")
    run.wait(r"^Sample menus: checkpoint closed \(modal 0, held 0\), timer ")

    run.wait(r"^Sample menus: second pad: the game's list holds 1 id$")
    run.wait(r"^Sample menus: second pad: players 1; player 1 saw 1 id, usable 1; player 2 saw 1 "
             r"id, usable 0; no rebuild$", what="player 2 without a device")
    bench_pad("%x" % LEFT_STICK_PRESS, "2000")
    run.wait(r"^Sample menus: second pad: players 2; 1 rebuild \(X0 2 X1 0 X2 2\); player 2 saw "
             r"X0 1 and 2 ids, usable 1$", what="player 2's device present")
    run.wait(r"^Sample menus: done$")


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    sample_dir, driver = sys.argv[1], sys.argv[2]
    display = Display()
    with tempfile.TemporaryDirectory(prefix="vorelin-menus-") as work:
        with open(os.path.join(work, "vorelin-settings.ini"), "w", newline="") as f:
            f.write(SETTINGS)
        process = start_sample(sample_dir, work, {"NX_SAMPLE_MENUS": str(SECONDS)})
        display.pid = process.pid
        lines = Lines(process)
        try:
            if lines.wait_for(CLIENT.pattern, 120) is None:
                fail("the menus did not start:\n" + lines.text())
            found = CLIENT.search(lines.text()).groups()
            client, pid = tuple(int(v) for v in found[:4]), found[4]

            def bench_pad(*args):
                env = dict(os.environ, WINEDEBUG="-all")
                done = subprocess.run(["wine", driver, pid, *args], env=env, capture_output=True,
                                      text=True, errors="replace", timeout=120)
                if done.returncode != 0:
                    fail("the bench pad driver failed (%d): %s%s\n%s"
                         % (done.returncode, done.stdout, done.stderr, lines.text()))

            pointer = Pointer(display, client)
            drive(Run(lines, pointer), pointer, bench_pad)
            status = wait_for_exit(process, lines)
        finally:
            text = stop_sample(process, lines, display)
        if status != 0:
            fail("status %d:\n%s" % (status, text))
    # No menu timed out, and only the right click went back.
    if "timed out" in text or text.count("went back") != 1:
        fail("a menu timed out or went back unasked:\n" + text)
    print("\n".join(line for line in text.splitlines() if line.startswith("Sample menus:")))


if __name__ == "__main__":
    main()
