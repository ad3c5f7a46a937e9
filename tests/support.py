"""What the tests share: the texts the system prints and writes, the endpoint paths (from the
stand-in portal's own table), the values a query takes and gives, the stand-ins a test binds in the
module's namespace or hands to its functions, and the ways a test starts a child interpreter (one
batch or many) or the `vorlek` command."""
import contextlib
import copy
import datetime
import http.server
import json
import os
import re
import shlex
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
import zipfile
from pathlib import Path

import openpyxl

from standin_portal import DEFAULT_SESSION, ENDPOINTS, SAMPLE_PATH
from standin_portal.data import load_data

ROOT = Path(__file__).resolve().parents[1]
# The sanitizer run, where the interpreter allocates with malloc and counts no blocks of its own:
# tests that only measure size or time there take less of it.
SANITIZED = not sys.getallocatedblocks()
VORLEK = Path(sys.executable).parent / "vorlek"

# ---- texts of the system -------------------------------------------------------------------------

HEADER = ["手机号", "营销活动", "营销方式", "姓名", "主套餐", "入网时间", "余额", "用户状态",
          "近三个月均话费", "区县名称", "网格名称", "微网格名称"]
PATH_PROMPT = "请输入excel文件路径:"
COOKIE_PROMPT = "请输入状态码："
PROMPTS = PATH_PROMPT + COOKIE_PROMPT
EXPIRED = "登录状态过期"
LOGIN_EXPIRED = (False, EXPIRED)
STARS = "*" * 35
DIALOGUE = f"{STARS}\n{STARS}\n{EXPIRED}\n{COOKIE_PROMPT}"
NO_MEANS = (False, "无当月生效")
NO_USER = (False, "未查询到该用户信息")
USER_AGENT = ("Mozilla/5.0 (Linux; Android 10; CDY-TN00 Build/HUAWEICDY-TN00; wv) AppleWebKit/537.36 "
              "(KHTML, like Gecko) Version/4.0 Chrome/88.0.4324.93 Mobile Safari/537.36")
DATETIME = r"datetime\.datetime\(\d+(?:, \d+){4,6}\)"
START_LINE = rf"\(({DATETIME}), 'Begin-----------------------'\)\n"
FINISH_LINE = rf"\(({DATETIME}), 'Finish-----------------------共耗时', '([0-9:.]+)'\)\n"
STAMP = r"(\d{8} \d{2}-\d{2}-\d{2})"
TEMPORARY = r"\.{name}\.[0-9a-f]{{16}}\.tmp"  # a save's file beside the result `name` (escaped)


def journal_of(name):
    """The journal a batch keeps beside its result workbook `name` until the batch finishes."""
    return f".{name}.journal"


def resume_command(path):
    """The command that resumes the batch of the result workbook at `path`, as the command gives it."""
    return "vorlek --resume " + shlex.quote(os.path.abspath(path))


def stop_line(how, result, folder="."):
    """The line a stopped batch whose result can be resumed ends with; `result` as the run names
    it, relative to `folder`."""
    return (f"vorlek: {how}; the rows saved so far stay in the result workbook: {result}; to go on with the "
            f"batch: {resume_command(os.path.join(folder, result))}")


def batch_output(dialogues=0, *, finished=True):
    """The pattern of a batch's whole standard output: the prompts, the start line, the login
    dialogue `dialogues` times, and the finish line when the run got that far."""
    return re.escape(PROMPTS) + START_LINE + re.escape(DIALOGUE) * dialogues + (FINISH_LINE if finished else "")


# ---- the portal ----------------------------------------------------------------------------------

PATHS = {name: path for path, (name, _) in ENDPOINTS.items()}  # "phone", "activity", "means", "details"
CHAIN = tuple(PATHS)  # the endpoints a number is asked at, in turn
QUERY_OF = {"phone": "query_phone", "activity": "query_activity", "means": "query_means",
            "details": "query_details"}
