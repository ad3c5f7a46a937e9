"""The input spreadsheet read cell by cell: an .xlsx gives the numbers the spreadsheet library's own
read gives (the two are run side by side on the same files, the module's pandas and a stand-in
that only forwards `read_excel`), in memory that grows with the first column, whatever extent the
sheet claims."""
import contextlib
import io
import json
import os
import shutil
import sys
import time
import types
import warnings
import zipfile
from pathlib import Path

import pandas
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import (SANITIZED, SESSION, XLSX_DECLARATION, XLSX_MAIN, XLSX_STYLES, pipe_opened_late, run_python,
                     write_phones, write_xlsx, xlsx_workbook)

DATA = Path(__file__).resolve().parent / "data"
# `pd` as a caller may bind it: only what the batch calls, forwarded to pandas, which reads the
# file its own way.
FORWARDING = types.SimpleNamespace(read_excel=pandas.read_excel, isna=pandas.isna)


def numbers_read(mod, folder, path, pd):
    """The numbers a batch hands to `get_res`, reading `path` with `pd` bound; or the kind of error
    that ends it."""
    seen = []
    folder.mkdir()
    with pytest.MonkeyPatch.context() as patch, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the libraries' own warnings about odd files
        patch.chdir(folder)
        patch.setattr(sys, "stdin", io.StringIO(f"{path}\n{SESSION}\n"))
        patch.setattr(sys, "stdout", io.StringIO())
        patch.setattr(mod, "pd", pd)
        patch.setattr(mod, "get_res", lambda phone, *args: seen.append(phone))
        try:
            mod.main()
        except Exception as error:
            return type(error).__name__
    return seen


def both_ways(mod, tmp_path, path):
    """The numbers read cell by cell, and by the spreadsheet library's own read."""
    return (numbers_read(mod, tmp_path / "cell-by-cell", path, pandas),
            numbers_read(mod, tmp_path / "library", path, FORWARDING))


def row(number, *cells, attributes=""):
    return f'<row r="{number}"{attributes}>{"".join(cells)}</row>'


def si(text):
    return f"<si><t>{text}</t></si>"


