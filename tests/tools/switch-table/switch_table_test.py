#!/usr/bin/env python3
"""tools/switch-table on small trees: what it writes, and each rule it enforces.

Usage: switch_table_test.py TOOL
"""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = None

BEGIN = "<!-- switch table: written by tools/switch-table from the code; do not edit -->"
END = "<!-- switch table end -->"

READER = """\
#include "nx/core/env_switch.h"

// A literal in a comment is no read: "NX_ONLY_IN_COMMENT"
constexpr int kLimit = 1'000; // after a digit separator, no read either: "NX_IN_COMMENT_TOO"

// switch NX_FIFO [off]: present: presents wait
// for the display.
bool fifo() {
    static const bool on = nx::env::present("NX_FIFO");
    return on;
}

// switch NX_FIFO_VERIFY [off]: "1": checks them.
bool fifo_verify() {
    return nx::env::on_when_exactly_one("NX_FIFO_VERIFY");
}

// switch VORELIN_SPIN [150]: microseconds of spinning | clamped.
int spin() {
    return static_cast<int>(nx::env::decimal("VORELIN_SPIN", 150, 0, 2000));
}
"""

DEFAULTS = """\
inline constexpr DefaultSwitch kDefaultSwitches[] = {
    // switch NX_TABLE_ONLY [off]: read by nothing yet.
    {"NX_TABLE_ONLY", "1"},
    {"VORELIN_SPIN", "90"},
};
"""

README = f"""\
# Fixture

## Using it

Set `NX_FIFO` for smooth frames.

## The present

`nx/a/present.cpp` reads `NX_FIFO=1` and `_VERIFY`.

## Switches

{BEGIN}
{END}
"""


def tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def run(root, *arguments):
    return subprocess.run([sys.executable, TOOL, *arguments, str(root)], capture_output=True,
                          text=True)


def table_rows(readme):
    lines = readme.split("\n")
    inside = lines[lines.index(BEGIN) + 1:lines.index(END)]
    rows = {}
    for line in inside:
        if line.startswith("| `"):
            cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", line)[1:-1]]
            rows[cells[0].strip("`")] = cells[1:]
    return rows


class SwitchTable(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.folder.name)
        tree(self.root, {"nx/a/present.cpp": READER, "nx/app/default_switches.h": DEFAULTS,
                         "README.md": README})

    def tearDown(self):
        self.folder.cleanup()

    def readme(self):
        return (self.root / "README.md").read_text(encoding="utf-8")

    def test_writes_one_row_per_switch_read(self):
        self.assertEqual(run(self.root).returncode, 0)
        rows = table_rows(self.readme())
        self.assertEqual(sorted(rows), ["NX_FIFO", "NX_FIFO_VERIFY", "NX_TABLE_ONLY",
                                        "VORELIN_SPIN"])
        self.assertEqual(rows["NX_FIFO"], ["off", "present: presents wait for the display.",
                                           "[The present](#the-present)"])
        self.assertEqual(rows["NX_FIFO_VERIFY"][2], "[The present](#the-present)")
        self.assertEqual(rows["VORELIN_SPIN"][:2], [
            "`90` at start-up (unset: 150)", "microseconds of spinning \\| clamped."])
        self.assertEqual(rows["NX_TABLE_ONLY"][2], "—")
        self.assertTrue(self.readme().startswith("# Fixture\n"))
        self.assertTrue(self.readme().endswith(f"{END}\n"))
        self.assertEqual(run(self.root, "--check").returncode, 0)
        self.assertEqual(run(self.root).returncode, 0)  # a second run changes nothing
        self.assertEqual(run(self.root, "--check").returncode, 0)

    def test_check_fails_on_a_stale_table_and_writes_nothing(self):
        self.assertEqual(run(self.root).returncode, 0)
        written = self.readme()
        reader = self.root / "nx/a/present.cpp"
        reader.write_text(READER.replace("presents wait", "presents queue"), encoding="utf-8")
        result = run(self.root, "--check")
        self.assertEqual(result.returncode, 1)
        self.assertIn("+| `NX_FIFO` | off | present: presents queue", result.stderr)
        self.assertEqual(self.readme(), written)
        self.assertEqual(run(self.root).returncode, 0)
        self.assertEqual(run(self.root, "--check").returncode, 0)

    def test_catalogue_faults_fail_both_modes(self):
        cases = {
            "switch read without a description": (
                {"nx/b/other.cpp": 'bool b() { return nx::env::present("NX_NEW"); }\n'},
                "NX_NEW is read in nx/b/other.cpp but has no description"),
            "description no code reads": (
                {"nx/b/other.cpp": "// switch NX_GONE [off]: was removed.\nint b();\n"},
                "NX_GONE is described but no code reads it"),
            "description away from its reader": (
                {"nx/b/other.cpp": "// switch NX_ELSEWHERE [off]: here.\nint b();\n",
                 "nx/c/reader.cpp": 'bool c() { return nx::env::present("NX_ELSEWHERE"); }\n'},
                "the description of NX_ELSEWHERE is in a file that does not read it"),
            "described twice": (
                {"nx/b/other.cpp": '// switch NX_FIFO [off]: again.\n'
                                   'bool b() { return nx::env::present("NX_FIFO"); }\n'},
                "NX_FIFO is described again"),
            "name built at run time": (
                {"nx/b/other.cpp": 'std::string n = std::string("NX_MODE_") + "X";\n'},
                "NX_MODE_... is built at run time"),
            "description without its unset value": (
                {"nx/b/other.cpp": '// switch NX_BARE []: something.\n'
                                   'bool b() { return nx::env::present("NX_BARE"); }\n'},
                "NX_BARE needs its unset value in brackets"),
            "README without markers": ({"README.md": "# Fixture\n"}, "README.md needs the line"),
        }
        for label, (files, message) in cases.items():
            for mode in ((), ("--check",)):
                with self.subTest(label, mode=mode):
                    self.tearDown()
                    self.setUp()
                    tree(self.root, files)
                    before = self.readme()
                    result = run(self.root, *mode)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(self.readme(), before)

    def test_wrong_arguments_give_the_usage(self):
        result = subprocess.run([sys.executable, TOOL, "--write", str(self.root)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 2)
        self.assertIn("Usage: tools/switch-table", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().split("\n")[-1])
    TOOL = sys.argv.pop(1)
    program = unittest.main(exit=False, verbosity=2)
    result = program.result
    if result.testsRun == 0:
        print("no test ran", file=sys.stderr)
        sys.exit(1)
    sys.exit(0 if result.wasSuccessful() else 1)
