"""Writes tests/data/office_input.xlsx: an input spreadsheet as LibreOffice writes it, its first
column holding one cell of each kind an agent's list may hold (numbers, texts, dates, times,
durations, booleans, formulas with their results, errors, rich text), the other columns some texts.
The workbook library writes the cells; LibreOffice, headless, opens that file and saves its own,
with the formulas' results, its shared texts and its styles. Run it again after changing CELLS:

    .venv/bin/python tools/office_input.py
"""
import datetime
import shutil
import sys
import tempfile
from pathlib import Path

import openpyxl
from openpyxl.cell.rich_text import CellRichText, TextBlock
from openpyxl.cell.text import InlineFont

import libreoffice

TARGET = Path(__file__).resolve().parents[1] / "tests" / "data" / "office_input.xlsx"

CELLS = [  # (value, number format)
    (13800000001, None), ("013800000002", None), ("  13800000003 ", None), (7.5, None), (7.0, None),
    (0.5, "0%"), (12.34, '"¥"#,##0.00'), (datetime.datetime(2024, 1, 5), "yyyy-mm-dd"),
    (datetime.time(12, 30), "hh:mm:ss"), (datetime.datetime(2024, 1, 5, 8, 0, 0), "yyyy-mm-dd hh:mm"),
    (True, None), (False, None), ("=1/0", None), ("=NA()", None), ('="1380000"&"0014"', None),
    ("=13800000000+15", None), (None, None), ("#N/A", "@"), ("手机号", None), ("a\nb", None),
    (CellRichText("1380000", TextBlock(InlineFont(b=True), "0021")), None), (13800000022, "0.00E+00"),
    (-5, None), (datetime.timedelta(hours=36), "[h]:mm:ss"), ("13800000025", "@"),
    (datetime.datetime(1900, 1, 15), "yyyy-mm-dd"), ("<&>", None), (1.3800000028e10, None),
    ("   ", None), ("0", None), (0, None), (123456789012345678, None), (0.1 + 0.2, None),
    ("NA", None), ("13800000034\t", None), ('=" "', None), ("=TRUE()", None),
]


def main():
    if not libreoffice.soffice():
        sys.exit("office_input: LibreOffice (soffice) is not installed")
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "office_input.xlsx"
        workbook = openpyxl.Workbook()
        sheet = workbook.active
        for row, (value, number_format) in enumerate(CELLS, start=1):
            cell = sheet.cell(row=row, column=1, value=value)
            if number_format:
                cell.number_format = number_format
            sheet.cell(row=row, column=2 + row % 3, value=f"other {row}")
        sheet["F1"] = "wide"
        workbook.save(source)
        (converted,) = libreoffice.convert([source], Path(folder) / "out", "xlsx:Calc MS Excel 2007 XML", timeout=300)
        TARGET.parent.mkdir(exist_ok=True)
        shutil.copyfile(converted, TARGET)
    print(TARGET)


if __name__ == "__main__":
    main()
