"""Writes docs/sample-phones.xlsx: the list the guides for agents try first against the stand-in
portal, the numbers `make demo` looks up (numbers kept as numbers and as text, as agents' sheets
hold them). Run it again after changing the demo's numbers:

    .venv/bin/python tools/sample_phones.py
"""
import sys
from pathlib import Path

import openpyxl

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "demo"))

from demo import NUMBERS  # noqa: E402

TARGET = ROOT / "docs" / "sample-phones.xlsx"


def main():
    sheet = openpyxl.Workbook()
    for number, _ in NUMBERS:
        sheet.active.append([number])
    sheet.save(TARGET)
    print(f"wrote {TARGET.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
