"""A stopped batch resumed with `vorlek --resume RESULT`: killed or stopped at random moments by
every signal and resumed until it finishes, its rows those of a batch never stopped and every
number looked up once but the one in hand at each stop; and each refusal, with nothing written."""
import concurrent.futures
import contextlib
import hashlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import types

import openpyxl
import pandas
import pytest

from standin_portal import StandinPortal, synthetic
from support import (COOKIE_PROMPT, FINISH_LINE, HEADER, SAMPLE_ROWS, SESSION, START_LINE, VORLEK, asked,
                     batch_output, child_env, end, files_under, journal_of, run_command,
                     read_rows, resume_command, run_batches, stop_line, wait_for, write_phones)

SAFETY = 120  # seconds: only ever reached when a child has stopped doing its work
SANITIZER_RUN = bool(os.environ.get("VORLEK_EXPECT_MODULE"))

# ---- one batch stopped, then every way to resume it or to be refused, in one child ---------------

SAMPLE_PHONES = ["13800000001", "13800000000", "13800000002", "13800000004", "13800000005", "13800000006",
                 "13800000007", "13800000003", "13800000008", "13800000009"]
FIXED = "phones20240229 23-59-58.xlsx"  # the result name under the clock that stands still

# Each batch is a step of `steps`, run in turn; a step may change the folder before the command
# runs and put it back after.
RESUME_CHILD = r"""
import contextlib, datetime, fcntl, hashlib, os, time, types
import openpyxl
import vorlek, vorlek_cli

real = {"get_res": vorlek.get_res, "openpyxl": vorlek.openpyxl, "datetime": vorlek.datetime}


def stopping_at(count):
    calls = []
    def get_res(*args):
        calls.append(args[0])
        if len(calls) == count:
            raise KeyboardInterrupt  # as Ctrl-C in the middle of the batch
        return real["get_res"](*args)
    return get_res


class CallersOwn(openpyxl.Workbook):
    pass


def callers_own_workbooks():
    def load_workbook(path):
        workbook = openpyxl.load_workbook(path)
        workbook.__class__ = CallersOwn
        return workbook
    return types.SimpleNamespace(Workbook=openpyxl.Workbook, load_workbook=load_workbook)


def the_result():
    names = [name for name in os.listdir(".") if name.startswith("phones2") and name.endswith(".xlsx")]
    return names[0] if len(names) == 1 else None


def digests():
    found = {}
    for name in os.listdir("."):
        if os.path.isfile(name) and not os.path.islink(name):
            with open(name, "rb") as file:
                found[name] = hashlib.sha256(file.read()).hexdigest()
    return found


@contextlib.contextmanager
def changed(step):
    result = the_result()
    journal = result and f".{result}.journal"
    if step == "input changed":
        with open("phones.xlsx", "rb") as file:
            kept = file.read()
        workbook = openpyxl.load_workbook("phones.xlsx")
        workbook.active.append(["13900000000"])
        workbook.save("phones.xlsx")
        yield
        with open("phones.xlsx", "wb") as file:
            file.write(kept)
    elif step == "input missing":
        os.rename("phones.xlsx", "moved.xlsx")
        yield
        os.rename("moved.xlsx", "phones.xlsx")
    elif step.startswith("input a "):
        # no regular file at the input's name: a pipe nobody writes, an endless device, a folder
        os.rename("phones.xlsx", "moved.xlsx")
        {"input a pipe": os.mkfifo, "input a link to /dev/zero": lambda name: os.symlink("/dev/zero", name),
         "input a folder": os.mkdir}[step]("phones.xlsx")
        yield
        (os.rmdir if step == "input a folder" else os.remove)("phones.xlsx")
        os.rename("moved.xlsx", "phones.xlsx")
    elif step == "locked":
        fd = os.open(journal, os.O_RDWR)
        fcntl.flock(fd, fcntl.LOCK_EX)  # as the batch writing the result holds it
        yield
        os.close(fd)
    elif step == "journal a link":
        os.rename(journal, "elsewhere.journal")
        os.symlink("elsewhere.journal", journal)
        yield
        os.remove(journal)
        os.rename("elsewhere.journal", journal)
    elif step == "journal others may write":
        os.chmod(journal, 0o666)
        yield
        os.chmod(journal, 0o600)
    elif step == "journal name taken":
        with open("target.txt", "w") as file:
            file.write("another program's\n")
        os.symlink("target.txt", f".{FIXED}.journal")
        moment = datetime.datetime(2024, 2, 29, 23, 59, 58)
        vorlek.datetime = types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: moment))
        yield
        vorlek.datetime = real["datetime"]
    elif step == "resumed after a cut line":
        # a power cut as the journal's last line was written leaves part of it
        with open(journal, "ab") as file:
            file.write(b'7 {"outcome": "ro')
        yield
    elif step.startswith("stopped"):
        vorlek.get_res = stopping_at(5)
        if step == "stopped, the caller's own workbook":
            vorlek.openpyxl = callers_own_workbooks()
        yield
        vorlek.get_res, vorlek.openpyxl = real["get_res"], real["openpyxl"]
    else:
        yield


# How each save was written: natively, or by the library and why. The command's tally sees every
# record of the module's; it passes the saves' on.
saves = []
tally_emit = vorlek_cli.Tally.emit


def emit(self, record):
    if hasattr(record, "vorlek_save"):
        saves.append([record.vorlek_save, getattr(record, "vorlek_save_reason", None)])
    tally_emit(self, record)


vorlek_cli.Tally.emit = emit


def one(batch, notes):
    step = batch["step"]
    result = the_result()
    notes["before"] = digests()
    saves.clear()
    with changed(step):
        notes["during"] = digests()
        args = [] if batch["resume"] is None else ["--resume", batch["resume"] or result]
        started = time.monotonic()
        status = vorlek_cli.run(args)
        notes["seconds"] = time.monotonic() - started
        notes["after"] = digests()
    notes["saves"] = list(saves)
    notes["files"] = sorted(os.listdir("."))
    result = the_result()
    if result:
        workbook = openpyxl.load_workbook(result)
        notes["rows"] = [row[0] for row in workbook.active.iter_rows(values_only=True)][1:]
        notes["record"] = {p.name: p.value for p in workbook.custom_doc_props}
    return status
""".replace("FIXED", repr(FIXED))

