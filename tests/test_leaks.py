"""Every function, on every path that matters, called many times: no memory and no reference
to the caller's objects may be left behind."""
import gc
import logging
import os
import sys
import tempfile

import openpyxl
import pytest

from support import (CASE, COOKIES, DETAILS, HEADERS, MEANS, RECORD, FakeRequests, FakeTime, FakeWorkbook, InTurn,
                     Sink, as_json, details_answer, openpyxl_forgetting, os_with, pandas_reading, post_answer,
                     raising, returning, serving, whole)

# Blocks are counted over rounds of ROUND calls after a warm-up; a leak of one object a call keeps
# ROUND blocks a round, far above ALLOWANCE, while the interpreter's own caches settling keep far
# fewer. A reference planted in one of the paths below (one extra Py_INCREF a call) fails at this
# count. Where the interpreter allocates with malloc (the sanitizer run) blocks cannot be counted;
# the calls then go through every path under AddressSanitizer.
ROUND = 300
ALLOWANCE = 40

ANSWERS = {
    "phone": post_answer(RECORD),
    "activity": post_answer([CASE]),
    "means": post_answer([{"means_name": "次月生效"}, {"means_name": MEANS}]),
    "details": details_answer("0000", [DETAILS]),
}


def portal(**overrides):
    return FakeRequests({**ANSWERS, **overrides}, record=False)


def row_args(workbook=None, target="r.xlsx"):
    # a mapping of its own: the login dialogue stores the new cookie in it
    return ("1", dict(COOKIES), workbook or FakeWorkbook(record=False), Sink(), target)


NO_SLEEP = FakeTime(record=False)

