#!/usr/bin/env python3
"""The built-in sample presenting in its window, seen from outside: the
program runs windowed under the test display while ffmpeg's x11grab takes the
screen; the client area is found by its clear colour and its 1280x720 pixels
are compared with the picture the sample draws. Then the run's lines: the
presentation rate, the present counts and the sample's 30 Hz logic ticks;
the frame dumps with Vulkan call deferral on and off, and its statistics;
and in developer-menu mode the in-game overlay over the picture, until an F8
pressed on the window closes it.

Usage: sample_screen_test.py SAMPLE_DIR
(run under tools/with-wine: DISPLAY, WINEPREFIX and the server are set)."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 1280, 720
# The sample's picture: its clear colour, and the rectangle x 320..959,
# y 180..539 showing the 2x2 texture's texels by quarter, texel (0,0) red at
# the top left, green beside it, blue and white below.
CLEAR = (64, 128, 192)
TOLERANCE = 1


def expected_pixel(x, y):
    if x < 320 or x >= 960 or y < 180 or y >= 540:
        return CLEAR
    if y < 360:
        return (255, 0, 0) if x < 640 else (0, 255, 0)
    return (0, 0, 255) if x < 640 else (255, 255, 255)


def expected_picture():
    """The whole 1280x720 picture as RGB bytes, row by row."""
    rows = []
    for y in (0, 180, 360, 540):
        row = b"".join(bytes(expected_pixel(x, y)) for x in range(WIDTH))
        rows.append((y, row))
    picture = bytearray()
    for y in range(HEIGHT):
        picture += [row for start, row in rows if start <= y][-1]
    return bytes(picture)


PICTURE = expected_picture()


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def start_sample(sample_dir, work, env_extra, args=()):
    shutil.copy(os.path.join(sample_dir, "Vorelin.exe"), work)
    shutil.copytree(os.path.join(sample_dir, "assets"), os.path.join(work, "assets"))
    env = dict(os.environ)
    env.pop("NX_HEADLESS", None)
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # The asset tool's per-user folder stays inside the run's own folder.
    local = os.path.join(work, "local")
    os.makedirs(local)
    env["LOCALAPPDATA"] = "Z:" + local.replace("/", "\\")
    env.update({k: v.replace("@work", "Z:" + work.replace("/", "\\")) for k, v in env_extra.items()})
    return subprocess.Popen(["wine", "Vorelin.exe", *args], cwd=work, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace")


class Lines:
    """Collects the program's output on a thread; waits for a line."""

    def __init__(self, process):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process):
        for line in process.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if re.search(pattern, line):
                        return line
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


def grab_screen():
    display = os.environ["DISPLAY"]
    out = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                          "1600x900", "-i", display, "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=30)
    if out.returncode != 0:
        fail("ffmpeg x11grab failed: " + out.stderr.decode(errors="replace"))
    return out.stdout, 1600, 900


def matches(pixel, expected):
    return all(abs(a - b) <= TOLERANCE for a, b in zip(pixel, expected))


