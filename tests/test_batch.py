"""The batch run driven at the console: its dialogue, the result workbook it claims, the phone list
it reads, and the `vorlek` command's one-line endings."""
import datetime
import os
import re
import signal
import subprocess
import sys
import time
import types
from pathlib import Path

import openpyxl
import pytest

from support import (COOKIE_PROMPT, FINISH_LINE, HEADER, PATH_PROMPT, SAMPLE_ROWS, STAMP, START_LINE, VORLEK, asked,
                     batch_output, child_env, end, files_under, interrupt_at_first_request, journal_of, read_rows,
                     run_batches, run_command, run_python, stop_line, wait_for, write_ods, write_phones, write_xls,
                     write_xlsx)

# Each run calls `main` once, with a stand-in `get_res` bound in the module, and a wrapper around
# `init` so the workbook handed to each call can be compared with the one `init` returned. The
# stand-in appends the number and saves, as the real one does for a qualifying number.
MAIN_BATCHES = r"""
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
    if phone in record["batch"]["fail_on"]:
        raise RuntimeError("stand-in refused " + phone)
    ws.append([phone])
    wk.save(res_path)
    if record["batch"]["switch_sheet"]:
        wk.active = wk.create_sheet("after " + phone)

vorlek.init = recording_init
vorlek.get_res = stand_in

def one(batch, notes):
    record.clear()
    record.update(batch=batch, inits=notes.setdefault("inits", []), calls=notes.setdefault("calls", []))
    return vorlek.main()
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


def run_main(base, plans, *, own_console=False):
    """Runs every plan's batch in one child; with `own_console` the single run talks to the
    child's real standard input and output."""
    batches = {}
    for n, (key, plan) in enumerate(plans.items()):
        folder = base / str(n) / "work"
        folder.mkdir(parents=True)
        plan["prepare"](folder)
        answers = plan["answers"].replace("{cwd}", str(folder))
        batches[key] = {"cwd": str(folder), "fail_on": plan["fail_on"], "switch_sheet": plan["switch_sheet"],
                        "answers": None if own_console else answers}
    reports, child = run_batches(MAIN_BATCHES, batches, stdin=answers if own_console else "")
    if own_console:
        assert child.stderr == ""
    done = {}
    for key, batch in batches.items():
        found = reports[key]
        done[key] = types.SimpleNamespace(
            cwd=Path(batch["cwd"]),
            stdout=child.stdout if own_console else found.stdout,
            stderr=child.stderr if own_console else found.stderr,
            calls=found.notes["calls"], inits=found.notes["inits"], outcome=found.outcome,
            phones=[call["phone"] for call in found.notes["calls"]], before=found.before, after=found.after)
    return done


def console_lines(stdout, *, finished):
    """The printed date-times (and elapsed text) after checking the whole output's form."""
    match = re.fullmatch(batch_output(finished=finished), stdout)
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


def test_dialogue_lines_and_what_each_number_gets(tmp_path):
    plan = batch(phones_at("phones.xlsx", [13800000001, 13800000002, 13800000003]),
                 "phones.xlsx\n  DEMO-SESSION-0001  \n", switch_sheet=True)
    run = run_main(tmp_path, {"dialogue": plan}, own_console=True)["dialogue"]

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
    "blanks kept": (" phones.xlsx ", " phones"),  # a file with them in its name exists
    "blank after a dropped path": ("{cwd}/my lists/phones.xlsx ", "{cwd}/my lists/phones"),
    # as a file manager copies a path, or a terminal drops one: the quotes are no part of it
    "double quotes": ('"{cwd}/lists.old/phones.xlsx"', "{cwd}/lists.old/phones"),
    "single quotes and blanks": (" '{cwd}/my lists/phones.xlsx' ", "{cwd}/my lists/phones"),
}
UNQUOTED = {"double quotes": "{cwd}/lists.old/phones.xlsx", "single quotes and blanks": "{cwd}/my lists/phones.xlsx",
            "blank after a dropped path": "{cwd}/my lists/phones.xlsx"}
TABLE_RUNS.update({f"path/{case}": batch(phones_at(UNQUOTED.get(case, typed)), typed + "\nDEMO\n")
                   for case, (typed, _) in PATH_CASES.items()})

