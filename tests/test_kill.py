"""The `vorlek` command cut short: killed outright, stopped by a signal, or racing another batch
for its result name. Whatever happens, the result path holds a whole workbook with the rows the
run had reported saved, and no batch writes into another's file."""
import concurrent.futures
import contextlib
import io
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pexpect
import pytest

from standin_portal import StandinPortal, synthetic
from support import (COOKIE_PROMPT, EXCLUSIVE_RENAME_REFUSABLE, HEADER, PATH_PROMPT, REFUSE_EXCLUSIVE_RENAME, ROOT,
                     SESSION, STAMP, TEMPORARY, VORLEK, child_env, end, journal_of, read_rows, run_python, stop_line,
                     wait_for, write_phones)

INPUT_NAME = "phones.xlsx"
ROWS_SHOWN = re.compile(r"rows written: (\d+)\]")  # the closing bracket: the number is whole
RESULT_NAME = re.compile(rf"phones{STAMP}\.xlsx")
SAFETY = 60  # seconds: only ever reached when the child has stopped doing its work

# Every number qualifies, so the result rows are exactly the input numbers, in order.
ALL_QUALIFY = synthetic(300, qualifying_ratio=1.0, seed=20240611)
ALL_PHONES = list(ALL_QUALIFY["subscribers"])

KILL_ROUNDS = 22
KILL_SEED = 7319
MOST_ROWS_BEFORE_KILL = 30  # a round stays short: the child's start costs more than its rows


@pytest.fixture(scope="module")
def portal():
    with StandinPortal(ALL_QUALIFY) as running:
        yield running


@pytest.fixture(scope="module")
def input_bytes(tmp_path_factory):
    path = write_phones(tmp_path_factory.mktemp("input") / INPUT_NAME, ALL_PHONES)
    return path.read_bytes()


def fresh_folder(tmp_path, name, input_bytes):
    folder = tmp_path / name
    folder.mkdir()
    (folder / INPUT_NAME).write_bytes(input_bytes)
    return folder


def temporaries(folder):
    return [name for name in os.listdir(folder) if name.endswith(".tmp")]


def signature(path):
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


def next_save_begins(folder):
    """Waits until the next save has begun: its temporary file is there, or, should a save
    write the result in place, the result file has changed."""
    (result,) = [folder / name for name in os.listdir(folder) if RESULT_NAME.fullmatch(name)]
    before = signature(result)
    wait_for(lambda: temporaries(folder) or signature(result) != before, "a save to begin", SAFETY, every=0.0005)


@contextlib.contextmanager
def batch_on_a_terminal(folder, portal):
    """The `vorlek` command in a pseudo-terminal, past both prompts, with everything it shows
    kept in `child.shown`."""
    child = pexpect.spawn(str(VORLEK), cwd=str(folder), encoding="utf-8", timeout=SAFETY, dimensions=(40, 120),
                          env=child_env(VORLEK_PORTAL=portal.address, TERM="xterm", COLUMNS=120, LINES=40))
    child.shown = io.StringIO()
    child.logfile_read = child.shown
    try:
        child.expect_exact(PATH_PROMPT)
        child.sendline(str(folder / INPUT_NAME))
        child.expect_exact(COOKIE_PROMPT)
        child.sendline(SESSION)
        yield child
    finally:
        if child.isalive():
            child.close(force=True)


def wait_until_shown(child, rows):
    while True:
        child.expect(ROWS_SHOWN)
        if int(child.match.group(1)) >= rows:
            return


def to_the_end(child):
    """Reads what the child still shows; (exit status, signal, everything shown)."""
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus, child.signalstatus, child.shown.getvalue()


def last_rows_shown(shown):
    """The last row count the bar showed; it must have shown every count up to that one, in turn."""
    counts = [int(n) for n in ROWS_SHOWN.findall(shown)]
    assert counts, "the progress bar never showed a row count"
    assert counts == sorted(counts) and set(counts) == set(range(counts[-1] + 1)), counts
    return counts[-1]


