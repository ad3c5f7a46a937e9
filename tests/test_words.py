"""Every line of the command in the agent's language, English or Chinese, with no exception's
class: each refusal of each setting and of a resumption, the small mistakes at the prompts, each
cause of a failed exchange as the module describes it against servers that fail that way, --help
and the argument parser's own lines, the progress bar on a terminal. And what a terminal is shown
of names that hold control characters or bytes that are no UTF-8: nothing it would take for a
command, and a resume command that a shell reads back as the very name."""
import contextlib
import errno
import io
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import types

import openpyxl
import pexpect
import pytest
import requests

from standin_portal import StandinPortal
from support import (COOKIES, HEADERS, PATH_PROMPT, PATHS, PHONE, SAMPLE_ROWS, SESSION, SETTINGS, VORLEK, FakeRequests,
                     child_env, closed_port, head, read_rows, serving, wait_for, whole, write_phones)

# id: the environment that asks for the language (LANG and LANGUAGE pinned), whether it is Chinese
LANGUAGES = {
    "LANG=zh_CN.UTF-8": ({"LANG": "zh_CN.UTF-8", "LANGUAGE": ""}, True),
    "LANGUAGE=zh": ({"LANG": "C.UTF-8", "LANGUAGE": "zh"}, True),
    "LANG=C.UTF-8": ({"LANG": "C.UTF-8", "LANGUAGE": ""}, False),
}
# An exception's class, as a line would name it.
CLASS_NAME = re.compile(r"\b[A-Z][A-Za-z]*(?:Error|Exception|Warning|Exit|Interrupt)\b|\bBadZipFile\b")
# What a Chinese line may hold in Latin letters beside the values it names: the names JSON, HTTP,
# cookie and JSESSIONID, the settings' names (with a value they are set to: VORLEK_TRACEBACK=1),
# the command's own name and its options.
NAMES = re.compile(r"VORLEK_[A-Z_]+(?:=\S+)?|JSESSIONID|JSON|HTTP|cookie|vorlek|(?<![\w-])--?[a-z]+")


def check_words(text, chinese, values=()):
    """Each line of `text` names no exception's class; a Chinese one holds no Latin letter but in
    the names allowed and in `values` (a file's name, an address, a library's own text)."""
    for line in text.splitlines():
        assert not CLASS_NAME.search(line), line
        if not chinese or not line.strip():
            continue
        rest = line
        for value in sorted(filter(None, map(str, values)), key=len, reverse=True):
            rest = rest.replace(value, " ")
        rest = NAMES.sub(" ", rest)
        assert not re.search(r"[A-Za-z]", rest), (line, rest)
        assert re.search(r"[\u4e00-\u9fff]", line), line  # words of its own, not only values


def in_language(monkeypatch, env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)


# ---- refusals and small mistakes, through the command's entry point --------------------------------

def plain_workbook(folder):
    openpyxl.Workbook().save(folder / "plain.xlsx")
    return str(folder / "plain.xlsx")


# id: (the settings, the command line (a function of the folder), what is typed, the values the
# line names: in a Chinese line, only these may be in Latin letters)
MISTAKES = {
    "a full-width colon in VORLEK_PORTAL": ({"VORLEK_PORTAL": "127.0.0.1：28517"}, None, "",
                                            ["'127.0.0.1：28517'", "http://", "https://"]),
    "VORLEK_TIMEOUT=abc": ({"VORLEK_TIMEOUT": "abc"}, None, "", ["'abc'"]),
    "VORLEK_OUTAGE=-1": ({"VORLEK_OUTAGE": "-1"}, None, "", ["'-1'"]),
    "VORLEK_OUTAGE_PAUSES=300,2": ({"VORLEK_OUTAGE_PAUSES": "300,2"}, None, "", ["'300,2'"]),
    "VORLEK_UNANSWERED_TRIES=lots": ({"VORLEK_UNANSWERED_TRIES": "lots"}, None, "", ["'lots'"]),
    "VORLEK_PARALLEL=0": ({"VORLEK_PARALLEL": "0"}, None, "", ["'0'"]),
    "VORLEK_PARALLEL=17": ({"VORLEK_PARALLEL": "17"}, None, "", ["'17'"]),
    "VORLEK_PARALLEL=x": ({"VORLEK_PARALLEL": "x"}, None, "", ["'x'"]),
    "VORLEK_UNUSABLE=skip": ({"VORLEK_UNUSABLE": "skip"}, None, "", ["'skip'", "'raise'", "'give-up'"]),
    "VORLEK_RESUME=''": ({"VORLEK_RESUME": ""}, None, "", ["''"]),
    "no result to resume": ({}, lambda folder: ["--resume", str(folder / "gone.xlsx")], "", ["{folder}/gone.xlsx"]),
    "a result no batch made": ({}, lambda folder: ["--resume", plain_workbook(folder)], "", ["{folder}/plain.xlsx"]),
    "no such input": ({}, None, "nowhere.xlsx\n", ["nowhere.xlsx", "{folder}"]),
    "no such input, its path absolute": ({}, None, "{folder}/nowhere.xlsx\n", ["{folder}/nowhere.xlsx"]),
    "a folder for the input": ({}, None, "{folder}\n", ["{folder}"]),
    "the end of input at the path": ({}, None, "", []),
}


