"""A portal that turns hostile: redirects that would carry the session cookie to another host,
answers that leave out or lie about their charset, answers without end or larger than any real
one, answers that trickle. Servers of the tests' own on loopback answer the module's own request
library; the plainest stand-in for that library is still asked as it always was."""
import contextlib
import functools
import gzip
import json
import socket
import ssl
import subprocess
import threading
import time
import types
from pathlib import Path

import pytest

from standin_portal import StandinPortal
from support import (COOKIES, HEADERS, LOGIN_EXPIRED, MEANS, PHONE, SAMPLE, SAMPLE_ROWS, SESSION, FakeWorkbook,
                     as_json, endpoint_of, head, read_rows, run_batches, serving, wait_for, whole, write_phones)

MIB = 1 << 20
LARGEST = 32 * MIB  # the most of an answer the module reads
RECORD = SAMPLE[PHONE]["record"]
FOUND = {"fail": False, "resultdesc": "查询成功", "object": RECORD}


# ---- what a hostile portal sends ----------------------------------------------------------------

def flood(handler, block, stop_after=None):
    """Writes `block` again and again, until the client stops reading or `stop_after` bytes."""
    sent = 0
    while not handler.server.stopping.is_set() and (stop_after is None or sent < stop_after):
        handler.wfile.write(block)
        sent += len(block)


def endless(handler):
    head(handler, headers=[("Content-Type", "text/plain")])
    flood(handler, b"[" * 65536)


def endless_chunks(handler):
    head(handler, headers=[("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")])
    flood(handler, b"10000\r\n" + b" " * 0x10000 + b"\r\n")


def huge(handler):
    head(handler, headers=[("Content-Type", "application/json"), ("Content-Length", 1 << 31)])
    flood(handler, b" " * 65536, 1 << 31)


@functools.cache
def bomb():
    """64 MiB of blanks in about 64 KiB."""
    return gzip.compress(b" " * (64 * MIB))


def gzip_bomb(handler):
    whole(bomb(), "application/json", headers=[("Content-Encoding", "gzip")])(handler)


def trickle(data, every=0.05):
    """Writes `data` a byte at a time, `every` seconds apart: each wait is short, the whole endless."""
    def send(handler):
        for byte in data:
            if handler.server.stopping.wait(every):
                return
            handler.wfile.write(bytes([byte]))
    return send


def then(*steps):
    """The answers `steps` write, one after the other on one connection."""
    def send(handler):
        for step in steps:
            step(handler)
    return send


def sample_answers(content_type, hostile=None):
    """The stand-in portal's answers to every number, as `content_type`; numbers in `hostile` get
    that answer to their subscriber query instead."""
    data = StandinPortal()
    keys = {"phone": "serviceno", "activity": "phone_no", "means": "phone"}

    def behave(request):
        if request.endpoint == "details":
            params = dict(p.split("=", 1) for p in request.path.split("?", 1)[1].split("&"))
        else:
            params = json.loads(request.body)
        phone = params.get(keys.get(request.endpoint, "phoneno"))
        if request.endpoint == "phone" and phone in (hostile or {}):
            return hostile[phone]
        return as_json(data._answer(request.endpoint, params), content_type)
    return behave


def ask(mod, kind):
    if kind == "details":
        return mod.query_details(PHONE, HEADERS, dict(COOKIES))
    return mod.query_phone(PHONE, HEADERS, dict(COOKIES))


@pytest.fixture
def causes(caplog):
    """The cause lines the module logs, as "query phone: cause"."""
    caplog.set_level("WARNING", logger="vorlek")
    return lambda: [record.getMessage() for record in caplog.records if record.name == "vorlek"]


# ---- no redirect is followed ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    """A test authority and a certificate it signed for 127.0.0.1 and 127.0.0.2, made now."""
    folder = tmp_path_factory.mktemp("tls")

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=vorlek test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *curve, "-keyout", "portal.key", "-out", "portal.csr", "-subj", "/CN=127.0.0.1")
    Path(folder, "portal.ext").write_text(
        "subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    openssl("x509", "-req", "-in", "portal.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "1",
            "-days", "2", "-extfile", "portal.ext", "-out", "portal.pem")
    return types.SimpleNamespace(ca=str(folder / "ca.pem"), cert=str(folder / "portal.pem"),
                                 key=str(folder / "portal.key"))


