#!/usr/bin/env python3
"""The built-in sample playing the fake game's title sequence, seen from
outside: the program runs windowed under the test display with
NX_SAMPLE_TITLE set, beside a settings file of its own (keyboard as player
1's device, so the pointer stays free), and keys and a right click typed on
its window through XTEST play the sequence the way a player would:

- Enter during each logo (after its skip minimum it ends the logo early);
- the opening movie and the attract loop's movie run with the busy counter
  up (story-movie time) and leave it at 0;
- the attract loop's press-any-button screen times out after exactly its
  30 ticks, counted in ticks, not presents; Enter on the next one opens the
  title menu;
- the menu makes "Leave the game." for the fifth row and greys entry 2 while
  one player is connected;
- a right click goes back to press any button with the layout eased from 20
  down to 0 and without the game's Back sound 3063, and that screen waits
  908 ticks at most; Enter opens the menu again;
- the pointer over the second slanted row moves the cursor there, and S
  (the default key of the pad's Down) twice then moves it 1 -> 3 -> 4,
  past the grey entry;
- Enter on entry 4 asks "Are you sure you want to leave the game?", Enter
  again answers the first choice: the window closes and the program ends
  with status 0 before the sample's loop ends.

Usage: sample_title_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import ctypes
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sample_pc_page_test import Display, stop_sample, wait_for_exit  # noqa: E402
from sample_screen_test import Lines, fail, start_sample  # noqa: E402

SETTINGS = "[Vorelin]\nVersion=7\nFps=60\nButtonPrompts=1\nP1Device=keyboard\n"
XK_RETURN = 0xFF0D
XK_S = 0x73  # MoveDown of the default bindings: the pad's Down
WAIT = 90  # seconds for any one step on a loaded machine
ROW_1 = (420, 368)  # inside the main list's second slanted row, pointer space


class TitleDisplay(Display):
    """The test display, with a right click over the same spot as the keys:
    right of every title row, so a pointer move there picks no row."""

    def __init__(self):
        super().__init__()
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        u = ctypes.POINTER(ctypes.c_uint)
        self.x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                          ctypes.POINTER(ctypes.c_ulong),
                                          ctypes.POINTER(ctypes.c_int),
                                          ctypes.POINTER(ctypes.c_int), u, u, u, u]

    def point_at(self, x, y):
        """The pointer moved to (X, Y) of the game picture's 1920x1080 pointer
        space, letterboxed in the window as the program draws it."""
        found = self.game_window()
        if not found:
            fail("no game window to point at")
        root, gx, gy = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        w, h, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        self.x11.XGetGeometry(self.display, found[0], ctypes.byref(root), ctypes.byref(gx),
                              ctypes.byref(gy), ctypes.byref(w), ctypes.byref(h),
                              ctypes.byref(border), ctypes.byref(depth))
        scale = min(w.value / 1920.0, h.value / 1080.0)
        cx = int((w.value - 1920 * scale) / 2 + x * scale)
        cy = int((h.value - 1080 * scale) / 2 + y * scale)
        rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x11.XTranslateCoordinates(self.display, found[0], self.root, cx, cy,
                                       ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(child))
        self.xtst.XTestFakeMotionEvent(self.display, -1, rx.value, ry.value, 0)
        self.x11.XFlush(self.display)

    def right_click(self):
        self.hover_first_row()
        self.xtst.XTestFakeButtonEvent(self.display, 3, 1, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.1)
        self.xtst.XTestFakeButtonEvent(self.display, 3, 0, 0)
        self.x11.XFlush(self.display)


def count(lines, pattern):
    return len(re.findall(pattern, lines.text(), re.M))


def wait_count(lines, pattern, n, what):
    """Until the output has N lines matching PATTERN; their matches."""
    deadline = time.time() + WAIT
    while True:
        found = re.findall(pattern, lines.text(), re.M)
        if len(found) >= n:
            return found
        if time.time() > deadline:
            fail("%s:\n%s" % (what, lines.text()))
        time.sleep(0.05)


def press_until(display, lines, keysym, pattern, n, what, every=0.8):
    """KEYSYM typed again and again until N lines match PATTERN: the key may
    come too early for the screen it is meant for, which then ignores it."""
    deadline = time.time() + WAIT
    while count(lines, pattern) < n:
        if time.time() > deadline:
            raise KeysUnseen("%s:\n%s" % (what, lines.text()))
        display.type_key(keysym)
        time.sleep(every)


class KeysUnseen(Exception):
    """Keys typed for a whole wait and none of them seen: in a full run the
    windows of other programs started beside this one can leave the game's
    window without the keyboard (seen after the logos had taken their keys),
    so the run says nothing about the title and is made again once."""


def play(display, lines):
    # The logos: Enter well after each one begins.
    for n in (1, 2, 3):
        wait_count(lines, r"^Sample title: logo$", n, "logo %d did not show" % n)
        time.sleep(0.8)
        display.type_key(XK_RETURN)
    wait_count(lines, r"^Sample title: logo 3 ended after \d+ presents$", 1, "logo 3 did not end")
    busy = wait_count(lines, r"^Sample title: movie busy=(\d)$", 1, "no opening movie")
    ended = wait_count(lines, r"^Sample title: movie ended after \d+ presents, busy (\d) after it$",
                       1, "the opening movie did not end")
    if busy[0] != "1" or ended[0] != "0":
        fail("the opening movie ran with busy %s and left it at %s, not 1 and 0:\n%s"
             % (busy[0], ended[0], lines.text()))

    # The attract loop's screen times out once on its own.
    timed = wait_count(lines, r"^Sample title: press any button (\w+ \w+) after (\d+) ticks in "
                       r"(\d+) presents$", 1, "the first press-any-button screen did not end")[0]
    if timed[0] != "timed out" or timed[1] != "30" or int(timed[2]) < 30:
        fail("the first press-any-button screen ended %r, not timed out after 30 ticks:\n%s"
             % (timed, lines.text()))
    if count(lines, r"^Sample title: waiting for a press, at most 30 ticks$") < 1:
        fail("the attract screen did not wait 30 ticks:\n" + lines.text())
    wait_count(lines, r"^Sample title: attract$", 1, "no attract movie after the time-out")
    ended = wait_count(lines, r"^Sample title: movie ended after \d+ presents, busy (\d) after it$",
                       2, "the attract movie did not end")
    if ended[1] != "0":
        fail("the attract movie left the busy counter at %s:\n%s" % (ended[1], lines.text()))

    # Enter on a later screen opens the menu.
    press_until(display, lines, XK_RETURN, r"^Sample title: press any button pressed ", 1,
                "Enter opened no menu")
    wait_count(lines, r"^Sample title: menu-loop$", 1, "the title menu did not open")
    wait_count(lines, r'^Sample title: made "Leave the game\."$', 1, "no leave text")
    rows = wait_count(lines, r"^Sample title: rows refreshed, cursor 0, two players (\d), grey rows "
                      r"\[(.*)\]$", 1, "the rows were not drawn")[0]
    if rows != ("0", "2"):
        fail("with one player the rows are drawn %r, not entry 2 grey:\n%s" % (rows, lines.text()))

    # A right click goes back to press any button with the ease.
    before = count(lines, r"^Sample title: press ease=1$")
    display.right_click()
    wait_count(lines, r"^Sample title: press ease=1$", before + 1, "a right click did not ease back")
    eased = wait_count(lines, r"^Sample title: layout eased back from (\S+) to (\S+) in (\d+) "
                       r"values$", 1, "the layout did not ease")[0]
    if eased[0] != "20" or eased[1] != "0" or int(eased[2]) < 2:
        fail("the layout eased %r, not from 20 to 0:\n%s" % (eased, lines.text()))
    wait_count(lines, r"^Sample title: waiting for a press, at most 908 ticks$", 1,
               "the eased screen does not wait 908 ticks")
    menus = count(lines, r"^Sample title: rows refreshed, cursor 0, ")
    press_until(display, lines, XK_RETURN, r"^Sample title: press any button pressed ", 2,
                "Enter did not leave the eased screen")
    wait_count(lines, r"^Sample title: rows refreshed, cursor 0, ", menus + 1,
               "the menu did not open again")

    # The pointer over the second row moves the cursor there; Down twice (S)
    # then goes past the grey entry.
    display.point_at(*ROW_1)
    wait_count(lines, r"^Sample title: cursor 1$", 1, "the pointer on row 1 did not move the cursor")
    for n, cursor in enumerate((3, 4)):
        display.type_key(XK_S)
        wait_count(lines, r"^Sample title: cursor %d$" % cursor, 1,
                   "Down %d did not move the cursor to %d" % (n + 1, cursor))
    if count(lines, r"^Sample title: cursor 2$") != 0:
        fail("the cursor rested on the grey entry:\n" + lines.text())

    # The leave question, and its first answer.
    press_until(display, lines, XK_RETURN, r"^Sample title: leave question open$", 1,
                "Enter on entry 4 asked nothing")
    wait_count(lines, r'^Sample title: made "Are you sure you want to leave the game\?"$', 1,
               "the question has not its text")
    # The answer's quit may end the process before the answer's line.
    press_until(display, lines, XK_RETURN,
                r"^(Sample title: leave question answered |window closed$)", 1,
                "the question took no answer", every=1.0)


def run_title(sample_dir):
    """(status, output) of one run of the title, played to its end."""
    display = TitleDisplay()
    with tempfile.TemporaryDirectory(prefix="vorelin-title-") as work:
        with open(os.path.join(work, "vorelin-settings.ini"), "w", newline="") as f:
            f.write(SETTINGS)
        process = start_sample(sample_dir, work, {"NX_SAMPLE_TITLE": "1"})
        display.pid = process.pid
        lines = Lines(process)
        status = None
        try:
            if lines.wait_for(r"^Sample title: title sequence on its task", 120) is None:
                fail("the title did not start:\n" + lines.text())
            if display.wait_caption("60", 30) == "":
                fail("no game window:\n" + lines.text())
            play(display, lines)
            status = wait_for_exit(process, lines)
        finally:
            text = stop_sample(process, lines, display)
    return status, text


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    sample_dir = sys.argv[1]
    for attempt in (1, 2):
        try:
            status, text = run_title(sample_dir)
            break
        except KeysUnseen as unseen:
            if attempt == 2:
                fail(str(unseen))
            print("keys typed on the game window went unseen (%s): running it again"
                  % str(unseen).split(":")[0])
    if status != 0:
        fail("status %d after the leave question:\n%s" % (status, text))
    if not re.search(r"^window closed$", text, re.M):
        fail("the window did not close:\n" + text)
    answer = re.findall(r"^Sample title: leave question answered (-?\d+)$", text, re.M)
    if answer not in ([], ["0"]):
        fail("the question was answered %s, not once with 0:\n%s" % (answer, text))
    if re.search(r"^Sample title: sound 3063$", text, re.M):
        fail("the game's Back sound played:\n" + text)
    if re.search(r"^Sample present: ", text, re.M) or "title sequence ended" in text:
        fail("the program went on after the quit:\n" + text)
    logos = re.findall(r"^Sample title: logo \d ended after (\d+) presents$", text, re.M)
    print("logos %s presents; press any button: %s" % (", ".join(logos), " | ".join(
        re.findall(r"^Sample title: press any button (.*)$", text, re.M))))


if __name__ == "__main__":
    main()
