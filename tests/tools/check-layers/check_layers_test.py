#!/usr/bin/env python3
"""tools/check-layers on small trees: a clean tree passes, and each way of
going against the README's order fails, naming the file and the include.

Usage: check_layers_test.py TOOL
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL = None

README = """\
# Fixture

## Architecture

The folders, lowest first:

1. `nx/core` includes no other folder. The ground.
2. `nx/store` includes the folders above. Settings.
3. `nx/nvn/entry` includes the folders above. Graphics entries.
4. `nx/nvn/queue` includes the folders above. Submission.
5. `nx/app` includes the folders above. The program.
6. `tweenmill` includes `nx/core` only. A library beside the rest.

## Next section

7. `guest` includes the folders above. Not part of the order: another section.
"""

CLEAN = {
    "nx/core/clock.h": "#pragma once\nint clock_now();\n",
    "nx/core/clock.cpp": '#include "nx/core/clock.h"\n#include <windows.h>\n',
    "nx/store/store.cpp": ('#include "nx/core/clock.h"\n'
                           '#include "store_parts.h"\n'
                           '#include "tests/support/anything.h"\n'),
    "nx/store/store_parts.h": "#pragma once\n",
    "nx/nvn/entry/entry.h": '#pragma once\n#include "nx/store/store_parts.h"\n',
    "nx/nvn/queue/queue.cpp": '#include "nx/nvn/entry/entry.h"\n#include "nx/nvn/queue/queue.h"\n',
    "nx/nvn/queue/queue.h": "#pragma once\n",
    "nx/app/main.cpp": ('#include "nx/nvn/queue/queue.h"\n'
                        "// #include \"nx/app/../guest/any.h\" in a comment is no include\n"
                        '/* #include "tweenmill/tm.h" */\n'),
    "tweenmill/tm.cpp": '#include "nx/core/clock.h"\n#include "tweenmill/tm.h"\n',
    "tweenmill/tm.h": "#pragma once\n",
}


def write_tree(root, files, readme=README):
    (root / "README.md").write_text(readme, encoding="utf-8")
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")


def run(root):
    result = subprocess.run([sys.executable, TOOL, str(root)], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


class CheckLayers(unittest.TestCase):
    def check(self, files, readme=README):
        with tempfile.TemporaryDirectory(prefix="check-layers-") as work:
            root = pathlib.Path(work)
            write_tree(root, files, readme)
            return run(root)

    def test_a_clean_tree_passes(self):
        status, output = self.check(CLEAN)
        self.assertEqual(status, 0, output)
        self.assertEqual(output, "")

    def test_each_include_against_the_order_fails_with_file_and_include(self):
        cases = [
            ("an upward include of the ground",
             {"nx/core/clock.cpp": '#include "nx/core/clock.h"\n#include "nx/store/store_parts.h"\n'},
             'nx/core/clock.cpp:2: #include "nx/store/store_parts.h": '
             "nx/core may not include nx/store"),
            ("between two graphics folders",
             {"nx/nvn/entry/entry.h": '#pragma once\n\n#include "nx/nvn/queue/queue.h"\n'},
             'nx/nvn/entry/entry.h:3: #include "nx/nvn/queue/queue.h": '
             "nx/nvn/entry may not include nx/nvn/queue"),
            ("a side library beyond what its line allows",
             {"tweenmill/tm.cpp": '#include "nx/store/store_parts.h"\n'},
             'tweenmill/tm.cpp:1: #include "nx/store/store_parts.h": '
             "tweenmill may not include nx/store"),
            ("a folder into the top one",
             {"nx/store/late.cpp": '  #  include "nx/app/main.h"\n'},
             'nx/store/late.cpp:1: #include "nx/app/main.h": nx/store may not include nx/app'),
            ("a header found beside the file, upward",
             {"nx/nvn/entry/sneak.cpp": '#include "../queue/queue.h"\n'},
             'nx/nvn/entry/sneak.cpp:1: #include "../queue/queue.h": '
             "nx/nvn/entry may not include nx/nvn/queue"),
            ("a folder the order leaves out",
             {"nx/app/main.cpp": '#include "nx/options/page.h"\n'},
             'nx/app/main.cpp:1: #include "nx/options/page.h": '
             "its folder is not in the README's order"),
            ("a file in a folder the order leaves out",
             {"guest/sample.cpp": '#include "nx/core/clock.h"\n'},
             "guest/sample.cpp: its folder is not in the README's order"),
        ]
        for name, planted, expected in cases:
            with self.subTest(name):
                files = dict(CLEAN)
                files.update(planted)
                status, output = self.check(files)
                self.assertEqual(status, 1, output)
                self.assertIn(expected + "\n", output)
                self.assertEqual(output.count("may not include") +
                                 output.count("not in the README's order"), 1, output)

    def test_a_readme_that_cannot_be_read_as_an_order_fails(self):
        cases = [
            ("no section", README.replace("## Architecture", "## Layout"),
             "README.md has no '## Architecture' section"),
            ("a gap in the numbers", README.replace("4. `nx/nvn/queue`", "5. `nx/nvn/queue`"),
             "'nx/nvn/queue' is numbered 5, not 4"),
            ("a folder named before its place",
             README.replace("includes `nx/core` only", "includes `nx/core` and `guest`"),
             "'tweenmill' may include guest, which the list does not put before it"),
            ("a folder listed twice", README.replace("5. `nx/app`", "5. `nx/store`"),
             "'nx/store' is listed twice"),
        ]
        for name, readme, expected in cases:
            with self.subTest(name):
                status, output = self.check(CLEAN, readme)
                self.assertEqual(status, 1, output)
                self.assertEqual(output, "README.md: " + expected + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    TOOL = sys.argv.pop(1)
    unittest.main()
