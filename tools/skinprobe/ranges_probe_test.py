#!/usr/bin/env python3
"""skinprobe ranges over scripts: lookups at an entry's edges, bindings served
or composed by the device alignment, a merge onto a 256-byte boundary, the
storage mark, and a wrong line refused with status 2.

Usage: ranges_probe_test.py SKINPROBE WINE_EXEC"""

import re
import sys
import tempfile

from probe_script import run_script

probe, wine_exec = sys.argv[1], sys.argv[2]
failures = []

SCRIPT = """\
insert 0 100
overlap 99 1
overlap 100 16
alignment 256
cover 16 32 32 16
cover 16 32 32 64
bind 16 32 32 16
reset
insert 0x1000 64
insert 0x1080 64
insert 0x1010 16
pass
resolve 0x1020 200 200
overlap 0x1000 300
reset
note storage 0 16
"""


def run(script, directory):
    return run_script(wine_exec, probe, "ranges", script, directory)


def result_of(lines, command, nth=0):
    """The result line and the counters after the nth echo of command."""
    seen = 0
    for k, line in enumerate(lines):
        if line == command:
            if seen == nth:
                return lines[k + 1].strip(), lines[k + 2].strip() if k + 2 < len(lines) else ""
            seen += 1
    failures.append(f"no echo of {command!r}")
    return "", ""


def counter(counters, name):
    found = re.search(r"\b%s=(\d+)" % name, counters)
    return int(found.group(1)) if found else None


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, want {want!r}")


with tempfile.TemporaryDirectory() as d:
    code, lines = run(SCRIPT, d)
    expect("status", code, 0)
    expect("last byte", result_of(lines, "overlap 99 1")[0], "1: [0, +100)")
    expect("just past", result_of(lines, "overlap 100 16")[0], "0:")
    expect("served at 16", result_of(lines, "cover 16 32 32 16")[0], "[0, +100) CPU only")
    expect("composed at 64", result_of(lines, "cover 16 32 32 64")[0], "none")
    bound, counters = result_of(lines, "bind 16 32 32 16")
    expect("bound from the entry", bound, "upload 16")
    expect("bindings", counter(counters, "bindings"), 1)
    expect("inside a shadow", result_of(lines, "insert 0x1010 16")[0], "refused")
    merged, counters = result_of(lines, "resolve 0x1020 200 200")
    offset = re.fullmatch(r"upload (\d+)", merged)
    if not offset or int(offset.group(1)) % 256:
        failures.append(f"merge: {merged!r} is not on a 256-byte boundary")
    expect("merged", counter(counters, "merged"), 1)
    expect("copies", counter(counters, "copies"), 2)
    expect("pass closed first", counter(counters, "closes"), 1)
    expect("one home", result_of(lines, "overlap 0x1000 300")[0], "1: [4096, +232)")
    # A note prints no result, only the counters.
    expect("storage mark", counter(result_of(lines, "note storage 0 16")[0], "storage_mark"), 1)

    code, lines = run("insert 0 16\nbind 0 sixteen 16 16\n", d)
    expect("a wrong line's status", code, 2)
    code, _ = run("insert 0 0x200000\n", d)
    expect("outside the area", code, 2)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
