"""The command as an agent meets it in the first minute and the last look: a mistyped or unreadable
input, the end of input at a prompt, a header row or repeated numbers in the list, the prompts on
a terminal, a reader that closes the output early, a stop in the middle of a save, and every
line in the agent's language. Through the installed command, with pipes or in a terminal, the
folder's files checked after each mistake."""
import ast
import collections
import contextlib
import gettext
import io
import logging
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import types
from pathlib import Path

import pexpect
import pandas
import pytest
import xlwt

from standin_portal import StandinPortal
from support import (COOKIE_PROMPT, HEADER, PATH_PROMPT, PROMPTS, SAMPLE_ROWS, SESSION, START_LINE, VORLEK, asked,
                     batch_output, child_env, closed_port, files_under, journal_of, pipe_opened_late, read_rows,
                     run_batches, write_ods, write_phones, write_xls)

REMOVED = "  result workbook: none: the one this run made held nothing but its header, and was removed"
FORMATS = ("The command reads the first sheet of .xlsx, .xls and .ods workbooks; save the list as one of these (in "
           "the spreadsheet program: Save as, Excel workbook) and start again")


def password_protected():
    """A workbook saved with a password, as an office program stores it: an encrypted package in a
    compound file, next to the stream that says how it is encrypted."""
    book = xlwt.Workbook()
    book.add_sheet("s").write(0, 0, "13800000001")
    buffer = io.BytesIO()
    book.save(buffer)
    data = bytearray(buffer.getvalue())
    old, new = ("Workbook\0".encode("utf-16-le"), "EncryptionInfo\0".encode("utf-16-le"))
    at = data.index(old)  # the stream's directory entry: 64 bytes of name, then its length
    data[at:at + 64] = new.ljust(64, b"\0")
    struct.pack_into("<H", data, at + 64, len(new))
    return bytes(data)