def check_the_result(folder, shown, *, temporaries_allowed):
    """The folder holds the input, one result workbook and at most the temporaries allowed; the
    workbook is whole and holds the header, then the first input numbers: every row the bar had
    shown as written, and at most the one whose save completed just before the cut."""
    names = os.listdir(folder)
    assert not [name for name in names if ".bak" in name], names
    results = [name for name in names if RESULT_NAME.fullmatch(name)]
    assert len(results) == 1, names
    (result,) = results
    left = temporaries(folder)
    assert len(left) <= temporaries_allowed, names
    for name in left:
        assert re.fullmatch(TEMPORARY.format(name=re.escape(result)), name), name
    # the batch, cut short, keeps its journal to be resumed from
    assert sorted(names) == sorted([INPUT_NAME, result, journal_of(result), *left])

    try:
        rows = read_rows(folder / result)
    except Exception as error:  # what a cut-off or half-written file gives varies with where it ends
        raise AssertionError(f"{result} is no whole workbook: {error!r}") from error
    assert rows[0] == HEADER
    assert all(len(row) == len(HEADER) for row in rows)
    saved = [row[0] for row in rows[1:]]
    assert saved == ALL_PHONES[:len(saved)]
    reported = last_rows_shown(shown)
    assert reported <= len(saved) <= reported + 1, (reported, len(saved))
    return folder / result, left


def kill_plans():
    """Per round: the rows the bar shows before the kill is armed, whether it waits for the next
    save to begin (most rounds: saves are what a cut must never spoil), and the delay after."""
    rng = random.Random(KILL_SEED)
    plans = []
    for _ in range(KILL_ROUNDS):
        rows = rng.randint(0, MOST_ROWS_BEFORE_KILL)
        in_a_save = rng.random() < 0.8
        delay = rng.uniform(0, 0.004) if in_a_save else rng.uniform(0, 0.015)
        plans.append((rows, in_a_save, delay))
    return plans


def kill_round(number, plan, tmp_path, portal, input_bytes):
    """One batch killed as `plan` says; True when the kill cut a save."""
    rows, in_a_save, delay = plan
    folder = fresh_folder(tmp_path, f"round{number}", input_bytes)
    with batch_on_a_terminal(folder, portal) as child:
        wait_until_shown(child, rows)
        if in_a_save:
            next_save_begins(folder)
            # A save of the native writer lasts about a millisecond, most of it the flush to disk:
            # the child is held where the look found it, in the save, until the kill.
            child.kill(signal.SIGSTOP)
        time.sleep(delay)
        child.kill(signal.SIGKILL)
        status, killed_by, shown = to_the_end(child)
    try:
        assert (status, killed_by) == (None, signal.SIGKILL), "the child ended before the kill"
        _, left = check_the_result(folder, shown, temporaries_allowed=1)
    except AssertionError as failure:
        raise AssertionError(f"round {number} of seed {KILL_SEED}: {plan}") from failure
    return bool(left)


def test_sigkill_at_random_moments_leaves_the_saved_rows_whole(tmp_path, portal, input_bytes):
    plans = kill_plans()
    # Two rounds at a time: the children's start, not their rows, is what takes long.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        rounds = [pool.submit(kill_round, number, plan, tmp_path, portal, input_bytes)
                  for number, plan in enumerate(plans)]
        try:
            cut = [each.result() for each in rounds]
        finally:
            for each in rounds:
                each.cancel()  # after a failed round the rest would only cost time
    # A kill that landed outside every save proves little about how saves are made. Whether a
    # kill sent while a save runs still finds it running depends on the machine's load: a third
    # of the rounds is the least that shows the cut saves were looked at.
    assert sum(cut) * 3 >= len(plans), f"only rounds {[n for n, c in enumerate(cut) if c]} cut a save"


def signal_moment_in_a_save(child, folder, portal):
    next_save_begins(folder)


def signal_moment_in_a_request(child, folder, portal):
    # A request logged after the hold waits unanswered: the child is stuck in the exchange.
    portal.hold()
    seen = len(portal.log)
    wait_for(lambda: len(portal.log) > seen, "a held request", SAFETY, every=0.0005)


def ctrl_c(child):
    child.sendintr()  # through the terminal, as a key press reaches the run


SIGNAL_CASES = {
    "SIGTERM in a save": (signal.SIGTERM, 143, "stopped by SIGTERM", signal_moment_in_a_save),
    "SIGHUP in a save": (signal.SIGHUP, 129, "stopped by SIGHUP", signal_moment_in_a_save),
    "Ctrl-C in a save": (ctrl_c, 130, "interrupted", signal_moment_in_a_save),
    "SIGTERM in a request": (signal.SIGTERM, 143, "stopped by SIGTERM", signal_moment_in_a_request),
    "SIGHUP in a request": (signal.SIGHUP, 129, "stopped by SIGHUP", signal_moment_in_a_request),
}


