import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import requests

from support import CHAIN, PATHS, ROOT, SAMPLE, SESSION, UNKNOWN, wait_for
from standin_portal import LOGIN_PATH, NOTES, StandinPortal, synthetic

NO_SUCH_CASE = {"mkcaseid": "MK000000000000", "cust_group_id": "CG0", "channel_type": "03",
                "id_no": "0"}


def ask(base_url, kind, phone, session=SESSION, case=NO_SUCH_CASE, mkname="", http=requests):
    """Send `kind` of request the way the extension module does."""
    url = base_url + PATHS[kind]
    cookies = {} if session is None else {"JSESSIONID": session}
    if kind == "details":
        return http.get(url, params={"phoneno": phone}, cookies=cookies, timeout=10)
    if kind == "phone":
        body = {"serviceno": phone}
    elif kind == "activity":
        body = {"qunflag": "0", "phone_no": phone, "flag": "4", "markobj_type": "00",
                "mkname": mkname, "mktype": "营销执行"}
    else:
        body = {"phone": phone, "choose_act_id": case["mkcaseid"],
                "choose_cust_group_id": case["cust_group_id"],
                "choose_channel_type": case["channel_type"], "choose_id_no": case["id_no"]}
    return http.post(url, json=body, cookies=cookies, timeout=10)


def classify(base_url, phone, http):
    """Walk the four lookups and name the first reason a subscriber falls out."""
    if ask(base_url, "phone", phone, http=http).json()["fail"]:
        return "unknown_subscriber"
    cases = ask(base_url, "activity", phone, mkname="膨胀", http=http).json()["object"]
    if not cases:
        return "no_expansion_case"
    wuyou = [case for case in cases if "无忧版" in case["mkname"]]
    if not wuyou:
        return "no_wuyou_case"
    names = [means["means_name"] for case in wuyou
             for means in ask(base_url, "means", phone, case=case, http=http).json()["object"]]
    if not any("当月生效" in name for name in names):
        return "no_current_month_means"
    details = ask(base_url, "details", phone, http=http).json()["jsondata"]["retVal"]
    if details["resultcode"] != "0000":
        return "unknown_details"
    return "qualifies"


@pytest.fixture
def portal():
    with StandinPortal() as running:
        yield running


def portal_threads():
    return [t for t in threading.enumerate() if t.name.startswith("standin-portal")]


def redirected_to_login(response):
    return [r.status_code for r in response.history] == [302]


def _sub(phone):
    return SAMPLE[phone]


NOT_FOUND = {"fail": True, "resultdesc": "未查询到用户信息", "object": None}
NO_CASE = {"fail": True, "resultdesc": "未查询到营销活动", "object": None}
NO_DETAILS = {"jsondata": {"retVal": {"resultcode": "0002", "resultdesc": "未查询到该用户信息"}}}


@pytest.mark.parametrize("kind, phone, extra, expected", [
    pytest.param("phone", "13800000001", {},
                 {"fail": False, "resultdesc": "查询成功", "object": _sub("13800000001")["record"]},
                 id="phone-found"),
    pytest.param("phone", UNKNOWN, {}, NOT_FOUND, id="phone-unknown"),
    pytest.param("activity", "13800000002", {"mkname": "膨胀"},
                 {"fail": False, "resultdesc": "成功", "object": _sub("13800000002")["cases"][:2]},
                 id="activity-filtered"),
    pytest.param("activity", "13800000002", {"mkname": ""},
                 {"fail": False, "resultdesc": "成功", "object": _sub("13800000002")["cases"]},
                 id="activity-unfiltered"),
    pytest.param("activity", "13800000004", {"mkname": "膨胀"},
                 {"fail": False, "resultdesc": "成功", "object": []}, id="activity-no-match"),
    pytest.param("activity", UNKNOWN, {"mkname": "膨胀"}, NOT_FOUND, id="activity-unknown"),
    pytest.param("means", "13800000001", {"case": _sub("13800000001")["cases"][0]},
                 {"fail": False, "resultdesc": "成功",
                  "object": _sub("13800000001")["means"]["MK202403150001"]},
                 id="means-text-ids"),
    pytest.param("means", "13800000003", {"case": _sub("13800000003")["cases"][0]},
                 {"fail": False, "resultdesc": "成功",
                  "object": _sub("13800000003")["means"]["20240315001"]},
                 id="means-numeric-ids"),
    pytest.param("means", "13800000001", {}, NO_CASE, id="means-unknown-case"),
    pytest.param("means", UNKNOWN, {"case": _sub("13800000001")["cases"][0]}, NO_CASE,
                 id="means-unknown-phone"),
    pytest.param("details", "13800000001", {},
                 {"jsondata": {"retVal": {"resultcode": "0000", "resultdesc": "成功",
                                          "resultlist": [_sub("13800000001")["details"]]}}},
                 id="details-found"),
    pytest.param("details", "13800000007", {}, NO_DETAILS, id="details-unknown"),
    pytest.param("details", UNKNOWN, {}, NO_DETAILS, id="details-unknown-phone"),
])
def test_answers(portal, kind, phone, extra, expected):
    response = ask(portal.base_url, kind, phone, **extra)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json;charset=UTF-8"
    assert json.loads(response.content.decode("utf-8")) == expected