# id: (function, args, names bound in the module, environment, expected result or exception type)
PATHS = {
    "init-new": ("init", ("r.xlsx",), {"os": os_with(False), "openpyxl": openpyxl_forgetting()}, {}, FakeWorkbook),
    "init-existing": ("init", ("r.xlsx",), {"os": os_with(True), "openpyxl": openpyxl_forgetting()}, {}, FakeWorkbook),
    "init-error": ("init", (7,), {"os": os_with(raising(TypeError()))}, {}, TypeError),
    "arguments-refused": ("query_phone", ("1",), {}, {}, TypeError),
    "phone-found": ("query_phone", ("1", HEADERS, COOKIES), {"requests": portal()}, {}, (True, RECORD)),
    "phone-declared-failure": ("query_phone", ("1", HEADERS, COOKIES),
                               {"requests": portal(phone={"fail": True, "resultdesc": "无此用户"})},
                               {}, (False, "无此用户")),
    "phone-not-json": ("query_phone", ("1", HEADERS, COOKIES), {"requests": portal(phone="<html>")},
                       {}, (False, "登录状态过期")),
    "phone-connection-error": ("query_phone", ("1", HEADERS, COOKIES),
                               {"requests": portal(phone=ConnectionRefusedError(111, "refused"))},
                               {}, (False, "登录状态过期")),
    "phone-interrupt": ("query_phone", ("1", HEADERS, COOKIES),
                        {"requests": portal(phone=KeyboardInterrupt())}, {}, KeyboardInterrupt),
    "phone-missing-member": ("query_phone", ("1", HEADERS, COOKIES),
                             {"requests": portal(phone={"fail": False})}, {}, KeyError),
    "phone-not-an-object": ("query_phone", ("1", HEADERS, COOKIES), {"requests": portal(phone=[1])},
                            {}, TypeError),
    "bad-setting": ("query_phone", ("1", HEADERS, COOKIES), {"requests": portal()}, {"VORLEK_PORTAL": ""},
                    ValueError),
    "activity-found": ("query_activity", ("1", "膨胀", HEADERS, COOKIES), {"requests": portal()}, {},
                       (True, [CASE])),
    "means-found": ("query_means", ("1", CASE, HEADERS, COOKIES), {"requests": portal()}, {},
                    (True, MEANS)),
    "means-none-this-month": ("query_means", ("1", CASE, HEADERS, COOKIES),
                              {"requests": portal(means=post_answer([{"means_name": "次月"}]))}, {},
                              (False, "无当月生效")),
    "means-case-incomplete": ("query_means", ("1", {"mkcaseid": 1}, HEADERS, COOKIES), {"requests": portal()},
                              {}, KeyError),
    "means-name-not-text": ("query_means", ("1", CASE, HEADERS, COOKIES),
                            {"requests": portal(means=post_answer([{"means_name": 5}]))}, {}, TypeError),
    "details-found": ("query_details", ("+86 138", HEADERS, COOKIES), {"requests": portal()}, {},
                      (True, DETAILS)),
    "details-unknown": ("query_details", ("1", HEADERS, COOKIES),
                        {"requests": portal(details=details_answer("0002", None))},
                        {}, (False, "未查询到该用户信息")),
    "details-empty-list": ("query_details", ("1", HEADERS, COOKIES),
                           {"requests": portal(details=details_answer("0", []))}, {}, IndexError),
    "details-phone-not-text": ("query_details", (13800000000, HEADERS, COOKIES), {"requests": portal()}, {},
                               TypeError),
    "row-written": ("get_res", row_args(FakeWorkbook(content=b"rows", record=False)), {"requests": portal()}, {},
                    None),
    "row-with-unstorable-text": ("get_res", row_args(),
                                 {"requests": portal(phone=post_answer({**RECORD, "CUST_NAME": "张\x0b三"}))}, {},
                                 None),
    "row-save-fails": ("get_res", row_args(FakeWorkbook(content=b"half", error=OSError(28, "disk full"),
                                                        record=False)),
                       {"requests": portal()}, {}, OSError),
    "row-saved-to-no-path": ("get_res", row_args(target=None), {"requests": portal()}, {}, None),
    # the library's own workbook, written by the native writer (its sheet here forgets the rows)
    "row-saved-natively": ("get_res", row_args(openpyxl.Workbook()), {"requests": portal()}, {}, None),
    "no-case": ("get_res", row_args(), {"requests": portal(activity=post_answer([{"mkname": "膨胀"}]))}, {}, None),
    "means-fails-record-incomplete": (
        "get_res", row_args(),
        {"requests": portal(phone=post_answer({"CUST_NAME": "x"}), means="<html>")}, {}, KeyError),
    "fee-not-a-number": ("get_res", row_args(), {"requests": portal(phone=post_answer({**RECORD, "CUR_FEE": "abc"}))},
                         {}, ValueError),
    "open-time-unsliceable": ("get_res", row_args(),
                              {"requests": portal(phone=post_answer({**RECORD, "OPEN_TIME": 5}))}, {}, TypeError),
    "pair-too-short": ("get_res", row_args(), {"query_phone": returning((True,))}, {}, ValueError),
    "pair-from-iterator": ("get_res", row_args(), {"query_phone": lambda *a: iter([False, "x", "y"])}, {},
                           ValueError),
    "login-dialogue-twice": ("get_res", row_args(), {"query_phone": returning((False, "登录状态过期")),
                                                     "time": NO_SLEEP}, {}, None),
    "login-expired-at-details": ("get_res", row_args(), {"requests": portal(details="<html>"), "time": NO_SLEEP},
                                 {}, None),
    "outage-waited-out": ("get_res", row_args(),
                          {"requests": FakeRequests({**ANSWERS, "phone": InTurn(
                              [ConnectionRefusedError(111, "Connection refused"), ANSWERS["phone"]] * 2000)},
                              record=False), "time": NO_SLEEP}, {"VORLEK_OUTAGE_PAUSES": "1,1"}, None),
    "row-value-no-cell-holds": ("get_res", ("1", dict(COOKIES), FakeWorkbook(record=False), openpyxl.Workbook().active,
                                            "r.xlsx"),
                                {"requests": portal(details=details_answer("0000", [{**DETAILS, "area_code": [1]}]))},
                                {}, ValueError),
    # a batch whose result workbook saves nothing, so that no call leaves a file behind
    "batch": ("main", (), {"pd": pandas_reading([13800000000.0, None, "x", "  "]), "openpyxl": openpyxl_forgetting(),
                           "init": lambda path: FakeWorkbook(), "get_res": lambda *args: None}, {}, None),
    "batch-empty-sheet": ("main", (), {"pd": pandas_reading([]), "openpyxl": openpyxl_forgetting(),
                                       "init": lambda path: FakeWorkbook()}, {}, None),
    "batch-number-fails": ("main", (), {"pd": pandas_reading(["1"]), "openpyxl": openpyxl_forgetting(),
                                        "init": lambda path: FakeWorkbook(), "get_res": raising(KeyError("x"))},
                           {}, KeyError),
    "batch-bad-setting": ("main", (), {}, {"VORLEK_TIMEOUT": "0"}, ValueError),
    "batch-resume-refused": ("main", (), {}, {"VORLEK_RESUME": "nothing.xlsx"}, FileNotFoundError),
}


def outcome(function, args):
    try:
        return function(*args)
    except BaseException as error:  # the interrupt path is one of the measured ones
        return type(error)