@pytest.fixture
def elsewhere():
    """A listener on another loopback address, where a redirect would lead: it records every
    connection and every byte it receives, TLS handshakes included."""
    listener = socket.socket()
    listener.bind(("127.0.0.2", 0))
    listener.listen()
    listener.settimeout(0.05)
    seen = types.SimpleNamespace(port=listener.getsockname()[1], connections=0, received=b"")
    done = threading.Event()

    def accept():
        while not done.is_set():
            try:
                connection, _ = listener.accept()
            except socket.timeout:
                continue
            seen.connections += 1
            with connection:
                connection.settimeout(1)
                with contextlib.suppress(OSError):
                    while data := connection.recv(65536):
                        seen.received += data

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield seen
    done.set()
    thread.join()
    listener.close()


def portal_scheme(scheme, tls_files, monkeypatch):
    """The server context for a portal of `scheme`, the client told to trust its certificate."""
    if scheme == "http":
        return None
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", tls_files.ca)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls_files.cert, tls_files.key)
    return context


REDIRECTS = [pytest.param(status, scheme, id=f"{scheme}-{status}")
             for scheme in ("http", "https") for status in (301, 302, 303, 307, 308)]


@pytest.mark.parametrize("status, scheme", REDIRECTS)
def test_a_redirect_to_another_host_is_never_followed(mod, monkeypatch, causes, tls_files, elsewhere, status, scheme):
    """Neither the cookie nor the body reach the host a redirect names, also from https to plain
    http; the line names where it pointed, without the session id and query it carried."""
    target = f"http://127.0.0.2:{elsewhere.port}/take;jsessionid={SESSION}/cookie;x=1?JSESSIONID={SESSION}#top"
    tls = portal_scheme(scheme, tls_files, monkeypatch)
    with serving(lambda request: whole(b"moved", "text/html", status, [("Location", target)]), tls=tls) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", f"{scheme}://{portal.address}")
        assert ask(mod, "phone") == LOGIN_EXPIRED
        assert ask(mod, "details") == LOGIN_EXPIRED
    assert (elsewhere.connections, elsewhere.received) == (0, b"")
    # the exchanges really happened, each once, the cookie sent to the portal alone
    assert [(r.endpoint, r.headers.get("Cookie")) for r in portal.log] == [
        ("phone", f"JSESSIONID={SESSION}"), ("details", f"JSESSIONID={SESSION}")]
    pointed = f"HTTP {status} to http://127.0.0.2:{elsewhere.port}/take/cookie"
    assert causes() == [f"{query} {PHONE}: the answer is not JSON: {pointed}, not followed"
                        for query in ("query_phone", "query_details")]


LOGIN_REDIRECTS = {  # id: (Location, where the line says it pointed, the portal's address put for {portal})
    "the portal's own login page": ("/sellstd_webapp/login.jsp;jsessionid=X1?from=%2Fportal",
                                    "http://{portal}/sellstd_webapp/login.jsp"),
    "a login server elsewhere": ("https://127.0.0.2:{port}/cas/LOGIN?service=http%3A%2F%2Fportal",
                                 "https://127.0.0.2:{port}/cas/LOGIN"),
    "a login server on its scheme's port": ("https://sso.example/login", "https://sso.example:443/login"),
    "an IPv6 login server": ("http://[::1]:{port}/login/", "http://[::1]:{port}/login/"),
}


@pytest.mark.parametrize("location, pointed", LOGIN_REDIRECTS.values(), ids=list(LOGIN_REDIRECTS))
def test_a_redirect_to_a_login_page_says_the_session_is_gone(mod, monkeypatch, causes, elsewhere, location, pointed):
    with serving(lambda request: whole(b"", None, 302, [("Location", location.format(port=elsewhere.port))])) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        assert ask(mod, "phone") == LOGIN_EXPIRED
    assert (elsewhere.connections, len(portal.log)) == (0, 1)
    where = pointed.format(portal=portal.address, port=elsewhere.port)
    assert causes() == [f"query_phone {PHONE}: the portal answered with its login page (HTTP 302 to {where}), "
                        "not JSON: the session cookie is not accepted"]


UNREADABLE_LOCATIONS = {  # id: (Location, the cause line, given the portal's address)
    "control characters and text outside ASCII": (
        "/a\x1b[31mb/登录", lambda portal: f"HTTP 307 to http://{portal}/a%1B[31mb/%E7%99%BB%E5%BD%95, not followed"),
    "a port out of range": ("http://127.0.0.2:99999/x", lambda portal: "HTTP 307 to http://127.0.0.2/x, not followed"),
    "a long one": ("/" + "a" * 300, lambda portal: f"HTTP 307 to {f'http://{portal}/' + 'a' * 300:.200}…, not followed"),
    # the request library refuses it itself, before any answer is looked at
    "not a URL": ("http://[::1/x", lambda portal: None),
}


