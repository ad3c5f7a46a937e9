"""The batch run driven at the console, the result workbook it writes, and the `vorlek` command."""
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import openpyxl
import pandas
import pytest

from conftest import read_rows, run_python, write_phones

HEADER = ["手机号", "营销活动", "营销方式", "姓名", "主套餐", "入网时间", "余额", "用户状态",
          "近三个月均话费", "区县名称", "网格名称", "微网格名称"]
PROMPTS = "请输入excel文件路径:" + "请输入状态码："
DATETIME = r"datetime\.datetime\(\d+(?:, \d+){4,6}\)"
START_LINE = rf"\(({DATETIME}), 'Begin-----------------------'\)\n"
FINISH_LINE = rf"\(({DATETIME}), 'Finish-----------------------共耗时', '([^'\n]*)'\)\n"
STAMP = r"(\d{8} \d{2}-\d{2}-\d{2})"
VORLEK = Path(sys.executable).parent / "vorlek"

# The child runs `main` once per run with a stand-in `get_res` bound in the module, and a
# wrapper around `init` so the workbook handed to each call can be compared with the one `init`
# returned. The stand-in appends the number and saves, as the real one does for a qualifying
# number. Runs share one interpreter to keep the file fast; each gets its own folder, its own
# piped answers and its own captured output.
CHILD = r"""
import contextlib, datetime, io, json, os, sys
config = json.loads(os.environ["BATCH_TEST_CONFIG"])
import vorlek

real_init = vorlek.init
record = {}

def recording_init(*args, **kwargs):
    wk = real_init(*args, **kwargs)
    record["inits"].append({"args": list(args), "kwargs": sorted(kwargs)})
    record["wk"] = wk
    return wk

def stand_in(*args, **kwargs):
    phone, cookies, wk, ws, res_path = args
    record.setdefault("cookies", cookies)
    record["calls"].append({
        "phone": phone if isinstance(phone, str) else repr(phone),
        "is_text": isinstance(phone, str),
        "kwargs": sorted(kwargs),
        "cookies": dict(cookies),
        "same_cookies": cookies is record["cookies"],
        "wk_from_init": wk is record.get("wk"),
        "ws_is_active": ws is wk.active,
        "sheet": ws.title,
        "res_path": res_path,
    })
    if phone in run["fail_on"]:
        raise RuntimeError("stand-in refused " + phone)
    ws.append([phone])
    wk.save(res_path)
    if run["switch_sheet"]:
        wk.active = wk.create_sheet("after " + phone)

vorlek.init = recording_init
vorlek.get_res = stand_in
reports = {}
for run in config["runs"]:
    record.clear()
    record.update(inits=[], calls=[])
    os.chdir(run["cwd"])
    if run["answers"] is not None:
        read_end, write_end = os.pipe()
        with open(write_end, "w", encoding="utf-8") as pipe:
            pipe.write(run["answers"])
        sys.stdin = open(read_end, encoding="utf-8")
    output = io.StringIO() if run["answers"] is not None else sys.stdout
    outcome = {}
    before = datetime.datetime.now()
    try:
        with contextlib.redirect_stdout(output):
            outcome["returned"] = repr(vorlek.main())
    except BaseException as error:
        outcome["raised"] = [type(error).__name__, str(error)]
    after = datetime.datetime.now()
    reports[run["key"]] = {
        "stdout": output.getvalue() if output is not sys.stdout else None,
        "calls": record["calls"], "inits": record["inits"], "outcome": outcome,
        "before": before.isoformat(), "after": after.isoformat(),
    }
sys.stdout.flush()
with open(config["report"], "w", encoding="utf-8") as report:
    json.dump(reports, report, ensure_ascii=False)
"""


def batch(prepare, answers="phones.xlsx\nDEMO\n", *, fail_on=(), switch_sheet=False):
    """One run: `prepare(folder)` lays out its files; "{cwd}" in the answers names the folder."""
    return {"prepare": prepare, "answers": answers, "fail_on": list(fail_on),
            "switch_sheet": switch_sheet}


def phones_at(name, cells=(13800000001,)):
    def prepare(folder):
        path = folder / name.replace("{cwd}", str(folder))
        path.parent.mkdir(parents=True, exist_ok=True)
        write_phones(path, list(cells))
    return prepare


