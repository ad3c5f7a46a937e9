"""An outage waited out: which failures are one, the pauses between tries and their bound, the line
that says so, the time limit while outages are waited out, and batches through the command that
ride one out with the first cookie alone."""
import contextlib
import errno
import json
import subprocess
import http.client
import io
import os
import re
import socket
import sys
import threading
import types

import pexpect
import pytest
import requests

from standin_portal import StandinPortal
from support import (CASE, CHAIN, COOKIE_PROMPT, COOKIES, DETAILS, DIALOGUE, HEADER, HEADERS, MEANS, PHONE, RECORD, ROW, SAMPLE_ROWS,
                     PATH_PROMPT, SESSION, FakeRequests, FakeTime, InTurn, as_json, batch_output, child_env, closed_port,
                     details_answer, head, post_answer, read_rows, run_batches, serving, write_phones)
from support import FakeWorkbook as Book

ANSWERS = {"phone": post_answer(RECORD), "activity": post_answer([CASE]), "means": post_answer([{"means_name": MEANS}]),
           "details": details_answer("0000", [DETAILS])}
WAITING = (r"vorlek: waiting for the portal since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d, next try at \d\d:\d\d:\d\d")
SANITIZER_RUN = bool(os.environ.get("VORLEK_EXPECT_MODULE"))


@pytest.fixture
def events(mod, monkeypatch):
    """The pauses asked for, in order, as ("sleep", seconds); the portal has answered in this
    process before, and the pauses begin at 1 s, doubled up to 4 s."""
    events = []
    monkeypatch.setattr(mod, "time", FakeTime(events))
    monkeypatch.setenv("VORLEK_OUTAGE_PAUSES", "1,4")
    monkeypatch.setattr(mod, "requests", FakeRequests(ANSWERS))
    assert mod.query_phone(PHONE, HEADERS, COOKIES) == (True, RECORD)
    return events


def failing(mod, monkeypatch, endpoint, failure, times):
    """A request library whose `endpoint` meets `failure` `times` times, then answers."""
    fake = FakeRequests({**ANSWERS, endpoint: InTurn([failure] * times + [ANSWERS[endpoint]])})
    monkeypatch.setattr(mod, "requests", fake)
    return fake


def pauses(events):
    return [seconds for kind, seconds in events if kind == "sleep"]


def within_jitter(pause, nominal):
    return 0.8 * nominal - 1e-9 <= pause <= 1.2 * nominal + 1e-9


