"""`make install` and `make uninstall` for real, in folders of the test's own: the venv is made
without pip and nothing is built in it (AGENT_PIP=true), the folders and links are as an agent's."""
import os
import shutil
import subprocess
import sys

import pytest

from support import ROOT

COMMANDS = ("vorlek", "vorlek-standin-portal")

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="no make on this machine")


def make(target, prefix):
    # the suite may run under a make of its own, whose flags are no business of this one
    env = {name: value for name, value in os.environ.items() if name not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    result = subprocess.run(
        ["make", "--no-print-directory", "-C", str(ROOT), target, f"PREFIX={prefix}",
         f"PYTHON={sys.executable}", "AGENT_PIP=true", "AGENT_VENV_OPTIONS=--without-pip"],
        env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def tree(folder):
    """Everything under `folder`, relative, folders ending in "/"."""
    found = set()
    for parent, folders, files in os.walk(folder):
        relative = os.path.relpath(parent, folder)
        for name in folders:
            found.add(os.path.normpath(os.path.join(relative, name)) + "/")
        for name in files:
            found.add(os.path.normpath(os.path.join(relative, name)))
    return found


def put(base, paths):
    for path in paths:
        target = base / path
        if path.endswith("/"):
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("someone else's\n")


@pytest.mark.parametrize("prefix, relative, before, installs, added, left", [
    pytest.param("fresh", False, [], 1, [], set(), id="a prefix that was not there"),
    pytest.param("a/b/c", False, [], 1, [], set(), id="its parents not there either"),
    pytest.param("a/b", True, [], 1, [], set(), id="given relative to the checkout"),
    pytest.param("fresh", False, [], 2, [], set(), id="installed twice"),
    pytest.param("p", False, ["p/bin/other"], 1, [], {"p/", "p/bin/", "p/bin/other"}, id="bin held another file"),
    pytest.param("p", True, ["p/bin/", "p/lib/"], 1, [], {"p/", "p/bin/", "p/lib/"}, id="bin and lib there, empty"),
    pytest.param("p", False, [], 1, ["p/bin/mine", "p/lib/python3/"],
                 {"p/", "p/bin/", "p/bin/mine", "p/lib/", "p/lib/python3/"}, id="files put beside the install since"),
])
def test_uninstall_leaves_the_folders_as_they_were(tmp_path, prefix, relative, before, installs, added, left):
    put(tmp_path, before)
    absolute = tmp_path / prefix
    given = os.path.relpath(absolute, ROOT) if relative else str(absolute)

    for _ in range(installs):
        make("install", given)
    for name in COMMANDS:
        # the links lead into the venv wherever they are read from
        assert os.readlink(absolute / "bin" / name) == str(absolute / "lib" / "vorlek" / "bin" / name)
    assert (absolute / "lib" / "vorlek" / "pyvenv.cfg").is_file()
    put(tmp_path, added)

    make("uninstall", given)
    assert tree(tmp_path) == left


def test_uninstall_without_an_install_removes_nothing(tmp_path):
    put(tmp_path, ["p/bin/", "p/lib/", "p/lib/vorlek-notes"])
    make("uninstall", tmp_path / "p")
    assert tree(tmp_path) == {"p/", "p/bin/", "p/lib/", "p/lib/vorlek-notes"}
