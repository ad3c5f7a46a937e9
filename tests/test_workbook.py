"""The result workbook: `init`, the file a batch claims for itself, the safe save, and what a row's
texts become in the sheet."""
import contextlib
import datetime
import io
import json
import logging
import os
import pathlib
import re
import shutil
import signal
import sys
import threading
import types
import zipfile

import openpyxl
import openpyxl.writer.excel
import pytest

from support import (EXCLUSIVE_RENAME_REFUSABLE, HEADER, PHONE, RECORD, REFUSE_EXCLUSIVE_RENAME, ROOT, ROW, SESSION,
                     TEMPORARY, Chain, FakeWorkbook, files_under, os_refusing_links, os_with, read_rows, run_python,
                     sample_data, write_phones)
from standin_portal import StandinPortal


def sheet_rows(workbook):
    return [list(row) for row in workbook.active.iter_rows(values_only=True)]


def interrupt_os_call(monkeypatch, name, *, passing, after=False):
    """`os.<name>` raising KeyboardInterrupt, as Ctrl-C would, at its call after the first
    `passing` ones, before it acts or, with `after`, just after it did. Returns the real one."""
    real, calls = getattr(os, name), []

    def call(*args):
        calls.append(args)
        if len(calls) - 1 != passing:
            return real(*args)
        if after:
            real(*args)
        raise KeyboardInterrupt
    monkeypatch.setattr(os, name, call)
    return real


# ---------------------------------------------------------------- init

PATH_KINDS = {"text": str, "bytes": os.fsencode, "path-object": pathlib.Path}


@pytest.mark.parametrize("kind", [str, pathlib.Path], ids=["text", "path-object"])
def test_init_creates_the_header_row(mod, tmp_path, kind):
    path = tmp_path / "result.xlsx"
    workbook = mod.init(kind(str(path)))
    assert read_rows(path) == [HEADER]
    assert sheet_rows(workbook) == [HEADER]
    assert openpyxl.load_workbook(path).sheetnames == ["Sheet"]
    assert files_under(tmp_path) == ["result.xlsx"]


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


def test_init_never_writes_over_a_workbook_that_appeared_meanwhile(mod, tmp_path, monkeypatch):
    """Another batch made the file between `init`'s look and its save: that file is opened, as
    any existing one is, and keeps its rows."""
    path = tmp_path / "result.xlsx"
    theirs = openpyxl.Workbook()
    theirs.active.append(["their row"])
    theirs.save(path)
    monkeypatch.setattr(mod, "os", os_with(False))
    workbook = mod.init(str(path))
    assert sheet_rows(workbook) == [["their row"]] == read_rows(path)
    assert files_under(tmp_path) == ["result.xlsx"]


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


def test_init_in_a_missing_folder_leaves_nothing(mod, tmp_path):
    with pytest.raises(FileNotFoundError):
        mod.init(str(tmp_path / "nowhere" / "result.xlsx"))
    assert files_under(tmp_path) == []


def test_init_returns_the_workbook_read_back(mod, tmp_path, monkeypatch):
    # Object identity is the only way to tell the saved workbook from the one read back.
    created, loaded = [], []

    def workbook(*args, **kwargs):
        created.append(openpyxl.Workbook(*args, **kwargs))
        return created[-1]

    def load_workbook(*args, **kwargs):
        loaded.append((args, kwargs, openpyxl.load_workbook(*args, **kwargs)))
        return loaded[-1][2]

    monkeypatch.setattr(mod, "openpyxl", types.SimpleNamespace(Workbook=workbook, load_workbook=load_workbook))
    path = str(tmp_path / "result.xlsx")
    returned = mod.init(path)
    assert len(created) == 1 and returned is not created[0]
    assert [(args, kwargs) for args, kwargs, _ in loaded] == [((path,), {})]
    assert returned is loaded[0][2]


# ---------------------------------------------------------------- the batch's own result file

class FixedClock:
    """Stands in for the `datetime` module: now() is always the same moment, as it is for two
    batches started within one second."""

    def __init__(self, moment):
        self.datetime = types.SimpleNamespace(now=lambda: moment)


