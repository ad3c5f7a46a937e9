"""A batch writing its result in a folder that another user can write to, the test playing both
users (so it needs root): what the other user plants where the batch would write (links to a file
of the agent's elsewhere, empty files of its own) is never written through, never takes the
result's name, and the result stays a regular file of the batch's user."""
import datetime
import io
import json
import os
import shutil
import stat
import sys
import tempfile
import time
import traceback
import types
from pathlib import Path

import pytest

from support import HEADER, SESSION, Chain, read_rows, wait_for, write_phones

pytestmark = pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                                reason="plays two users: needs root")

AGENT, OTHER = 31001, 31002  # users that own nothing else on the machine
PHONES = [f"1380000{n:04d}" for n in range(100)]
STAMP = "20261216 09-30-01"
MOMENT = datetime.datetime(2026, 12, 16, 9, 30, 1)


def as_user(uid, work):
    """Runs `work()` in a child forked from this process that has become user and group `uid`;
    the child's id. It ends with status 0 when `work` returned."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            work()
            status = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(status)
    return pid


def waited(pid):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError("a child never ended")


@pytest.fixture
def places():
    """A folder of the agent's own elsewhere with a file in it, the shared folder, and a folder for
    the children's reports; all removed afterwards."""
    made = [Path(tempfile.mkdtemp(prefix="vorlek-")) for _ in range(3)]
    own, shared, reports = made
    own.chmod(0o755)
    victim = own / "the agent's other workbook.xlsx"
    victim.write_bytes(b"the agent's other workbook")
    os.chown(victim, AGENT, AGENT)
    reports.chmod(0o777)
    try:
        yield types.SimpleNamespace(victim=victim, shared=shared, reports=reports)
    finally:
        for folder in made:
            shutil.rmtree(folder)


def plant(shared, victim):
    """As the other user: links to the agent's file at the result name the batch forms and at the
    next one, an empty file of its own at the one after."""
    os.symlink(victim, shared / f"phones{STAMP}.xlsx")
    os.symlink(victim, shared / f"phones{STAMP} (2).xlsx")
    (shared / f"phones{STAMP} (3).xlsx").write_bytes(b"")


def lie_in_wait(shared, victim, reports):
    """As the other user, until told to stop: every temporary file of a save of the result (whose
    name it foresees: the first one free) is removed where the folder lets it, and a link to the
    agent's file put in its place."""
    tries = swaps = 0
    ready = reports / "lying in wait"
    while not (reports / "stop").exists():
        if not ready.exists():
            ready.write_text("")  # after the first look: the batch may begin
        for entry in os.scandir(shared):
            if not entry.name.startswith(f".phones{STAMP} (4).xlsx.") or entry.is_symlink():
                continue
            tries += 1
            try:
                os.unlink(entry.path)
                os.symlink(victim, entry.path)
                swaps += 1
            except OSError:
                pass
    (reports / "other.json").write_text(json.dumps({"tries": tries, "swaps": swaps}))


def run_the_batch(mod, shared, reports):
    """As the agent: a batch of PHONES, every number qualifying."""
    os.umask(0o022)
    os.chdir(shared)
    sys.stdin, sys.stdout = io.StringIO(f"phones.xlsx\n{SESSION}\n"), io.StringIO()
    try:
        mod.main()
        outcome = "finished"
    except OSError as error:
        outcome = str(error)
    (reports / "agent.json").write_text(json.dumps(outcome))


FOLDERS = {  # id: (the shared folder's mode, whether the other user can remove the agent's files)
    "sticky-like-tmp": (0o1777, False),
    "writable-by-all": (0o777, True),
}


@pytest.mark.parametrize("mode, removable", FOLDERS.values(), ids=list(FOLDERS))
def test_nothing_another_user_plants_is_written_through(mod, monkeypatch, places, mode, removable):
    shared, victim, reports = places.shared, places.victim, places.reports
    shared.chmod(mode)
    write_phones(shared / "phones.xlsx", PHONES)
    os.chown(shared / "phones.xlsx", AGENT, AGENT)
    before = victim.stat()
    Chain(monkeypatch, mod)
    monkeypatch.setattr(mod, "datetime", types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: MOMENT)))

    # The users cannot read the interpreter's own library under root's home: whatever a batch
    # imports on its way is imported here first, by a batch of root's in a folder of its own.
    with tempfile.TemporaryDirectory() as warm_up:
        write_phones(Path(warm_up) / "phones.xlsx", PHONES[:1])
        with monkeypatch.context() as scoped:
            scoped.chdir(warm_up)
            scoped.setattr(sys, "stdin", io.StringIO(f"phones.xlsx\n{SESSION}\n"))
            scoped.setattr(sys, "stdout", io.StringIO())
            mod.main()

    assert waited(as_user(OTHER, lambda: plant(shared, victim))) == 0
    other = as_user(OTHER, lambda: lie_in_wait(shared, victim, reports))
    try:
        # on a loaded machine the other user's process may not be looking yet when a short batch
        # is already over
        wait_for(lambda: (reports / "lying in wait").exists(), "the other user looking")
        assert waited(as_user(AGENT, lambda: run_the_batch(mod, shared, reports))) == 0
    finally:
        (reports / "stop").write_text("")
        assert waited(other) == 0
    outcome = json.loads((reports / "agent.json").read_text())
    lurked = json.loads((reports / "other.json").read_text())

    assert (victim.read_bytes(), victim.stat().st_mtime_ns) == (b"the agent's other workbook", before.st_mtime_ns)
    for name in (f"phones{STAMP}.xlsx", f"phones{STAMP} (2).xlsx"):
        assert os.readlink(shared / name) == str(victim)
    planted = (shared / f"phones{STAMP} (3).xlsx").stat()
    assert (planted.st_size, planted.st_uid) == (0, OTHER)

    # the batch's result: the first name nothing was planted at, a regular file of the agent's own
    result = shared / f"phones{STAMP} (4).xlsx"
    if removable and lurked["swaps"]:
        # the save whose file was taken away stops the batch: caught with the other user's link in
        # its place, or in the moment between the removal and the link
        assert outcome in (f"another file took the place of the one written for {result.name!r} before it was put "
                           "in place",
                           f"the file written for {result.name!r} was taken away before it was put in place")
    else:
        assert (outcome, lurked["swaps"]) == ("finished", 0)
    assert lurked["tries"] > 0  # the other user saw the saves' files come and go
    if outcome != "finished" and not os.path.lexists(result):
        # the save taken away was the claim's or the record's: the batch ended before its first
        # number, and its result, the header alone, was removed again with its journal
        assert not os.path.lexists(shared / f".{result.name}.journal")
        return
    status = os.lstat(result)
    assert stat.S_ISREG(status.st_mode) and status.st_uid == AGENT and stat.S_IMODE(status.st_mode) == 0o644
    rows = read_rows(result)
    assert rows[0] == HEADER
    assert [row[0] for row in rows[1:]] == (PHONES if outcome == "finished" else PHONES[:len(rows) - 1])
