"""A loopback HTTP stand-in for the operator's sales-support portal."""

import copy
import http.server
import json
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus

from .data import load_data

PREFIX = "/sellstd_webapp"
LOGIN_PATH = PREFIX + "/login.jsp"

# path -> (endpoint name used by error_pages, HTTP method)
ENDPOINTS = {
    PREFIX + "/finedo/blocks/sBscUsrInfoQry": ("phone", "POST"),
    PREFIX + "/finedo/hxx/market/fuzzyMkcaseQry": ("activity", "POST"),
    PREFIX + "/finedo/hxx/market/queryMkcaseWay": ("means", "POST"),
    PREFIX + "/finedo/personalhomepage/queryPersonal": ("details", "GET"),
}
ENDPOINT_NAMES = tuple(name for name, _ in ENDPOINTS.values())

JSON_TYPE = "application/json;charset=UTF-8"
HTML_TYPE = "text/html; charset=utf-8"

# How the portal fails during an outage: its port closed, so that connections are refused;
# requests taken but never answered; or every request answered 503 with an HTML page, as a
# gateway before a portal that is down answers.
OUTAGE_KINDS = ("refuse", "silent", "503")

# The parameter of each endpoint that names the phone number.
PHONE_PARAMETERS = {"phone": "serviceno", "activity": "phone_no", "means": "phone", "details": "phoneno"}

LOGIN_PAGE = """<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>销售支撑系统 - 登录</title>
</head>
<body>
<h1>销售支撑系统</h1>
<p>会话已失效，请重新登录。</p>
<form method="post" action="/sellstd_webapp/j_security_check">
<label>工号 <input name="j_username"></label>
<label>密码 <input type="password" name="j_password"></label>
<button type="submit">登录</button>
</form>
</body>
</html>
"""


def _html_page(status, text=""):
    try:
        phrase = HTTPStatus(status).phrase
    except ValueError:
        phrase = "Error"
    return (
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        f"<title>{status} {phrase}</title></head>"
        f"<body><h1>HTTP Status {status} – {phrase}</h1><p>{text}</p>"
        "<hr><p>Apache Tomcat</p></body></html>\n"
    )


def _parse_cookies(headers):
    cookies = {}
    for header in headers.get_all("Cookie") or ():
        for part in header.split(";"):
            name, sep, value = part.strip().partition("=")
            if sep and name:
                cookies.setdefault(name.strip(), value.strip())
    return cookies


def _decode_json(raw):
    if not raw:
        return None
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


def _case_key(case_id):
    # means are filed under the case id as text, whether the case carried it as
    # text or as a JSON number
    return case_id if isinstance(case_id, str) else json.dumps(case_id)


def _hang_up(connection):
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


class _BadRequest(Exception):
    pass