# step: (the result it resumes: "" the folder's own, None a new batch, or a name; the status;
# the line of the refusal, when it is one). The refused steps change nothing.
STEPS = {
    "stopped": (None, 130, None),
    "input changed": ("", 1, "the input {result} was made from, {input}, has changed since: a batch resumes only "
                             "on the very input it read"),
    "input missing": ("", 1, "the input {result} was made from, {input}, is not there any more: put it back to "
                             "resume the batch"),
    "input a pipe": ("", 1, "the input {result} was made from, {input}, is no longer a file the batch can read (a "
                            "folder, a pipe or a device is there now): put the spreadsheet back to resume the batch"),
    "input a link to /dev/zero": ("", 1, "the input {result} was made from, {input}, is no longer a file the batch "
                                         "can read (a folder, a pipe or a device is there now): put the spreadsheet "
                                         "back to resume the batch"),
    "input a folder": ("", 1, "the input {result} was made from, {input}, is no longer a file the batch can read (a "
                              "folder, a pipe or a device is there now): put the spreadsheet back to resume the batch"),
    "locked": ("", 1, "another batch is writing {result} (it holds {journal}): one batch at a time writes a result"),
    "journal a link": ("", 1, "{journal}, beside {result}, is no journal this batch can trust (it must be a plain "
                              "file of your own, that no other user may write, left by the batch that made the "
                              "result)"),
    "journal others may write": ("", 1, "{journal}, beside {result}, is no journal this batch can trust (it must be "
                                        "a plain file of your own, that no other user may write, left by the batch "
                                        "that made the result)"),
    "result missing": ("nothing.xlsx", 1, "there is no result workbook nothing.xlsx to resume"),
    "not resumable": ("phones.xlsx", 1, "phones.xlsx holds no record of a batch to resume: only a result that a "
                                        "batch of this version began can be resumed"),
    "resumed": ("", 0, None),
    "finished": ("", 0, None),
}
# In folders of their own: a batch whose workbook is a caller's own, then its resumption; a new
# batch whose journal's name another program took.
OTHER_STEPS = {
    "stopped, the caller's own workbook": (None, 130, None),
    "caller's own workbook resumed": ("", 1, "{result} holds no record of a batch to resume: only a result that a "
                                             "batch of this version began can be resumed"),
    "journal name taken": (None, 1, "{journal}, the name of the new batch's journal, is taken by a file left by "
                                    "something else: remove it and start again"),
    "stopped, its journal's last line then cut": (None, 130, None),
    "resumed after a cut line": ("", 0, None),
}


@pytest.fixture(scope="module")
def scenario(tmp_path_factory):
    base = tmp_path_factory.mktemp("resume")
    folders = {"main": base / "main", "own": base / "own", "taken": base / "taken", "cut": base / "cut"}
    for folder in folders.values():
        folder.mkdir()
        write_phones(folder / "phones.xlsx", SAMPLE_PHONES)
    where = {**dict.fromkeys(STEPS, "main"), "stopped, the caller's own workbook": "own",
             "caller's own workbook resumed": "own", "journal name taken": "taken",
             "stopped, its journal's last line then cut": "cut", "resumed after a cut line": "cut"}
    def answers(step):
        # a new batch asks for the input and the cookie, a resumed one for the cookie alone; a
        # refused resumption asks nothing
        resume = (STEPS | OTHER_STEPS)[step][0]
        return (f"phones.xlsx\n{SESSION}\n" if resume is None else
                f"{SESSION}\n" if step in ("resumed", "resumed after a cut line") else "")

    # the main folder's steps have a portal of their own, whose log they alone fill
    with StandinPortal() as portal, StandinPortal() as other:
        batches = {step: {"cwd": str(folders[where[step]]), "step": step, "answers": answers(step),
                          "resume": (STEPS | OTHER_STEPS)[step][0],
                          "env": {"VORLEK_PORTAL": (portal if step in STEPS else other).address}}
                   for step in [*STEPS, *OTHER_STEPS]}
        reports, _ = run_batches(RESUME_CHILD, batches, timeout=SAFETY)
        log = list(portal.log)
    return types.SimpleNamespace(reports=reports, folders=folders, log=log)


def result_name(report):
    return next(name for name in report.notes["files"] if name.startswith("phones2"))


