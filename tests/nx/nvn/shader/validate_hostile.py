#!/usr/bin/env python3
"""Asks spirv-val for its verdict on the modules the module check's tests
wrote into FOLDER: each "refused_*.spv" must be rejected too, each
"accepted_*.spv" accepted; fails on any other verdict or an empty folder.

usage: validate_hostile.py FOLDER"""
import os
import struct
import subprocess
import sys

ENVIRONMENTS = {0x10000: "vulkan1.0", 0x10100: "vulkan1.1", 0x10200: "vulkan1.1",
                0x10300: "vulkan1.1", 0x10400: "vulkan1.1spv1.4", 0x10500: "vulkan1.2",
                0x10600: "vulkan1.3"}


def main():
    folder = sys.argv[1]
    names = sorted(n for n in os.listdir(folder) if n.endswith(".spv")) if os.path.isdir(
        folder) else []
    refused = [n for n in names if n.startswith("refused_")]
    accepted = [n for n in names if n.startswith("accepted_")]
    if not refused or not accepted:
        print("no hostile modules in %s: the module check's tests did not run" % folder)
        return 1
    failures = 0
    for name in refused + accepted:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            header = f.read(8)
        version = struct.unpack("<2I", header)[1] if len(header) == 8 else 0
        env = ENVIRONMENTS.get(version, "vulkan1.3")
        result = subprocess.run(["spirv-val", "--target-env", env, path], capture_output=True,
                                text=True)
        rejected = result.returncode != 0
        agrees = rejected == name.startswith("refused_")
        print("%s (%s): %s %s" % (name, env, "rejected" if rejected else "accepted",
                                  "" if agrees else "DISAGREES " + result.stdout + result.stderr))
        failures += not agrees
    print("%d modules, %d verdicts that differ" % (len(refused) + len(accepted), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
