"""The `vorlek` command end to end against the stand-in portal: settings refused before the first
prompt, every failed exchange named on standard error, the run summary and the exit status.

Starting an interpreter costs most of this file's time, so every child the file needs is started
once, together, by the `runs` fixture, and the tests read what each left behind."""
import collections
import contextlib
import concurrent.futures
import functools
import os
import re
import signal
import subprocess
import sys
import time
import types

import pytest

from standin_portal import LOGIN_PATH, StandinPortal
from support import (BAD_SETTINGS, CASE, CHAIN, COOKIES, HEADER, PATH_PROMPT, PHONE, QUERY_OF, SAMPLE, SESSION, STAMP,
                     UNKNOWN,
                     VORLEK, FakeRequests, asked, batch_output, child_env, closed_port, end, files_under,
                     journal_of, read_rows, resume_command, run_batches, run_command, run_python, stop_line,
                     write_phones)

SAFETY = 120  # seconds: a hung child fails its test instead of holding the suite

ALL = [UNKNOWN, *sorted(SAMPLE)]
# The first column as a spreadsheet holds it: numbers, with an empty cell that is no number.
ALL_CELLS = [int(p) for p in ALL[:5]] + [None] + [int(p) for p in ALL[5:]]

LABELS = ("numbers read", "numbers looked up", "rows written", "subscriber not found",
          "no marketing case of the wanted kind", "no means that takes effect this month",
          "no personal details", "given up after the login dialogue",
          "given up, the portal's record could not be used")
ENDINGS = LABELS[2:]  # a number looked up in a finished run ends in exactly one of these
GIVEN_UP = "given up after the login dialogue"
UNUSABLE = "given up, the portal's record could not be used"
SKIPPED = "numbers skipped, done before this run"  # a resumed run's, after the numbers read
TO_GO_ON = "  to go on with the batch: "
CUT_SHORT = "cut short, the run ended while it was looked up"  # shown only when not 0
# How far along the four queries each kind of sample subscriber goes, and how it ends, when
# nothing fails.
REACH = {None: (1, "subscriber not found"),
         "no_expansion_case": (2, "no marketing case of the wanted kind"),
         "no_wuyou_case": (2, "no marketing case of the wanted kind"),
         "no_current_month_means": (3, "no means that takes effect this month"),
         "unknown_details": (4, "no personal details"),
         "qualifies": (4, "rows written")}
CAUSE_LINE = re.compile(r"vorlek: (?P<query>query_\w+) (?P<phone>\d+): (?P<cause>.+)")
LISTED = re.compile(r"vorlek: the numbers given up \((?P<count>\d+)\) are listed in (?P<file>.+): a new batch can "
                    r"take it as its input")


def login_cause(address):
    return (f"the portal answered with its login page (HTTP 302 to http://{address}{LOGIN_PATH}), "
            "not JSON: the session cookie is not accepted")


# ---- children ------------------------------------------------------------------------------------

# The batches that need no process of their own run one after another in one child, through the
# command's entry point. The login dialogue's 10-second pause becomes a line on standard error:
# free, and countable. Last, on the child's own console, the library once the command has run
# there, logging left as the command found it.
COMMAND_BATCHES = r"""
import sys, types
import vorlek, vorlek_cli
vorlek.time = types.SimpleNamespace(sleep=lambda s: print("pause", s, file=sys.stderr))

def one(batch, notes):
    if batch.get("after"):
        print(vorlek.query_phone("13800000001", {}, {"JSESSIONID": "DEMO-SESSION-0001"}))
        return None
    return vorlek_cli.run([])
"""
PAUSE = "pause 10"

BATCHES = {}  # key: set-up(folder, stack) -> the batch's plan
JOBS = {}  # key: job(folder) -> what its own child left behind


def batch(key):
    def register(function):
        BATCHES[key] = function
        return function
    return register


def job(key):
    def register(function):
        JOBS[key] = function
        return function
    return register


