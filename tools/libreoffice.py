"""What LibreOffice reads from an `.xlsx` file: the file converted headless to flat ODF (`.fods`),
which keeps each cell's type and its text in UTF-8 (a CSV would lose the types, and in the C
locale turn Chinese into question marks), then the first sheet's cells read from that XML."""
import os
import shutil
import subprocess
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

TABLE = "urn:oasis:names:tc:opendocument:xmlns:table:1.0"
OFFICE = "urn:oasis:names:tc:opendocument:xmlns:office:1.0"
TEXT = "urn:oasis:names:tc:opendocument:xmlns:text:1.0"


def soffice():
    """The LibreOffice program on this machine, or None."""
    return shutil.which("soffice") or shutil.which("libreoffice")


def convert(paths, folder, to, timeout=120):
    """Converts each file in `paths` to `folder/<stem>.<suffix>` in one headless run, `to` naming
    the suffix and, after a colon, the filter; their paths. A profile of its own, so a LibreOffice
    the user has open is neither used nor disturbed, and an environment of its own: what a test
    run preloads into its own processes (a sanitizer's runtime) is not LibreOffice's."""
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run([soffice(), f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                        "--convert-to", to, "--outdir", str(folder), *map(str, paths)],
                       check=True, capture_output=True, timeout=timeout,
                       env={"PATH": os.environ.get("PATH", os.defpath), "HOME": profile, "LANG": "C.UTF-8"})
    suffix = to.split(":", 1)[0]
    converted = [Path(folder) / f"{Path(p).stem}.{suffix}" for p in paths]
    missing = [str(p) for p in converted if not p.exists()]
    if missing:
        raise RuntimeError(f"LibreOffice did not convert {missing}")
    return converted


def to_fods(paths, folder, timeout=120):
    """Converts each `.xlsx` in `paths` to `folder/<stem>.fods`, which keeps what LibreOffice read."""
    return convert(paths, folder, "fods", timeout)


def _text(paragraph):
    """A paragraph's text as LibreOffice keeps it: runs of spaces, tabs and line breaks are
    elements of their own."""
    parts = [paragraph.text or ""]
    for child in paragraph:
        name = child.tag.rsplit("}", 1)[-1]
        if name == "s":
            parts.append(" " * int(child.get(f"{{{TEXT}}}c", "1")))
        elif name == "tab":
            parts.append("\t")
        elif name == "line-break":
            parts.append("\n")
        else:
            parts.append(_text(child))
        parts.append(child.tail or "")
    return "".join(parts)


def cells(fods):
    """{(row, column): (value type, value)} of the first sheet's cells that hold something, rows
    and columns from 1; a value is the number or boolean as written, or the text."""
    table = ElementTree.parse(fods).getroot().find(f".//{{{TABLE}}}table")
    found = {}
    row_number = 0
    for row in table.iter(f"{{{TABLE}}}table-row"):
        repeat_rows = int(row.get(f"{{{TABLE}}}number-rows-repeated", "1"))
        column = 0
        for cell in row:
            if cell.tag not in (f"{{{TABLE}}}table-cell", f"{{{TABLE}}}covered-table-cell"):
                continue
            repeat = int(cell.get(f"{{{TABLE}}}number-columns-repeated", "1"))
            kind = cell.get(f"{{{OFFICE}}}value-type")
            if kind is not None:
                if kind == "string":
                    value = "\n".join(_text(p) for p in cell.findall(f"{{{TEXT}}}p"))
                elif kind == "boolean":
                    value = cell.get(f"{{{OFFICE}}}boolean-value")
                else:
                    value = cell.get(f"{{{OFFICE}}}value")
                for r in range(repeat_rows):
                    for c in range(repeat):
                        found[(row_number + r + 1, column + c + 1)] = (kind, value)
            column += repeat
        row_number += repeat_rows
    return found
