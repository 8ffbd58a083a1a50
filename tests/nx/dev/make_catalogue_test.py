#!/usr/bin/env python3
"""The catalogue generator refuses each bad line of the data file with its
line number, and writes a table from a good one.

Usage: make_catalogue_test.py MAKE_CATALOGUE_PY"""

import os
import subprocess
import sys
import tempfile

HEADER = "id\tkind\tflags\tslot\tday\tstage\tfloor\ttitle\tdescription\tsource\tentry\tdigest"
DIGEST = "AB" * 32
GOOD = f"7\t2\t7\t0\t3\t-1\t-1\tA room\tA room.\t\tcheckpoints/{DIGEST}.dat\t{DIGEST}"


def line(**changes):
    fields = dict(zip(HEADER.split("\t"), GOOD.split("\t")))
    fields.update(changes)
    return "\t".join(fields.values())


CASES = [
    ("a repeated id", [GOOD, GOOD], "is already on line"),
    ("a kind of 10", [line(kind="10")], "kind"),
    ("flag bit 3", [line(flags="8")], "flags"),
    ("slot 20", [line(slot="20")], "slot"),
    ("a number that is none", [line(day="x")], "not a number"),
    ("a title too long", [line(title="t" * 128)], "title"),
    ("a description too long", [line(description="d" * 256)], "description"),
    ("a lower-case digest", [line(digest=DIGEST.lower(),
                                  entry=f"checkpoints/{DIGEST.lower()}.dat")], "digest"),
    ("an entry without its digest", [line(entry=f"checkpoints/{'CD' * 32}.dat")], "entry"),
    ("an entry without a digest", [line(digest="")], "needs its digest"),
    ("a checkpoint without a slot", [line(slot="-1")], "slot"),
    ("a column short", [GOOD.rsplit("\t", 1)[0]], "columns"),
]


def run(script, work, rows, header=HEADER):
    source = os.path.join(work, "destinations.tsv")
    target = os.path.join(work, "table.cpp")
    with open(source, "w", encoding="utf-8") as f:
        f.write("# a comment\n" + header + "\n" + "\n".join(rows) + "\n")
    r = subprocess.run([sys.executable, script, source, target], capture_output=True, text=True)
    return r, target


def main():
    script = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="vorelin-catalogue-") as work:
        for name, rows, said in CASES:
            r, _ = run(script, work, rows)
            if r.returncode == 0 or said not in r.stderr or "destinations.tsv:" not in r.stderr:
                failures.append(f"{name}: status {r.returncode}, {r.stderr.strip()!r}")
        r, _ = run(script, work, [GOOD], header=HEADER.replace("kind", "sort"))
        if r.returncode == 0:
            failures.append("a wrong header line was taken")
        r, target = run(script, work, [GOOD, line(id="8", entry="", digest="", slot="-1",
                                                  title='Say "hi" \\ ?? ok')])
        if r.returncode != 0:
            failures.append("the good file was refused: " + r.stderr)
        else:
            with open(target, encoding="utf-8") as f:
                table = f.read()
            for want in ["kBuiltInCatalogue[2]", f'"checkpoints/{DIGEST}.dat"',
                         '"Say \\"hi\\" \\\\ \\077\\077 ok"', "nullptr, nullptr, nullptr}"]:
                if want not in table:
                    failures.append(f"the table lacks {want}")
    if failures:
        print("FAIL:\n" + "\n".join(failures))
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