@pytest.mark.parametrize("links", [True, False], ids=["hard-links", "hard-links-refused"])
def test_a_batch_never_writes_into_a_result_workbook_it_did_not_make(mod, portal, monkeypatch, capsys, tmp_path, links):
    if not links:
        monkeypatch.setattr(mod, "os", os_refusing_links())
    moment = datetime.datetime(2026, 12, 16, 9, 30, 1)
    monkeypatch.setattr(mod, "datetime", FixedClock(moment))
    monkeypatch.chdir(tmp_path)
    write_phones(tmp_path / "phones.xlsx", ["13800000001", "13800000002"])
    taken = tmp_path / "phones20261216 09-30-01.xlsx"
    other = openpyxl.Workbook()
    other.active.append(["another batch's row"])
    other.save(taken)
    before = taken.read_bytes()

    for _ in range(2):
        monkeypatch.setattr(sys, "stdin", io.StringIO(f"phones.xlsx\n{SESSION}\n"))
        assert mod.main() is None
    assert taken.read_bytes() == before
    assert files_under(tmp_path) == ["phones.xlsx", "phones20261216 09-30-01 (2).xlsx",
                                     "phones20261216 09-30-01 (3).xlsx", "phones20261216 09-30-01.xlsx"]
    for name in ("phones20261216 09-30-01 (2).xlsx", "phones20261216 09-30-01 (3).xlsx"):
        assert [row[0] for row in read_rows(tmp_path / name)] == ["手机号", "13800000001", "13800000002"]


def noting(calls, real, *names):
    """`real`'s functions `names`, each noting (its name, the file name it acts on) in `calls`
    first: the last path it is given, for a call given two."""
    def wrap(name):
        def call(*args):
            paths = [arg for arg in args[:2] if isinstance(arg, (str, bytes, os.PathLike))]
            calls.append((name, os.path.basename(os.fsdecode(paths[-1]))))
            return getattr(real, name)(*args)
        return call
    return {name: wrap(name) for name in names}


def test_without_hard_links_the_name_is_claimed_in_one_exclusive_rename(mod, monkeypatch, tmp_path):
    calls, stand_in = [], os_refusing_links()
    monkeypatch.setattr(mod, "os", os_refusing_links(**noting(calls, stand_in, "open", "link", "replace")))
    mod.init(str(tmp_path / "result.xlsx"))
    assert read_rows(tmp_path / "result.xlsx") == [HEADER]
    # the link is asked for and refused; no empty file is made at the name, nothing renamed over it
    on_files = [(name, target) for name, target in calls if name != "open" or "result" in target]
    assert [name for name, _ in on_files] == ["open", "link"]
    assert re.fullmatch(TEMPORARY.format(name=r"result\.xlsx"), on_files[0][1])
    assert files_under(tmp_path) == ["result.xlsx"]


WITHOUT_EXCLUSIVE_RENAME = REFUSE_EXCLUSIVE_RENAME + r"""
import json, os, stat, sys, types
sys.path[:0] = [os.environ["TEST_ROOT"], os.path.join(os.environ["TEST_ROOT"], "tests")]
import openpyxl, vorlek
from support import os_refusing_links
os.umask(0o027)
folder, placeholders = os.environ["TEST_FOLDER"], []

def replace(source, target):
    placeholders.append((stat.S_IMODE(os.stat(target).st_mode), os.stat(target).st_size))
    return os.replace(source, target)
vorlek.os = os_refusing_links(replace=replace)
vorlek.init(os.path.join(folder, "result.xlsx"))
# a workbook another batch made between the look at the name and the claim is opened, not replaced
theirs = openpyxl.Workbook()
theirs.active.append(["their row"])
theirs.save(os.path.join(folder, "theirs.xlsx"))
vorlek.os = os_refusing_links(replace=replace, path=types.SimpleNamespace(exists=lambda path: False))
opened = vorlek.init(os.path.join(folder, "theirs.xlsx"))
print(json.dumps({"placeholders": placeholders,
                  "mode": stat.S_IMODE(os.stat(os.path.join(folder, "result.xlsx")).st_mode),
                  "theirs": [list(row) for row in opened.active.iter_rows(values_only=True)]}))
"""


@pytest.mark.skipif(not EXCLUSIVE_RENAME_REFUSABLE, reason="refuses the exclusive rename on x86_64 Linux only")
def test_with_neither_links_nor_an_exclusive_rename_a_placeholder_claims_the_name(tmp_path):
    child = run_python(WITHOUT_EXCLUSIVE_RENAME, env={"TEST_ROOT": ROOT, "TEST_FOLDER": tmp_path})
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    # an empty file, readable and writable as the umask allows and executable by nobody
    assert report["placeholders"] == [[0o640, 0]]
    assert report["mode"] == 0o640
    assert report["theirs"] == [["their row"]]
    assert read_rows(tmp_path / "result.xlsx") == [HEADER]
    assert files_under(tmp_path) == ["result.xlsx", "theirs.xlsx"]


