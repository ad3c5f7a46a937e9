"""Compiles a gettext catalog source (.po) into the binary catalog (.mo) that Python's gettext
reads: `python tools/msgfmt.py SOURCE.po TARGET.mo`. Only what the project's catalogs use:
msgid and msgstr, one or more quoted lines each, comments; no plural forms, no contexts."""
import ast
import struct
import sys


def read_catalog(path):
    entries = {}
    key = value = None
    current = None
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, start=1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("msgid "):
                if key is not None:
                    entries[key] = value
                key, value, current = ast.literal_eval(line[6:]), None, "id"
            elif line.startswith("msgstr "):
                value, current = ast.literal_eval(line[7:]), "str"
            elif line.startswith('"') and current is not None:
                if current == "id":
                    key += ast.literal_eval(line)
                else:
                    value += ast.literal_eval(line)
            else:
                raise SystemExit(f"{path}:{number}: not understood: {line}")
    if key is not None:
        entries[key] = value
    # An empty translation is no translation: the English text stays.
    return {k: v for k, v in entries.items() if v}


def mo_bytes(entries):
    keys = sorted(entries, key=lambda k: k.encode("utf-8"))
    ids = [k.encode("utf-8") for k in keys]
    strs = [entries[k].encode("utf-8") for k in keys]
    header = 7 * 4
    ids_table = header
    strs_table = ids_table + 8 * len(keys)
    data_start = strs_table + 8 * len(keys)
    data = b""
    id_spans, str_spans = [], []
    for blob, spans in ((ids, id_spans), (strs, str_spans)):
        for item in blob:
            spans.append((len(item), data_start + len(data)))
            data += item + b"\0"
    out = struct.pack("<7I", 0x950412DE, 0, len(keys), ids_table, strs_table, 0, 0)
    for length, offset in id_spans + str_spans:
        out += struct.pack("<2I", length, offset)
    return out + data


def main(argv):
    source, target = argv
    with open(target, "wb") as out:
        out.write(mo_bytes(read_catalog(source)))


if __name__ == "__main__":
    main(sys.argv[1:])