def client_shown(frame, width, height):
    """Whether most of a 1280x720 area of the picture's colours is on the
    screen, by a 16-pixel grid: cheap enough to ask of each grab."""
    colours = {CLEAR, (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)}
    seen = sum(1 for y in range(0, height, 16) for x in range(0, width, 16)
               if tuple(frame[(y * width + x) * 3:(y * width + x) * 3 + 3]) in colours)
    return seen >= (WIDTH // 16) * (HEIGHT // 16) * 9 // 10


def find_client(frame, width, height, colour=CLEAR):
    """The top-left of the first 1280-pixel run of the clear colour (the
    client's first row)."""
    for y in range(height - HEIGHT + 1):
        row = frame[y * width * 3:(y + 1) * width * 3]
        run = 0
        for x in range(width):
            run = run + 1 if matches(row[3 * x:3 * x + 3], colour) else 0
            if run == WIDTH:
                return x - WIDTH + 1, y
    return None


def compare_rows(rows):
    """(mismatching pixels, first mismatch) of 720 rows of 1280 RGB pixels
    against the picture: equal rows at once, the others pixel by pixel."""
    bad, first = 0, None
    for y, row in enumerate(rows):
        want = PICTURE[y * WIDTH * 3:(y + 1) * WIDTH * 3]
        if row == want:
            continue
        for x in range(WIDTH):
            got = row[3 * x:3 * x + 3]
            if not matches(got, want[3 * x:3 * x + 3]):
                bad += 1
                if first is None:
                    first = (x, y, tuple(got))
    return bad, first


def compare_client(frame, width, left, top):
    """(mismatching pixels, first mismatch) of the client against the picture."""
    starts = (((top + y) * width + left) * 3 for y in range(HEIGHT))
    return compare_rows(frame[s:s + WIDTH * 3] for s in starts)


def run(sample_dir, env_extra, grab, inspect=None):
    # A run that printed nothing at all never reached the program's first
    # line: Wine did not get it going (seen once on a fully loaded machine).
    # That one run is made again; any run that printed something is judged.
    for attempt in (1, 2):
        with tempfile.TemporaryDirectory(prefix="vorelin-screen-") as work:
            for name, value in env_extra.items():
                if name == "settings":
                    with open(os.path.join(work, "vorelin-settings.ini"), "w") as f:
                        f.write(value)
            env = {k: v for k, v in env_extra.items() if k != "settings"}
            process = start_sample(sample_dir, work, env)
            lines = Lines(process)
            grabbed = None
            if grab:
                if lines.wait_for(r"^nvn/vk: swapchain \d+x\d+", 120) is None:
                    process.kill()
                    fail("no swapchain was made:\n" + lines.text())
                # The presents reach the screen asynchronously, later on a loaded
                # machine: grab again while the sample still runs and the client
                # is not there yet.
                for _ in range(40):
                    time.sleep(0.1)
                    grabbed = grab_screen()
                    if client_shown(*grabbed) or process.poll() is not None:
                        break
            try:
                status = process.wait(timeout=180)
            except subprocess.TimeoutExpired:
                process.kill()
                fail("the sample did not end:\n" + lines.text())
            lines.thread.join(10)
            if attempt == 1 and not lines.text().strip():
                continue
            if inspect:
                inspect(work, lines.text())
            return status, lines.text(), grabbed


# The overlay's dim and panel colours (RGB and alpha), blended over the clear
# colour as the present pass blends its canvas.
DIM = ((0, 0, 0), 0x80)
PANEL = ((0x19, 0x19, 0x1B), 0xF8)


def over(colour, below):
    rgb, alpha = colour
    return tuple(c * alpha / 255 + b * (1 - alpha / 255) for c, b in zip(rgb, below))


def near(pixel, expected, tolerance=2):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, expected))


def pixel_at(frame, width, x, y):
    return tuple(frame[(y * width + x) * 3:(y * width + x) * 3 + 3])


def press_f8(x, y):
    """Moves the test display's pointer to (x, y), over the game window, and
    presses and releases F8 there through the XTEST extension."""
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_ulong]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        fail("cannot open the test display")
    f8 = x11.XKeysymToKeycode(display, 0xFFC5)
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XFlush(display)
    time.sleep(0.3)
    xtst.XTestFakeKeyEvent(display, f8, 1, 0)
    x11.XFlush(display)
    time.sleep(0.1)
    xtst.XTestFakeKeyEvent(display, f8, 0, 0)
    x11.XFlush(display)
    x11.XCloseDisplay(display)


# Seconds the overlay check waits for F8 to close the overlay, pressing
# again meanwhile.
OVERLAY_PATIENCE = 60