@pytest.mark.parametrize("fsync_call", [0, 1], ids=["flush-of-the-new-file", "flush-of-the-folder"])
def test_ctrl_c_while_the_result_is_claimed_names_it_only_once_it_exists(mod, monkeypatch, caplog, capsys, tmp_path,
                                                                         fsync_call):
    monkeypatch.chdir(tmp_path)
    write_phones(tmp_path / "phones.xlsx", ["13800000001"])
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"phones.xlsx\n{SESSION}\n"))
    interrupt_os_call(monkeypatch, "fsync", passing=fsync_call)
    with caplog.at_level(logging.DEBUG, logger="vorlek"), pytest.raises(KeyboardInterrupt):
        mod.main()
    claimed = [r.vorlek_result for r in caplog.records if getattr(r, "vorlek_event", None) == "result claimed"]
    removed = [r.vorlek_result for r in caplog.records if getattr(r, "vorlek_event", None) == "result removed"]
    # named once it exists, and only then; removed again, its header alone, since no number was
    # looked up
    assert len(claimed) == fsync_call and removed == claimed
    assert files_under(tmp_path) == ["phones.xlsx"]


# ---------------------------------------------------------------- saving

def qualifying(monkeypatch, mod):
    return Chain(monkeypatch, mod, query_phone=lambda phone, *_: (True, RECORD))


# The archive the cut save leaves behind closes itself whenever it is collected, and must do so
# quietly: never into a closed file, never into another file's descriptor.
@pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")
def test_a_save_cut_half_way_keeps_the_file_whole(mod, monkeypatch, tmp_path, res_path):
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path)
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    saved = open(res_path, "rb").read()

    def half_way(self, ws):
        raise KeyboardInterrupt  # the archive is open and partly written by now
    monkeypatch.setattr(openpyxl.writer.excel.ExcelWriter, "write_worksheet", half_way)

    # written in place, a save cut off this way leaves a file that no longer opens
    control = tmp_path / "control.xlsx"
    control.write_bytes(saved)
    with pytest.raises(KeyboardInterrupt):
        wk.save(str(control))
    with pytest.raises((zipfile.BadZipFile, KeyError)):
        openpyxl.load_workbook(control)
    control.unlink()

    with pytest.raises(KeyboardInterrupt):
        mod.get_res("13800000002", {}, wk, wk.active, res_path)
    assert open(res_path, "rb").read() == saved
    assert read_rows(res_path) == [HEADER, ROW]
    assert files_under(tmp_path) == ["result.xlsx"]
    assert wk.active.max_row == 3  # the row stays in the sheet in memory


FAILED_SAVES = {  # id: (exception the save raises, bytes it wrote to its file first)
    "disk-full-half-way": (OSError(28, "No space left on device"), b"PK\x03\x04 half a workbook"),
    "cannot-write": (PermissionError(13, "Permission denied"), None),
    "interrupt-half-way": (KeyboardInterrupt(), b"PK\x03\x04 half"),
    "stopped-by-a-signal": (SystemExit(143), b"PK\x03\x04"),
}


@pytest.mark.parametrize("error, written", FAILED_SAVES.values(), ids=list(FAILED_SAVES))
def test_a_failed_save_leaves_the_earlier_file_and_nothing_else(mod, monkeypatch, tmp_path, res_path, error,
                                                                written):
    qualifying(monkeypatch, mod)
    mod.init(res_path)
    saved = open(res_path, "rb").read()
    ws = []
    with pytest.raises(type(error)) as caught:
        mod.get_res(PHONE, {}, FakeWorkbook(content=written, error=error), ws, res_path)
    assert caught.value.args == error.args
    assert open(res_path, "rb").read() == saved
    assert files_under(tmp_path) == ["result.xlsx"]
    assert ws == [ROW]


def _custom_text(workbook, text):
    from openpyxl.packaging.custom import StringProperty
    workbook.custom_doc_props.append(StringProperty(name="folder", value=text))


# id: (what the library's own workbook is given before its save, the property it names, the character)
UNCARRIABLE = {
    "vertical tab in a custom text": (lambda wb: _custom_text(wb, "in\x0bbox"), "folder", 0x0B),
    "escape in a custom text": (lambda wb: _custom_text(wb, "\x1b[1m"), "folder", 0x1B),
    "U+FFFE in a custom text": (lambda wb: _custom_text(wb, "a\ufffe"), "folder", 0xFFFE),
    "GBK bytes decoded as surrogates": (lambda wb: _custom_text(wb, os.fsdecode(b"gbk-\xca\xd6")), "folder", 0xDCCA),
    "vertical tab in the title": (lambda wb: setattr(wb.properties, "title", "a\x0bb"), "title", 0x0B),
}


@pytest.mark.parametrize("spoil, name, character", UNCARRIABLE.values(), ids=list(UNCARRIABLE))
def test_a_property_xml_cannot_carry_refuses_the_save_and_keeps_the_earlier_rows(mod, monkeypatch, tmp_path, res_path,
                                                                                 spoil, name, character):
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path)
    saved = open(res_path, "rb").read()
    spoil(wk)
    with pytest.raises(ValueError) as caught:
        mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert str(caught.value) == (f"the document property {name!r} holds the character U+{character:04X}, which XML "
                                 "cannot carry: a workbook saved with it opens in no program, so it is not saved")
    assert open(res_path, "rb").read() == saved
    assert files_under(tmp_path) == ["result.xlsx"]
    # a workbook of the caller's own kind saves what it likes
    class Own(openpyxl.Workbook):
        pass
    wk.__class__ = Own
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert files_under(tmp_path) == ["result.xlsx"]


