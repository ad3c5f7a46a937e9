"""`make bench`: where a batch's time goes, and how fast the module's own code is.

A batch of 2,000 numbers (about half of them qualifying) runs through `main` against the
stand-in portal, started as a process of its own so that its work does not share this
process's interpreter lock. The module's outside calls are timed through the namespace it
looks them up in: the requests, `json.loads`, the workbook's saves and the sheet's appends.
What is left of the wall time is the module's own code. A micro-benchmark then times `get_res`
alone, with every outside call replaced, so no I/O is measured.
"""
import contextlib
import io
import json
import os
import platform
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

NUMBERS = 2000
MICRO_CALLS = 20000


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
def portal_process(data_path):
    with tempfile.TemporaryDirectory() as scratch:
        port_file = Path(scratch) / "port"
        process = subprocess.Popen([sys.executable, "-m", "standin_portal", "--data", str(data_path),
                                    "--port", "0", "--port-file", str(port_file)],
                                   cwd=ROOT, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while not port_file.exists():
                if process.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("bench: the stand-in portal did not start")
                time.sleep(0.05)
            yield f"127.0.0.1:{port_file.read_text().strip()}"
        finally:
            process.terminate()
            process.wait(timeout=30)


def batch(work):
    data = synthetic(NUMBERS, qualifying_ratio=0.5, seed=1)
    data_path = work / "portal.json"
    data_path.write_text(json.dumps(data, ensure_ascii=False), encoding="utf-8")
    source = work / "phones.xlsx"
    sheet = openpyxl.Workbook()
    for number in data["subscribers"]:
        sheet.active.append([number])
    sheet.save(source)

    clock = Clock()
    saves = []  # (rows already in the sheet, seconds)
    real = {name: getattr(vorlek, name) for name in ("requests", "json", "init", "pd")}
    vorlek.requests = types.SimpleNamespace(post=clock.timed("requests", real["requests"].post),
                                            get=clock.timed("requests", real["requests"].get))
    vorlek.json = types.SimpleNamespace(loads=clock.timed("json.loads", real["json"].loads))
    set_up = "input read, result set up"
    vorlek.pd = types.SimpleNamespace(read_excel=clock.timed(set_up, real["pd"].read_excel), isna=real["pd"].isna)
    create = clock.timed(set_up, real["init"])

    def init(res_path, /):
        workbook = create(res_path)
        save, append = workbook.save, workbook.active.append

        def timed_save(path):
            start = time.perf_counter()
            try:
                return save(path)
            finally:
                saves.append((workbook.active.max_row, time.perf_counter() - start))
        workbook.save = timed_save
        workbook.active.append = clock.timed("sheet append", append)
        return workbook

    vorlek.init = init
    # The save's flush to disk and its rename are the module's calls on the interpreter's own `os`.
    durable = "flush to disk, rename"
    real_os = {name: getattr(os, name) for name in ("fsync", "replace")}
    for name, function in real_os.items():
        setattr(os, name, clock.timed(durable, function))
    os.chdir(work)
    with portal_process(data_path) as address:
        os.environ["VORLEK_PORTAL"] = address
        sys.stdin = io.StringIO(f"{source}\n{DEFAULT_SESSION}\n")
        console = io.StringIO()
        start = time.perf_counter()
        with contextlib.redirect_stdout(console):
            vorlek.main()
        wall = time.perf_counter() - start
    for name, value in real.items():
        setattr(vorlek, name, value)
    for name, function in real_os.items():
        setattr(os, name, function)
    sys.stdin = sys.__stdin__
    clock.spent["workbook save"] = sum(seconds for _, seconds in saves)
    clock.calls["workbook save"] = len(saves)
    return wall, clock, saves


def micro():
    """get_res with substitute queries, a list for the sheet and a workbook whose save writes no
    file: the module's own cost per number, beside the same steps written in plain Python."""
    record = {"CUST_NAME": "张*明", "PROD_PRC_NAME": "5G畅享套餐128元", "OPEN_TIME": "20190315103000",
              "CUR_FEE": "12345"}
    cases = [{"mkname": "流量膨胀活动", "mkcaseid": "1"},
             {"mkname": "流量膨胀无忧版活动", "mkcaseid": "2", "cust_group_id": "3", "channel_type": "4",
              "id_no": "5"}]
    details = {"user_status_name": "正常", "three_avg_total_fee": "88.50", "city_code": "城关区",
               "area_code": "城关区东岗网格", "grid_code": "东岗东路微网格"}
    answers = {"query_phone": (True, record), "query_activity": (True, cases),
               "query_means": (True, "预存100元送200元（当月生效）"), "query_details": (True, details)}
    substitutes = {
        "query_phone": lambda phone_no, header, cookie: answers["query_phone"],
        "query_activity": lambda phone_no, mkname, header, cookie: answers["query_activity"],
        "query_means": lambda phone_no, activity, header, cookie: answers["query_means"],
        "query_details": lambda phone_no, header, cookie: answers["query_details"],
    }
    workbook = types.SimpleNamespace(save=lambda path: None)
    cookies = {"JSESSIONID": DEFAULT_SESSION}
    real = {name: getattr(vorlek, name) for name in substitutes}
    for name, function in substitutes.items():
        setattr(vorlek, name, function)
    namespace = vars(vorlek)
    candidates = {
        "module": lambda sheet: vorlek.get_res("13800000001", cookies, workbook, sheet, None),
        "plain Python": lambda sheet: plain.get_res(namespace, "13800000001", cookies, workbook, sheet, None),
    }
    rates = {}
    try:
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
    finally:
        for name, function in real.items():
            setattr(vorlek, name, function)
    return rates


def save_growth(saves):
    points = []
    for rows in (10, 100, 250, 500, 750, 1000):
        near = [seconds for written, seconds in saves if abs(written - rows) <= 5]
        if near:
            points.append((rows, sum(near) / len(near)))
    return points


def main():
    work = ROOT / "build" / "bench"
    work.mkdir(parents=True, exist_ok=True)
    wall, clock, saves = batch(work)
    rates = micro()

    rows = len(saves)
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, {platform.processor() or platform.system()}, "
          f"Python {platform.python_version()}")
    print(f"batch: {NUMBERS} numbers, {rows} rows written, {wall:.1f} s in all\n")
    own = wall - sum(clock.spent.values())
    print(f"{'where the time goes':<28}{'calls':>8}{'ms per number':>15}{'share':>9}")
    for name in ("requests", "json.loads", "workbook save", "flush to disk, rename", "sheet append",
                 "input read, result set up"):
        spent = clock.spent[name]
        print(f"{name:<28}{clock.calls[name]:>8}{spent / NUMBERS * 1000:>15.3f}{spent / wall:>9.2%}")
    print(f"{'module (the rest)':<28}{'':>8}{own / NUMBERS * 1000:>15.3f}{own / wall:>9.2%}")
    print(f"{'total':<28}{'':>8}{wall / NUMBERS * 1000:>15.3f}{1:>9.2%}\n")
    print("one save, by rows already in the sheet")
    for written, seconds in save_growth(saves):
        print(f"  {written:>5} rows  {seconds * 1000:8.2f} ms")
    print("\nget_res alone, with substitute queries and no file:")
    for label, rate in rates.items():
        print(f"  {label:<14}{rate:>10,.0f} calls per second ({1e6 / rate:.2f} µs a number)")
    print(f"  the module runs {rates['module'] / rates['plain Python']:.2f} times the calls per second")


if __name__ == "__main__":
    main()
