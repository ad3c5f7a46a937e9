"""The `vorlek` command on a real terminal, as an agent uses it."""
import datetime
import sys

import pexpect
import pytest

from support import (COOKIE_PROMPT, PATH_PROMPT, SESSION, STARS, child_env, read_rows, resume_command, wait_for,
                     write_phones)

SECOND_SESSION = "SECOND-SESSION-7"

# The command's own entry point, with the login dialogue's ten-second pause replaced through the
# module's namespace: the pause is asked for, and noted on the terminal, but not waited for.
COMMAND = ("import sys, types, vorlek, vorlek_cli; "
           "vorlek.time = types.SimpleNamespace(sleep=lambda s: print(f'[pause {s}]', file=sys.stderr)); "
           "sys.exit(vorlek_cli.run())")


@pytest.fixture
def terminal(tmp_path, portal):
    env = child_env(VORLEK_PORTAL=portal.address, TERM="xterm", COLUMNS="120", LINES="40")
    child = pexpect.spawn(sys.executable, ["-c", COMMAND], cwd=str(tmp_path), env=env, encoding="utf-8",
                          timeout=60, dimensions=(40, 120))
    yield child
    if child.isalive():
        child.terminate(force=True)
    child.close()


def test_a_batch_on_a_terminal(tmp_path, portal, terminal):
    source = write_phones(tmp_path / "phones.xlsx",
                          ["13800000001", "13800000002", "13800000003", "13800000009"])
    portal.sessions.add(SECOND_SESSION)
    portal.expire_after(SESSION, 4)  # the first number's four requests, then expired

    terminal.expect_exact(PATH_PROMPT)
    terminal.sendline(str(source))
    terminal.expect_exact(COOKIE_PROMPT)
    terminal.sendline(SESSION)
    terminal.expect_exact("'Begin-----------------------')")
    assert SESSION not in terminal.before  # the cookie is read without echo

    # The bar: numbers done of all, elapsed and remaining time, rows written.
    terminal.expect(r"\d/4 \[\d\d:\d\d<[^,\]]+, [^,\]]+, rows written: 1\]")
    # Why the exchange failed, on a line of its own above the bar.
    terminal.expect_exact("vorlek: query_phone 13800000002: the portal answered with its login page")
    # The bar steps aside for the dialogue: on a cleared line the bell calls a person, and a line
    # on standard error says since when the batch waits for one; then the notice.
    terminal.expect(r"\r\x07vorlek: waiting for a new session cookie since (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\r\n")
    since = datetime.datetime.strptime(terminal.match.group(1), "%Y-%m-%d %H:%M:%S")
    assert abs(datetime.datetime.now() - since) < datetime.timedelta(minutes=1)
    terminal.expect_exact(STARS + "\r\n" + STARS + "\r\n登录状态过期\r\n" + COOKIE_PROMPT)
    portal.hold()  # the next requests wait, so Ctrl-C lands inside one
    terminal.sendline("  " + SECOND_SESSION + "  ")
    terminal.expect_exact("[pause 10]")
    assert SECOND_SESSION not in terminal.before

    # The number met by the expired login is run again with the new cookie; it waits on the portal.
    terminal.expect(r"rows written: 1\]")
    wait_for(lambda: any(entry["cookies"].get("JSESSIONID") == SECOND_SESSION for entry in portal.log),
             "the new cookie at the portal")
    terminal.sendintr()
    terminal.expect(r"vorlek: interrupted; the rows saved so far stay in the result workbook: ([^\r\n]*?\.xlsx); "
                    r"to go on with the batch: ([^\r\n]*)\r\n")
    result = tmp_path / terminal.match.group(1).strip()
    assert terminal.match.group(2) == resume_command(result)
    terminal.expect_exact("  given up after the login dialogue: 0")
    terminal.expect(pexpect.EOF)
    terminal.close()
    portal.release()
    assert terminal.exitstatus == 130
    assert [row[0] for row in read_rows(result)] == ["手机号", "13800000001"]
    queries = [entry for entry in portal.log if not entry["path"].endswith("login.jsp")]
    cookies = [entry["cookies"].get("JSESSIONID") for entry in queries]
    assert cookies == [SESSION] * 5 + [SECOND_SESSION]
    assert [entry["body"] for entry in queries[4:6]] == [{"serviceno": "13800000002"}] * 2


def test_standard_output_holds_the_prompts_when_it_is_not_the_terminal(tmp_path, portal):
    # Standard input is the terminal, so the cookie is read without echo; standard output goes to
    # a file, which must hold every printed line of the batch, the cookie prompt included.
    write_phones(tmp_path / "phones.xlsx", ["13800000001"])
    env = child_env(VORLEK_PORTAL=portal.address, TERM="xterm")
    child = pexpect.spawn("/bin/sh", ["-c", f'exec "{sys.executable}" -c "$0" > out.txt', COMMAND],
                          cwd=str(tmp_path), env=env, encoding="utf-8", timeout=60)
    try:
        child.sendline("phones.xlsx")
        assert child.waitnoecho(), "the cookie was never read without echo"
        child.sendline(SESSION)
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0, child.before
    out = (tmp_path / "out.txt").read_text(encoding="utf-8")
    assert out.startswith(PATH_PROMPT + COOKIE_PROMPT + "(datetime.datetime("), out
    assert SESSION not in child.before + out
