"""One phone number through the four queries: its row, the expired-login dialogue, safe saves."""
import copy
import decimal
import io
import os
import re
import sys
import types
import zipfile

import openpyxl
import openpyxl.writer.excel
import pytest

from conftest import read_rows, run_python, write_phones
from standin_portal import StandinPortal
from standin_portal.data import load_data

HEADER = ["手机号", "营销活动", "营销方式", "姓名", "主套餐", "入网时间",
          "余额", "用户状态", "近三个月均话费", "区县名称", "网格名称", "微网格名称"]
SESSION = "DEMO-SESSION-0001"
NEW_SESSION = "NEW-SESSION-0002"
EXPIRED = "登录状态过期"
STARS = "*" * 35
DIALOGUE = f"{STARS}\n{STARS}\n{EXPIRED}\n请输入状态码："
USER_AGENT = ("Mozilla/5.0 (Linux; Android 10; CDY-TN00 Build/HUAWEICDY-TN00; wv) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Version/4.0 Chrome/88.0.4324.93 Mobile Safari/537.36")

# The sample's qualifying numbers as a row reads back from the file: OPEN_TIME loses its last six
# characters, CUR_FEE is divided by 100, everything else is the portal's JSON value as it came.
SAMPLE_ROWS = {
    "13800000001": ["13800000001", "流量膨胀无忧版活动", "预存100元送200元（当月生效）", "张*明",
                    "5G畅享套餐128元", "20190315", 123.45, "正常", "88.50", "城关区", "城关区东岗网格",
                    "东岗东路微网格"],
    "13800000002": ["13800000002", "5G流量膨胀无忧版（月包）", "预存50元送100元（当月生效）", "李*芳",
                    "4G飞享套餐58元", "20150708", 2.5, "正常", 128.3, "七里河区", "七里河区西站网格",
                    "西津西路微网格"],
    "13800000003": ["13800000003", "流量膨胀无忧版活动", "预存200元送400元（当月生效）", "王*",
                    "5G智享套餐198元", "20210101", 88.0, "正常", "215.00", "安宁区", "安宁区培黎网格",
                    "北滨河西路微网格"],
    "13800000009": ["13800000009", "全球通流量膨胀无忧版专享", "预存300元送600元（当月生效）", "吴*兰",
                    "5G智享套餐238元", "20110825", 560.78, "正常", "268.75", "城关区", "城关区皋兰路网格",
                    "皋兰路微网格"],
}

ENDPOINTS = {
    "/sellstd_webapp/finedo/blocks/sBscUsrInfoQry": ("phone", "serviceno"),
    "/sellstd_webapp/finedo/hxx/market/fuzzyMkcaseQry": ("activity", "phone_no"),
    "/sellstd_webapp/finedo/hxx/market/queryMkcaseWay": ("means", "phone"),
    "/sellstd_webapp/finedo/personalhomepage/queryPersonal": ("details", "phoneno"),
}

# The child binds a `time` whose sleep only records, so the ten-second pause costs nothing.
CHILD = """
import sys, types
import vorlek
pauses = []
vorlek.time = types.SimpleNamespace(sleep=pauses.append)
{prelude}
try:
    vorlek.main()
finally:
    print("pauses", pauses, file=sys.stderr)
"""

START = r"请输入excel文件路径:请输入状态码：\(datetime\.datetime\([0-9, ]+\), 'Begin-{23}'\)\n"
FINISH = r"\(datetime\.datetime\([0-9, ]+\), 'Finish-{23}共耗时', '[0-9:.]+'\)\n"


def console(dialogues=0, finished=True):
    return START + re.escape(DIALOGUE) * dialogues + (FINISH if finished else "")


def run_batch(portal, folder, phones, answers, prelude=""):
    source = write_phones(folder / "phones.xlsx", phones)
    result = run_python(CHILD.format(prelude=prelude), stdin="".join(f"{a}\n" for a in [source, *answers]),
                        env={"VORLEK_PORTAL": portal.address})
    made = [p for p in folder.glob("phones*.xlsx") if p.name != "phones.xlsx"]
    assert len(made) == 1, (result.stdout, result.stderr)
    return result, read_rows(made[0])


def kinds(row):
    # a whole float such as 88.0 comes back from the file as an int: text versus number is what
    # the file can tell
    return ["number" if type(v) in (int, float) else type(v).__name__ for v in row]


def asked(log):
    """(endpoint, phone, cookie) of every request the portal's four endpoints received, in order."""
    out = []
    for entry in log:
        if entry["path"] not in ENDPOINTS:
            continue  # the login page a refused request is redirected to
        name, key = ENDPOINTS[entry["path"]]
        phone = entry["query"][key] if name == "details" else entry["body"][key]
        out.append((name, phone, entry["cookies"].get("JSESSIONID")))
    return out