@pytest.mark.parametrize("location, line", UNREADABLE_LOCATIONS.values(), ids=list(UNREADABLE_LOCATIONS))
def test_where_a_redirect_points_is_shown_safely(mod, monkeypatch, causes, location, line):
    with serving(lambda request: whole(b"", None, 307, [("Location", location)])) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        assert ask(mod, "phone") == LOGIN_EXPIRED
    expected = line(portal.address)
    cause = "ValueError: Invalid IPv6 URL" if expected is None else f"the answer is not JSON: {expected}"
    assert causes() == [f"query_phone {PHONE}: {cause}"]


# ---- the charset --------------------------------------------------------------------------------

TEXT = json.dumps(FOUND, ensure_ascii=False)
MOJIBAKE = json.loads(TEXT.encode("utf-8").decode("latin-1"))["object"]
CHARSETS = {  # id: (Content-Type, the body's bytes, Content-Encoding, the object the query hands back)
    "text/html, none named, UTF-8": ("text/html", TEXT.encode("utf-8"), None, RECORD),
    "text/plain, none named, UTF-8": ("text/plain", TEXT.encode("utf-8"), None, RECORD),
    "no Content-Type, UTF-8": (None, TEXT.encode("utf-8"), None, RECORD),
    "octet-stream, UTF-8": ("application/octet-stream", TEXT.encode("utf-8"), None, RECORD),
    "json, UTF-8 with a byte-order mark": ("application/json", TEXT.encode("utf-8-sig"), None, RECORD),
    "json, UTF-8 named, with a byte-order mark": ("application/json;charset=UTF-8", TEXT.encode("utf-8-sig"), None,
                                                  RECORD),
    "UTF-8 named in lower case, with a byte-order mark": ("text/plain; charset=utf-8", TEXT.encode("utf-8-sig"),
                                                          None, RECORD),
    "text/html, UTF-16 with a byte-order mark": ("text/html", TEXT.encode("utf-16"), None, RECORD),
    "text/plain, UTF-16-LE": ("text/plain", TEXT.encode("utf-16-le"), None, RECORD),
    "text/html, UTF-16-BE": ("text/html", TEXT.encode("utf-16-be"), None, RECORD),
    "text/html, UTF-32-LE": ("text/html", TEXT.encode("utf-32-le"), None, RECORD),
    "text/html, UTF-32-BE": ("text/html", TEXT.encode("utf-32-be"), None, RECORD),
    "text/html, UTF-32 with a byte-order mark": ("text/html", TEXT.encode("utf-32"), None, RECORD),
    "text/html, none named, gzip": ("text/html", gzip.compress(TEXT.encode("utf-8")), "gzip", RECORD),
    "a charset without a value is none": ("text/html; charset=", TEXT.encode("utf-8"), None, RECORD),
    "a byte that is not UTF-8 is replaced": (
        "text/plain", b'{"fail": false, "object": {"CUST_NAME": "\xe5\xbc\xa0\xff"}}', None, {"CUST_NAME": "张\ufffd"}),
    "GBK, named": ("text/html; charset=GBK", TEXT.encode("gbk"), None, RECORD),
    "GB18030, named in quotes, the key in capitals": ('text/plain;Charset="GB18030"', TEXT.encode("gb18030"), None,
                                                       RECORD),
    "a charset named wrongly is still honoured": ("text/html; charset=ISO-8859-1", TEXT.encode("utf-8"), None,
                                                  MOJIBAKE),
}


@pytest.mark.parametrize("content_type, body, encoding, expected", CHARSETS.values(), ids=list(CHARSETS))
def test_an_answer_is_decoded_as_the_portal_meant_it(mod, monkeypatch, content_type, body, encoding, expected):
    headers = [] if encoding is None else [("Content-Encoding", encoding)]
    with serving(lambda request: whole(body, content_type, headers=headers)) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        assert ask(mod, "phone") == (True, expected)


def test_answers_that_name_utf_8_and_begin_with_a_byte_order_mark_give_the_rows(mod, portal, tmp_path):
    portal.byte_order_mark = True
    ws = []
    for phone in SAMPLE_ROWS:
        assert mod.get_res(phone, dict(COOKIES), FakeWorkbook(), ws, str(tmp_path / "result.xlsx")) is None
    assert ws == list(SAMPLE_ROWS.values())


# ---- the size of an answer ----------------------------------------------------------------------

SHELL = json.dumps({"fail": False, "object": ""}).encode()