def run_batches(base, plans, *, own_console=False):
    """Runs every plan's batch in one child; with `own_console` the single run talks to the
    child's real standard input and output."""
    runs = []
    for n, (key, plan) in enumerate(plans.items()):
        folder = base / str(n) / "work"
        folder.mkdir(parents=True)
        plan["prepare"](folder)
        answers = plan["answers"].replace("{cwd}", str(folder))
        runs.append({"key": key, "cwd": str(folder), "fail_on": plan["fail_on"],
                     "switch_sheet": plan["switch_sheet"],
                     "answers": None if own_console else answers})
    report = base / "report.json"
    config = {"runs": runs, "report": str(report)}
    result = run_python(CHILD, stdin=answers if own_console else "",
                        env={"BATCH_TEST_CONFIG": json.dumps(config)})
    assert result.returncode == 0, result.stderr
    if own_console:
        assert result.stderr == ""
    reports = json.loads(report.read_text("utf-8"))
    done = {}
    for run in runs:
        found = reports[run["key"]]
        done[run["key"]] = types.SimpleNamespace(
            cwd=Path(run["cwd"]),
            stdout=result.stdout if own_console else found["stdout"],
            calls=found["calls"], inits=found["inits"], outcome=found["outcome"],
            phones=[call["phone"] for call in found["calls"]],
            before=datetime.datetime.fromisoformat(found["before"]),
            after=datetime.datetime.fromisoformat(found["after"]))
    return done


def console_lines(stdout, *, finished):
    """The printed date-times (and elapsed text) after checking the whole output's form."""
    match = re.fullmatch(re.escape(PROMPTS) + START_LINE + (FINISH_LINE if finished else ""),
                         stdout)
    assert match, stdout
    texts = match.groups()[:1 + finished]
    times = [eval(text, {"datetime": datetime}) for text in texts]
    # the interpreter's own representation, not a look-alike
    assert [repr(t) for t in times] == list(texts)
    return (*times, match[3]) if finished else times[0]


def result_path(run):
    (init_call,) = run.inits
    assert init_call["kwargs"] == []
    (path,) = init_call["args"]
    return path


def stamp_of(res_path, prefix):
    match = re.fullmatch(re.escape(prefix) + STAMP + re.escape(".xlsx"), res_path)
    assert match, res_path
    return datetime.datetime.strptime(match[1], "%Y%m%d %H-%M-%S")


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file())


def test_dialogue_lines_and_what_each_number_gets(tmp_path):
    plan = batch(phones_at("phones.xlsx", [13800000001, 13800000002, 13800000003]),
                 "phones.xlsx\n  DEMO-SESSION-0001  \n", switch_sheet=True)
    run = run_batches(tmp_path, {"dialogue": plan}, own_console=True)["dialogue"]

    start, end, elapsed = console_lines(run.stdout, finished=True)
    assert elapsed == str(end - start)
    assert run.before <= start <= end <= run.after
    assert run.outcome == {"returned": "None"}
    res_path = result_path(run)
    assert start.replace(microsecond=0) <= stamp_of(res_path, "phones") <= end

    assert run.phones == ["13800000001", "13800000002", "13800000003"]
    assert all(c["is_text"] and c["kwargs"] == [] for c in run.calls)
    assert [c["cookies"] for c in run.calls] == [{"JSESSIONID": "DEMO-SESSION-0001"}] * 3
    assert all(c["same_cookies"] and c["wk_from_init"] and c["ws_is_active"] for c in run.calls)
    # the stand-in moves the active sheet after each number; the next number must follow it
    assert [c["sheet"] for c in run.calls] == ["Sheet", "after 13800000001", "after 13800000002"]
    assert [c["res_path"] for c in run.calls] == [res_path] * 3


TABLE_RUNS = {}

# typed path -> result path up to the stamp ({cwd}: the working folder, absolute)
PATH_CASES = {
    "plain name": ("phones.xlsx", "phones"),
    "no extension": ("phones", "phones"),
    "dot slash": ("./phones.xlsx", "./phones"),
    "two points in the name": ("phones.final.xlsx", "phones"),
    "leading dot of the name": (".phones.xlsx", ".phones"),
    "point in a directory": ("lists.old/phones.xlsx", "lists.old/phones"),
    "leading dot below a directory": ("lists.old/.phones.xlsx", "lists.old/.phones"),
    "absolute": ("{cwd}/lists.old/phones.final.xlsx", "{cwd}/lists.old/phones"),
    "backslash separates": ("dir\\phones.xlsx", "dir\\phones"),
    "backslash after a dotted directory": ("lists.old\\phones.xlsx", "lists.old\\phones"),
    "both separators": ("a.b/c.d\\phones.x.xlsx", "a.b/c.d\\phones"),
    "blanks kept": (" phones.xlsx ", " phones"),
}
TABLE_RUNS.update({f"path/{case}": batch(phones_at(typed), typed + "\nDEMO\n")
                   for case, (typed, _) in PATH_CASES.items()})