def sample_data(change=None):
    data = copy.deepcopy(load_data())
    if change:
        change(data["subscribers"])
    return data


# ---------------------------------------------------------------- end to end, `main` in a child

@pytest.fixture(scope="module")
def sample_batch(tmp_path_factory):
    """Every sample number through one real batch against the stand-in portal."""
    phones = [13800000001, 13800000000, 13800000002, 13800000004, 13800000005, 13800000006,
              13800000007, 13800000008, 13800000003, 13800000009]
    with StandinPortal() as portal:
        result, rows = run_batch(portal, tmp_path_factory.mktemp("batch"), phones, [SESSION])
    return result, rows, asked(portal.log)


def test_qualifying_numbers_give_exactly_their_rows_in_order(sample_batch):
    result, rows, requests = sample_batch
    assert (result.returncode, result.stderr) == (0, "pauses []\n")
    assert re.fullmatch(console(), result.stdout), result.stdout
    expected = [HEADER, *SAMPLE_ROWS.values()]
    assert rows == expected
    assert [kinds(r) for r in rows] == [kinds(r) for r in expected]
    assert {cookie for _, _, cookie in requests} == {SESSION}


NO_ROW_CASES = {  # id: (phone, endpoints asked for it, in order)
    "unknown-subscriber": ("13800000000", ["phone"]),
    "no-expansion-case": ("13800000004", ["phone", "activity"]),
    "expansion-cases-without-wuyou": ("13800000005", ["phone", "activity"]),
    "no-current-month-means": ("13800000006", ["phone", "activity", "means"]),
    "details-unknown": ("13800000007", ["phone", "activity", "means", "details"]),
    "empty-case-list": ("13800000008", ["phone", "activity"]),
}


@pytest.mark.parametrize("phone, endpoints", NO_ROW_CASES.values(), ids=list(NO_ROW_CASES))
def test_each_way_a_number_ends_without_a_row(sample_batch, phone, endpoints):
    _, rows, requests = sample_batch
    assert [name for name, asked_for, _ in requests if asked_for == phone] == endpoints
    assert [row for row in rows if row[0] == phone] == []


def test_expired_login_mid_batch_retries_the_number_with_the_new_cookie(portal, tmp_path):
    portal.sessions.add(NEW_SESSION)
    portal.expire_after(SESSION, 4)  # the first number's four requests, then the portal refuses
    result, rows = run_batch(portal, tmp_path, [13800000001, 13800000002, 13800000003],
                             [SESSION, f"  {NEW_SESSION} "])
    assert (result.returncode, result.stderr) == (0, "pauses [10]\n")
    assert re.fullmatch(console(dialogues=1), result.stdout), result.stdout
    assert rows == [HEADER, SAMPLE_ROWS["13800000001"], SAMPLE_ROWS["13800000002"],
                    SAMPLE_ROWS["13800000003"]]
    chain = ["phone", "activity", "means", "details"]
    assert asked(portal.log) == [
        *[(name, "13800000001", SESSION) for name in chain],
        ("phone", "13800000002", SESSION),
        *[(name, "13800000002", NEW_SESSION) for name in chain],
        *[(name, "13800000003", NEW_SESSION) for name in chain],
    ]


def _lose_fee(subscribers):
    del subscribers["13800000002"]["record"]["CUR_FEE"]


FAILING_GET_RES = """
real_get_res = vorlek.get_res
def get_res(phone, *rest):
    if phone == "13800000002":
        raise RuntimeError("disk gone")
    return real_get_res(phone, *rest)
vorlek.get_res = get_res
"""

ENDING_CASES = {  # id: (change to the portal's data, code run before main, last line of stderr)
    "record-lacks-fee": (_lose_fee, "", "KeyError: 'CUR_FEE'"),
    "get_res-raises": (None, FAILING_GET_RES, "RuntimeError: disk gone"),
}


@pytest.mark.parametrize("change, prelude, last_line", ENDING_CASES.values(), ids=list(ENDING_CASES))
def test_run_ended_by_an_exception_keeps_the_rows_saved_before(tmp_path, change, prelude, last_line):
    with StandinPortal(data=sample_data(change)) as portal:
        result, rows = run_batch(portal, tmp_path, [13800000001, 13800000002, 13800000003], [SESSION],
                                 prelude=prelude)
    assert result.returncode == 1
    assert result.stderr.splitlines()[0] == "pauses []"
    assert result.stderr.splitlines()[-1] == last_line
    assert re.fullmatch(console(finished=False), result.stdout), result.stdout
    assert rows == [HEADER, SAMPLE_ROWS["13800000001"]]
    assert "13800000003" not in {phone for _, phone, _ in asked(portal.log)}
    assert [p.name for p in tmp_path.glob("*.bak")] == []


# ---------------------------------------------------------------- `get_res` with bound substitutes