def exactly(size):
    """A JSON answer of exactly `size` bytes, its object a text of "a"s; made as it is sent, so
    that no test holds it longer."""
    def send(handler):
        whole(SHELL[:-2] + b"a" * (size - len(SHELL)) + SHELL[-2:], "application/json")(handler)
    return send


TOO_LARGE = "the answer is larger than 32 MiB: not read further"
SIZES = {  # id: (the answer, the cause line; None for an answer that is read)
    "endless": (endless, f"{TOO_LARGE} (HTTP 200, text/plain)"),
    "endless, in chunks": (endless_chunks, f"{TOO_LARGE} (HTTP 200, application/json)"),
    "2 GiB announced and sent": (huge, f"{TOO_LARGE} (HTTP 200, application/json)"),
    "64 MiB once un-gzipped": (gzip_bomb, f"{TOO_LARGE} (HTTP 200, application/json)"),
    "one byte past the bound": (exactly(LARGEST + 1), f"{TOO_LARGE} (HTTP 200, application/json)"),
    "at the bound": (exactly(LARGEST), None),
}


@pytest.mark.parametrize("answer, cause", SIZES.values(), ids=list(SIZES))
def test_an_answer_is_read_up_to_a_bound(mod, monkeypatch, causes, answer, cause):
    with serving(lambda request: answer) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        flag, payload = ask(mod, "phone")
    if cause is None:
        assert (flag, len(payload), payload.strip("a")) == (True, LARGEST - len(SHELL), "")
        assert causes() == []
    else:
        assert (flag, payload) == LOGIN_EXPIRED
        assert causes() == [f"query_phone {PHONE}: {cause}"]


# ---- the time of the whole exchange -------------------------------------------------------------

BOUND = 0.5
TRICKLES = {  # id: (the answer, the cause line)
    "the body a byte at a time": (
        then(lambda h: head(h, headers=[("Content-Type", "application/json"), ("Content-Length", 1000)]),
             trickle(b" " * 1000)),
        f"no whole answer within {BOUND:g} s, the bound on the whole exchange"),
    "chunk sizes a byte at a time": (
        then(lambda h: head(h, headers=[("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")]),
             trickle(b"1" * 1000)),
        f"no whole answer within {BOUND:g} s, the bound on the whole exchange"),
    "the head a byte at a time": (
        then(lambda h: h.wfile.write(b"HTTP/1.1 200 OK\r\n"), trickle(b"X-Slow: " + b"a" * 1000)),
        f"no answer within {BOUND:g} s"),
    "the status line a byte at a time": (trickle(b"HTTP/1.1 200 " + b"O" * 1000), f"no answer within {BOUND:g} s"),
}


def exchange_threads():
    return [thread for thread in threading.enumerate() if thread.name == "vorlek exchange"]


@pytest.mark.parametrize("answer, cause", TRICKLES.values(), ids=list(TRICKLES))
def test_a_trickling_answer_ends_at_the_time_bound(mod, monkeypatch, causes, answer, cause):
    monkeypatch.setenv("VORLEK_TIMEOUT", f"{BOUND:g}")
    with serving(lambda request: answer) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        start = time.monotonic()
        assert ask(mod, "phone") == LOGIN_EXPIRED
        took = time.monotonic() - start
    # Each byte comes well within the bound; the answer as a whole never would.
    assert BOUND <= took < BOUND + 3, took
    assert causes() == [f"query_phone {PHONE}: {cause}"]
    # The exchange given up on stops too, once the portal stops trickling at the latest.
    wait_for(lambda: not exchange_threads(), "the end of the exchange given up on", seconds=30)


def test_a_slow_answer_that_comes_whole_in_time_is_read(mod, monkeypatch, causes):
    monkeypatch.setenv("VORLEK_TIMEOUT", f"{BOUND:g}")
    body = json.dumps(FOUND, ensure_ascii=False).encode("utf-8")
    slow = then(lambda h: head(h, headers=[("Content-Type", "text/html"), ("Content-Length", len(body))]),
                trickle(body[:10], every=0.01), lambda h: h.wfile.write(body[10:]))
    with serving(lambda request: slow) as portal:
        monkeypatch.setenv("VORLEK_PORTAL", portal.address)
        assert ask(mod, "phone") == (True, RECORD)
    assert causes() == []
    assert not exchange_threads()


# ---- batches against hostile portals ------------------------------------------------------------