def test_requests_are_logged_as_received(portal):
    url = portal.base_url + PATHS["details"]
    answer = requests.get(url + "?phoneno=%31%33%38%30%30%30%30%30%30%30%31",
                          cookies={"JSESSIONID": SESSION}, timeout=10).json()
    assert answer["jsondata"]["retVal"]["resultcode"] == "0000"
    ask(portal.base_url, "phone", "13800000001", session="OTHER")

    get, post = portal.log[:2]
    assert (get["method"], get["path"], get["query"], get["body"], get["raw_body"]) == (
        "GET", PATHS["details"], {"phoneno": "13800000001"}, None, b"")
    assert get["cookies"] == {"JSESSIONID": SESSION}
    assert (post["method"], post["path"], post["query"]) == ("POST", PATHS["phone"], {})
    assert post["cookies"] == {"JSESSIONID": "OTHER"}
    assert post["body"] == {"serviceno": "13800000001"}
    assert json.loads(post["raw_body"]) == post["body"]
    assert post["headers"]["Content-Type"] == "application/json"
    # the redirect is followed to the login page, which is logged too
    assert [entry["path"] for entry in portal.log] == [
        PATHS["details"], PATHS["phone"], LOGIN_PATH]


@pytest.mark.parametrize("session", [None, "EXPIRED-0000"])
@pytest.mark.parametrize("kind", CHAIN)
def test_without_a_valid_session_the_login_page_answers(portal, kind, session):
    response = ask(portal.base_url, kind, "13800000001", session=session)
    assert redirected_to_login(response)
    assert response.history[0].headers["Location"] == LOGIN_PATH
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "text/html; charset=utf-8"
    assert "<title>销售支撑系统 - 登录</title>" in response.text
    with pytest.raises(requests.JSONDecodeError):
        response.json()


@pytest.mark.parametrize("method, path, data, status", [
    ("GET", "/sellstd_webapp/finedo/nothing", None, 404),
    ("POST", PATHS["phone"], b'{"serviceno": ', 400),
    ("POST", PATHS["activity"], b'["13800000001"]', 400),
    ("GET", PATHS["means"], None, 405),
])
def test_bad_requests_get_html_pages(portal, method, path, data, status):
    response = requests.request(method, portal.base_url + path, data=data,
                                cookies={"JSESSIONID": SESSION}, timeout=10)
    assert response.status_code == status
    assert response.headers["Content-Type"] == "text/html; charset=utf-8"
    assert f"<title>{status} " in response.text


@pytest.mark.parametrize("kind, status", [
    ("phone", 500), ("activity", 502), ("means", 503), ("details", 500),
])
def test_error_pages(portal, kind, status):
    case = _sub("13800000001")["cases"][0]
    portal.error_pages[kind] = status
    failed = ask(portal.base_url, kind, "13800000001", case=case)
    assert failed.status_code == status
    assert failed.headers["Content-Type"] == "text/html; charset=utf-8"
    others = [ask(portal.base_url, other, "13800000001", case=case).status_code
              for other in CHAIN if other != kind]
    assert others == [200, 200, 200]

    del portal.error_pages[kind]
    assert ask(portal.base_url, kind, "13800000001", case=case).status_code == 200