# Ctrl-C at each step that makes the save lasting: (the call, how many of its calls pass first,
# whether the interrupted one had acted, whether the new file is in place afterwards).
DURABLE_STEPS = {
    "flush-of-the-new-file": ("fsync", 0, False, False),
    "rename-not-made": ("replace", 0, False, False),
    "rename-just-made": ("replace", 0, True, True),
    "flush-of-the-folder": ("fsync", 1, False, True),
}


@pytest.mark.parametrize("name, skip, after, replaced", DURABLE_STEPS.values(), ids=list(DURABLE_STEPS))
def test_ctrl_c_at_each_step_of_the_save_leaves_one_whole_file(mod, monkeypatch, caplog, tmp_path, res_path, name,
                                                               skip, after, replaced):
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path)
    before = read_rows(res_path)
    real = interrupt_os_call(monkeypatch, name, passing=skip, after=after)
    with caplog.at_level(logging.DEBUG, logger="vorlek"), pytest.raises(KeyboardInterrupt):
        mod.get_res(PHONE, {}, wk, wk.active, res_path)
    monkeypatch.setattr(os, name, real)
    assert read_rows(res_path) == (before + [ROW] if replaced else before)
    assert files_under(tmp_path) == ["result.xlsx"]
    # a row in the file is a row the run reports, the interrupt notwithstanding
    assert [r.vorlek_outcome for r in caplog.records if hasattr(r, "vorlek_outcome")] == (["row"] if replaced else [])


GOOD_SAVES = {  # id: (file there before, rows in the file afterwards)
    "over-an-earlier-file": (True, [HEADER, ROW]),
    "path-not-there-yet": (False, [ROW]),
}


@pytest.mark.parametrize("existed, rows", GOOD_SAVES.values(), ids=list(GOOD_SAVES))
def test_a_good_save_leaves_only_the_result(mod, monkeypatch, tmp_path, res_path, existed, rows):
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path) if existed else openpyxl.Workbook()
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert read_rows(res_path) == rows
    assert files_under(tmp_path) == ["result.xlsx"]


@pytest.mark.parametrize("kind", PATH_KINDS.values(), ids=list(PATH_KINDS))
def test_the_save_writes_a_temporary_file_of_the_same_kind_beside_the_result(mod, monkeypatch, tmp_path, kind):
    qualifying(monkeypatch, mod)
    res_path = kind(str(tmp_path / "result.xlsx"))
    wk = FakeWorkbook(content=b"PK\x03\x04 a whole workbook")
    mod.get_res(PHONE, {}, wk, [], res_path)
    (saved,) = wk.saved
    assert type(saved) is (bytes if kind is os.fsencode else str)
    assert os.path.dirname(os.fsdecode(saved)) == str(tmp_path)
    assert re.fullmatch(TEMPORARY.format(name=r"result\.xlsx"), os.path.basename(os.fsdecode(saved)))
    assert (tmp_path / "result.xlsx").read_bytes() == b"PK\x03\x04 a whole workbook"
    assert files_under(tmp_path) == ["result.xlsx"]


# Result names near the 255 bytes a file name may have: the temporary file's name must fit too.
LONG_NAMES = {"ascii": "r" * 245 + ".xlsx", "chinese": "号" * 81 + ".xlsx", "mixed": "号a" * 61 + ".xlsx"}


@pytest.mark.parametrize("name", LONG_NAMES.values(), ids=list(LONG_NAMES))
def test_a_result_with_a_long_name_is_saved(mod, monkeypatch, tmp_path, name):
    assert len(os.fsencode(name)) <= 255
    qualifying(monkeypatch, mod)
    res_path = str(tmp_path / name)
    wk = mod.init(res_path)
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert read_rows(res_path) == [HEADER, ROW]
    assert files_under(tmp_path) == [name]


NOTHING_WRITTEN = {"no-file": None, "empty-file": b""}


@pytest.mark.parametrize("content", NOTHING_WRITTEN.values(), ids=list(NOTHING_WRITTEN))
def test_a_save_that_writes_nothing_replaces_nothing(mod, monkeypatch, tmp_path, res_path, content):
    qualifying(monkeypatch, mod)
    mod.init(res_path)
    saved = open(res_path, "rb").read()
    mod.get_res(PHONE, {}, FakeWorkbook(content=content), [], res_path)
    assert open(res_path, "rb").read() == saved
    assert files_under(tmp_path) == ["result.xlsx"]