def check_overlay(sample_dir):
    """With the developer menu on and --dev-menu the window opens with the
    overlay: the dim over the picture and the panel over the dim; F8 closes
    it and the plain picture comes back."""
    dimmed = over(DIM, CLEAR)
    panelled = over(PANEL, dimmed)
    with tempfile.TemporaryDirectory(prefix="vorelin-overlay-") as work:
        with open(os.path.join(work, "vorelin-settings.ini"), "w") as f:
            f.write("[Vorelin]\nVersion=7\ndevmenu=1\n")
        # The ticks only bound the run (it is killed below): on a loaded
        # machine the window, the press and the look take well over a
        # minute, and a sample that ran out of ticks shows no overlay to
        # close.
        process = start_sample(sample_dir, work, {"NX_SAMPLE_TICKS": "9000"}, ["--dev-menu"])
        lines = Lines(process)
        try:
            if lines.wait_for(r"^nvn/vk: swapchain \d+x\d+", 120) is None:
                fail("no swapchain was made:\n" + lines.text())
            place = None
            for _ in range(100):
                time.sleep(0.1)
                frame, width, height = grab_screen()
                place = find_client(frame, width, height, tuple(round(c) for c in dimmed))
                if place or process.poll() is not None:
                    break
            if place is None:
                fail("no dimmed client row on the screen:\n" + lines.text())
            left, top = place
            # Canvas (320, 600) lies in the panel left of every item, canvas
            # (150, 600) outside it; the client shows the canvas at 2/3.
            inside = pixel_at(frame, width, left + 213, top + 400)
            outside = pixel_at(frame, width, left + 100, top + 400)
            if not near(inside, panelled):
                fail("panel pixel %s, not %s" % (inside, panelled))
            if not near(outside, dimmed):
                fail("dimmed pixel %s, not %s" % (outside, dimmed))
            press_f8(left + 640, top + 600)
            bad, first = None, None
            # Timed by the clock, not by grabs: on a loaded machine one grab
            # and its comparison take seconds.
            first_press = pressed = time.monotonic()
            looks = 0
            while True:
                time.sleep(0.1)
                frame, width, height = grab_screen()
                bad, first = compare_client(frame, width, left, top)
                looks += 1
                if bad == 0 or process.poll() is not None:
                    break
                now = time.monotonic()
                if now - first_press > OVERLAY_PATIENCE:
                    break
                # The sample reads the keyboard once a frame; a press that a
                # slow frame outlasted, or that went to another program's
                # window, is never seen. Four quiet seconds with the overlay
                # still up, over two looks at least (the first may have been
                # taken before the press reached the screen): pressed again.
                if now - pressed >= 4 and looks >= 2:
                    print("the overlay is still up %d s after F8: pressing it again"
                          % (now - first_press))
                    press_f8(left + 640, top + 600)
                    pressed, looks = time.monotonic(), 0
            if bad and process.poll() is not None:
                fail("the sample ended (status %d) before F8 closed the overlay:\n%s"
                     % (process.returncode, lines.text()))
            if bad:
                fail("after F8 %d client pixels differ from the picture; first at %s"
                     % (bad, first))
        finally:
            process.kill()
            process.wait(timeout=60)
    print("overlay: panel %s and dim %s over the picture; F8 closed it" % (inside, outside))