def _unusable(name, answer):
    """`answer` with a record a batch cannot use, as a portal that changed its format gives:
    an opening time as a number, no case list, a means without its name, a grid as a list."""
    answer = copy.deepcopy(answer)
    if name == "phone" and answer.get("object"):
        answer["object"]["OPEN_TIME"] = int(answer["object"]["OPEN_TIME"])
    elif name == "activity":
        answer["object"] = None
    elif name == "means" and answer.get("object"):
        for means in answer["object"]:
            means["means_name"] = None
    elif name == "details":
        for details in answer["jsondata"]["retVal"].get("resultlist", []):
            details["area_code"] = [details["area_code"]]
    return answer


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # an idle keep-alive client must not pin a worker thread forever
    timeout = 60
    # a page's head and body leave in one write (_send); what else is written goes at once too
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.server.track(self.connection)
        # the bytes of its answer the first request on this connection gets, if it is broken off
        self._break_first = self.server.portal._connected()
        self._broken = None

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.untrack(self.connection)

    def log_message(self, format, *args):
        pass

    def version_string(self):
        return "Apache-Coyote/1.1"

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def _serve(self):
        portal = self.server.portal
        url = urllib.parse.urlsplit(self.path)
        try:
            raw = self._read_body()
        except _BadRequest as exc:
            raw, unreadable = b"", str(exc)
            # the rest of the stream cannot be trusted once the body is unreadable
            self.close_connection = True
        else:
            unreadable = None
        body = _decode_json(raw)
        cookies = _parse_cookies(self.headers)
        portal._arrive()
        self._working = True
        try:
            self._answer_request(portal, url, raw, unreadable, body, cookies)
        finally:
            self._done_working()

    def _done_working(self):
        # Counted out before the answer leaves: a client that asks again once it has the answer
        # never finds this request still counted in flight.
        if getattr(self, "_working", False):
            self._working = False
            self.server.portal._leave()

    def _answer_request(self, portal, url, raw, unreadable, body, cookies):
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.requests_served = getattr(self, "requests_served", 0) + 1
        # A portal that closed a kept connection while it was idle: the request that comes on it
        # finds it closed, before any byte of an answer.
        hung_up = portal.hang_up_on_kept and self.requests_served > 1
        if self.requests_served == 1 and self._break_first is not None:
            self._broken = self._break_first
        else:
            self._broken, close_after = portal._breaking()
            if close_after:
                # closed once this answer is out: the next request goes on a connection of its own
                self.close_connection = True
        hung_up = hung_up or self._broken == 0
        portal._record({
            "method": self.command,
            "path": url.path,
            "query": query,
            "cookies": cookies,
            "headers": dict(self.headers.items()),
            "body": body,
            "raw_body": raw,
            "in_flight": portal._in_flight,
            "hung_up": hung_up,
            "broken_off": bool(self._broken),
            "first_on_connection": self.requests_served == 1,
        })
        if hung_up:
            self.close_connection = True
            _hang_up(self.connection)
            return

        if not portal.gate.is_set():
            # a held portal answers nothing until released; stop() still hangs up
            while not portal.gate.wait(0.05):
                if self.server.stopping.is_set():
                    self.close_connection = True
                    return

        outage = portal.failing
        if outage == "refuse":
            # the port is closing: a request that came in meanwhile is hung up on, unanswered
            self.close_connection = True
            return
        if outage == "silent":
            # the request is never answered: the connection is dropped once the outage is over
            while portal.failing == "silent" and not self.server.stopping.wait(0.05):
                pass
            self.close_connection = True
            return
        if outage == "503":
            return self._send_html(503, _html_page(503, "系统维护中"))

        latency = portal.latency
        if latency > 0:
            # waiting on the stop event lets stop() cut a long latency short;
            # a portal going down hangs up rather than answering late
            if self.server.stopping.wait(latency):
                self.close_connection = True
                return

        if unreadable is not None:
            return self._send_html(400, _html_page(400, unreadable))
        if url.path == LOGIN_PATH:
            if self.command != "GET":
                return self._send_html(405, _html_page(405), [("Allow", "GET")])
            return self._send_html(200, LOGIN_PAGE)
        route = ENDPOINTS.get(url.path)
        if route is None:
            return self._send_html(404, _html_page(404, "请求的资源不存在"))
        name, method = route
        if self.command != method:
            return self._send_html(405, _html_page(405), [("Allow", method)])
        # a failing endpoint fails whoever asks, as a broken gateway would
        status = portal.error_pages.get(name)
        if status is not None:
            return self._send_html(status, _html_page(status))
        if not portal._admit(cookies.get("JSESSIONID")):
            return self._send_html(
                302, _html_page(302, "会话已失效"), [("Location", portal.login_location)]
            )
        if method == "POST":
            if not isinstance(body, dict):
                return self._send_html(400, _html_page(400, "请求报文格式错误"))
            answer = portal._answer(name, body)
        else:
            answer = portal._answer(name, query)
        try:
            payload = json.dumps(answer, ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError:
            # a text with a lone surrogate travels escaped, as JSON allows
            payload = json.dumps(answer).encode("ascii")
        if portal.byte_order_mark:
            payload = b"\xef\xbb\xbf" + payload
        self._send(200, payload, JSON_TYPE)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise _BadRequest("Content-Length is not a number") from None
        if length < 0:
            raise _BadRequest("Content-Length is negative")
        return self.rfile.read(length)

    def _read_chunked(self):
        chunks = []
        while True:
            line = self.rfile.readline(65537)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise _BadRequest("malformed chunk size") from None
            if size == 0:
                while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            chunks.append(self.rfile.read(size))
            self.rfile.readline(65537)

    def _send_html(self, status, page, headers=()):
        self._send(status, page.encode("utf-8"), HTML_TYPE, headers)

    def _send(self, status, payload, content_type, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers:
            self.send_header(name, value)
        if self.server.portal.sets_cookie:
            self.send_header("Set-Cookie", self.server.portal.sets_cookie)
        # The head and the body in one write, as a real server sends a small answer: apart, each
        # would cost a link's delay of its own.
        self._headers_buffer.append(b"\r\n")
        answer = b"".join(self._headers_buffer) + payload
        self._headers_buffer = []
        self._done_working()
        if self._broken:
            # a part of the answer, then a reset: the client has read what came before it learns
            self.wfile.write(answer[:self._broken])
            self.wfile.flush()
            time.sleep(0.05)
            # closed at once, with no shutdown first: a shutdown would send the end of the stream,
            # which reads as an answer cut short, not as a reset
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        self.wfile.write(answer)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # workers are tracked and joined here rather than by ThreadingMixIn, whose
    # bookkeeping differs between Python versions
    block_on_close = False

    def __init__(self, address, portal):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.portal = portal
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._connections = set()
        self._workers = []
        super().__init__(address, _Handler)

    def server_bind(self):
        # HTTPServer.server_bind resolves the host name, which can stall on a
        # machine without DNS; the name is never used here
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def process_request(self, request, client_address):
        worker = threading.Thread(
            target=self.process_request_thread,
            args=(request, client_address),
            name="standin-portal-worker",
            daemon=True,
        )
        with self._lock:
            self._workers = [w for w in self._workers if w.is_alive()]
            self._workers.append(worker)
        worker.start()

    def track(self, connection):
        with self._lock:
            self._connections.add(connection)
            if self.stopping.is_set():
                _hang_up(connection)

    def untrack(self, connection):
        with self._lock:
            self._connections.discard(connection)

    def handle_error(self, request, client_address):
        # clients hanging up, timeouts and stop() closing connections are
        # routine; anything else is a bug worth a traceback
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)

    def close(self):
        self.stopping.set()
        self.shutdown()
        with self._lock:
            # keep-alive clients would otherwise hold their workers open
            for connection in self._connections:
                _hang_up(connection)
            workers = list(self._workers)
        self.server_close()
        for worker in workers:
            worker.join()


class StandinPortal:
    """The stand-in portal; use as a context manager or via start()/stop()."""

    def __init__(self, data=None, host="127.0.0.1", port=0, latency=0.0):
        self.data = load_data(data)
        self.host = host
        self.port = port
        self.latency = float(latency)
        self.sessions = set(self.data["sessions"])
        self.error_pages = {}
        # where a refused session is sent: the portal's own login page, or a login server elsewhere
        self.login_location = LOGIN_PATH
        self.gate = threading.Event()
        self.gate.set()
        self._hold_after = None  # requests still answered before a hold begins
        self.log = []
        self.connections = 0  # the connections clients made to the portal so far
        self.hang_up_on_kept = False  # hang up on any request but the first on a connection
        self._break_off = None  # see break_off
        self._break_next_connection = None
        self.sets_cookie = None  # a Set-Cookie header every answer carries
        self.most_in_flight = 0  # the most requests the portal worked on at one moment
        self._in_flight = 0
        # phone -> endpoint whose answer for that number holds a record the batch cannot use
        self.unusable = {}
        # JSON answers begin with a UTF-8 byte-order mark, as some gateways write them
        self.byte_order_mark = False
        # the outage under way ("silent" or "503"; "refuse" while the port is closing), or None
        self.failing = None
        self._outages = []  # (requests still to answer first, phases) not begun yet
        self._outage_threads = []
        self._closing = threading.Event()
        self._log_lock = threading.Lock()
        self._session_lock = threading.Lock()
        self._expiry = {}
        self._state_lock = threading.Lock()
        self._server = None
        self._thread = None

    @property
    def address(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    @property
    def base_url(self):
        return f"http://{self.address}"

    def start(self):
        with self._state_lock:
            if self._server is None:
                server = _Server((self.host, self.port), self)
                self.port = server.server_address[1]
                thread = threading.Thread(
                    target=server.serve_forever,
                    kwargs={"poll_interval": 0.05},
                    name=f"standin-portal-{self.port}",
                    daemon=True,
                )
                thread.start()
                self._server, self._thread = server, thread
        return self

    def stop(self):
        with self._state_lock:
            server, thread = self._server, self._thread
            self._server = self._thread = None
        if server is not None:
            server.close()
            thread.join()

    def close(self):
        """Stops the portal for good: an outage under way ends at once."""
        self._closing.set()
        with self._log_lock:
            self._outages.clear()
            threads = list(self._outage_threads)
        for thread in threads:
            thread.join()
        self.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.close()

    def hold(self, after=0):
        """Answer nothing from now on, until release(): a request arriving meanwhile waits. With
        `after`, that many more requests are answered first."""
        with self._log_lock:
            if after <= 0:
                self.gate.clear()
            self._hold_after = after if after > 0 else None

    def release(self):
        with self._log_lock:
            self._hold_after = None
        self.gate.set()

    def outage(self, *phases, after=0):
        """An outage of `phases`, each (kind, seconds) with a kind of OUTAGE_KINDS, one after
        the other, beginning once `after` more requests have come in (at once for 0). The portal
        answers as before when the last phase is over."""
        for kind, seconds in phases:
            if kind not in OUTAGE_KINDS or not seconds > 0:
                raise ValueError(f"an outage phase is (one of {OUTAGE_KINDS}, seconds above 0), not {(kind, seconds)}")
        with self._log_lock:
            if after <= 0:
                self._begin_outage(list(phases))
            else:
                self._outages.append([after, list(phases)])

    def _begin_outage(self, phases):
        if phases[0][0] == "refuse":
            # from this request on, not from whenever the port is closed
            self.failing = "refuse"
        thread = threading.Thread(target=self._go_through_outage, args=(phases,), daemon=True,
                                  name=f"standin-portal-outage-{self.port}")
        self._outage_threads.append(thread)
        thread.start()

    def _go_through_outage(self, phases):
        # close() cuts an outage short: the portal is going down for good
        for kind, seconds in phases:
            if kind == "refuse":
                self.failing = "refuse"
                self.stop()
                self.failing = None
                if self._closing.wait(seconds):
                    return
                self.start()
            else:
                self.failing = kind
                closing = self._closing.wait(seconds)
                self.failing = None
                if closing:
                    return

    def break_off(self, after, sent=0, fresh=False):
        """The request that comes once `after` more requests have come in gets the first `sent`
        bytes of its answer, then a reset; with `sent=0`, the portal hangs up on it before any byte.
        With `fresh`, the portal closes the connection once it answered the request before, and
        the first request on the next connection made is the one broken off."""
        if after < 1 or sent < 0:
            raise ValueError("break_off needs after >= 1 and sent >= 0")
        with self._log_lock:
            self._break_off = [after, sent, fresh]

    def _breaking(self):
        # (the bytes this request gets before a reset, or None; whether its connection closes
        # once it is answered)
        with self._log_lock:
            if self._break_off is None:
                return None, False
            left, sent, fresh = self._break_off
            if left == 0:
                self._break_off = None
                return sent, False
            self._break_off[0] -= 1
            if fresh and left == 1:
                self._break_off = None
                self._break_next_connection = sent
                return None, True
            return None, False

    def expire_after(self, session, count):
        """Make `session` invalid once `count` more requests have been let in on it."""
        with self._session_lock:
            if count <= 0:
                self.sessions.discard(session)
                self._expiry.pop(session, None)
            else:
                self._expiry[session] = count

    def _connected(self):
        with self._log_lock:
            self.connections += 1
            sent, self._break_next_connection = self._break_next_connection, None
            return sent

    def _arrive(self):
        with self._log_lock:
            self._in_flight += 1
            self.most_in_flight = max(self.most_in_flight, self._in_flight)

    def _leave(self):
        with self._log_lock:
            self._in_flight -= 1

    def _record(self, entry):
        with self._log_lock:
            self.log.append(entry)
            if self._hold_after is not None:
                if self._hold_after == 0:
                    self.gate.clear()
                    self._hold_after = None
                else:
                    self._hold_after -= 1
            for outage in list(self._outages):
                outage[0] -= 1
                if outage[0] <= 0:
                    self._outages.remove(outage)
                    self._begin_outage(outage[1])

    def _admit(self, token):
        with self._session_lock:
            if token is None or token not in self.sessions:
                return False
            left = self._expiry.get(token)
            if left is not None:
                if left <= 1:
                    del self._expiry[token]
                    self.sessions.discard(token)
                else:
                    self._expiry[token] = left - 1
            return True

    def _subscriber(self, phone):
        if phone is None:
            return None
        entry = self.data["subscribers"].get(str(phone))
        if not isinstance(entry, dict) or entry.get("record") is None:
            return None
        return entry

    def _answer(self, name, params):
        answer = self._answer_as_kept(name, params)
        if self.unusable.get(str(params.get(PHONE_PARAMETERS[name]))) == name:
            answer = _unusable(name, answer)
        return answer

    def _answer_as_kept(self, name, params):
        if name == "phone":
            entry = self._subscriber(params.get("serviceno"))
            if entry is None:
                return {"fail": True, "resultdesc": "未查询到用户信息", "object": None}
            return {"fail": False, "resultdesc": "查询成功", "object": entry["record"]}

        if name == "activity":
            entry = self._subscriber(params.get("phone_no"))
            if entry is None:
                return {"fail": True, "resultdesc": "未查询到用户信息", "object": None}
            wanted = params.get("mkname") or ""
            wanted = wanted if isinstance(wanted, str) else str(wanted)
            cases = [c for c in entry.get("cases") or () if wanted in str(c.get("mkname", ""))]
            return {"fail": False, "resultdesc": "成功", "object": cases}

        if name == "means":
            entry = self._subscriber(params.get("phone"))
            means = None
            if entry is not None:
                means = (entry.get("means") or {}).get(_case_key(params.get("choose_act_id")))
            if means is None:
                return {"fail": True, "resultdesc": "未查询到营销活动", "object": None}
            return {"fail": False, "resultdesc": "成功", "object": means}

        entry = self._subscriber(params.get("phoneno"))
        details = entry.get("details") if entry is not None else None
        if not details:
            return {"jsondata": {"retVal": {"resultcode": "0002", "resultdesc": "未查询到该用户信息"}}}
        return {"jsondata": {"retVal": {
            "resultcode": "0000", "resultdesc": "成功", "resultlist": [details],
        }}}
