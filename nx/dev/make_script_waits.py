#!/usr/bin/env python3
"""Turns the story script pacing's data file into the program's constant
tables. The rows are measured from the game's story scripts, one build of a
script per row; a bad line fails the build with its line number, since a row
that cannot match would leave a wait running short without a word.

Usage: make_script_waits.py script_waits.tsv script_wait_table.cpp [SYMBOL]
SYMBOL names the table (kBuiltInScriptWaits, the program's own)."""

import os
import re
import sys

COLUMNS = ["table", "name", "suffix", "phase", "positions", "lengths", "size", "header",
           "code_from", "code", "hashed_bytes", "hash", "flags"]
TABLES = ("time-scaled", "named", "hashed")
# Columns each table takes; the others must stay empty.
TAKES = {
    "time-scaled": {"name", "positions", "lengths", "size", "header", "code_from", "code"},
    "named": {"name", "suffix", "phase", "positions", "header", "code_from", "code", "flags"},
    "hashed": {"name", "phase", "positions", "size", "header", "hashed_bytes", "hash", "flags"},
}
FLAGS = {
    "named": {"high-rate": "needs_high_rate"},
    "hashed": {"counted-wait": "counted_wait", "uncounted-at-zero": "uncounted_at_zero",
               "trailer-flag-left-out": "trailer_flag_left_out"},
}
# A time-scaled row compares the header words from +32 to +108.
SCALED_HEADER = list(range(32, 112, 4))
NAME = re.compile(r"^[\x21-\x7e]{1,16}$")
HASH = re.compile(r"^[0-9a-fA-F]{16}$")
SYMBOL = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Bad(Exception):
    pass


def number(text, what, low=0, high=2**32 - 1):
    try:
        value = int(text, 0)
    except ValueError:
        raise Bad(f"{what} is not a number: {text!r}")
    if not low <= value <= high:
        raise Bad(f"{what} is not {low} to {high}: {text}")
    return value


def numbers(text, what):
    if not text:
        return []
    return [number(part.strip(), what) for part in text.split(",")]


def name_of(text, what):
    if not NAME.match(text) or '"' in text or "\\" in text:
        raise Bad(f"{what} is not 1 to 16 printable bytes without quotes or backslashes: "
                  f"{text!r}")
    return text


def position_range(text):
    parts = text.split("-")
    if len(parts) not in (1, 2) or not all(parts):
        raise Bad(f"the positions are not FIRST-LAST or one position: {text!r}")
    first, last = (number(p, "a position") for p in (parts[0], parts[-1]))
    if first > last:
        raise Bad(f"the positions run backwards: {text}")
    return first, last


def header_pairs(text):
    pairs, seen = [], set()
    for part in filter(None, (p.strip() for p in text.split(","))):
        if "=" not in part:
            raise Bad(f"a header word is not OFFSET=VALUE: {part!r}")
        offset, value = part.split("=", 1)
        offset = number(offset, "a header offset", 0, 2**31 - 1)
        if offset % 4:
            raise Bad(f"header offset {offset} is not a multiple of 4")
        if offset in seen:
            raise Bad(f"header offset {offset} is given twice")
        seen.add(offset)
        pairs.append((offset, number(value, f"header word +{offset}")))
    return pairs


def check(row):
    table = row["table"]
    if table not in TABLES:
        raise Bad(f"the table is not one of {', '.join(TABLES)}: {table!r}")
    for column in COLUMNS[1:]:
        if row[column] and column not in TAKES[table]:
            raise Bad(f"{column} is no column of a {table} row")
    out = {"table": table, "name": name_of(row["name"], "the name")}
    header = header_pairs(row["header"])
    code = numbers(row["code"], "a code word")
    flags = [f for f in (p.strip() for p in row["flags"].split(",")) if f]
    for flag in flags:
        if flag not in FLAGS.get(table, {}):
            raise Bad(f"{flag!r} is no flag of a {table} row")
    out["flags"] = {FLAGS[table][f] for f in flags} if table in FLAGS else set()

    if table == "time-scaled":
        positions = numbers(row["positions"], "a wait position")
        lengths = numbers(row["lengths"], "a wait length")
        if len(positions) != 2 or len(lengths) != 2:
            raise Bad("a time-scaled row has two wait positions and two wait lengths")
        if 0 in lengths:
            raise Bad("a wait length is 0")
        if [o for o, _ in header] != SCALED_HEADER:
            raise Bad("a time-scaled row compares the header words +32 to +108 in order")
        if not code:
            raise Bad("a time-scaled row compares at least one code word")
        first = number(row["code_from"], "the first compared position")
        for p in positions:
            if first <= p < first + len(code) and code[p - first] & 0xFFFF != 8:
                raise Bad(f"the code word at wait position {p} is no wait (operation 8)")
        out.update(size=number(row["size"], "the size word"), header=[v for _, v in header],
                   positions=positions, lengths=lengths, first=first, code=code)
        return out

    out["phase"] = number(row["phase"], "the phase", -1) if row["phase"] else -1
    out["first"], out["last"] = position_range(row["positions"])
    out["header"] = header
    if table == "named":
        if row["suffix"]:
            name_of(row["suffix"], "the suffix")
        if bool(code) != bool(row["code_from"]):
            raise Bad("compared code words need the position they start from, and it its words")
        out.update(suffix=row["suffix"], code=code,
                   code_from=number(row["code_from"], "the code's start", -2**31, 2**31 - 1)
                   if row["code_from"] else 0)
        return out
    if not HASH.match(row["hash"]):
        raise Bad("the hash is not 16 hexadecimal digits")
    out.update(size=number(row["size"], "the size word"), hash=int(row["hash"], 16),
               hashed_bytes=number(row["hashed_bytes"], "the hashed bytes", 1)
               if row["hashed_bytes"] else 0)
    return out