def plan(folder, answers=(), env=None, portal=None, requests=0, address=None):
    """A batch: `answers` are the lines typed at the console, `requests` how many the portal is
    to have seen once the batch is over."""
    return types.SimpleNamespace(folder=folder, answers="".join(f"{a}\n" for a in answers), env=env or {},
                                 portal=portal, requests=requests, address=address)


def settle(portal, count):
    # The portal records a request on its own thread: a request the child gave up on may still
    # be on its way into the log when the child has ended.
    deadline = time.monotonic() + 30
    while len(asked(portal.log)) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return list(portal.log)


def ran(result, folder, log=None, address=None, **more):
    return types.SimpleNamespace(result=result, folder=folder, log=log, address=address, **more)


def run_all(plans, folder, nowhere):
    """Each batch's status and output, and the child's own output (what the library printed
    after the last batch)."""
    batches = {key: {"cwd": str(p.folder), "env": p.env, "answers": p.answers} for key, p in plans.items()}
    batches["after the batches"] = {"cwd": str(folder), "env": {"VORLEK_PORTAL": nowhere}, "answers": None,
                                    "after": True}
    reports, child = run_batches(COMMAND_BATCHES, batches, timeout=SAFETY)
    assert reports.pop("after the batches").outcome == {"returned": "None"}
    return reports, child


