#!/usr/bin/env python3
"""skinprobe memo over a script: an output recorded and asked about at its
element edges, a one-byte write that splits it, a write-back that confirms one
output and drops a raced one, the epoch that stops a pending output, and a
wrong line refused with status 2.

Usage: memo_probe_test.py SKINPROBE WINE_EXEC"""

import sys
import tempfile

from probe_script import run_script

probe, wine_exec = sys.argv[1], sys.argv[2]
failures = []

SCRIPT = """\
add 0x100 4 32
hit 0x104 8
hit 0x104 9
hit 0x100 13
note 0x140 1
output 0x100 2 32
output 0x100 3 32
add 0x1000 2 16 nokeys
add 0x2000 1 12
collect 0 0x4000
poke 0x2000 1
refresh 0 0x4000
epoch
hit 0x1000 12
hit 0x160 12
"""


def run(script, directory):
    return run_script(wine_exec, probe, "memo", script, directory)


def block(lines, command, nth=0):
    """The lines after the nth echo of command, up to its counters."""
    seen = 0
    for k, line in enumerate(lines):
        if line == command:
            if seen == nth:
                out = []
                for follow in lines[k + 1:]:
                    out.append(follow.strip())
                    if follow.strip().startswith("records="):
                        break
                return out
            seen += 1
    failures.append(f"no echo of {command!r}")
    return [""]


def expect(command, answer, records=None):
    got = block(lines, command)
    if got[0] != answer:
        failures.append(f"{command}: answered {got[0]!r}, expected {answer!r}")
    if records is not None:
        listed = [l for l in got if l.startswith("record ")]
        for want in records:
            if not any(l.startswith(want) for l in listed):
                failures.append(f"{command}: no record {want!r} in {listed}")
        if len(listed) != len(records):
            failures.append(f"{command}: {len(listed)} records, expected {len(records)}: {listed}")


with tempfile.TemporaryDirectory() as directory:
    status, lines = run(SCRIPT, directory)
    if status != 0:
        failures.append(f"the script ended with status {status}")
    expect("hit 0x104 8", "true", ["record 256 count 4 stride 32 pending epoch 0"])
    expect("hit 0x104 9", "false")
    expect("hit 0x100 13", "false")
    expect("note 0x140 1", "ok",
           ["record 256 count 2 stride 32 pending", "record 352 count 1 stride 32 pending"])
    expect("output 0x100 2 32", "true")
    expect("output 0x100 3 32", "false")
    # The raced output leaves, the one without keys takes them from the shadow.
    expect("refresh 0 0x4000", "ok",
           ["record 256 count 2 stride 32 confirmed", "record 352 count 1 stride 32 confirmed",
            "record 4096 count 2 stride 16 confirmed epoch 0 version 8 keys 24 location 4096"])
    expect("hit 0x1000 12", "true")
    expect("hit 0x160 12", "true")
    counters = block(lines, "hit 0x160 12")[-1]
    if "checks=5" not in counters or "epoch=1" not in counters:
        failures.append(f"counters after the last hit: {counters}")

    status, _ = run("add 0x100 four 32\n", directory)
    if status != 2:
        failures.append(f"a wrong line ended with status {status}, expected 2")
    status, _ = run("note 0x100000 1\n", directory)
    if status != 2:
        failures.append(f"a write outside the area ended with status {status}, expected 2")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