def main():
    if len(sys.argv) != 2:
        fail(__doc__)
    sample_dir = sys.argv[1]

    status, text, (frame, width, height) = run(sample_dir, {"VORELIN_REFRESH_RATE": "120"}, True)
    if status != 0:
        fail("status %d at 120 Hz:\n%s" % (status, text))
    place = find_client(frame, width, height)
    if place is None:
        fail("no 1280-pixel row of colour %s on the screen" % (CLEAR,))
    bad, first = compare_client(frame, width, *place)
    if bad:
        fail("%d client pixels differ from the picture; first at %s" % (bad, first))
    if "Vorelin presentation rate 120 FPS" not in text:
        fail("no 120 FPS rate line:\n" + text)
    m = re.search(r"Sample present: (\d+) presents, (\d+) ticks", text)
    if not m:
        fail("no sample present line:\n" + text)
    presents, ticks = int(m.group(1)), int(m.group(2))
    if ticks != 60 or not (60 < presents <= 242):
        fail("%d presents for %d ticks at 120 Hz" % (presents, ticks))
    # The present line at each power of two reached, never in between.
    for n in (1, 2, 4, 8, 16, 32, 64, 128):
        if n <= presents and ("nvn: present #%d (texture 0)" % n) not in text:
            fail("no present line #%d:\n%s" % (n, text))
    if re.search(r"nvn: present #(3|5|6|7|9|10) ", text):
        fail("a present line off the powers of two")
    print("120 Hz: client at %s matches; %d presents for %d ticks" % (place, presents, ticks))

    # At 30 the logic ticks with every present; every 30th present is dumped
    # as the picture the window shows.
    def check_dumps(work, text):
        for n in (30, 60):
            path = os.path.join(work, "frames", "%05d.ppm" % n)
            if not os.path.exists(path):
                fail("no frame dump %s; the run printed:\n%s" % (path, text))
            data = open(path, "rb").read()
            header = b"P6\n1280 720\n255\n"
            if not data.startswith(header) or len(data) != len(header) + WIDTH * HEIGHT * 3:
                fail("frame dump %s is not a 1280x720 PPM" % path)
            pixels = data[len(header):]
            bad, first = compare_rows(pixels[y * WIDTH * 3:(y + 1) * WIDTH * 3]
                                      for y in range(HEIGHT))
            if bad:
                fail("frame dump %s: %d pixels differ from the picture; first at %s"
                     % (path, bad, first))
        print("frame dumps 00030.ppm and 00060.ppm match the picture")

    status, text, _ = run(sample_dir, {"settings": "[Vorelin]\nVersion=7\nFps=30\n",
                                       "NX_DUMP_FRAMES": "30", "NX_DATA_ROOT": "@work"},
                          False, check_dumps)
    if status != 0:
        fail("status %d at 30 Hz:\n%s" % (status, text))
    m = re.search(r"Sample present: (\d+) presents, (\d+) ticks", text)
    if not m or m.group(1) != m.group(2) or m.group(2) != "60":
        fail("at 30 Hz presents and ticks differ:\n" + text)
    if "Vorelin presentation rate 30 FPS" not in text:
        fail("no 30 FPS rate line:\n" + text)
    print("30 Hz: %s presents for %s ticks" % (m.group(1), m.group(2)))
    if "cmdthread86:" in text:
        fail("a deferral statistics line before 600 submits:\n" + text)

    # Without the deferral layer the frames are the same, and no statistics.
    status, text, _ = run(sample_dir, {"settings": "[Vorelin]\nVersion=7\nFps=30\n",
                                       "NX_DUMP_FRAMES": "30", "NX_DATA_ROOT": "@work",
                                       "VORELIN_PARALLEL86": "0"},
                          False, check_dumps)
    if status != 0:
        fail("status %d without the deferral layer:\n%s" % (status, text))
    if "cmdthread86:" in text:
        fail("deferral statistics without the layer:\n" + text)
    print("without the deferral layer: the same frame dumps, no statistics")

    # The line comes at the 600th submit, not before: at 30 Hz every pass
    # submits once after the set-up's submit, so N ticks are N + 1 submits.
    for ticks, lines in (("598", 0), ("599", 1)):
        status, text, _ = run(sample_dir, {"settings": "[Vorelin]\nVersion=7\nFps=30\n",
                                           "NX_SAMPLE_TICKS": ticks}, False)
        if status != 0:
            fail("status %d over %s ticks at 30 Hz:\n%s" % (status, ticks, text))
        found = re.findall(r"^cmdthread86: (\d+) submits, (\d+) deferred, \d+ drains, "
                           r"\d+ fallbacks; ", text, re.M)
        if [submits for submits, _ in found] != ["600"] * lines:
            fail("%s ticks at 30 Hz (%d submits): statistics lines %s, not %s:\n%s"
                 % (ticks, int(ticks) + 1, found, ["600"] * lines, text[-4000:]))
        # The frame's calls were deferred.
        if lines and int(found[0][1]) == 0:
            fail("no deferred calls at 600 submits:\n" + text[-4000:])
    print("the statistics line at the 600th submit with %s calls deferred, none at the 599th"
          % found[0][1])

    check_overlay(sample_dir)


if __name__ == "__main__":
    main()
