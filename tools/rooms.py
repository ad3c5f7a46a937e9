"""Prints the rooms of the module's sources (the folders under src/), lowest first: each room's
lines, its share of src/, and the rooms it includes. A lower room never includes a higher one; an
include that runs back up, or a room the order leaves out, is named and the status is 1.

    python3 tools/rooms.py
"""
import re
import sys
from pathlib import Path

SOURCES = Path(__file__).resolve().parents[1] / "src"
# Lowest first: a room includes only rooms before it. docs/design.md gives the same order.
ORDER = ("common", "records", "xlsx", "console", "portal", "native", "workbook", "ledger", "pipeline", "batch",
         "module")
INCLUDE = re.compile(r'^#include "([a-z_]+)/', re.MULTILINE)


def rooms():
    """Each room's (lines, the other rooms its files include), by name."""
    found = {}
    for folder in sorted(path for path in SOURCES.iterdir() if path.is_dir()):
        texts = [path.read_text(encoding="utf-8") for path in sorted(folder.iterdir()) if path.is_file()]
        included = {room for text in texts for room in INCLUDE.findall(text)} - {folder.name}
        found[folder.name] = (sum(text.count("\n") for text in texts), included)
    return found


def arrows_back_up(found):
    """The includes that run from a room to one above it, and the rooms the order leaves out."""
    wrong = [f"{room} is not in the order" for room in found if room not in ORDER]
    wrong += [f"{room} is in the order but not under src/" for room in ORDER if room not in found]
    rank = {room: n for n, room in enumerate(ORDER)}
    for room, (_, included) in found.items():
        wrong += [f"{room} includes {other}, above it" for other in sorted(included)
                  if room in rank and rank.get(other, len(ORDER)) >= rank[room]]
    return wrong


def main():
    found = rooms()
    total = sum(lines for lines, _ in found.values())
    for room in sorted(found, key=lambda name: ORDER.index(name) if name in ORDER else len(ORDER)):
        lines, included = found[room]
        below = " ".join(other for other in ORDER if other in included)
        print(f"{room:<10}{lines:>6} lines {lines / total:>5.1%}  includes: {below or '-'}")
    print(f"{'src/':<10}{total:>6} lines")
    wrong = arrows_back_up(found)
    for line in wrong:
        print(f"rooms: {line}", file=sys.stderr)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