@pytest.mark.parametrize("case", list(SIGNAL_CASES))
def test_a_stop_signal_ends_the_run_cleanly(tmp_path, input_bytes, case):
    stop, expected_status, how, moment = SIGNAL_CASES[case]
    folder = fresh_folder(tmp_path, "work", input_bytes)
    with StandinPortal(ALL_QUALIFY) as portal:
        with batch_on_a_terminal(folder, portal) as child:
            wait_until_shown(child, 12)
            moment(child, folder, portal)
            if callable(stop):
                stop(child)
            else:
                child.kill(stop)
            status, killed_by, shown = to_the_end(child)
        portal.release()
    assert (status, killed_by) == (expected_status, None), shown[-2000:]
    result, _ = check_the_result(folder, shown, temporaries_allowed=0)

    lines = shown.replace("\r\n", "\n").split("\n")
    assert [line for line in lines if line.startswith("vorlek: ")][:2] == [stop_line(how, str(result)),
                                                                           "vorlek: run summary"], shown[-2000:]
    summary = lines[lines.index("vorlek: run summary"):]
    assert f"  result workbook: {result}" in summary


FIXED_STAMP = "20240229 23-59-58"
FIXED_CHILD = """
    import datetime, sys, types
    import vorlek, vorlek_cli
    # Both batches form one name: the clock they read stands still.
    moment = datetime.datetime(2024, 2, 29, 23, 59, 58)
    vorlek.datetime = types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: moment))
    sys.exit(vorlek_cli.run())
"""
RACE_DATA = synthetic(40, qualifying_ratio=0.5, seed=99)
RACE_PHONES = list(RACE_DATA["subscribers"])
RACE_ROWS = [phone for phone, entry in RACE_DATA["subscribers"].items() if entry["note"] == "qualifies"]


def numbered(suffix):
    return f"phones{FIXED_STAMP}{suffix}.xlsx"


RACE_CASES = {
    # names already in the folder -> the names the two batches take
    "the formed name is free": ((), ("", " (2)")),
    "older results hold some names": (("", " (3)"), (" (2)", " (4)")),
}


@pytest.mark.parametrize("case", list(RACE_CASES))
def test_two_batches_never_share_a_result_workbook(tmp_path, case):
    taken, expected = RACE_CASES[case]
    folder = tmp_path / "work"
    folder.mkdir()
    write_phones(folder / INPUT_NAME, RACE_PHONES)
    older = {}
    for suffix in taken:
        older[numbered(suffix)] = f"an older run's file {suffix}".encode()
        (folder / numbered(suffix)).write_bytes(older[numbered(suffix)])

    answers = tmp_path / "answers.txt"
    answers.write_text(f"{INPUT_NAME}\n{SESSION}\n", encoding="utf-8")

    with contextlib.ExitStack() as stack:
        portal = stack.enter_context(StandinPortal(RACE_DATA))
        portal.hold()  # neither batch gets past its first request before both have begun
        children, errors = [], []
        try:
            for number in range(2):
                # Files, not pipes: a child that nobody reads yet must never block on its output.
                errors.append(stack.enter_context((tmp_path / f"stderr{number}").open("w+", encoding="utf-8")))
                children.append(subprocess.Popen(
                    [sys.executable, "-c", textwrap.dedent(FIXED_CHILD)], cwd=folder,
                    stdin=stack.enter_context(answers.open()), stdout=subprocess.DEVNULL, stderr=errors[-1],
                    env=child_env(VORLEK_PORTAL=portal.address)))
            wait_for(lambda: len(portal.log) >= 2 or any(c.poll() is not None for c in children),
                     "both batches' first request", SAFETY, every=0.0005)
            portal.release()
            for child in children:
                child.wait(timeout=SAFETY)
        finally:
            portal.release()
            for child in children:
                end(child)
        outputs = [(error.seek(0), error.read())[1] for error in errors]
    assert [child.returncode for child in children] == [0, 0], outputs

    names = sorted(os.listdir(folder))
    assert names == sorted([INPUT_NAME, *older, *(numbered(suffix) for suffix in expected)])
    for name, content in older.items():
        assert (folder / name).read_bytes() == content
    claimed = []
    for stderr in outputs:
        (line,) = [line for line in stderr.splitlines() if line.startswith("  result workbook: ")]
        claimed.append(os.path.basename(line.split(": ", 1)[1]))
    assert sorted(claimed) == sorted(numbered(suffix) for suffix in expected)
    for name in claimed:
        rows = read_rows(folder / name)
        assert rows[0] == HEADER
        assert [row[0] for row in rows[1:]] == RACE_ROWS


