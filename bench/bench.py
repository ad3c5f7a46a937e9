"""`make bench`: where a batch's time goes, what one save of the result costs, and how fast the
module's own code is.

1. One save of the result workbook at 1,000, 5,000 and 10,000 rows: the module's save, which
   writes natively, split into the check of the sheet, the writing of the file and the flush to
   disk with the rename (from the module's DEBUG record of each save and the timed `os` calls),
   beside the library's own save of the same workbook.
2. A batch of 4,000 numbers (about half of them qualifying) through `main` against the stand-in
   portal, started as a process of its own so that its work does not share this process's
   interpreter lock; then the same batch with `get_res` written in plain Python (bench/plain.py),
   whose save is the library's with the same flush and rename. The outside calls are timed
   through the namespace the module looks them up in.
3. `get_res` alone, with every outside call replaced, so no I/O is measured (run first).
4. LibreOffice (installed when missing and this runs as root) reads a natively saved sheet of
   10,000 rows of awkward texts as it reads the library's save of it, types included.
5. A batch across a simulated network link, as an agent's batch meets the portal: the stand-in
   portal taking 50 ms for each answer, behind a link (a process of its own) that adds a 30 ms
   round trip to every new connection and half of it to every piece each way. The module's batch
   with one number at a time (connections kept open alone) and with the command's four in
   flight, beside the same batch as a plain script asks it: one requests.post (or get) a query.
"""
import contextlib
import io
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

import openpyxl

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import plain  # noqa: E402
import vorlek  # noqa: E402
from standin_portal import DEFAULT_SESSION, synthetic  # noqa: E402
from tools import libreoffice  # noqa: E402
from tools.saves import recorded  # noqa: E402

NUMBERS = 4000
SIZES = (1000, 5000, 10000)
SAVES_AT_A_SIZE = 31
LIBRARY_SAVES = 3
MICRO_CALLS = 20000
LIBREOFFICE_ROWS = 10000

RECORD = {"CUST_NAME": "张*明", "PROD_PRC_NAME": "5G畅享套餐128元", "OPEN_TIME": "20190315103000",
          "CUR_FEE": "12345"}
CASES = [{"mkname": "流量膨胀活动", "mkcaseid": "1"},
         {"mkname": "流量膨胀无忧版活动", "mkcaseid": "2", "cust_group_id": "3", "channel_type": "4", "id_no": "5"}]
DETAILS = {"user_status_name": "正常", "three_avg_total_fee": "88.50", "city_code": "城关区",
           "area_code": "城关区东岗网格", "grid_code": "东岗东路微网格"}
ANSWERS = {"query_phone": (True, RECORD), "query_activity": (True, CASES),
           "query_means": (True, "预存100元送200元（当月生效）"), "query_details": (True, DETAILS)}


class Clock:
    """Wraps callables so that the time spent inside them adds up under one name."""

    def __init__(self):
        self.spent = {}
        self.calls = {}

    def timed(self, name, function):
        self.spent.setdefault(name, 0.0)
        self.calls.setdefault(name, 0)

        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.spent[name] += time.perf_counter() - start
                self.calls[name] += 1
        return call


@contextlib.contextmanager
def timed_durability(clock):
    """The save's flush to disk and rename: the module's calls on the interpreter's own `os`."""
    real = {name: getattr(os, name) for name in ("fsync", "replace")}
    for name, function in real.items():
        setattr(os, name, clock.timed("flush to disk, rename", function))
    try:
        yield
    finally:
        for name, function in real.items():
            setattr(os, name, function)


@contextlib.contextmanager
def substitutes(names):
    real = {name: getattr(vorlek, name) for name in names}
    for name, function in names.items():
        setattr(vorlek, name, function)
    try:
        yield
    finally:
        for name, function in real.items():
            setattr(vorlek, name, function)


def all_native(saves):
    refused = [reason for how, reason, _, _ in saves if how != "native"]
    if refused:
        raise SystemExit(f"bench: the module's save did not write natively: {refused[0]}")


# ---- 1. one save ---------------------------------------------------------------------------------

