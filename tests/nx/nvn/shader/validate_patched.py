#!/usr/bin/env python3
"""Runs spirv-val on every module in FOLDER with the Vulkan target environment
that matches its SPIR-V version; fails on any rejection or an empty folder.

usage: validate_patched.py FOLDER"""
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
    if not names:
        print("no patched modules in %s: the rewrite tests did not run" % folder)
        return 1
    failures = 0
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            header = f.read(8)
        version = struct.unpack("<2I", header)[1] if len(header) == 8 else 0
        env = ENVIRONMENTS.get(version)
        if env is None:
            print("%s: unexpected SPIR-V version %#x" % (name, version))
            failures += 1
            continue
        result = subprocess.run(["spirv-val", "--target-env", env, path], capture_output=True,
                                text=True)
        status = "ok" if result.returncode == 0 else "REJECTED"
        print("%s (%s): %s %s" % (name, env, status, result.stdout + result.stderr))
        failures += result.returncode != 0
    print("%d modules, %d rejected" % (len(names), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
