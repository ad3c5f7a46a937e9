"""The native save of the result workbook: every reader finds in its file what it finds in the
library's own save of the same workbook; whatever the writer cannot write exactly, and every edit a
caller makes between saves, still reaches the file."""
import contextlib
import datetime
import decimal
import gc
import io
import math
import os
import re
import tempfile
import traceback
import types
import weakref
import zipfile

import openpyxl
import openpyxl.writer.excel
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from openpyxl.comments import Comment
from openpyxl.packaging.custom import (BoolProperty, DateTimeProperty, FloatProperty, IntProperty,
                                       StringProperty)
from openpyxl.styles import Font

from support import CASE, DETAILS, HEADER, MEANS, PHONE, RECORD, ROOT, SESSION, read_rows, run_python, write_phones
from tools import libreoffice
from tools.saves import recorded

# ---- saving through the module -----------------------------------------------------------------


@contextlib.contextmanager
def answering(mod, record=RECORD, details=DETAILS):
    """The four queries answer at once with the given subscriber record and details, so that each
    get_res appends one row built from them and saves."""
    answers = {"query_phone": (True, record), "query_activity": (True, [CASE]), "query_means": (True, MEANS),
               "query_details": (True, details)}
    real = {name: getattr(mod, name) for name in answers}
    for name, answer in answers.items():
        setattr(mod, name, lambda *args, answer=answer: answer)
    try:
        yield
    finally:
        for name, function in real.items():
            setattr(mod, name, function)


def save_row(mod, workbook, path, saves):
    """One row through get_res and its save; how the module saved it, and why not natively."""
    mod.get_res(PHONE, {}, workbook, workbook.active, str(path))
    return saves[-1][:2]


def hows(saves):
    return [save[:2] for save in saves]


# ---- what readers see ---------------------------------------------------------------------------

def openpyxl_cells(path):
    sheet = openpyxl.load_workbook(path).active
    return {(c.row, c.column): (c.value, c.data_type) for row in sheet.iter_rows() for c in row}


def parts(path):
    """The file's parts, its time stamps left out: the save time in the document properties."""
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None
        found = {name: archive.read(name) for name in archive.namelist()}
    found["docProps/core.xml"] = re.sub(rb"<dcterms:modified([^>]*)>[^<]*<", rb"<dcterms:modified\1><",
                                        found["docProps/core.xml"])
    return found


def assert_reads_alike(native, library):
    """The two files hold the same parts in the same order, and the workbook library and pandas
    read the same values with the same types from both."""
    with zipfile.ZipFile(native) as a, zipfile.ZipFile(library) as b:
        assert a.namelist() == b.namelist()
    assert parts(native) == parts(library)
    assert openpyxl_cells(native) == openpyxl_cells(library)
    pd.testing.assert_frame_equal(pd.read_excel(native, header=None), pd.read_excel(library, header=None),
                                  check_exact=True)


# ---- values ---------------------------------------------------------------------------------------

# Texts that have mattered before: leading zeros, error codes, formula-like texts, blanks at the
# ends and line ends, Chinese, characters outside the BMP, the longest text a cell holds.
ODD_TEXTS = ["013800000001", "007", "0", "#N/A", "#REF!", "#VALUE!", "#DIV/0!", "#NAME?", "#NULL!", "#NUM!",
             "=1+1", '=HYPERLINK("http://x")', "=", "+1", "-1", "@SUM(A1)", " 前后有空格 ", "\u3000全角空格",
             "a\r\nb", "a\nb", "\t", "   ", "", "营销活动", "𠀀𠀁 outside the BMP 😀", "&<>\"'", "TRUE", "1e5",
             "NaN", "None", "x" * 32767, "号" * 5000]

# Every character a workbook's XML can carry (the module drops the others before they reach a
# cell, and the library refuses them).
texts = st.one_of(st.sampled_from(ODD_TEXTS),
                  st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\ufffe\uffff")
                          .filter(lambda c: c in "\t\n\r" or c >= " "), max_size=40))


def sixteen_digits(value):
    """Whether the library's "%.16g" keeps this float: the native writer writes it exactly as the
    library does. (The others are tested apart: the native file keeps them, the library's does not.)"""
    return not math.isfinite(value) or float("%.16g" % value) == value


floats = st.floats().filter(sixteen_digits)
numbers = st.one_of(st.integers(-2 ** 70, 2 ** 70), floats)
values = st.one_of(texts, numbers, st.booleans(), st.none())