@pytest.mark.parametrize("language", list(LANGUAGES))
@pytest.mark.parametrize("mistake", list(MISTAKES))
def test_a_refusal_or_a_small_mistake_in_the_agents_language(mod, monkeypatch, capsys, tmp_path, mistake, language):
    import vorlek_cli
    settings, argv, typed, values = MISTAKES[mistake]
    env, chinese = LANGUAGES[language]
    in_language(monkeypatch, {**env, **settings})
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "stdin", io.StringIO(typed.format(folder=tmp_path)))
    assert vorlek_cli.run(argv(tmp_path) if argv else []) == 1
    out, err = capsys.readouterr()
    assert out in ("", PATH_PROMPT)  # refused before the cookie was asked for
    # one line, and nothing summed up after it
    (line,) = err.splitlines()
    assert line.startswith("vorlek: ")
    check_words(line, chinese, [value.format(folder=tmp_path) for value in values])
    if mistake.startswith("no such input"):
        # the folder a name is looked for in is named for a relative name alone
        assert (str(tmp_path) in line.replace(f"{tmp_path}/nowhere", "")) == (mistake == "no such input")


def test_a_value_typed_with_a_chinese_input_method_is_named_in_it(mod, monkeypatch, capsys):
    import vorlek_cli
    monkeypatch.setenv("VORLEK_PORTAL", "１０.２０.３０.４０：9004")
    monkeypatch.setenv("LANG", "zh_CN.UTF-8")
    assert vorlek_cli.run([]) == 1
    assert capsys.readouterr().err.endswith("；该值含有中文输入法的全角字符 '１', '０', '２', '３', '４', '：'："
                                             "请关闭输入法后重新输入该设置\n")


# ---- the causes of a failed exchange -------------------------------------------------------------

def _never_answers(request):
    def send(handler):
        handler.server.stopping.wait(30)
    return send


def _trickles(request):
    def send(handler):
        head(handler, headers=[("Content-Type", "application/json"), ("Content-Length", "1000")])
        while not handler.server.stopping.wait(0.05):
            handler.wfile.write(b" ")
    return send


def _breaks_off(request):
    def send(handler):
        head(handler, headers=[("Content-Type", "application/json"), ("Content-Length", "100")])
        handler.wfile.write(b'{"fail": ')
    return send