ENDPOINT_OF = {query: name for name, query in QUERY_OF.items()}
SESSION = DEFAULT_SESSION
UNKNOWN = "13800000000"  # absent from the sample: unknown to every endpoint

# Settings refused before any request: an address must name one host and an optional port from 1
# to 65535, the time-out a number of seconds the request library can wait.
# Settings that name no portal or no time limit a request can keep: (variable, value).
BAD_SETTINGS = [(variable, value) for variable, values in {
    "VORLEK_PORTAL": (
        # host:port form
        "", "127.0.0.1/9004", "127.0.0.1:0", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+80", "host:notaport",
        "127.0.0.1:9004 ", " 127.0.0.1:9004", "::1", "::1:9004", "[::1", "[::1]:99999", "h:1:2", "u@h:1",
        "my host:9004", "h  :1", "256.0.0.1:9004", "10.0.0:80", "a..b:1", ".h:1",
        # typed with a Chinese input method, or otherwise not a name DNS can carry
        "10.20.30.40：9004", "１０.２０.３０.４０:9004", "10。20。30。40:9004", "门户.example:9004",
        "a" * 64 + ".example:1", ("a" * 63 + ".") * 4 + "a:1",
        # a leading zero is octal to a resolver, 0x hexadecimal: another host, or a name that is none
        "010.0.0.1:1", "http://127.000.000.001:1", "0x7f000001:9004", "127.0.0.0x1:9004", "http://0X7F000001:1",
        "0x7f.1:1", "127.0.0.0x:1", "portal.example.0xA:1", "https://0x7f000001./",
        # address form
        "http://127.0.0.1:abc", "http://127.0.0.1:99999", "http://[::1", "http://[1:::2]:80", "https://:9004",
        "http://h:1:2", "https://gw.example/portal/", "http://h:1?q=1", "http://h:1#top", "http://user:secret@h:1",
        "ftp://h", "http://", "http:///", "http:/h:1", "http://[127.0.0.1]:1", "http://[fe80::1%eth0]:1",
        "http://[1:2:3:4:5:6:7:8:9]:1", "http://[::1]]:1", "http://..:9004", "http://.:1"),
    "VORLEK_TIMEOUT": (
        "1e300", "0", "-1", "abc", "inf", "nan", "", "-0", "2147483.5", "1e-400", "0x10", "1,5", "3s", "infinity"),
    # 0 is allowed: no outage is waited out
    "VORLEK_OUTAGE": ("-1", "", "abc", "inf", "2147483.5", "12h", "1,5"),
    "VORLEK_OUTAGE_PAUSES": ("", "2", "0,300", "300,2", "2,", ",300", "2;300", "2,300,600", "-1,2", "2,inf",
                             "1,2147484"),
    # a whole number of tries, 0 (the dialogue, as a library caller has it) to 100
    "VORLEK_UNANSWERED_TRIES": ("", "-1", "abc", "101", "1.5", " 3", "3 "),
}.items() for value in values]
SAMPLE = json.loads(SAMPLE_PATH.read_text(encoding="utf-8"))["subscribers"]


def sample_data(change=None):
    """The stand-in portal's data, changed by `change(subscribers)`."""
    data = copy.deepcopy(load_data())
    if change:
        change(data["subscribers"])
    return data


def endpoint_of(url):
    """The stand-in portal's name for the endpoint an address asks."""
    path = "/" + url.split("://", 1)[-1].split("/", 1)[-1].split("?", 1)[0]
    return ENDPOINTS[path][0]


def asked(log):
    """(endpoint, phone, cookie) of every request the portal's four endpoints received, in order."""
    keys = {"phone": "serviceno", "activity": "phone_no", "means": "phone", "details": "phoneno"}
    out = []
    for entry in log:
        if entry["path"] not in ENDPOINTS:
            continue  # the login page a refused request is redirected to
        name = ENDPOINTS[entry["path"]][0]
        phone = entry["query"][keys[name]] if name == "details" else (entry["body"] or {}).get(keys[name])
        out.append((name, phone, entry["cookies"].get("JSESSIONID")))
    return out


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