def outcome(make):
    """`make()` as a finished future: what went wrong making it is raised again in each test
    that reads it, not in the fixture every test shares."""
    future = concurrent.futures.Future()
    try:
        future.set_result(make())
    except Exception as error:
        future.set_exception(error)
    return future


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Every child of the file, run side by side; a test takes its own run with `.result()`."""
    with contextlib.ExitStack() as stack, concurrent.futures.ThreadPoolExecutor(max_workers=len(JOBS) + 1) as pool:
        plans = {key: set_up(tmp_path_factory.mktemp("batch"), stack) for key, set_up in BATCHES.items()}
        outcomes = {key: pool.submit(function, tmp_path_factory.mktemp("run")) for key, function in JOBS.items()}
        reports = pool.submit(run_all, plans, tmp_path_factory.mktemp("after"), closed_port(stack))
        concurrent.futures.wait([reports])

        def batch_run(key, p):
            report = reports.result()[0][key]
            assert "returned" in report.outcome, report.outcome
            status = int(report.outcome["returned"])
            result = subprocess.CompletedProcess(COMMAND_BATCHES, status, report.stdout, report.stderr)
            log = settle(p.portal, p.requests) if p.portal is not None else None
            return ran(result, p.folder, log, p.address)

        outcomes.update({key: outcome(functools.partial(batch_run, key, p)) for key, p in plans.items()})
        outcomes["after the batches"] = outcome(lambda: ran(reports.result()[1], None))
    return outcomes


# ---- reading a run -------------------------------------------------------------------------------

def read_summary(stderr):
    """The lines before the summary, its figures (a resumed run's numbers skipped among them), the
    given-up count per query, the result workbook it names, the command it gives to go on (None
    when there is none) and its closing lines (`closing`: the first, or None)."""
    lines = stderr.splitlines()
    assert lines.count("vorlek: run summary") == 1, stderr
    at = lines.index("vorlek: run summary")
    block = lines[at + 1:]
    labels = list(LABELS)
    if len(block) > 1 and block[1].startswith(f"  {SKIPPED}: "):
        labels.insert(1, SKIPPED)
    figures, given_up_at = {}, {}
    for label, line in zip(labels, block):
        prefix = f"  {label}: "
        assert line.startswith(prefix), stderr
        value = line[len(prefix):]
        if label == GIVEN_UP and value.endswith(")"):
            value, _, queries = value[:-1].partition(" (")
            for part in queries.split(", "):
                query, _, count = part.partition(": ")
                assert count.isdigit(), line
                given_up_at[query] = int(count)
        figures[label] = int(value) if value.isdigit() else value
    rest = block[len(labels):]
    figures[CUT_SHORT] = 0
    if rest and rest[0].startswith(f"  {CUT_SHORT}: "):
        figures[CUT_SHORT] = int(rest.pop(0)[len(f"  {CUT_SHORT}: "):])
        assert figures[CUT_SHORT] > 0, stderr
    # every number looked up is in exactly one line: its ending, or the one the run was cut in
    assert figures["numbers looked up"] == sum(figures[label] for label in (*ENDINGS, CUT_SHORT)), stderr
    assert rest and rest[0].startswith("  result workbook: "), stderr
    resume = rest[1][len(TO_GO_ON):] if len(rest) > 1 and rest[1].startswith(TO_GO_ON) else None
    closings = rest[1 + (resume is not None):]
    assert len(closings) <= 3 and all(line.startswith("vorlek: ") for line in closings), stderr
    listed = LISTED.fullmatch(closings[-1]) if closings else None
    return types.SimpleNamespace(before=lines[:at], figures=figures, given_up_at=given_up_at,
                                 result=rest[0][len("  result workbook: "):], resume=resume, closings=closings,
                                 closing=closings[0] if closings else None,
                                 listed=listed and (int(listed["count"]), listed["file"]))


def check_console(stdout, dialogues, *, finished=True):
    assert re.fullmatch(batch_output(dialogues, finished=finished), stdout), stdout


def check_against_evidence(summary, folder, seen_at_phone, *, finished=True):
    """The summary's figures against what the run left behind: the rows in the result
    workbook (and its journal, while the batch can be resumed), the numbers the portal was asked
    about, the cause lines of the numbers given up. Returns the workbook's rows."""
    journal = [journal_of(summary.result)] if summary.resume else []
    listed = [os.path.basename(summary.listed[1])] if summary.listed else []
    assert files_under(folder) == sorted(["phones.xlsx", summary.result, *journal, *listed])
    assert summary.resume in (None, resume_command(folder / summary.result))
    assert re.fullmatch("phones" + STAMP + r"\.xlsx", summary.result)
    rows = read_rows(folder / summary.result)
    assert rows[0] == HEADER
    figures = summary.figures
    assert figures["rows written"] == len(rows) - 1
    assert figures["numbers looked up"] == len(set(seen_at_phone))
    if finished:
        assert sum(figures[label] for label in ENDINGS) == figures["numbers looked up"]
    assert sum(summary.given_up_at.values()) == figures[GIVEN_UP]
    # A number given up met the dialogue twice; the second refusal is the one it is counted under.
    causes = collections.defaultdict(list)
    for line in summary.before:
        match = CAUSE_LINE.fullmatch(line)
        if match:
            causes[match["phone"]].append(match["query"])
    assert all(len(queries) <= 2 for queries in causes.values()), causes
    assert dict(collections.Counter(q[-1] for q in causes.values() if len(q) == 2)) == summary.given_up_at
    # the numbers given up, listed beside the result once the batch finished, each with why
    given_up = [phone for phone, queries in causes.items() if len(queries) == 2]
    if finished and given_up:
        count, where = summary.listed
        assert count == len(given_up)
        assert [(phone, reason.split(":")[0]) for phone, reason in read_rows(folder / os.path.basename(where))] == [
            (phone, "given up after the login dialogue") for phone in given_up]
    else:
        assert summary.listed is None
    return rows


def expected_figures(read, looked_up, endings=()):
    figures = dict.fromkeys((*LABELS, CUT_SHORT), 0)
    figures.update({"numbers read": read, "numbers looked up": looked_up})
    figures.update(endings)
    return figures


def closing_line(given_up, looked_up):
    return f"vorlek: {given_up} of {looked_up} numbers looked up were given up after the login dialogue: "


# ---- settings ------------------------------------------------------------------------------------

REFUSED = [pytest.param(variable, value, id=f"{variable}={value!r}") for variable, value in BAD_SETTINGS]
REFUSED_VALUES = [param.values for param in REFUSED]

for _variable, _value in REFUSED_VALUES:
    # Standard input is empty: a command that wrongly asks anything ends at once, its prompt on record.
    BATCHES[("refused", _variable, _value)] = functools.partial(
        lambda variable, value, folder, stack: plan(folder, env={variable: value}), _variable, _value)

INSTALLED = ("VORLEK_PORTAL", "http://127.0.0.1:abc")
# The values typed with a Chinese input method, and the full-width characters the line names in them.
FULL_WIDTH = {"10.20.30.40：9004": "'：'", "１０.２０.３０.４０:9004": "'１', '０', '２', '３', '４'",
              "10。20。30。40:9004": "'。'"}


@job("installed")
def installed_job(folder):
    # Answers that would start a run, should the command get as far as asking.
    return ran(run_command(["phones.xlsx", SESSION], cwd=folder, timeout=SAFETY, **dict([INSTALLED])), folder)


QUERY_CALLS = {
    "query_phone": lambda mod: mod.query_phone(PHONE, {}, COOKIES),
    "query_activity": lambda mod: mod.query_activity(PHONE, "膨胀", {}, COOKIES),
    "query_means": lambda mod: mod.query_means(PHONE, CASE, {}, COOKIES),
    "query_details": lambda mod: mod.query_details(PHONE, {}, COOKIES),
}


@pytest.mark.parametrize("variable, value", REFUSED)
def test_a_bad_setting_is_refused_before_any_prompt_and_any_request(runs, mod, monkeypatch, variable, value):
    run = runs[("refused", variable, value)].result()
    assert (run.result.returncode, run.result.stdout) == (1, ""), run.result.stdout
    assert files_under(run.folder) == []  # refused before a result workbook was claimed

    monkeypatch.setenv(variable, value)
    fake = FakeRequests()
    monkeypatch.setattr(mod, "requests", fake)
    messages = set()
    for call in QUERY_CALLS.values():
        with pytest.raises(ValueError) as raised:
            call(mod)
        messages.add(str(raised.value))
    assert fake.calls == []
    (message,) = messages
    assert message.startswith(f"{variable} must be ") and message.endswith(f", not {value!r}")
    # The command says what the library says, on one line, without the exception's class; and
    # what in the value a Chinese input method typed.
    hint = (f"; the value holds the full-width {FULL_WIDTH[value]} of a Chinese input method: type the setting with "
            "the input method off") if value in FULL_WIDTH else ""
    assert run.result.stderr == f"vorlek: {message}{hint}\n"


def test_the_installed_command_ends_on_a_bad_setting_with_status_1(runs):
    # The table above runs through the command's entry point, all in one interpreter; this is
    # the real process, its exit status and its output.
    variable, value = INSTALLED
    run = runs["installed"].result()
    assert (run.result.returncode, run.result.stdout) == (1, "")
    # the same line as the entry point gave in the shared child
    assert run.result.stderr == runs[("refused", variable, value)].result().result.stderr
    assert files_under(run.folder) == []  # refused before a result workbook was claimed


# ---- the library says nothing unless logging is configured --------------------------------------

SILENT_CHILD = r"""
import logging, sys, vorlek
cookies = {"JSESSIONID": "DEMO-SESSION-0001"}
print(vorlek.query_phone("13800000001", {}, cookies))
print(vorlek.query_details("13800000001", {}, cookies))
sys.stderr.write("-- logging configured --\n")
logging.basicConfig(format="%(levelname)s %(name)s %(message)s")
print(vorlek.query_phone("13800000001", {}, cookies))
"""


@job("silent")
def silent_job(folder):
    with contextlib.ExitStack() as stack:
        where = closed_port(stack)
        return ran(run_python(SILENT_CHILD, env={"VORLEK_PORTAL": where}, cwd=folder, timeout=SAFETY),
                   folder, address=where)


def test_the_library_is_silent_until_the_application_configures_logging(runs):
    run = runs["silent"].result()
    assert run.result.returncode == 0, run.result.stderr
    assert run.result.stdout == "(False, '登录状态过期')\n" * 3
    # Nothing before logging is configured; after, the very record a configured application gets.
    assert run.result.stderr == ("-- logging configured --\n"
                                 f"WARNING vorlek query_phone 13800000001: connection refused by {run.address}\n")


def test_the_library_stays_silent_after_the_command_ran_in_the_same_interpreter(runs):
    # the shared child's own standard error: after its last batch it asks the portal nobody listens on
    run = runs["after the batches"].result()
    assert run.result.stdout == "(False, '登录状态过期')\n"
    assert run.result.stderr == ""


# ---- failed exchanges ----------------------------------------------------------------------------

# How the portal fails, the endpoint whose every exchange that fails, the cause each such exchange
# is given, the form VORLEK_PORTAL takes, and the numbers of the run. A portal that fails from the
# first exchange has never answered: the command gives it its verdict after a few tries
# (UNANSWERED below) unless VORLEK_UNANSWERED_TRIES=0 asks for the login dialogue instead, as a
# library caller has it.
FAILURES = {
    "portal not listening": dict(endpoint="phone", cause="connection refused by {where}",
                                 form="http://{where}//", cells=ALL_CELLS, tries="0"),
    "phone endpoint 503": dict(endpoint="phone", error=503, cause="the answer is not JSON: HTTP 503, text/html",
                               form="{where}", cells=ALL_CELLS, tries="0"),
    # An endpoint that fails once the portal has answered is an outage: VORLEK_OUTAGE=0 gives
    # it the dialogue at once.
    "activity endpoint 500": dict(endpoint="activity", error=500,
                                  cause="the answer is not JSON: HTTP 500, text/html",
                                  form="http://{where}", cells=ALL_CELLS, outage="0"),
    "means endpoint 404": dict(endpoint="means", error=404, cause="the answer is not JSON: HTTP 404, text/html",
                               form="{where}", cells=ALL_CELLS),
    "details endpoint 502": dict(endpoint="details", error=502,
                                 cause="the answer is not JSON: HTTP 502, text/html",
                                 form="http://{where}/", cells=ALL_CELLS, outage="0"),
    "portal slower than the time limit": dict(endpoint="phone", latency=2, timeout="0.3",
                                              cause="no answer within 0.3 s", form="{where}",
                                              cells=[13800000001, 13800000000], tries="0"),
}
# The failures from the first exchange, as the command meets them by default.
UNANSWERED = {name: {key: value for key, value in row.items() if key != "tries"}
              for name, row in FAILURES.items() if "tries" in row}


def fate(phone, failing):
    """What a run whose `failing` endpoint fails makes of a sample number: the endpoints it asks,
    in order, how it ends, and the query it is given up at (None when it is not)."""
    reach, ending = REACH[SAMPLE.get(phone, {}).get("note")]
    chain = CHAIN[:reach]
    if failing not in chain:
        return chain, ending, None
    tried = CHAIN[:CHAIN.index(failing) + 1]
    return tried * 2, GIVEN_UP, QUERY_OF[failing]


def failure_batch(row, folder, stack):
    phones = [str(cell) for cell in row["cells"] if cell is not None]
    write_phones(folder / "phones.xlsx", row["cells"])
    answers = ["phones.xlsx", SESSION] + [SESSION] * (2 * len(phones))
    env = {"VORLEK_TIMEOUT": row["timeout"]} if "timeout" in row else {}
    if "outage" in row:
        env["VORLEK_OUTAGE"] = row["outage"]
    if "tries" in row:
        env["VORLEK_UNANSWERED_TRIES"] = row["tries"]
    if "error" not in row and "latency" not in row:
        where = closed_port(stack)
        return plan(folder, answers, {"VORLEK_PORTAL": row["form"].format(where=where), **env}, address=where)
    portal = stack.enter_context(StandinPortal())
    if "error" in row:
        portal.error_pages[row["endpoint"]] = row["error"]
    portal.latency = row.get("latency", 0)
    return plan(folder, answers, {"VORLEK_PORTAL": row["form"].format(where=portal.address), **env}, portal,
                sum(len(fate(phone, row["endpoint"])[0]) for phone in phones), portal.address)


for _name, _row in FAILURES.items():
    BATCHES[("failure", _name)] = functools.partial(failure_batch, _row)
for _name, _row in UNANSWERED.items():
    BATCHES[("unanswered", _name)] = functools.partial(failure_batch, _row)


@pytest.mark.parametrize("name", list(FAILURES))
def test_a_failing_portal_gives_numbers_up_and_the_summary_counts_them(runs, name):
    row = FAILURES[name]
    run = runs[("failure", name)].result()
    failing = row["endpoint"]
    phones = [str(cell) for cell in row["cells"] if cell is not None]
    fates = {phone: fate(phone, failing) for phone in phones}
    given_up = [phone for phone in phones if fates[phone][2]]
    cause = row["cause"].format(where=run.address)

    # a batch with numbers given up finishes with 3; with every number given up, 1
    assert run.result.returncode == (1 if len(given_up) == len(phones) else 3 if given_up else 0), run.result.stderr
    check_console(run.result.stdout, 2 * len(given_up))
    summary = read_summary(run.result.stderr)
    # Each failed exchange: its cause on one line, then the dialogue's pause; nothing else.
    assert summary.before == [line for phone in given_up
                              for line in (f"vorlek: {QUERY_OF[failing]} {phone}: {cause}", PAUSE) * 2]
    endings = collections.Counter(ending for _, ending, _ in fates.values())
    assert summary.figures == expected_figures(len(phones), len(phones), endings)
    assert summary.given_up_at == ({QUERY_OF[failing]: len(given_up)} if given_up else {})
    if given_up:
        assert summary.closing.startswith(closing_line(len(given_up), len(phones)))
    else:
        assert summary.closing is None

    if run.log is None:  # nothing listening: the cause lines are all there is to see
        seen = [CAUSE_LINE.fullmatch(line)["phone"] for line in summary.before if line != PAUSE]
    else:
        assert asked(run.log) == [(endpoint, phone, SESSION) for phone in phones for endpoint in fates[phone][0]]
        seen = [phone for endpoint, phone, _ in asked(run.log) if endpoint == "phone"]
    rows = check_against_evidence(summary, run.folder, seen)
    assert [r[0] for r in rows[1:]] == [p for p in phones if fates[p][1] == "rows written"]


@pytest.mark.parametrize("name", list(UNANSWERED))
def test_a_portal_failing_from_the_first_exchange_gets_its_verdict_and_no_dialogue(runs, name):
    row = UNANSWERED[name]
    run = runs[("unanswered", name)].result()
    cause = row["cause"].format(where=run.address)
    assert run.result.returncode == 1, run.result.stderr
    check_console(run.result.stdout, 0, finished=False)
    summary = read_summary(run.result.stderr)
    first = str(row["cells"][0])
    # three tries of the first number, each its cause and the pause after it, then the verdict
    assert summary.before == [f"vorlek: query_phone {first}: {cause}", "pause 2.0",
                              f"vorlek: query_phone {first}: {cause}", "pause 4.0",
                              f"vorlek: query_phone {first}: {cause}",
                              f"vorlek: the portal at VORLEK_PORTAL={row['form'].format(where=run.address)} has not "
                              f"answered in 3 tries ({cause}): the session cookie is not the problem, and a new one "
                              "cannot mend it; check VORLEK_PORTAL and the network (a VPN, say), then start again"]
    assert summary.result == "none: the one this run made held nothing but its header, and was removed"
    assert files_under(run.folder) == ["phones.xlsx"]


# ---- a session that expires during the batch -----------------------------------------------------

RECOVERED = ["13800000001", "13800000002", "13800000003", "13800000009", "13800000007"]
# Each cookie lasts one query longer than the last, so the k-th expiry meets the k-th query.
COOKIE_CHAIN = [SESSION, "FRESH-1", "FRESH-2", "FRESH-3", "FRESH-4"]


@batch("expiry recovered")
def expiry_recovered_batch(folder, stack):
    write_phones(folder / "phones.xlsx", [int(p) for p in RECOVERED])
    portal = stack.enter_context(StandinPortal())
    portal.sessions = set(COOKIE_CHAIN)
    for k, cookie in enumerate(COOKIE_CHAIN[:-1]):
        portal.expire_after(cookie, 4 + k)
    # the agent's answers at the dialogue come with the blanks a paste brings
    typed = ["phones.xlsx", SESSION] + [f"  {cookie}\t" for cookie in COOKIE_CHAIN[1:]]
    return plan(folder, typed, {"VORLEK_PORTAL": portal.address}, portal,
                4 * len(RECOVERED) + 1 + 2 + 3 + 4, portal.address)


def test_an_expired_session_is_renewed_at_the_dialogue_and_no_number_is_lost(runs):
    run = runs["expiry recovered"].result()
    assert run.result.returncode == 0, run.result.stderr
    check_console(run.result.stdout, 4)
    summary = read_summary(run.result.stderr)
    assert summary.before == [line for k in range(4) for line in (
        f"vorlek: {QUERY_OF[CHAIN[k]]} {RECOVERED[k + 1]}: {login_cause(run.address)}", PAUSE)]
    assert summary.figures == expected_figures(5, 5, {"rows written": 4, "no personal details": 1})
    assert (summary.given_up_at, summary.closing) == ({}, None)

    # The refused query's number is run again from its first query, with the cookie just typed.
    expected = [(endpoint, RECOVERED[0], COOKIE_CHAIN[0]) for endpoint in CHAIN]
    for k in range(4):
        expected += [(endpoint, RECOVERED[k + 1], COOKIE_CHAIN[k]) for endpoint in CHAIN[:k + 1]]
        expected += [(endpoint, RECOVERED[k + 1], COOKIE_CHAIN[k + 1]) for endpoint in CHAIN]
    assert asked(run.log) == expected
    # each refusal was the portal's redirect to its login page, which the batch never follows
    assert sum(entry["path"] == LOGIN_PATH for entry in run.log) == 0
    seen = [phone for endpoint, phone, _ in asked(run.log) if endpoint == "phone"]
    rows = check_against_evidence(summary, run.folder, seen)
    assert [r[0] for r in rows[1:]] == RECOVERED[:4]


GIVEN_UP_RUN = ["13800000001", "13800000002", "13800000003"]


@batch("expiry given up")
def expiry_given_up_batch(folder, stack):
    write_phones(folder / "phones.xlsx", [int(p) for p in GIVEN_UP_RUN])
    portal = stack.enter_context(StandinPortal())
    portal.sessions = {SESSION, "FRESH-1"}
    portal.expire_after(SESSION, 5)
    # At the first dialogue the agent types the expired cookie again; at the second, a good one.
    return plan(folder, ["phones.xlsx", SESSION, SESSION, "FRESH-1"], {"VORLEK_PORTAL": portal.address},
                portal, 4 + 3 + 4, portal.address)


def test_a_number_refused_again_after_the_dialogue_is_given_up_and_the_batch_goes_on(runs):
    run = runs["expiry given up"].result()
    first, dropped, last = GIVEN_UP_RUN
    assert run.result.returncode == 3, run.result.stderr  # finished, with a number given up
    check_console(run.result.stdout, 2)
    summary = read_summary(run.result.stderr)
    assert summary.before == [f"vorlek: query_activity {dropped}: {login_cause(run.address)}", PAUSE,
                              f"vorlek: query_phone {dropped}: {login_cause(run.address)}", PAUSE]
    assert summary.figures == expected_figures(3, 3, {"rows written": 2, GIVEN_UP: 1})
    assert summary.given_up_at == {"query_phone": 1}
    assert summary.closing.startswith(closing_line(1, 3))

    assert asked(run.log) == ([(endpoint, first, SESSION) for endpoint in CHAIN]
                              + [("phone", dropped, SESSION), ("activity", dropped, SESSION),
                                 ("phone", dropped, SESSION)]
                              + [(endpoint, last, "FRESH-1") for endpoint in CHAIN])
    seen = [phone for endpoint, phone, _ in asked(run.log) if endpoint == "phone"]
    rows = check_against_evidence(summary, run.folder, seen)
    assert [r[0] for r in rows[1:]] == [first, last]


# ---- runs that look nothing up, and a run cut short ---------------------------------------------

NO_LOOKUP = {
    # name: (the first column, or None for no input file; the exit status)
    "empty first sheet": ([], 0),
    "input file missing": (None, 1),
    "input folder missing": (None, 1),
}


@batch(("no lookup", "empty first sheet"))
def empty_sheet_batch(folder, stack):
    write_phones(folder / "phones.xlsx", NO_LOOKUP["empty first sheet"][0])
    portal = stack.enter_context(StandinPortal())
    return plan(folder, ["phones.xlsx", SESSION], {"VORLEK_PORTAL": portal.address}, portal, 0, portal.address)


def missing_input_job(typed, folder):
    # the installed command, for the exit status of a run ended by an error
    with StandinPortal() as portal:
        result = run_command([typed, SESSION], cwd=folder, timeout=SAFETY, VORLEK_PORTAL=portal.address)
        return ran(result, folder, list(portal.log), portal.address, typed=typed)


JOBS[("no lookup", "input file missing")] = functools.partial(missing_input_job, "phones.xlsx")
JOBS[("no lookup", "input folder missing")] = functools.partial(missing_input_job, "nowhere/phones.xlsx")


@pytest.mark.parametrize("name", list(NO_LOOKUP))
def test_a_run_without_lookups_ends_with_its_summary_unless_refused_at_once(runs, name):
    cells, status = NO_LOOKUP[name]
    run = runs[("no lookup", name)].result()
    assert run.result.returncode == status, run.result.stderr
    assert run.log == []
    if cells is None:
        # refused as soon as the path was typed: no cookie asked for, nothing made, and nothing to
        # sum up after its one line
        assert run.result.stdout == PATH_PROMPT
        assert run.result.stderr.splitlines() == [
            f"vorlek: there is no file {run.typed} (a name typed from {run.folder} is looked for there): nothing was "
            "made; check the name and start again"]
        assert files_under(run.folder) == []
        return
    summary = read_summary(run.result.stderr)
    check_console(run.result.stdout, 0)
    assert summary.before == []
    check_against_evidence(summary, run.folder, [])
    assert summary.figures == expected_figures(0, 0)
    assert (summary.given_up_at, summary.closing) == ({}, None)


# A shell that starts the suite in the background has it ignore Ctrl-C, and an ignored signal stays
# ignored in every child: the command is started through this, with Ctrl-C back to its default.
CTRL_C_RESTORED = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                   "os.execv(sys.argv[1], sys.argv[1:])")


