"""The console of a batch: a console stream that cannot say what it is, the progress bar's
faults, and Ctrl-C at each of the bar's calls."""
import logging
import re
import sys

import pytest

from support import (HEADER, PATH_PROMPT, PHONE, RECORD, ROOT, ROW, Chain, batch_output, journal_of, read_rows,
                     run_batches, write_phones)


class Console:
    """A console stream that answers prompts from text. Asked whether it is a terminal, it says
    `tty`, or fails as a stream whose descriptor is gone when `tty` is None; a terminal that has
    hung up fails every write with `failing_write`."""

    def __init__(self, text="", *, tty=None, failing_write=None):
        self.lines = text.splitlines(keepends=True)
        self.tty, self.failing_write = tty, failing_write
        self.written = []

    def readline(self):
        return self.lines.pop(0) if self.lines else ""

    def write(self, text):
        if self.failing_write:
            raise self.failing_write
        self.written.append(text)
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        if self.tty is None:
            raise OSError(9, "Bad file descriptor")
        return self.tty


ANSWERS = "p.xlsx\nDEMO\n"


def finished(stdout):
    assert re.fullmatch(batch_output(), stdout), stdout


@pytest.fixture
def two_numbers(mod, monkeypatch, tmp_path):
    """A two-number input in the working folder; the numbers that reach get_res, in order."""
    write_phones(tmp_path / "p.xlsx", [13800000001, 13800000002])
    monkeypatch.chdir(tmp_path)
    phones = []
    monkeypatch.setattr(mod, "get_res", lambda phone, *rest: phones.append(phone))
    return phones


def test_unaskable_console(mod, monkeypatch, capsys, two_numbers):
    """The cookie is a secret only on a terminal: a console that cannot tell ends the run
    before the cookie is read. The progress bar is a mere display: the run goes on without it."""
    monkeypatch.setattr(sys, "stdin", Console(ANSWERS))
    with pytest.raises(OSError, match="Bad file descriptor"):
        mod.main()
    assert capsys.readouterr().out == PATH_PROMPT
    assert sys.stdin.lines == ["DEMO\n"] and two_numbers == []

    stderr = Console()
    monkeypatch.setattr(sys, "stdin", Console(ANSWERS, tty=False))
    monkeypatch.setattr(sys, "stderr", stderr)
    assert mod.main() is None
    finished(capsys.readouterr().out)
    assert two_numbers == ["13800000001", "13800000002"] and stderr.written == []


BAR_FAULTS = {  # id: (error on writing to the terminal, error from the bar's update)
    "terminal-hung-up": (OSError(5, "Input/output error"), None),
    "bar-update-fails": (None, ValueError("bad bar")),
}


@pytest.mark.parametrize("write_error, update_error", BAR_FAULTS.values(), ids=list(BAR_FAULTS))
def test_a_failing_progress_bar_is_dropped(mod, monkeypatch, capsys, two_numbers, write_error, update_error):
    import tqdm
    monkeypatch.setattr(sys, "stdin", Console(ANSWERS, tty=False))
    monkeypatch.setattr(sys, "stderr", Console(tty=True, failing_write=write_error))
    if update_error:
        def update(self, n=1):
            raise update_error
        monkeypatch.setattr(tqdm.tqdm, "update", update)
    assert mod.main() is None
    finished(capsys.readouterr().out)
    assert two_numbers == ["13800000001", "13800000002"]


# The `vorlek` command's entry point, once per case, on a console whose standard error says it is
# a terminal, against a stand-in portal of its own whose session expires at the second number (so
# the bar clears for the login dialogue and is redrawn after it). The bar's call named by the case
# raises KeyboardInterrupt, as Ctrl-C pressed at that moment would.
CHILD = r"""
import io, os, sys, types
sys.path[:0] = [os.environ["ROOT"], os.path.join(os.environ["ROOT"], "tests")]
import tqdm, vorlek, vorlek_cli
from standin_portal import StandinPortal
from support import read_rows, write_phones

vorlek.time = types.SimpleNamespace(sleep=lambda seconds: None)

class Terminal(io.StringIO):
    def isatty(self):
        return True

def interrupting(case, terminal):
    # (object, attribute, replacement) for the call that is interrupted
    name = case["call"]
    if name == "isatty":
        def isatty():
            raise KeyboardInterrupt
        return terminal, "isatty", isatty
    original = getattr(tqdm.tqdm, name)
    seen = {"calls": 0}
    def call(self, *args, **kwargs):
        if name == "clear":
            self.dialogue = True
        if name != "refresh" or getattr(self, "dialogue", False):
            seen["calls"] += 1
            if seen["calls"] == case["at"]:
                raise KeyboardInterrupt
        return original(self, *args, **kwargs)
    if name == "refresh":
        clear = tqdm.tqdm.clear
        def marked(self, *args, **kwargs):
            self.dialogue = True
            return clear(self, *args, **kwargs)
        return [(tqdm.tqdm, "clear", marked), (tqdm.tqdm, "refresh", call)]
    return tqdm.tqdm, name, call

def one(case, notes):
    write_phones("p.xlsx", ["13800000001", "13800000002", "13800000003"])
    terminal = Terminal()
    patches = interrupting(case, terminal)
    patches = patches if isinstance(patches, list) else [patches]
    saved = [(target, attribute, getattr(target, attribute)) for target, attribute, _ in patches]
    console = sys.stderr
    with StandinPortal() as portal:
        portal.sessions.add("NEW-SESSION")
        portal.expire_after("DEMO-SESSION-0001", 4)
        os.environ["VORLEK_PORTAL"] = portal.address
        sys.stderr = terminal
        for target, attribute, replacement in patches:
            setattr(target, attribute, replacement)
        try:
            notes["status"] = vorlek_cli.run([])
        finally:
            for target, attribute, original in saved:
                setattr(target, attribute, original)
            sys.stderr = console
    files = [name for name in os.listdir(".") if name != "p.xlsx"]
    results = [name for name in files if name.endswith(".xlsx") and not name.startswith(".")]
    notes.update(stderr=terminal.getvalue(), files=files,
                 rows=[row[0] for row in read_rows(results[0])] if len(results) == 1 else None)
"""