RECORD = {"CUST_NAME": "张*明", "PROD_PRC_NAME": "5G畅享套餐128元", "OPEN_TIME": "20190315103000",
          "CUR_FEE": "12345"}
CASE = {"mkname": "流量膨胀无忧版活动", "mkcaseid": "MK202403150001"}
MEANS = "预存100元送200元（当月生效）"
DETAILS = {"user_status_name": "正常", "three_avg_total_fee": "88.50", "city_code": "城关区",
           "area_code": "城关区东岗网格", "grid_code": "东岗东路微网格"}
PHONE = "13800000001"
ROW = SAMPLE_ROWS[PHONE]
QUERIES = ["query_phone", "query_activity", "query_means", "query_details"]
MISSING = object()


class Chain:
    """The four queries bound in the module; each records its call and gives its answer (a
    fixed value, a list of values for successive calls, or a function of the arguments)."""

    def __init__(self, monkeypatch, mod, **answers):
        self.calls = []
        given = {"query_phone": (True, RECORD), "query_activity": (True, [CASE]),
                 "query_means": (True, MEANS), "query_details": (True, DETAILS), **answers}
        for name, answer in given.items():
            monkeypatch.setattr(mod, name, self._fake(name, answer))

    def _fake(self, name, answer):
        queue = list(answer) if isinstance(answer, list) else None

        def fake(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if queue is not None:
                return queue.pop(0)
            return answer(*args) if callable(answer) else answer
        return fake

    @property
    def names(self):
        return [name for name, _, _ in self.calls]


class Book:
    """A workbook that only records where it was saved."""

    def __init__(self):
        self.saved = []

    def save(self, path):
        self.saved.append(path)


@pytest.fixture
def pauses(monkeypatch, mod):
    recorded = []
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(sleep=recorded.append))
    return recorded


@pytest.fixture
def res_path(tmp_path):
    return str(tmp_path / "result.xlsx")


def with_record(**changes):
    record = dict(RECORD)
    for key, value in changes.items():
        if value is MISSING:
            del record[key]
        else:
            record[key] = value
    return record


def test_a_number_that_passes_every_lookup_gives_one_row_saved_once(mod, monkeypatch, capsys, res_path):
    chain = Chain(monkeypatch, mod)
    cookies, ws, wk = {"JSESSIONID": SESSION}, [], Book()
    assert mod.get_res(PHONE, cookies, wk, ws, res_path) is None
    assert ws == [ROW]
    assert type(ws[0]) is list and type(ws[0][6]) is float
    assert len(wk.saved) == 1 and wk.saved[0] is res_path
    assert chain.names == QUERIES
    assert capsys.readouterr() == ("", "")
    assert cookies == {"JSESSIONID": SESSION}


HOST_CASES = {  # id: (VORLEK_PORTAL or None, expected Host)
    "default": (None, "127.0.0.1:9004"),
    "setting": ("portal.example:8080", "portal.example:8080"),
}


@pytest.mark.parametrize("setting, host", HOST_CASES.values(), ids=list(HOST_CASES))
def test_queries_get_positional_arguments_and_a_new_header_mapping(mod, monkeypatch, res_path, setting, host):
    if setting is None:
        monkeypatch.delenv("VORLEK_PORTAL", raising=False)
    else:
        monkeypatch.setenv("VORLEK_PORTAL", setting)
    chain = Chain(monkeypatch, mod)
    cookies = {"JSESSIONID": SESSION}
    mod.get_res(PHONE, cookies, Book(), [], res_path)
    mod.get_res(PHONE, cookies, Book(), [], res_path)
    first, second = chain.calls[:4], chain.calls[4:]
    headers = first[0][1][1]
    assert type(headers) is dict
    assert list(headers.items()) == [("Host", host), ("Connection", "keep-alive"), ("User-Agent", USER_AGENT)]
    assert first == [
        ("query_phone", (PHONE, headers, cookies), {}),
        ("query_activity", (PHONE, "膨胀", headers, cookies), {}),
        ("query_means", (PHONE, CASE, headers, cookies), {}),
        ("query_details", (PHONE, headers, cookies), {}),
    ]
    assert all(args[0] is PHONE and args[-2] is headers and args[-1] is cookies for _, args, _ in first)
    assert first[2][1][1] is CASE
    assert second[0][1][1] == headers and second[0][1][1] is not headers


def generator(*items):
    def answer(*_):
        yield from items
    return answer


def breaks_after(*items):
    def answer(*_):
        yield from items
        raise LookupError("portal stream broke")
    return answer