SAVE_TARGETS = {  # id: what a caller with a workbook of its own hands over as res_path
    "not-a-path": object(),
    "none": None,
    "file-object": io.BytesIO(),
}


@pytest.mark.parametrize("target", SAVE_TARGETS.values(), ids=list(SAVE_TARGETS))
def test_save_gets_a_target_that_is_no_path_as_it_is(mod, monkeypatch, target):
    qualifying(monkeypatch, mod)
    wk, ws = FakeWorkbook(), []
    assert mod.get_res(PHONE, {}, wk, ws, target) is None
    assert wk.saved == [target] and wk.saved[0] is target
    assert ws == [ROW]


def test_a_file_left_by_a_killed_save_is_not_taken_for_the_next_ones(mod, monkeypatch, tmp_path, res_path):
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path)
    stray = tmp_path / ".result.xlsx.0123456789abcdef.tmp"
    stray.write_bytes(b"PK\x03\x04 cut off")
    for _ in range(3):
        mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert read_rows(res_path) == [HEADER, ROW, ROW, ROW]
    assert stray.read_bytes() == b"PK\x03\x04 cut off"
    assert files_under(tmp_path) == [stray.name, "result.xlsx"]


def test_the_save_does_not_use_the_os_bound_in_the_namespace(mod, monkeypatch, tmp_path, res_path):
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path)
    # a stand-in `os` that only answers what `init` asks of it
    monkeypatch.setattr(mod, "os", os_with(True))
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert read_rows(res_path) == [HEADER, ROW]


def test_the_file_is_on_disk_before_it_takes_the_results_name(mod, monkeypatch, tmp_path, res_path):
    """The data reaches the disk before the rename, and the rename before the save returns: a
    power cut at any moment leaves one whole workbook at the name."""
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path)
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        events.append(("fsync", "folder" if os.path.isdir(os.readlink(f"/proc/self/fd/{fd}")) else "file"))
        return real_fsync(fd)

    def replace(source, target):
        events.append(("replace", os.path.basename(target)))
        return real_replace(source, target)
    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert events == [("fsync", "file"), ("replace", "result.xlsx"), ("fsync", "folder")]


def test_a_rename_that_fails_leaves_no_temporary_file(mod, monkeypatch, tmp_path, res_path):
    qualifying(monkeypatch, mod)
    wk = mod.init(res_path)
    os.remove(res_path)
    os.mkdir(res_path)  # something else now stands where the file was
    with pytest.raises(OSError):
        mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert files_under(tmp_path) == []
    assert os.path.isdir(res_path)


# ---------------------------------------------------------------- texts of a row in the sheet

def _set(path, value):
    def change(subscribers):
        target = subscribers["13800000001"]
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


def _phone_as(phone):
    def change(subscribers):
        subscribers[phone] = subscribers.pop("13800000001")
    return change


# Texts the workbook library would otherwise store as formulas or as error cells.
FORMULA_CASES = {  # id: (change to the portal's data, phone, column, formula- or error-like text)
    "subscriber-name": (_set(("record", "CUST_NAME"), '=HYPERLINK("http://x")'), PHONE, 4,
                        '=HYPERLINK("http://x")'),
    "plan": (_set(("record", "PROD_PRC_NAME"), "=1+1"), PHONE, 5, "=1+1"),
    "case-name": (_set(("cases", 0, "mkname"), "=膨胀无忧版&A1"), PHONE, 2, "=膨胀无忧版&A1"),
    "means-name": (_set(("means", "MK202403150001", 0, "means_name"), "=当月生效"), PHONE, 3, "=当月生效"),
    "grid": (_set(("details", "grid_code"), "=SUM(A1:A2)"), PHONE, 12, "=SUM(A1:A2)"),
    "phone-text": (_phone_as("=1+1"), "=1+1", 1, "=1+1"),
    "not-available": (_set(("record", "CUST_NAME"), "#N/A"), PHONE, 4, "#N/A"),
    "bad-reference": (_set(("record", "PROD_PRC_NAME"), "#REF!"), PHONE, 5, "#REF!"),
    "wrong-value": (_set(("details", "grid_code"), "#VALUE!"), PHONE, 12, "#VALUE!"),
    "division-by-zero": (_set(("details", "city_code"), "#DIV/0!"), PHONE, 10, "#DIV/0!"),
    "bad-name": (_set(("details", "area_code"), "#NAME?"), PHONE, 11, "#NAME?"),
    "bad-number-as-the-phone": (_phone_as("#NUM!"), "#NUM!", 1, "#NUM!"),
    "empty-range": (_set(("details", "three_avg_total_fee"), "#NULL!"), PHONE, 9, "#NULL!"),
}