def _floods(request):
    def send(handler):
        head(handler, headers=[("Content-Type", "application/json"), ("Content-Length", str(1 << 31))])
        block = b" " * 65536
        for _ in range((33 << 20) // len(block)):
            if handler.server.stopping.is_set():
                return
            handler.wfile.write(block)
    return send


def _redirects_to(then):
    """Sends the subscriber query on to the details endpoint, which answers with `then`."""
    def behave(request):
        return then if request.endpoint == "details" else whole(b"", None, 302, [("Location", PATHS["details"])])
    return behave


class Redirected:
    """A response as a request library that follows redirects may give it: a history, and no status."""

    def __init__(self, text):
        self.text, self.history, self.url = text, [types.SimpleNamespace(status_code=302)], "http://elsewhere/page"


def following_library():
    """A request library bound in the module's place: the plain calls, redirects followed."""
    return types.SimpleNamespace(post=requests.post, get=requests.get)


def turning_every_session_away(stack):
    portal = stack.enter_context(StandinPortal())
    portal.sessions.clear()
    return portal


def socket_connect_raising(monkeypatch, error):
    def connect(self, address):
        raise error
    monkeypatch.setattr(socket.socket, "connect", connect)


# id: (what the portal is: a set-up(stack, monkeypatch) that sets the module up to meet it, the words
# of the cause the module names, as vorlek_cause_words)
FAILURES = {
    "refused": (lambda stack, mp: mp.setenv("VORLEK_PORTAL", closed_port(stack)),
                "connection refused by {address}"),
    "an unknown host": (lambda stack, mp: mp.setenv("VORLEK_PORTAL", "no-such-host.invalid:9004"),
                        "the host of {address} cannot be found"),
    "the system gives up connecting": (
        lambda stack, mp: (mp.setenv("VORLEK_PORTAL", closed_port(stack)), mp.setenv("VORLEK_OUTAGE", "0"),
                           socket_connect_raising(mp, TimeoutError(errno.ETIMEDOUT, "Connection timed out"))),
        "no connection to {address}: the system gave up waiting"),
    "the system gives up on the answer": (
        lambda stack, mp: (mp.setenv("VORLEK_OUTAGE", "0"),
                           mp.setattr("vorlek.requests", FakeRequests(call_fault=requests.ReadTimeout("timed out")))),
        "no answer from {address}: the system gave up waiting"),
    "no connection in time": (
        lambda stack, mp: (mp.setenv("VORLEK_PORTAL", closed_port(stack)), mp.setenv("VORLEK_TIMEOUT", "0.5"),
                           socket_connect_raising(mp, socket.timeout("timed out"))),
        "no connection to {address} within {seconds} s"),
    "no answer in time": (
        lambda stack, mp: (mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(_never_answers)).address),
                           mp.setenv("VORLEK_TIMEOUT", "0.3")),
        "no answer within {seconds} s"),
    "a time-out the system raised": (
        lambda stack, mp: mp.setattr("vorlek.requests", FakeRequests(call_fault=TimeoutError("timed out"))),
        "no answer from {address} in time"),
    "connecting is not allowed": (
        lambda stack, mp: (mp.setenv("VORLEK_PORTAL", closed_port(stack)),
                           socket_connect_raising(mp, PermissionError(errno.EACCES, "Permission denied"))),
        "connection to {address} failed: {error}"),
    "a connection broken mid-answer": (
        lambda stack, mp: mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(_breaks_off)).address),
        "the connection to {address} broke off: {error}"),
    "the login page": (
        lambda stack, mp: mp.setenv("VORLEK_PORTAL", turning_every_session_away(stack).address),
        "the portal answered with its login page (HTTP {status} to {target}), not JSON: the session cookie is not "
        "accepted"),
    "a redirect elsewhere": (
        lambda stack, mp: mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(
            lambda request: whole(b"moved", "text/html", 307, [("Location", "http://127.0.0.2:1/x")]))).address),
        "the answer is not JSON: HTTP {status} to {target}, not followed"),
    "a redirect followed to an error page": (
        lambda stack, mp: (mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(_redirects_to(
            whole(b"<html>gone</html>", "text/html", 404)))).address),
            mp.setattr("vorlek.requests", following_library())),
        "the answer is not JSON: HTTP {status} to {target}, then {answer}"),
    "a redirect followed to an empty page": (
        lambda stack, mp: (mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(_redirects_to(
            whole(b"", "text/html")))).address),
            mp.setattr("vorlek.requests", following_library())),
        "the answer is not JSON: HTTP {status} to {target}, then {answer}, empty"),
    "a redirect followed to a text": (
        lambda stack, mp: mp.setattr("vorlek.requests", types.SimpleNamespace(
            post=lambda *a, **k: Redirected("<html>"), get=lambda *a, **k: Redirected("<html>"))),
        "the answer is not JSON: HTTP {status} to {target}, then no answer"),
    "a redirect followed to nothing": (
        lambda stack, mp: mp.setattr("vorlek.requests", types.SimpleNamespace(
            post=lambda *a, **k: Redirected(""), get=lambda *a, **k: Redirected(""))),
        "the answer is not JSON: HTTP {status} to {target}, then an empty answer"),
    "an answer too large": (
        lambda stack, mp: mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(_floods)).address),
        "the answer is larger than {mib} MiB: not read further ({answer})"),
    "an answer that trickles": (
        lambda stack, mp: (mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(_trickles)).address),
                           mp.setenv("VORLEK_TIMEOUT", "0.5")),
        "no whole answer within {seconds} s, the bound on the whole exchange"),
    "an error page": (
        lambda stack, mp: mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(
            lambda request: whole(b"<html>not found</html>", "text/html", 404))).address),
        "the answer is not JSON: {answer}"),
    "an empty page": (
        lambda stack, mp: mp.setenv("VORLEK_PORTAL", stack.enter_context(serving(
            lambda request: whole(b"", "text/html"))).address),
        "the answer is not JSON: {answer}, empty"),
    "an empty text from a library of the caller's": (
        lambda stack, mp: mp.setattr("vorlek.requests", FakeRequests(text="")),
        "the answer is not JSON: an empty answer"),
    "a text that is not JSON from a library of the caller's": (
        lambda stack, mp: mp.setattr("vorlek.requests", FakeRequests(text="<html>")),
        "the answer is not JSON ({kind}: {error})"),
    "a library of the caller's that fails": (
        lambda stack, mp: mp.setattr("vorlek.requests", FakeRequests(call_fault=RuntimeError("pool closed"))),
        "{kind}: {error}"),
}
# Causes no exchange gives: an answer too large always comes with its status, from the one library
# that bounds what it reads; "{kind}" alone stands for a description that could not be made.
NEVER_MET = {"the answer is larger than {mib} MiB: not read further", "{kind}"}