BATCH_CHILD = """
import logging, sys, types
import vorlek

class Causes(logging.Handler):
    lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())

causes = Causes(logging.WARNING)
logging.getLogger("vorlek").addHandler(causes)
vorlek.time = types.SimpleNamespace(sleep=lambda seconds: None)  # the login dialogue's pause

def one(batch, notes):
    causes.lines = []
    vorlek.main()
    notes["causes"] = causes.lines
    # This process's own peak: getrusage's would count the parent's pages this child began with.
    with open("/proc/self/status") as status:
        notes["peak_kib"] = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    # "malloc" where the interpreter allocates with it (the sanitizer run), whose quarantine keeps
    # what is freed: the peak then says nothing of what the module holds.
    notes["allocator"] = "own" if sys.getallocatedblocks() else "malloc"
"""

PHONES = [*SAMPLE_ROWS, "13800000000"]  # the qualifying numbers, and one the portal does not know
HOSTILE = {"13800000001": endless, "13800000002": huge, "13800000003": gzip_bomb}
PEAK_MIB = 200


def test_batches_against_hostile_portals(tmp_path):
    """Answers without a charset give every row; answers too large end each in a cause line, the
    batch goes on, and the child's memory stays far below what they would take."""
    portals = {  # batch: (Content-Type of every answer, the hostile answers by number)
        "text/html": ("text/html", {}),
        "text/plain": ("text/plain", {}),
        "too large": ("application/json;charset=UTF-8", HOSTILE),
    }
    with contextlib.ExitStack() as stack:
        batches = {}
        for name, (content_type, hostile) in portals.items():
            server = stack.enter_context(serving(sample_answers(content_type, hostile)))
            folder = tmp_path / name.replace("/", "-")
            folder.mkdir()
            write_phones(folder / "phones.xlsx", PHONES)
            # every hostile number meets the login dialogue twice, then is given up
            batches[name] = {"cwd": str(folder), "env": {"VORLEK_PORTAL": server.address},
                             "answers": "phones.xlsx\n" + f"{SESSION}\n" * (1 + 2 * len(hostile))}
        reports, _ = run_batches(BATCH_CHILD, batches)

    for name, (_, hostile) in portals.items():
        report = reports[name]
        assert report.outcome == {"returned": "None"}, report.stderr
        made = [p for p in Path(batches[name]["cwd"]).glob("*.xlsx") if p.name != "phones.xlsx"]
        [result] = [p for p in made if not p.name.endswith(" given up.xlsx")]
        assert read_rows(result)[1:] == [row for phone, row in SAMPLE_ROWS.items() if phone not in hostile]
        # the numbers given up are listed beside the result, to be looked up again
        listed = [p for p in made if p.name.endswith(" given up.xlsx")]
        assert [[row[0] for row in read_rows(p)] for p in listed] == ([list(hostile)] if hostile else [])
        assert report.notes["causes"] == [
            f"query_phone {phone}: {TOO_LARGE} (HTTP 200, {kind})"
            for phone, kind in zip(hostile, ["text/plain", "application/json", "application/json"]) for _ in "12"]
    peak = reports["too large"].notes["peak_kib"] / 1024
    if reports["too large"].notes["allocator"] == "own":
        assert peak < PEAK_MIB, f"peak resident memory {peak:.0f} MiB"


# ---- a stand-in for the request library --------------------------------------------------------

class PlainestRequests:
    """The request library at its plainest: the two calls with the arguments they always took, and
    answers with nothing but their text."""

    def __init__(self, answers):
        self.answers = answers

    def post(self, url, *, cookies, json):
        return types.SimpleNamespace(text=self.answers[endpoint_of(url)])

    def get(self, url, *, cookies):
        return types.SimpleNamespace(text=self.answers[endpoint_of(url)])


def test_the_plainest_stand_in_for_the_request_library_is_asked_as_always(mod, monkeypatch):
    details = SAMPLE[PHONE]["details"]
    answers = {"phone": FOUND, "activity": {"fail": False, "object": [{"mkname": "膨胀"}]},
               "means": {"fail": False, "object": [{"means_name": MEANS}]},
               "details": {"jsondata": {"retVal": {"resultcode": "0000", "resultlist": [details]}}}}
    monkeypatch.setattr(mod, "requests", PlainestRequests({k: json.dumps(v) for k, v in answers.items()}))
    case = SAMPLE[PHONE]["cases"][0]
    assert mod.query_phone(PHONE, HEADERS, COOKIES) == (True, RECORD)
    assert mod.query_activity(PHONE, "膨胀", HEADERS, COOKIES) == (True, [{"mkname": "膨胀"}])
    assert mod.query_means(PHONE, case, HEADERS, COOKIES) == (True, MEANS)
    assert mod.query_details(PHONE, HEADERS, COOKIES) == (True, details)