# A value copied with its name, as a browser lists cookies, is the value after the name: a line
# says so once it is taken.
NAME_LEFT_OUT = "vorlek: the session cookie was typed with its name: the value after JSESSIONID= is taken"
# id: (lines typed, cookie stored, reason given for each refused line, whether a name was left out)
COOKIE_CASES = {
    "blanks around": ("  DEMO-SESSION-0001\t \n", "DEMO-SESSION-0001", [], False),
    "only blanks": ("   \n", "", [], False),
    "empty line": ("\n", "", [], False),
    "every character a cookie value can carry": ("!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~\n",
                                                  "!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~", [], False),
    # a second cookie smuggled in, which the portal would take as another setting
    "semicolon": ("abc; admin=1\nGOOD-1\n", "GOOD-1", ["the character ';'"], False),
    "comma": ("a,b\nGOOD-1\n", "GOOD-1", ["the character ','"], False),
    "blank inside": ("DEMO 0001\nGOOD-1\n", "GOOD-1", ["a blank"], False),
    "control character": ("AB\x0bCD\nGOOD-1\n", "GOOD-1", ["a control character"], False),
    "outside ascii": ("会话\nGOOD-1\n", "GOOD-1", ["a character outside ASCII"], False),
    "quote then backslash": ('"abc"\na\\b\nGOOD-1\n', "GOOD-1", ["the character '\"'", "the character '\\'"], False),
    "with its name": ("JSESSIONID=DEMO-SESSION-0001\n", "DEMO-SESSION-0001", [], True),
    "with its name, in small letters, blanks around": (" jsessionid = ABC \t\n", "ABC", [], True),
    "with its name and another setting": ("JSESSIONID=ABC; Path=/\nJSESSIONID=GOOD-1\n", "GOOD-1",
                                          ["the character ';'"], True),
    "its name alone": ("JSESSIONID=\n", "", [], True),
    "another cookie's name": ("SESSIONID=ABC\n", "SESSIONID=ABC", [], False),
    "a longer name": ("JSESSIONID2=ABC\n", "JSESSIONID2=ABC", [], False),
    "the name inside the value": ("ABC=JSESSIONID=1\n", "ABC=JSESSIONID=1", [], False),
}
TABLE_RUNS.update({f"cookie/{case}": batch(phones_at("phones.xlsx"), "phones.xlsx\n" + answer)
                   for case, (answer, _, _, _) in COOKIE_CASES.items()})