@pytest.mark.parametrize("step", [step for step, (_, _, line) in (STEPS | OTHER_STEPS).items() if line])
def test_a_refused_resumption_says_why_and_writes_nothing(scenario, step):
    resume, status, line = (STEPS | OTHER_STEPS)[step]
    report = scenario.reports[step]
    assert report.outcome == {"returned": str(status)}, report.stderr
    notes = report.notes
    if step == "journal name taken":
        result = FIXED
        # the file the link points at is untouched; the result the batch claimed, its header alone,
        # is removed again
        assert notes["after"]["target.txt"] == notes["during"]["target.txt"]
        assert notes["files"] == sorted(["phones.xlsx", "target.txt", journal_of(FIXED)]) and "record" not in notes
    else:
        result = result_name(report)
        assert notes["after"] == notes["during"]  # not a byte written
        assert report.stdout == ""  # refused before anything was asked
    words = line.format(result=resume or result, journal=journal_of(result),
                        input=scenario.folders["main"] / "phones.xlsx")
    # its one line alone, the result named as it is: nothing was looked up, nothing is summed up
    assert report.stderr.splitlines() == [f"vorlek: {words}"]
    # refused at once, whatever is at the input's name now
    assert notes["seconds"] < 1


def test_the_stopped_batch_keeps_its_record_and_its_journal(scenario):
    report = scenario.reports["stopped"]
    result = result_name(report)
    assert report.notes["files"] == sorted(["phones.xlsx", result, journal_of(result)])
    # the claim's, the record's start, two rows': all written natively, the record with them
    assert [how for how, _ in report.notes["saves"]] == ["native"] * 4
    assert report.notes["rows"] == ["13800000001", "13800000002"]
    record = report.notes["record"]
    assert (record["vorlek numbers"], record["vorlek numbers done"], record["vorlek finished"]) == (10, 3, False)
    assert record["vorlek input path"] == str(scenario.folders["main"] / "phones.xlsx")
    digest = hashlib.sha256((scenario.folders["main"] / "phones.xlsx").read_bytes()).hexdigest()
    assert (record["vorlek input sha256"], record["vorlek input size"]) == (
        digest, str((scenario.folders["main"] / "phones.xlsx").stat().st_size))
    folder = scenario.folders["main"]
    assert stop_line("interrupted", result, folder) in report.stderr.splitlines()
    assert f"  to go on with the batch: {resume_command(folder / result)}" in report.stderr.splitlines()


def test_the_resumed_batch_looks_up_only_the_numbers_not_done_and_finishes(scenario):
    report = scenario.reports["resumed"]
    result = result_name(report)
    assert report.notes["files"] == ["phones.xlsx", result]  # finished: its journal removed
    # each row's save, and the last that says the batch finished, written natively, record and all
    assert report.notes["saves"] == [["native", None]] * 3
    assert report.notes["rows"] == [phone for phone in SAMPLE_PHONES if phone in SAMPLE_ROWS]
    assert report.notes["record"]["vorlek finished"] is True
    assert read_rows(scenario.folders["main"] / result)[0] == HEADER
    lines = report.stderr.splitlines()
    # this run's counts, each beside those of the numbers done before it
    assert lines[lines.index("vorlek: run summary") + 1:][:10] == [
        "  numbers read: 10", "  numbers skipped, done before this run: 4", "  numbers looked up: 6",
        "  rows written: 2 (2 before this run)", "  subscriber not found: 0 (1 before this run)",
        "  no marketing case of the wanted kind: 2 (1 before this run)",
        "  no means that takes effect this month: 1 (0 before this run)",
        "  no personal details: 1 (0 before this run)",
        "  given up after the login dialogue: 0 (0 before this run)",
        "  given up, the portal's record could not be used: 0 (0 before this run)"]
    # every number looked up exactly once, over both runs: the stop came between two numbers
    seen = [phone for endpoint, phone, _ in asked(scenario.log) if endpoint == "phone"]
    assert sorted(seen) == sorted(SAMPLE_PHONES)


def test_a_journal_line_cut_short_is_left_behind_and_the_batch_finishes(scenario):
    report = scenario.reports["resumed after a cut line"]
    assert report.outcome == {"returned": "0"}, report.stderr
    result = result_name(report)
    assert report.notes["files"] == ["phones.xlsx", result]  # finished: its journal removed
    assert report.notes["rows"] == [phone for phone in SAMPLE_PHONES if phone in SAMPLE_ROWS]
    assert report.notes["record"]["vorlek finished"] is True


def test_a_finished_batch_says_so_and_is_left_alone(scenario):
    report = scenario.reports["finished"]
    result = result_name(report)
    assert report.notes["after"] == report.notes["before"]
    assert report.stdout == ""
    assert report.stderr.splitlines()[0] == f"vorlek: the batch that made {result} finished: there is nothing to resume"


def test_a_callers_own_workbook_keeps_no_record(scenario):
    report = scenario.reports["stopped, the caller's own workbook"]
    result = result_name(report)
    assert report.notes["files"] == sorted(["phones.xlsx", result])
    assert report.notes["record"] == {}
    assert (f"vorlek: interrupted; the rows saved so far stay in the result workbook: {result}"
            in report.stderr.splitlines())


# ---- stopped at random moments by each signal, and resumed, until the batch finishes -------------

KILL_DATA = synthetic(120, qualifying_ratio=0.5, seed=4410)
KILL_PHONES = list(KILL_DATA["subscribers"])
KILL_ROWS = [phone for phone, entry in KILL_DATA["subscribers"].items() if entry["note"] == "qualifies"]
KILL_SEED = 2718
STOP_SIGNALS = {"SIGKILL": signal.SIGKILL, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP,
                "Ctrl-C": signal.SIGINT,
                # the same stops armed by a number's record, nothing of the module replaced
                "SIGTERM, in flight": signal.SIGTERM, "SIGHUP, in flight": signal.SIGHUP,
                "Ctrl-C, in flight": signal.SIGINT}
