#!/usr/bin/env python3
"""Turns the destination catalogue's data file into the program's constant
table. The file is checked here rather than at run time, so a bad line fails
the build with its line number.

Usage: make_catalogue.py destinations.tsv catalogue_table.cpp"""

import re
import sys

COLUMNS = ["id", "kind", "flags", "slot", "day", "stage", "floor", "title", "description",
           "source", "entry", "digest"]
DIGEST = re.compile(r"^[0-9A-F]{64}$")
ENTRY_FOLDERS = ("checkpoints/", "fixtures/ywen-night10/")
# The fields of a copied record, less their terminating zero.
TITLE_LIMIT, DESCRIPTION_LIMIT = 127, 255


def fail(where, message):
    sys.exit(f"{where}: {message}")


def c_string(text):
    if text == "":
        return "nullptr"
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":
            out.append(ch)
        else:
            out.append(f'\\{byte:03o}')
    return '"' + "".join(out) + '"'


def check(where, row, seen):
    number = {}
    for name in COLUMNS[:7]:
        try:
            number[name] = int(row[name])
        except ValueError:
            fail(where, f"{name} is not a number: {row[name]!r}")
    if not 0 < number["id"] < 2**31:
        fail(where, "the id is not a positive 32-bit number")
    if number["id"] in seen:
        fail(where, f"id {number['id']} is already on line {seen[number['id']]}")
    seen[number["id"]] = where
    if not 1 <= number["kind"] <= 9:
        fail(where, "the kind is not 1 to 9")
    if number["flags"] & ~0x17:
        fail(where, "flags other than 0, 1, 2 and 4 are set")
    if not -1 <= number["slot"] <= 19:
        fail(where, "the checkpoint slot is not -1 to 19")
    if len(row["title"].encode("utf-8")) > TITLE_LIMIT or not row["title"]:
        fail(where, f"the title is empty or longer than {TITLE_LIMIT} bytes")
    if len(row["description"].encode("utf-8")) > DESCRIPTION_LIMIT or not row["description"]:
        fail(where, f"the description is empty or longer than {DESCRIPTION_LIMIT} bytes")
    entry, digest = row["entry"], row["digest"]
    if bool(entry) != bool(digest):
        fail(where, "a checkpoint entry needs its digest and a digest its entry")
    if digest:
        if not DIGEST.match(digest):
            fail(where, "the digest is not 64 upper-case hexadecimal digits")
        if entry not in (folder + digest + ".dat" for folder in ENTRY_FOLDERS):
            fail(where, "the checkpoint entry is not a checkpoint folder, the digest and .dat")
        if number["slot"] < 0:
            fail(where, "a checkpoint entry without a checkpoint slot")
    return number


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source, target = sys.argv[1:]
    rows, seen = [], {}
    with open(source, encoding="utf-8") as f:
        lines = [(n, line.rstrip("\r\n")) for n, line in enumerate(f, 1)]
    lines = [(n, line) for n, line in lines if line and not line.startswith("#")]
    if not lines or lines[0][1].split("\t") != COLUMNS:
        fail(source, "the first line that is no comment must name the columns: " +
             "\\t".join(COLUMNS))
    for n, line in lines[1:]:
        where = f"{source}:{n}"
        fields = line.split("\t")
        if len(fields) != len(COLUMNS):
            fail(where, f"{len(fields)} columns, not {len(COLUMNS)}")
        row = dict(zip(COLUMNS, fields))
        number = check(where, row, seen)
        rows.append((number, row))

    out = ["// Written by nx/dev/make_catalogue.py from nx/dev/destinations.tsv; edit that file.",
           '#include "nx/dev/catalogue.h"', "", "namespace nx::dev {", "",
           f"extern const CatalogueRow kBuiltInCatalogue[{len(rows)}];",
           f"const CatalogueRow kBuiltInCatalogue[{len(rows)}] = {{"]
    for number, row in rows:
        numbers = ", ".join(str(number[name]) for name in COLUMNS[:7])
        texts = ", ".join(c_string(row[name]) for name in COLUMNS[7:])
        out.append(f"    {{{numbers}, {texts}}},")
    out += ["};", "", "extern const size_t kBuiltInCatalogueSize;",
            f"const size_t kBuiltInCatalogueSize = {len(rows)};", "",
            "} // namespace nx::dev", ""]
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