# Sheets as writers other than the workbook library may write them, and what their first column
# gives: (rows, shared texts or None, parts replaced, numbers read).
SHEETS = {
    "rows-and-cells-without-references": (
        "<row><c><v>13800000001</v></c><c><v>9</v></c></row><row><c t=\"inlineStr\"><is><t>13800000002</t></is>"
        "</c></row>", None, {}, ["13800000001", "13800000002"]),
    "a-row-numbered-below-one-read-before-is-passed-over": (
        row(2, '<c r="A2"><v>2</v></c>') + row(1, '<c r="A1"><v>1</v></c>') + row(2, '<c r="A2"><v>3</v></c>')
        + row(5, '<c r="A5"><v>5</v></c>'), None, {}, ["2", "5"]),
    "the-last-first-column-cell-of-a-row-counts": (
        row(1, '<c r="A1"><v>1</v></c><c r="B1"><v>9</v></c><c r="A1"><v>2</v></c>')
        + row(2, '<c r="A2"><v>3</v></c><c r="A2"/>'), None, {}, ["2"]),
    "a-reference-naming-another-row": (row(1, '<c r="A7"><v>1</v></c>') + row(2, '<c r="a9"><v>2</v></c>'),
                                       None, {}, ["1", "2"]),
    "a-cell-after-another-column-counts-on-from-it": (
        row(1, '<c r="B1"><v>9</v></c><c><v>8</v></c>') + row(2, '<c><v>1</v></c>'), None, {}, ["1"]),
    "rows-past-the-declared-dimension": (
        "", None,
        {"xl/worksheets/sheet1.xml": XLSX_DECLARATION + f'<worksheet xmlns="{XLSX_MAIN}"><dimension ref="A1"/>'
                                     '<sheetData><row r="1"><c r="A1"><v>1</v></c></row><row r="4"><c r="A4">'
                                     "<v>4</v></c></row></sheetData></worksheet>"},
        ["1", "4"]),
    "a-namespace-prefix": (
        "", "",
        {"xl/worksheets/sheet1.xml": XLSX_DECLARATION + f'<x:worksheet xmlns:x="{XLSX_MAIN}"><x:sheetData>'
                                     '<x:row r="1"><x:c r="A1" t="s"><x:v>0</x:v></x:c></x:row></x:sheetData>'
                                     "</x:worksheet>",
         "xl/sharedStrings.xml": XLSX_DECLARATION + f'<x:sst xmlns:x="{XLSX_MAIN}"><x:si><x:t>13800000001</x:t>'
                                 "</x:si></x:sst>"},
        ["13800000001"]),
    "another-namespace-holds-no-cells": (
        "", None,
        {"xl/worksheets/sheet1.xml": XLSX_DECLARATION + '<worksheet xmlns="http://purl.oclc.org/ooxml/spreadsheetml/'
                                     'main"><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>'
                                     "</worksheet>"},
        []),
    "texts-in-runs-with-phonetic-runs-and-escapes": (
        row(1, '<c r="A1" t="s"><v>0</v></c>') + row(2, '<c r="A2" t="s"><v>1</v></c>')
        + row(3, '<c r="A3" t="inlineStr"><is><r><t>13</t></r><t>80</t><rPh sb="0" eb="1"><t>x</t></rPh>'
                 "<r><rPr><b/></rPr><t>0000003</t></r></is></c>"),
        "<si><r><t>1380000</t></r><r><rPr><b/></rPr><t>0001</t></r><rPh sb=\"0\" eb=\"1\"><t>ピン</t></rPh></si>"
        "<si><t>a_x005F_x000D_b</t></si>", {}, ["13800000001", "a_x000D_b", "80130000003"]),
    "references-cdata-comments-and-line-ends": (
        row(1, '<c r="A1" t="inlineStr"><is><t>&#49;38&#x30;000<!-- a comment -->0001</t></is></c>')
        + row(2, '<c r="A2" t="str"><v><![CDATA[<&>]]>&amp;&lt;</v></c>')
        + row(3, '<c r="A3" t="inlineStr"><is><t>a\r\nb\rc&#13;d</t></is></c>'), None, {},
        ["13800000001", "<&>&<", "a\nb\nc\rd"]),
    "types-of-cells": (
        row(1, '<c r="A1" t="b"><v>1</v></c>') + row(2, '<c r="A2" t="b"><v>0</v></c>')
        + row(3, '<c r="A3" t="e"><v>#N/A</v></c>') + row(4, '<c r="A4" t="str"><v>13800000004</v></c>')
        + row(5, '<c r="A5" t="unknown"><v>as written</v></c>') + row(6, '<c r="A6" t="n"><v></v></c>')
        + row(7, '<c r="A7" t="s"/>') + row(8, '<c r="A8" t="inlineStr"><v>ignored</v></c>')
        + row(9, '<c r="A9" t="d"><v>2024-03-01T10:30:00</v></c>') + row(10, '<c r="A10" t="e"/>'),
        None, {}, ["True", "False", "13800000004", "as written", "2024-03-01 10:30:00"]),
    "numbers-as-written": (
        row(1, '<c r="A1"><v>1.5E10</v></c>') + row(2, '<c r="A2"><v>007</v></c>') + row(3, '<c r="A3"><v>-0</v>'
                                                                                         "</c>")
        + row(4, '<c r="A4"><v>1e-3</v></c>') + row(5, '<c r="A5"><v> 12 </v></c>')
        + row(6, '<c r="A6"><v>13800000006.0</v></c>'), None, {},
        ["15000000000", "7", "0", "0.001", "12", "13800000006"]),
    "dates-times-and-durations-by-style": (
        row(1, '<c r="A1" s="2"><v>45296</v></c>') + row(2, '<c r="A2" s="3"><v>45296.5</v></c>')
        + row(3, '<c r="A3" s="4"><v>0.25</v></c>') + row(4, '<c r="A4" s="5"><v>1.5</v></c>')
        + row(5, '<c r="A5" s="6"><v>45296.75</v></c>') + row(6, '<c r="A6" s="1"><v>45296</v></c>')
        + row(7, '<c r="A7" s="2"><v>99999999</v></c>') + row(8, '<c r="A8" s=""><v>45296</v></c>'),
        None, {}, ["2024-01-05 00:00:00", "2024-01-05 12:00:00", "06:00:00", "1 day, 12:00:00",
                   "2024-01-05 18:00:00", "45296", "45296"]),
    "the-1904-calendar": (
        row(1, '<c r="A1" s="2"><v>1</v></c>') + row(2, '<c r="A2" s="2"><v>45296</v></c>'), None,
        {"xl/workbook.xml": xlsx_workbook(properties='<workbookPr date1904="1"/>')},
        ["1904-01-02 00:00:00", "2028-01-06 00:00:00"]),
    "a-negative-shared-index-counts-from-the-end": (
        row(1, '<c r="A1" t="s"><v>-1</v></c>') + row(2, '<c r="A2" t="s"><v>0</v></c>'),
        si("13800000001") + si("13800000002"), {}, ["13800000002", "13800000001"]),
    "a-row-number-written-as-a-float": (
        row("2.0", '<c r="A2"><v>2</v></c>') + row(1, '<c r="A1"><v>1</v></c>'), None, {}, ["2"]),
    "a-sheet-missing-from-the-archive-first": (
        row(1, '<c r="A1"><v>13800000001</v></c>'), None,
        {"xl/workbook.xml": xlsx_workbook('<sheet name="丢失" sheetId="2" r:id="rId9"/>'
                                          '<sheet name="号码" sheetId="1" r:id="rId1"/>'),
         "xl/_rels/workbook.xml.rels": XLSX_DECLARATION + (
             '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
             '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
             'worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId9" Type="http://schemas.'
             'openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/missing.xml"/>'
             '<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
             'styles" Target="styles.xml"/></Relationships>')},
        ["13800000001"]),
    "a-reference-with-dollars": (row(1, '<c r="$A$1"><v>1</v></c>'), None, {}, "ValueError"),
    "no-styles-at-all": (row(1, '<c r="A1" s="2"><v>45296</v></c>'), None, {"xl/styles.xml": None}, ["45296"]),
    # what neither reads: the same kind of error either way
    "a-shared-index-past-the-table": (row(1, '<c r="A1" t="s"><v>2</v></c>'), si("1"), {}, "IndexError"),
    "a-reference-that-names-no-cell": (row(1, '<c r="1A"><v>1</v></c>'), None, {}, "ValueError"),
    "no-worksheet": ("", None, {"xl/workbook.xml": xlsx_workbook("")}, "ValueError"),
    "a-boolean-that-is-no-number": (row(1, '<c r="A1" t="b"><v>yes</v></c>'), None, {}, "ValueError"),
}