def one_save(work):
    """{rows: figures} of one save at each size, as the module makes it after every row."""
    queries = {name: (lambda *args, answer=answer: answer) for name, answer in ANSWERS.items()}
    figures = {}
    for size in SIZES:
        path = str(work / f"one-save-{size}.xlsx")
        for stale in work.glob(f"one-save-{size}*"):
            stale.unlink()
        workbook = vorlek.init(path)
        for number in range(size - 2):
            workbook.active.append([f"139{number:08d}", "流量膨胀无忧版活动", "预存100元送200元（当月生效）", "张*明",
                                    "5G畅享套餐128元", "20190315", 123.45 + number, "正常", "88.50", "城关区",
                                    "城关区东岗网格", "东岗东路微网格"])
        clock = Clock()
        with substitutes(queries), recorded() as saves, timed_durability(clock):
            # The first save of a workbook the writer has not seen encodes every row; the module
            # saves after each row, so the saves after it are the ones a batch makes.
            vorlek.get_res("13800000001", {}, workbook, workbook.active, path)
            first = saves[-1]
            durable, checks, writes, whole = [], [], [], []
            for _ in range(SAVES_AT_A_SIZE):
                before = clock.spent["flush to disk, rename"]
                start = time.perf_counter()
                vorlek.get_res("13800000001", {}, workbook, workbook.active, path)
                whole.append(time.perf_counter() - start)
                durable.append(clock.spent["flush to disk, rename"] - before)
                checks.append(saves[-1][2])
                writes.append(saves[-1][3])
        all_native(saves)
        rows = workbook.active.max_row
        library = []
        for _ in range(LIBRARY_SAVES):
            start = time.perf_counter()
            workbook.save(work / f"one-save-{size}-library.xlsx")
            library.append(time.perf_counter() - start)
        figures[rows] = {"first": first[2] + first[3], "check": statistics.median(checks),
                         "write": statistics.median(writes), "durable": statistics.median(durable),
                         "get_res": statistics.median(whole), "library": statistics.median(library),
                         "bytes": os.path.getsize(path)}
    return figures


# ---- 2. the batch -----------------------------------------------------------------------------

