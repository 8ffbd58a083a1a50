#!/usr/bin/env python3
"""The story script pacing rows' generator refuses each bad line of the data
file with the file and line, writes the tables from a good one, and takes the
program's own file.

Usage: make_script_waits_test.py MAKE_SCRIPT_WAITS_PY SCRIPT_WAITS_TSV"""

import os
import subprocess
import sys
import tempfile

COLUMNS = ["table", "name", "suffix", "phase", "positions", "lengths", "size", "header",
           "code_from", "code", "hashed_bytes", "hash", "flags"]
HEADER = ",".join(f"{32 + 4 * i}={i}" for i in range(20))
SCALED = dict(table="time-scaled", name="pzl_02_03_0000", positions="1730,1734",
              lengths="60,30", size="17969", header=HEADER, code_from="1726",
              code="29,29,29,29,0x90008,29,29,29,0x90008")
NAMED = dict(table="named", name="lg_te_mo", suffix="", phase="76", positions="6673-7173",
             header="72=0x2a", code_from="-1", code="0x1e001d,0x90008", flags="high-rate")
HASHED = dict(table="hashed", name="pzl_00_00_dead", phase="2", positions="120-344",
              size="4096", header="40=3,56=7", hash="0123456789abcdef",
              flags="uncounted-at-zero,trailer-flag-left-out")


def line(base, **changes):
    fields = dict(base, **changes)
    return "\t".join(fields.get(c, "") for c in COLUMNS)


CASES = [
    ("an unknown table", line(NAMED, table="death"), "table"),
    ("a name of 17 bytes", line(SCALED, name="p" * 17), "name"),
    ("a name with a quote", line(NAMED, name='lg"te'), "name"),
    ("a column the table does not take", line(SCALED, phase="5"), "phase is no column"),
    ("one wait position", line(SCALED, positions="1730"), "two wait positions"),
    ("a wait length of 0", line(SCALED, lengths="60,0"), "length is 0"),
    ("a header word short", line(SCALED, header=HEADER.rsplit(",", 1)[0]), "+32 to +108"),
    ("a wait that is no wait", line(SCALED, positions="1730,1731"), "position 1731"),
    ("no compared code", line(SCALED, code=""), "code word"),
    ("a word above 32 bits", line(SCALED, code="0x100000000"), "code word"),
    ("a number that is none", line(SCALED, size="big"), "not a number"),
    ("positions backwards", line(NAMED, positions="7173-6673"), "backwards"),
    ("a header offset off 4", line(NAMED, header="73=1"), "multiple of 4"),
    ("a header offset twice", line(NAMED, header="72=1,72=2"), "twice"),
    ("a header word without offset", line(NAMED, header="42"), "OFFSET=VALUE"),
    ("code words without their start", line(NAMED, code_from=""), "start from"),
    ("a flag of another table", line(NAMED, flags="counted-wait"), "no flag"),
    ("a short hash", line(HASHED, hash="0123"), "hash"),
    ("no hash", line(HASHED, hash=""), "hash"),
    ("a column short", line(HASHED).rsplit("\t", 1)[0], "columns"),
    ("the same row twice", [line(NAMED), line(NAMED)], "same row as line"),
]


def run(script, work, rows, header="\t".join(COLUMNS)):
    source = os.path.join(work, "script_waits.tsv")
    target = os.path.join(work, "table.cpp")
    if os.path.exists(target):
        os.remove(target)
    with open(source, "w", encoding="utf-8") as f:
        f.write("# a comment\n" + header + "\n\n" + "\n".join(rows) + "\n")
    r = subprocess.run([sys.executable, script, source, target, "kTestWaits"],
                       capture_output=True, text=True)
    return r, target


def main():
    script, own = sys.argv[1:3]
    failures = []
    with tempfile.TemporaryDirectory(prefix="vorelin-script-waits-") as work:
        for name, rows, said in CASES:
            rows = rows if isinstance(rows, list) else [line(SCALED), rows]
            r, target = run(script, work, rows)
            bad_line = 5 if len(rows) == 2 else 4
            where = f"script_waits.tsv:{bad_line}:"
            if r.returncode == 0 or said not in r.stderr or where not in r.stderr:
                failures.append(f"{name}: status {r.returncode}, {r.stderr.strip()!r}")
            elif os.path.exists(target):
                failures.append(f"{name}: a table was written")
        r, _ = run(script, work, [line(SCALED)], header="\t".join(COLUMNS[::-1]))
        if r.returncode == 0:
            failures.append("a wrong column line was taken")
        r, target = run(script, work, [line(SCALED), line(NAMED), line(HASHED),
                                       line(NAMED, name="pzl_0", suffix="_end", phase="",
                                            header="", code_from="", code="", flags="")])
        if r.returncode != 0:
            failures.append("the good file was refused: " + r.stderr)
        else:
            with open(target, encoding="utf-8") as f:
                table = f.read()
            for want in [
                    "const ScriptWaitTables kTestWaits = {kTimeScaledRows, kNamedRows, "
                    "kHashedRows};",
                    '{"pzl_02_03_0000", 17969, {0x0, 0x1, ', ", 0x13}, {1730, 1734}, {60, 30}, "
                    "1726, kCode0},",
                    '{"lg_te_mo", nullptr, 76, 6673, 7173, kHeader1, -1, kCode1, 1},',
                    '{"pzl_00_00_dead", 2, 4096, kHeader2, 120, 344, 0, 0x0123456789abcdef, '
                    "0, 1, 1},",
                    '{"pzl_0", "_end", -1, 6673, 7173, {}, 0, {}, 0},',
                    "kHeader2[] = {{40, 0x3}, {56, 0x7}};"]:
                if want not in table:
                    failures.append(f"the table lacks {want}")
        # A name of exactly 16 bytes has no room for a terminating zero.
        r, target = run(script, work, [line(SCALED, name="pzl_10_04_0000ab")])
        if r.returncode != 0 or "{'p', 'z', 'l', '_', '1', '0'" not in open(target).read():
            failures.append("a 16-byte name: " + r.stderr)
        r, target = run(script, work, [], header=open(own, encoding="utf-8").read())
        if r.returncode != 0 or "kTestWaits = {{}, {}, {}};" not in open(target).read():
            failures.append("the program's own file: " + r.stderr)
    if failures:
        print("FAIL:\n" + "\n".join(failures))
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