@pytest.mark.parametrize("rows, strings, parts, expected", SHEETS.values(), ids=list(SHEETS))
def test_an_xlsx_is_read_as_the_spreadsheet_library_reads_it(mod, tmp_path, rows, strings, parts, expected):
    path = write_xlsx(tmp_path / "phones.xlsx", rows, strings, parts)
    assert both_ways(mod, tmp_path, path) == (expected, expected)


# One cell of every kind an agent's list may hold, as LibreOffice writes them (tools/office_input.py).
OFFICE_NUMBERS = [
    "13800000001", "013800000002", "13800000003", "7.5", "7", "0.5", "12.34", "2024-01-05 00:00:00", "12:30:00",
    "2024-01-05 08:00:00", "True", "False", "13800000014", "13800000015", "手机号", "a\nb", "13800000021",
    "13800000022", "-5", "1 day, 12:00:00", "13800000025", "1900-01-15 00:00:00", "<&>", "13800000028", "0", "0",
    "123456789012346000", "0.3", "NA", "13800000034", "True"]


def test_an_xlsx_written_by_an_office_suite_is_read_as_the_library_reads_it(mod, tmp_path):
    path = tmp_path / "office_input.xlsx"  # the result is made beside the input
    shutil.copyfile(DATA / "office_input.xlsx", path)
    assert both_ways(mod, tmp_path, path) == (OFFICE_NUMBERS, OFFICE_NUMBERS)