# The chains whose stops a wrapped get_res arms: they go one number at a time.
ONE_AT_A_TIME = {"SIGTERM", "SIGHUP", "Ctrl-C"}
STATUS = {signal.SIGKILL: -signal.SIGKILL, signal.SIGTERM: 143, signal.SIGHUP: 129, signal.SIGINT: 130}
# A shell that starts the suite in the background has it ignore Ctrl-C, and an ignored signal stays
# ignored in every child: the command is started through this, with Ctrl-C back to its default.
CTRL_C_RESTORED = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                   "os.execv(sys.argv[1], sys.argv[1:])")


def stop_plans():
    """Per signal, its stops: the share of the batch done when the signal is armed, and the delay
    after which it is sent. The first lands anywhere in the batch; the second, in a resumed run,
    near the batch's end: in the last numbers' saves, the journal, or the save that says the batch
    finished. The sanitizer run, several times slower, makes the first alone."""
    rng = random.Random(KILL_SEED)
    plans = {}
    for name in STOP_SIGNALS:
        plans[name] = [("anywhere", rng.uniform(0.05, 0.6), rng.uniform(0, 0.004)),
                       ("near the end", rng.uniform(0.95, 1.0), rng.uniform(0, 0.03))][:1 if SANITIZER_RUN else 2]
    return plans


def requests_of_a_batch():
    """How many requests a whole batch of the kill data makes: SIGKILL's moments are placed by them."""
    reach = {"unknown_subscriber": 1, "no_expansion_case": 2, "no_wuyou_case": 2, "no_current_month_means": 3,
             "unknown_details": 4, "qualifies": 4}
    return sum(reach[entry["note"]] for entry in KILL_DATA["subscribers"].values())


def start(folder, args, answers, portal, number, **env):
    """The command in `folder`, its answers in a file, its output in files of its own."""
    stdin = folder.parent / f"{folder.name}-answers-{number}.txt"
    stdin.write_text("".join(f"{a}\n" for a in answers), encoding="utf-8")
    outputs = [(folder.parent / f"{folder.name}-{kind}-{number}.txt").open("w+", encoding="utf-8")
               for kind in ("stdout", "stderr")]
    with stdin.open(encoding="utf-8") as answers_file:
        process = subprocess.Popen([sys.executable, "-c", CTRL_C_RESTORED, str(VORLEK), *args], cwd=folder,
                                   stdin=answers_file, stdout=outputs[0], stderr=outputs[1],
                                   env=child_env(VORLEK_PORTAL=portal.address, **env))
    process.outputs = outputs
    return process


def finish(process):
    try:
        process.wait(timeout=SAFETY)
    finally:
        end(process)
    texts = []
    for output in process.outputs:
        output.seek(0)
        texts.append(output.read())
        output.close()
    return process.returncode, texts[0], texts[1]


def the_result(folder):
    (result,) = [name for name in os.listdir(folder) if name.startswith("phones2")]
    return result


IN_FLIGHT = 4  # the command's own pace
IN_FLIGHT_LATENCY = 0.002


def killed_chain(folder, portal):
    """SIGKILL can only come from outside: each run is a process of its own, killed once the
    portal has taken the planned share of a batch's requests; (moment, status) of each run."""
    total = requests_of_a_batch()
    runs = []
    args, answers = [], ["phones.xlsx", SESSION]
    for number, (where, share, delay) in enumerate(stop_plans()["SIGKILL"]):
        process = start(folder, args, answers, portal, number)
        target = int(total * share)
        wait_for(lambda: len(asked(portal.log)) >= target or process.poll() is not None,
                 f"request {target}", SAFETY, every=0.0005)
        time.sleep(delay)
        if process.poll() is None:
            process.kill()
        status, _, stderr = finish(process)
        runs.append((where, status, stderr))
        args, answers = ["--resume", str(folder / the_result(folder))], [SESSION]
    status, _, stderr = finish(start(folder, args, answers, portal, "last"))
    return runs + [("to the end", status, stderr)]


# The other signals are sent by the process to itself, as they would come from the terminal or
# another process, from a timer armed at a number: the command's handlers take them exactly so. Its
# runs follow one another in one child: the signals stay ignored between them, so that one that
# comes once a run has finished is lost, as it would be for a process that had ended.
STOPS_CHILD = r"""
import logging, os, signal, threading
import vorlek, vorlek_cli

real_get_res = vorlek.get_res
for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(signum, signal.SIG_IGN)


def stopping(at, delay, signum, timers):
    calls = []
    def get_res(*args):
        calls.append(args[0])
        if len(calls) == at:
            timers.append(threading.Timer(delay, os.kill, (os.getpid(), signum)))
            timers[-1].start()
        return real_get_res(*args)
    return get_res


class Arming(logging.Handler):
    # Arms the stop once `at` numbers of the run were handed over, as the wrapped get_res counts
    # them, with nothing of the module replaced.
    def __init__(self, at, delay, signum, timers):
        super().__init__(logging.DEBUG)
        self.at, self.delay, self.signum, self.timers, self.done = at, delay, signum, timers, 0

    def setLevel(self, level):
        pass  # every record, whatever level the command gives the handlers it finds

    def emit(self, record):
        if getattr(record, "vorlek_event", None) == "number started":
            self.done += 1
            if self.done == self.at:
                self.timers.append(threading.Timer(self.delay, os.kill, (os.getpid(), self.signum)))
                self.timers[-1].start()


def one(batch, notes):
    timers = []
    arming = None
    if batch["at"] and batch["in_flight"]:
        arming = Arming(batch["at"], batch["delay"], batch["signal"], timers)
        logging.getLogger("vorlek").addHandler(arming)
    elif batch["at"]:
        vorlek.get_res = stopping(batch["at"], batch["delay"], batch["signal"], timers)
    args = []
    if batch["resume"]:
        (result,) = [name for name in os.listdir(".") if name.startswith("phones2")]
        args = ["--resume", result]
    try:
        return vorlek_cli.run(args)
    finally:
        vorlek.get_res = real_get_res
        if arming:
            logging.getLogger("vorlek").removeHandler(arming)
        for timer in timers:
            timer.join()
"""