def damaged(folder):
    write_phones(folder / "whole.xlsx", ["13800000001"] * 50)
    data = (folder / "whole.xlsx").read_bytes()
    (folder / "whole.xlsx").unlink()
    return data[:len(data) // 2]


def library_error(path):
    # the library's own text, without the class, which the traceback names
    with pytest.raises(Exception) as caught:
        pandas.read_excel(path, header=None)
    return str(caught.value)


# The batches that need no terminal and no process of their own run one after another in one
# child, through the command's entry point, each in a folder of its own: starting an interpreter
# costs more than such a batch.
COMMAND = r"""
import vorlek_cli

def one(batch, notes):
    return vorlek_cli.run([])
"""
CASES = {}  # key: set-up(folder, stack) -> (the lines typed, the environment, the portal or None)


def case(key):
    def register(function):
        CASES[key] = function
        return function
    return register


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    base = tmp_path_factory.mktemp("mistakes")
    with contextlib.ExitStack() as stack:
        batches, portals = {}, {}
        for n, (key, set_up) in enumerate(CASES.items()):
            folder = base / str(n)
            folder.mkdir()
            typed, env, portals[key] = set_up(folder, stack)
            batches[key] = {"cwd": str(folder), "answers": "".join(f"{line}\n" for line in typed),
                            "env": {"LANG": "C.UTF-8", "LANGUAGE": "", **env}}
        reports, _ = run_batches(COMMAND, batches, timeout=300)
        done = {}
        for key, report in reports.items():
            portal = portals[key]
            done[key] = types.SimpleNamespace(
                status=int(report.outcome["returned"]) if "returned" in report.outcome else report.outcome,
                stdout=report.stdout, stderr=report.stderr, folder=Path(batches[key]["cwd"]),
                env=batches[key]["env"], log=list(portal.log) if portal else None, before=report.before,
                after=report.after)
    return done


def with_portal(stack, **env):
    # One number at a time: the cases read which number the portal was asked about, in order.
    portal = stack.enter_context(StandinPortal())
    return {"VORLEK_PORTAL": portal.address, "VORLEK_PARALLEL": "1", **env}, portal


# An input that may be a workbook by its first bytes, which the spreadsheet library then fails to
# read. id: (the name typed, the file's content (a function of the folder), what the line says the
# file is)
INPUTS = {
    "password-protected": ("phones.xls", lambda folder: password_protected(),
                           "it is a workbook protected by a password, which cannot be read without it: save a copy "
                           "without the password"),
    "damaged": ("phones.xlsx", damaged, "it is damaged or not a workbook of a kind the command reads ({error})"),
}
for _key, (_name, _content, _) in INPUTS.items():
    def _unreadable(folder, stack, name=_name, content=_content):
        (folder / name).write_bytes(content(folder))
        return [name, SESSION], {}, None
    CASES[f"unreadable/{_key}"] = _unreadable


def summary_of(stderr, first="vorlek: run summary"):
    lines = stderr.splitlines()
    at = lines.index(first)
    return lines[:at], lines[at:]


@pytest.mark.parametrize("key", list(INPUTS))
def test_an_unreadable_input_leaves_nothing_and_says_what_it_is(runs, key):
    name, _, what = INPUTS[key]
    run = runs[f"unreadable/{key}"]
    assert run.status == 1
    assert re.fullmatch(re.escape(PROMPTS) + START_LINE, run.stdout), run.stdout
    what = what.format(error=library_error(run.folder / name))
    # its one line, and no summary: no number was looked up
    assert run.stderr.splitlines() == [f"vorlek: {name} cannot be read as a spreadsheet: {what}. {FORMATS}"]
    assert files_under(run.folder) == [name]


def unix_socket(path, stack):
    with socket.socket(socket.AF_UNIX) as bound:
        bound.bind(str(path))  # the name stays when the socket is closed


ZH_FORMATS = "本命令读取 .xlsx、.xls 和 .ods 工作簿的第一个工作表；请将号码表另存为其中一种格式（在表格程序中：另存为 Excel 工作簿）后重新开始"
# What is surely no workbook, or no file to read at all, is refused as soon as its path is typed,
# from its first bytes or its kind: the cookie is never asked for, nothing is made, and a pipe or
# a device is not waited on. id: (the name typed, how it is made (its path, the fixture's stack),
# the line in English, in Chinese)
TYPED = {
    "csv": ("phones.csv", lambda path, stack: path.write_bytes(b"13800000001,a\n13800000002,b\n"),
            f"phones.csv cannot be read as a spreadsheet: it is a text file (comma-separated values, CSV, or plain "
            f"text), not a workbook. {FORMATS}",
            f"phones.csv 无法作为表格读取：它是文本文件（逗号分隔值或纯文本），不是工作簿。{ZH_FORMATS}"),
    "web page saved as .xls": (
        "phones.xls",
        lambda path, stack: path.write_bytes(b"<html><body><table><tr><td>13800000001</td></tr></table></body>"
                                             b"</html>\n"),
        f"phones.xls cannot be read as a spreadsheet: it is a web page (HTML), though its name may end in .xls. "
        f"{FORMATS}",
        f"phones.xls 无法作为表格读取：它是网页，尽管文件名可能以 .xls 结尾。{ZH_FORMATS}"),
    "empty file": ("phones.xlsx", lambda path, stack: path.write_bytes(b""),
                   f"phones.xlsx cannot be read as a spreadsheet: the file is empty. {FORMATS}",
                   f"phones.xlsx 无法作为表格读取：文件是空的。{ZH_FORMATS}"),
    "pipe": ("phones.xlsx", pipe_opened_late,
             "phones.xlsx is a pipe or a device, not a spreadsheet file: nothing was made; type the path of the file",
             "phones.xlsx 是管道或设备，不是表格文件：未创建任何文件；请输入文件的路径"),
    "link to /dev/zero": ("phones.xlsx", lambda path, stack: os.symlink("/dev/zero", path),
                          "phones.xlsx is a pipe or a device, not a spreadsheet file: nothing was made; type the path "
                          "of the file",
                          "phones.xlsx 是管道或设备，不是表格文件：未创建任何文件；请输入文件的路径"),
    "socket": ("phones.xlsx", unix_socket,
               "phones.xlsx is a pipe or a device, not a spreadsheet file: nothing was made; type the path of the "
               "file",
               "phones.xlsx 是管道或设备，不是表格文件：未创建任何文件；请输入文件的路径"),
    "folder": ("lists", lambda path, stack: path.mkdir(),
               "lists is a folder, not a spreadsheet: nothing was made; type the path of the file",
               "lists 是文件夹，不是表格：未创建任何文件；请输入文件的路径"),
}
# A file nobody may read, whoever runs the tests: the kernel's write-only switch, reached by a link.
UNREADABLE_BY_ALL = "/proc/sys/vm/drop_caches"
if os.path.isfile(UNREADABLE_BY_ALL):
    TYPED["no permission to read"] = (
        "phones.xlsx", lambda path, stack: os.symlink(UNREADABLE_BY_ALL, path),
        "phones.xlsx cannot be opened (Permission denied): nothing was made; check the file and start again",
        "无法打开 phones.xlsx（Permission denied）：未创建任何文件；请检查该文件后重新开始")
TYPED_LANGUAGES = {"English": "C.UTF-8", "Chinese": "zh_CN.UTF-8"}
for _key, (_name, _make, _, _) in TYPED.items():
    for _language, _lang in TYPED_LANGUAGES.items():
        def _typed(folder, stack, name=_name, make=_make, lang=_lang):
            make(folder / name, stack)
            env, portal = with_portal(stack, LANG=lang)
            return [name, SESSION], env, portal
        CASES[f"typed/{_key}/{_language}"] = _typed


@pytest.mark.parametrize("language", list(TYPED_LANGUAGES))
@pytest.mark.parametrize("key", list(TYPED))
def test_what_is_no_workbook_is_refused_as_it_is_typed(runs, key, language):
    name, _, english, chinese = TYPED[key]
    run = runs[f"typed/{key}/{language}"]
    assert (run.status, run.stdout) == (1, PATH_PROMPT)  # the cookie prompt never shown
    assert run.stderr.splitlines()[0] == "vorlek: " + (chinese if language == "Chinese" else english)
    assert (run.after - run.before).total_seconds() < 1
    assert os.listdir(run.folder) == [name] and run.log == []


# Workbooks of every format the batch reads run to their rows.
WORKBOOKS = {"xlsx": write_phones, "xls": write_xls, "ods": write_ods}
for _suffix, _write in WORKBOOKS.items():
    def _workbook(folder, stack, suffix=_suffix, write=_write):
        write(folder / f"phones.{suffix}", ["13800000001", "13800000002"])
        env, portal = with_portal(stack)
        return [f"phones.{suffix}", SESSION], env, portal
    CASES[f"workbook/{_suffix}"] = _workbook


@pytest.mark.parametrize("suffix", list(WORKBOOKS))
def test_a_workbook_of_each_format_is_read(runs, suffix):
    run = runs[f"workbook/{suffix}"]
    assert run.status == 0, run.stderr
    assert re.fullmatch(batch_output(), run.stdout), run.stdout
    (result,) = [name for name in os.listdir(run.folder) if name != f"phones.{suffix}"]
    assert read_rows(run.folder / result) == [HEADER, SAMPLE_ROWS["13800000001"], SAMPLE_ROWS["13800000002"]]

# id: (what is typed at the console, the prompt named, whether the result was made)
ENDS_OF_INPUT = {
    "at the path": ([], "the input spreadsheet's path", False),
    "at the cookie": (["phones.xlsx"], "the session cookie", False),
    # the first number met the dialogue: none was committed, so the result, its header alone, goes
    # again with its journal
    "at the login dialogue": (["phones.xlsx", "NOT-A-SESSION"], "a new session cookie, after the login expired", True),
}
for _key, (_typed, _, _) in ENDS_OF_INPUT.items():
    def _ended(folder, stack, typed=_typed):
        write_phones(folder / "phones.xlsx", ["13800000001", "13800000002"])
        env, portal = with_portal(stack)
        return typed, env, portal
    CASES[f"ended/{_key}"] = _ended


@pytest.mark.parametrize("key", list(ENDS_OF_INPUT))
def test_the_end_of_input_at_a_prompt_ends_the_run_in_one_line(runs, key):
    typed, prompt, made = ENDS_OF_INPUT[key]
    run = runs[f"ended/{key}"]
    assert run.status == 1
    line = f"vorlek: standard input ended at the prompt for {prompt}: nothing more can be asked, the run ends"
    assert files_under(run.folder) == ["phones.xlsx"]
    if not made:
        # before the first number: the one line, and no summary
        assert (run.stdout, run.stderr.splitlines()) == (PROMPTS if typed else PATH_PROMPT, [line])
        return
    report, summary = summary_of(run.stderr)
    assert report[-1] == line
    assert re.fullmatch(batch_output(1, finished=False), run.stdout), run.stdout
    assert summary[-1] == REMOVED
    assert "  cut short, the run ended while it was looked up: 1" in summary


@case("missing input")
def missing_input(folder, stack):
    (folder / "lists").mkdir()
    return ["lists/phones.xlsx", SESSION], {}, None


def test_a_missing_input_is_refused_before_the_cookie_is_asked(runs):
    run = runs["missing input"]
    assert (run.status, run.stdout) == (1, PATH_PROMPT)
    assert run.stderr.splitlines() == [f"vorlek: there is no file lists/phones.xlsx (a name typed from {run.folder} is "
                                       "looked for there): nothing was made; check the name and start again"]
    assert files_under(run.folder) == []


# ---- the list's quirks, in both languages --------------------------------------------------------

QUIRKS = {  # language: (LANG, the two lines before the batch, the summary's first line)
    "English": ("C.UTF-8", ["vorlek: the first number, '手机号', holds no digit: a header row left in? It is looked up "
                            "like the others",
                            "vorlek: 2 numbers occur more than once (13800000001 3 times, 13800000002 2 times): each "
                            "is looked up every time it occurs"],
                "vorlek: run summary"),
    "Chinese": ("zh_CN.UTF-8", ["vorlek: 第一个号码 '手机号' 不含数字：是否留下了标题行？它仍像其他号码一样被查询",
                                "vorlek: 有 2 个号码出现不止一次（13800000001 出现 3 次, 13800000002 出现 2 次）：每出现一次就查询一次"],
                "vorlek: 运行汇总"),
}
QUIRKY = ["手机号", "13800000001", "13800000002", "13800000001", "13800000002", "13800000001", "13800000003"]
for _key, (_lang, _, _) in QUIRKS.items():
    def _quirky(folder, stack, lang=_lang):
        write_phones(folder / "phones.xlsx", QUIRKY)
        env, portal = with_portal(stack, LANG=lang)
        return ["phones.xlsx", SESSION], env, portal
    CASES[f"quirks/{_key}"] = _quirky


@pytest.mark.parametrize("key", list(QUIRKS))
def test_a_header_row_and_repeated_numbers_are_told_and_looked_up(runs, key):
    _, lines, summary = QUIRKS[key]
    run = runs[f"quirks/{key}"]
    assert run.status == 0, run.stderr
    assert re.fullmatch(batch_output(), run.stdout), run.stdout
    stderr = run.stderr.splitlines()
    assert stderr[:2] == lines and stderr[2] == summary
    assert [phone for endpoint, phone, _ in asked(run.log) if endpoint == "phone"] == QUIRKY


# ---- the command's language ----------------------------------------------------------------------

def catalog_texts():
    import vorlek_cli
    return [text for table in (vorlek_cli.OUTCOMES, vorlek_cli.QUERIES, vorlek_cli.LINES, vorlek_cli.CAUSES,
                               vorlek_cli.SETTINGS, vorlek_cli.REFUSALS, vorlek_cli.TEXTS, vorlek_cli.HELP)
            for text in table.values()] + list(vorlek_cli.MODULE_LINES) + list(vorlek_cli.ARGPARSE)


def test_every_line_of_the_command_has_its_chinese_words():
    import vorlek_cli
    chinese = gettext.translation("vorlek", vorlek_cli.LOCALES, languages=["zh_CN"])
    fields = re.compile(r"\{[^}]*\}")
    for text in catalog_texts():
        words = chinese.gettext(text)
        assert words != text, text
        assert sorted(fields.findall(words)) == sorted(fields.findall(text)), text
    assert set(chinese._catalog) - {""} == set(catalog_texts())  # nothing left over from old texts


def catalog_ids():
    """Each message's id in the catalog, by its English words."""
    ids, pending = {}, None
    with open(os.path.join(os.path.dirname(__file__), "..", "po", "zh.po"), encoding="utf-8") as source:
        for line in source:
            if line.startswith("#. id: "):
                assert pending is None, line
                pending = line[len("#. id: "):].strip()
            elif line.startswith("msgid "):
                text = ast.literal_eval(line[len("msgid "):])
                if text:
                    ids[text] = pending
                pending = None
    return ids


def test_every_message_has_an_id_of_its_own():
    ids = catalog_ids()
    assert all(re.fullmatch(r"[a-z]+(-[a-z0-9]+)+", ids[text] or "") for text in catalog_texts()), ids
    assert len(set(ids.values())) == len(ids)


# id: the environment (LANG and LANGUAGE pinned), whether the lines are Chinese
LANGUAGES = {
    "LANG=zh_CN.UTF-8": ({"LANG": "zh_CN.UTF-8"}, True),
    "LANG=C.UTF-8": ({"LANG": "C.UTF-8"}, False),
    "LANGUAGE=zh_CN, LANG=C.UTF-8": ({"LANG": "C.UTF-8", "LANGUAGE": "zh_CN"}, True),
    "LANGUAGE=en, LANG=zh_CN.UTF-8": ({"LANG": "zh_CN.UTF-8", "LANGUAGE": "en"}, False),
}
for _key, (_env, _) in LANGUAGES.items():
    CASES[f"language/{_key}"] = lambda folder, stack, env=_env: (["phones.xlsx"], env, None)


@pytest.mark.parametrize("key", list(LANGUAGES))
def test_the_command_speaks_the_language_the_environment_asks_for(runs, key):
    chinese = LANGUAGES[key][1]
    run = runs[f"language/{key}"]
    assert (run.status, run.stdout) == (1, PATH_PROMPT)  # the system's own prompt as it is
    assert run.stderr.splitlines() == (
        [f"vorlek: 没有文件 phones.xlsx（相对路径从 {run.folder} 查找）：未创建任何文件；请检查文件名后重新开始"]
        if chinese else
        [f"vorlek: there is no file phones.xlsx (a name typed from {run.folder} is looked for there): nothing was "
         "made; check the name and start again"])


# A portal that never answers the batch, for causes no cookie mends: tried three times, each
# exchange's cause told, then one line that names the setting. id: (LANG, how it fails, the pauses
# between the tries (None: as they come out of the box), the cause, the closing line)
UNANSWERED = {
    "refused, English": ("C.UTF-8", "closed", None, "connection refused by {address}",
                         "vorlek: the portal at VORLEK_PORTAL={address} has not answered in 3 tries (connection "
                         "refused by {address}): the session cookie is not the problem, and a new one cannot mend it; "
                         "check VORLEK_PORTAL and the network (a VPN, say), then start again"),
    "a wrong host's 404, Chinese": ("zh_CN.UTF-8", "404", "0.05,0.1", "应答不是 JSON：HTTP 404, text/html",
                                    "vorlek: VORLEK_PORTAL={address} 所指的门户尝试 3 次都没有应答（应答不是 JSON：HTTP 404, "
                                    "text/html）：问题不在会话 cookie，换新的也无济于事；请检查 VORLEK_PORTAL 和网络（例如 VPN）后重新开始"),
}
for _key, (_lang, _how, _pauses, _, _) in UNANSWERED.items():
    def _unanswered(folder, stack, lang=_lang, how=_how, pauses=_pauses):
        write_phones(folder / "phones.xlsx", ["13800000001", "13800000002"])
        env = {"LANG": lang, **({} if pauses is None else {"VORLEK_OUTAGE_PAUSES": pauses})}
        if how == "closed":
            return ["phones.xlsx", SESSION, "NEW"], {"VORLEK_PORTAL": closed_port(stack), **env}, None
        env, portal = with_portal(stack, **env)
        portal.error_pages["phone"] = 404
        return ["phones.xlsx", SESSION, "NEW"], env, portal
    CASES[f"unanswered/{_key}"] = _unanswered


@pytest.mark.parametrize("key", list(UNANSWERED))
def test_a_portal_that_never_answers_is_named_and_no_cookie_is_asked_for(runs, key):
    lang, _, pauses, cause, closing = UNANSWERED[key]
    run = runs[f"unanswered/{key}"]
    address = run.env["VORLEK_PORTAL"]
    assert run.status == 1
    # the first cookie, and no dialogue after it
    assert re.fullmatch(re.escape(PROMPTS) + START_LINE, run.stdout), run.stdout
    query, separator = ("用户查询", "：") if lang.startswith("zh") else ("query_phone", ": ")
    report, summary = summary_of(run.stderr, "vorlek: 运行汇总" if lang.startswith("zh") else "vorlek: run summary")
    assert report == [f"vorlek: {query} 13800000001{separator}{cause.format(address=address)}"] * 3 + [
        closing.format(address=address)]
    assert files_under(run.folder) == ["phones.xlsx"]  # nothing left of the run
    if pauses is None:
        # the pauses as they come out of the box: 2 s, then 4, well within the 20 s an agent waits
        assert 6 <= (run.after - run.before).total_seconds() < 20


# The module's own lines at the cookie prompt. id: (the cookie lines typed, the line for each LANG)
COOKIE_LINES = {
    "refused": ([f"JSESSIONID={SESSION}; Path=/", SESSION], {
        "C.UTF-8": "vorlek: a session cookie cannot hold the character ';'; type the value of JSESSIONID alone",
        "zh_CN.UTF-8": "vorlek: 会话 cookie 不能含有字符“;”；请只输入 JSESSIONID 的值"}),
    "its name left out": ([f"JSESSIONID={SESSION}"], {
        "C.UTF-8": "vorlek: the session cookie was typed with its name: the value after JSESSIONID= is taken",
        "zh_CN.UTF-8": "vorlek: 会话 cookie 连同名称一起输入：已取 JSESSIONID= 之后的值"}),
}
for _key, (_typed, _lines) in COOKIE_LINES.items():
    for _lang in _lines:
        def _cookie(folder, stack, lang=_lang, typed=_typed):
            write_phones(folder / "phones.xlsx", [])
            return ["phones.xlsx", *typed], {"LANG": lang}, None
        CASES[f"cookie/{_key}/{_lang}"] = _cookie


@pytest.mark.parametrize("lang", ["C.UTF-8", "zh_CN.UTF-8"])
@pytest.mark.parametrize("key", list(COOKIE_LINES))
def test_the_modules_own_lines_in_the_agents_language(runs, key, lang):
    run = runs[f"cookie/{key}/{lang}"]
    assert run.status == 0, run.stderr
    assert run.stderr.splitlines()[0] == COOKIE_LINES[key][1][lang]


# ---- a terminal ----------------------------------------------------------------------------------

def spawn(folder, shell_tail=""):
    command = f'exec "{VORLEK}"{shell_tail}'
    return pexpect.spawn("/bin/sh", ["-c", command], cwd=str(folder), encoding="utf-8", timeout=60,
                         env=child_env(TERM="xterm"))


def test_on_a_terminal_both_prompts_go_to_standard_output(tmp_path):
    write_phones(tmp_path / "phones.xlsx", ["13800000001"])
    with StandinPortal() as portal:
        child = pexpect.spawn("/bin/sh", ["-c", f'exec "{VORLEK}" 2>err.txt'], cwd=str(tmp_path), encoding="utf-8",
                              timeout=60, env=child_env(TERM="xterm", VORLEK_PORTAL=portal.address))
        try:
            child.expect_exact(PATH_PROMPT)
            child.sendline("phones.xlsx")
            child.expect_exact(COOKIE_PROMPT)
            child.sendline(SESSION)
            child.expect_exact("Finish-----------------------")
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
    assert child.exitstatus == 0
    errors = (tmp_path / "err.txt").read_text(encoding="utf-8")
    assert PATH_PROMPT not in errors and COOKIE_PROMPT not in errors and "vorlek: run summary" in errors


@pytest.mark.parametrize("typed, prompt", [([], "the input spreadsheet's path"),
                                           (["phones.xlsx"], "the session cookie")], ids=["path", "cookie"])
def test_ctrl_d_at_a_prompt_on_a_terminal(tmp_path, typed, prompt):
    write_phones(tmp_path / "phones.xlsx", ["13800000001"])
    child = spawn(tmp_path)
    try:
        for line in typed:
            child.expect_exact(PATH_PROMPT)
            child.sendline(line)
        child.expect_exact(COOKIE_PROMPT if typed else PATH_PROMPT)
        child.sendeof()
        # on a line of its own, below the prompt; nothing after it
        child.expect(pexpect.EOF)
        assert child.before == (f"\r\nvorlek: standard input ended at the prompt for {prompt}: nothing more can be "
                                "asked, the run ends\r\n")
    finally:
        child.close(force=True)
    assert child.exitstatus == 1
    assert files_under(tmp_path) == ["phones.xlsx"]


# ---- endings -------------------------------------------------------------------------------------

def test_a_finished_batch_whose_output_closed_early_ends_as_finished(tmp_path):
    write_phones(tmp_path / "phones.xlsx", ["13800000001", "13800000002"])
    with StandinPortal() as portal:
        portal.hold()  # the batch waits at its first request until the reader is gone
        child = subprocess.Popen([str(VORLEK)], cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=child_env(VORLEK_PORTAL=portal.address))
        try:
            child.stdin.write(f"phones.xlsx\n{SESSION}\n".encode())
            child.stdin.close()
            first = child.stdout.readline()  # `| head -1`
            child.stdout.close()
            portal.release()
            errors = child.stderr.read().decode("utf-8")
            status = child.wait(timeout=60)
        finally:
            portal.release()
            if child.poll() is None:
                child.kill()
                child.wait()
    assert re.fullmatch(re.escape(PROMPTS) + START_LINE, first.decode("utf-8"))
    assert status == 0, errors
    assert errors.startswith("vorlek: run summary\n") and "Broken pipe" not in errors and "Exception" not in errors
    (res_path,) = [name for name in files_under(tmp_path) if name != "phones.xlsx"]
    assert read_rows(tmp_path / res_path)[1:] == [SAMPLE_ROWS["13800000001"], SAMPLE_ROWS["13800000002"]]


# A save that a stop cuts while its zip file has a member open for writing, as openpyxl's own save
# can be cut (once in a few dozen stops): the zip file's finalizer complains of it when it is
# collected.
STOPPED_IN_A_SAVE = r"""
import os, signal, sys, time, types, zipfile
import openpyxl, vorlek, vorlek_cli

class Workbook(openpyxl.Workbook):
    def save(self, path):
        if not any(row[0].value == "13800000001" for row in self.active.iter_rows()):
            return super().save(path)
        archive = zipfile.ZipFile(path + ".part", "w")
        member = archive.open("xl/worksheets/sheet1.xml", "w")
        member.write(b"<worksheet/>")
        member.close = lambda: None  # its own close cut short by the stop, as it can be
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(30)

vorlek.openpyxl = types.SimpleNamespace(Workbook=Workbook, load_workbook=lambda path: Workbook())
sys.exit(vorlek_cli.run([]))
"""


def test_no_report_of_an_ignored_exception_follows_a_stop_in_a_save(tmp_path):
    write_phones(tmp_path / "phones.xlsx", ["13800000001"])
    with StandinPortal() as portal:
        result = subprocess.run([sys.executable, "-c", STOPPED_IN_A_SAVE], cwd=tmp_path, capture_output=True,
                                text=True, encoding="utf-8", input=f"phones.xlsx\n{SESSION}\n", timeout=60,
                                env=child_env(VORLEK_PORTAL=portal.address))
    assert result.returncode == 143, result.stderr
    assert "vorlek: stopped by SIGTERM" in result.stderr
    assert "Exception ignored" not in result.stderr and "Traceback" not in result.stderr, result.stderr


def test_a_stop_inside_the_tally_counts_its_record_once():
    import vorlek_cli
    stop = vorlek_cli.Stop()
    tally = vorlek_cli.Tally(stop)

    class Landing(collections.Counter):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            signal.raise_signal(signal.SIGINT)  # Ctrl-C lands just after the count

    tally.outcomes = Landing()
    record = logging.makeLogRecord({"vorlek_event": "number done", "vorlek_serial": 7,
                                    "vorlek_phone": "13800000001", "vorlek_outcome": "no case"})
    previous = signal.signal(signal.SIGINT, stop.handle)
    try:
        with pytest.raises(KeyboardInterrupt):
            tally.handle(record)
        stop.taken = True  # as the module makes the record again, a second stop is dropped
        tally.handle(record)  # made again, with its serial
    finally:
        signal.signal(signal.SIGINT, previous)
    assert tally.outcomes == {"no case": 1}