@pytest.mark.parametrize("change, phone, column, text", FORMULA_CASES.values(), ids=list(FORMULA_CASES))
def test_formula_or_error_like_portal_text_is_stored_as_text(mod, monkeypatch, res_path, change, phone, column,
                                                             text):
    with StandinPortal(data=sample_data(change)) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        wk = mod.init(res_path)
        mod.get_res(phone, {"JSESSIONID": SESSION}, wk, wk.active, res_path)
    expected = list(ROW)
    expected[0], expected[column - 1] = phone, text
    assert read_rows(res_path) == [HEADER, expected]
    cell = openpyxl.load_workbook(res_path).active.cell(row=2, column=column)
    assert (cell.value, cell.data_type) == (text, "s")


# A workbook's XML can hold no control character but tab, line feed and carriage return, no
# surrogate and neither U+FFFE nor U+FFFF.
UNSTORABLE_CASES = {  # id: (change to the portal's data, column, text sent, text stored)
    "vertical-tab-in-a-name": (_set(("record", "CUST_NAME"), "张\x0b明"), 4, "张\x0b明", "张明"),
    "nul-and-escape-in-a-plan": (_set(("record", "PROD_PRC_NAME"), "\x00套餐\x1b128"), 5, None, "套餐128"),
    "lone-surrogate-in-a-grid": (_set(("details", "grid_code"), "网格\ud800"), 12, None, "网格"),
    "non-characters-in-a-county": (_set(("details", "city_code"), "\ufffe城关\uffff区"), 10, None, "城关区"),
    "only-unstorable": (_set(("details", "area_code"), "\x01\x02"), 11, None, ""),
    "tab-and-line-feed-kept": (_set(("record", "CUST_NAME"), "张\t明\n"), 4, None, "张\t明\n"),
    "formula-after-a-control-character": (_set(("record", "CUST_NAME"), "\x07=1+1"), 4, None, "=1+1"),
}


@pytest.mark.parametrize("change, column, sent, stored", UNSTORABLE_CASES.values(), ids=list(UNSTORABLE_CASES))
def test_characters_a_workbook_cannot_store_are_left_out(mod, monkeypatch, res_path, change, column, sent, stored):
    """One odd text costs its odd characters, not the batch: the row is written and the numbers
    behind it go on."""
    with StandinPortal(data=sample_data(change)) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        wk = mod.init(res_path)
        for phone in (PHONE, "13800000002"):
            mod.get_res(phone, {"JSESSIONID": SESSION}, wk, wk.active, res_path)
    rows = read_rows(res_path)
    assert [row[0] for row in rows] == ["手机号", PHONE, "13800000002"]
    assert rows[1][column - 1] in (stored, None if stored == "" else stored)
    assert rows[1][:column - 1] + rows[1][column:] == ROW[:column - 1] + ROW[column:]


def test_a_plain_list_as_the_sheet_takes_the_row_as_it_is(mod, monkeypatch, res_path):
    Chain(monkeypatch, mod, query_phone=(True, dict(RECORD, CUST_NAME="张\x0b明")))
    ws = []
    mod.get_res(PHONE, {}, FakeWorkbook(), ws, res_path)
    assert ws[0][3] == "张\x0b明"


# ---------------------------------------------------------------- the save's own file

def drawing(monkeypatch, planted=()):
    """`os.urandom` as the module's saves call it: first the bytes in `planted` (names a test has
    planted files at), then the system's; every draw is noted."""
    real, queue, drawn = os.urandom, list(planted), []

    def urandom(count):
        drawn.append(queue.pop(0) if queue else real(count))
        return drawn[-1]
    monkeypatch.setattr(os, "urandom", urandom)
    return drawn


def test_every_temporary_name_is_drawn_afresh_from_the_systems_random_source(mod, monkeypatch, tmp_path):
    qualifying(monkeypatch, mod)
    drawn = drawing(monkeypatch)
    wk = FakeWorkbook(content=b"PK\x03\x04 a whole workbook")
    for _ in range(3):
        mod.get_res(PHONE, {}, wk, [], str(tmp_path / "result.xlsx"))
    assert [len(bytes_) for bytes_ in drawn] == [8, 8, 8]
    assert [os.path.basename(name) for name in wk.saved] == [f".result.xlsx.{b.hex()}.tmp" for b in drawn]


PLANTED = "\x5a" * 8  # the bytes of a name someone planted something at: the test draws them first


def _symlink_to_victim(path, victim):
    os.symlink(victim, path)


def _dangling_symlink(path, victim):
    os.symlink(victim.parent / "nowhere.xlsx", path)


def _empty_file(path, victim):
    path.write_bytes(b"")


def _folder(path, victim):
    path.mkdir()


PLANTINGS = {"symlink-to-a-file-outside": _symlink_to_victim, "dangling-symlink": _dangling_symlink,
             "empty-file": _empty_file, "folder": _folder}