# A child claims result names one after another, in a process of its own forked for each round,
# which is killed at a random moment; the file system refuses hard links, and, in one case, the
# exclusive rename too.
CLAIMS_KILLED = r"""
import os, random, signal, sys, time, types
sys.path[:0] = [os.environ["TEST_ROOT"], os.path.join(os.environ["TEST_ROOT"], "tests")]
import openpyxl, vorlek
from support import os_refusing_links
# Only the claim is timed and cut short: the reading back of the claimed file that ends `init` is
# left out.
vorlek.openpyxl = types.SimpleNamespace(Workbook=openpyxl.Workbook, load_workbook=lambda path: None)
refused = os_refusing_links().link

def link(*args):
    with open(os.environ["TEST_REFUSALS"], "a") as noted:
        noted.write(".")
    refused(*args)
vorlek.os = os_refusing_links(link=link)
folder, rng = os.environ["TEST_FOLDER"], random.Random(int(os.environ["TEST_SEED"]))
# Kills land within about a claim and a half: as many before the first claim ends as after, on a
# machine of any speed and load.
for _ in range(2):
    started = time.monotonic()
    vorlek.init(os.path.join(folder, "warm-up.xlsx"))
    took = time.monotonic() - started
    os.remove(os.path.join(folder, "warm-up.xlsx"))
for number in range(int(os.environ["TEST_ROUNDS"])):
    claimer = os.fork()
    if claimer == 0:
        try:
            for n in range(1000):
                vorlek.init(os.path.join(folder, f"round{number}-{n}.xlsx"))
        finally:
            os._exit(1)
    time.sleep(rng.uniform(0, 3 * took))
    os.kill(claimer, signal.SIGKILL)
    os.waitpid(claimer, 0)
"""
CLAIM_ROUNDS = 20
CLAIM_CASES = {  # id: (code the child runs first, what a killed claim may leave at the name)
    "links-refused": ("", {"whole"}),
    "links-and-exclusive-rename-refused": (REFUSE_EXCLUSIVE_RENAME, {"whole", "empty"}),
}


def what_is_at(path):
    if path.stat().st_size == 0:
        return "empty"
    try:
        return "whole" if read_rows(path) == [HEADER] else "other rows"
    except Exception as error:  # what a cut-off file gives varies with where it ends
        return f"no workbook: {error!r}"


@pytest.mark.skipif(not EXCLUSIVE_RENAME_REFUSABLE, reason="forks and refuses calls on x86_64 Linux only")
@pytest.mark.parametrize("first, allowed", CLAIM_CASES.values(), ids=list(CLAIM_CASES))
def test_a_claim_killed_at_any_moment_leaves_no_name_or_a_whole_workbook(tmp_path, first, allowed):
    folder, refusals = tmp_path / "claims", tmp_path / "refusals"
    folder.mkdir()
    child = run_python(first + CLAIMS_KILLED, env={"TEST_ROOT": ROOT, "TEST_FOLDER": folder, "TEST_SEED": 4721,
                                                   "TEST_ROUNDS": CLAIM_ROUNDS, "TEST_REFUSALS": refusals})
    assert child.returncode == 0, child.stderr
    left = {}
    cut = set()
    for name in os.listdir(folder):
        if name.endswith(".tmp"):
            cut.add(name.split("-")[0].lstrip("."))
            continue
        left[name] = what_is_at(folder / name)
    assert left and set(left.values()) <= allowed, sorted(left.items())
    assert len(refusals.read_text()) >= len(left)  # every claim went without a hard link
    # at most the claim a kill cut short leaves an empty file, and only where docs/saving.md says so
    for number in range(CLAIM_ROUNDS):
        assert sum(1 for name, kind in left.items() if name.startswith(f"round{number}-") and kind == "empty") <= 1
    # kills that landed outside every claim would prove nothing
    assert len(cut) * 4 >= CLAIM_ROUNDS, sorted(cut)
