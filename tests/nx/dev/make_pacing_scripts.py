#!/usr/bin/env python3
"""Writes small synthetic story scripts ("FLW0" images) and the story script
pacing rows that recognise them, in the data file's own form, for the
generator to turn into the tests' tables as it turns the program's.

Usage: make_pacing_scripts.py OUT_FOLDER
Writes wait_script.bin (a 60-frame wait at position 1, a time-scaled row),
named_script.bin (a 5-frame wait at position 1, hashed and named rows),
story_script.bin (make_story_script.py's script, hashed with its trailer's
0/1 byte left out) and script_waits.tsv."""

import os
import struct
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_story_script  # noqa: E402

CODE_OFFSET = 0x200
WAIT = 0x00090008
COLUMNS = ["table", "name", "suffix", "phase", "positions", "lengths", "size", "header",
           "code_from", "code", "hashed_bytes", "hash", "flags"]


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def image(size, words, code, length):
    out = bytearray(length)
    struct.pack_into("<I", out, 4, size)
    for offset, value in words.items():
        struct.pack_into("<I", out, offset, value)
    for i, word in enumerate(code):
        struct.pack_into("<I", out, CODE_OFFSET + 4 * i, word)
    return bytes(out)


def row(**fields):
    return "\t".join(str(fields.get(c, "")) for c in COLUMNS)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    header = {32 + 4 * i: 0x100 + 3 * i for i in range(20)}
    wait_code = [(60 << 16) + 29, WAIT, 0]
    wait = image(0x400, {8: 0x30574C46, **header}, wait_code, 0x400)
    named_code = [(5 << 16) + 29, WAIT]
    named = image(0x100, {72: 77}, named_code, CODE_OFFSET + 4 * len(named_code))
    hashed = "%016x" % fnv1a64(named[:0x100 + 240])
    story, story_size, _, flag_byte = make_story_script.build()

    rows = [
        row(table="time-scaled", name="pzl_02_03_0000", positions="1,9", lengths="60,30",
            size="0x400", header=",".join(f"{o}=0x{v:x}" for o, v in header.items()),
            code_from=0, code=",".join(f"0x{w:x}" for w in wait_code)),
        row(table="hashed", name="story_day_09", phase=0, positions=1, size="0x100",
            header="72=77", hash=hashed, flags="counted-wait"),
        row(table="hashed", name="pzl_00_00_dead", phase=2, positions="1-1", size="0x100",
            header="72=77", hash=hashed, flags="uncounted-at-zero"),
        row(table="named", name="lg_te_en", phase=74, positions=1, code_from=-1,
            code=f"0x1e001d,0x{WAIT:x}"),
        row(table="hashed", name="story_day_01", positions="0-3", size=story_size,
            header=f"72={make_story_script.HEADER72}",
            hash="%016x" % make_story_script.fnv1a64(story, flag_byte),
            flags="trailer-flag-left-out"),
    ]
    with open(os.path.join(out, "wait_script.bin"), "wb") as f:
        f.write(wait)
    with open(os.path.join(out, "named_script.bin"), "wb") as f:
        f.write(named)
    with open(os.path.join(out, "story_script.bin"), "wb") as f:
        f.write(story)
    with open(os.path.join(out, "story_flag_byte.txt"), "w") as f:
        f.write(f"{flag_byte}\n")
    with open(os.path.join(out, "script_waits.tsv"), "w", encoding="utf-8") as f:
        f.write("# Rows of the synthetic scripts beside this file.\n" + "\t".join(COLUMNS) +
                "\n" + "\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