def test_every_cause_is_met_by_a_portal_below():
    import vorlek_cli
    assert set(vorlek_cli.CAUSES) - {words for _, words in FAILURES.values()} == NEVER_MET


@pytest.mark.parametrize("failure", list(FAILURES))
def test_each_cause_of_a_failed_exchange_in_both_languages(mod, monkeypatch, capsys, failure):
    import vorlek_cli
    from vorlek_cli.terminal import reporting
    set_up, words = FAILURES[failure]
    seen = []

    class Seen(logging.Handler):
        def emit(self, record):
            seen.append(record)

    with contextlib.ExitStack() as stack:
        set_up(stack, monkeypatch)
        # the module's records, besides the lines the command makes of them
        logger, handler = logging.getLogger("vorlek"), Seen()
        logger.addHandler(handler)
        stack.callback(logger.removeHandler, handler)
        lines = {}
        for language in ("LANG=C.UTF-8", "LANG=zh_CN.UTF-8"):
            in_language(monkeypatch, LANGUAGES[language][0])
            with reporting(vorlek_cli.Tally()):
                assert mod.query_phone(PHONE, HEADERS, dict(COOKIES)) == (False, "登录状态过期")
            lines[language] = capsys.readouterr().err
    failed = [record for record in seen if record.vorlek_event == "exchange failed"]
    assert [record.vorlek_cause_words for record in failed] == [words] * 2, [r.vorlek_cause for r in failed]
    record = failed[0]
    values = [PHONE, *record.vorlek_cause_values.values()]
    for language, line in lines.items():
        chinese = LANGUAGES[language][1]
        assert line.startswith("vorlek: 用户查询 " if chinese else "vorlek: query_phone ") and line.count("\n") == 1
        check_words(line, chinese, values)
    assert lines["LANG=C.UTF-8"] != lines["LANG=zh_CN.UTF-8"]


# ---- the command line ----------------------------------------------------------------------------

# id: the command line, its exit status, whether its lines are on standard output
COMMAND_LINES = {
    "--help": (["--help"], 0, True),
    "an option it does not know": (["--verbose"], 2, False),
    "--resume without a result": (["--resume"], 2, False),
    "--traceback with a value": (["--traceback=yes"], 2, False),
}
# what the help names in Latin letters: the options' values and the settings' defaults
HELP_VALUES = ["127.0.0.1:9004", "http://", "https://", "give-up", "raise"]


@pytest.mark.parametrize("language", list(LANGUAGES))
@pytest.mark.parametrize("case", list(COMMAND_LINES))
def test_help_and_the_argument_parsers_lines_in_the_agents_language(mod, monkeypatch, capsys, case, language):
    import vorlek_cli
    argv, status, on_output = COMMAND_LINES[case]
    env, chinese = LANGUAGES[language]
    in_language(monkeypatch, env)
    with pytest.raises(SystemExit) as ended:
        vorlek_cli.run(argv)
    assert ended.value.code == status
    out, err = capsys.readouterr()
    said = out if on_output else err
    assert said and not (err if on_output else out)
    check_words(said, chinese, HELP_VALUES + ["'yes'"])
    if case == "--help":
        # every setting, each on a line of its own
        assert sorted(line.split()[0] for line in said.splitlines() if line.startswith("  VORLEK_")) == sorted(SETTINGS)
    else:
        usage, error = said.splitlines()
        assert usage.startswith("用法：vorlek " if chinese else "usage: vorlek ")
        assert error.startswith("vorlek：错误：" if chinese else "vorlek: error: ")


# ---- the progress bar on a terminal --------------------------------------------------------------

# id: (LANG, the portal's latency per answer (four answers a number), the rate and the rows, as the
# bar shows them once a number is done)
BAR = {
    "Chinese, numbers a second": ("zh_CN.UTF-8", 0, r"\d\.\d\d 个号码/秒, 已写入 \d 行\]"),
    "Chinese, seconds a number": ("zh_CN.UTF-8", 0.3, r"\d\.\d\d 秒/个号码, 已写入 1 行\]"),
    "English, seconds a number": ("C.UTF-8", 0.3, r"\d\.\d\d s/number, rows written: 1\]"),
}