# A cell gives the number as the file stores it: a text keeps its leading zero whatever the rest of
# the column holds, and loses only the blanks around it; a number gives its digits.
MIXED = ["013800000001", 13800000002, "  13800000003 ", None, "   ", "NA", "null", 7.0, 7.5, "0"]
MIXED_READ = ["013800000001", "13800000002", "13800000003", "NA", "null", "7", "7.5", "0"]
PHONE_CASES = {
    "numbers": ([13800000000, 13900000000], ["13800000000", "13900000000"]),
    "texts with leading zeros only": (["013800000001", "013800000002"], ["013800000001", "013800000002"]),
    "text with blanks around": (["  13800000001\t"], ["13800000001"]),
    "blank-only cells skipped": (["   ", 13800000001, " "], ["13800000001"]),
    "texts that look missing": (["NA", "null", "nan", "None", "N/A"], ["NA", "null", "nan", "None", "N/A"]),
    "mixed column": (MIXED, MIXED_READ),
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


FORMATS = {"xls": write_xls, "ods": write_ods}
TABLE_RUNS.update({
    f"format/{suffix}": batch(lambda folder, s=suffix, w=write: w(folder / f"phones.{s}", MIXED),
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

def made(name, content):
    def prepare(folder):
        (folder / name).write_bytes(content)
    return prepare


# An input path that names no file, or none the batch can read, is refused as soon as it is typed:
# the cookie is not asked for, no result is made, and what may block (a pipe nobody writes) or
# never end (a device) is not waited on. What the file holds is told from its first bytes, for a
# text file, a web page, an empty file; what may be a workbook is left to the read.
UNREADABLE_INPUTS = {
    "a text file": ("phones.csv", made("phones.csv", b"13800000001,a\n"), "ValueError",
                    "the input 'phones.csv' is a text file, not a workbook"),
    "text in UTF-16, as a spreadsheet program saves Unicode text": (
        "phones.txt", made("phones.txt", "\ufeff13800000001\t张\r\n".encode("utf-16-le")), "ValueError",
        "the input 'phones.txt' is a text file, not a workbook"),
    "a web page saved as .xls": ("phones.xls", made("phones.xls", b"\xef\xbb\xbf\r\n <!DOCTYPE HTML><table></table>"),
                                 "ValueError", "the input 'phones.xls' is a web page, not a workbook"),
    "an empty file": ("phones.xlsx", made("phones.xlsx", b""), "ValueError",
                      "the input 'phones.xlsx' is an empty file, not a workbook"),
    "a pipe": ("phones.xlsx", lambda folder: os.mkfifo(folder / "phones.xlsx"), "ValueError",
               "the input 'phones.xlsx' is not a regular file"),
    "a link to an endless device": ("phones.xlsx", lambda folder: os.symlink("/dev/zero", folder / "phones.xlsx"),
                                    "ValueError", "the input 'phones.xlsx' is not a regular file"),
    "missing": ("missing.xlsx", lambda folder: None, "FileNotFoundError",
                "[Errno 2] No such file or directory: 'missing.xlsx'"),
    "in a missing folder": ("nowhere/phones.xlsx", lambda folder: None, "FileNotFoundError",
                            "[Errno 2] No such file or directory: 'nowhere/phones.xlsx'"),
    "a folder": ("lists", lambda folder: (folder / "lists").mkdir(), "IsADirectoryError",
                 "[Errno 21] Is a directory: 'lists'"),
    "a folder, its path ending in a slash": ("lists/", lambda folder: (folder / "lists").mkdir(), "IsADirectoryError",
                                             "[Errno 21] Is a directory: 'lists/'"),
}
TABLE_RUNS.update({f"unreadable/{case}": batch(make, f"{typed}\nDEMO\n")
                   for case, (typed, make, _, _) in UNREADABLE_INPUTS.items()})
TABLE_RUNS["get_res fails"] = batch(
    phones_at("phones.xlsx", [13800000001, 13800000002, 13800000003]),
    fail_on=["13800000002"])


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    return run_main(tmp_path_factory.mktemp("batch"), TABLE_RUNS)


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
    source = UNQUOTED.get(case, PATH_CASES[case][0]).replace("{cwd}", str(run.cwd))
    assert files_under(run.cwd) == sorted(str(p.relative_to(run.cwd)) for p in (run.cwd / source, result))
    assert read_rows(result) == [HEADER, ["13800000001"] + [None] * 11]


@pytest.mark.parametrize("case", list(COOKIE_CASES))
def test_cookie_answer(runs, case):
    _, stored, reasons, named = COOKIE_CASES[case]
    run = runs[f"cookie/{case}"]
    # each refused line is asked for again; standard output keeps the dialogue's own texts
    prompts = PATH_PROMPT + COOKIE_PROMPT * (1 + len(reasons))
    assert run.stdout.startswith(prompts) and re.fullmatch(START_LINE + FINISH_LINE, run.stdout[len(prompts):])
    assert [c["cookies"] for c in run.calls] == [{"JSESSIONID": stored}]
    assert run.stderr.splitlines() == [
        f"vorlek: a session cookie cannot hold {reason}; type the value of JSESSIONID alone" for reason in reasons
    ] + [NAME_LEFT_OUT] * named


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
    assert run.phones == MIXED_READ
    stamp_of(result_path(run), "phones")


# A first sheet written the way office suites write theirs, not as openpyxl does: a text inline
# and in the shared table (one of them in runs of two formats), a number in exponent form, the
# cached results of a text and of a number formula, a text typed with a leading apostrophe, a
# shared text of blanks only, and an empty cell that only carries a style.
OFFICE_ROWS = """
<row r="1"><c r="A1" t="inlineStr"><is><t xml:space="preserve"> 013800000001 </t></is></c></row>
<row r="2"><c r="A2" t="s"><v>0</v></c></row>
<row r="3"><c r="A3"><v>1.3800000003E10</v></c></row>
<row r="4"><c r="A4" t="str"><f>"1380000000"&amp;"4"</f><v>13800000004</v></c></row>
<row r="5"><c r="A5"><f>13800000000+5</f><v>13800000005</v></c></row>
<row r="6"><c r="A6" s="1" t="s"><v>1</v></c></row>
<row r="7"><c r="A7" t="s"><v>2</v></c></row>
<row r="8"><c r="A8" s="1"/></row>
<row r="9"><c r="A9"><v>13800000009</v></c></row>
"""
OFFICE_STRINGS = """
<si><r><t>1380000</t></r><r><rPr><b/></rPr><t>0002</t></r></si>
<si><t>013800000006</t></si>
<si><t xml:space="preserve">   </t></si>
"""
OFFICE_READ = ["013800000001", "13800000002", "13800000003", "13800000004", "13800000005", "013800000006",
               "13800000009"]


def test_cells_as_an_office_suite_writes_them(mod, portal, monkeypatch, capsys, tmp_path):
    import io
    source = write_xlsx(tmp_path / "phones.xlsx", OFFICE_ROWS, OFFICE_STRINGS)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"{source}\nDEMO-SESSION-0001\n"))
    assert mod.main() is None
    assert [phone for name, phone, _ in asked(portal.log) if name == "phone"] == OFFICE_READ


@pytest.mark.parametrize("suffix", ["xlsx", *FORMATS])
def test_the_portal_is_asked_for_each_number_as_stored(mod, portal, monkeypatch, capsys, tmp_path, suffix):
    import io
    source = tmp_path / f"phones.{suffix}"
    {"xlsx": write_phones, **FORMATS}[suffix](source, MIXED)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"{source}\nDEMO-SESSION-0001\n"))
    assert mod.main() is None
    assert [phone for name, phone, _ in asked(portal.log) if name == "phone"] == MIXED_READ


