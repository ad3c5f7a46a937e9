"""The four portal queries: the request each sends, how each reads the portal's answer, what each
logs when its exchange fails, and the portal and time-out settings."""
import builtins
import contextlib
import errno
import http.server
import json
import logging
import re
import socket
import socketserver
import subprocess
import sys
import threading

import pytest
import requests

from support import (CASE, CHAIN, COOKIES, HEADERS, LOGIN_EXPIRED, MEANS, NO_MEANS, NO_USER, PATHS, PHONE, SAMPLE,
                     SESSION, FakeJson, FakeRequests, child_env, closed_port, details_answer,
                     interrupt_at_first_request, run_python)

DEFAULT = object()

# One answer that every POST query takes for a success: the subscriber and case queries hand
# the list back, the means query picks the one name in it.
OBJECT = [{"means_name": MEANS}]
SUCCESS = {"phone": (True, OBJECT), "activity": (True, OBJECT), "means": (True, MEANS)}


def ask(mod, kind, phone=PHONE, arg=DEFAULT, cookie=COOKIES):
    """Calls the query of `kind`; `arg` is the filter of the case search or the case of the
    means lookup."""
    if kind == "phone":
        return mod.query_phone(phone, HEADERS, cookie)
    if kind == "activity":
        return mod.query_activity(phone, "膨胀" if arg is DEFAULT else arg, HEADERS, cookie)
    if kind == "means":
        return mod.query_means(phone, CASE if arg is DEFAULT else arg, HEADERS, cookie)
    return mod.query_details(phone, HEADERS, cookie)


def assert_pair(result, expected):
    # (1, x) == (True, x) in Python, so the flag's identity is checked apart
    assert type(result) is tuple
    assert result == expected
    assert result[0] is expected[0]


def assert_outcome(call, expected):
    """`expected` is a result pair, an exception class, or an exception whose args must match."""
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            call()
    elif isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as raised:
            call()
        assert (type(raised.value), raised.value.args) == (type(expected), expected.args)
    else:
        assert_pair(call(), expected)


@pytest.fixture
def nowhere():
    """A loopback address where nothing listens, for the whole test."""
    with contextlib.ExitStack() as stack:
        yield closed_port(stack)


@pytest.fixture
def answering(mod, monkeypatch):
    """Binds a substitute `requests` whose response text is the JSON form of `answer`."""
    def bind(answer=None, *, text=None, **faults):
        stub = FakeRequests(text=json.dumps(answer, ensure_ascii=False) if text is None else text, **faults)
        monkeypatch.setattr(mod, "requests", stub)
        return stub
    return bind


# ---------------------------------------------------------------- the stand-in portal over HTTP

def means_name(phone, position):
    return SAMPLE[phone]["means"][str(SAMPLE[phone]["cases"][0]["mkcaseid"])][position]["means_name"]


REAL_CASES = {  # id: (kind, phone, filter or case, expected pair)
    "phone": ("phone", PHONE, DEFAULT, (True, SAMPLE[PHONE]["record"])),
    "phone-numeric-record": ("phone", "13800000003", DEFAULT, (True, SAMPLE["13800000003"]["record"])),
    "phone-unknown": ("phone", "13800000000", DEFAULT, (False, "未查询到用户信息")),
    "activity": ("activity", "13800000005", "膨胀", (True, SAMPLE["13800000005"]["cases"])),
    "activity-empty-filter": ("activity", PHONE, "", (True, SAMPLE[PHONE]["cases"])),
    "activity-no-case": ("activity", "13800000008", "膨胀", (True, [])),
    "activity-unknown": ("activity", "13800000000", "膨胀", (False, "未查询到用户信息")),
    "means": ("means", PHONE, CASE, (True, means_name(PHONE, 0))),
    "means-second-entry": ("means", "13800000002", SAMPLE["13800000002"]["cases"][0],
                           (True, means_name("13800000002", 1))),
    "means-numeric-case": ("means", "13800000003", SAMPLE["13800000003"]["cases"][0],
                           (True, means_name("13800000003", 0))),
    "means-none-this-month": ("means", "13800000006", SAMPLE["13800000006"]["cases"][0], NO_MEANS),
    "means-unknown-case": ("means", PHONE, dict(CASE, mkcaseid="MK000000000000"),
                           (False, "未查询到营销活动")),
    "details": ("details", PHONE, DEFAULT, (True, SAMPLE[PHONE]["details"])),
    "details-unknown": ("details", "13800000007", DEFAULT, NO_USER),
}


@pytest.mark.parametrize("kind, phone, arg, expected", REAL_CASES.values(), ids=list(REAL_CASES))
def test_answers_of_the_standin_portal(mod, portal, kind, phone, arg, expected):
    assert_pair(ask(mod, kind, phone, arg), expected)
    # one request, never retried, carrying the cookie mapping as it was given
    assert [(e["method"], e["path"], e["cookies"]) for e in portal.log] == [
        ("GET" if kind == "details" else "POST", PATHS[kind], COOKIES)]


