"""The documents hold to the program: the guides for agents list every message of the catalog by
its id with the words the catalog gives it, show the result's columns as a batch writes them, and
their first try runs as written, typed into a shell the way an agent types it (a batch against the
stand-in portal, a stop, a resume); the README lists every setting the module and the command
read."""
import ast
import contextlib
import importlib.util
import io
import itertools
import os
import re
import socket

import pexpect
import pytest

from support import COOKIE_PROMPT, HEADER, PATH_PROMPT, ROOT, SAMPLE_ROWS, VORLEK, child_env, read_rows, wait_for

GUIDES = {"en": ROOT / "docs" / "guide.en.md", "zh": ROOT / "docs" / "guide.zh.md"}
CATALOG = ROOT / "po" / "zh.po"
README = ROOT / "README.md"
# A message's row in a guide's tables: its id, then its words.
MESSAGE_ROW = re.compile(r"\| `([a-z]+(?:-[a-z0-9]+)+)` \| ([^|]*?) \|")


def catalog():
    """Each message's (English words, Chinese words), by its id."""
    messages, pending, english = {}, None, None
    for line in CATALOG.read_text(encoding="utf-8").splitlines():
        if line.startswith("#. id: "):
            pending = line[len("#. id: "):].strip()
        elif line.startswith("msgid "):
            english = ast.literal_eval(line[len("msgid "):])
        elif line.startswith("msgstr ") and pending is not None:
            assert pending not in messages, pending
            messages[pending] = (english, ast.literal_eval(line[len("msgstr "):]))
            pending = None
    return messages


def listed(guide):
    """(id, words) of every message a guide lists, in its order."""
    return [match.groups() for line in guide.read_text(encoding="utf-8").splitlines()
            if (match := MESSAGE_ROW.match(line))]


@pytest.mark.parametrize("language", list(GUIDES))
def test_the_guide_lists_every_message_by_its_id_with_the_catalogs_words(language):
    messages = catalog()
    rows = listed(GUIDES[language])
    ids = [message_id for message_id, _ in rows]
    assert sorted(set(messages) - set(ids)) == [], "messages the guide does not list"
    assert sorted(set(ids) - set(messages)) == [], "ids the catalog does not have"
    assert len(ids) == len(set(ids)), "a message listed twice"
    words = 0 if language == "en" else 1
    wrong = {message_id: (shown, messages[message_id][words]) for message_id, shown in rows
             if shown != messages[message_id][words]}
    assert wrong == {}


@pytest.mark.parametrize("language", list(GUIDES))
def test_the_guides_columns_are_those_a_batch_writes_with_a_real_row_as_example(language):
    # The example column is the stand-in portal's row for 13800000001, as the batch writes it.
    columns = [line.split(" | ") for line in GUIDES[language].read_text(encoding="utf-8").splitlines()
               if re.match(r"\| [A-L] \| ", line)]
    assert [cells[0] for cells in columns] == [f"| {letter}" for letter in "ABCDEFGHIJKL"]
    assert [cells[1] for cells in columns] == HEADER
    assert [cells[-1].rstrip(" |") for cells in columns] == [str(value) for value in SAMPLE_ROWS["13800000001"]]


def settings_read():
    """Every VORLEK_* name the module's sources and the command's quote as a name of its own."""
    sources = [*ROOT.joinpath("src").rglob("*.[ch]pp"), *ROOT.joinpath("launcher").rglob("*.py")]
    return {name for path in sources
            for name in re.findall(r"""["'](VORLEK_[A-Z_]+)["']""", path.read_text(encoding="utf-8"))}


def test_the_readme_lists_every_setting_the_module_and_the_command_read():
    text = README.read_text(encoding="utf-8")
    table = text.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    listed_settings = re.findall(r"^\| `(VORLEK_[A-Z_]+)` \|", table, re.MULTILINE)
    read = settings_read()
    assert {"VORLEK_PORTAL", "VORLEK_PARALLEL", "VORLEK_UNUSABLE"} <= read  # the search still finds them
    assert sorted(read - set(listed_settings)) == [], "settings the README does not list"
    assert sorted(set(listed_settings) - read) == [], "settings the README lists that nothing reads"
    assert len(listed_settings) == len(set(listed_settings))


def test_the_rooms_of_the_design_are_those_under_src_in_their_order_and_none_includes_one_above_it():
    where = importlib.util.spec_from_file_location("rooms", ROOT / "tools" / "rooms.py")
    rooms = importlib.util.module_from_spec(where)
    where.loader.exec_module(rooms)
    design = (ROOT / "docs" / "design.md").read_text(encoding="utf-8")
    table = design.split("<!-- rooms -->", 1)[1].split("<!-- /rooms -->", 1)[0]
    assert tuple(re.findall(r"^\| `([a-z_]+)/` \|", table, re.MULTILINE)) == rooms.ORDER
    assert rooms.arrows_back_up(rooms.rooms()) == []


# ---- the guide's first try, typed ----------------------------------------------------------------

RUN_MARK = re.compile(r"^<!-- run: (terminal \d) -->$")
SHELL_PROMPT = "guide-shell$ "
# The guide's stand-in takes a second over each answer, time for a person to press Ctrl-C while
# the bar runs; the test presses it once the first row is saved and needs far less. Its port is
# one no other program has.
FASTER = ("--latency 1", "--latency 0.2")
GUIDE_PORT = "9004"
# What stands in the guide's resume command for the agent's home folder and the batch's moment.
GUIDE_HOME = "/home/agent"
GUIDE_STAMP = "20261216 09-30-01"
SAFETY = 60  # seconds: only ever reached when something hangs