def signalled_chains(base, portals):
    """The chains of the signals a process can take, in one child; (moment, status) of each run."""
    batches = {}
    numbers = len(KILL_PHONES)
    for name, portal in portals.items():
        plans = stop_plans()[name]
        first_at = max(1, int(numbers * plans[0][1]))
        for number, (where, share, delay) in enumerate([*plans, ("to the end", None, 0)]):
            # the resumed run's numbers start where the stop before it left off
            at = None if share is None else first_at if number == 0 else max(1, int(numbers * share) - first_at)
            batches[(name, number)] = {
                "cwd": str(base / name), "answers": f"phones.xlsx\n{SESSION}\n" if number == 0 else f"{SESSION}\n",
                "env": {"VORLEK_PORTAL": portal.address}, "resume": number > 0, "at": at, "delay": delay,
                "signal": int(STOP_SIGNALS[name]), "where": where, "in_flight": name not in ONE_AT_A_TIME}
    reports, _ = run_batches(STOPS_CHILD, batches, timeout=4 * SAFETY)
    runs = {name: [] for name in portals}
    for (name, _), report in reports.items():
        assert "returned" in report.outcome, report.outcome
        runs[name].append((batches[(name, _)]["where"], int(report.outcome["returned"]), report.stderr))
    return runs


@pytest.fixture(scope="module")
def chains(tmp_path_factory):
    base = tmp_path_factory.mktemp("kills")
    for name in STOP_SIGNALS:
        (base / name).mkdir()
        write_phones(base / name / "phones.xlsx", KILL_PHONES)
    with contextlib.ExitStack() as stack:
        # the portal of a chain with numbers in flight takes a moment for each answer, so that
        # their exchanges overlap
        portals = {name: stack.enter_context(StandinPortal(KILL_DATA, latency=0 if name in ONE_AT_A_TIME | {"SIGKILL"}
                                                           else IN_FLIGHT_LATENCY))
                   for name in STOP_SIGNALS}
        # the killed chain's processes beside the child of the others
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            killed = pool.submit(killed_chain, base / "SIGKILL", portals["SIGKILL"])
            signalled = pool.submit(signalled_chains, base,
                                    {name: portal for name, portal in portals.items() if name != "SIGKILL"})
            runs = {"SIGKILL": killed.result(), **signalled.result()}
        logs = {name: list(portal.log) for name, portal in portals.items()}
    return {name: types.SimpleNamespace(folder=base / name, runs=runs[name], log=logs[name],
                                        signum=STOP_SIGNALS[name]) for name in STOP_SIGNALS}


@pytest.mark.parametrize("name", list(STOP_SIGNALS))
def test_a_batch_stopped_at_any_moment_resumes_to_the_rows_of_one_never_stopped(chains, name):
    run = chains[name]
    context = f"seed {KILL_SEED}, {name}: {[(where, status, err[-600:]) for where, status, err in run.runs]}"
    stops = len(run.runs) - 1
    # The killed chain runs the command as it comes, a few numbers in flight, as do the chains armed
    # by a number's record; the others stop from a wrapped get_res, so one at a time. A stop may
    # leave each number in flight to be asked again.
    in_flight = 1 if name in ONE_AT_A_TIME else IN_FLIGHT
    for where, status, _ in run.runs[:-1]:
        # a stop that came after the batch had finished finds it finished
        assert status in (STATUS[run.signum], 0), context
    assert run.runs[-1][1] == 0, context
    result = the_result(run.folder)
    assert sorted(os.listdir(run.folder)) == sorted(["phones.xlsx", result]), context
    rows = read_rows(run.folder / result)
    assert rows[0] == HEADER
    assert [row[0] for row in rows[1:]] == KILL_ROWS, context
    assert openpyxl.load_workbook(run.folder / result).custom_doc_props["vorlek finished"].value is True
    # The portal's own log: every number looked up, and again at most the one in hand at each stop.
    times = {phone: 0 for phone in KILL_PHONES}
    # The request library sends a request's head and its body apart: a stop between the two
    # leaves the portal a request without a body, which asks for no number.
    cut = [entry for entry in run.log if entry["method"] == "POST" and entry["raw_body"] == b""]
    assert len(cut) <= stops * in_flight, context
    for endpoint, phone, _ in asked([entry for entry in run.log if entry not in cut]):
        if endpoint == "phone":
            times[phone] += 1
    assert min(times.values()) == 1, context
    assert sum(count - 1 for count in times.values()) <= stops * in_flight, (
        {phone: count for phone, count in times.items() if count > 1}, context)


# ---- records given up on both sides of a kill, and a resume that meets an outage ----------------

GIVE_UP_DATA = synthetic(40, qualifying_ratio=0.5, seed=2311)
GIVE_UP_PHONES = list(GIVE_UP_DATA["subscribers"])
GIVE_UP_QUALIFYING = [phone for phone, entry in GIVE_UP_DATA["subscribers"].items() if entry["note"] == "qualifies"]
KILL_AT = 20  # the batch is killed as the portal is asked about the number at this place
# records the batch cannot use, each at another query: two before the kill, two after it
SPOILED = dict(zip([phone for phone in GIVE_UP_QUALIFYING if GIVE_UP_PHONES.index(phone) < KILL_AT - 5][:2]
                   + [phone for phone in GIVE_UP_QUALIFYING if GIVE_UP_PHONES.index(phone) > KILL_AT + 5][-2:],
                   ["phone", "details", "activity", "means"]))
