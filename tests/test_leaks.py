"""Every function, on every path that matters, called many times: no memory and no reference
to the caller's objects may be left behind."""
import json
import sys
import types

import pytest

CALLS = 20000 if sys.getallocatedblocks() else 3000  # malloc-backed runs are the slow sanitizer run
# A leak of one object per call keeps CALLS // 3 blocks a round; the interpreter's own caches
# settling keep far fewer.
ALLOWANCE = CALLS // 30

RECORD = {"CUST_NAME": "张三", "PROD_PRC_NAME": "5G畅享套餐", "OPEN_TIME": "20190315103000", "CUR_FEE": "250"}
CASE = {"mkname": "流量膨胀无忧版", "mkcaseid": "1", "cust_group_id": "2", "channel_type": "3", "id_no": "4"}
DETAILS = {"user_status_name": "正常", "three_avg_total_fee": "88.50", "city_code": "城关区",
           "area_code": "东岗网格", "grid_code": "东岗东路微网格"}


def post_answer(payload):
    return json.dumps({"fail": False, "object": payload})


ANSWERS = {
    "sBscUsrInfoQry": post_answer(RECORD),
    "fuzzyMkcaseQry": post_answer([CASE]),
    "queryMkcaseWay": post_answer([{"means_name": "次月生效"}, {"means_name": "预存送费（当月生效）"}]),
    "queryPersonal": json.dumps({"jsondata": {"retVal": {"resultcode": "0000", "resultlist": [DETAILS]}}}),
}


def fresh(error):
    """A new exception like `error`: one raised again and again would grow its traceback."""
    return type(error)(*error.args)


class Response:
    def __init__(self, text):
        self.text = text


class Requests:
    """Answers each endpoint with a fixed text, or raises a fixed exception."""

    def __init__(self, **overrides):
        self.answers = {**ANSWERS, **overrides}

    def _answer(self, url):
        answer = self.answers[url.rsplit("/", 1)[1].split("?")[0]]
        if isinstance(answer, BaseException):
            raise fresh(answer)
        return Response(answer)

    def post(self, url, cookies, json):
        return self._answer(url)

    def get(self, url, cookies):
        return self._answer(url)