@pytest.mark.parametrize("plant", PLANTINGS.values(), ids=list(PLANTINGS))
def test_nothing_planted_at_a_temporary_name_is_written_through_or_put_in_place(mod, monkeypatch, tmp_path, plant):
    """Whatever stands at the name a save would use is left as it is: the save takes another."""
    qualifying(monkeypatch, mod)
    folder = tmp_path / "shared"
    folder.mkdir()
    victim = tmp_path / "outside.xlsx"
    victim.write_bytes(b"the agent's other file")
    res_path = str(folder / "result.xlsx")
    for name, steps in (("result.xlsx", lambda: mod.init(res_path)),
                        ("result.xlsx", lambda: mod.get_res(PHONE, {}, wk, wk.active, res_path))):
        planted = folder / f".{name}.{PLANTED.encode().hex()}.tmp"
        plant(planted, victim)
        drawing(monkeypatch, [PLANTED.encode()])
        wk = steps() or wk
        assert victim.read_bytes() == b"the agent's other file"
        assert os.path.lexists(planted)
        shutil.rmtree(planted) if planted.is_dir() and not planted.is_symlink() else planted.unlink()
    assert not os.path.islink(res_path) and read_rows(res_path) == [HEADER, ROW]
    assert files_under(folder) == ["result.xlsx"]


def with_a_second_sheet():
    """A workbook of the library's that the native writer leaves to the library's own save."""
    workbook = openpyxl.Workbook()
    workbook.create_sheet("second")
    return workbook


WRITERS = {"native-writer": openpyxl.Workbook, "library's-save": with_a_second_sheet}


# id: (whether a link to another file is put at the temporary name once the file is taken away,
# the error of the save)
TAKEN_AWAY = {
    "replaced": (True, "another file took the place of the one written for {!r} before it was put in place"),
    "removed": (False, "the file written for {!r} was taken away before it was put in place"),
}


@pytest.mark.parametrize("linked, error", TAKEN_AWAY.values(), ids=list(TAKEN_AWAY))
@pytest.mark.parametrize("make", WRITERS.values(), ids=list(WRITERS))
def test_a_file_put_at_the_temporary_name_during_the_save_is_never_put_in_place(mod, monkeypatch, tmp_path, make,
                                                                                linked, error):
    """The library's own workbook is written into the file the save created, not through its
    name; a file that took the name meanwhile, or none, is refused before the rename."""
    qualifying(monkeypatch, mod)
    res_path = str(tmp_path / "result.xlsx")
    mod.init(res_path)
    saved = open(res_path, "rb").read()
    victim = tmp_path.parent / f"{tmp_path.name}-outside.xlsx"
    victim.write_bytes(b"the agent's other file")
    moved = tmp_path.parent / f"{tmp_path.name}-moved.xlsx"
    real_fstat = os.fstat

    def fstat(fd):  # asked first just after the file is made, before the workbook is written
        if not moved.exists():
            (ours,) = [name for name in os.listdir(tmp_path) if name.endswith(".tmp")]
            os.rename(tmp_path / ours, moved)
            if linked:
                os.symlink(victim, tmp_path / ours)
        return real_fstat(fd)
    monkeypatch.setattr(os, "fstat", fstat)
    wk = make()
    with pytest.raises(OSError) as raised:
        mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert str(raised.value) == error.format(res_path)
    assert victim.read_bytes() == b"the agent's other file"
    assert open(res_path, "rb").read() == saved and not os.path.islink(res_path)
    assert sheet_rows(openpyxl.load_workbook(moved)) == [ROW]  # written into its own file, wherever that went


class OwnSave(openpyxl.Workbook):
    """A workbook class of a caller's own, whose `save` is not the library's."""

    def save(self, filename):
        self.given = filename
        super().save(filename)


SAVERS = {  # id: (workbook, how the library's writer is handed the save's file: none when it is not used)
    "the-library's-workbook-written-natively": (openpyxl.Workbook, []),
    "the-library's-workbook-the-native-writer-leaves": (with_a_second_sheet, ["open file"]),
    "a-subclass-keeping-the-library's-save": (type("Kept", (openpyxl.Workbook,), {}), ["open file"]),
    "a-subclass-with-a-save-of-its-own": (OwnSave, ["path"]),
}


@pytest.mark.parametrize("make, handed", SAVERS.values(), ids=list(SAVERS))
def test_only_the_librarys_own_save_is_handed_the_open_file(mod, monkeypatch, tmp_path, make, handed):
    qualifying(monkeypatch, mod)
    given = []
    real_init = zipfile.ZipFile.__init__

    def zip_file(archive, target, *args, **kwargs):
        # the archives of the save's file: by its name, or an open file; not one in memory. Watched
        # in zipfile itself: a name rebound in the library's own modules sends every save to the
        # library's save.
        if isinstance(target, (str, bytes, os.PathLike)):
            if re.fullmatch(TEMPORARY.format(name=r"result\.xlsx"), os.path.basename(os.fsdecode(target))):
                given.append("path")
        elif not isinstance(target, io.BytesIO):
            given.append("open file")
        real_init(archive, target, *args, **kwargs)
    monkeypatch.setattr(zipfile.ZipFile, "__init__", zip_file)
    wk = make()
    res_path = str(tmp_path / "result.xlsx")
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert given == handed
    assert read_rows(res_path) == [ROW]
    assert files_under(tmp_path) == ["result.xlsx"]