REFUSED_COOKIES = {"wrong": {"JSESSIONID": "EXPIRED-0000"}, "missing": {}}


@pytest.mark.parametrize("cookie", REFUSED_COOKIES.values(), ids=list(REFUSED_COOKIES))
@pytest.mark.parametrize("kind", CHAIN)
def test_a_cookie_the_portal_refuses_is_an_expired_login(mod, portal, kind, cookie):
    assert_pair(ask(mod, kind, cookie=cookie), LOGIN_EXPIRED)
    assert portal.log[0]["path"] == PATHS[kind]


def test_a_session_that_expires_between_queries(mod, portal):
    portal.expire_after(SESSION, 1)
    assert_pair(ask(mod, "phone"), (True, SAMPLE[PHONE]["record"]))
    assert_pair(ask(mod, "phone"), LOGIN_EXPIRED)


@pytest.mark.parametrize("kind", CHAIN)
def test_a_portal_that_is_down_is_an_expired_login(mod, monkeypatch, nowhere, kind):
    monkeypatch.setenv("VORLEK_PORTAL", nowhere)
    assert_pair(ask(mod, kind), LOGIN_EXPIRED)


@pytest.mark.parametrize("status", [404, 500, 502])
@pytest.mark.parametrize("kind", CHAIN)
def test_an_html_error_page_is_an_expired_login(mod, portal, kind, status):
    portal.error_pages[kind] = status
    assert_pair(ask(mod, kind), LOGIN_EXPIRED)


def test_a_time_out_is_an_expired_login(mod, portal, monkeypatch):
    portal.latency = 5.0
    monkeypatch.setenv("VORLEK_TIMEOUT", "0.2")
    assert_pair(ask(mod, "phone"), LOGIN_EXPIRED)


UNSERIALISABLE = {  # id: (kind, phone, case)
    "phone-set": ("phone", {PHONE}, DEFAULT),
    "activity-set": ("activity", {PHONE}, DEFAULT),
    "means-phone-set": ("means", {PHONE}, DEFAULT),
    "means-case-member-set": ("means", PHONE, dict(CASE, id_no={1})),
}


@pytest.mark.parametrize("kind, phone, arg", UNSERIALISABLE.values(), ids=list(UNSERIALISABLE))
def test_a_body_json_cannot_write_is_an_expired_login(mod, portal, kind, phone, arg):
    assert_pair(ask(mod, kind, phone, arg), LOGIN_EXPIRED)
    assert portal.log == []