class AsText(str):
    """A text that goes into the sheet as a text cell whatever it looks like, as the module stores
    portal texts (a formula-like or error-code-like text stays text)."""


def cell_of(sheet, value):
    if isinstance(value, AsText):
        cell = openpyxl.cell.cell.Cell(sheet, value=str(value))
        cell.data_type = "s"
        return cell
    return value


def appendable(value):
    # A text the library itself would take for a formula is stored the module's way.
    return AsText(value) if isinstance(value, str) and value.startswith("=") and len(value) > 1 else value


sheet_values = st.one_of(values.map(appendable), texts.map(AsText))
rows = st.lists(st.lists(sheet_values, max_size=14), max_size=10)
# The fee is a count of cents, as the portal gives it: divided by 100 it still needs no 17th digit.
portal_rows = st.tuples(texts, texts, st.integers(-10 ** 12, 10 ** 12), st.lists(values, min_size=5, max_size=5))


def record_and_details(portal_row):
    """A subscriber record and details that give a row of these values through get_res."""
    name, plan, fee, details = portal_row
    record = dict(RECORD, CUST_NAME=name, PROD_PRC_NAME=plan, CUR_FEE=fee)
    return record, dict(zip(DETAILS, details))


# ---- the property tests ---------------------------------------------------------------------------