# id: (the bar's call, which of its calls is interrupted, numbers whose rows were saved before)
INTERRUPTS = {
    "opening": ("__init__", 1, []),
    "terminal-check": ("isatty", 1, []),
    "first-update": ("update", 1, ["13800000001"]),
    "rows-shown-after-the-first-row": ("set_postfix_str", 2, ["13800000001"]),
    "clearing-for-the-dialogue": ("clear", 1, ["13800000001"]),
    "redrawing-after-the-dialogue": ("refresh", 1, ["13800000001"]),
    "closing": ("close", 1, ["13800000001", "13800000002", "13800000003"]),
}

BEFORE_THE_FIRST_NUMBER = {"opening", "terminal-check"}


@pytest.fixture(scope="module")
def interrupted(tmp_path_factory):
    work = tmp_path_factory.mktemp("bar")
    cases = {}
    for case, (call, at, _) in INTERRUPTS.items():
        (work / case).mkdir()
        cases[case] = {"cwd": str(work / case), "answers": "p.xlsx\nDEMO-SESSION-0001\nNEW-SESSION\n",
                       "call": call, "at": at}
    reports, _ = run_batches(CHILD, cases, env={"ROOT": ROOT})
    return {case: report.notes for case, report in reports.items()}


@pytest.mark.parametrize("case", list(INTERRUPTS))
def test_ctrl_c_at_each_of_the_bars_calls_ends_the_run(interrupted, case):
    saved = INTERRUPTS[case][2]
    run = interrupted[case]
    assert run["status"] == 130
    if case in BEFORE_THE_FIRST_NUMBER:
        # the result held its header alone: nothing is left behind
        assert run["files"] == [] and run["rows"] is None
        assert "vorlek: interrupted; nothing was written" in run["stderr"]
        return
    (result,) = [name for name in run["files"] if not name.startswith(".")]
    # stopped before it finished, the batch keeps its journal, to be resumed
    assert sorted(run["files"]) == sorted([result, journal_of(result)])
    assert f"vorlek: interrupted; the rows saved so far stay in the result workbook: {result}" in run["stderr"]
    assert run["rows"] == ["手机号", *saved]


# ---- the run's report when Ctrl-C lands as a record is made --------------------------------------

class Interrupter(logging.Handler):
    """Raises KeyboardInterrupt at the first record of a saved row, as Ctrl-C does when its
    handler runs at the first Python code of the logging call."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.fired = False

    def emit(self, record):
        if getattr(record, "vorlek_outcome", None) == "row" and not self.fired:
            self.fired = True
            raise KeyboardInterrupt


@pytest.mark.parametrize("tally_first", [True, False], ids=["after-the-tally-took-it", "before-the-tally-saw-it"])
def test_a_saved_row_is_counted_once_when_ctrl_c_lands_in_its_record(mod, monkeypatch, caplog, tmp_path, tally_first):
    import vorlek_cli
    Chain(monkeypatch, mod, query_phone=lambda phone, *_: (True, RECORD))
    res_path = str(tmp_path / "result.xlsx")
    wk = mod.init(res_path)
    tally, interrupter = vorlek_cli.Tally(), Interrupter()
    logger = logging.getLogger("vorlek")
    monkeypatch.setattr(logger, "handlers", [tally, interrupter] if tally_first else [interrupter, tally])
    monkeypatch.setattr(logger, "propagate", False)
    with caplog.at_level(logging.DEBUG, logger="vorlek"), pytest.raises(KeyboardInterrupt):
        mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert interrupter.fired
    assert read_rows(res_path) == [HEADER, ROW]
    assert (tally.rows, dict(tally.outcomes)) == (1, {})