COOKIE_CASES = {
    "blanks around": ("  DEMO-SESSION-0001\t \n", "DEMO-SESSION-0001"),
    "blank inside kept": (" DEMO 0001 \n", "DEMO 0001"),
    "only blanks": ("   \n", ""),
    "empty line": ("\n", ""),
}
TABLE_RUNS.update({f"cookie/{case}": batch(phones_at("phones.xlsx"), "phones.xlsx\n" + answer)
                   for case, (answer, _) in COOKIE_CASES.items()})

PHONE_CASES = {
    "numbers": ([13800000000, 13900000000], ["13800000000", "13900000000"]),
    "numbers with an empty cell between": ([13800000000, None, 13900000000],
                                           ["13800000000", "13900000000"]),
    "empty first cell": ([None, 13800000001], ["13800000001"]),
    "text": (["13800000001", "13800000002"], ["13800000001", "13800000002"]),
    "text with an empty cell between": (["13800000001", None, "13800000002"],
                                        ["13800000001", "13800000002"]),
    "text and a fraction": (["13800000001", 7.5], ["13800000001", "7.5"]),
    "fraction with an empty cell": ([7.5, None, 13800000001], ["7.5", "13800000001"]),
    "whole float": ([7.0, 13800000001], ["7", "13800000001"]),
    "column title first": (["手机号", 13800000001], ["手机号", "13800000001"]),
}
TABLE_RUNS.update({f"phone/{case}": batch(phones_at("phones.xlsx", cells))
                   for case, (cells, _) in PHONE_CASES.items()})


def write_xls(path, cells):
    import xlwt
    book = xlwt.Workbook()
    sheet = book.add_sheet("phones")
    for row, value in enumerate(cells):
        sheet.write(row, 0, value)
    book.save(str(path))


def write_ods(path, cells):
    pandas.DataFrame({0: cells}).to_excel(path, engine="odf", header=False, index=False)


FORMATS = {"xls": write_xls, "ods": write_ods}
TABLE_RUNS.update({
    f"format/{suffix}": batch(lambda folder, s=suffix, w=write: w(folder / f"phones.{s}",
                                                                   [13800000001, "13800000002"]),
                              f"phones.{suffix}\nDEMO\n")
    for suffix, write in FORMATS.items()})


def only_empty_sheet(folder):
    openpyxl.Workbook().save(folder / "phones.xlsx")


def numbers_on_second_sheet(folder):
    workbook = openpyxl.Workbook()
    workbook.create_sheet("later")["A1"] = 13800000001
    workbook.save(folder / "phones.xlsx")


EMPTY_CASES = {"no cells": only_empty_sheet, "numbers only on the second sheet": numbers_on_second_sheet}
TABLE_RUNS.update({f"empty/{case}": batch(build) for case, build in EMPTY_CASES.items()})

TABLE_RUNS["missing input"] = batch(lambda folder: None, "missing.xlsx\nDEMO\n")
TABLE_RUNS["get_res fails"] = batch(
    phones_at("phones.xlsx", [13800000001, 13800000002, 13800000003]),
    fail_on=["13800000002"])


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    return run_batches(tmp_path_factory.mktemp("batch"), TABLE_RUNS)


@pytest.mark.parametrize("case", list(PATH_CASES))
def test_result_path(runs, case):
    typed, prefix = PATH_CASES[case]
    run = runs[f"path/{case}"]
    typed, prefix = (text.replace("{cwd}", str(run.cwd)) for text in (typed, prefix))

    start, end, _ = console_lines(run.stdout, finished=True)
    res_path = result_path(run)
    assert start.replace(microsecond=0) <= stamp_of(res_path, prefix) <= end
    assert [c["res_path"] for c in run.calls] == [res_path]
    result = run.cwd / res_path
    assert files_under(run.cwd) == sorted(str(p.relative_to(run.cwd))
                                          for p in (run.cwd / typed, result))
    assert read_rows(result) == [HEADER, ["13800000001"] + [None] * 11]