UNPACK_CASES = {  # id: (what query_phone returns, exception type, exact message)
    "tuple-of-one": ((True,), ValueError, "need more than 1 value to unpack"),
    "empty-tuple": ((), ValueError, "need more than 0 values to unpack"),
    "empty-list": ([], ValueError, "need more than 0 values to unpack"),
    "tuple-of-three": ((True, RECORD, 1), ValueError, "too many values to unpack (expected 2)"),
    "list-of-three": (lambda *_: [True, RECORD, 1], ValueError, "too many values to unpack (expected 2)"),
    "generator-of-one": (generator(True), ValueError, "need more than 1 value to unpack"),
    "generator-of-none": (generator(), ValueError, "need more than 0 values to unpack"),
    "generator-of-three": (generator(True, RECORD, 1), ValueError, "too many values to unpack (expected 2)"),
    "iteration-fails-early": (breaks_after(True), LookupError, "portal stream broke"),
    "iteration-fails-after-two": (breaks_after(True, RECORD), LookupError, "portal stream broke"),
    "not-iterable": (None, TypeError, None),
}


@pytest.mark.parametrize("answer, error, message", UNPACK_CASES.values(), ids=list(UNPACK_CASES))
def test_result_pair_unpacking_errors(mod, monkeypatch, res_path, answer, error, message):
    chain = Chain(monkeypatch, mod, query_phone=[answer(PHONE) if callable(answer) else answer])
    ws, wk = [], Book()
    with pytest.raises(error) as caught:
        mod.get_res(PHONE, {"JSESSIONID": SESSION}, wk, ws, res_path)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert (chain.names, ws, wk.saved) == (["query_phone"], [], [])


@pytest.mark.parametrize("query", QUERIES)
def test_every_query_result_is_unpacked(mod, monkeypatch, res_path, query):
    chain = Chain(monkeypatch, mod, **{query: (True, None, None)})
    with pytest.raises(ValueError) as caught:
        mod.get_res(PHONE, {}, Book(), [], res_path)
    assert str(caught.value) == "too many values to unpack (expected 2)"
    assert chain.names == QUERIES[:QUERIES.index(query) + 1]


class TuplePair(tuple):
    pass


def test_pairs_of_other_shapes_are_iterated(mod, monkeypatch, res_path):
    Chain(monkeypatch, mod, query_phone=[[True, RECORD]], query_activity=generator(True, [CASE]),
          query_means=lambda *_: iter((True, MEANS)), query_details=[TuplePair((1, DETAILS))])
    ws = []
    mod.get_res(PHONE, {}, Book(), ws, res_path)
    assert ws == [ROW]


A = {"mkname": "流量膨胀无忧版活动", "mkcaseid": "A"}
B = {"mkname": "膨胀无忧版第二期", "mkcaseid": "B"}

SCAN_CASES = {  # id: (case list, index of the chosen case, or None for no row, or the exception)
    "first-of-two-matches": ([A, B], 0),
    "edition-word-before-filter-word": ([{"mkname": "无忧版流量膨胀"}], 0),
    "filter-word-only-skipped": ([{"mkname": "流量膨胀标准版"}, B], 1),
    "edition-word-only-skipped": ([{"mkname": "无忧版宽带"}, A], 1),
    "no-name-matches": ([{"mkname": "无忧版宽带"}, {"mkname": "流量膨胀标准版"}], None),
    "empty-list": ([], None),
    "empty-mapping": ({}, None),
    "tuple-of-cases": ((B, A), 0),
    "entry-without-name-behind-match": ([A, {"mkcaseid": "X"}], 0),
    "entry-without-name-before-match": ([{"mkcaseid": "X"}, A], KeyError("mkname")),
    "null-name-before-match": ([{"mkname": None}, A], TypeError),
    "null-list": (None, TypeError),
}


@pytest.mark.parametrize("cases, outcome", SCAN_CASES.values(), ids=list(SCAN_CASES))
def test_case_scan_takes_the_first_name_with_both_words(mod, monkeypatch, res_path, cases, outcome):
    chain = Chain(monkeypatch, mod, query_activity=(True, cases))
    ws = []
    if isinstance(outcome, int):
        mod.get_res(PHONE, {}, Book(), ws, res_path)
        chosen = chain.calls[2][1][1]
        assert chosen is cases[outcome]
        assert ws == [[PHONE, chosen["mkname"], *ROW[2:]]]
    elif outcome is None:
        assert mod.get_res(PHONE, {}, Book(), ws, res_path) is None
        assert (chain.names, ws) == (QUERIES[:2], [])
    else:
        error = outcome if isinstance(outcome, type) else type(outcome)
        with pytest.raises(error) as caught:
            mod.get_res(PHONE, {}, Book(), ws, res_path)
        if not isinstance(outcome, type):
            assert caught.value.args == outcome.args
        assert (chain.names, ws) == (QUERIES[:2], [])