# Each example saves and reads back two workbooks with the library and pandas, which the
# sanitizer run makes several times slower: 25 examples each, in both runs, keep the suite's time.
heavy = settings(max_examples=25,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

@heavy
@given(rows=rows, portal_row=portal_rows, reopened=st.booleans())
def test_every_reader_reads_the_native_file_as_the_librarys(mod, rows, portal_row, reopened):
    record, details = record_and_details(portal_row)
    with tempfile.TemporaryDirectory() as folder, recorded() as saves, answering(mod, record, details):
        path = os.path.join(folder, "result.xlsx")
        workbook = mod.init(path) if reopened else openpyxl.Workbook()
        for row in rows:
            workbook.active.append([cell_of(workbook.active, v) for v in row])
        assert save_row(mod, workbook, path, saves) == ("native", None)
        library = os.path.join(folder, "library.xlsx")
        workbook.save(library)
        assert_reads_alike(path, library)


def edit(workbook, step):
    """One edit a caller makes to the sheet between saves, as openpyxl makes it, in place."""
    sheet = workbook.active
    kind, *args = step
    if kind == "cell":
        row, column, value = args
        sheet.cell(row=row, column=column).value = value
    elif kind == "cleared":
        sheet.cell(row=args[0], column=args[1]).value = None
    elif kind == "appended":
        sheet.append([cell_of(sheet, v) for v in args[0]])
    elif kind == "inserted":
        sheet.insert_rows(args[0])
    elif kind == "deleted":
        sheet.delete_rows(args[0])
    elif kind == "text-cell":
        sheet.append([cell_of(sheet, AsText(args[0]))])
    elif kind == "style":
        sheet.cell(row=args[0], column=args[1]).font = Font(bold=True)


FONT_ADDED = "the workbook's _fonts is not as in a new workbook"
places = (st.integers(1, 30), st.integers(1, 14))
edits = st.one_of(
    st.tuples(st.just("save")),
    st.tuples(st.just("cell"), *places, values.map(lambda v: None if isinstance(v, str) and v[:1] == "=" else v)),
    st.tuples(st.just("cleared"), *places),
    st.tuples(st.just("appended"), st.lists(sheet_values, max_size=14)),
    st.tuples(st.just("inserted"), st.integers(1, 30)),
    st.tuples(st.just("deleted"), st.integers(1, 30)),
    st.tuples(st.just("text-cell"), texts),
    st.tuples(st.just("style"), *places),
)


@heavy
@given(steps=st.lists(edits, min_size=1, max_size=12), reopened=st.booleans())
def test_edits_between_saves_are_always_in_the_file(mod, steps, reopened):
    """After every save the file reads as the library's save of the sheet as it is then: every
    cell changed, row added, inserted or deleted by hand is there. Only a style makes the saves
    the library's."""
    with tempfile.TemporaryDirectory() as folder, recorded() as saves, answering(mod):
        path = os.path.join(folder, "result.xlsx")
        workbook = mod.init(path) if reopened else openpyxl.Workbook()
        styled = False
        for step in steps + [("save",)]:
            if step[0] != "save":
                edit(workbook, step)
                styled = styled or step[0] == "style"
                continue
            how = save_row(mod, workbook, path, saves)
            # A font the workbook did not have is one of its fonts from then on, set on a cell or not.
            assert how == (("library", FONT_ADDED) if styled else ("native", None))
            library = os.path.join(folder, "library.xlsx")
            workbook.save(library)
            assert_reads_alike(path, library)


# ---- what the native file keeps that the library's does not ------------------------------------

# Floats that need 17 significant digits: the library writes 16 and reads back a neighbour (even
# an integer); the native file holds the float itself.
SEVENTEEN_DIGITS = [0.1 + 0.2, 123.45678901234567, 4503599627370495.5, -(2 ** 0.5), 1 / 7]


def test_a_float_that_needs_seventeen_digits_reads_back_exactly(mod, tmp_path):
    assert not any(sixteen_digits(v) for v in SEVENTEEN_DIGITS)
    path = tmp_path / "result.xlsx"
    workbook = openpyxl.Workbook()
    workbook.active.append(SEVENTEEN_DIGITS)
    with recorded() as saves, answering(mod):
        assert save_row(mod, workbook, path, saves) == ("native", None)
    count = len(SEVENTEEN_DIGITS)
    read = [c.value for c in openpyxl.load_workbook(path).active[1]][:count]
    assert read == SEVENTEEN_DIGITS and all(type(v) is float for v in read)
    assert pd.read_excel(path, header=None).iloc[0].tolist()[:count] == SEVENTEEN_DIGITS
    workbook.save(tmp_path / "library.xlsx")
    library = [c.value for c in openpyxl.load_workbook(tmp_path / "library.xlsx").active[1]][:count]
    assert library == [float("%.16g" % v) for v in SEVENTEEN_DIGITS] != SEVENTEEN_DIGITS


# ---- where the library's own save writes -----------------------------------------------------------

class Subclassed(openpyxl.Workbook):
    pass


def _merged(workbook):
    workbook.active.merge_cells("A2:B2")


def _second_sheet(workbook):
    workbook.create_sheet("more")


def _property(prop):
    def add(workbook):
        workbook.custom_doc_props.append(prop)
    return add


def _cell(coordinate, **fields):
    def change(workbook):
        for name, value in fields.items():
            setattr(workbook.active[coordinate], name, value)
    return change


# id: (change to a workbook `init` opened, the reason the save gives, what the file must show)
LIBRARY_CASES = {
    "font": (_cell("B2", font=Font(bold=True)), FONT_ADDED, lambda wb: wb.active["B2"].font.b),
    "number-format": (_cell("G2", number_format="0.00"), "a style", lambda wb: wb.active["G2"].number_format == "0.00"),
    "formula": (_cell("M2", value="=SUM(1,2)"), "a formula", lambda wb: wb.active["M2"].data_type == "f"),
    "date": (_cell("M2", value=datetime.date(2024, 5, 6)), "the workbook's _number_formats is not as in a new workbook",
             lambda wb: wb.active["M2"].is_date),
    "time": (_cell("M2", value=datetime.time(7, 8)), "a style", lambda wb: wb.active["M2"].value == datetime.time(7, 8)),
    "decimal": (_cell("M2", value=decimal.Decimal("2.5")), "a value that is no text, number or boolean (a date, a "
                "formula object, rich text)", lambda wb: wb.active["M2"].value == 2.5),
    "merged-cell": (_merged, "the sheet's merged_cells is not as in a new workbook",
                    lambda wb: [str(r) for r in wb.active.merged_cells.ranges] == ["A2:B2"]),
    "hyperlink": (_cell("A2", hyperlink="http://portal.example/"), "a hyperlink",
                  lambda wb: wb.active["A2"].hyperlink.target == "http://portal.example/"),
    "comment": (_cell("A2", comment=Comment("checked", "agent")), "a comment",
                lambda wb: wb.active["A2"].comment.text == "checked"),
    "second-sheet": (_second_sheet, "not one worksheet alone", lambda wb: wb.sheetnames == ["Sheet", "more"]),
    "column-width": (lambda wb: setattr(wb.active.column_dimensions["A"], "width", 30),
                     "the sheet's column_dimensions is not as in a new workbook",
                     lambda wb: wb.active.column_dimensions["A"].width == 30),
    "frozen-header": (lambda wb: setattr(wb.active, "freeze_panes", "A2"), "the sheet's views is not as in a new workbook",
                      lambda wb: wb.active.freeze_panes == "A2"),
    "sheet-renamed": (lambda wb: setattr(wb.active, "title", "结果"),
                      "the sheet's _WorkbookChild__title is not as in a new workbook",
                      lambda wb: wb.sheetnames == ["结果"]),
    "date-property": (_property(DateTimeProperty(name="at", value=datetime.datetime(2024, 5, 6, 7, 8, 9))),
                      "a custom property of a kind the writer does not write",
                      lambda wb: wb.custom_doc_props["at"].value == datetime.datetime(2024, 5, 6, 7, 8, 9)),
    # The library writes these two so that it cannot read its own file back.
    "integer-property-from-10**16": (_property(IntProperty(name="n", value=10 ** 16)),
                                     "an integer property the library writes as a float", None),
    "infinite-float-property": (_property(FloatProperty(name="f", value=math.inf)), "a float property that is not finite",
                                None),
}


@pytest.mark.parametrize("change, reason, shows", LIBRARY_CASES.values(), ids=list(LIBRARY_CASES))
def test_what_the_writer_cannot_write_exactly_goes_to_the_librarys_save(mod, tmp_path, change, reason, shows):
    path = tmp_path / "result.xlsx"
    with recorded() as saves, answering(mod):
        workbook = mod.init(str(path))
        assert save_row(mod, workbook, path, saves) == ("native", None)
        change(workbook)
        assert save_row(mod, workbook, path, saves) == ("library", reason)
    if shows is not None:
        assert shows(openpyxl.load_workbook(path))
        assert [row[0] for row in read_rows(path)[1:]] == [PHONE, PHONE]


def _wrapped(function):
    def wrapper(*args, **kwargs):
        return function(*args, **kwargs)
    return wrapper


def _on_the_instance(mod, workbook, monkeypatch):
    workbook.save = _wrapped(workbook.save)
    return lambda: delattr(workbook, "save")


# id: (what is substituted, the reason the save gives)
SUBSTITUTES = {
    "save-on-the-instance": (_on_the_instance, "a save replaced on the workbook"),
    "save-on-the-class": (lambda mod, wb, mp: mp.setattr(openpyxl.Workbook, "save", _wrapped(openpyxl.Workbook.save)),
                          "the workbook's class has another save"),
    "the-library's-writer": (lambda mod, wb, mp: mp.setattr(openpyxl.writer.excel.ExcelWriter, "write_data",
                                                            _wrapped(openpyxl.writer.excel.ExcelWriter.write_data)),
                             "the library's save is replaced"),
    "openpyxl-rebound": (lambda mod, wb, mp: mp.setattr(mod, "openpyxl", types.SimpleNamespace()),
                         "the module's openpyxl is rebound"),
}


@pytest.mark.parametrize("substitute, reason", SUBSTITUTES.values(), ids=list(SUBSTITUTES))
def test_a_save_someone_replaced_is_the_one_used(mod, tmp_path, monkeypatch, substitute, reason):
    path = tmp_path / "result.xlsx"
    with recorded() as saves, answering(mod):
        workbook = mod.init(str(path))
        with monkeypatch.context() as patch:
            put_back = substitute(mod, workbook, patch)
            assert save_row(mod, workbook, path, saves) == ("library", reason)
        if put_back:
            put_back()
        assert save_row(mod, workbook, path, saves) == ("native", None)
    assert read_rows(path)[1:] == [read_rows(path)[1]] * 2


# Patches one and two levels below the library's save, in the library's modules and classes, each
# changing what the patched library writes, so that only the patched library's own save writes the
# file it writes; those that replace code of the library's call it. Also what the check itself must
# not run: code of the workbook's or of a planted key. Each is `patch(workbook)`, which returns
# what puts it back.
PATCHES_BELOW = r'''
import datetime
import importlib
import os
import sys
import traceback

import openpyxl

RAN = []  # what planted code ran, in order, and whether the library's own code was what asked


def _ran(what):
    library = os.path.dirname(openpyxl.__file__)
    RAN.append((what, any(frame.filename.startswith(library) for frame in traceback.extract_stack())))


def _replace(module, owner, name, make):
    where = importlib.import_module(module)
    if owner:
        where = getattr(where, owner)
    original = vars(where)[name]
    setattr(where, name, make(original))
    return lambda: setattr(where, name, original)


def rows_one_down(workbook):
    return _replace("openpyxl.worksheet._writer", "WorksheetWriter", "write_row",
                    lambda write_row: lambda self, xf, row, row_idx: write_row(self, xf, row, row_idx + 1))


def cells_twice(workbook):
    def make(write_cell):
        def twice(*args, **kwargs):
            write_cell(*args, **kwargs)
            write_cell(*args, **kwargs)
        return twice
    return _replace("openpyxl.worksheet._writer", None, "write_cell", make)


def coordinates_in_lower_case(workbook):
    return _replace("openpyxl.cell.cell", "Cell", "coordinate",
                    lambda coordinate: property(lambda cell: coordinate.fget(cell).lower()))


def styles_inverted(workbook):
    return _replace("openpyxl.styles.styleable", "StyleableObject", "has_style",
                    lambda has_style: property(lambda cell: not has_style.fget(cell)))


def application_marked(workbook):
    return _replace("openpyxl.writer.excel", None, "tostring",
                    lambda tostring: lambda tree, *args, **kwargs: tostring(tree, *args, **kwargs).replace(
                        b"<Application>", b"<Application>patched "))


def sheet_in_ascii(workbook):
    return _replace("openpyxl.worksheet._writer", None, "xmlfile",
                    lambda xmlfile: lambda out, *args, **kwargs: xmlfile(out, encoding="ascii"))


def rows_reversed(workbook):
    import openpyxl.worksheet._writer as writer
    writer.sorted = lambda items, **kwargs: sorted(items, reverse=True, **kwargs)
    return lambda: delattr(writer, "sorted")


def margins_renamed(workbook):
    return _replace("openpyxl.worksheet.page", "PageMargins", "tagname", lambda tagname: tagname.lower())


def relation_added(workbook):
    from openpyxl.packaging.relationship import Relationship
    from openpyxl.worksheet.worksheet import Worksheet

    def set_field(sheet, name, value):
        if name == "_rels":
            value.append(Relationship(type="hyperlink", Target="http://example.invalid/", TargetMode="External"))
        object.__setattr__(sheet, name, value)
    Worksheet.__setattr__ = set_field
    return lambda: delattr(Worksheet, "__setattr__")


def workbooks_compared(workbook):
    def equal(self, other):
        _ran("__eq__")
        return self is other

    def hashed(self):
        _ran("__hash__")
        return id(self) >> 4
    openpyxl.Workbook.__eq__, openpyxl.Workbook.__hash__ = equal, hashed

    def put_back():
        del openpyxl.Workbook.__eq__, openpyxl.Workbook.__hash__
    return put_back


def renamed_as_the_stamp_goes(workbook):
    class Stamp(datetime.datetime):
        def __del__(self):
            workbook.active.title = "Renamed"
    workbook.properties.modified = Stamp(2020, 1, 1)
    return lambda: setattr(workbook.active, "title", "Sheet")


class Planted:
    """A key that is no text, with the hash of a text the check looks up."""

    def __init__(self, like):
        self.like = like

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        _ran(f"compared with {other!r}")
        return False


def field_planted(workbook):
    key = Planted("save")
    vars(workbook)[key] = None
    return lambda: vars(workbook).pop(key)


def module_name_planted(workbook):
    key = Planted("openpyxl")
    sys.modules[key] = None
    return lambda: sys.modules.pop(key)
'''
exec(PATCHES_BELOW)

REPLACED = "the library's save is replaced"
# id: (patch, the reason the save gives, whether the patched library's file differs from the library's)
BELOW_THE_SAVE = {
    "WorksheetWriter.write_row": (rows_one_down, REPLACED, True),
    "_writer.write_cell": (cells_twice, REPLACED, True),
    "Cell.coordinate": (coordinates_in_lower_case, REPLACED, True),
    "StyleableObject.has_style": (styles_inverted, REPLACED, True),
    "excel.tostring": (application_marked, REPLACED, True),
    "_writer.xmlfile": (sheet_in_ascii, REPLACED, True),
    "a-builtin-shadowed": (rows_reversed, REPLACED, True),
    "PageMargins.tagname": (margins_renamed, REPLACED, True),
    "Worksheet.__setattr__": (relation_added, REPLACED, True),
    # The library's save asks neither (it compares workbooks as it adds a sheet); the check does not either.
    "Workbook.__eq__-and-__hash__": (workbooks_compared, REPLACED, False),
    # The time the save replaces renames the sheet as it goes, before the library writes the sheet.
    "a-stamp-that-renames-the-sheet": (renamed_as_the_stamp_goes, "a modification time that is no plain date-time",
                                       True),
    "a-field-that-is-no-text": (field_planted, "a field whose name is no text", False),
    "a-module-name-that-is-no-text": (module_name_planted, "the interpreter's modules hold a name that is no text",
                                      False),
}


@pytest.mark.parametrize("patch, reason, writes_otherwise", BELOW_THE_SAVE.values(), ids=list(BELOW_THE_SAVE))
def test_a_patch_below_the_save_is_seen_and_the_patched_library_saves(mod, tmp_path, patch, reason,
                                                                      writes_otherwise):
    path = tmp_path / "result.xlsx"
    with recorded() as saves, answering(mod):
        workbook = mod.init(str(path))
        assert save_row(mod, workbook, path, saves) == ("native", None)
        put_back = patch(workbook)
        try:
            RAN.clear()
            assert save_row(mod, workbook, path, saves) == ("library", reason)
            in_the_save = RAN[:]
            RAN.clear()
            workbook.save(tmp_path / "patched library.xlsx")
            # Planted code ran as often as in the library's own save: the check ran none of it.
            assert in_the_save == RAN
        finally:
            put_back()
        assert parts(path) == parts(tmp_path / "patched library.xlsx")
        workbook.save(tmp_path / "library.xlsx")
        assert (parts(path) != parts(tmp_path / "library.xlsx")) == writes_otherwise
        assert save_row(mod, workbook, path, saves) == ("native", None)
    assert read_rows(path)[1:] == [read_rows(path)[1]] * 3


@pytest.mark.parametrize("name", ["WorksheetWriter.write_row", "_writer.write_cell", "Cell.coordinate",
                                  "StyleableObject.has_style"])
def test_a_patch_made_before_the_first_save_of_a_process_is_seen(tmp_path, name):
    """The writer learns what the library's save reaches from a save it watches: a patch that calls
    the library's own code, already in place then, is never taken for the library's own."""
    result = run_python(PATCHES_BELOW + f"""
import vorlek
from tools.saves import recorded
put_back = {BELOW_THE_SAVE[name][0].__name__}(None)
with recorded() as saves:
    vorlek.init({str(tmp_path / "first.xlsx")!r})
    put_back()
    vorlek.init({str(tmp_path / "second.xlsx")!r})
print([save[:2] for save in saves])
""", cwd=ROOT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == str([("library", REPLACED), ("native", None)]) + "\n"


def test_a_native_save_never_asks_the_workbook_its_hash_or_equality(tmp_path):
    """The workbook's __eq__ and __hash__ are code of their own from the process's start, so that
    the trace takes them for the library's: the native saves, the first of the workbook and those
    after it, ask neither; only the library's own code does, as it makes a workbook."""
    result = run_python(PATCHES_BELOW + f"""
import sys
sys.path.insert(0, "tests")
import vorlek
from support import CASE, DETAILS, MEANS, PHONE, RECORD
from tools.saves import recorded
workbooks_compared(None)
answers = {{"query_phone": RECORD, "query_activity": [CASE], "query_means": MEANS, "query_details": DETAILS}}
for name, answer in answers.items():
    setattr(vorlek, name, lambda *args, answer=answer: (True, answer))
path = {str(tmp_path / "result.xlsx")!r}
with recorded() as saves:
    workbook = vorlek.init(path)
    for _ in range(2):
        vorlek.get_res(PHONE, {{}}, workbook, workbook.active, path)
print([save[:2] for save in saves], [what for what, by_the_library in RAN if not by_the_library], len(RAN) > 0)
""", cwd=ROOT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == str([("native", None)] * 3) + " [] True\n"


class RecordingZone(datetime.tzinfo):
    """A time zone that notes whose code asked it for its offset."""

    def __init__(self):
        self.askers = []

    def utcoffset(self, moment):
        self.askers.append([frame.filename for frame in traceback.extract_stack()[:-1]])
        return datetime.timedelta(hours=8)

    def dst(self, moment):
        return datetime.timedelta(0)


def test_the_check_never_asks_a_time_zone_anything(mod, tmp_path):
    """A date-time in the settings is compared by its fields and its time zone's identity: the
    zone's own code (which could let another thread run in the middle of the check) never runs
    for the check, only for the library's save that follows."""
    path = tmp_path / "result.xlsx"
    zone = RecordingZone()
    workbook = openpyxl.Workbook()
    workbook._epoch = datetime.datetime(1899, 12, 30, tzinfo=zone)
    with recorded() as saves, answering(mod):
        assert save_row(mod, workbook, path, saves) == ("library", "the workbook's _epoch is not as in a new workbook")
    library = os.path.dirname(openpyxl.__file__)
    assert zone.askers and all(any(file.startswith(library) for file in asker) for asker in zone.askers), zone.askers


def test_a_workbook_of_another_class_is_saved_by_its_own_save(mod, tmp_path):
    path = tmp_path / "result.xlsx"
    workbook = Subclassed()
    with recorded() as saves, answering(mod):
        assert save_row(mod, workbook, path, saves) == ("library", "not the library's workbook (another class)")
    assert len(read_rows(path)) == 1


def test_an_integer_too_large_for_a_float_fails_as_the_library_fails(mod, tmp_path):
    path = tmp_path / "result.xlsx"
    workbook = openpyxl.Workbook()
    workbook.active.append([10 ** 400])
    with pytest.raises(OverflowError) as library:
        workbook.save(tmp_path / "library.xlsx")
    with recorded() as saves, answering(mod), pytest.raises(OverflowError) as native:
        mod.get_res(PHONE, {}, workbook, workbook.active, str(path))
    assert str(native.value) == str(library.value)
    assert saves == [] and not path.exists()


def test_another_openpyxl_release_is_left_to_its_own_save(tmp_path):
    """The release is read when the writer first looks at the library, in each process."""
    result = run_python(f"""
        import openpyxl, vorlek
        from tools.saves import recorded
        openpyxl.__version__ = "3.1.6"
        with recorded() as saves:
            vorlek.init({str(tmp_path / "result.xlsx")!r})
        print([save[:2] for save in saves])
    """, cwd=ROOT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == str([("library", "openpyxl 3.1.6 is not the release the native writer was verified "
                                              "with (3.1.5)")]) + "\n"


# ---- document properties ------------------------------------------------------------------------

@heavy
@given(custom=st.lists(st.one_of(
           st.builds(StringProperty, name=texts, value=texts | st.none()),
           st.builds(IntProperty, name=texts, value=st.integers(-2 ** 53, 2 ** 53)),
           st.builds(FloatProperty, name=texts, value=floats.filter(math.isfinite)),
           st.builds(BoolProperty, name=texts, value=st.booleans())), max_size=6),
       core=st.dictionaries(st.sampled_from(["title", "subject", "creator", "keywords", "description", "lastModifiedBy",
                                             "category", "version", "revision", "contentStatus", "identifier",
                                             "language"]), texts | st.none()),
       printed=st.none() | st.datetimes(min_value=datetime.datetime(1900, 1, 1)))
def test_document_properties_are_written_as_the_library_writes_them(mod, custom, core, printed):
    """The record of progress a long batch keeps in the result's custom properties, and the core
    properties, changed between saves: each save writes them as they are then."""
    with tempfile.TemporaryDirectory() as folder, recorded() as saves, answering(mod):
        path = os.path.join(folder, "result.xlsx")
        workbook = mod.init(path)
        assert save_row(mod, workbook, path, saves) == ("native", None)
        for number, prop in enumerate(custom):
            prop.name = f"vorlek.{number} {prop.name}"
            workbook.custom_doc_props.append(prop)
        for name, value in core.items():
            setattr(workbook.properties, name, value)
        workbook.properties.lastPrinted = printed
        assert save_row(mod, workbook, path, saves) == ("native", None)
        stamped = workbook.properties.modified  # the save's time, as the library's save stamps it
        library = os.path.join(folder, "library.xlsx")
        workbook.save(library)
        assert_reads_alike(path, library)
        read, again = openpyxl.load_workbook(path), openpyxl.load_workbook(library)
        assert [(p.name, p.value) for p in read.custom_doc_props] == [(p.name, p.value) for p in again.custom_doc_props]
        assert read.properties.modified == stamped.replace(microsecond=0)


# ---- the result across runs, and what the writer keeps -------------------------------------------

def test_a_natively_saved_result_is_opened_and_appended_to_as_before(mod, tmp_path):
    path = str(tmp_path / "result.xlsx")
    with recorded() as saves, answering(mod):
        first = mod.init(path)
        save_row(mod, first, path, saves)
        again = mod.init(path)
        assert save_row(mod, again, path, saves) == ("native", None)
    assert hows(saves) == [("native", None)] * 3
    assert [row[0] for row in read_rows(path)] == [HEADER[0], PHONE, PHONE]


def test_a_result_read_back_with_custom_properties_saves_natively_in_a_process_that_read_one_without(tmp_path):
    """What the library writes for a workbook read back is learnt once a process, first without
    custom properties when the first such workbook has none; a later one with them, as a batch's
    result with its record of progress, has the rest learnt then, whatever the order of the
    workbooks the process saw."""
    result = run_python(f"""
import sys
sys.path.insert(0, "tests")
import openpyxl, vorlek
from openpyxl.packaging.custom import StringProperty
from support import CASE, DETAILS, MEANS, PHONE, RECORD
from tools.saves import recorded
answers = {{"query_phone": RECORD, "query_activity": [CASE], "query_means": MEANS, "query_details": DETAILS}}
for name, answer in answers.items():
    setattr(vorlek, name, lambda *args, answer=answer: (True, answer))
path = {str(tmp_path / "result.xlsx")!r}
with recorded() as saves:
    vorlek.init(path)
    again = vorlek.init(path)
    vorlek.get_res(PHONE, {{}}, again, again.active, path)
    workbook = openpyxl.load_workbook(path)
    workbook.custom_doc_props.append(StringProperty(name="progress", value="1"))
    vorlek.get_res(PHONE, {{}}, workbook, workbook.active, path)
print([save[:2] for save in saves])
""", cwd=ROOT)
    assert result.returncode == 0, result.stderr
    assert result.stdout == str([("native", None)] * 3) + "\n"
    assert openpyxl.load_workbook(tmp_path / "result.xlsx").custom_doc_props["progress"].value == "1"


def test_a_batch_saves_natively(mod, portal, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    write_phones(tmp_path / "phones.xlsx", ["13800000001", "13800000002", "13800000004"])
    monkeypatch.setattr("sys.stdin", io.StringIO(f"phones.xlsx\n{SESSION}\n"))
    with recorded() as saves, contextlib.redirect_stdout(io.StringIO()):
        mod.main()
    # the header; the record of the batch's start, then its two qualifying numbers' rows, then the
    # record that it finished: the record of its progress goes with every save
    assert hows(saves) == [("native", None)] * 5


def test_what_the_writer_keeps_goes_with_the_workbook(mod, tmp_path):
    path = str(tmp_path / "result.xlsx")
    with recorded() as saves, answering(mod):
        workbook = mod.init(path)
        for _ in range(3):
            save_row(mod, workbook, path, saves)
    assert hows(saves) == [("native", None)] * 4
    gone = weakref.ref(workbook)
    del workbook
    gc.collect()
    assert gone() is None


# ---- LibreOffice --------------------------------------------------------------------------------

@pytest.mark.skipif(libreoffice.soffice() is None, reason="LibreOffice is not installed (make bench installs it)")
def test_libreoffice_reads_the_native_file_as_the_librarys(mod, tmp_path):
    path = tmp_path / "native.xlsx"
    workbook = openpyxl.Workbook()
    for number, text in enumerate(ODD_TEXTS):
        workbook.active.append([cell_of(workbook.active, AsText(text)), number, number / 8, number % 2 == 0,
                                None, -(2 ** 60) + number, cell_of(workbook.active, appendable(text))])
    with recorded() as saves, answering(mod):
        assert save_row(mod, workbook, path, saves) == ("native", None)
    workbook.save(tmp_path / "library.xlsx")
    native, library = libreoffice.to_fods([path, tmp_path / "library.xlsx"], tmp_path / "fods")
    read = libreoffice.cells(native)
    assert read == libreoffice.cells(library)
    row = {text: number for number, text in enumerate(ODD_TEXTS, start=1)}
    assert read[(row["013800000001"], 1)] == ("string", "013800000001")
    assert read[(row["#N/A"], 1)] == ("string", "#N/A")
    assert read[(row["营销活动"], 1)] == ("string", "营销活动")
    assert read[(row["=1+1"], 7)] == ("string", "=1+1")
    assert read[(3, 2)] == ("float", "2") and read[(5, 3)] == ("float", "0.5")
