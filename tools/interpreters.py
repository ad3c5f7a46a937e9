"""Prints the CPython interpreters the project is built and tested with: one per minor version
from 3.11 on, pyenv's first, then those on PATH, as lines "X.Y PATH"."""
import glob
import os
import shutil
import subprocess

OLDEST = (3, 11)
PROBE = ("import platform, sys; print(platform.python_implementation(), *sys.version_info[:2], "
         "int(getattr(sys, '_is_gil_enabled', lambda: True)()))")


def candidates():
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    if shutil.which("pyenv"):
        found = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.strip():
            root = found.stdout.strip()
    yield from sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))
    for minor in range(OLDEST[1], 30):
        path = shutil.which(f"python3.{minor}")
        if path:
            yield path


def main():
    seen = set()
    for path in candidates():
        try:
            probe = subprocess.run([path, "-c", PROBE], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        fields = probe.stdout.split()
        if probe.returncode != 0 or len(fields) != 4 or fields[0] != "CPython" or fields[3] != "1":
            continue  # another implementation, or a free-threaded build: not what is shipped
        version = (int(fields[1]), int(fields[2]))
        if version < OLDEST or version in seen:
            continue
        seen.add(version)
        print(f"{version[0]}.{version[1]} {path}")


if __name__ == "__main__":
    main()