CONVERSION_CASES = {  # id: (record changes, (column 6, column 7) or (exception type, exact message))
    "fee-number": ({"CUR_FEE": 250}, ("20190315", 2.5)),
    "fee-text": ({"CUR_FEE": "250"}, ("20190315", 2.5)),
    "fee-zero": ({"CUR_FEE": 0}, ("20190315", 0.0)),
    "fee-minus-one": ({"CUR_FEE": -1}, ("20190315", -0.01)),
    "fee-float": ({"CUR_FEE": 12.5}, ("20190315", 0.125)),
    "fee-text-with-blanks": ({"CUR_FEE": " 12.5 "}, ("20190315", 0.125)),
    "fee-exponent-text": ({"CUR_FEE": "1e3"}, ("20190315", 10.0)),
    "fee-decimal": ({"CUR_FEE": decimal.Decimal("250")}, ("20190315", 2.5)),
    "fee-true": ({"CUR_FEE": True}, ("20190315", 0.01)),
    "fee-not-a-number": ({"CUR_FEE": "abc"}, (ValueError, "could not convert string to float: 'abc'")),
    "fee-empty-text": ({"CUR_FEE": ""}, (ValueError, "could not convert string to float: ''")),
    "fee-null": ({"CUR_FEE": None},
                 (TypeError, "float() argument must be a string or a real number, not 'NoneType'")),
    "fee-list": ({"CUR_FEE": [250]},
                 (TypeError, "float() argument must be a string or a real number, not 'list'")),
    "fee-missing": ({"CUR_FEE": MISSING}, (KeyError, "'CUR_FEE'")),
    "open-time-seven": ({"OPEN_TIME": "1234567"}, ("1", 123.45)),
    "open-time-six": ({"OPEN_TIME": "123456"}, ("", 123.45)),
    "open-time-short": ({"OPEN_TIME": "12345"}, ("", 123.45)),
    "open-time-list": ({"OPEN_TIME": list(range(8))}, ([0, 1], 123.45)),
    "open-time-number": ({"OPEN_TIME": 12345}, (TypeError, "'int' object is unsliceable")),
    "open-time-null": ({"OPEN_TIME": None}, (TypeError, "'NoneType' object is unsliceable")),
    "open-time-sliced-before-fee-read": ({"OPEN_TIME": 1.5, "CUR_FEE": MISSING},
                                         (TypeError, "'float' object is unsliceable")),
    "name-read-before-open-time": ({"CUST_NAME": MISSING, "OPEN_TIME": None}, (KeyError, "'CUST_NAME'")),
}


@pytest.mark.parametrize("changes, expected", CONVERSION_CASES.values(), ids=list(CONVERSION_CASES))
def test_open_time_and_fee_conversions(mod, monkeypatch, res_path, changes, expected):
    Chain(monkeypatch, mod, query_phone=(True, with_record(**changes)))
    ws = []
    if isinstance(expected[0], type):
        with pytest.raises(expected[0]) as caught:
            mod.get_res(PHONE, {}, Book(), ws, res_path)
        assert (type(caught.value), str(caught.value)) == expected
        assert ws == []
    else:
        mod.get_res(PHONE, {}, Book(), ws, res_path)
        assert (ws[0][5], ws[0][6]) == expected
        assert type(ws[0][6]) is float


BEFORE_MEANS_FLAG_CASES = {  # id: (record changes, what get_res raises, or None)
    "record-lacks-fee": ({"CUR_FEE": MISSING}, KeyError("CUR_FEE")),
    "fee-not-a-number": ({"CUR_FEE": "n/a"}, ValueError("could not convert string to float: 'n/a'")),
    "open-time-unsliceable": ({"OPEN_TIME": 0}, TypeError("'int' object is unsliceable")),
    "every-key-present": ({}, None),
}


@pytest.mark.parametrize("changes, error", BEFORE_MEANS_FLAG_CASES.values(), ids=list(BEFORE_MEANS_FLAG_CASES))
def test_row_is_built_before_the_means_flag_is_tested(mod, monkeypatch, res_path, changes, error):
    chain = Chain(monkeypatch, mod, query_phone=(True, with_record(**changes)),
                  query_means=(False, "无当月生效"))
    ws, wk = [], Book()
    if error is None:
        assert mod.get_res(PHONE, {}, wk, ws, res_path) is None
    else:
        with pytest.raises(type(error)) as caught:
            mod.get_res(PHONE, {}, wk, ws, res_path)
        assert caught.value.args == error.args
    assert (chain.names, ws, wk.saved) == (QUERIES[:3], [], [])


def test_missing_details_key_leaves_the_sheet_untouched(mod, monkeypatch, res_path):
    details = {k: v for k, v in DETAILS.items() if k != "area_code"}
    Chain(monkeypatch, mod, query_details=(True, details))
    ws, wk = [], Book()
    with pytest.raises(KeyError) as caught:
        mod.get_res(PHONE, {}, wk, ws, res_path)
    assert caught.value.args == ("area_code",)
    assert (ws, wk.saved) == ([], [])