@pytest.mark.parametrize("case", list(EMPTY_CASES))
def test_empty_first_sheet_finishes_without_calls(runs, case):
    run = runs[f"empty/{case}"]
    start, end, elapsed = console_lines(run.stdout, finished=True)
    assert elapsed == str(end - start)
    assert (run.calls, run.outcome) == ([], {"returned": "None"})
    assert read_rows(run.cwd / result_path(run)) == [HEADER]


@pytest.mark.parametrize("case", list(UNREADABLE_INPUTS))
def test_an_unreadable_input_is_named_and_nothing_is_written(runs, case, tmp_path):
    _, prepare, kind, message = UNREADABLE_INPUTS[case]
    run = runs[f"unreadable/{case}"]
    assert run.stdout == PATH_PROMPT
    assert run.outcome == {"raised": [kind, message]}
    assert (run.after - run.before).total_seconds() < 1
    prepare(tmp_path)  # the folder holds what the case put there, and nothing else
    assert sorted(os.listdir(run.cwd)) == sorted(os.listdir(tmp_path))


def test_get_res_failure_ends_the_run(runs):
    run = runs["get_res fails"]
    console_lines(run.stdout, finished=False)
    assert run.outcome == {"raised": ["RuntimeError", "stand-in refused 13800000002"]}
    assert run.phones == ["13800000001", "13800000002"]
    assert read_rows(run.cwd / result_path(run)) == [HEADER, ["13800000001"] + [None] * 11]


ERROR_CASES = {
    "plain": ([], {}, False),
    "flag": (["--traceback"], {}, True),
    "variable": ([], {"VORLEK_TRACEBACK": "1"}, True),
}
SUMMARY = "vorlek: run summary"


@pytest.fixture
def work(tmp_path):
    folder = tmp_path / "work"
    folder.mkdir()
    return folder


def report_and_summary(stderr):
    """Standard error of the command split into what it says of the ending and its summary."""
    lines = stderr.strip("\n").splitlines()
    if SUMMARY not in lines:
        return lines, []
    at = lines.index(SUMMARY)
    return lines[:at], lines[at:]


# An input the batch cannot read: what is in the file (None: no file), the command's line about it,
# which names the input either way, and whether it is refused as it is typed, before the cookie
# is asked for, or only once the spreadsheet library has tried it. Nothing is left behind.
INPUT_ERRORS = {
    "missing": (None, "FileNotFoundError", "there is no file phones.xlsx (a name typed from {folder} is looked for "
                                           "there): nothing was made; check the name and start again", True),
    "not-a-spreadsheet": (b"hello\n", "ValueError", "phones.xlsx cannot be read as a spreadsheet: it is a text file "
                          "(comma-separated values, CSV, or plain text), not a workbook. The command reads the first "
                          "sheet of .xlsx, .xls and .ods workbooks; save the list as one of these (in the spreadsheet "
                          "program: Save as, Excel workbook) and start again", True),
    "damaged": (b"PK\x03\x04damaged", "zipfile.BadZipFile", "phones.xlsx cannot be read as a spreadsheet: it is "
                "damaged or not a workbook of a kind the command reads (File is not a zip file). The "
                "command reads the first sheet of .xlsx, .xls and .ods workbooks; save the list as one of these (in the "
                "spreadsheet program: Save as, Excel workbook) and start again", False),
}