@contextlib.contextmanager
def portal_process(data_path, *options, module="standin_portal"):
    with tempfile.TemporaryDirectory() as scratch:
        port_file = Path(scratch) / "port"
        arguments = ["--data", str(data_path)] if data_path else []
        process = subprocess.Popen([sys.executable, "-m", module, *arguments, *options, "--port-file", str(port_file)],
                                   cwd=ROOT, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not port_file.exists() or not port_file.read_text().strip():
                if process.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("bench: the stand-in portal did not start")
                time.sleep(0.05)
            yield f"127.0.0.1:{port_file.read_text().strip()}"
        finally:
            process.terminate()
            process.wait(timeout=30)


def batch(work, source, steps):
    """One batch through `main`; (wall seconds, clock, saves recorded, rows written). `steps` is
    "module" or "plain Python"."""
    clock = Clock()
    real = {name: getattr(vorlek, name) for name in ("requests", "json", "pd")}
    names = {
        "requests": types.SimpleNamespace(post=clock.timed("requests", real["requests"].post),
                                          get=clock.timed("requests", real["requests"].get)),
        "json": types.SimpleNamespace(loads=clock.timed("json.loads", real["json"].loads)),
        "pd": types.SimpleNamespace(read_excel=clock.timed("input read", real["pd"].read_excel), isna=real["pd"].isna),
    }
    if steps == "plain Python":
        namespace = vars(vorlek)
        real_init = vorlek.init

        def init(res_path, /):
            # The library's save is what the plain-Python steps call: timed on the workbook itself.
            workbook = real_init(res_path)
            workbook.save = clock.timed("workbook save", workbook.save)
            return workbook
        names["init"] = init
        names["get_res"] = lambda phone, cookies, wk, ws, res_path: plain.get_res(namespace, phone, cookies, wk, ws,
                                                                                  res_path)
    folder = work / steps.replace(" ", "-")
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    shutil.copy(source, folder / source.name)
    os.chdir(folder)
    sys.stdin = io.StringIO(f"{folder / source.name}\n{DEFAULT_SESSION}\n")
    try:
        with substitutes(names), recorded() as saves, timed_durability(clock), \
                contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            vorlek.main()
            wall = time.perf_counter() - start
    finally:
        sys.stdin = sys.__stdin__
        os.chdir(work)
    (result,) = [p for p in folder.glob("phones*.xlsx") if p.name != source.name]
    rows = openpyxl.load_workbook(result).active.max_row - 1
    return wall, clock, saves, rows


def batches(work):
    data = synthetic(NUMBERS, qualifying_ratio=0.5, seed=1)
    data_path = work / "portal.json"
    data_path.write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")
    source = work / "phones.xlsx"
    sheet = openpyxl.Workbook()
    for number in data["subscribers"]:
        sheet.active.append([number])
    sheet.save(source)
    os.environ.pop("VORLEK_TIMEOUT", None)
    with portal_process(data_path, "--port", "0") as address:
        os.environ["VORLEK_PORTAL"] = address
        return {steps: batch(work, source, steps) for steps in ("module", "plain Python")}


# ---- 5. across a link -------------------------------------------------------------------------

LINK_NUMBERS = 300
ROUND_TRIP = 0.030
PORTAL_TIME = 0.050


def link_batch(work, source, label, names, parallel):
    """One batch through `main` with `names` bound in the namespace and VORLEK_PARALLEL at
    `parallel`; (wall seconds, the first column of its rows, in order)."""
    folder = work / label
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    os.chdir(folder)
    os.environ["VORLEK_PARALLEL"] = str(parallel)
    sys.stdin = io.StringIO(f"{source}\n{DEFAULT_SESSION}\n")
    try:
        with substitutes(names), contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            vorlek.main()
            wall = time.perf_counter() - start
    finally:
        sys.stdin = sys.__stdin__
        os.chdir(work)
        del os.environ["VORLEK_PARALLEL"]
    (result,) = [p for p in source.parent.glob("phones2*.xlsx")]
    rows = [row[0] for row in openpyxl.load_workbook(result).active.iter_rows(min_row=2, values_only=True)]
    result.rename(folder / result.name)
    return wall, rows


def across_a_link(work):
    data = synthetic(LINK_NUMBERS, qualifying_ratio=0.5, seed=2)
    data_path = work / "link-portal.json"
    data_path.write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")
    source = work / "link" / "phones.xlsx"
    source.parent.mkdir(exist_ok=True)
    sheet = openpyxl.Workbook()
    for number in data["subscribers"]:
        sheet.active.append([number])
    sheet.save(source)
    os.environ.pop("VORLEK_TIMEOUT", None)
    plain_names = {name: getattr(plain, name) for name in ("query_phone", "query_activity", "query_means",
                                                           "query_details")}
    plain_names["get_res"] = lambda phone, cookies, wk, ws, res_path: plain.get_res(vars(vorlek), phone, cookies, wk,
                                                                                    ws, res_path)
    with portal_process(data_path, "--port", "0", "--latency", str(PORTAL_TIME)) as portal, \
            portal_process(None, "--to", portal, "--round-trip", str(ROUND_TRIP), module="standin_portal.link") as link:
        os.environ["VORLEK_PORTAL"] = link
        runs = {"plain Python": link_batch(work / "link", source, "plain", plain_names, 1),
                "module, one at a time": link_batch(work / "link", source, "one", {}, 1),
                "module, 4 in flight": link_batch(work / "link", source, "four", {}, 4)}
    return runs


# ---- 3. get_res alone --------------------------------------------------------------------------

def micro():
    """get_res with substitute queries, a list for the sheet and a workbook whose save writes no
    file: the module's own cost per number, beside the same steps written in plain Python."""
    substituted = {
        "query_phone": lambda phone_no, header, cookie: ANSWERS["query_phone"],
        "query_activity": lambda phone_no, mkname, header, cookie: ANSWERS["query_activity"],
        "query_means": lambda phone_no, activity, header, cookie: ANSWERS["query_means"],
        "query_details": lambda phone_no, header, cookie: ANSWERS["query_details"],
    }
    workbook = types.SimpleNamespace(save=lambda path: None)
    cookies = {"JSESSIONID": DEFAULT_SESSION}
    namespace = vars(vorlek)
    candidates = {
        "module": lambda sheet: vorlek.get_res("13800000001", cookies, workbook, sheet, None),
        "plain Python": lambda sheet: plain.get_res(namespace, "13800000001", cookies, workbook, sheet, None),
    }
    rates = {}
    with substitutes(substituted):
        for label, call in candidates.items():
            best = float("inf")
            for _ in range(5):
                sheet = []
                start = time.perf_counter()
                for _ in range(MICRO_CALLS):
                    call(sheet)
                best = min(best, time.perf_counter() - start)
                assert len(sheet) == MICRO_CALLS and len(sheet[0]) == 12
            rates[label] = MICRO_CALLS / best
    return rates


# ---- 4. LibreOffice ----------------------------------------------------------------------------

AWKWARD = ["013800000001", "007", "#N/A", "#REF!", "=1+1", '=HYPERLINK("http://x")', " 前后有空格 ", "a\r\nb",
           "营销活动", "𠀀 outside the BMP 😀", "&<>\"'", "TRUE", "1e5", "", "   ", "x" * 2000]


def install_libreoffice():
    if libreoffice.soffice():
        return "already installed"
    if os.geteuid() != 0:
        return None
    environment = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    for command in (["apt-get", "update"], ["apt-get", "install", "-y", "--no-install-recommends",
                                            "libreoffice-calc-nogui"]):
        if subprocess.run(command, env=environment, capture_output=True).returncode != 0:
            return None
    return "installed now" if libreoffice.soffice() else None


def libreoffice_check(work):
    how = install_libreoffice()
    if how is None:
        return None
    path = work / "libreoffice-native.xlsx"
    for stale in (path, work / "libreoffice-library.xlsx"):
        stale.unlink(missing_ok=True)
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    for number in range(LIBREOFFICE_ROWS):
        text = AWKWARD[number % len(AWKWARD)]
        as_text = openpyxl.cell.cell.Cell(sheet, value=text)
        as_text.data_type = "s"  # the module's way: a portal text stays text, whatever it looks like
        sheet.append([as_text, number, number / 8, number % 3 == 0, None, 2 ** 60 + number, -number * 0.25])
    queries = {name: (lambda *args, answer=answer: answer) for name, answer in ANSWERS.items()}
    with substitutes(queries), recorded() as saves:
        vorlek.get_res("13800000001", {}, workbook, sheet, str(path))
    all_native(saves)
    workbook.save(work / "libreoffice-library.xlsx")
    start = time.perf_counter()
    native, library = libreoffice.to_fods([path, work / "libreoffice-library.xlsx"], work / "fods")
    seconds = time.perf_counter() - start
    read, expected = libreoffice.cells(native), libreoffice.cells(library)
    kinds = sorted({kind for kind, _ in read.values()})
    return {"how": how, "same": read == expected, "cells": len(read), "kinds": kinds, "seconds": seconds,
            "differing": sum(1 for key in set(read) | set(expected) if read.get(key) != expected.get(key))}


# ---- the report --------------------------------------------------------------------------------

def main():
    work = ROOT / "build" / "bench"
    work.mkdir(parents=True, exist_ok=True)
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, {platform.processor() or platform.system()}, "
          f"Python {platform.python_version()}, openpyxl {openpyxl.__version__}\n")

    # First, while the process holds nothing else: the sections after it leave large workbooks
    # behind for the collector.
    rates = micro()
    print("get_res alone, with substitute queries and no file:")
    for label, rate in rates.items():
        print(f"  {label:<14}{rate:>10,.0f} calls per second ({1e6 / rate:.2f} µs a number)")
    print(f"  the module runs {rates['module'] / rates['plain Python']:.2f} times the calls per second\n")

    saves = one_save(work)
    print("one save of the result, by rows in the sheet (medians; the module's save is native)")
    print(f"{'rows':>7}{'check':>10}{'writing':>10}{'flush+rename':>14}{'whole save':>12}{'library':>11}"
          f"{'ratio':>8}{'first save':>12}{'file':>10}")
    for rows, f in saves.items():
        whole = f["check"] + f["write"] + f["durable"]
        print(f"{rows:>7,}{f['check'] * 1e3:>8.2f}ms{f['write'] * 1e3:>8.2f}ms{f['durable'] * 1e3:>12.2f}ms"
              f"{whole * 1e3:>10.2f}ms{f['library'] * 1e3:>9.0f}ms{f['library'] / whole:>7.0f}x"
              f"{f['first'] * 1e3:>10.1f}ms{f['bytes'] / 1024:>8.0f}KB")
    low, high = saves[min(saves)], saves[max(saves)]
    whole_high = high["check"] + high["write"] + high["durable"]
    print(f"  goal: one save at {max(saves):,} rows at most 1/20 of the library's: "
          f"1/{high['library'] / whole_high:.0f} {'met' if whole_high * 20 <= high['library'] else 'MISSED'}")
    print(f"  goal: the writing at {max(saves):,} rows at most 3 times that at {min(saves):,}: "
          f"{high['write'] / low['write']:.2f} times {'met' if high['write'] <= 3 * low['write'] else 'MISSED'}\n")

    runs = batches(work)
    for steps, (wall, clock, recorded, rows) in runs.items():
        print(f"batch, {steps} steps: {NUMBERS} numbers, {rows} rows written, {wall:.1f} s in all")
        if steps == "module":
            all_native(recorded)
            clock.spent["checking the sheet"] = sum(check for _, _, check, _ in recorded)
            clock.calls["checking the sheet"] = len(recorded)
            clock.spent["workbook save"] = sum(write for _, _, _, write in recorded)
            clock.calls["workbook save"] = len(recorded)
            names = ("requests", "json.loads", "checking the sheet", "workbook save", "flush to disk, rename",
                     "input read")
        else:
                names = ("requests", "json.loads", "workbook save", "flush to disk, rename", "input read")
        own = wall - sum(clock.spent[name] for name in names)
        print(f"  {'where the time goes':<26}{'calls':>8}{'ms per number':>15}{'share':>9}")
        for name in names:
            spent = clock.spent[name]
            label = "writing the file (native)" if name == "workbook save" and steps == "module" else name
            print(f"  {label:<26}{clock.calls[name]:>8}{spent / NUMBERS * 1000:>15.3f}{spent / wall:>9.2%}")
        print(f"  {'the rest':<26}{'':>8}{own / NUMBERS * 1000:>15.3f}{own / wall:>9.2%}\n")
    module, plain_python = runs["module"][0], runs["plain Python"][0]
    print(f"  goal: the batch at least 4 times faster than the plain-Python one: {plain_python / module:.1f} times "
          f"{'met' if plain_python >= 4 * module else 'MISSED'}\n")

    runs = across_a_link(work)
    plain_wall, plain_rows = runs["plain Python"]
    print(f"batch across a link: {LINK_NUMBERS} numbers, a {ROUND_TRIP * 1000:.0f} ms round trip, "
          f"{PORTAL_TIME * 1000:.0f} ms of the portal's own for each answer")
    for label, (wall, rows) in runs.items():
        same = "the same rows, in order" if rows == plain_rows else "ROWS DIFFER from the plain script's"
        print(f"  {label:<24}{wall / LINK_NUMBERS * 1000:>8.0f} ms a number  {wall / plain_wall:>6.3f} of the plain "
              f"script's time  ({len(rows)} rows; {same})")
    one, four = runs["module, one at a time"][0] / plain_wall, runs["module, 4 in flight"][0] / plain_wall
    print(f"  goal: the command's default at most 0.25 of the plain script's time: {four:.3f} "
          f"{'met' if four <= 0.25 else 'MISSED'}")
    print(f"  goal: one at a time (connections kept open alone) at most 0.8: {one:.3f} "
          f"{'met' if one <= 0.8 else 'MISSED'}\n")

    checked = libreoffice_check(work)
    if checked is None:
        print("LibreOffice: not installed, and this is not root: install libreoffice-calc-nogui to compare")
    else:
        print(f"LibreOffice ({checked['how']}): {LIBREOFFICE_ROWS:,} rows, native and library saves converted to "
              f".fods in {checked['seconds']:.1f} s: {checked['cells']:,} cells of kinds {', '.join(checked['kinds'])}; "
              f"{'the same cells, values and types in both' if checked['same'] else str(checked['differing']) + ' cells DIFFER'}")


if __name__ == "__main__":
    main()