class _AnyStatus(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        status, answer = self.server.reply
        payload = json.dumps(answer, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = _answer

    def log_message(self, *args):
        pass


class _AnyStatusServer(http.server.HTTPServer):
    def server_bind(self):
        # skips the host name lookup of HTTPServer, which can stall without DNS
        socketserver.TCPServer.server_bind(self)


@pytest.fixture
def json_portal(monkeypatch):
    """A loopback server that answers every request with `reply` = (status, JSON value)."""
    server = _AnyStatusServer(("127.0.0.1", 0), _AnyStatus)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    monkeypatch.setenv("VORLEK_PORTAL", f"127.0.0.1:{server.server_address[1]}")
    yield server
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.mark.parametrize("status", [404, 500, 503])
@pytest.mark.parametrize("kind", CHAIN)
def test_a_json_answer_with_an_error_status_is_read_like_a_success(mod, json_portal, kind, status):
    record = SAMPLE[PHONE]["details"]
    if kind == "details":
        json_portal.reply = (status, details_answer("0000", [record]))
        expected = (True, record)
    else:
        json_portal.reply = (status, {"fail": False, "resultdesc": "成功", "object": OBJECT})
        expected = SUCCESS[kind]
    assert_pair(ask(mod, kind), expected)


@pytest.mark.parametrize("timeout", [None, "60"], ids=["waiting-on-the-portal", "waiting-within-a-time-bound"])
def test_ctrl_c_during_a_waiting_request_stops_the_query(portal, timeout):
    """Ctrl-C while the portal holds the answer: the query never returns a pair for it."""
    portal.hold()
    env = {"VORLEK_PORTAL": portal.address, **({} if timeout is None else {"VORLEK_TIMEOUT": timeout})}
    child = subprocess.Popen([sys.executable, "-c", """if True:
        import vorlek
        try:
            answer = vorlek.query_phone("13800000001", {}, {"JSESSIONID": "DEMO-SESSION-0001"})
        except KeyboardInterrupt:
            print("interrupted")
        else:
            print("returned", answer)
    """], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(**env))
    stdout, stderr = interrupt_at_first_request(child, portal)
    assert (stdout, child.returncode) == ("interrupted\n", 0), stderr
    assert [e["path"] for e in portal.log] == [PATHS["phone"]]


# ---------------------------------------------------------------- the request, seen by a substitute

MEANS_CASE_NUMERIC = SAMPLE["13800000003"]["cases"][0]
REQUESTS = {  # id: (kind, phone, filter or case, method, address after the host, body as JSON text)
    "phone": ("phone", PHONE, DEFAULT, "post", PATHS["phone"], '{"serviceno": "13800000001"}'),
    "phone-empty-number": ("phone", "", DEFAULT, "post", PATHS["phone"], '{"serviceno": ""}'),
    "activity": ("activity", PHONE, "膨胀", "post", PATHS["activity"],
                 '{"qunflag": "0", "phone_no": "13800000001", "flag": "4", "markobj_type": "00", '
                 '"mkname": "膨胀", "mktype": "营销执行"}'),
    "activity-empty-filter": ("activity", PHONE, "", "post", PATHS["activity"],
                              '{"qunflag": "0", "phone_no": "13800000001", "flag": "4", '
                              '"markobj_type": "00", "mkname": "", "mktype": "营销执行"}'),
    "means-text-ids": ("means", PHONE, CASE, "post", PATHS["means"],
                       '{"phone": "13800000001", "choose_act_id": "MK202403150001", '
                       '"choose_cust_group_id": "CG880001", "choose_channel_type": "03", '
                       '"choose_id_no": "11000000000001"}'),
    "means-numeric-ids": ("means", "13800000003", MEANS_CASE_NUMERIC, "post", PATHS["means"],
                          '{"phone": "13800000003", "choose_act_id": 20240315001, '
                          '"choose_cust_group_id": 880012, "choose_channel_type": 3, '
                          '"choose_id_no": 11000000000003}'),
    "details-digits": ("details", PHONE, DEFAULT, "get",
                       PATHS["details"] + "?phoneno=13800000001", None),
    "details-plus-and-space": ("details", "+86 138", DEFAULT, "get",
                               PATHS["details"] + "?phoneno=%2B86%20138", None),
    "details-non-ascii": ("details", "张三", DEFAULT, "get",
                          PATHS["details"] + "?phoneno=%E5%BC%A0%E4%B8%89", None),
    "details-unreserved-kept": ("details", "aZ09-._~", DEFAULT, "get",
                                PATHS["details"] + "?phoneno=aZ09-._~", None),
    "details-reserved-encoded": ("details", "1/2?3&4=5#", DEFAULT, "get",
                                 PATHS["details"] + "?phoneno=1%2F2%3F3%264%3D5%23", None),
}


@pytest.mark.parametrize("kind, phone, arg, method, address, body", REQUESTS.values(), ids=list(REQUESTS))
def test_the_request_sent(mod, answering, kind, phone, arg, method, address, body):
    stub = answering(text="")
    cookie = {"JSESSIONID": "S-1"}
    ask(mod, kind, phone, arg, cookie)
    [(sent_method, args, kwargs)] = stub.calls
    assert (sent_method, args) == (method, ("http://127.0.0.1:9004" + address,))
    assert list(kwargs) == (["cookies"] if body is None else ["cookies", "json"])
    assert kwargs["cookies"] is cookie
    assert cookie == {"JSESSIONID": "S-1"}
    if body is not None:
        assert type(kwargs["json"]) is dict
        assert json.dumps(kwargs["json"], ensure_ascii=False) == body


@pytest.mark.parametrize("kind", CHAIN)
def test_json_and_requests_are_looked_up_at_every_call(mod, monkeypatch, kind):
    for round_ in ("first", "second"):
        name = round_ + "当月生效"
        if kind == "details":
            answer, expected = details_answer("0000", [round_]), (True, round_)
        else:
            payload = [{"means_name": name}]
            answer = {"fail": False, "object": payload}
            expected = (True, name) if kind == "means" else (True, payload)
        stub_requests, stub_json = FakeRequests(text=round_ + " text"), FakeJson(answer)
        monkeypatch.setattr(mod, "requests", stub_requests)
        monkeypatch.setattr(mod, "json", stub_json)
        assert_pair(ask(mod, kind), expected)
        assert (len(stub_requests.calls), stub_json.texts) == (1, [round_ + " text"])


EXCHANGE_FAULTS = {  # id: (where the fault arises, exception class, does it propagate)
    "connection-refused": ("call", requests.ConnectionError, False),
    "time-out": ("call", requests.Timeout, False),
    "os-error": ("call", OSError, False),
    "other-base-exception": ("call", GeneratorExit, False),
    "interrupt-in-call": ("call", KeyboardInterrupt, True),
    "exit-in-call": ("call", SystemExit, True),
    "error-reading-text": ("text", RuntimeError, False),
    "interrupt-reading-text": ("text", KeyboardInterrupt, True),
    "error-in-loads": ("loads", ValueError, False),
    "exit-in-loads": ("loads", SystemExit, True),
    "interrupt-in-loads": ("loads", KeyboardInterrupt, True),
}


@pytest.mark.parametrize("where, exception, propagates", EXCHANGE_FAULTS.values(), ids=list(EXCHANGE_FAULTS))
@pytest.mark.parametrize("kind", CHAIN)
def test_faults_in_the_exchange(mod, monkeypatch, answering, kind, where, exception, propagates):
    fault = exception()
    stub = answering({"fail": False, "object": OBJECT},
                     call_fault=fault if where == "call" else None,
                     text_fault=fault if where == "text" else None)
    if where == "loads":
        monkeypatch.setattr(mod, "json", FakeJson(fault=fault))
    if propagates:
        with pytest.raises(exception) as raised:
            ask(mod, kind)
        assert raised.value is fault
    else:
        assert_pair(ask(mod, kind), LOGIN_EXPIRED)
    assert len(stub.calls) == 1


TEXTS = {"html-page": "<!DOCTYPE html><html><body>登录</body></html>", "empty": "", "truncated": '{"fail": '}


@pytest.mark.parametrize("text", TEXTS.values(), ids=list(TEXTS))
@pytest.mark.parametrize("kind", CHAIN)
def test_an_answer_that_is_not_json_is_an_expired_login(mod, answering, kind, text):
    answering(text=text)
    assert_pair(ask(mod, kind), LOGIN_EXPIRED)


@pytest.mark.parametrize("name", ["requests", "json"])
@pytest.mark.parametrize("kind", CHAIN)
def test_a_module_name_that_is_gone_is_an_expired_login(mod, monkeypatch, answering, kind, name):
    answering({"fail": False, "object": OBJECT})
    monkeypatch.delattr(mod, name)
    monkeypatch.delattr(builtins, name, raising=False)
    assert_pair(ask(mod, kind), LOGIN_EXPIRED)


def test_a_name_gone_from_the_module_is_found_among_the_builtins(mod, monkeypatch):
    stub = FakeRequests(text=json.dumps({"fail": False, "object": OBJECT}))
    monkeypatch.delattr(mod, "requests")
    monkeypatch.setattr(builtins, "requests", stub, raising=False)
    assert_pair(ask(mod, "phone"), (True, OBJECT))
    assert len(stub.calls) == 1


# ---------------------------------------------------------------- the answer's envelope

POST_ENVELOPES = {  # id: (decoded answer, expected: None for the success of SUCCESS, a pair or an exception)
    "fail-0": ({"fail": 0, "resultdesc": "d", "object": OBJECT}, None),
    "fail-false": ({"fail": False, "resultdesc": "d", "object": OBJECT}, None),
    "fail-null": ({"fail": None, "resultdesc": "d", "object": OBJECT}, None),
    "fail-empty-text": ({"fail": "", "resultdesc": "d", "object": OBJECT}, None),
    "fail-empty-array": ({"fail": [], "resultdesc": "d", "object": OBJECT}, None),
    "fail-empty-object": ({"fail": {}, "resultdesc": "d", "object": OBJECT}, None),
    "fail-true": ({"fail": True, "resultdesc": "查询失败", "object": OBJECT}, (False, "查询失败")),
    "fail-text-x": ({"fail": "x", "resultdesc": "d", "object": OBJECT}, (False, "d")),
    "fail-text-false": ({"fail": "false", "resultdesc": "d", "object": OBJECT}, (False, "d")),
    "fail-1": ({"fail": 1, "resultdesc": "d", "object": OBJECT}, (False, "d")),
    "fail-array-of-false": ({"fail": [False], "resultdesc": "d", "object": OBJECT}, (False, "d")),
    "resultdesc-number": ({"fail": True, "resultdesc": 7, "object": OBJECT}, (False, 7)),
    "resultdesc-null": ({"fail": True, "resultdesc": None, "object": OBJECT}, (False, None)),
    "resultdesc-login-text": ({"fail": True, "resultdesc": "登录状态过期"}, LOGIN_EXPIRED),
    "fail-true-without-object": ({"fail": True, "resultdesc": "d"}, (False, "d")),
    "no-fail": ({"resultdesc": "d", "object": OBJECT}, KeyError("fail")),
    "no-resultdesc": ({"fail": True, "object": OBJECT}, KeyError("resultdesc")),
    "no-object": ({"fail": False, "resultdesc": "d"}, KeyError("object")),
    "top-array": ([{"fail": False, "object": OBJECT}], TypeError),
    "top-string": ("fail", TypeError),
    "top-number": (0, TypeError),
    "top-null": (None, TypeError),
    "top-true": (True, TypeError),
}


@pytest.mark.parametrize("answer, expected", POST_ENVELOPES.values(), ids=list(POST_ENVELOPES))
@pytest.mark.parametrize("kind", ["phone", "activity", "means"])
def test_post_envelope(mod, answering, kind, answer, expected):
    answering(answer)
    assert_outcome(lambda: ask(mod, kind), SUCCESS[kind] if expected is None else expected)


PAYLOADS = {"empty-object": {}, "null": None, "empty-array": [], "text": "x"}


@pytest.mark.parametrize("payload", PAYLOADS.values(), ids=list(PAYLOADS))
@pytest.mark.parametrize("kind", ["phone", "activity"])
def test_any_payload_is_handed_back(mod, answering, kind, payload):
    answering({"fail": False, "object": payload})
    assert_pair(ask(mod, kind), (True, payload))


MEANS_LISTS = {  # id: (the answer's "object", expected)
    "first-of-several": ([{"means_name": "次月生效办理"}, {"means_name": "预存（当月生效）"},
                          {"means_name": "当月生效B"}], (True, "预存（当月生效）")),
    "name-equal-to-the-word": ([{"means_name": "当月生效"}], (True, "当月生效")),
    "word-in-the-middle": ([{"means_name": "本月当月生效办理"}], (True, "本月当月生效办理")),
    "part-or-reordered-word": ([{"means_name": "当月"}, {"means_name": "生效当月"},
                                {"means_name": "当月 生效"}], NO_MEANS),
    "array-name-holding-the-word": ([{"means_name": ["次月", "当月生效"]}], (True, ["次月", "当月生效"])),
    "array-name-holding-longer-text": ([{"means_name": ["预存（当月生效）"]}], NO_MEANS),
    "object-name-with-the-key": ([{"means_name": {"当月生效": 1}}], (True, {"当月生效": 1})),
    "empty-array": ([], NO_MEANS),
    "empty-object": ({}, NO_MEANS),
    "empty-text": ("", NO_MEANS),
    "non-empty-object": ({"0": {"means_name": "当月生效"}}, KeyError(0)),
    "non-empty-text": ("当月生效", TypeError),
    "object-null": (None, TypeError),
    "object-number": (3, TypeError),
    "object-true": (True, TypeError),
    "faulty-entries-behind-the-match": ([{"means_name": "当月生效"}, {}, 5, None, {"means_name": 1}],
                                        (True, "当月生效")),
    "entry-without-name-before-the-match": ([{"means_id": 1}, {"means_name": "当月生效"}],
                                            KeyError("means_name")),
    "entry-not-object-before-the-match": ([5, {"means_name": "当月生效"}], TypeError),
    "number-name-before-the-match": ([{"means_name": 3}, {"means_name": "当月生效"}], TypeError),
    "null-name-before-the-match": ([{"means_name": None}, {"means_name": "当月生效"}], TypeError),
    "false-name-before-the-match": ([{"means_name": False}, {"means_name": "当月生效"}], TypeError),
}


@pytest.mark.parametrize("means, expected", MEANS_LISTS.values(), ids=list(MEANS_LISTS))
def test_means_scan(mod, answering, means, expected):
    answering({"fail": False, "resultdesc": "成功", "object": means})
    assert_outcome(lambda: ask(mod, "means"), expected)


class Entries:
    """A list of means that records each length taken and each position read."""

    def __init__(self, entries, length):
        self.entries, self.length = entries, length
        self.lengths, self.read = 0, []

    def __len__(self):
        self.lengths += 1
        return self.length

    def __getitem__(self, position):
        self.read.append(position)
        return self.entries[position]


SCANS = {  # id: (entries, length the list reports, expected, positions read)
    "stops-at-the-first-match": ([{"means_name": "次月"}, {"means_name": "A当月生效"},
                                  {"means_name": "B当月生效"}, {}], 4, (True, "A当月生效"), [0, 1]),
    "never-past-the-length": ([{"means_name": "次月"}, {"means_name": "次月"},
                               {"means_name": "当月生效"}], 2, NO_MEANS, [0, 1]),
}


@pytest.mark.parametrize("entries, length, expected, read", SCANS.values(), ids=list(SCANS))
def test_means_scan_reads_only_what_it_needs(mod, monkeypatch, answering, entries, length, expected, read):
    means = Entries(entries, length)
    answering(text="ignored")
    monkeypatch.setattr(mod, "json", FakeJson({"fail": False, "object": means}))
    assert_pair(ask(mod, "means"), expected)
    assert (means.lengths, means.read) == (1, read)


R1 = SAMPLE[PHONE]["details"]
R2 = SAMPLE["13800000002"]["details"]
DETAILS_ENVELOPES = {  # id: (decoded answer, expected)
    "two-records-first-taken": (details_answer("0000", [R1, R2]), (True, R1)),
    "error-code-read-as-success": (details_answer("9999", [R1]), (True, R1)),
    "record-of-any-type": (details_answer("0000", ["x"]), (True, "x")),
    "code-0002-without-list": (details_answer("0002", None), NO_USER),
    "code-0002-with-list": (details_answer("0002", [R1]), NO_USER),
    "code-number-2": (details_answer(2, [R1]), (True, R1)),
    "code-text-2": (details_answer("2", [R1]), (True, R1)),
    "code-null": (details_answer(None, [R1]), (True, R1)),
    "no-code-with-list": ({"jsondata": {"retVal": {"resultlist": [R1]}}}, KeyError("resultcode")),
    "no-list": (details_answer("0000", None), KeyError("resultlist")),
    "empty-list": (details_answer("0000", []), IndexError),
    "list-null": ({"jsondata": {"retVal": {"resultcode": "0000", "resultlist": None}}}, TypeError),
    "no-jsondata": ({"retVal": {"resultcode": "0000", "resultlist": [R1]}}, KeyError("jsondata")),
    "no-retVal": ({"jsondata": {"resultcode": "0000", "resultlist": [R1]}}, KeyError("retVal")),
    "jsondata-null": ({"jsondata": None}, TypeError),
    "retVal-array": ({"jsondata": {"retVal": [R1]}}, TypeError),
    "top-array": ([details_answer("0000", [R1])], TypeError),
    "post-envelope": ({"fail": False, "object": R1}, KeyError("jsondata")),
}


@pytest.mark.parametrize("answer, expected", DETAILS_ENVELOPES.values(), ids=list(DETAILS_ENVELOPES))
def test_details_envelope(mod, answering, answer, expected):
    answering(answer)
    assert_outcome(lambda: ask(mod, "details"), expected)


def without(*members):
    return {key: value for key, value in CASE.items() if key not in members}


NOTHING_SENT = {  # id: (kind, phone, case, expected exception)
    "details-int-phone": ("details", 13800000001, DEFAULT, TypeError),
    "details-none-phone": ("details", None, DEFAULT, TypeError),
    "means-no-mkcaseid": ("means", PHONE, without("mkcaseid", "id_no"), KeyError("mkcaseid")),
    "means-no-cust_group_id": ("means", PHONE, without("cust_group_id"), KeyError("cust_group_id")),
    "means-no-channel_type": ("means", PHONE, without("channel_type", "id_no"), KeyError("channel_type")),
    "means-no-id_no": ("means", PHONE, without("id_no"), KeyError("id_no")),
    "means-empty-case": ("means", PHONE, {}, KeyError("mkcaseid")),
    "means-case-none": ("means", PHONE, None, TypeError),
    "means-case-number": ("means", PHONE, 5, TypeError),
    "means-case-list": ("means", PHONE, [CASE], TypeError),
    "means-case-text": ("means", PHONE, "MK202403150001", TypeError),
}


@pytest.mark.parametrize("kind, phone, arg, expected", NOTHING_SENT.values(), ids=list(NOTHING_SENT))
def test_bad_arguments_raise_before_any_request(mod, answering, kind, phone, arg, expected):
    stub = answering({"fail": False, "object": OBJECT})
    assert_outcome(lambda: ask(mod, kind, phone, arg), expected)
    assert stub.calls == []


# ---------------------------------------------------------------- settings

ADDRESSES = {  # id: (VORLEK_PORTAL or None, the base every address starts with)
    "default": (None, "http://127.0.0.1:9004"),
    "host-and-port": ("portal.example:8080", "http://portal.example:8080"),
    "ipv6-host": ("[::1]:9004", "http://[::1]:9004"),
    "http-base": ("http://10.0.0.7:9004", "http://10.0.0.7:9004"),
    "https-base": ("https://portal.example:8443", "https://portal.example:8443"),
    "trailing-slash": ("https://portal.example:8443/", "https://portal.example:8443"),
    "trailing-slashes": ("http://portal.example:9004///", "http://portal.example:9004"),
    "host-alone-takes-the-portals-port": ("portal.example", "http://portal.example:9004"),
    "address-without-port-takes-the-schemes": ("https://portal.example", "https://portal.example"),
    "ipv6-address": ("http://[fe80::1:2]:8080", "http://[fe80::1:2]:8080"),
    "ipv6-with-ipv4-tail": ("[::ffff:10.0.0.7]:9004", "http://[::ffff:10.0.0.7]:9004"),
    "scheme-in-capitals": ("HTTP://10.0.0.7:9004", "http://10.0.0.7:9004"),
    "highest-port": ("127.0.0.1:65535", "http://127.0.0.1:65535"),
    "underscore-in-host": ("portal-1.example_corp:8080", "http://portal-1.example_corp:8080"),
    "name-written-whole": ("portal.example.:80", "http://portal.example.:80"),
    "name-outside-ascii-in-its-dns-form": ("xn--6qq79v.example:9004", "http://xn--6qq79v.example:9004"),
    "longest-label": ("a" * 63 + ".example:1", "http://" + "a" * 63 + ".example:1"),
    "zero-alone": ("http://10.0.0.0:1", "http://10.0.0.0:1"),
    "hexadecimal-looking-labels-before-a-name": ("0x7f000001.0xa.example:1", "http://0x7f000001.0xa.example:1"),
    "last-label-not-hexadecimal": ("portal.0xg:1", "http://portal.0xg:1"),
    "ipv6-with-ipv4-tail-address": ("https://[2001:db8::ffff:192.0.2.1]:1/", "https://[2001:db8::ffff:192.0.2.1]:1"),
}


def calls_with(mod, monkeypatch, answering, variable, setting):
    """The request library's calls when each query is asked once, `variable` set to `setting`
    (None: unset)."""
    if setting is not None:
        monkeypatch.setenv(variable, setting)
    stub = answering(text="")
    for kind in CHAIN:
        ask(mod, kind)
    return stub.calls


@pytest.mark.parametrize("setting, base", ADDRESSES.values(), ids=list(ADDRESSES))
def test_portal_address(mod, monkeypatch, answering, setting, base):
    calls = calls_with(mod, monkeypatch, answering, "VORLEK_PORTAL", setting)
    assert [args for _, args, _ in calls] == [
        (base + PATHS["phone"],), (base + PATHS["activity"],), (base + PATHS["means"],),
        (base + PATHS["details"] + "?phoneno=13800000001",)]


TIMEOUTS = {"unset": (None, None), "fraction": ("2.5", 2.5), "whole-number": ("3", 3.0),
            "longest": ("2147483", 2147483.0), "blanks-around": (" 4 ", 4.0),
            "a-millisecond": ("1e-3", 0.001)}


@pytest.mark.parametrize("setting, seconds", TIMEOUTS.values(), ids=list(TIMEOUTS))
def test_time_out_setting(mod, monkeypatch, answering, setting, seconds):
    calls = calls_with(mod, monkeypatch, answering, "VORLEK_TIMEOUT", setting)
    extra = [] if seconds is None else ["timeout"]
    assert [list(kwargs) for _, _, kwargs in calls] == [
        ["cookies", "json", *extra]] * 3 + [["cookies", *extra]]
    if seconds is not None:
        assert all(type(kwargs["timeout"]) is float and kwargs["timeout"] == seconds
                   for _, _, kwargs in calls)


# ---------------------------------------------------------------- why an exchange failed

def refused(portal, monkeypatch, kind, nowhere):
    monkeypatch.setenv("VORLEK_PORTAL", nowhere)
    return rf"connection refused by {re.escape(nowhere)}"


def error_page(portal, monkeypatch, kind, nowhere):
    portal.error_pages[kind] = 502
    return r"the answer is not JSON: HTTP 502, text/html"


def login_page(portal, monkeypatch, kind, nowhere):
    portal.sessions.clear()
    return (rf"the portal answered with its login page \(HTTP 302 to http://{portal.address}/sellstd_webapp/"
            r"login\.jsp\), not JSON: the session cookie is not accepted")


def login_server_elsewhere(portal, monkeypatch, kind, nowhere):
    # The refused session is sent to a login server elsewhere: not followed, and named without the
    # session id and the query the address carries.
    portal.sessions.clear()
    portal.login_location = f"http://{nowhere}/cas/login;jsessionid={SESSION}?service=portal&ticket=T-1"
    return (rf"the portal answered with its login page \(HTTP 302 to http://{re.escape(nowhere)}/cas/login\), "
            r"not JSON: the session cookie is not accepted")


def time_out(portal, monkeypatch, kind, nowhere):
    portal.hold()
    monkeypatch.setenv("VORLEK_TIMEOUT", "0.2")
    return r"no answer within 0\.2 s"


def system_gives_up(portal, monkeypatch, kind, nowhere):
    # No time limit is set, nor the one outages are waited out with: only the operating system
    # gives up on a connection that never comes.
    monkeypatch.setenv("VORLEK_OUTAGE", "0")

    def connect(self, address):
        raise TimeoutError(errno.ETIMEDOUT, "Connection timed out")
    monkeypatch.setattr(socket.socket, "connect", connect)
    return rf"no connection to {re.escape(portal.address)}: the system gave up waiting"


def unknown_host(portal, monkeypatch, kind, nowhere):
    monkeypatch.setenv("VORLEK_PORTAL", "no-such-host.invalid:9004")
    return r"the host of no-such-host\.invalid:9004 cannot be found"


CAUSES = {"connection-refused": refused, "error-page": error_page, "login-page": login_page,
          "login-server-elsewhere": login_server_elsewhere, "time-out": time_out, "system-gives-up": system_gives_up,
          "unknown-host": unknown_host}


@pytest.mark.parametrize("cause", CAUSES.values(), ids=list(CAUSES))
@pytest.mark.parametrize("kind", CHAIN)
def test_a_failed_exchange_logs_its_cause(mod, portal, monkeypatch, caplog, nowhere, kind, cause):
    """Every failure still reads as an expired login; the log tells which one it was."""
    expected = cause(portal, monkeypatch, kind, nowhere)
    with caplog.at_level(logging.WARNING, logger="vorlek"):
        try:
            assert_pair(ask(mod, kind), LOGIN_EXPIRED)
        finally:
            portal.release()
    (record,) = caplog.records
    assert (record.name, record.levelno) == ("vorlek", logging.WARNING)
    assert (record.vorlek_event, record.vorlek_query, record.vorlek_phone) == ("exchange failed", f"query_{kind}",
                                                                               PHONE)
    assert re.fullmatch(expected, record.vorlek_cause), record.vorlek_cause
    query = f"query_{kind}"
    assert re.fullmatch(rf"{query} {PHONE}: {expected}", record.getMessage()), record.getMessage()


SUBSTITUTE_FAULTS = {  # id: (stand-in request library, phone, what the log says)
    "body-json-cannot-write": (FakeRequests(), {PHONE},
                               r"TypeError: Object of type set is not JSON serializable"),
    "empty-answer": (FakeRequests(text=""), PHONE, r"the answer is not JSON: an empty answer"),
    "text-that-is-not-json": (FakeRequests(text="<html>"), PHONE,
                              r"the answer is not JSON \(JSONDecodeError: Expecting value: line 1 column 1 \(char 0\)\)"),
    "library-fault": (FakeRequests(call_fault=RuntimeError("pool\nclosed")), PHONE, r"RuntimeError: pool closed"),
}


@pytest.mark.parametrize("stub, phone, expected", SUBSTITUTE_FAULTS.values(), ids=list(SUBSTITUTE_FAULTS))
def test_the_log_names_what_a_request_library_raised(mod, monkeypatch, caplog, stub, phone, expected):
    monkeypatch.setattr(mod, "requests", stub)
    with caplog.at_level(logging.WARNING, logger="vorlek"):
        assert_pair(ask(mod, "phone", phone), LOGIN_EXPIRED)
    (record,) = caplog.records
    assert re.fullmatch(rf"query_phone {phone}: {expected}", record.getMessage()), record.getMessage()


def test_the_library_says_nothing_unless_logging_is_configured(portal):
    """Without an application's logging set-up a failed exchange prints nothing: no "last
    resort" line on standard error."""
    portal.error_pages["phone"] = 502
    result = run_python("""
        import vorlek
        print(vorlek.query_phone("13800000001", {}, {"JSESSIONID": "DEMO-SESSION-0001"}))
    """, env={"VORLEK_PORTAL": portal.address})
    assert (result.stdout, result.stderr, result.returncode) == ("(False, '登录状态过期')\n", "", 0)


# ---------------------------------------------------------------- an answer the query cannot read

# id: (kind, decoded answer, the error, the field being read)
UNREADABLE = {
    "empty-object": ("phone", {}, KeyError, "fail"),  # what a redirect to a page of "{}" gives
    "an-array": ("activity", [1], TypeError, "fail"),
    "no-message": ("activity", {"fail": True}, KeyError, "resultdesc"),
    "no-payload": ("phone", {"fail": False}, KeyError, "object"),
    "means-null": ("means", {"fail": False, "object": None}, TypeError, "object"),
    "means-without-name": ("means", {"fail": False, "object": [{"means_id": 1}]}, KeyError, "means_name"),
    "details-without-ret-val": ("details", {"jsondata": {}}, KeyError, "retVal"),
    "details-empty-list": ("details", details_answer("0000", []), IndexError, "resultlist"),
}


@pytest.mark.parametrize("kind, answer, error, field", UNREADABLE.values(), ids=list(UNREADABLE))
def test_an_answer_the_query_cannot_read_raises_noted(mod, answering, caplog, kind, answer, error, field):
    answering(answer)
    with caplog.at_level(logging.WARNING, logger="vorlek"), pytest.raises(error) as caught:
        ask(mod, kind)
    assert caught.value.__notes__ == [
        f"vorlek: number {PHONE}, query_{kind}, field {field}: the portal's record cannot be used"]
    (record,) = caplog.records
    assert (record.vorlek_event, record.vorlek_query, record.vorlek_field, record.vorlek_error) == (
        "record unusable", f"query_{kind}", field, caught.value)