@pytest.mark.parametrize("case", list(COOKIE_CASES))
def test_cookie_answer(runs, case):
    run = runs[f"cookie/{case}"]
    console_lines(run.stdout, finished=True)
    assert [c["cookies"] for c in run.calls] == [{"JSESSIONID": COOKIE_CASES[case][1]}]


@pytest.mark.parametrize("case", list(PHONE_CASES))
def test_phone_list(runs, case):
    run = runs[f"phone/{case}"]
    console_lines(run.stdout, finished=True)
    assert run.phones == PHONE_CASES[case][1]
    assert all(c["is_text"] for c in run.calls)


@pytest.mark.parametrize("suffix", list(FORMATS))
def test_other_input_formats(runs, suffix):
    run = runs[f"format/{suffix}"]
    console_lines(run.stdout, finished=True)
    assert run.phones == ["13800000001", "13800000002"]
    stamp_of(result_path(run), "phones")


@pytest.mark.parametrize("case", list(EMPTY_CASES))
def test_empty_first_sheet_finishes_without_calls(runs, case):
    run = runs[f"empty/{case}"]
    start, end, elapsed = console_lines(run.stdout, finished=True)
    assert elapsed == str(end - start)
    assert (run.calls, run.outcome) == ([], {"returned": "None"})
    assert read_rows(run.cwd / result_path(run)) == [HEADER]


def test_missing_input_leaves_header_only_workbook(runs, monkeypatch):
    run = runs["missing input"]
    start = console_lines(run.stdout, finished=False)
    monkeypatch.chdir(run.cwd)
    with pytest.raises(FileNotFoundError) as library:
        pandas.read_excel("missing.xlsx", header=None)
    assert run.outcome == {"raised": ["FileNotFoundError", str(library.value)]}
    assert run.calls == []
    res_path = result_path(run)
    assert start.replace(microsecond=0) <= stamp_of(res_path, "missing")
    assert files_under(run.cwd) == [res_path]
    assert read_rows(run.cwd / res_path) == [HEADER]


def test_get_res_failure_ends_the_run(runs):
    run = runs["get_res fails"]
    console_lines(run.stdout, finished=False)
    assert run.outcome == {"raised": ["RuntimeError", "stand-in refused 13800000002"]}
    assert run.phones == ["13800000001", "13800000002"]
    assert read_rows(run.cwd / result_path(run)) == [HEADER, ["13800000001"] + [None] * 11]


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
    assert capsys.readouterr().out == "请输入excel文件路径:"
    assert sys.stdin.lines == ["DEMO\n"] and two_numbers == []

    stderr = Console()
    monkeypatch.setattr(sys, "stdin", Console(ANSWERS, tty=False))
    monkeypatch.setattr(sys, "stderr", stderr)
    assert mod.main() is None
    console_lines(capsys.readouterr().out, finished=True)
    assert two_numbers == ["13800000001", "13800000002"] and stderr.written == []


BAR_FAULTS = {  # id: (error on writing to the terminal, error from the bar's update, what main does)
    "terminal-hung-up": (OSError(5, "Input/output error"), None, None),
    "bar-update-fails": (None, ValueError("bad bar"), None),
    "interrupt-while-drawing": (None, KeyboardInterrupt(), KeyboardInterrupt),
}


@pytest.mark.parametrize("write_error, update_error, raised", BAR_FAULTS.values(), ids=list(BAR_FAULTS))
def test_progress_bar_fault_never_ends_the_run(mod, monkeypatch, capsys, two_numbers, write_error, update_error,
                                               raised):
    import tqdm
    monkeypatch.setattr(sys, "stdin", Console(ANSWERS, tty=False))
    monkeypatch.setattr(sys, "stderr", Console(tty=True, failing_write=write_error))
    if update_error:
        def update(self, n=1):
            raise update_error
        monkeypatch.setattr(tqdm.tqdm, "update", update)
    if raised:
        with pytest.raises(raised):
            mod.main()
        assert two_numbers == ["13800000001"]
    else:
        assert mod.main() is None
        console_lines(capsys.readouterr().out, finished=True)
        assert two_numbers == ["13800000001", "13800000002"]


def sheet_rows(workbook):
    return [list(row) for row in workbook.active.iter_rows(values_only=True)]