def test_requests_are_served_side_by_side(portal):
    """Four requests are all taken in while none is answered yet, and all answered once released."""
    portal.hold()
    answered = []
    clients = [threading.Thread(target=lambda: answered.append(ask(portal.base_url, "phone", "13800000001")))
               for _ in range(4)]
    for client in clients:
        client.start()
    wait_for(lambda: len(portal.log) == 4, "four requests taken in at once")
    assert answered == []
    portal.release()
    for client in clients:
        client.join(60)
    assert [response.status_code for response in answered] == [200] * 4


def test_latency_delays_each_answer(portal):
    portal.latency = 0.2
    began = time.monotonic()
    ask(portal.base_url, "phone", "13800000001")
    assert time.monotonic() - began >= 0.2


def test_sessions_can_change_while_running(portal):
    portal.sessions.add("FRESH-0002")
    assert ask(portal.base_url, "phone", "13800000001", session="FRESH-0002").json()["fail"] is False
    portal.sessions.discard(SESSION)
    assert redirected_to_login(ask(portal.base_url, "phone", "13800000001"))


@pytest.mark.parametrize("count", [0, 1, 3])
def test_expire_after(portal, count):
    portal.expire_after(SESSION, count)
    with requests.Session() as http:
        admitted = [not redirected_to_login(ask(portal.base_url, "phone", "13800000001", http=http))
                    for _ in range(count + 2)]
    assert admitted == [True] * count + [False, False]
    assert SESSION not in portal.sessions


def test_stop_closes_everything_even_mid_request():
    portal = StandinPortal().start()
    outcome = []

    def held_lookup():
        try:
            ask(portal.base_url, "phone", "13800000001")
        except requests.ConnectionError as exc:
            outcome.append(exc)

    with requests.Session() as idle:
        assert ask(portal.base_url, "phone", "13800000001", http=idle).status_code == 200
        portal.hold()  # the next request is never answered: only stop() can end it
        client = threading.Thread(target=held_lookup)
        client.start()
        wait_for(lambda: len(portal.log) == 2, "the held request")
        stopping = threading.Thread(target=lambda: (portal.stop(), portal.stop()))
        stopping.start()
        stopping.join(60)
        assert not stopping.is_alive(), "stop() waits for a request it should hang up on"
        client.join(60)

    assert len(outcome) == 1
    assert portal_threads() == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", portal.port), timeout=5)


def answered_at(portal):
    """How the portal answers a subscriber lookup now: its status, "refused", or None for a
    request cut short as the outage began."""
    try:
        return ask(portal.base_url, "phone", "13800000001").status_code
    except requests.ConnectionError as error:
        return "refused" if "Connection refused" in str(error) else None
    except requests.exceptions.ChunkedEncodingError:
        return None  # the answer's head came, then the portal went down


def test_an_outage_goes_through_its_phases_then_the_portal_answers_again(portal):
    portal.outage(("refuse", 0.4), ("503", 0.4), after=2)
    seen = [answered_at(portal)]
    wait_for(lambda: seen.append(answered_at(portal)) or seen[-1] == 200 and 503 in seen, "the end of the outage",
             every=0.02)
    # answered, then refused, then 503 pages, then answered again, each in its turn
    seen = [status for status in seen if status is not None]
    phases = [status for n, status in enumerate(seen) if n == 0 or seen[n - 1] != status]
    assert phases == [200, "refused", 503, 200], seen


def test_a_silent_outage_takes_requests_and_answers_none(portal):
    portal.outage(("silent", 0.5))
    began = time.monotonic()
    with pytest.raises(requests.ConnectionError):
        ask(portal.base_url, "phone", "13800000001")
    assert time.monotonic() - began >= 0.4 and len(portal.log) == 1


# id: (the endpoint spoiled, the phone, what the record holds then)
SPOILED = {
    "phone": ("phone", "13800000001", lambda answer: answer["object"]["OPEN_TIME"] == 20190315103000),
    "activity": ("activity", "13800000001", lambda answer: answer["object"] is None),
    "means": ("means", "13800000001", lambda answer: {m["means_name"] for m in answer["object"]} == {None}),
    "details": ("details", "13800000001",
                lambda answer: answer["jsondata"]["retVal"]["resultlist"][0]["area_code"] == ["城关区东岗网格"]),
}