def c_name(text):
    if len(text) < 16:
        return f'"{text}"'
    return "{" + ", ".join(f"'{c}'" for c in text) + "}"


def words(values):
    return "{" + ", ".join(f"0x{v:x}" for v in values) + "}"


def pairs(values):
    return "{" + ", ".join(f"{{{o}, 0x{v:x}}}" for o, v in values) + "}"


def flag(row, name):
    return "1" if name in row["flags"] else "0"


def write(rows, source, symbol):
    body, tables = [], {t: [] for t in TABLES}
    for i, r in enumerate(rows):
        code = header = "{}"
        if r.get("code"):
            body.append(f"constexpr uint32_t kCode{i}[] = {words(r['code'])};")
            code = f"kCode{i}"
        if r["table"] != "time-scaled" and r["header"]:
            body.append(f"constexpr HeaderWord kHeader{i}[] = {pairs(r['header'])};")
            header = f"kHeader{i}"
        if r["table"] == "time-scaled":
            tables[r["table"]].append(
                f"    {{{c_name(r['name'])}, {r['size']}, {words(r['header'])}, "
                f"{{{r['positions'][0]}, {r['positions'][1]}}}, "
                f"{{{r['lengths'][0]}, {r['lengths'][1]}}}, {r['first']}, {code}}},")
        elif r["table"] == "named":
            suffix = f'"{r["suffix"]}"' if r["suffix"] else "nullptr"
            tables["named"].append(
                f'    {{"{r["name"]}", {suffix}, {r["phase"]}, {r["first"]}, {r["last"]}, '
                f"{header}, {r['code_from']}, {code}, {flag(r, 'needs_high_rate')}}},")
        else:
            tables["hashed"].append(
                f'    {{"{r["name"]}", {r["phase"]}, {r["size"]}, {header}, {r["first"]}, '
                f"{r['last']}, {r['hashed_bytes']}, 0x{r['hash']:016x}, "
                f"{flag(r, 'counted_wait')}, {flag(r, 'uncounted_at_zero')}, "
                f"{flag(r, 'trailer_flag_left_out')}}},")
    spans = []
    for table, kind in zip(TABLES, ("TimeScaledWaitRow", "NamedWaitRow", "HashedWaitRow")):
        if not tables[table]:
            spans.append("{}")
            continue
        array = "k" + "".join(p.capitalize() for p in table.split("-")) + "Rows"
        body += [f"constexpr {kind} {array}[] = {{"] + tables[table] + ["};"]
        spans.append(array)
    return "\n".join(
        [f"// Written by nx/dev/make_script_waits.py from {source}; edit that file.",
         '#include "nx/dev/script_pacing.h"', "", "namespace nx::dev {", "namespace {", ""] +
        body + ["", "} // namespace", "", f"extern const ScriptWaitTables {symbol};",
                f"const ScriptWaitTables {symbol} = {{{', '.join(spans)}}};", "",
                "} // namespace nx::dev", ""])


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    source, target = sys.argv[1:3]
    symbol = sys.argv[3] if len(sys.argv) == 4 else "kBuiltInScriptWaits"
    if not SYMBOL.match(symbol):
        sys.exit(f"{symbol!r} is not a C++ name")
    with open(source, encoding="utf-8") as f:
        lines = [(n, line.rstrip("\r\n")) for n, line in enumerate(f, 1)]
    lines = [(n, line) for n, line in lines if line.strip() and not line.startswith("#")]
    if not lines or lines[0][1].split("\t") != COLUMNS:
        sys.exit(f"{source}: the first line that is no comment must name the columns: " +
                 "\\t".join(COLUMNS))
    rows, seen = [], {}
    for n, line in lines[1:]:
        where = f"{source}:{n}"
        fields = line.split("\t")
        if len(fields) != len(COLUMNS):
            sys.exit(f"{where}: {len(fields)} columns, not {len(COLUMNS)}")
        if line in seen:
            sys.exit(f"{where}: the same row as line {seen[line]}")
        seen[line] = n
        try:
            rows.append(check(dict(zip(COLUMNS, (f.strip() for f in fields)))))
        except Bad as e:
            sys.exit(f"{where}: {e}")
    with open(target, "w", encoding="utf-8") as f:
        f.write(write(rows, os.path.basename(source), symbol))


if __name__ == "__main__":
    main()