@pytest.mark.parametrize("content, kind, line, as_typed", INPUT_ERRORS.values(), ids=list(INPUT_ERRORS))
@pytest.mark.parametrize("case", list(ERROR_CASES))
def test_launcher_input_error(work, case, content, kind, line, as_typed):
    if content is not None:
        (work / "phones.xlsx").write_bytes(content)
    args, extra_env, traceback = ERROR_CASES[case]
    result = run_command(["phones.xlsx", "DEMO"], cwd=work, args=args, **extra_env)
    assert result.returncode == 1
    if as_typed:
        assert result.stdout == PATH_PROMPT  # refused before the cookie was asked for
    else:
        console_lines(result.stdout, finished=False)
    report, summary = report_and_summary(result.stderr)
    if traceback:
        assert report[0] == "Traceback (most recent call last):"
        assert any(entry.startswith(f"{kind}: ") for entry in report) and "phones.xlsx" in "\n".join(report)
    else:
        assert report == [f"vorlek: {line.format(folder=work)}"]
    assert files_under(work) == ([] if content is None else ["phones.xlsx"])
    assert summary == []  # no number was looked up: nothing to sum up


# id: (the requests answered before the portal holds the next, the numbers committed by then)
INTERRUPTS = {"in the first number": (0, 0), "in the second number": (4, 1)}


@pytest.mark.parametrize("answered, committed", INTERRUPTS.values(), ids=list(INTERRUPTS))
def test_launcher_interrupt_names_the_result_workbook_once_a_number_is_in_it(work, portal, answered, committed):
    write_phones(work / "phones.xlsx", [13800000001, 13800000002])
    portal.hold(after=answered)  # the next request waits, so Ctrl-C lands inside it
    process = subprocess.Popen([str(VORLEK)], cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, encoding="utf-8",
                               env=child_env(VORLEK_PORTAL=portal.address, VORLEK_PARALLEL=1))
    process.stdin.write("phones.xlsx\nDEMO-SESSION-0001\n")
    process.stdin.flush()
    try:
        wait_for(lambda: len(portal.log) > answered or process.poll() is not None, "the held request")
    finally:
        stdout, stderr = interrupt_at_first_request(process, portal)
    assert process.returncode == 130
    assert len(portal.log) == answered + 1
    console_lines(stdout, finished=False)
    report, summary = report_and_summary(stderr)
    assert f"  numbers looked up: {committed + 1}" in summary and f"  rows written: {committed}" in summary
    if not committed:
        # nothing was committed: the result, its header alone, goes again with its journal
        assert files_under(work) == ["phones.xlsx"]
        assert report == ["vorlek: interrupted; nothing was written"]
        return
    (res_path,) = [name for name in files_under(work) if name.startswith("phones2")]
    stamp_of(res_path, "phones")
    # the batch can be resumed: its journal stays beside the result
    assert files_under(work) == sorted(["phones.xlsx", res_path, journal_of(res_path)])
    assert report == [stop_line("interrupted", res_path, work)]
    assert read_rows(work / res_path) == [HEADER, SAMPLE_ROWS["13800000001"]]


# The command while the module and its libraries load, which takes a moment at every start: the
# load is held until the test has sent Ctrl-C.
SLOW_LOAD = r"""
import importlib.abc, os, sys, time
import vorlek_cli

class HeldLoad(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "vorlek":
            sys.meta_path.remove(self)
            os.write(1, b"loading\n")
            time.sleep(60)
        return None

sys.meta_path.insert(0, HeldLoad())
sys.exit(vorlek_cli.run([]))
"""


