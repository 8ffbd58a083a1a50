#!/usr/bin/env python3
"""The built-in sample showing the PC settings page, seen from outside: the
program runs windowed under the test display with NX_SAMPLE_PC_PAGE=5 beside
a settings file of its own. After "page open" a Right arrow typed on the
window steps the Display tab's first row, the frame-rate cap, so the
window's caption goes from "Cap 60" to "Cap 120"; after "page closed" it
reads "Cap 60" again and the settings file is byte for byte what it was.
Texts are made only when their text changes: the per-second lines report
objects made in the first second (the whole page) and in the second of the
key press (the new cap's value), and none in any other.

Usage: sample_pc_page_test.py SAMPLE_DIR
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

SECONDS = 5
SETTINGS = "[Vorelin]\nVersion=7\nFps=60\nButtonPrompts=1\nP1Device=auto\n"
XK_RIGHT = 0xFF53


class Display:
    """The test display through Xlib: the game window's caption and place,
    and keys typed through the XTEST extension."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x11, xtst = self.x11, self.xtst
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                   ctypes.POINTER(ctypes.c_char_p)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                              ctypes.c_int, ctypes.c_int,
                                              ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_int),
                                              ctypes.POINTER(ctypes.c_ulong)]
        x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong))]
        x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_ulong]
        xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_ulong]
        xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                           ctypes.c_ulong]
        # Other tests' windows come and go on the same display: a window gone
        # between the tree walk and a property read is skipped, not fatal
        # (Xlib's own handler ends the process).
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._ignore_errors = handler_type(lambda display, event: 0)
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        x11.XSetErrorHandler.argtypes = [handler_type]
        x11.XSetErrorHandler(self._ignore_errors)
        self.display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
        if not self.display:
            fail("cannot open the test display")
        self.root = x11.XDefaultRootWindow(self.display)
        self.pid_atom = x11.XInternAtom(self.display, b"_NET_WM_PID", 0)
        self.pid = None

    def _window_pid(self, window):
        kind, size, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), \
            ctypes.c_ulong()
        value = ctypes.POINTER(ctypes.c_ulong)()
        XA_CARDINAL = 6
        if self.x11.XGetWindowProperty(self.display, window, self.pid_atom, 0, 1, 0, XA_CARDINAL,
                                       ctypes.byref(kind), ctypes.byref(size),
                                       ctypes.byref(count), ctypes.byref(after),
                                       ctypes.byref(value)) != 0 or not value:
            return None
        pid = value[0] if count.value == 1 else None
        self.x11.XFree(value)
        return pid

    def _ours(self, window):
        """Whether the window belongs to the sample started here: other tests'
        programs share the display."""
        pid = self._window_pid(window)
        while pid and pid > 1:
            if pid == self.pid:
                return True
            try:
                with open("/proc/%d/stat" % pid) as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                return False
        return False

    def close(self):
        self.x11.XCloseDisplay(self.display)

    def _windows(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x11.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return
        found = [children[i] for i in range(count.value)]
        if children:
            self.x11.XFree(children)
        for child in found:
            yield child
            yield from self._windows(child)

    def game_window(self):
        """(window, caption) of the window whose caption shows a cap, or None."""
        self.x11.XSync(self.display, 0)
        for window in self._windows(self.root):
            name = ctypes.c_char_p()
            if self.x11.XFetchName(self.display, window, ctypes.byref(name)) and name.value:
                text = name.value.decode(errors="replace")
                self.x11.XFree(name)
                if re.search(r"  -  Cap \S+$", text) and self._ours(window):
                    return window, text
        return None

    def caption(self):
        found = self.game_window()
        return found[1] if found else ""

    def wait_caption(self, cap, timeout):
        """Until the caption ends in "Cap CAP"; the last caption seen."""
        deadline = time.time() + timeout
        while True:
            text = self.caption()
            if text.endswith("Cap %s" % cap) or time.time() > deadline:
                return text
            time.sleep(0.1)

    def hover_first_row(self):
        """The game window raised and focused, the pointer over the first host
        row (the page focuses the row a moving pointer hovers, so anywhere
        else would move the focus off Frame-rate Limit)."""
        found = self.game_window()
        if not found:
            fail("no game window to point at")
        self.x11.XRaiseWindow(self.display, found[0])
        self.x11.XSetInputFocus(self.display, found[0], 2, 0)  # RevertToParent, CurrentTime
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x11.XTranslateCoordinates(self.display, found[0], self.root, 640, 160,
                                       ctypes.byref(x), ctypes.byref(y), ctypes.byref(child))
        self.xtst.XTestFakeMotionEvent(self.display, -1, x.value, y.value, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.3)

    def type_key(self, keysym):
        """The key pressed and released over the first host row, held well
        below the arrows' first repeat (0.3 s)."""
        self.hover_first_row()
        code = self.x11.XKeysymToKeycode(self.display, keysym)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.1)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)