# id: (what the exchange of the last query meets, whether it is an outage)
CAUSES = {
    "connection-refused": (ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"), True),
    "connection-reset": (ConnectionResetError(errno.ECONNRESET, "Connection reset by peer"), True),
    "closed-before-any-answer": (requests.exceptions.ConnectionError(
        http.client.RemoteDisconnected("Remote end closed connection without response")), True),
    "time-out": (requests.exceptions.ReadTimeout("Read timed out."), True),
    "host-not-found": (socket.gaierror(socket.EAI_AGAIN, "Temporary failure in name resolution"), True),
    "network-unreachable": (OSError(errno.ENETUNREACH, "Network is unreachable"), True),
    "not-json": ("<html><body>登录</body></html>", False),
    "certificate-refused": (requests.exceptions.SSLError("certificate verify failed"), False),
    "library-fault": (RuntimeError("pool closed"), False),
}


@pytest.mark.parametrize("failure, outage", CAUSES.values(), ids=list(CAUSES))
def test_an_outage_is_waited_out_and_anything_else_meets_the_dialogue(mod, monkeypatch, capsys, events, res_path,
                                                                      failure, outage):
    monkeypatch.setattr(sys, "stdin", io.StringIO("NEW-1\nNEW-2\n"))
    fake = failing(mod, monkeypatch, "details", failure, 2)
    cookies, ws = dict(COOKIES), []
    assert mod.get_res(PHONE, cookies, Book(), ws, res_path) is None
    out, err = capsys.readouterr()
    if outage:
        # the same number from its first query, with the first cookie, until the portal answers
        assert fake.endpoints == list(CHAIN) * 3
        assert (out, cookies, ws) == ("", COOKIES, [ROW])
        first, second = pauses(events)
        assert within_jitter(first, 1) and within_jitter(second, 2)
        assert len(err.splitlines()) == 2 and all(re.fullmatch(WAITING, line) for line in err.splitlines()), err
    else:
        # the dialogue at once, the number run once more, then given up
        assert fake.endpoints == list(CHAIN) * 2
        assert (out, pauses(events), err, ws) == (DIALOGUE * 2, [10, 10], "", [])


def test_pauses_double_up_to_the_longest_and_stop_at_the_bound(mod, monkeypatch, capsys, events, res_path):
    monkeypatch.setenv("VORLEK_OUTAGE", "30")
    monkeypatch.setenv("VORLEK_OUTAGE_PAUSES", "1,8")
    monkeypatch.setattr(sys, "stdin", io.StringIO("NEW-1\nNEW-2\n"))
    failing(mod, monkeypatch, "phone", ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"), 10 ** 6)
    assert mod.get_res(PHONE, dict(COOKIES), Book(), [], res_path) is None
    assert capsys.readouterr().out == DIALOGUE * 2
    asked = pauses(events)
    # The bound, waited out; the dialogue; a person has answered, so the outage is waited out
    # afresh before the dialogue that gives the number up.
    first = asked.index(10)
    assert asked[first + 1:].index(10) == len(asked) - first - 2 and asked[-1] == 10
    for wait in (asked[:first], asked[first + 1:-1]):
        assert 29.9 <= sum(wait) <= 30
        assert all(within_jitter(pause, min(8, 2 ** n)) for n, pause in enumerate(wait[:-1])), wait
        assert wait[-1] <= 1.2 * min(8, 2 ** (len(wait) - 1))


def test_the_clock_starts_again_after_a_number_goes_through(mod, monkeypatch, events, res_path):
    refused = ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused")
    fake = FakeRequests({**ANSWERS, "phone": InTurn([refused, refused, ANSWERS["phone"]] * 2)})
    monkeypatch.setattr(mod, "requests", fake)
    ws = []
    for _ in range(2):
        mod.get_res(PHONE, dict(COOKIES), Book(), ws, res_path)
    assert ws == [ROW, ROW]
    asked = pauses(events)
    assert len(asked) == 4 and all(within_jitter(pause, nominal) for pause, nominal in zip(asked, (1, 2, 1, 2)))


def test_no_outage_is_waited_out_with_a_bound_of_0(mod, monkeypatch, capsys, events, res_path):
    monkeypatch.setenv("VORLEK_OUTAGE", "0")
    monkeypatch.setattr(sys, "stdin", io.StringIO("NEW-1\nNEW-2\n"))
    failing(mod, monkeypatch, "phone", ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"), 2)
    assert mod.get_res(PHONE, dict(COOKIES), Book(), [], res_path) is None
    assert capsys.readouterr() == (DIALOGUE * 2, "")
    assert pauses(events) == [10, 10]


def test_ctrl_c_during_a_pause_ends_the_wait_at_once(mod, monkeypatch, capsys, events, res_path):
    def sleep(seconds):
        raise KeyboardInterrupt
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(sleep=sleep))
    fake = failing(mod, monkeypatch, "phone", ConnectionRefusedError(errno.ECONNREFUSED, "Connection refused"), 5)
    with pytest.raises(KeyboardInterrupt):
        mod.get_res(PHONE, dict(COOKIES), Book(), [], res_path)
    assert fake.endpoints == ["phone"]
    out, err = capsys.readouterr()
    assert out == "" and re.fullmatch(WAITING + "\n", err), err


# The real portal's answers that are not JSON: id: (how the stand-in fails, whether it is an outage)
PAGES = {
    "http-503": (lambda portal: portal.error_pages.update(details=503), True),
    "http-502": (lambda portal: portal.error_pages.update(details=502), True),
    "http-404": (lambda portal: portal.error_pages.update(details=404), False),
    "login-page": (lambda portal: portal.expire_after(SESSION, 3), False),
}


@pytest.mark.parametrize("spoil, outage", PAGES.values(), ids=list(PAGES))
def test_a_server_error_page_is_an_outage_and_a_login_page_is_not(mod, monkeypatch, capsys, portal, res_path,
                                                                   spoil, outage):
    events = []
    monkeypatch.setattr(mod, "time", FakeTime(events))
    monkeypatch.setenv("VORLEK_OUTAGE", "2.5")
    monkeypatch.setenv("VORLEK_OUTAGE_PAUSES", "1,1")
    monkeypatch.setattr(sys, "stdin", io.StringIO("NEW-1\nNEW-2\n"))
    spoil(portal)
    assert mod.get_res(PHONE, dict(COOKIES), Book(), [], res_path) is None
    asked = pauses(events)
    assert capsys.readouterr().out == DIALOGUE * 2
    if outage:
        # pauses of 1 s up to the bound, which the exchanges' own time counts against too; then the dialogue
        wait = asked[:asked.index(10)]
        assert asked[-1] == 10 and asked.count(10) == 2 and wait and sum(wait) <= 2.5
        assert all(within_jitter(pause, 1) for pause in wait[:-1]), asked
    else:
        assert asked == [10, 10]


# id: (VORLEK_OUTAGE, VORLEK_TIMEOUT, the time limit the request library the module imported gets
# on each wait, whether the exchange as a whole is bounded too: it then runs on a thread of its own)
TIME_LIMITS = {
    "outages-waited-out": (None, None, 60.0, False),
    "no-outage-waited-out": ("0", None, None, False),
    "time-out-set": (None, "5", 5.0, True),
    "both-set": ("0", "5", 5.0, True),
}


@pytest.mark.parametrize("outage, timeout, limit, whole", TIME_LIMITS.values(), ids=list(TIME_LIMITS))
def test_while_outages_are_waited_out_no_request_waits_for_ever(mod, monkeypatch, outage, timeout, limit, whole):
    for variable, value in (("VORLEK_OUTAGE", outage), ("VORLEK_TIMEOUT", timeout)):
        if value is not None:
            monkeypatch.setenv(variable, value)
    given = []

    def post(url, **kwargs):
        given.append((kwargs.get("timeout", "none"), threading.current_thread() is not threading.main_thread()))
        raise requests.exceptions.ConnectionError("not sent")
    # the module's own request library, with its post watched
    assert mod.requests is requests
    monkeypatch.setattr(requests, "post", post)
    assert mod.query_phone(PHONE, HEADERS, COOKIES) == (False, "登录状态过期")
    assert given == [("none" if limit is None else limit, whole)]


# Until the portal has answered, with VORLEK_UNANSWERED_TRIES set (as the command sets it), each
# connect is bounded by 5 s: id: (the settings, the time limit the request library gets)
FIRST_CONNECTS = {
    "tries off": ({}, 60.0),
    "tries on": ({"VORLEK_UNANSWERED_TRIES": "3"}, [5.0, 60.0]),
    "tries on, no outage waited out": ({"VORLEK_UNANSWERED_TRIES": "3", "VORLEK_OUTAGE": "0"}, [5.0, None]),
    "tries on, a shorter time-out": ({"VORLEK_UNANSWERED_TRIES": "3", "VORLEK_TIMEOUT": "2"}, [2.0, 2.0]),
}
FIRST_CONNECT_CHILD = r"""
import json, os, sys
import requests, vorlek

def post(url, **kwargs):
    given.append(kwargs.get("timeout"))
    raise requests.exceptions.ConnectionError("not sent")

requests.post = post
for settings in json.loads(sys.argv[1]):
    given = []
    for name in ("VORLEK_UNANSWERED_TRIES", "VORLEK_OUTAGE", "VORLEK_TIMEOUT"):
        os.environ.pop(name, None)
    os.environ.update(settings)
    vorlek.query_phone("13800000001", {}, {"JSESSIONID": "S"})
    print(json.dumps(given[0]))
"""


def test_until_the_portal_answers_each_connect_is_bounded_when_tries_are_asked_for():
    cases = list(FIRST_CONNECTS.values())
    child = subprocess.run([sys.executable, "-c", FIRST_CONNECT_CHILD, json.dumps([env for env, _ in cases])],
                           capture_output=True, text=True, env=child_env(), timeout=120)
    assert child.returncode == 0, child.stderr
    assert [json.loads(line) for line in child.stdout.splitlines()] == [limit for _, limit in cases]


def too_large(handler):
    """An answer past the most the module reads, sent as it is written."""
    size = 33 << 20
    head(handler, headers=[("Content-Type", "application/json"), ("Content-Length", size)])
    block = b" " * (1 << 16)
    for _ in range(size // len(block)):
        if handler.server.stopping.is_set():
            return
        handler.wfile.write(block)


def trickling(handler):
    """An answer whose bytes come a tenth of a second apart: each wait short, the whole far too long."""
    head(handler, headers=[("Content-Type", "application/json")])
    for byte in b'{"fail": false, "resultdesc": "", "object": {}}':
        if handler.server.stopping.wait(0.1):
            return
        handler.wfile.write(bytes([byte]))


def cut_short(handler):
    """A portal going down while it answers: the head announces more than the connection brings."""
    head(handler, headers=[("Content-Type", "application/json"), ("Content-Length", 100)])
    handler.wfile.write(b'{"fail": false, ')


def redirect(location):
    return lambda handler: head(handler, 302, [("Location", location), ("Content-Length", 0)])


# Exchanges that end before a whole answer, by the module's own bounds or the portal's going
# down: id: (what the phone query gets twice, VORLEK_TIMEOUT, whether it is an outage)
REFUSALS = {
    "whole-exchange-past-the-time-out": (trickling, "0.5", True),
    "answer-cut-short-by-the-portal": (cut_short, None, True),
    "answer-too-large": (too_large, None, False),
    "redirect-to-a-login-page": (redirect("/sso/login?from=portal"), None, False),
    "redirect-elsewhere": (redirect("http://127.0.0.2:1/home"), None, False),
}


@pytest.mark.parametrize("hostile, timeout, outage", REFUSALS.values(), ids=list(REFUSALS))
def test_an_exchange_ended_early_is_an_outage_only_past_the_time_out_or_cut_by_the_portal(
        mod, monkeypatch, capsys, events, res_path, hostile, timeout, outage):
    if timeout is not None:
        monkeypatch.setenv("VORLEK_TIMEOUT", timeout)
    monkeypatch.setattr(sys, "stdin", io.StringIO("NEW-1\nNEW-2\n"))
    monkeypatch.setattr(mod, "requests", requests)
    asked = []

    def behave(request):
        asked.append(request.endpoint)
        if request.endpoint == "phone" and asked.count("phone") <= 2:
            return hostile
        return as_json(ANSWERS[request.endpoint])
    with serving(behave, record=False) as server:
        monkeypatch.setenv("VORLEK_PORTAL", server.address)
        ws = []
        assert mod.get_res(PHONE, dict(COOKIES), Book(), ws, res_path) is None
    out, err = capsys.readouterr()
    if outage:
        assert (asked, out, ws) == (["phone"] * 2 + list(CHAIN), "", [ROW])
        assert len(pauses(events)) == 2 and re.fullmatch(f"({WAITING}\n){{2}}", err), err
    else:
        # the dialogue at once, the number run once more with the cookie typed, then given up
        assert (asked, out, pauses(events), ws) == (["phone"] * 2, DIALOGUE * 2, [10, 10], [])


# ---- through the command, against the stand-in portal --------------------------------------------

# A batch with "instant" pauses gets a `time` whose sleep returns at once (its dialogues' pauses
# would take ten seconds each); the others wait out their outages in real time.
OUTAGE_CHILD = r"""
import time, types
import vorlek, vorlek_cli

def one(batch, notes):
    vorlek.time = types.SimpleNamespace(sleep=lambda seconds: None) if batch.get("instant") else time
    return vorlek_cli.run([])
"""
SAMPLE_PHONES = ["13800000001", "13800000002", "13800000004", "13800000003", "13800000007", "13800000009"]
SAMPLE_QUALIFYING = ["13800000001", "13800000002", "13800000003", "13800000009"]


def command_batches(tmp_path, stack):
    """Each batch: (its set-up in the shared child, the folder its result lands in)."""
    batches = {}

    def batch(key, portal_address, answers, instant=False, **env):
        folder = tmp_path / key
        folder.mkdir()
        write_phones(folder / "phones.xlsx", SAMPLE_PHONES)
        batches[key] = {"cwd": str(folder), "answers": "".join(f"{a}\n" for a in answers),
                        "env": {"VORLEK_PORTAL": portal_address, **env}, "instant": instant}

    # Connections refused, then 503 pages, from the second number on: waited out with the first
    # cookie alone. Each phase is long enough for a loaded machine's batch to try more than once.
    portal = stack.enter_context(StandinPortal())
    portal.outage(("refuse", 1.0), ("503", 1.0), after=5)
    batch("refused, then 503", portal.address, ["phones.xlsx", SESSION], VORLEK_OUTAGE_PAUSES="0.05,0.2")
    # A run that met no answer yet never waits, even after an earlier run in the same process had
    # answers: the portal gets its tries and its verdict, as one never heard from.
    batch("unreachable in a later run", closed_port(stack), ["phones.xlsx", SESSION] + ["NEW"] * 12, instant=True)
    if not SANITIZER_RUN:
        # One outage waited out in real time, with the pauses as they come out of the box.
        slow = stack.enter_context(StandinPortal())
        slow.outage(("refuse", 1.0), after=5)
        batch("real time", slow.address, ["phones.xlsx", SESSION])
    return batches


@pytest.fixture(scope="module")
def command_runs(tmp_path_factory):
    with contextlib.ExitStack() as stack:
        batches = command_batches(tmp_path_factory.mktemp("outage"), stack)
        reports, _ = run_batches(OUTAGE_CHILD, batches, timeout=240)
    return {key: types.SimpleNamespace(report=report, folder=batches[key]["cwd"]) for key, report in reports.items()}


def result_rows(folder):
    (result,) = [name for name in os.listdir(folder) if name.startswith("phones2")]
    return [row[0] for row in read_rows(os.path.join(folder, result))[1:]]


@pytest.mark.parametrize("key", ["refused, then 503", "real time"])
def test_a_batch_rides_out_an_outage_with_the_first_cookie_alone(command_runs, key):
    if key not in command_runs:
        pytest.skip("in real time in the normal run only")
    run = command_runs[key]
    report = run.report
    assert report.outcome == {"returned": "0"}, report.stderr
    assert re.fullmatch(batch_output(0), report.stdout), report.stdout
    assert result_rows(run.folder) == SAMPLE_QUALIFYING, report.stderr
    lines = report.stderr.splitlines()
    waits = [line for line in lines if re.fullmatch(WAITING, line)]
    assert waits, report.stderr
    causes = {line.split(": ", 2)[2] for line in lines if line.startswith("vorlek: query_")}
    if key == "refused, then 503":
        assert any(cause.startswith("connection refused by") for cause in causes), report.stderr
        assert "the answer is not JSON: HTTP 503, text/html" in causes, report.stderr
    else:
        # the first pause as it comes out of the box: 2 s, give or take its jitter
        assert (report.after - report.before).total_seconds() >= 1.6


def test_a_run_that_never_had_an_answer_waits_for_nothing(command_runs):
    report = command_runs["unreachable in a later run"].report
    assert report.outcome == {"returned": "1"}
    assert re.fullmatch(batch_output(0, finished=False), report.stdout), report.stdout
    lines = report.stderr.splitlines()
    assert not any(re.fullmatch(WAITING, line) for line in lines)
    assert lines[3].startswith("vorlek: the portal at VORLEK_PORTAL=") and "has not answered in 3 tries" in lines[3]


# ---- on a terminal ---------------------------------------------------------------------------------

def test_on_a_terminal_the_waiting_line_stays_on_the_bar(tmp_path):
    write_phones(tmp_path / "phones.xlsx", SAMPLE_PHONES[:3])
    with StandinPortal() as portal:
        portal.outage(("503", 0.8), after=5)
        # One number at a time: the outage comes at a known number, once one row is written.
        env = child_env(VORLEK_PORTAL=portal.address, VORLEK_OUTAGE_PAUSES="0.1,0.2", TERM="xterm", COLUMNS="160",
                        LINES="40", VORLEK_PARALLEL=1)
        child = pexpect.spawn(sys.executable, ["-c", "import sys, vorlek_cli; sys.exit(vorlek_cli.run())"],
                              cwd=str(tmp_path), env=env, encoding="utf-8", timeout=60, dimensions=(40, 160))
        try:
            child.expect_exact(PATH_PROMPT)
            child.sendline("phones.xlsx")
            child.expect_exact(COOKIE_PROMPT)  # typed before the prompt, the cookie would be dropped
            child.sendline(SESSION)
            # the waiting line, on the bar's own line: the bar follows it without a line end
            child.expect(WAITING[len("vorlek: "):] + r": +\d+%\|[^\r\n]*rows written: 1\]")
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
    assert child.exitstatus == 0, child.before