@job("interrupted")
def interrupted_job(folder):
    write_phones(folder / "phones.xlsx", [int(p) for p in GIVEN_UP_RUN])
    with StandinPortal() as portal:
        portal.hold(after=4)  # the first number goes through; the second waits, and the run is cut in it
        answers = folder.parent / f"{folder.name}-answers.txt"
        answers.write_text(f"phones.xlsx\n{SESSION}\n", encoding="utf-8")
        with answers.open(encoding="utf-8") as stdin:
            process = subprocess.Popen([sys.executable, "-c", CTRL_C_RESTORED, str(VORLEK)], cwd=folder,
                                       stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       encoding="utf-8",
                                       env=child_env(VORLEK_PORTAL=portal.address, VORLEK_PARALLEL=1))
        try:
            deadline = time.monotonic() + SAFETY
            while len(portal.log) < 5 and process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            reached = len(portal.log) == 5
            process.send_signal(signal.SIGINT)
            stdout, stderr = process.communicate(timeout=SAFETY)
        finally:
            end(process)
        result = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
        return ran(result, folder, list(portal.log), portal.address, reached=reached)


def test_ctrl_c_ends_the_run_with_status_130_and_its_summary(runs):
    run = runs["interrupted"].result()
    assert run.reached, run.result.stderr
    assert run.result.returncode == 130, run.result.stderr
    check_console(run.result.stdout, 0, finished=False)
    summary = read_summary(run.result.stderr)
    assert summary.before == ["", stop_line("interrupted", summary.result, run.folder)]
    assert summary.resume == resume_command(run.folder / summary.result)
    # the number the run was cut in was looked up, and has a line of its own
    assert summary.figures == expected_figures(3, 2, {"rows written": 1, CUT_SHORT: 1})
    assert (summary.given_up_at, summary.closing) == ({}, None)
    seen = [phone for endpoint, phone, _ in asked(run.log) if endpoint == "phone"]
    check_against_evidence(summary, run.folder, seen, finished=False)