def steps(guide):
    """What a guide's runnable blocks have an agent do, in order: (terminal, what, text), where
    what is "command" (a line typed at the shell), "answer" (typed at the prompt in text) or
    "ctrl-c". The other lines of a block are what the terminal shows."""
    lines = guide.read_text(encoding="utf-8").splitlines()
    out = []
    for number, line in enumerate(lines):
        match = RUN_MARK.match(line)
        if not match:
            continue
        terminal = match.group(1)
        assert lines[number + 1] == "```console", lines[number + 1]
        for shown in itertools.takewhile(lambda text: text != "```", lines[number + 2:]):
            if shown.startswith("$ "):
                out.append((terminal, "command", shown[2:]))
            elif shown == "^C":
                out.append((terminal, "ctrl-c", None))
            else:
                out += [(terminal, "answer", (prompt, shown[len(prompt):]))
                        for prompt in (PATH_PROMPT, COOKIE_PROMPT) if shown.startswith(prompt)]
    return out


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return str(probe.getsockname()[1])


def results(home):
    """The result workbooks under the agent's home folder."""
    return [path for path in home.rglob("*.xlsx") if path.name != "sample-phones.xlsx"]


def saved_rows(home):
    # A result is replaced whole by each save: whatever moment it is read at, it reads.
    found = results(home)
    return len(read_rows(found[0])) - 1 if len(found) == 1 else 0


def status_of(shell):
    shell.sendline('echo "status=$?"')
    shell.expect(r"status=(\d+)")
    status = int(shell.match.group(1))
    shell.expect_exact(SHELL_PROMPT)
    return status


def resumed_command(guide_line, shown, home):
    """The resume command the stop line showed, once it is the guide's but for the home folder
    and the moment."""
    found = re.findall(r"vorlek --resume '[^']*'", shown)
    assert found, shown[-3000:]
    pattern = re.escape(guide_line).replace(re.escape(GUIDE_HOME), re.escape(str(home)))
    pattern = pattern.replace(re.escape(GUIDE_STAMP), r"\d{8}\ \d{2}-\d{2}-\d{2}")
    assert re.fullmatch(pattern, found[0]), (guide_line, found[0])
    return found[0]


def test_the_guides_first_try_runs_as_typed(tmp_path):
    done = steps(GUIDES["zh"])
    # Both guides have the agent type the same; the Chinese one is run, as its reader would.
    assert done == steps(GUIDES["en"])
    assert [what for _, what, _ in done].count("ctrl-c") == 2 and any(
        text.startswith("vorlek --resume ") for _, what, text in done if what == "command"), done
    home = tmp_path / "home"
    home.mkdir()
    port = free_port()
    env = child_env(HOME=home, PATH=f"{VORLEK.parent}{os.pathsep}{os.environ['PATH']}", LANG="zh_CN.UTF-8",
                    TERM="xterm", COLUMNS=120, LINES=40, PS1=SHELL_PROMPT)
    substituted = set()

    def typed(command):
        for old, new in (FASTER, (GUIDE_PORT, port)):
            if old in command:
                substituted.add(old)
                command = command.replace(old, new)
        return command

    shells = {}
    with contextlib.ExitStack() as stack:
        def shell(name):
            if name not in shells:
                child = pexpect.spawn("bash", ["--norc", "--noprofile"], cwd=str(ROOT), env=env, encoding="utf-8",
                                      timeout=SAFETY, dimensions=(40, 120))
                stack.callback(lambda: child.isalive() and child.close(force=True))
                child.shown = io.StringIO()
                child.logfile_read = child.shown
                child.expect_exact(SHELL_PROMPT)
                shells[name] = child
            return shells[name]

        statuses = []  # of each batch, as the shell has it
        running = None  # the terminal whose batch has not come back to the shell yet

        def back_at_the_shell():
            nonlocal running
            shells[running].expect_exact(SHELL_PROMPT)
            statuses.append(status_of(shells[running]))
            running = None

        for terminal, what, text in done:
            if running is not None and (terminal != running or what == "command"):
                back_at_the_shell()
            child = shell(terminal)
            if what == "command":
                command = typed(text)
                if command.startswith("vorlek --resume "):
                    command = resumed_command(command, child.shown.getvalue(), home)
                child.sendline(command)
                if command.startswith("vorlek-standin-portal "):
                    child.expect_exact(f"listening on 127.0.0.1:{port}")
                elif command.startswith("vorlek"):
                    running = terminal
                else:
                    child.expect_exact(SHELL_PROMPT)
                    assert status_of(child) == 0, child.shown.getvalue()[-2000:]
            elif what == "answer":
                prompt, answer = text
                child.expect_exact(prompt)
                child.sendline(answer)
            elif terminal == running:  # Ctrl-C to the batch, once it saved a row
                wait_for(lambda: saved_rows(home) >= 1, "the first row saved", SAFETY, every=0.02)
                child.sendintr()
                back_at_the_shell()
            else:  # Ctrl-C to the stand-in portal
                child.sendintr()
                child.expect_exact(SHELL_PROMPT)
        if running is not None:
            back_at_the_shell()
    assert substituted == {FASTER[0], GUIDE_PORT}

    shown = shells["terminal 1"].shown.getvalue()
    assert statuses == [130, 0], shown[-3000:]  # stopped by Ctrl-C, then resumed to the end
    (result,) = results(home)
    assert read_rows(result) == [HEADER] + [SAMPLE_ROWS[phone] for phone in
                                            ("13800000001", "13800000002", "13800000003", "13800000009")]
    # What the guide says the folder holds: the list and the finished result, no journal left.
    assert sorted(path.name for path in result.parent.iterdir()) == sorted(["sample-phones.xlsx", result.name])
