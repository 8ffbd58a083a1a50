"""What the script-driven probe tests share: one skinprobe subcommand run over
a script written to a file, its status and its output lines with Wine's
carriage returns taken off."""

import os
import subprocess


def run_script(wine_exec, probe, command, script, directory):
    path = os.path.join(directory, "script.txt")
    with open(path, "w") as f:
        f.write(script)
    result = subprocess.run([wine_exec, probe, command, path], capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout.replace("\r", "").split("\n")
