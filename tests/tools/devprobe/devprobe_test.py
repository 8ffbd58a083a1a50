#!/usr/bin/env python3
"""devprobe from outside: its help, the catalogue against the data file, a
checkpoint extracted from an archive that Python's zipfile wrote (the file's
SHA-256 against hashlib's), a refused digest, the import of the extracted
save with its block's SHA-256, and a start-request script whose every answer
and status copy is compared line by line; the hash of a synthetic story
script against this side's own FNV-1a, and the arcade codes.

Usage: devprobe_test.py DEVPROBE_EXE WINE_EXEC DESTINATIONS_TSV
(run under tools/with-wine: WINEPREFIX and the server are set)."""

import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "nx",
                                "dev"))
import make_story_script as story_script  # noqa: E402

SAVE_SIZE = 860160
BLOCK = 32768


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def windows(path):
    return "Z:" + path.replace("/", "\\")


def unix(path):
    """A path the probe printed, on this side."""
    if path[:2].upper() == "Z:":
        return path[2:].replace("\\", "/")
    if path[:2].upper() == "C:":
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        return os.path.join(prefix, "drive_c", path[3:].replace("\\", "/"))
    fail("a path on no drive this test knows: " + path)


def save_bytes():
    data = bytearray(random.Random(17).randbytes(SAVE_SIZE))
    for slot in range(20):
        at = slot * BLOCK
        data[at] = slot
        data[at + 1] = 1
        struct.pack_into("<I", data, at + 13940, 0x10300)
    return bytes(data)


def check_script_hash(run, work, story_script):
    """The probe's hash of a synthetic script against Python's own FNV-1a."""
    image, size, hashed, skip = story_script.build()
    path = os.path.join(work, "story.flw")

    def probe(data, status=0):
        with open(path, "wb") as f:
            f.write(data)
        return run("script-hash", windows(path), status=status).strip()

    head = "script-hash size=%d code=%d header72=%d hashed=%d" % (
        size, story_script.CODE_OFFSET, story_script.HEADER72, hashed)
    want = head + " hash=0x%016x" % story_script.fnv1a64(image, skip)
    if probe(image) != want:
        fail("script-hash printed %r, not %r" % (probe(image), want))
    other = bytearray(image)
    other[skip] ^= 1  # the trailer's 0/1 byte: left out of the hash
    if probe(bytes(other)) != want:
        fail("the trailer's 0/1 byte changed the hash")
    other = bytearray(image)
    other[200] ^= 1
    if probe(bytes(other)) == want:
        fail("a changed code byte kept the hash")
    other = bytearray(image)
    other[skip] = 2  # neither 0 nor 1
    if "refused=the trailer differs" not in probe(bytes(other), status=1):
        fail("a trailer byte of 2 was not refused")
    other = bytearray(image)
    struct.pack_into("<I", other, 80, 4)
    if "refused=the header fields differ" not in probe(bytes(other), status=1):
        fail("a wrong header word was not refused")
    if "refused=" not in probe(image[:100], status=1):
        fail("a script shorter than its header was not refused")


def check_pace_wait(run):
    """A time-scaled wait takes its 30 Hz time at every presentation rate."""
    for wait, fps in [(60, 30), (60, 60), (60, 144), (15, 240)]:
        got = run("pace-wait", str(wait), str(fps)).strip()
        m = re.fullmatch(r"pace-wait wait=(\d+) fps=(\d+) frames=(\d+) seconds=([\d.]+)", got)
        if not m or int(m.group(1)) != wait or int(m.group(2)) != fps:
            fail("pace-wait %d %d printed %r" % (wait, fps, got))
        if abs(int(m.group(3)) / fps - wait / 30) > 2 / 30:
            fail("a %d-frame wait at %d fps took %s frames" % (wait, fps, m.group(3)))
    run("pace-wait", "0", "60", status=2)
    run("pace-wait", "60", "x", status=2)


def check_arcade(run):
    for id, code, scene, script, jump in [
            (22001, 0x00, 1, 1, " target=+3 trigger=+1"),
            (22002, 0x01, 2, 2, " no-jump"),
            (22052, 0x33, 52, 52, " target=+18 trigger=+2"),
            (22064, 0x3F, 64, 64, " target=+18 trigger=+2"),
            (22065, 0x40, 1, 1, " target=+3 trigger=+1"),
            (22129, 0x80, 1, 1, " target=+3 trigger=+1"),
            (22301, 0x33, 65, 52, " target=+23 trigger=+2"),
            (22302, 0x37, 66, 56, " target=+23 trigger=+2"),
            (22316, 0xFF, 68, 64, " target=+23 trigger=+2")]:
        want = "arcade id=%d code=0x%02X scene-floor=%d script-floor=%d extra=%d remix=%d%s" % (
            id, code, scene, script, (code >> 6) & 1, (code >> 7) & 1, jump)
        got = run("arcade", str(id)).strip()
        if got != want:
            fail("arcade %d printed %r, not %r" % (id, got, want))
    if run("arcade", "22300", status=1).strip() != "arcade id=22300 none":
        fail("arcade 22300 is not a floor")
    run("arcade", "22x", status=2)