@pytest.mark.parametrize("kind, phone, spoiled", SPOILED.values(), ids=list(SPOILED))
def test_a_record_spoiled_for_a_chosen_number(portal, kind, phone, spoiled):
    case = _sub(phone)["cases"][0]
    portal.unusable[phone] = kind
    assert spoiled(ask(portal.base_url, kind, phone, case=case, mkname="膨胀").json())
    # only that endpoint, only for that number
    assert ask(portal.base_url, "phone" if kind != "phone" else "activity", phone, mkname="膨胀").json()["fail"] is False
    assert not spoiled(ask(portal.base_url, kind, "13800000002", case=_sub("13800000002")["cases"][0],
                           mkname="膨胀").json())


def test_sample_data_covers_every_outcome(portal):
    with requests.Session() as http:
        outcomes = {phone: classify(portal.base_url, phone, http) for phone in [*SAMPLE, UNKNOWN]}
    assert outcomes == {**{phone: entry["note"] for phone, entry in SAMPLE.items()},
                        UNKNOWN: "unknown_subscriber"}
    assert set(outcomes.values()) == set(NOTES)
    assert list(outcomes.values()).count("qualifies") >= 3

    records = [entry["record"] for entry in SAMPLE.values()]
    assert {type(record["CUR_FEE"]) for record in records} == {str, int}
    assert all(re.fullmatch(r"\d{14}", record["OPEN_TIME"]) for record in records)
    assert any(isinstance(case["mkcaseid"], int)
               for entry in SAMPLE.values() for case in entry["cases"])


@pytest.mark.parametrize("count, ratio, seed, failure_kinds", [
    (40, 0.5, 0, 5),
    (12, 0.25, 7, 5),
    (5, 1.0, 3, 0),
    (6, 0.0, 1, 5),
])
def test_synthetic(count, ratio, seed, failure_kinds):
    data = synthetic(count, ratio, seed)
    assert data == synthetic(count, ratio, seed)
    assert data["subscribers"].keys() != synthetic(count, ratio, seed + 1)["subscribers"].keys()
    subscribers = data["subscribers"]
    assert len(subscribers) == count
    assert all(re.fullmatch(r"139\d{8}", phone) for phone in subscribers)

    with StandinPortal(data) as portal, requests.Session() as http:
        outcomes = [classify(portal.base_url, phone, http) for phone in subscribers]
    assert outcomes == [entry["note"] for entry in subscribers.values()]
    assert outcomes.count("qualifies") == round(count * ratio)
    assert len(set(outcomes) - {"qualifies"}) == failure_kinds


def started(tmp_path, *options):
    """The stand-in portal's command with `options`, once it listens: (the process, its port)."""
    port_file = tmp_path / "port"
    process = subprocess.Popen([sys.executable, "-m", "standin_portal", "--port-file", str(port_file), *options],
                               cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while not port_file.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            pytest.fail(f"the portal did not start: {process.communicate()}")
        time.sleep(0.02)
    return process, int(port_file.read_text())


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_command_line(tmp_path, stop_signal):
    process, port = started(tmp_path, "--session", "CLI-TOKEN", "--error", "details=503", "--latency", "0.01",
                            "--unusable", "13800000001=phone", "--outage", "4:503=60")
    try:
        assert process.stdout.readline() == f"standin portal listening on 127.0.0.1:{port}\n"

        base_url = f"http://127.0.0.1:{port}"
        answer = ask(base_url, "phone", "13800000001", session="CLI-TOKEN").json()
        assert answer["fail"] is False and answer["object"]["OPEN_TIME"] == 20190315103000
        assert redirected_to_login(ask(base_url, "phone", "13800000001"))
        assert ask(base_url, "details", "13800000001", session="CLI-TOKEN").status_code == 503
        # four requests in, the outage began: 503 for everything
        assert ask(base_url, "phone", "13800000002", session="CLI-TOKEN").status_code == 503

        process.send_signal(stop_signal)
        assert process.wait(timeout=20) == 0
    finally:
        if process.poll() is None:
            process.kill()
        _, errors = process.communicate()
    assert errors == ""
    assert [path.name for path in tmp_path.iterdir()] == ["port"]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=5)


def answer_to(connection):
    """What a client gets on `connection` from a portal that stopped: b"" when it hung up."""
    connection.settimeout(10)
    try:
        return connection.recv(65536)
    except ConnectionResetError:
        return b""