# ---- what the four queries take and give ---------------------------------------------------------

PHONE = "13800000001"
# A query's cookie mapping; `get_res` takes a copy, since its login dialogue stores a new cookie there.
COOKIES = {"JSESSIONID": SESSION}
# The header mapping as `get_res` builds it by default; the queries send none of it.
HEADERS = {"Host": "127.0.0.1:9004", "Connection": "keep-alive", "User-Agent": USER_AGENT}
RECORD = {"CUST_NAME": "张*明", "PROD_PRC_NAME": "5G畅享套餐128元", "OPEN_TIME": "20190315103000",
          "CUR_FEE": "12345"}
CASE = SAMPLE[PHONE]["cases"][0]  # every member the means lookup sends
MEANS = "预存100元送200元（当月生效）"
DETAILS = {"user_status_name": "正常", "three_avg_total_fee": "88.50", "city_code": "城关区",
           "area_code": "城关区东岗网格", "grid_code": "东岗东路微网格"}
ROW = SAMPLE_ROWS[PHONE]
QUERIES = list(QUERY_OF.values())
MISSING = object()


class Chain:
    """The four queries bound in the module (through monkeypatch); each records its call and
    gives its answer (a fixed value, a list of values for successive calls, or a function of the
    arguments)."""

    def __init__(self, monkeypatch, mod, events=None, **answers):
        self.calls = []
        self.events = [] if events is None else events  # (query, session cookie it was given)
        given = {"query_phone": (True, RECORD), "query_activity": (True, [CASE]),
                 "query_means": (True, MEANS), "query_details": (True, DETAILS), **answers}
        for name, answer in given.items():
            monkeypatch.setattr(mod, name, self._fake(name, answer))

    def _fake(self, name, answer):
        queue = list(answer) if isinstance(answer, list) else None

        def fake(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            cookie = args[-1] if args else None
            self.events.append((name, cookie.get("JSESSIONID") if isinstance(cookie, dict) else None))
            if queue is not None:
                return queue.pop(0)
            return answer(*args) if callable(answer) else answer
        return fake

    @property
    def names(self):
        return [name for name, _, _ in self.calls]


class Response:
    def __init__(self, text, fault=None):
        self._text, self._fault = text, fault

    @property
    def text(self):
        if self._fault is not None:
            raise self._fault
        return self._text


class InTurn(list):
    """Answers an endpoint of FakeRequests gives one call after another, the last one for every
    call after that."""


class FakeRequests:
    """Stands in for the `requests` package. Each endpoint answers with a text (the JSON form of
    a value given as `answers[endpoint]`, or `text`), or raises an exception given in its place;
    an InTurn gives such answers in turn. `call_fault` is raised by every call, `text_fault` by
    reading any answer's text. The body is serialised as the library would, so a body JSON cannot
    carry fails the call. Every call is recorded as (method, args, kwargs)."""

    def __init__(self, answers=None, *, text="", call_fault=None, text_fault=None, record=True):
        self.answers = dict(answers or {})
        self.text, self.call_fault, self.text_fault = text, call_fault, text_fault
        self.calls = [] if record else None

    def _send(self, method, args, kwargs):
        if self.calls is not None:
            self.calls.append((method, args, kwargs))
        if self.call_fault is not None:
            raise self.call_fault
        if kwargs.get("json") is not None:
            json.dumps(kwargs["json"], allow_nan=False)
        answer = self.answers.get(endpoint_of(args[0]), self.text)
        if isinstance(answer, InTurn):
            answer = answer.pop(0) if len(answer) > 1 else answer[0]
        if isinstance(answer, BaseException):
            raise type(answer)(*answer.args)  # a fresh one each time: a reused one grows its traceback
        if not isinstance(answer, str):
            answer = json.dumps(answer, ensure_ascii=False)
        return Response(answer, self.text_fault)

    def post(self, *args, **kwargs):
        return self._send("post", args, kwargs)

    def get(self, *args, **kwargs):
        return self._send("get", args, kwargs)

    @property
    def endpoints(self):
        return [endpoint_of(args[0]) for _, args, _ in self.calls]


class FakeJson:
    """Stands in for the `json` module: `loads` records the text and returns `answer`."""

    def __init__(self, answer=None, fault=None):
        self.answer, self.fault, self.texts = answer, fault, []

    def loads(self, text):
        self.texts.append(text)
        if self.fault is not None:
            raise self.fault
        return self.answer


def post_answer(payload):
    return {"fail": False, "resultdesc": "成功", "object": payload}


def details_answer(code, records):
    ret_val = {"resultcode": code}
    if records is not None:
        ret_val["resultlist"] = records
    return {"jsondata": {"retVal": ret_val}}


class FakeWorkbook:
    """A workbook that records every path its `save` is handed (unless `record` is false). With
    `content` it writes those bytes there first; with `error` it then raises (a fresh copy each
    time)."""

    def __init__(self, content=None, error=None, record=True):
        self.content, self.error = content, error
        self.saved = [] if record else None
        self.active = []

    def save(self, path):
        if self.saved is not None:
            self.saved.append(path)
        if self.content is not None:
            with open(path, "wb") as file:
                file.write(self.content)
        if self.error is not None:
            raise type(self.error)(*self.error.args)


class FakeTime:
    """Stands in for the `time` module: `sleep` returns at once, noting each pause in `pauses`
    (unless `record` is false) and, given `events`, there as ("sleep", seconds)."""

    def __init__(self, events=None, record=True):
        self.pauses = [] if record else None
        self.events = events

    def sleep(self, seconds):
        if self.pauses is not None:
            self.pauses.append(seconds)
        if self.events is not None:
            self.events.append(("sleep", seconds))


def os_refusing_links(**others):
    """Stands in for the `os` module as on a file system without hard links: `link` fails as such a
    system fails it, everything else is the real module's (or one of `others`)."""
    def link(*args, **kwargs):
        raise PermissionError(1, "Operation not permitted")
    names = {name: getattr(os, name) for name in dir(os) if not name.startswith("__")}
    return types.SimpleNamespace(**{**names, "link": link, **others})


# Code for a child on x86_64 Linux: from then on the system refuses the child an exclusive rename
# (renameat2 with a flag) as a file system without one does, through a seccomp filter that cannot
# be lifted. Every other call is allowed.
REFUSE_EXCLUSIVE_RENAME = r"""
import ctypes, errno, struct
def _refuse_exclusive_rename():
    libc = ctypes.CDLL(None, use_errno=True)
    def statement(code, k, jt=0, jf=0):
        return struct.pack("HBBI", code, jt, jf, k)
    allow, refuse = 0x7fff0000, 0x00050000 | errno.EINVAL
    program = b"".join([
        statement(0x20, 4), statement(0x15, 0xC000003E, 1, 0), statement(0x06, allow),  # x86_64 only
        statement(0x20, 0), statement(0x15, 316, 0, 3),                                 # renameat2
        statement(0x20, 48), statement(0x15, 0, 1, 0), statement(0x06, refuse),         # with flags
        statement(0x06, allow)])
    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
    filters = Program(len(program) // 8, program)
    if libc.prctl(38, 1, 0, 0, 0) or libc.prctl(22, 2, ctypes.byref(filters), 0, 0):
        raise OSError(ctypes.get_errno(), "seccomp")
_refuse_exclusive_rename()
"""
EXCLUSIVE_RENAME_REFUSABLE = sys.platform == "linux" and os.uname().machine == "x86_64"


def os_with(exists):
    """Stands in for the `os` module: `path.exists` answers `exists`, or is `exists` when that is a
    function."""
    return types.SimpleNamespace(path=types.SimpleNamespace(exists=exists if callable(exists) else lambda p: exists))


class Frame:
    """What the spreadsheet library gives for a one-column sheet."""

    def __init__(self, cells):
        self.columns = [0] if cells else []
        self.cells = cells

    def __getitem__(self, label):
        return types.SimpleNamespace(tolist=lambda: list(self.cells))


def pandas_reading(cells):
    """Stands in for `pandas`: every spreadsheet read holds `cells` in its first column."""
    return types.SimpleNamespace(read_excel=lambda path, **options: Frame(cells))


class Sink:
    """A console that forgets what is written and answers every prompt alike; a sheet that
    forgets every row."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass

    def readline(self):
        return "  NEW-SESSION  \n"

    def isatty(self):
        return False

    def append(self, row):
        pass


def openpyxl_forgetting():
    """Stands in for `openpyxl`: a new workbook keeps no row and saves nothing; a loaded one is a
    FakeWorkbook that keeps nothing either."""
    def workbook():
        return types.SimpleNamespace(active=Sink(), save=lambda path: None)
    return types.SimpleNamespace(Workbook=workbook, load_workbook=lambda path: FakeWorkbook(record=False))


class Sheet:
    """A sheet that is no list: it keeps the rows appended, and answers each append."""

    def __init__(self):
        self.rows = []

    def append(self, row):
        self.rows.append(row)
        return "discarded"


class ListSheet(list):
    """A sheet that is a list with an `append` of its own, which marks what it took."""

    def append(self, row):
        super().append(("through append", row))


def returning(result):
    """A function that returns `result`, whatever it is called with."""
    return lambda *args: result


def raising(error):
    """A function that raises a fresh copy of `error`, whatever it is called with."""
    def call(*args, **kwargs):
        raise type(error)(*error.args)
    return call


# ---- servers of the tests' own ------------------------------------------------------------------

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        request = types.SimpleNamespace(method=self.command, path=self.path, endpoint=endpoint_of(self.path),
                                        headers=dict(self.headers.items()), body=body)
        if self.server.log is not None:
            self.server.log.append(request)
        self.close_connection = True
        self.server.behave(request)(self)

    do_GET = do_POST = _serve

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    """A loopback server of the tests' own, for what the stand-in portal never does: it answers
    every request as `behave(request)` says: a function that writes the whole answer,
    bytes and pace included, to the connection. Over TLS when given a server context."""
    daemon_threads = True

    def __init__(self, behave, host="127.0.0.1", tls=None, record=True):
        self.behave, self.tls = behave, tls
        self.log = [] if record else None  # every request, unless a test makes thousands
        self.stopping = threading.Event()
        super().__init__((host, 0), _Handler)

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)  # no host name lookup: it can stall without DNS

    def finish_request(self, request, client_address):
        if self.tls is not None:
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that stops reading a hostile answer is what these servers are for

    @property
    def address(self):
        return "%s:%d" % self.server_address[:2]


@contextlib.contextmanager
def serving(behave, host="127.0.0.1", tls=None, record=True):
    """A Server running until the block ends; an answer still being written then stops."""
    server = Server(behave, host, tls, record)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.stopping.set()  # ends every answer still being written
        server.shutdown()
        server.server_close()
        thread.join()


def head(handler, status=200, headers=()):
    """An answer's head, as a Server's `behave` writes it: the status line and `headers`."""
    lines = [f"HTTP/1.1 {status} Hostile", *(f"{name}: {value}" for name, value in headers), "Connection: close"]
    handler.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("utf-8"))


def whole(body, content_type="application/json;charset=UTF-8", status=200, headers=()):
    """An answer sent at once: `body` (bytes) with its length, `content_type` (None: no such header)."""
    def send(handler):
        kind = [] if content_type is None else [("Content-Type", content_type)]
        head(handler, status, [*kind, ("Content-Length", len(body)), *headers])
        handler.wfile.write(body)
    return send


def as_json(value, content_type="application/json;charset=UTF-8"):
    """An answer holding `value` as JSON in UTF-8."""
    return whole(json.dumps(value, ensure_ascii=False).encode("utf-8"), content_type)



# ---- files ---------------------------------------------------------------------------------------

XLSX_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
XLSX_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
_XLSX_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml"
_XLSX_RELATION = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
# The styles of `write_xlsx`'s files, by index: 0 general, 1 text, 2 a built-in date, 3 a date of the
# file's own format, 4 a time, 5 a duration, 6 a date and time.
XLSX_STYLES = XLSX_DECLARATION + f"""<styleSheet xmlns="{XLSX_MAIN}">
<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd"/>
<numFmt numFmtId="165" formatCode="yyyy-mm-dd hh:mm"/></numFmts>
<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>
<fills count="1"><fill><patternFill patternType="none"/></fill></fills>
<borders count="1"><border/></borders>
<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>
<cellXfs count="7"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>
<xf numFmtId="49" fontId="0" fillId="0" borderId="0" xfId="0" quotePrefix="1" applyNumberFormat="1"/>
<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>
<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>
<xf numFmtId="20" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>
<xf numFmtId="46" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>
<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>
<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>
</styleSheet>"""


def xlsx_workbook(sheets='<sheet name="号码" sheetId="1" r:id="rId1"/>', properties=""):
    """The workbook part: its <sheets>, and whatever goes before them (such as <workbookPr/>)."""
    return (XLSX_DECLARATION + f'<workbook xmlns="{XLSX_MAIN}" xmlns:r="{_XLSX_RELATION}">'
            f"{properties}<sheets>{sheets}</sheets></workbook>")


def write_xlsx(path, rows="", strings=None, parts=()):
    """An .xlsx file written part by part, the way writers other than the workbook library write
    theirs: the first worksheet's <sheetData> holds `rows` (XML), the shared texts' <sst> holds
    `strings` (XML; no such part when None), the styles are XLSX_STYLES; `parts` ({name: XML, or
    None to leave the part out}) replaces or adds parts. A sheet of relation rId1, the texts rId2."""
    overrides = [("/xl/workbook.xml", "sheet.main"), ("/xl/worksheets/sheet1.xml", "worksheet"),
                 ("/xl/styles.xml", "styles")] + ([("/xl/sharedStrings.xml", "sharedStrings")] if strings is not None
                                                  else [])
    package = {
        "[Content_Types].xml": XLSX_DECLARATION + (
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            + "".join(f'<Override PartName="{name}" ContentType="{_XLSX_TYPE}.{kind}+xml"/>'
                      for name, kind in overrides) + "</Types>"),
        "_rels/.rels": XLSX_DECLARATION + (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{_XLSX_RELATION}/officeDocument" Target="xl/workbook.xml"/>'
            "</Relationships>"),
        "xl/workbook.xml": xlsx_workbook(),
        "xl/_rels/workbook.xml.rels": XLSX_DECLARATION + (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{_XLSX_RELATION}/worksheet" Target="worksheets/sheet1.xml"/>'
            f'<Relationship Id="rId2" Type="{_XLSX_RELATION}/sharedStrings" Target="sharedStrings.xml"/>'
            f'<Relationship Id="rId3" Type="{_XLSX_RELATION}/styles" Target="styles.xml"/>'
            "</Relationships>"),
        "xl/styles.xml": XLSX_STYLES,
        "xl/worksheets/sheet1.xml": XLSX_DECLARATION + f'<worksheet xmlns="{XLSX_MAIN}"><sheetData>{rows}</sheetData>'
                                                        "</worksheet>",
        "xl/sharedStrings.xml": (None if strings is None
                                 else XLSX_DECLARATION + f'<sst xmlns="{XLSX_MAIN}">{strings}</sst>'),
        **dict(parts),
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in package.items():
            if text is not None:
                archive.writestr(name, text.encode("utf-8") if isinstance(text, str) else text)
    return path


def write_phones(path, cells):
    """An input spreadsheet whose first column holds `cells` (None leaves a cell empty)."""
    workbook = openpyxl.Workbook()
    for row, value in enumerate(cells, start=1):
        if value is not None:
            workbook.active.cell(row=row, column=1, value=value)
    workbook.save(path)
    return path


def write_xls(path, cells):
    """An input in the old binary format, as xlwt writes it; its first column holds `cells`."""
    import xlwt
    book = xlwt.Workbook()
    sheet = book.add_sheet("phones")
    for row, value in enumerate(cells):
        sheet.write(row, 0, value)
    book.save(str(path))
    return path


def write_ods(path, cells):
    """An OpenDocument input; its first column holds `cells`."""
    import pandas
    pandas.DataFrame({0: cells}).to_excel(path, engine="odf", header=False, index=False)
    return path


def pipe_opened_late(path, stack, after=3):
    """A pipe at `path` that a writer opens, and closes at once, whenever a reader waits on it from
    `after` seconds on, until `stack` closes: a reader that waits on it by mistake ends then, with
    nothing read, rather than never."""
    os.mkfifo(path)
    stop = threading.Event()

    def write_late():
        stop.wait(after)
        while not stop.wait(0.2):
            with contextlib.suppress(OSError):  # no reader waits: ENXIO
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    writer = threading.Thread(target=write_late, daemon=True)
    writer.start()
    stack.callback(writer.join)
    stack.callback(stop.set)
    return path


def read_rows(path):
    return [list(row) for row in openpyxl.load_workbook(path).active.iter_rows(values_only=True)]


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file())


# ---- children ------------------------------------------------------------------------------------

# every setting the command reads
SETTINGS = ["VORLEK_PORTAL", "VORLEK_TIMEOUT", "VORLEK_OUTAGE", "VORLEK_OUTAGE_PAUSES", "VORLEK_UNANSWERED_TRIES",
            "VORLEK_RESUME", "VORLEK_TRACEBACK", "VORLEK_PARALLEL", "VORLEK_UNUSABLE"]

# what the command's choice of language reads
LANGUAGE_VARIABLES = ["LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"]


def child_env(**extra):
    """The environment of a child: this one's (so a child loads the module under test), answers
    in UTF-8, English lines, and no setting or traceback switch left over from the developer's
    shell."""
    env = {k: v for k, v in os.environ.items() if k not in SETTINGS and k not in LANGUAGE_VARIABLES}
    env["PYTHONIOENCODING"] = "utf-8"
    env["LANG"] = "C.UTF-8"  # the command's own lines in English, unless a test asks otherwise
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_python(code, *, stdin="", env=None, timeout=120, args=(), cwd=None):
    """Runs `code` in a fresh interpreter; anything process-wide is checked this way."""
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        input=stdin, capture_output=True, text=True, env=child_env(**(env or {})), timeout=timeout,
        encoding="utf-8", cwd=cwd,
    )


# Many batches in one child: starting an interpreter and loading the module and its libraries costs
# far more than a batch that asks no real portal, so a file that needs dozens runs them one after
# another in a single child. Each batch still gets its own folder, its own settings, its own
# console (a real file of its answers, and captured output) and its own report. The test's code
# runs first; this runs the batches after it, keeping its own names out of the code's way.
BATCHES_CHILD = r"""
def _run_batches(folder):
    import contextlib, datetime, io, json, os, sys
    with open(os.path.join(folder, "batches.json"), encoding="utf-8") as file:
        config = json.load(file)
    reports = []
    console = sys.stdin
    for n, batch in enumerate(config["batches"]):
        os.chdir(batch["cwd"])
        for name in config["settings"]:
            os.environ.pop(name, None)
        os.environ.update(batch["env"])
        own = batch["answers"] is None
        answers = console if own else open(os.path.join(folder, f"answers-{n}.txt"), encoding="utf-8")
        output, errors = (sys.stdout, sys.stderr) if own else (io.StringIO(), io.StringIO())
        notes, outcome = {}, {}
        before = datetime.datetime.now()
        try:
            sys.stdin = answers
            with contextlib.redirect_stdout(output), contextlib.redirect_stderr(errors):
                outcome["returned"] = repr(one(batch, notes))
        except BaseException as error:
            outcome["raised"] = [type(error).__name__, str(error)]
        finally:
            sys.stdin = console
            if not own:
                answers.close()
        after = datetime.datetime.now()
        reports.append({"stdout": None if own else output.getvalue(), "stderr": None if own else errors.getvalue(),
                        "outcome": outcome, "notes": notes, "before": before.isoformat(),
                        "after": after.isoformat()})
    # A line may name a path whose bytes are no UTF-8: kept as those bytes.
    with open(os.path.join(folder, "reports.json"), "w", encoding="utf-8", errors="surrogateescape") as file:
        json.dump(reports, file, ensure_ascii=False)

_run_batches(__import__("os").environ["BATCHES_FOLDER"])
"""


def run_batches(code, batches, *, stdin="", env=None, timeout=120):
    """Runs `batches` (key: batch) one after another in one fresh interpreter. `code` runs first
    and defines `one(batch, notes)`, which runs a batch and may put in `notes` what the test reads
    of it besides its output. A batch is a dictionary: its working folder `cwd`, the settings it
    runs with in `env` (no others), and the text typed at its console in `answers`, or None for
    the child's own console, which reads `stdin`; `one` finds anything else the test puts there.
    The child's environment has `env` besides. Returns each batch's report by key (`stdout` and
    `stderr`, `outcome`: what `one` returned, as repr, or raised, `notes`, the clock `before` and
    `after`), and the child's own result."""
    keys = list(batches)
    with tempfile.TemporaryDirectory() as folder:
        config = {"settings": SETTINGS, "batches": [{"env": {}, **batches[key]} for key in keys]}
        Path(folder, "batches.json").write_text(json.dumps(config, ensure_ascii=False), encoding="utf-8")
        for n, batch in enumerate(config["batches"]):
            if batch["answers"] is not None:
                Path(folder, f"answers-{n}.txt").write_text(batch["answers"], encoding="utf-8")
        child = run_python(textwrap.dedent(code) + BATCHES_CHILD, stdin=stdin, timeout=timeout,
                           env={**(env or {}), "BATCHES_FOLDER": folder})
        assert child.returncode == 0, child.stderr
        reports = json.loads(Path(folder, "reports.json").read_text(encoding="utf-8", errors="surrogateescape"))
    done = {}
    for key, report in zip(keys, reports):
        report.update(before=datetime.datetime.fromisoformat(report["before"]),
                      after=datetime.datetime.fromisoformat(report["after"]))
        done[key] = types.SimpleNamespace(**report)
    return done, child


def closed_port(stack):
    """A loopback address where nothing listens: a connection is refused, and no other program
    can take the port while `stack` holds the socket."""
    held = stack.enter_context(socket.socket())
    held.bind(("127.0.0.1", 0))
    return "127.0.0.1:%d" % held.getsockname()[1]


def run_command(answers, *, cwd, args=(), timeout=120, **env):
    """The `vorlek` command, answering its prompts with the lines of `answers`."""
    return subprocess.run([str(VORLEK), *args], input="".join(f"{line}\n" for line in answers), cwd=cwd,
                          capture_output=True, text=True, encoding="utf-8", timeout=timeout,
                          env=child_env(**env))


def wait_for(condition, what, seconds=60, every=0.01):
    """Waits for an event the test cannot be told of otherwise, looking `every` seconds (less to
    catch a short one, such as a save); the limit only stops a hang."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"never saw {what}"
        time.sleep(every)


def end(process):
    """Ends a child a test started, if it is still running."""
    if process.poll() is None:
        process.kill()
        process.wait()


def interrupt_at_first_request(child, portal):
    """Ctrl-C to `child` once the held `portal` has its first request; what the child printed."""
    try:
        wait_for(lambda: portal.log or child.poll() is not None, "the first request")
        child.send_signal(signal.SIGINT)
        return child.communicate(timeout=60)
    finally:
        portal.release()
        end(child)