OUTCOME_CASES = {  # id: (query answers, queries made)
    "unknown-subscriber": ({"query_phone": (False, "未查询到用户信息")}, 1),
    "subscriber-message-null": ({"query_phone": (False, None)}, 1),
    "subscriber-message-only-contains-expired": ({"query_phone": (False, EXPIRED + "，请重新登录")}, 1),
    "subscriber-flag-zero": ({"query_phone": (0, RECORD)}, 1),
    "case-search-fails": ({"query_activity": (False, "未查询到用户信息")}, 2),
    "case-search-login-expired": ({"query_activity": (False, EXPIRED)}, 2),
    "case-flag-empty-text": ({"query_activity": ("", [CASE])}, 2),
    "means-fails": ({"query_means": (False, "无当月生效")}, 3),
    "means-login-expired": ({"query_means": (False, EXPIRED)}, 3),
    "details-fail": ({"query_details": (False, "未查询到该用户信息")}, 4),
    "details-login-expired": ({"query_details": (False, EXPIRED)}, 4),
}


@pytest.mark.parametrize("answers, made", OUTCOME_CASES.values(), ids=list(OUTCOME_CASES))
def test_a_failed_lookup_ends_the_number_silently(mod, monkeypatch, capsys, pauses, res_path, answers, made):
    chain = Chain(monkeypatch, mod, **answers)
    cookies, ws, wk = {"JSESSIONID": SESSION}, [], Book()
    assert mod.get_res(PHONE, cookies, wk, ws, res_path) is None
    assert chain.names == QUERIES[:made]
    assert (ws, wk.saved, pauses) == ([], [], [])
    assert capsys.readouterr() == ("", "")
    assert cookies == {"JSESSIONID": SESSION}


class Sheet:
    def __init__(self):
        self.rows = []

    def append(self, row):
        self.rows.append(row)
        return "discarded"


class ListSheet(list):
    def append(self, row):
        super().append(("through append", row))


SHEET_CASES = {  # id: (sheet factory, what the sheet holds afterwards)
    "plain-list": (list, lambda ws: list(ws)),
    "list-subclass": (ListSheet, lambda ws: [row for _, row in ws]),
    "other-object": (Sheet, lambda ws: ws.rows),
}


@pytest.mark.parametrize("make, rows", SHEET_CASES.values(), ids=list(SHEET_CASES))
def test_row_goes_to_a_list_directly_or_through_append(mod, monkeypatch, res_path, make, rows):
    Chain(monkeypatch, mod)
    ws = make()
    assert mod.get_res(PHONE, {}, Book(), ws, res_path) is None
    assert rows(ws) == [ROW]
    if make is ListSheet:
        assert ws[0][0] == "through append"


# ---------------------------------------------------------------- the expired-login dialogue

def phone_answers(events, *answers):
    """query_phone answering in turn, noting the session cookie each call was given."""
    queue = list(answers)

    def answer(phone, header, cookie):
        events.append(("query_phone", cookie["JSESSIONID"]))
        return queue.pop(0)
    return answer


RETRY_CASES = {  # id: (second try's subscriber answer, other answers, dialogues, row written)
    "second-try-found": ((True, RECORD), {}, 1, True),
    "second-try-unknown-subscriber": ((False, "未查询到用户信息"), {}, 1, False),
    "second-try-refused-again": ((False, EXPIRED), {}, 2, False),
    "second-try-case-search-expired": ((True, RECORD), {"query_activity": (False, EXPIRED)}, 1, False),
}


@pytest.mark.parametrize("second, others, dialogues, written", RETRY_CASES.values(), ids=list(RETRY_CASES))
def test_expired_login_asks_for_a_cookie_and_tries_the_number_once_more(
        mod, monkeypatch, capsys, res_path, second, others, dialogues, written):
    events = []
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(sleep=lambda s: events.append(("sleep", s))))
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"  {NEW_SESSION} \n\tTHIRD\n"))
    chain = Chain(monkeypatch, mod, query_phone=phone_answers(events, (False, EXPIRED), second), **others)
    cookies, ws, wk = {"JSESSIONID": SESSION}, [], Book()
    assert mod.get_res(PHONE, cookies, wk, ws, res_path) is None
    assert capsys.readouterr() == (DIALOGUE * dialogues, "")
    expected = [("query_phone", SESSION), ("sleep", 10), ("query_phone", NEW_SESSION)]
    if dialogues == 2:
        expected.append(("sleep", 10))
    assert events == expected
    assert all(type(s) is int for kind, s in events if kind == "sleep")
    assert chain.names.count("query_phone") == 2
    assert cookies == {"JSESSIONID": "THIRD" if dialogues == 2 else NEW_SESSION}
    assert (ws, len(wk.saved)) == (([ROW], 1) if written else ([], 0))