def test_an_xlsx_written_by_the_workbook_library_is_read_as_the_library_reads_it(mod, tmp_path):
    import datetime
    cells = [13800000001, "013800000002", 7.5, 7.0, True, datetime.datetime(2024, 1, 5, 8, 30),
             datetime.date(2024, 1, 6), datetime.time(9, 15), datetime.timedelta(days=2, hours=3), "#N/A", None,
             "=1+1", "  13800000003  ", "号码"]
    path = write_phones(tmp_path / "phones.xlsx", cells)
    cell_by_cell, library = both_ways(mod, tmp_path, path)
    assert cell_by_cell == library
    assert cell_by_cell[:5] == ["13800000001", "013800000002", "7.5", "7", "True"]


# A `pd` of the caller's reads the input its own way, which may take what is no workbook, or no
# file at all: it gets the path as it is typed, of a text file, of a pipe, of nothing, and the
# batch goes on. The pandas the load imported refuses each before the cookie is asked for.
LIST = "13800000001,a\n013800000002,b\n"


def callers_own_reading(path, **options):
    if not os.path.exists(path):
        return pandas.DataFrame({0: ["13800000001", "013800000002"]})  # a list the caller keeps elsewhere
    with open(path, encoding="utf-8") as file:  # a pipe is read through, as a reader of CSV would
        return pandas.read_csv(io.StringIO(file.read()), header=None, dtype=object, keep_default_na=False)


CALLERS_OWN = types.SimpleNamespace(read_excel=callers_own_reading, isna=pandas.isna)


@pytest.mark.parametrize("kind, refused", [("file", "ValueError"), ("pipe", "ValueError"),
                                           ("nothing", "FileNotFoundError")])
def test_only_the_loaded_pandas_has_the_input_checked_as_it_is_typed(mod, tmp_path, kind, refused):
    import threading
    path = tmp_path / "phones.csv"
    if kind == "file":
        path.write_text(LIST, encoding="utf-8")
    elif kind == "pipe":
        os.mkfifo(path)
        # waits for its reader; the pandas the load imported never opens it, the caller's does once
        threading.Thread(target=path.write_text, args=(LIST,), daemon=True).start()
    assert numbers_read(mod, tmp_path / "caller's", path, CALLERS_OWN) == ["13800000001", "013800000002"]
    made = set(os.listdir(tmp_path))  # the result beside the input
    assert numbers_read(mod, tmp_path / "loaded", path, pandas) == refused
    assert set(os.listdir(tmp_path)) == made | {"loaded"}


# An input that changes while a `pd` of the caller's reads it is refused by its name, whatever it
# became: the record would name another file than the one the list came from.
@pytest.mark.parametrize("becomes", ["other content", "a pipe"])
def test_an_input_changed_while_it_is_read_is_refused_by_its_name(mod, tmp_path, monkeypatch, becomes):
    path = write_phones(tmp_path / "phones.xlsx", ["13800000001"])

    def read_excel(source, **options):
        frame = pandas.read_excel(source, **options)
        os.remove(source)
        if becomes == "a pipe":
            os.mkfifo(source)
        else:
            write_phones(source, ["13900000000"])
        return frame

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"phones.xlsx\n{SESSION}\n"))
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    monkeypatch.setattr(mod, "pd", types.SimpleNamespace(read_excel=read_excel, isna=pandas.isna))
    with pytest.raises(ValueError) as raised:
        mod.main()
    assert str(raised.value) == f"the input {str(path)!r} changed while it was read"
    assert os.listdir(tmp_path) == ["phones.xlsx"]


class Console(io.StringIO):
    """Standard input whose every line read first runs `on_read`, given the count of lines read."""

    def __init__(self, text, on_read):
        super().__init__(text)
        self.on_read, self.count = on_read, 0

    def readline(self, *args):
        self.on_read(self.count)
        self.count += 1
        return super().readline(*args)


# What another program puts at the input's name while the cookie prompt waits is looked at before
# it is read, as the path was: a pipe is not waited on, a text file is told as one.
@pytest.mark.parametrize("becomes, message", [
    ("a pipe", "the input 'phones.xlsx' is not a regular file"),
    ("a text file", "the input 'phones.xlsx' is a text file, not a workbook")])