SECOND_LINE = re.compile(r"^Sample PC page: second (\d+): (\d+) text draws, (\d+) text objects "
                         r"made$", re.M)
MADE_LINE = re.compile(r'^Sample PC page: second (\d+) made "(.*)"$', re.M)


def wait_for_exit(process, lines):
    """The sample's exit status once it ends by itself, within two minutes."""
    try:
        return process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        fail("the sample did not end:\n" + lines.text())


def stop_sample(process, lines, display):
    """The sample stopped if it still runs and the display let go; all the
    sample printed."""
    if process.poll() is None:
        process.kill()
        process.wait(timeout=60)
    display.close()
    lines.thread.join(10)
    return lines.text()


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    sample_dir = sys.argv[1]
    display = Display()
    with tempfile.TemporaryDirectory(prefix="vorelin-pc-page-") as work:
        settings = os.path.join(work, "vorelin-settings.ini")
        with open(settings, "w", newline="") as f:
            f.write(SETTINGS)
        process = start_sample(sample_dir, work, {"NX_SAMPLE_PC_PAGE": str(SECONDS)})
        display.pid = process.pid
        lines = Lines(process)
        try:
            if lines.wait_for(r"^Sample PC page: page open on the Display tab for 5 s "
                              r"\(registered 1\)$", 120) is None:
                fail("the page did not open:\n" + lines.text())
            before = display.wait_caption("60", 30)
            if not before.endswith("Cap 60"):
                fail("caption %r while the page is open, not Cap 60:\n%s"
                     % (before, lines.text()))
            # The press comes after the first second's line, so the objects of
            # the whole page and of the new value fall in different seconds.
            if lines.wait_for(r"^Sample PC page: second 1: ", 30) is None:
                fail("no line for the first second:\n" + lines.text())
            pressed_after = len(SECOND_LINE.findall(lines.text()))
            display.type_key(XK_RIGHT)
            raised = display.wait_caption("120", 30)
            if not raised.endswith("Cap 120"):
                fail("caption %r after the Right arrow, not Cap 120:\n%s"
                     % (raised, lines.text()))
            if lines.wait_for(r"^Sample PC page: page closed \(registered 0\)$", 60) is None:
                fail("the page did not close:\n" + lines.text())
            after = display.wait_caption("60", 30)
            if not after.endswith("Cap 60"):
                fail("caption %r after the close, not Cap 60:\n%s" % (after, lines.text()))
            status = wait_for_exit(process, lines)
        finally:
            text = stop_sample(process, lines, display)
        if status != 0:
            fail("status %d:\n%s" % (status, text))
        with open(settings, newline="") as f:
            kept = f.read()
        if kept != SETTINGS:
            fail("the settings file changed:\n%r\nnot\n%r" % (kept, SETTINGS))

    seconds = [(int(n), int(draws), int(made)) for n, draws, made in SECOND_LINE.findall(text)]
    if [n for n, _, _ in seconds] != list(range(1, SECONDS + 1)):
        fail("per-second lines %s, not seconds 1 to %d:\n%s" % (seconds, SECONDS, text))
    if seconds[0][1] == 0:
        fail("no text drawn in the first second:\n" + text)
    made = [(int(n), name) for n, name in MADE_LINE.findall(text)]
    for n, _, count in seconds:
        if count != sum(1 for m, _ in made if m == n):
            fail("second %d reports %d objects, but its made lines differ:\n%s" % (n, count, text))
    first = {name for n, name in made if n == 1}
    for name in ("Frame-rate Limit", "60 FPS", "Use Left or Right to change the selected setting."):
        if name not in first:
            fail("the first second made no %r:\n%s" % (name, text))
    later = [(n, name) for n, name in made if n != 1]
    if len(later) != 1 or later[0][1] != "120 FPS" or later[0][0] <= pressed_after:
        fail("after the first second the objects made are %s, not one \"120 FPS\" in a second "
             "after the %dth:\n%s" % (later, pressed_after, text))
    print("page open: %s; Right arrow: %s; closed: %s; settings file kept" % (before, raised, after))
    print("per second (draws, objects made): %s"
          % ", ".join("%d: %d %d" % s for s in seconds))


if __name__ == "__main__":
    main()
