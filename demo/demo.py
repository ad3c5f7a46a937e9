"""`make demo`: one whole batch against the stand-in portal, as an agent would run it.

Starts the portal on a free loopback port, writes a small input spreadsheet, runs the `vorlek`
command with the spreadsheet's path and a valid session cookie typed in, and prints the result
workbook's rows. The portal runs inside this process, so nothing is left running afterwards.
"""
import os
import subprocess
import sys
import unicodedata
from pathlib import Path

import openpyxl

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from standin_portal import DEFAULT_SESSION, StandinPortal  # noqa: E402

WORK = ROOT / "build" / "demo"

# Numbers kept as numbers and as text, as agents' sheets hold them; with the portal's verdict.
NUMBERS = [
    (13800000001, "qualifies"),
    ("13800000002", "qualifies"),
    (13800000000, "unknown to the portal"),
    ("13800000004", "no marketing case of the wanted kind"),
    (13800000005, "cases of the kind, none of the wanted edition"),
    ("13800000006", "no means that takes effect this month"),
    (13800000007, "no personal details"),
    (13800000003, "qualifies"),
    ("13800000009", "qualifies"),
]


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def table(rows):
    texts = [["" if value is None else str(value) for value in row] for row in rows]
    widths = [max(width(row[i]) for row in texts) for i in range(len(texts[0]))]
    lines = []
    for n, row in enumerate(texts):
        lines.append("  ".join(cell + " " * (w - width(cell)) for cell, w in zip(row, widths)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def main():
    WORK.mkdir(parents=True, exist_ok=True)
    source = WORK / "phones.xlsx"
    sheet = openpyxl.Workbook()
    for number, _ in NUMBERS:
        sheet.active.append([number])
    sheet.save(source)
    before = set(WORK.glob("phones*.xlsx"))

    print(f"input: {source.relative_to(ROOT)}")
    for number, verdict in NUMBERS:
        print(f"  {number!s:<12} {verdict}")

    command = Path(sys.executable).with_name("vorlek")
    with StandinPortal() as portal:
        print(f"\nstand-in portal on {portal.address}; running: vorlek\n")
        env = dict(os.environ, VORLEK_PORTAL=portal.address, PYTHONIOENCODING="utf-8")
        run = subprocess.run([str(command)], input=f"{source}\n{DEFAULT_SESSION}\n", text=True,
                             encoding="utf-8", env=env, cwd=WORK, timeout=300)
    print()
    if run.returncode != 0:
        sys.exit(f"demo: the batch ended with status {run.returncode}")

    results = sorted(set(WORK.glob("phones*.xlsx")) - before - {source})
    if len(results) != 1:
        sys.exit(f"demo: expected one new result workbook in {WORK}, found {len(results)}")
    rows = list(openpyxl.load_workbook(results[0]).active.iter_rows(values_only=True))
    print(f"result workbook: {results[0].relative_to(ROOT)} ({len(rows) - 1} rows)\n")
    print(table(rows))


if __name__ == "__main__":
    main()