ANSWER_CASES = {  # id: (line typed, cookie stored)
    "blanks-around": ("  ABC-123  \n", "ABC-123"),
    "tabs-and-return": ("\tABC\r\n", "ABC"),
    "empty": ("\n", ""),
    "blanks-only": ("   \n", ""),
    "inner-blank-kept": (" A B \n", "A B"),
}


@pytest.mark.parametrize("typed, stored", ANSWER_CASES.values(), ids=list(ANSWER_CASES))
def test_dialogue_stores_the_stripped_answer_in_the_callers_mapping(
        mod, monkeypatch, capsys, pauses, res_path, typed, stored):
    monkeypatch.setattr(sys, "stdin", io.StringIO(typed + "unused\n"))
    Chain(monkeypatch, mod, query_phone=[(False, EXPIRED), (False, "未查询到用户信息")])
    cookies = {"JSESSIONID": SESSION}
    mod.get_res(PHONE, cookies, Book(), [], res_path)
    assert cookies == {"JSESSIONID": stored}
    assert pauses == [10]
    assert capsys.readouterr().out == DIALOGUE
    assert sys.stdin.read() == "unused\n"


def test_dialogue_ended_by_end_of_input_keeps_the_cookie(mod, monkeypatch, pauses, res_path):
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    chain = Chain(monkeypatch, mod, query_phone=(False, EXPIRED))
    cookies = {"JSESSIONID": SESSION}
    with pytest.raises(EOFError):
        mod.get_res(PHONE, cookies, Book(), [], res_path)
    assert (cookies, pauses, chain.names) == ({"JSESSIONID": SESSION}, [], ["query_phone"])


def test_interrupt_during_the_pause_propagates_after_the_cookie_is_stored(mod, monkeypatch, res_path):
    interrupt = KeyboardInterrupt()

    def sleep(seconds):
        raise interrupt
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(sleep=sleep))
    monkeypatch.setattr(sys, "stdin", io.StringIO(NEW_SESSION + "\n"))
    chain = Chain(monkeypatch, mod, query_phone=(False, EXPIRED))
    cookies = {"JSESSIONID": SESSION}
    with pytest.raises(KeyboardInterrupt) as caught:
        mod.get_res(PHONE, cookies, Book(), [], res_path)
    assert caught.value is interrupt
    assert (cookies, chain.names) == ({"JSESSIONID": NEW_SESSION}, ["query_phone"])


# ---------------------------------------------------------------- saving without losing saved rows

def test_interrupted_real_save_keeps_the_saved_rows(mod, monkeypatch, tmp_path, res_path):
    Chain(monkeypatch, mod, query_phone=lambda phone, *_: (True, RECORD))
    wk = mod.init(res_path)
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    saved = open(res_path, "rb").read()

    interrupt = KeyboardInterrupt()

    def half_way(self, ws):
        raise interrupt  # the archive is open and partly written by now
    monkeypatch.setattr(openpyxl.writer.excel.ExcelWriter, "write_worksheet", half_way)

    # without a backup, a save cut off this way leaves a file that no longer opens
    control = tmp_path / "control.xlsx"
    control.write_bytes(saved)
    with pytest.raises(KeyboardInterrupt):
        wk.save(str(control))
    with pytest.raises(zipfile.BadZipFile):
        openpyxl.load_workbook(control)
    control.unlink()

    with pytest.raises(KeyboardInterrupt) as caught:
        mod.get_res("13800000002", {}, wk, wk.active, res_path)
    assert caught.value is interrupt
    assert open(res_path, "rb").read() == saved
    assert read_rows(res_path) == [HEADER, ROW]
    assert [p.name for p in tmp_path.iterdir()] == ["result.xlsx"]
    assert wk.active.max_row == 3  # the row stays in the sheet in memory


class FailingBook:
    def __init__(self, error, scribble):
        self.error, self.scribble = error, scribble

    def save(self, path):
        if self.scribble:
            with open(path, "wb") as f:
                f.write(b"PK\x03\x04 half a workbook")
        raise self.error


FAILED_SAVE_CASES = {  # id: (exception the save raises, whether it wrote to the file first)
    "disk-full-half-way": (OSError(28, "No space left on device"), True),
    "cannot-write": (PermissionError(13, "Permission denied"), False),
    "interrupt-half-way": (KeyboardInterrupt(), True),
}


@pytest.mark.parametrize("error, scribble", FAILED_SAVE_CASES.values(), ids=list(FAILED_SAVE_CASES))
def test_failed_save_puts_the_earlier_file_back(mod, monkeypatch, tmp_path, res_path, error, scribble):
    Chain(monkeypatch, mod)
    mod.init(res_path)
    saved = open(res_path, "rb").read()
    ws = []
    with pytest.raises(type(error)) as caught:
        mod.get_res(PHONE, {}, FailingBook(error, scribble), ws, res_path)
    assert caught.value is error
    assert open(res_path, "rb").read() == saved
    assert [p.name for p in tmp_path.iterdir()] == ["result.xlsx"]
    assert ws == [ROW]


