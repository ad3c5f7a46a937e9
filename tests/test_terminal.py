"""The `vorlek` command on a real terminal, as an agent uses it."""
import os
import sys
import time
from pathlib import Path

import pexpect
import pytest

from conftest import read_rows, write_phones

VORLEK = Path(sys.executable).parent / "vorlek"
FIRST_SESSION = "DEMO-SESSION-0001"
SECOND_SESSION = "SECOND-SESSION-7"
PATH_PROMPT = "请输入excel文件路径:"
COOKIE_PROMPT = "请输入状态码："


def wait_for(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(0.05)


@pytest.fixture
def terminal(tmp_path, portal):
    env = dict(os.environ, VORLEK_PORTAL=portal.address, PYTHONIOENCODING="utf-8", TERM="xterm",
               COLUMNS="120", LINES="40")
    child = pexpect.spawn(str(VORLEK), cwd=str(tmp_path), env=env, encoding="utf-8", timeout=60,
                          dimensions=(40, 120))
    yield child
    if child.isalive():
        child.terminate(force=True)
    child.close()


def test_a_batch_on_a_terminal(tmp_path, portal, terminal):
    source = write_phones(tmp_path / "phones.xlsx",
                          ["13800000001", "13800000002", "13800000003", "13800000009"])
    portal.sessions.add(SECOND_SESSION)
    portal.expire_after(FIRST_SESSION, 4)  # the first number's four requests, then expired

    terminal.expect_exact(PATH_PROMPT)
    terminal.sendline(str(source))
    terminal.expect_exact(COOKIE_PROMPT)
    terminal.sendline(FIRST_SESSION)
    terminal.expect_exact("'Begin-----------------------')")
    assert FIRST_SESSION not in terminal.before  # the cookie is read without echo

    # The bar: numbers done of all, elapsed and remaining time, rows written.
    terminal.expect(r"\d/4 \[\d\d:\d\d<[^,\]]+, [^,\]]+, rows written: 1\]")
    # It steps aside for the dialogue: the notice starts on a cleared line.
    terminal.expect_exact("\r" + "*" * 35 + "\r\n" + "*" * 35 + "\r\n登录状态过期\r\n" + COOKIE_PROMPT)
    portal.latency = 0.5  # slow enough from here on to interrupt the batch in a request
    terminal.sendline("  " + SECOND_SESSION + "  ")
    terminal.expect(r"rows written: 2\]")
    assert SECOND_SESSION not in terminal.before

    # The retried number went through with the new cookie, and so does every later request.
    wait_for(lambda: any(entry["body"] == {"serviceno": "13800000003"} for entry in portal.log))
    terminal.sendintr()
    terminal.expect(r"vorlek: interrupted; the rows saved so far stay in the result workbook: (\S.*\.xlsx)")
    result = tmp_path / terminal.match.group(1).strip()
    terminal.expect(pexpect.EOF)
    terminal.close()
    assert terminal.exitstatus == 130
    assert [row[0] for row in read_rows(result)] == ["手机号", "13800000001", "13800000002"]
    queries = [entry for entry in portal.log if not entry["path"].endswith("login.jsp")]
    cookies = [entry["cookies"].get("JSESSIONID") for entry in queries]
    assert cookies[:5] == [FIRST_SESSION] * 5 and set(cookies[5:]) == {SECOND_SESSION}
    assert [entry["body"] for entry in queries[4:6]] == [{"serviceno": "13800000002"}] * 2