class Sink:
    """A console that forgets what is written and answers every prompt alike."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass

    def readline(self):
        return "  NEW-SESSION  \n"

    def isatty(self):
        return False


class Workbook:
    def __init__(self, fail=None, writes=False):
        self.active = []
        self.fail, self.writes = fail, writes

    def save(self, path):
        del self.active[:]  # the rows appended are the sheet's to keep, not a leak
        if self.writes:  # a file in the test's own folder, so each later save moves one aside
            with open(path, "wb") as file:
                file.write(b"rows")
        if self.fail:
            raise fresh(self.fail)


class Frame:
    """What the spreadsheet library gives for a one-column sheet."""

    def __init__(self, cells):
        self.columns = [0] if cells else []
        self.cells = cells

    def __getitem__(self, label):
        return types.SimpleNamespace(tolist=lambda: list(self.cells))


def os_with(exists):
    return types.SimpleNamespace(path=types.SimpleNamespace(exists=lambda p: exists))


def openpyxl_stub():
    def workbook():
        return types.SimpleNamespace(active=types.SimpleNamespace(append=lambda row: None),
                                     save=lambda path: None)
    return types.SimpleNamespace(Workbook=workbook, load_workbook=lambda path: Workbook())


def fake_query(result):
    return lambda *args: result


def no_sleep():
    return types.SimpleNamespace(sleep=lambda seconds: None)


def raise_(error):
    def call(*args, **kwargs):
        raise fresh(error)
    return call


def row_args(workbook=None):
    workbook = workbook or Workbook()
    return ("1", COOKIES, workbook, workbook.active, "r.xlsx")


HEADERS = {"Host": "h"}
COOKIES = {"JSESSIONID": "S"}

# id: (function, args, names bound in the module, environment, expected result or exception type)
PATHS = {
    "init-new": ("init", ("r.xlsx",), {"os": os_with(False), "openpyxl": openpyxl_stub()}, {}, Workbook),
    "init-existing": ("init", ("r.xlsx",), {"os": os_with(True), "openpyxl": openpyxl_stub()}, {}, Workbook),
    "init-error": ("init", (7,), {"os": types.SimpleNamespace(path=types.SimpleNamespace(exists=raise_(TypeError())))},
                   {}, TypeError),
    "arguments-refused": ("query_phone", ("1",), {}, {}, TypeError),
    "phone-found": ("query_phone", ("1", HEADERS, COOKIES), {"requests": Requests()}, {}, (True, RECORD)),
    "phone-declared-failure": ("query_phone", ("1", HEADERS, COOKIES),
                               {"requests": Requests(sBscUsrInfoQry='{"fail": true, "resultdesc": "无此用户"}')},
                               {}, (False, "无此用户")),
    "phone-not-json": ("query_phone", ("1", HEADERS, COOKIES), {"requests": Requests(sBscUsrInfoQry="<html>")},
                       {}, (False, "登录状态过期")),
    "phone-connection-error": ("query_phone", ("1", HEADERS, COOKIES),
                               {"requests": Requests(sBscUsrInfoQry=ConnectionError("refused"))},
                               {}, (False, "登录状态过期")),
    "phone-interrupt": ("query_phone", ("1", HEADERS, COOKIES),
                        {"requests": Requests(sBscUsrInfoQry=KeyboardInterrupt())}, {}, KeyboardInterrupt),
    "phone-missing-member": ("query_phone", ("1", HEADERS, COOKIES),
                             {"requests": Requests(sBscUsrInfoQry='{"fail": false}')}, {}, KeyError),
    "phone-not-an-object": ("query_phone", ("1", HEADERS, COOKIES), {"requests": Requests(sBscUsrInfoQry="[1]")},
                            {}, TypeError),
    "bad-setting": ("query_phone", ("1", HEADERS, COOKIES), {"requests": Requests()}, {"VORLEK_PORTAL": ""},
                    ValueError),
    "activity-found": ("query_activity", ("1", "膨胀", HEADERS, COOKIES), {"requests": Requests()}, {},
                       (True, [CASE])),
    "means-found": ("query_means", ("1", CASE, HEADERS, COOKIES), {"requests": Requests()}, {},
                    (True, "预存送费（当月生效）")),
    "means-none-this-month": ("query_means", ("1", CASE, HEADERS, COOKIES),
                              {"requests": Requests(queryMkcaseWay=post_answer([{"means_name": "次月"}]))}, {},
                              (False, "无当月生效")),
    "means-case-incomplete": ("query_means", ("1", {"mkcaseid": 1}, HEADERS, COOKIES), {"requests": Requests()},
                              {}, KeyError),
    "means-name-not-text": ("query_means", ("1", CASE, HEADERS, COOKIES),
                            {"requests": Requests(queryMkcaseWay=post_answer([{"means_name": 5}]))}, {}, TypeError),
    "details-found": ("query_details", ("+86 138", HEADERS, COOKIES), {"requests": Requests()}, {},
                      (True, DETAILS)),
    "details-unknown": ("query_details", ("1", HEADERS, COOKIES),
                        {"requests": Requests(queryPersonal='{"jsondata": {"retVal": {"resultcode": "0002"}}}')},
                        {}, (False, "未查询到该用户信息")),
    "details-empty-list": ("query_details", ("1", HEADERS, COOKIES),
                           {"requests": Requests(
                               queryPersonal='{"jsondata": {"retVal": {"resultcode": "0", "resultlist": []}}}')},
                           {}, IndexError),
    "details-phone-not-text": ("query_details", (13800000000, HEADERS, COOKIES), {"requests": Requests()}, {},
                               TypeError),
    "row-written": ("get_res", row_args(Workbook(writes=True)), {"requests": Requests()}, {}, None),
    "row-save-fails": ("get_res", row_args(Workbook(fail=OSError("disk full"), writes=True)),
                       {"requests": Requests()}, {}, OSError),
    "no-case": ("get_res", row_args(),
                {"requests": Requests(fuzzyMkcaseQry=post_answer([{"mkname": "膨胀"}]))}, {}, None),
    "means-fails-record-incomplete": (
        "get_res", row_args(),
        {"requests": Requests(sBscUsrInfoQry=post_answer({"CUST_NAME": "x"}), queryMkcaseWay="<html>")},
        {}, KeyError),
    "fee-not-a-number": ("get_res", row_args(),
                         {"requests": Requests(sBscUsrInfoQry=post_answer({**RECORD, "CUR_FEE": "abc"}))},
                         {}, ValueError),
    "open-time-unsliceable": ("get_res", row_args(),
                              {"requests": Requests(sBscUsrInfoQry=post_answer({**RECORD, "OPEN_TIME": 5}))},
                              {}, TypeError),
    "pair-too-short": ("get_res", row_args(),
                       {"query_phone": fake_query((True,))}, {}, ValueError),
    "pair-from-iterator": ("get_res", row_args(),
                           {"query_phone": lambda *a: iter([False, "x", "y"])}, {}, ValueError),
    "login-dialogue-twice": ("get_res", row_args(),
                             {"query_phone": fake_query((False, "登录状态过期")), "time": no_sleep()}, {}, None),
    "batch": ("main", (), {"pd": types.SimpleNamespace(read_excel=lambda path, header: Frame([13800000000.0, None, "x"])),
                           "init": lambda path: Workbook(), "get_res": lambda *args: None}, {}, None),
    "batch-empty-sheet": ("main", (), {"pd": types.SimpleNamespace(read_excel=lambda path, header: Frame([])),
                                       "init": lambda path: Workbook()}, {}, None),
    "batch-number-fails": ("main", (), {"pd": types.SimpleNamespace(read_excel=lambda path, header: Frame(["1"])),
                                        "init": lambda path: Workbook(), "get_res": raise_(KeyError("x"))},
                           {}, KeyError),
}


def outcome(function, args):
    try:
        return function(*args)
    except BaseException as error:  # the interrupt path is one of the measured ones
        return type(error)


def growth(function, args):
    """Blocks kept by CALLS further calls after a warm-up: the least of three rounds, since a
    leak shows in every round while a one-off (a table of the interpreter growing) does not.
    None where the interpreter allocates with malloc and cannot count its blocks (the sanitizer
    run, where the calls still go through every path under AddressSanitizer)."""
    for _ in range(CALLS // 10):
        outcome(function, args)
    counting = bool(sys.getallocatedblocks())
    kept = []
    for _ in range(3):
        before = sys.getallocatedblocks()
        for _ in range(CALLS // 3):
            outcome(function, args)
        kept.append(sys.getallocatedblocks() - before)
    return min(kept) if counting else None


@pytest.mark.parametrize("name, args, bound, environment, expected", PATHS.values(), ids=list(PATHS))
def test_no_leak(mod, monkeypatch, tmp_path, name, args, bound, environment, expected):
    function = getattr(mod, name)
    monkeypatch.chdir(tmp_path)  # where the result path "r.xlsx" lands
    for key, value in bound.items():
        monkeypatch.setattr(mod, key, value)
    monkeypatch.delenv("VORLEK_PORTAL", raising=False)
    monkeypatch.delenv("VORLEK_TIMEOUT", raising=False)
    for key, value in environment.items():
        monkeypatch.setenv(key, value)
    monkeypatch.setattr(sys, "stdin", Sink())
    monkeypatch.setattr(sys, "stdout", Sink())

    result = outcome(function, args)
    if isinstance(expected, type):
        assert result is expected or isinstance(result, expected)
    else:
        assert result == expected

    counts = [sys.getrefcount(arg) for arg in args]
    kept = growth(function, args)
    assert [sys.getrefcount(arg) for arg in args] == counts
    assert kept is None or kept < ALLOWANCE, f"{kept} blocks left behind by {CALLS // 3} calls"