GOOD_SAVE_CASES = {  # id: (file there before, rows in the file afterwards)
    "over-an-earlier-file": (True, [HEADER, ROW]),
    "path-not-there-yet": (False, [ROW]),
}


@pytest.mark.parametrize("existed, rows", GOOD_SAVE_CASES.values(), ids=list(GOOD_SAVE_CASES))
def test_good_save_leaves_no_backup(mod, monkeypatch, tmp_path, res_path, existed, rows):
    Chain(monkeypatch, mod)
    wk = mod.init(res_path) if existed else openpyxl.Workbook()
    mod.get_res(PHONE, {}, wk, wk.active, res_path)
    assert read_rows(res_path) == rows
    assert [p.name for p in tmp_path.iterdir()] == ["result.xlsx"]


SAVE_TARGETS = {  # id: what a caller with a workbook of its own hands over as res_path
    "not-a-path": object(),
    "none": None,
    "file-object": io.BytesIO(),
}


@pytest.mark.parametrize("target", SAVE_TARGETS.values(), ids=list(SAVE_TARGETS))
def test_save_gets_a_target_that_is_no_path_as_it_is(mod, monkeypatch, target):
    Chain(monkeypatch, mod)
    wk, ws = Book(), []
    assert mod.get_res(PHONE, {}, wk, ws, target) is None
    assert wk.saved == [target] and wk.saved[0] is target
    assert ws == [ROW]


def test_save_keeps_its_backup_whatever_os_is_bound(mod, monkeypatch, tmp_path, res_path):
    Chain(monkeypatch, mod)
    mod.init(res_path)
    saved = open(res_path, "rb").read()
    # a stand-in `os` that only answers what `init` asks of it
    monkeypatch.setattr(mod, "os", types.SimpleNamespace(path=types.SimpleNamespace(exists=lambda p: True)))
    error = OSError(28, "No space left on device")
    with pytest.raises(OSError) as caught:
        mod.get_res(PHONE, {}, FailingBook(error, True), [], res_path)
    assert caught.value is error
    assert open(res_path, "rb").read() == saved


def test_backup_that_cannot_go_back_is_named_in_the_error(mod, monkeypatch, tmp_path, res_path):
    Chain(monkeypatch, mod)
    mod.init(res_path)
    saved = open(res_path, "rb").read()

    class BlockingBook:
        def save(self, path):
            os.mkdir(path)  # something else now stands where the file was
            raise error
    error = PermissionError(13, "Permission denied")
    with pytest.raises(PermissionError) as caught:
        mod.get_res(PHONE, {}, BlockingBook(), [], res_path)
    assert caught.value is error
    backup = res_path + ".bak"
    assert caught.value.__notes__ == [f"the rows saved before are kept in {backup!r}"]
    assert open(backup, "rb").read() == saved


# ---------------------------------------------------------------- portal texts stay text

def _set(path, value):
    def change(subscribers):
        target = subscribers["13800000001"]
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


def _phone_as(phone):
    def change(subscribers):
        subscribers[phone] = subscribers.pop("13800000001")
    return change


FORMULA_CASES = {  # id: (change to the portal's data, phone, column, formula-like text)
    "subscriber-name": (_set(("record", "CUST_NAME"), '=HYPERLINK("http://x")'), PHONE, 4,
                        '=HYPERLINK("http://x")'),
    "plan": (_set(("record", "PROD_PRC_NAME"), "=1+1"), PHONE, 5, "=1+1"),
    "case-name": (_set(("cases", 0, "mkname"), "=膨胀无忧版&A1"), PHONE, 2, "=膨胀无忧版&A1"),
    "means-name": (_set(("means", "MK202403150001", 0, "means_name"), "=当月生效"), PHONE, 3, "=当月生效"),
    "grid": (_set(("details", "grid_code"), "=SUM(A1:A2)"), PHONE, 12, "=SUM(A1:A2)"),
    "phone-text": (_phone_as("=1+1"), "=1+1", 1, "=1+1"),
}


@pytest.mark.parametrize("change, phone, column, text", FORMULA_CASES.values(), ids=list(FORMULA_CASES))
def test_formula_like_portal_text_is_stored_as_text(mod, monkeypatch, res_path, change, phone, column, text):
    with StandinPortal(data=sample_data(change)) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        wk = mod.init(res_path)
        mod.get_res(phone, {"JSESSIONID": SESSION}, wk, wk.active, res_path)
    expected = list(ROW)
    expected[0], expected[column - 1] = phone, text
    assert read_rows(res_path) == [HEADER, expected]
    cell = openpyxl.load_workbook(res_path).active.cell(row=2, column=column)
    assert (cell.value, cell.data_type) == (text, "s")