@pytest.mark.parametrize("stop_signal, options, clients", [
    pytest.param(signal.SIGTERM, [], False, id="SIGTERM, none connected"),
    pytest.param(signal.SIGINT, ["--latency", "60"], True, id="SIGINT, a request held by the latency"),
    pytest.param(signal.SIGTERM, ["--outage", "0:silent=60"], True, id="SIGTERM, a request in a silent outage"),
])
def test_a_stop_ends_the_portal_at_once(tmp_path, stop_signal, options, clients):
    """However long what it was doing would have taken, and an idle kept connection beside it."""
    process, port = started(tmp_path, *options)
    connections = []
    try:
        if clients:
            connections = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(2)]
            connections[1].sendall(f"GET {PATHS['details']}?phoneno=13800000001 HTTP/1.1\r\n"
                                   f"Host: 127.0.0.1\r\nCookie: JSESSIONID={SESSION}\r\n\r\n".encode())
            time.sleep(0.2)  # for the portal to take the request in
        began = time.monotonic()
        process.send_signal(stop_signal)
        status = process.wait(timeout=20)
        took = time.monotonic() - began
        assert [answer_to(connection) for connection in connections] == [b""] * len(connections)
    finally:
        for connection in connections:
            connection.close()
        if process.poll() is None:
            process.kill()
        _, errors = process.communicate()
    assert (status, errors) == (0, "")
    assert took < 0.5, f"{took:.2f} s from the signal to the end"


def _busy_port():
    listener = socket.create_server(("127.0.0.1", 0))
    return listener, listener.getsockname()[1]


def _unreserved_from():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").read_text())
    except (OSError, ValueError):
        return 1024


def without_low_ports():
    """The command prefix that runs a child as a user who may not listen on a port below 1024."""
    if _unreserved_from() <= 80:
        pytest.skip("this machine lets anyone listen on port 80")
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("root, and no setpriv to drop the right to low ports")
    return ["setpriv", "--bounding-set=-net_bind_service", "--inh-caps=-net_bind_service"]


@pytest.mark.parametrize("options, line", [
    pytest.param(["--port", "{busy}"],
                 "cannot listen on 127.0.0.1:{busy}: the port is in use, by another program or another portal; "
                 "choose another --port, or --port 0 for a free one", id="port in use"),
    pytest.param(["--host", "192.0.2.1", "--port", "{busy}"],
                 "cannot listen on 192.0.2.1:{busy}: 192.0.2.1 is not an address of this machine; "
                 "choose another --host, such as 127.0.0.1", id="an address not of this machine"),
    pytest.param(["--port", "80"],
                 "cannot listen on 127.0.0.1:80: ports below {reserved} are for root only; "
                 "choose a --port of {reserved} or above, or --port 0 for a free one", id="a low port, not root"),
    pytest.param(["--data", "{tmp}/none.json"],
                 "cannot read the data file {tmp}/none.json: No such file or directory", id="no data file"),
    pytest.param(["--data", "{tmp}/in\x1b]0;x\x07.json"],
                 "cannot read the data file '{tmp}/in\\x1b]0;x\\x07.json': No such file or directory",
                 id="a name typed with control characters"),
    pytest.param(["--data", "{tmp}/list.json"],
                 "cannot read the data file {tmp}/list.json: portal data must be a JSON object with a "
                 "'subscribers' object", id="data not an object"),
    pytest.param(["--port-file", "{tmp}/gone/port"],
                 "cannot write the port file {tmp}/gone/port: No such file or directory", id="port file in no folder"),
])
def test_what_stops_the_portal_from_starting_is_told_in_one_line(tmp_path, options, line):
    (tmp_path / "list.json").write_text("[]")
    prefix = without_low_ports() if "80" in options else []
    listener, busy = _busy_port()
    values = {"busy": busy, "tmp": tmp_path, "reserved": _unreserved_from()}
    with listener:
        result = subprocess.run([*prefix, sys.executable, "-m", "standin_portal",
                                 *(option.format(**values) for option in options)],
                                cwd=ROOT, capture_output=True, text=True, timeout=30)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"standin portal: {line.format(**values)}\n"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["list.json"]


@pytest.mark.parametrize("option, value", [
    ("--port", "65536"), ("--port", "-1"), ("--port", "http"), ("--latency", "-0.5"), ("--latency", "inf"),
    ("--latency", "nan"),
])
def test_an_option_out_of_range_is_refused_by_the_parser(option, value):
    result = subprocess.run([sys.executable, "-m", "standin_portal", option, value],
                            cwd=ROOT, capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].startswith(f"python -m standin_portal: error: argument {option}: ")
    assert "Traceback" not in result.stderr