@pytest.mark.parametrize("case", list(BAR))
def test_the_progress_bar_in_the_agents_language(tmp_path, case):
    lang, latency, rate = BAR[case]
    write_phones(tmp_path / "phones.xlsx", list(SAMPLE_ROWS)[:2])
    shown = io.StringIO()
    with StandinPortal(latency=latency) as portal:
        child = pexpect.spawn(str(VORLEK), cwd=str(tmp_path), encoding="utf-8", timeout=60, dimensions=(40, 160),
                              env=child_env(VORLEK_PORTAL=portal.address, VORLEK_PARALLEL=1, TERM="xterm", LANG=lang))
        child.logfile_read = shown
        try:
            child.expect_exact(PATH_PROMPT)
            child.sendline("phones.xlsx")
            child.sendline(SESSION)
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
    assert child.exitstatus == 0, shown.getvalue()
    # each time the bar was drawn: numbers done of all, the times, the rate and the rows, in words of
    # the agent's language alone
    drawn = [part for part in re.split(r"[\r\n]", shown.getvalue()) if "/2 [" in part]
    bar = re.compile(r"\| \d/2 \[\d\d:\d\d<[^,\]]+, +\S+ \S+(, \S[^\]]*)?\]$")
    assert drawn and all(bar.search(part) for part in drawn), drawn
    assert any(re.search(rate, part) for part in drawn), drawn
    check_words("\n".join(drawn), lang.startswith("zh"))
    assert not any("number/s" in part or "it/s" in part for part in drawn)


# ---- names a terminal would take for commands ----------------------------------------------------

# id: (the folder the input lies in, the input's name: as the file system has them)
ODD_NAMES = {
    "ESC and BEL in the input's name": (b"plain", b"in\x1b]0;pwned\x07x.xlsx"),
    "bytes that are no UTF-8 in its folder's": (b"gbk-\xca\xd6\xbb\xfa", b"phones.xlsx"),
}
RAW_CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


@pytest.mark.parametrize("case", list(ODD_NAMES))
def test_a_name_with_control_characters_reaches_the_terminal_escaped_and_resumes_from_its_command(tmp_path, case):
    folder_name, input_name = ODD_NAMES[case]
    folder = os.path.join(os.fsencode(tmp_path), folder_name)
    os.mkdir(folder)
    phones = list(SAMPLE_ROWS)[:3]
    write_phones(os.fsdecode(os.path.join(folder, input_name)), phones)
    with StandinPortal() as portal:
        env = child_env(VORLEK_PORTAL=portal.address, VORLEK_PARALLEL=1)
        portal.hold(after=4)  # the first number goes through; the run is stopped in the second
        answers = tmp_path / "answers.txt"
        answers.write_bytes(input_name + f"\n{SESSION}\n".encode())
        with answers.open("rb") as typed:
            stopped = subprocess.Popen([str(VORLEK)], cwd=folder, stdin=typed, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=env)
        try:
            wait_for(lambda: len(portal.log) >= 5 or stopped.poll() is not None, "the held request")
            stopped.send_signal(signal.SIGTERM)
            out, err = stopped.communicate(timeout=60)
        finally:
            portal.release()
            if stopped.poll() is None:
                stopped.kill()
                stopped.wait()
        assert stopped.returncode == 143, err
        assert not RAW_CONTROL.search(out) and not RAW_CONTROL.search(err), err
        (line,) = [line for line in err.decode("utf-8").splitlines() if line.startswith("vorlek: stopped by SIGTERM")]
        command = line.rsplit("; to go on with the batch: ", 1)[1]
        # pasted into a shell, from another folder, it resumes that very batch
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        resumed = subprocess.run(["bash", "-c", command], cwd=elsewhere, input=f"{SESSION}\n".encode(),
                                 capture_output=True, timeout=60,
                                 env={**env, "PATH": f"{VORLEK.parent}{os.pathsep}{env['PATH']}"})
    assert resumed.returncode == 0, resumed.stderr
    assert not RAW_CONTROL.search(resumed.stdout) and not RAW_CONTROL.search(resumed.stderr), resumed.stderr
    (result,) = [name for name in os.listdir(folder) if name not in (input_name,) and not name.startswith(b".")]
    assert [row[0] for row in read_rows(os.fsdecode(os.path.join(folder, result)))[1:]] == [
        phone for phone in phones if SAMPLE_ROWS.get(phone)]
    assert os.listdir(elsewhere) == []