SPOILED_FIELDS = {"phone": ("query_phone", "OPEN_TIME"), "activity": ("query_activity", "object"),
                  "means": ("query_means", "means_name"), "details": ("query_details", "area_code")}
RESUMED_OUTPUT = re.escape(COOKIE_PROMPT) + START_LINE + FINISH_LINE  # a cookie asked for once, no dialogue
NOT_RECORDED = "done before this run by an earlier version of vorlek, how each ended not recorded"


def refuses_connections(address):
    host, port = address.rsplit(":", 1)
    with socket.socket() as probe:
        return probe.connect_ex((host, int(port))) != 0


@pytest.fixture(scope="module")
def restarted(tmp_path_factory):
    """A batch killed outright halfway, its spoiled records on both sides of the kill; resumed
    while its portal refuses connections; resumed once more, finished; and the list of the numbers
    it gave up run as a new batch of its own."""
    base = tmp_path_factory.mktemp("restart")
    folder, again = base / "batch", base / "again"
    folder.mkdir()
    again.mkdir()
    write_phones(folder / "phones.xlsx", GIVE_UP_PHONES)
    with StandinPortal(GIVE_UP_DATA, latency=0.005) as portal:
        portal.unusable.update(SPOILED)
        killed = start(folder, [], ["phones.xlsx", SESSION], portal, "killed")
        wait_for(lambda: GIVE_UP_PHONES[KILL_AT] in [phone for _, phone, _ in asked(portal.log)]
                 or killed.poll() is not None, "the number to kill at", SAFETY, every=0.0005)
        killed.kill()
        killed_status = finish(killed)[0]
        result = the_result(folder)
        portal.outage(("refuse", 3.0))
        wait_for(lambda: refuses_connections(portal.address), "the outage", SAFETY)
        resumed = finish(start(folder, ["--resume", str(folder / result)], [SESSION], portal, "resumed",
                               VORLEK_OUTAGE_PAUSES="0.2,0.5"))
        finished = run_command([], cwd=folder, args=["--resume", str(folder / result)], timeout=SAFETY,
                               VORLEK_PORTAL=portal.address)
        (listed,) = [name for name in os.listdir(folder) if name.endswith(" given up.xlsx")]
        shutil.copy(folder / listed, again / "again.xlsx")
        portal.unusable.clear()
        seen = len(portal.log)
        anew = run_command(["again.xlsx", SESSION], cwd=again, timeout=SAFETY, VORLEK_PORTAL=portal.address)
        anew_asked = [phone for endpoint, phone, _ in asked(portal.log[seen:]) if endpoint == "phone"]
    return types.SimpleNamespace(folder=folder, result=result, killed=killed_status, resumed=resumed,
                                 finished=finished, listed=listed, anew=anew, anew_asked=anew_asked)


def test_a_resume_during_an_outage_waits_it_out_and_gives_the_rows_of_a_batch_never_stopped(restarted):
    assert restarted.killed == -signal.SIGKILL
    status, stdout, stderr = restarted.resumed
    assert status == 3, stderr  # finished, with numbers given up
    # the portal had answered the batch before the kill: its outage is waited out, no dialogue
    assert re.fullmatch(RESUMED_OUTPUT, stdout), stdout
    assert any(line.startswith("vorlek: waiting for the portal since ") for line in stderr.splitlines()), stderr
    assert [row[0] for row in read_rows(restarted.folder / restarted.result)[1:]] == [
        phone for phone in GIVE_UP_QUALIFYING if phone not in SPOILED]
    assert sorted(os.listdir(restarted.folder)) == sorted(["phones.xlsx", restarted.result, restarted.listed])


def test_the_numbers_given_up_before_and_after_a_kill_are_counted_once_and_listed(restarted):
    _, _, stderr = restarted.resumed
    lines = stderr.splitlines()
    summary = lines[lines.index("vorlek: run summary"):]
    skipped = int(summary[2].rsplit(": ", 1)[1])
    # the number being asked about when killed is at most the last of those in flight
    assert KILL_AT - IN_FLIGHT < skipped < len(GIVE_UP_PHONES) - 15
    assert "  given up, the portal's record could not be used: 2 (2 before this run)" in summary
    assert summary[-2:] == [
        f"vorlek: 4 of {len(GIVE_UP_PHONES)} numbers looked up were given up because the portal's records for them "
        "could not be used (each is named above with its query and field); the batch went on without them",
        f"vorlek: the numbers given up (4) are listed in {restarted.folder / restarted.listed}: a new batch can take "
        "it as its input"]
    assert restarted.listed == restarted.result[:-len(".xlsx")] + " given up.xlsx"
    # in the input's order, each with why
    assert read_rows(restarted.folder / restarted.listed) == [
        [phone, "given up: the portal's record from {} cannot be used at {}".format(*SPOILED_FIELDS[endpoint])]
        for phone, endpoint in sorted(SPOILED.items(), key=lambda item: GIVE_UP_PHONES.index(item[0]))]


def test_a_finished_batch_with_numbers_given_up_names_their_list_when_resumed(restarted):
    run = restarted.finished
    assert run.returncode == 3, run.stderr
    lines = run.stderr.splitlines()
    assert lines[0] == (f"vorlek: the batch that made {restarted.folder / restarted.result} finished: there is "
                        "nothing to resume")
    assert lines[-1] == (f"vorlek: the numbers given up (4) are listed in {restarted.folder / restarted.listed}: a new "
                         "batch can take it as its input")