def test_an_input_replaced_while_the_cookie_is_asked_for_is_looked_at_again(mod, tmp_path, monkeypatch, becomes,
                                                                           message):
    path = write_phones(tmp_path / "phones.xlsx", ["13800000001"])
    stack = contextlib.ExitStack()
    make = {"a pipe": lambda path: pipe_opened_late(path, stack),
            "a text file": lambda path: path.write_text("13800000001\n")}[becomes]

    def replace(count):
        if count == 1:  # the cookie's line
            path.unlink()
            make(path)

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "stdin", Console(f"phones.xlsx\n{SESSION}\n", replace))
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    started = time.monotonic()
    with stack, pytest.raises(ValueError) as raised:
        mod.main()
    assert str(raised.value) == message and time.monotonic() - started < 1
    assert os.listdir(tmp_path) == ["phones.xlsx"]  # the header-only result taken back


# ---------------------------------------------------------------- random sheets, read both ways

def escaped(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


TEXTS = st.one_of(st.from_regex(r"0?1[3-9][0-9]{9}", fullmatch=True), st.sampled_from(
    ["", " ", "  13800000001 ", "NA", "号码", "a_x005F_x000D_b", "<&>", "a\nb", "x005F_", "0", "=1+1", "#N/A"]))
NUMBERS = st.one_of(st.integers(-10**12, 10**12).map(str), st.sampled_from(
    ["1.5", "1E3", "007", "-0", "13800000001.0", "45296.25", "0.5", "1.23E+17"]))


@st.composite
def sheets(draw):
    """A first sheet and its shared texts: cells of every type, with and without references, in
    rows with and without numbers, in and out of order."""
    strings = draw(st.lists(TEXTS, max_size=6))
    rows, number = [], 0
    for _ in range(draw(st.integers(0, 8))):
        number = draw(st.one_of(st.just(number + 1), st.integers(1, number + 3)))
        cells = []
        for _ in range(draw(st.integers(0, 4))):
            column = draw(st.sampled_from(["", "A", "B", "C"]))
            reference = f' r="{column}{number}"' if column else ""
            style = draw(st.sampled_from(["", ' s="0"', ' s="1"', ' s="2"', ' s="4"', ' s="5"']))
            kind = draw(st.sampled_from(["n", "s", "b", "str", "e", "inlineStr"]))
            if kind == "s" and strings:
                body = f"<v>{draw(st.integers(-len(strings), len(strings) - 1))}</v>"
            elif kind == "b":
                body = f"<v>{draw(st.sampled_from(['0', '1']))}</v>"
            elif kind in ("str", "e"):
                body = f"<v>{escaped(draw(TEXTS))}</v>"
            elif kind == "inlineStr":
                body = f"<is><t>{escaped(draw(TEXTS))}</t></is>"
            else:
                kind, body = "n", (f"<v>{draw(NUMBERS)}</v>" if draw(st.booleans()) else "")
            cells.append(f'<c{reference}{style} t="{kind}">{body}</c>')
        numbered = ' r="%d"' % number if draw(st.booleans()) else ""
        rows.append(f"<row{numbered}>{''.join(cells)}</row>")
    return "".join(rows), "".join(si(escaped(text)) for text in strings) if strings else None


@settings(max_examples=25)
@given(sheet=sheets())
def test_random_sheets_are_read_as_the_library_reads_them(mod, tmp_path_factory, sheet):
    rows, strings = sheet
    folder = tmp_path_factory.mktemp("sheet")
    path = write_xlsx(folder / "phones.xlsx", rows, strings)
    cell_by_cell, library = both_ways(mod, folder, path)
    assert cell_by_cell == library


# ---------------------------------------------------------------- what a large or hostile sheet costs

# A child reads inputs in turn as a batch does, stopping at each one's first number: how many
# numbers it read, the first, how long the reading took, and the child's peak resident memory so
# far (so each input's own cost is its peak less the one before).
MEASURED = r"""
import io, json, logging, os, resource, sys, time
import vorlek
readings, read = [], {}

class Counting(logging.Handler):
    def emit(self, record):
        if hasattr(record, "vorlek_numbers_read"):
            read["count"] = record.vorlek_numbers_read
logger = logging.getLogger("vorlek")
logger.setLevel(logging.DEBUG)
logger.addHandler(Counting())

class Enough(Exception):
    pass

def get_res(phone, *args):
    read["first"] = phone
    raise Enough
vorlek.get_res = get_res
for path in os.environ["TEST_INPUTS"].split(os.pathsep):
    read = {}
    sys.stdin, sys.stdout = io.StringIO(path + "\nX\n"), io.StringIO()
    started = time.monotonic()
    try:
        vorlek.main()
    except Enough:
        pass
    read["seconds"] = time.monotonic() - started
    read["peak"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    readings.append(read)
print(json.dumps(readings), file=sys.__stdout__)
"""


def write_long_column(path, count):
    """An .xlsx whose first column holds `count` numbers as shared texts, the sheet's XML written
    straight into the archive (the workbook library would take minutes)."""
    write_xlsx(path, "", "", parts={"xl/worksheets/sheet1.xml": None, "xl/sharedStrings.xml": None})
    block = 50_000
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for name, head, tail, item in (
                ("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{XLSX_MAIN}"><sheetData>', "</sheetData></worksheet>",
                 b'<row><c t="s"><v>%d</v></c></row>'),
                ("xl/sharedStrings.xml", f'<sst xmlns="{XLSX_MAIN}">', "</sst>", b"<si><t>1%010d</t></si>")):
            with archive.open(name, "w") as part:
                part.write((XLSX_DECLARATION + head).encode())
                for start in range(0, count, block):
                    numbers = range(start, min(count, start + block))
                    part.write(item * len(numbers) % tuple(numbers))
                part.write(tail.encode())
    return path


MIB = 1 << 20
# A1 and XFD1048576 in a few kilobytes: the library's own read would build 1,048,576 rows of
# 16,384 cells.
CORNER_ROWS = row(1, '<c r="A1"><v>13800000001</v></c>') + row(1048576, '<c r="XFD1048576"><v>1</v></c>')
# A million numbers; in the sanitizer run (some fifty times slower) enough to go through every path.
LONG_COLUMN = 50_000 if SANITIZED else 1_000_000


@pytest.fixture(scope="module")
def readings(tmp_path_factory):
    """One child reads a one-number input (what the interpreter and its libraries take anyway),
    then the corner-cell sheet, then a long first column."""
    folder = tmp_path_factory.mktemp("measured")
    inputs = {
        "one number": write_phones(folder / "one.xlsx", ["13800000001"]),
        "corner cell": write_xlsx(folder / "corner.xlsx", parts={
            "xl/worksheets/sheet1.xml": XLSX_DECLARATION + f'<worksheet xmlns="{XLSX_MAIN}"><dimension '
                                        f'ref="A1:XFD1048576"/><sheetData>{CORNER_ROWS}</sheetData></worksheet>'}),
        "long column": write_long_column(folder / "long.xlsx", LONG_COLUMN),
    }
    child = run_python(MEASURED, env={"TEST_INPUTS": os.pathsep.join(map(str, inputs.values()))}, cwd=folder,
                       timeout=300)
    assert child.returncode == 0, child.stderr
    measured = dict(zip(inputs, json.loads(child.stdout)))
    measured["corner cell"]["size"] = os.path.getsize(inputs["corner cell"])
    return measured


def test_a_sheet_declaring_its_last_cell_costs_no_more_than_its_two_cells(readings):
    read, before = readings["corner cell"], readings["one number"]
    assert read["size"] < 5000
    assert (read["count"], read["first"]) == (1, "13800000001")
    assert read["peak"] - before["peak"] < 32 * MIB, readings


def test_a_long_first_column_is_read_in_seconds_in_modest_memory(readings):
    read, before = readings["long column"], readings["corner cell"]
    assert (read["count"], read["first"]) == (LONG_COLUMN, "10000000000")
    # a million texts of eleven digits take some 80 MiB as objects
    assert read["peak"] - before["peak"] < 400 * MIB, readings
    assert read["seconds"] < 60, readings