# ---------------------------------------------------------------- what an error names

def plain_save_error(path):
    with pytest.raises(OSError) as plain:
        openpyxl.Workbook().save(path)
    return plain.value


ERROR_PATHS = {  # id: (the call, given the result path under a folder that does not exist)
    "init": lambda mod, path: mod.init(path),
    "save": lambda mod, path: mod.get_res(PHONE, {}, openpyxl.Workbook(), [], path),
}


@pytest.mark.parametrize("kind", [str, pathlib.Path], ids=["text", "path-object"])
@pytest.mark.parametrize("call", ERROR_PATHS.values(), ids=list(ERROR_PATHS))
def test_an_error_names_the_path_given_as_a_plain_save_does(mod, monkeypatch, tmp_path, call, kind):
    qualifying(monkeypatch, mod)
    path = tmp_path / "missing" / "result.xlsx"
    expected = plain_save_error(kind(path))
    with pytest.raises(OSError) as raised:
        call(mod, kind(path))
    assert (type(raised.value), str(raised.value)) == (type(expected), str(expected))
    assert files_under(tmp_path) == []


# ---------------------------------------------------------------- threads saving one result

def test_threads_saving_one_workbook_never_put_an_older_sheet_over_a_newer_one(mod, monkeypatch, tmp_path):
    qualifying(monkeypatch, mod)
    res_path = str(tmp_path / "result.xlsx")
    wk = mod.init(res_path)
    missing, failures = [], []

    def numbers(first):
        try:
            for phone in map(str, range(first, first + 10)):
                mod.get_res(phone, {}, wk, wk.active, res_path)
                # once a call has returned, its row is in the file for good
                if phone not in [row[0] for row in read_rows(res_path)]:
                    missing.append(phone)
        except BaseException as error:
            failures.append(error)
    threads = [threading.Thread(target=numbers, args=(first,)) for first in (100, 200, 300, 400)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert (failures, missing) == ([], [])
    phones = [row[0] for row in read_rows(res_path)[1:]]
    assert sorted(phones) == sorted(str(first + n) for first in (100, 200, 300, 400) for n in range(10))
    assert files_under(tmp_path) == ["result.xlsx"]


class HeldSave(FakeWorkbook):
    """A save that runs Python code until the test lets it end: it can make progress only while
    the other threads let the interpreter go."""

    def __init__(self):
        super().__init__(content=b"PK\x03\x04 the first thread's workbook")
        self.entered, self.release, self.steps = threading.Event(), threading.Event(), 0

    def save(self, path):
        self.entered.set()
        while not self.release.is_set():
            self.steps += 1
        super().save(path)


@contextlib.contextmanager
def turn_held_by_another_thread(mod, res_path):
    held = HeldSave()
    holder = threading.Thread(target=mod.get_res, args=(PHONE, {}, held, [], res_path))
    holder.start()
    try:
        assert held.entered.wait(30)
        yield held
    finally:
        held.release.set()
        holder.join(30)


def test_a_thread_waits_its_turn_letting_the_others_run(mod, monkeypatch, tmp_path):
    qualifying(monkeypatch, mod)
    res_path = str(tmp_path / "result.xlsx")
    ws = []
    with turn_held_by_another_thread(mod, res_path) as held:
        threading.Timer(0.3, held.release.set).start()
        steps = held.steps
        mod.get_res("13800000002", {}, FakeWorkbook(content=b"PK\x03\x04 the second thread's workbook"), ws,
                    res_path)
        assert held.steps > steps  # the holder ran while this thread waited
    assert ws == [["13800000002", *ROW[1:]]]
    assert open(res_path, "rb").read() == b"PK\x03\x04 the second thread's workbook"


def test_a_thread_waiting_its_turn_can_be_interrupted(mod, monkeypatch, tmp_path):
    qualifying(monkeypatch, mod)
    res_path = str(tmp_path / "result.xlsx")
    ws = []

    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        with turn_held_by_another_thread(mod, res_path):
            signal.setitimer(signal.ITIMER_REAL, 0.3)
            with pytest.raises(Interrupted):
                mod.get_res("13800000002", {}, FakeWorkbook(content=b"PK\x03\x04 never saved"), ws, res_path)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ws == []  # the row waits with its save
    assert open(res_path, "rb").read() == b"PK\x03\x04 the first thread's workbook"