def main():
    if len(sys.argv) != 4:
        fail(__doc__)
    probe, wine_exec, table = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="vorelin-devprobe-") as work:
        temp = os.path.join(work, "temp")
        os.makedirs(temp)
        shutil.copy(probe, os.path.join(work, "devprobe.exe"))
        env = dict(os.environ)
        env.update({"TMP": windows(temp), "TEMP": windows(temp)})

        def run(*arguments, status=0):
            try:
                r = subprocess.run([wine_exec, windows(os.path.join(work, "devprobe.exe")),
                                    *arguments], cwd=work, env=env, capture_output=True,
                                   text=True, errors="replace", timeout=90)
            except subprocess.TimeoutExpired:
                fail(f"devprobe {' '.join(arguments)} did not end")
            if r.returncode != status:
                fail(f"devprobe {' '.join(arguments)} ended with {r.returncode}, not {status}:\n"
                     + r.stdout + r.stderr)
            return r.stdout.replace("\r\n", "\n")

        if not all(c in run("--help") for c in ("catalogue", "package ENTRY DIGEST", "import PATH SLOT",
                                             "requests FILE", "script-hash FILE",
                                             "arcade ID")):
            fail("the help does not name the commands")
        run("frobnicate", status=2)

        # The catalogue, as the program built it, against its data file.
        listed = run("catalogue").splitlines()
        with open(table, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
        want = ["\t".join(r[:9]) for r in rows]
        if listed != want:
            diff = next(i for i, (a, b) in enumerate(zip(listed + [""], want + [""])) if a != b)
            fail(f"catalogue line {diff} is {listed[diff:diff + 1]}, not {want[diff:diff + 1]}")
        if len(listed) != 595:
            fail(f"{len(listed) - 1} destinations, not 594")

        save = save_bytes()
        digest = hashlib.sha256(save).hexdigest().upper()
        entry = f"checkpoints/{digest}.dat"
        with zipfile.ZipFile(os.path.join(work, "dev-checkpoints.pak"), "w",
                             zipfile.ZIP_DEFLATED) as z:
            z.writestr("checkpoints/readme.txt", "other entries are left alone")
            z.writestr(entry, save)

        out = run("package", entry, digest)
        if not out.startswith("package path=") or not out.endswith(".tmp\n"):
            fail("no path from package: " + out)
        extracted = unix(out[len("package path="):].strip())
        if not os.path.basename(extracted).upper().startswith("VDV"):
            fail("the temporary file is not named VDV*.tmp: " + extracted)
        with open(extracted, "rb") as f:
            if hashlib.sha256(f.read()).hexdigest().upper() != digest:
                fail("the extracted file's SHA-256 is not hashlib's")

        refused = run("package", entry, digest.lower(), status=1)
        if refused != "package error=Checkpoint ZIP entry, CRC, length or SHA256 validation " \
                      "failed.\n":
            fail("a lower-case digest was not refused as it should be: " + refused)

        imported = run("import", out[len("package path="):].strip(), "3")
        block = hashlib.sha256(save[3 * BLOCK:4 * BLOCK]).hexdigest().upper()
        if not imported.startswith("import code=1 save=") or \
                not imported.endswith(f" block={block}\n"):
            fail(f"the import of slot 3 said {imported!r}, not its block {block}")
        copied = unix(imported.split(" save=")[1].split(" block=")[0])
        if "VorelinDev-" not in copied or not copied.endswith("save.dat"):
            fail("the developer save is not in a VorelinDev folder: " + copied)
        with open(copied, "rb") as f:
            if f.read() != save:
                fail("the developer save is not the imported save")
        if run("import", windows(os.path.join(work, "devprobe.exe")), "-", status=1) != \
                "import code=-13\n":
            fail("a file that is no save was imported")

        # A start request's life through the probe: a submission, a refused
        # one, a deferred one, the finish of the first by its serial, the
        # activation of the deferred one, its movie begun, a stale finish
        # and the one that ends whatever is there.
        script = os.path.join(work, "requests.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("# each line prints one answer\n"
                    "status\n"
                    "submit 10101 0 0 -1\n"
                    "status\n"
                    "submit 20101 1 5 -1\n"
                    "submit 10101 0 0 -1 0\n"
                    "\n"
                    "submit 30000 0 0 -1\n"
                    "status\n"
                    "finish 1 0 Reached the floor.\n"
                    "status\n"
                    "activate\n"
                    "activate\n"
                    "status\n"
                    "begin-movie 30001\n"
                    "begin-movie 30000\n"
                    "status\n"
                    "finish 7 -5 stale\n"
                    "status\n"
                    "finish 0 -5 Stopped by the script.\n"
                    "status\n")
        want = [
            "status state=0 active=0 serial=0 id=0 result=0 text=Choose a destination.",
            "submit 1",
            "status state=2 active=1 serial=1 id=10101 result=0 text=Queued for the scene manager.",
            "submit 0",
            "submit 0",
            "submit 1",
            "status state=2 active=1 serial=1 id=10101 result=0 text=Queued for the scene manager.",
            "finish",
            "status state=6 active=0 serial=1 id=10101 result=0 text=Reached the floor.",
            "activate 1",
            "activate 0",
            "status state=2 active=1 serial=2 id=30000 result=0 text=Queued for the scene manager.",
            "begin-movie 0",
            "begin-movie 1",
            "status state=4 active=1 serial=2 id=30000 result=0 text=Starting the selected movie.",
            "finish",
            "status state=4 active=1 serial=2 id=30000 result=0 text=Starting the selected movie.",
            "finish",
            "status state=7 active=0 serial=2 id=30000 result=-5 text=Stopped by the script.",
        ]
        got = run("requests", windows(script)).splitlines()
        for i, (a, b) in enumerate(zip(got + [""] * len(want), want + [""] * len(got))):
            if a != b:
                fail(f"requests line {i + 1} is {a!r}, not {b!r}")
        with open(script, "w", encoding="utf-8") as f:
            f.write("status\nsubmit 10101 zero 0 -1\nstatus\n")
        if run("requests", windows(script), status=2).splitlines() != want[:1]:
            fail("requests went on past a line it cannot read")
        check_script_hash(run, work, story_script)
        check_arcade(run)
        check_pace_wait(run)
        print("PASS")


if __name__ == "__main__":
    main()