def growth(function, args, calls=ROUND):
    """Blocks kept by a round of calls after a warm-up: the least of up to six rounds, since a
    leak shows in every round while a one-off (a table of the interpreter growing) does not. The
    interpreter's own caches may still be filling after the warm-up (3.13's take thousands of
    calls of a batch on a loaded machine), so rounds go on, up to six, until one of them keeps
    less than ALLOWANCE: a leak of one object a call keeps ROUND blocks in every one of them.
    None where the interpreter cannot count its blocks."""
    for _ in range(calls // 3):
        outcome(function, args)
    counting = bool(sys.getallocatedblocks())
    kept = []
    for _ in range(6 if counting else 1):
        # Garbage of earlier tests in this process is collected first, not while a round runs: a
        # leaked reference keeps its object alive through any collection.
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(calls):
            outcome(function, args)
        gc.collect()
        kept.append(sys.getallocatedblocks() - before)
        if len(kept) >= 3 and min(kept) < ALLOWANCE:
            break
    return min(kept) if counting else None


@pytest.fixture
def quick_disk(monkeypatch):
    """A working folder in memory where there is one: the path that writes a file flushes it to
    disk at every call, which costs a real disk milliseconds each."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=base) as folder:
        monkeypatch.chdir(folder)
        yield folder


@pytest.mark.parametrize("name, args, bound, environment, expected", PATHS.values(), ids=list(PATHS))
def test_no_leak(mod, monkeypatch, quick_disk, name, args, bound, environment, expected):
    function = getattr(mod, name)
    for key, value in bound.items():
        monkeypatch.setattr(mod, key, value)
    for key, value in environment.items():
        monkeypatch.setenv(key, value)
    monkeypatch.setattr(sys, "stdin", Sink())
    monkeypatch.setattr(sys, "stdout", Sink())
    # The records of failed exchanges are still made; the test runner's own log capture, which
    # keeps every record, does not see them.
    monkeypatch.setattr(logging.getLogger("vorlek"), "propagate", False)

    result = outcome(function, args)
    if isinstance(expected, type):
        assert result is expected or isinstance(result, expected)
    else:
        assert result == expected

    # None is left out: every thread of the interpreter moves its count.
    owned = [arg for arg in args if arg is not None]
    gc.collect()  # counted as growth() leaves them: with no garbage that refers to them
    counts = [sys.getrefcount(arg) for arg in owned]
    kept = growth(function, args)
    assert [sys.getrefcount(arg) for arg in owned] == counts
    assert kept is None or kept < ALLOWANCE, f"{kept} blocks left behind by {ROUND} calls"
    assert os.listdir(quick_disk) in ([], ["r.xlsx"])


# The request library the module imported, against a server of the tests' own: each way the
# exchange ends, on a worker thread of its own when the exchange has a time bound. Fewer calls a
# round, each being a real exchange; a leak of one object a call still passes the allowance.
EXCHANGE_ROUND = 100
EXCHANGES = {  # id: (the portal's answer, VORLEK_TIMEOUT, the pair)
    "found": (as_json(post_answer(RECORD)), None, (True, RECORD)),
    "redirect-within-a-time-bound": (whole(b"", None, 302, [("Location", "/sellstd_webapp/login.jsp")]), "30",
                                     (False, "登录状态过期")),
}


@pytest.mark.parametrize("answer, timeout, expected", EXCHANGES.values(), ids=list(EXCHANGES))
def test_no_leak_through_the_request_library(mod, monkeypatch, answer, timeout, expected):
    monkeypatch.setattr(logging.getLogger("vorlek"), "propagate", False)
    if timeout is not None:
        monkeypatch.setenv("VORLEK_TIMEOUT", timeout)
    with serving(lambda request: answer, record=False) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        assert mod.query_phone("1", HEADERS, COOKIES) == expected
        gc.collect()
        counts = [sys.getrefcount(arg) for arg in (HEADERS, COOKIES)]
        kept = growth(mod.query_phone, ("1", HEADERS, COOKIES), EXCHANGE_ROUND)
    assert [sys.getrefcount(arg) for arg in (HEADERS, COOKIES)] == counts
    assert kept is None or kept < ALLOWANCE, f"{kept} blocks left behind by {EXCHANGE_ROUND} calls"


# Whole batches through main(), one number at a time and a few in flight: what a batch keeps may
# not grow with its numbers (a leak of one object a number keeps 24 more blocks a batch of 32 than
# one of 8).
@pytest.mark.parametrize("parallel", ["1", "4"])
def test_a_batch_keeps_nothing_for_its_numbers(mod, monkeypatch, quick_disk, parallel):
    import io

    from standin_portal import StandinPortal
    from standin_portal.data import synthetic
    from support import write_phones

    monkeypatch.setattr(logging.getLogger("vorlek"), "propagate", False)
    monkeypatch.setattr(sys, "stdout", Sink())
    monkeypatch.setenv("VORLEK_PARALLEL", parallel)
    data = synthetic(32, qualifying_ratio=0.5, seed=3)
    with StandinPortal(data) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)

        def kept_by_a_batch(count):
            folder = os.path.join(quick_disk, str(count))
            os.mkdir(folder)
            write_phones(os.path.join(folder, "phones.xlsx"), list(data["subscribers"])[:count])
            def batch():
                monkeypatch.chdir(folder)
                portal.log.clear()  # the portal's own record of requests, in this process too
                monkeypatch.setattr(sys, "stdin", io.StringIO(f"phones.xlsx\n{portal.sessions.copy().pop()}\n"))
                mod.main()
                for name in os.listdir(folder):
                    if name != "phones.xlsx":
                        os.remove(os.path.join(folder, name))
            kept = growth(batch, (), calls=3)
            return None if kept is None else kept / 3

        few, many = kept_by_a_batch(8), kept_by_a_batch(32)
    # A round may free more than it keeps (what the threads of an earlier batch held, collected
    # late): nothing kept is nothing, not a credit against the larger batch.
    assert few is None or max(many, 0) - max(few, 0) < 20, (few, many)