def test_init_creates_the_header_row(mod, tmp_path):
    path = tmp_path / "result.xlsx"
    workbook = mod.init(str(path))
    assert read_rows(path) == [HEADER]
    assert sheet_rows(workbook) == [HEADER]
    assert openpyxl.load_workbook(path).sheetnames == ["Sheet"]


def test_init_opens_an_existing_workbook_unchanged(mod, tmp_path):
    path = tmp_path / "result.xlsx"
    mod.init(str(path))
    earlier = openpyxl.load_workbook(path)
    earlier.active.append(["13800000001", "case"])
    earlier.save(path)
    saved = path.read_bytes()

    workbook = mod.init(str(path))
    assert path.read_bytes() == saved
    expected = [HEADER, ["13800000001", "case"] + [None] * 10]
    assert sheet_rows(workbook) == expected
    assert read_rows(path) == expected


@pytest.mark.parametrize("name", ["results", "results.xlsx"])
def test_init_on_a_directory_raises_the_library_error(mod, tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    with pytest.raises(Exception) as library:
        openpyxl.load_workbook(str(folder))
    with pytest.raises(type(library.value)) as raised:
        mod.init(str(folder))
    assert str(raised.value) == str(library.value)
    assert list(folder.iterdir()) == []


def test_init_returns_the_workbook_read_back(mod, tmp_path, monkeypatch):
    # Object identity is the only way to tell the saved workbook from the one read back.
    created, loaded = [], []

    def workbook(*args, **kwargs):
        created.append(openpyxl.Workbook(*args, **kwargs))
        return created[-1]

    def load_workbook(*args, **kwargs):
        loaded.append((args, kwargs, openpyxl.load_workbook(*args, **kwargs)))
        return loaded[-1][2]

    monkeypatch.setattr(mod, "openpyxl",
                        types.SimpleNamespace(Workbook=workbook, load_workbook=load_workbook))
    path = str(tmp_path / "result.xlsx")
    returned = mod.init(path)
    assert len(created) == 1 and returned is not created[0]
    assert [(args, kwargs) for args, kwargs, _ in loaded] == [((path,), {})]
    assert returned is loaded[0][2]


def launcher_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VORLEK_TRACEBACK")}
    env.update(PYTHONIOENCODING="utf-8", **extra)
    return env


ERROR_CASES = {
    "plain": ([], {}, False),
    "flag": (["--traceback"], {}, True),
    "variable": ([], {"VORLEK_TRACEBACK": "1"}, True),
}


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("case", list(ERROR_CASES))
def test_launcher_missing_input(work, case):
    args, extra_env, traceback = ERROR_CASES[case]
    result = subprocess.run([str(VORLEK), *args], input="missing.xlsx\nDEMO\n", cwd=work,
                            capture_output=True, text=True, encoding="utf-8", timeout=60,
                            env=launcher_env(**extra_env))
    assert result.returncode == 1
    console_lines(result.stdout, finished=False)
    lines = result.stderr.splitlines()
    if traceback:
        assert lines[0] == "Traceback (most recent call last):"
        assert lines[-1].startswith("FileNotFoundError: ") and "missing.xlsx" in lines[-1]
    else:
        assert len(lines) == 1 and lines[0].startswith("vorlek: ") and "missing.xlsx" in lines[0]
    (res_path,) = files_under(work)
    stamp_of(res_path, "missing")
    assert read_rows(work / res_path) == [HEADER]


def test_launcher_interrupt_names_the_result_workbook(work, portal):
    write_phones(work / "phones.xlsx", [13800000001, 13800000002])
    answers = work.parent / "answers.txt"
    answers.write_text("phones.xlsx\nDEMO-SESSION-0001\n", encoding="utf-8")
    portal.latency = 5.0
    with answers.open() as stdin:
        process = subprocess.Popen(
            [str(VORLEK)], cwd=work, stdin=stdin, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, encoding="utf-8",
            env=launcher_env(VORLEK_PORTAL=portal.address))
    try:
        # a request seen by the portal means the run now waits inside get_res
        deadline = time.monotonic() + 30
        while not portal.log and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.02)
        assert portal.log, "the launcher never reached the portal"
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 130
    assert len(portal.log) == 1
    console_lines(stdout, finished=False)
    (res_path,) = [name for name in files_under(work) if name != "phones.xlsx"]
    stamp_of(res_path, "phones")
    lines = stderr.strip("\n").splitlines()
    assert len(lines) == 1 and lines[0].startswith("vorlek: ") and res_path in lines[0]
    assert read_rows(work / res_path) == [HEADER]