def test_launcher_interrupt_while_loading_ends_cleanly(work):
    process = subprocess.Popen([sys.executable, "-c", SLOW_LOAD], cwd=work, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    try:
        assert process.stdout.readline() == b"loading\n"
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        end(process)
    assert (process.returncode, stdout, stderr.decode()) == (130, b"", "\nvorlek: interrupted; nothing was written\n")


# A stop signal whose exception a library loses on its way up: dropped (as in a finalizer the
# garbage collector runs) or wrapped in an error of the library's own. The signal arrives while
# the subscriber lookup of the number `at` (1-based) runs.
LOST_STOP = r"""
import os, signal, sys, time, weakref
import vorlek, vorlek_cli

how, at = HOW, AT
asked = []

class Held:
    pass


def stop_now():
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)


def query_phone(phone, header, cookie):
    asked.append(phone)
    if len(asked) == at and how == "finalizer":
        held = Held()
        weakref.finalize(held, stop_now)
        del held  # the finalizer runs here, where the interpreter can only drop what it raises
    elif len(asked) == at:
        try:
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(30)
        except BaseException as error:
            if how == "wrapped":
                raise TypeError("expected <class 'RgbColor'>") from error
    return False, "未查询到该用户信息"

vorlek.query_phone = query_phone
status = vorlek_cli.run([])
print("asked", len(asked))
sys.exit(status)
"""
LOST_STOPS = {"dropped": ("dropped", 1, 1), "dropped-at-the-last-number": ("dropped", 3, 3),
              "wrapped": ("wrapped", 2, 2), "raised-in-a-finalizer": ("finalizer", 1, 1)}


@pytest.mark.parametrize("how, at, asked", LOST_STOPS.values(), ids=list(LOST_STOPS))
def test_a_stop_a_library_loses_still_ends_the_run(work, how, at, asked):
    write_phones(work / "phones.xlsx", ["13800000001", "13800000002", "13800000003"])
    code = LOST_STOP.replace("HOW, AT", f"{how!r}, {at}")
    result = run_python(code, stdin="phones.xlsx\nDEMO\n", cwd=work)
    assert result.returncode == 143, result.stderr
    assert result.stdout.endswith(f"asked {asked}\n")
    report, summary = report_and_summary(result.stderr)
    (res_path,) = [name for name in files_under(work) if name.startswith("phones2")]
    # A stop lost at the last number is taken once the batch has finished: nothing is left to resume.
    finished = at == 3
    assert files_under(work) == sorted(["phones.xlsx", res_path, *([] if finished else [journal_of(res_path)])])
    # nothing but the stop's own line: no "Exception ignored" report of the stop a finalizer dropped
    assert report == [f"vorlek: stopped by SIGTERM; the rows saved so far stay in the result workbook: {res_path}"
                      if finished else stop_line("stopped by SIGTERM", res_path, work)]
    assert f"  numbers looked up: {asked}" in summary


# What a run takes over in the process is given back when it is over; when the process ends with
# the run, and after a stopped run, the stop signals stay ignored instead. id: (the signal the batch
# gets, whether the process ends with the run, the status, whether the stop signals stay ignored)
GIVEN_BACK = {
    "finished": (None, False, 0, False),
    "finished, the process ending with it": (None, True, 0, True),
    "stopped": (signal.SIGTERM, False, 143, True),
    "stopped, the process ending with it": (signal.SIGTERM, True, 143, True),
}


@pytest.mark.parametrize("sent, process_ends, status, ignored", GIVEN_BACK.values(), ids=list(GIVEN_BACK))
def test_a_run_gives_back_the_signal_handlers_and_the_hook_it_took(mod, monkeypatch, sent, process_ends, status,
                                                                    ignored):
    import vorlek_cli

    def main():
        if sent is not None:
            os.kill(os.getpid(), sent)
            time.sleep(30)  # the handler raises before this ends
    monkeypatch.setattr(mod, "main", main)
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    hook = sys.unraisablehook
    own = {signum: signal.getsignal(signum) for signum in vorlek_cli.STOP_SIGNALS}
    try:
        for signum in own:
            signal.signal(signum, signal.default_int_handler)
        assert vorlek_cli.run([], process_ends=process_ends) == status
        after = {signum: signal.getsignal(signum) for signum in own}
    finally:
        for signum, handler in own.items():
            signal.signal(signum, handler)
    assert sys.unraisablehook is hook
    assert after == dict.fromkeys(own, signal.SIG_IGN if ignored else signal.default_int_handler)


def test_launcher_interrupt_at_a_prompt_names_no_workbook(work):
    process = subprocess.Popen([str(VORLEK)], cwd=work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=child_env())
    try:
        shown = b""
        while PATH_PROMPT.encode() not in shown:
            chunk = os.read(process.stdout.fileno(), 100)
            assert chunk, "the command ended before its first prompt"
            shown += chunk
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
    finally:
        end(process)
    assert process.returncode == 130
    report, summary = report_and_summary(stderr.decode())
    assert (report, summary) == (["vorlek: interrupted; nothing was written"], [])  # its one line alone
    assert files_under(work) == []
