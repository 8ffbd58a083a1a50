#!/usr/bin/env python3
"""Every unit the program's libraries hold that does work from a static
initialiser is linked into Vorelin.exe.

Usage: registering_units_test.py NINJA BUILD_DIR PROGRAM NM

A unit that registers an entry, installs a hook or starts anything from a
static object is referenced by nothing, so a static library drops it from the
link unless the unit is linked whole (an object library) or something else
pulls it in. The test reads the program's link line from the build, finds
every member of its static libraries that has a static initialiser (GCC's
_GLOBAL__sub_I_ function), and looks each one up in the symbol table of the
linked program.
"""
import collections
import os
import shlex
import subprocess
import sys


def symbols(nm, path, per_member):
    """{member: set of (type, name)} of an archive, or {path: ...} of a program."""
    out = subprocess.run([nm, "-A", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    found = collections.defaultdict(set)
    for line in out.splitlines():
        # "archive:member:address type name", or "program:address type name".
        parts = line.split()
        if len(parts) < 3:
            continue
        name, kind = parts[-1], parts[-2]
        place = parts[0][len(path) + 1:].rsplit(":", 1)[0] if per_member else path
        found[place].add((kind, name))
    return found


def main():
    ninja, build_dir, program, nm = sys.argv[1:5]
    target = os.path.relpath(program, build_dir)
    commands = subprocess.run([ninja, "-C", build_dir, "-t", "commands", target], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    link = commands[-1]
    archives = []
    for token in shlex.split(link):
        if not token.endswith(".a") or token.startswith("-"):
            continue
        path = os.path.normpath(os.path.join(build_dir, token))
        if path.startswith(os.path.normpath(build_dir) + os.sep) and path not in archives:
            archives.append(path)
    if not archives:
        print(f"no static library of the build on the link line of {target}:\n{link}")
        return 1

    in_program = {name for _, name in symbols(nm, program, False)[program]}
    if not any(name.startswith("_GLOBAL__sub_I_") for name in in_program):
        print(f"{program} has no static initialiser in its symbol table (stripped?)")
        return 1

    units = []  # (archive, member, initialiser, global symbols)
    for archive in archives:
        for member, syms in sorted(symbols(nm, archive, True).items()):
            starts = [name for _, name in syms if name.startswith("_GLOBAL__sub_I_")]
            if starts:
                globals_ = {name for kind, name in syms if kind in "TDBR"}
                units.append((archive, member, starts[0], globals_))
    if not units:
        print("no unit of the program's libraries has a static initialiser: nothing checked")
        return 1

    # GCC names an initialiser after the unit's first global symbol; where two
    # units share a name, a global symbol of the unit's own stands in for it.
    names = collections.Counter(start for _, _, start, _ in units)
    owners = collections.Counter(g for _, _, _, globals_ in units for g in globals_)
    missing = []
    for archive, member, start, globals_ in units:
        markers = [start] if names[start] == 1 else sorted(g for g in globals_ if owners[g] == 1)
        if not any(marker in in_program for marker in markers):
            missing.append((archive, member, start))
    print(f"{len(units)} units with static initialisers in {len(archives)} libraries "
          f"of {target}")
    for archive, member, start in missing:
        print(f"{os.path.relpath(archive, build_dir)}({member}): its static initialiser "
              f"{start} is not in {target}: nothing references the unit, so the linker "
              f"dropped it; link it whole from an object library")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