def test_the_list_of_the_numbers_given_up_is_the_input_of_a_new_batch(restarted):
    assert restarted.anew.returncode == 0, restarted.anew.stderr
    in_order = sorted(SPOILED, key=GIVE_UP_PHONES.index)
    # each asked once, a few at once; the rows in the list's order
    assert sorted(restarted.anew_asked) == sorted(in_order)
    (result,) = [name for name in os.listdir(restarted.folder.parent / "again") if name.startswith("again2")]
    assert [row[0] for row in read_rows(restarted.folder.parent / "again" / result)[1:]] == in_order


# ---- inputs in folders whose names XML cannot carry, and a record of the version before -----------

ODD_CHILD = r"""
import os, types
import openpyxl, requests
import vorlek, vorlek_cli

real = {"get_res": vorlek.get_res, "requests": vorlek.requests, "time": vorlek.time}
OLD = ("vorlek batch", "vorlek input path", "vorlek input size", "vorlek input sha256", "vorlek numbers",
       "vorlek numbers done", "vorlek finished")


def stopping_at(count):
    calls = []
    def get_res(*args):
        calls.append(args[0])
        if len(calls) == count:
            raise KeyboardInterrupt  # as Ctrl-C in the middle of the batch
        return real["get_res"](*args)
    return get_res


class Refusing:
    # the portal refusing connections to the first `times` requests
    def __init__(self, times):
        self.left = times

    def send(self, method, *args, **kwargs):
        if self.left:
            self.left -= 1
            raise requests.exceptions.ConnectionError(ConnectionRefusedError(111, "Connection refused"))
        return getattr(requests, method)(*args, **kwargs)

    def post(self, *args, **kwargs):
        return self.send("post", *args, **kwargs)

    def get(self, *args, **kwargs):
        return self.send("get", *args, **kwargs)


def as_the_version_before(result):
    # the record as the version before this one kept it: its properties alone, and a journal of
    # the numbers' places alone
    workbook = openpyxl.load_workbook(result)
    for name in [p.name for p in workbook.custom_doc_props if p.name not in OLD]:
        del workbook.custom_doc_props[name]
    workbook.save(result)
    journal = f".{result}.journal"
    with open(journal, encoding="utf-8") as file:
        lines = file.read().splitlines()
    with open(journal, "w", encoding="utf-8") as file:
        file.write("".join((line.split(" ", 1)[0] if line[:1].isdigit() else line) + "\n" for line in lines))


def one(batch, notes):
    os.chdir(os.fsdecode(bytes.fromhex(batch["folder"])))
    vorlek.time = types.SimpleNamespace(sleep=lambda seconds: None)
    try:
        if batch["resume"]:
            (result,) = [name for name in os.listdir(".") if name.startswith("phones2")]
            if batch["earlier"]:
                as_the_version_before(result)
                vorlek.requests = Refusing(3)
            status = vorlek_cli.run(["--resume", result])
            notes["result"] = os.fsencode(result).hex()
            notes["record"] = {p.name: p.value for p in openpyxl.load_workbook(result).custom_doc_props}
        else:
            vorlek.get_res = stopping_at(3)
            status = vorlek_cli.run([])
        notes["files"] = sorted(os.fsencode(name).hex() for name in os.listdir("."))
        return status
    finally:
        vorlek.get_res, vorlek.requests, vorlek.time = real["get_res"], real["requests"], real["time"]
"""
# id: the folder the input lies in, as the file system has its name; a result of the version before
ODD_FOLDERS = {
    "GBK bytes, as an archive made on Windows unpacks": b"gbk-\xca\xd6\xbb\xfa",
    "a vertical tab": b"vt-\x0b",
    "ESC": b"esc-\x1b",
    "U+FFFE": "nc-\ufffe".encode("utf-8"),
    "a result of the version before": b"earlier",
}


@pytest.fixture(scope="module")
def odd_paths(tmp_path_factory):
    base = tmp_path_factory.mktemp("odd")
    batches = {}
    for key, name in ODD_FOLDERS.items():
        folder = os.path.join(os.fsencode(base), name)
        os.mkdir(folder)
        write_phones(os.fsdecode(os.path.join(folder, b"phones.xlsx")), SAMPLE_PHONES)
        for step, answers in (("stopped", f"phones.xlsx\n{SESSION}\n"), ("resumed", f"{SESSION}\n")):
            batches[(key, step)] = {"cwd": str(base), "folder": folder.hex(), "answers": answers,
                                    "resume": step == "resumed", "earlier": key == "a result of the version before"}
    with StandinPortal() as portal:
        for batch in batches.values():
            batch["env"] = {"VORLEK_PORTAL": portal.address}
        reports, _ = run_batches(ODD_CHILD, batches, timeout=SAFETY)
    return types.SimpleNamespace(base=os.fsencode(base), reports=reports)


@pytest.mark.parametrize("key", list(ODD_FOLDERS))
def test_a_batch_in_a_folder_of_any_name_resumes_to_a_result_every_reader_opens(odd_paths, key):
    stopped, resumed = odd_paths.reports[(key, "stopped")], odd_paths.reports[(key, "resumed")]
    assert stopped.outcome == {"returned": "130"}, stopped.stderr
    assert resumed.outcome == {"returned": "0"}, resumed.stderr
    folder = os.path.join(odd_paths.base, ODD_FOLDERS[key])
    result = os.path.join(folder, bytes.fromhex(resumed.notes["result"]))
    rows = [phone for phone in SAMPLE_PHONES if phone in SAMPLE_ROWS]
    opened = openpyxl.load_workbook(os.fsdecode(result))
    assert [row[0] for row in opened.active.iter_rows(values_only=True)][1:] == rows
    assert list(pandas.read_excel(os.fsdecode(result), dtype=str)["手机号"]) == rows
    assert sorted(bytes.fromhex(name) for name in resumed.notes["files"]) == sorted(
        [b"phones.xlsx", os.path.basename(result)])
    record = resumed.notes["record"]
    if key == "a result of the version before":
        # its outcomes before the stop unknown, its portal as having answered: a row was saved
        assert f"  {NOT_RECORDED}: 2" in resumed.stderr.splitlines()
        assert re.fullmatch(RESUMED_OUTPUT, resumed.stdout), resumed.stdout
        assert any(line.startswith("vorlek: waiting for the portal since ") for line in resumed.stderr.splitlines())
        return
    # the path reads back from the record as the very same bytes; its text for a reader, as XML carries it
    assert bytes.fromhex(record["vorlek input path bytes"]) == os.path.join(folder, b"phones.xlsx")
    assert record["vorlek input path"] == os.fsdecode(os.path.join(folder, b"phones.xlsx")).translate(
        {ord(c): "\ufffd" for c in os.fsdecode(ODD_FOLDERS[key]) if not xml_carries(c)})


def xml_carries(character):
    c = ord(character)
    return c in (0x9, 0xA, 0xD) or 0x20 <= c <= 0xD7FF or 0xE000 <= c <= 0xFFFD or c >= 0x10000


# ---- the list of the numbers given up: never over a planted name, never twice --------------------

FINISH_CHILD = r"""
import datetime, os, types
import vorlek, vorlek_cli

real = {"replace": os.replace, "datetime": vorlek.datetime}
moment = datetime.datetime(2024, 2, 29, 23, 59, 58)


def one(batch, notes):
    vorlek.datetime = types.SimpleNamespace(datetime=types.SimpleNamespace(now=lambda: moment))
    if batch["step"] == "planted":
        with open("target.txt", "w") as file:
            file.write("another program's\n")
        os.symlink("target.txt", "LISTED")
    if batch["step"] == "stopped in the finish":
        def replace(source, target, *args, **kwargs):
            # Ctrl-C once the list is in place, as the save that says the batch finished begins
            if os.path.lexists("LISTED"):
                raise KeyboardInterrupt
            return real["replace"](source, target, *args, **kwargs)
        os.replace = replace
    try:
        return vorlek_cli.run(["--resume", "FIXED"] if batch["step"] == "resumed" else [])
    finally:
        os.replace, vorlek.datetime = real["replace"], real["datetime"]
        notes["files"] = sorted(os.listdir("."))
""".replace("FIXED", FIXED).replace("LISTED", FIXED[:-len(".xlsx")] + " given up.xlsx")
LISTED = FIXED[:-len(".xlsx")] + " given up.xlsx"


@pytest.fixture(scope="module")
def finishes(tmp_path_factory):
    base = tmp_path_factory.mktemp("finishes")
    steps = {"stopped in the finish": "again", "resumed": "again", "planted": "planted"}
    with contextlib.ExitStack() as stack:
        batches = {}
        for folder in set(steps.values()):
            (base / folder).mkdir()
            write_phones(base / folder / "phones.xlsx", SAMPLE_PHONES)
            portal = stack.enter_context(StandinPortal())
            portal.unusable["13800000002"] = "phone"
            for step, where in steps.items():
                if where == folder:
                    batches[step] = {"cwd": str(base / folder), "step": step, "env": {"VORLEK_PORTAL": portal.address},
                                     "answers": f"{SESSION}\n" if step == "resumed" else f"phones.xlsx\n{SESSION}\n"}
        reports, _ = run_batches(FINISH_CHILD, batches, timeout=SAFETY)
    return types.SimpleNamespace(base=base, reports=reports)


def test_a_finish_stopped_once_its_list_was_in_place_finds_that_list_again(finishes):
    stopped, resumed = finishes.reports["stopped in the finish"], finishes.reports["resumed"]
    assert stopped.outcome == {"returned": "130"}, stopped.stderr
    assert stopped.notes["files"] == sorted(["phones.xlsx", FIXED, journal_of(FIXED), LISTED])
    assert resumed.outcome == {"returned": "3"}, resumed.stderr
    assert resumed.notes["files"] == sorted(["phones.xlsx", FIXED, LISTED])
    assert resumed.stderr.splitlines()[-1].startswith(f"vorlek: the numbers given up (1) are listed in {LISTED}: ")
    assert read_rows(finishes.base / "again" / LISTED) == [
        ["13800000002", "given up: the portal's record from query_phone cannot be used at OPEN_TIME"]]


def test_the_list_of_the_numbers_given_up_is_never_written_through_a_planted_name(finishes):
    run = finishes.reports["planted"]
    assert run.outcome == {"returned": "3"}, run.stderr
    numbered = FIXED[:-len(".xlsx")] + " given up (2).xlsx"
    assert run.notes["files"] == sorted(["phones.xlsx", FIXED, LISTED, numbered, "target.txt"])
    folder = finishes.base / "planted"
    assert os.readlink(folder / LISTED) == "target.txt"
    assert (folder / "target.txt").read_text() == "another program's\n"
    assert [row[0] for row in read_rows(folder / numbered)] == ["13800000002"]
