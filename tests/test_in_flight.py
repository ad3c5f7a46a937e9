"""A few numbers in flight: the batch looks numbers up at once while the module runs with what its
load bound, keeps its connections open, and leaves the result, its record and the agent's console
as a batch of one number at a time would; anything a caller changes brings it back to one at a time,
with every call seen."""
import collections
import contextlib
import json
import os
import re
import types

import pytest

from standin_portal import ENDPOINTS as ENDPOINT_PATHS, StandinPortal
from standin_portal.data import synthetic
from standin_portal.link import DelayingLink
from support import CHAIN, QUERY_OF, SESSION, asked, batch_output, read_rows, run_batches, write_phones

# The batches of this file, one after another in one child. The dialogue's ten seconds pass at once
# (time.sleep itself is replaced, so the namespace's `time` stays the module the load bound);
# shorter pauses, an outage's, are waited in real time.
CHILD = r"""
import collections, logging, os, signal, threading, time, types
from unittest import mock
import openpyxl, requests
import vorlek, vorlek_cli

PAUSES = []
real_sleep = time.sleep


def sleep(seconds):
    if seconds >= 10:
        PAUSES.append(seconds)
    else:
        real_sleep(seconds)


time.sleep = sleep
BOUND = dict(vars(vorlek))


class Seen:
    # What a caller's replacement saw: the phone numbers it was called for.
    def __init__(self):
        self.phones = []

    def note(self, args, kwargs):
        for value in list(args) + list(kwargs.values()):
            if isinstance(value, dict):
                for key in ("serviceno", "phone_no", "phone"):
                    if isinstance(value.get(key), str):
                        self.phones.append(value[key])
                        return
            if isinstance(value, str) and value.startswith(("139", "138")) and value.isdigit():
                self.phones.append(value)
                return
            if isinstance(value, str) and "phoneno=" in value:
                self.phones.append(value.rsplit("=", 1)[1])
                return

    def wrap(self, function):
        def wrapper(*args, **kwargs):
            self.note(args, kwargs)
            return function(*args, **kwargs)
        return wrapper


class Subclassed(openpyxl.Workbook):
    pass


def change(what, seen):
    # Replaces `what`; returns what puts it back.
    if what == "requests.post":
        patch = mock.patch.object(requests, "post", seen.wrap(requests.post))
    elif what == "requests.api.request":
        patch = mock.patch.object(requests.api, "request", seen.wrap(requests.api.request))
    elif what == "requests":
        patch = mock.patch.object(vorlek, "requests", types.SimpleNamespace(post=seen.wrap(requests.post),
                                                                          get=seen.wrap(requests.get)))
    elif what in ("get_res", "query_phone"):
        patch = mock.patch.object(vorlek, what, seen.wrap(getattr(vorlek, what)))
    elif what == "time":
        patch = mock.patch.object(vorlek, "time", types.SimpleNamespace(sleep=sleep))
    elif what == "pd":
        patch = mock.patch.object(vorlek, "pd", types.SimpleNamespace(read_excel=vorlek.pd.read_excel,
                                                                    isna=vorlek.pd.isna))
    elif what == "workbook":
        real_init = vorlek.init

        def init(res_path, /):
            workbook = real_init(res_path)
            workbook.__class__ = Subclassed  # a caller's own workbook, as far as the batch can tell
            return workbook
        patch = mock.patch.object(vorlek, "init", init)
    patch.start()
    return patch.stop


class AtNumber(logging.Handler):
    # Calls `action` once `count` numbers are done (or started).
    def __init__(self, count, action, event="number done"):
        super().__init__(logging.DEBUG)
        self.count, self.action, self.event, self.done = count, action, event, 0

    def setLevel(self, level):
        pass  # every record, whatever level the command gives the handlers it finds

    def emit(self, record):
        if getattr(record, "vorlek_event", None) == self.event:
            self.done += 1
            if self.done == self.count:
                self.action()


def descriptors():
    # what each open descriptor is open on: "socket:[...]", "pipe:[...]", a file's path
    found = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            found[os.readlink(f"/proc/self/fd/{fd}")] += 1
        except FileNotFoundError:
            pass  # the listing's own descriptor, closed by now
    return found


STOPPED = []


def stop():
    STOPPED.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


def one(batch, notes):
    del PAUSES[:], STOPPED[:]
    seen, put_back, logger = Seen(), [], logging.getLogger("vorlek")
    handlers, timers = [], []
    if batch.get("change") and batch.get("at") == 0:
        put_back.append(change(batch["change"], seen))
    elif batch.get("change"):
        handlers.append(AtNumber(batch["at"], lambda: put_back.append(change(batch["change"], seen))))
    if batch.get("stop_at"):
        handlers.append(AtNumber(batch["stop_at"], stop))
    if batch.get("stop_in_held"):
        # Ctrl-C a moment after the first number was handed over: by then each number in flight
        # waits on the held portal.
        timers.append(threading.Timer(batch["stop_in_held"], stop))
        handlers.append(AtNumber(1, timers[-1].start, event="number started"))
    for handler in handlers:
        logger.addHandler(handler)
    before = descriptors()
    try:
        return vorlek_cli.run([])
    finally:
        ended = time.monotonic()
        for handler in handlers:
            logger.removeHandler(handler)
        for timer in timers:
            timer.cancel()
            if timer.is_alive():
                timer.join()
        for undo in put_back:
            undo()
        notes.update(pauses=list(PAUSES), seen=seen.phones,
                     stop_seconds=ended - STOPPED[0] if STOPPED else None,
                     threads=sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()),
                     descriptors=sorted((descriptors() - before).elements()))
        assert {name: value for name, value in vars(vorlek).items() if BOUND.get(name) is not value} == {}
"""

DATA = synthetic(24, qualifying_ratio=0.5, seed=7)
PHONES = list(DATA["subscribers"])
QUALIFYING = [phone for phone, entry in DATA["subscribers"].items() if entry["note"] == "qualifies"]
NEW_SESSION = "FRESH-SESSION-0001"
# What a caller may change, by the name a test gives it.
CHANGES = ["requests.post", "requests.api.request", "requests", "get_res", "query_phone", "time", "pd", "workbook"]
# What each change's replacement is called for: the numbers whose exchanges it sees.
SEES_NUMBERS = {"requests.post", "requests.api.request", "requests", "get_res", "query_phone"}
CHANGED_AT = 3  # numbers done when a change comes in the middle of a batch
IN_FLIGHT = 4   # the command's own pace


THIRD_SESSION = "FRESH-SESSION-0002"
# The portal's own time for each answer, so that the exchanges of the numbers in flight overlap
# at the portal; shorter for the batches that go one number at a time for the most part. One at a
# time from the start, nothing overlaps: none.
LATENCY = 0.01
SHORT_LATENCY = 0.003
BROKEN_AT = 10  # requests answered before the one broken off
HELD_AFTER = 8  # requests answered before the portal holds every one


def plan():
    """key: (the batch's own settings and answers, how its portal is made)."""
    cases = {}

    def case(key, answers=(SESSION,), parallel=None, link=False, set_up=None, latency=LATENCY, **batch):
        env = {} if parallel is None else {"VORLEK_PARALLEL": str(parallel)}
        cases[key] = (dict(answers=["phones.xlsx", *answers], env=env, **batch), link, set_up, latency)

    for parallel in (1, 4, 16):
        case(("order", parallel), parallel=parallel, link=True)
    for question in CHAIN:
        def expiring(portal, question=question):
            portal.sessions.add(NEW_SESSION)
            portal.expire_after(SESSION, 4 * 5 + CHAIN.index(question))
        case(("expiry", question), answers=(SESSION, NEW_SESSION), set_up=expiring, latency=SHORT_LATENCY)

    def second_dialogue(portal):
        portal.sessions |= {NEW_SESSION, THIRD_SESSION}
        portal.expire_after(SESSION, 9)
        portal.expire_after(NEW_SESSION, 2)
    case("second dialogue", answers=(SESSION, NEW_SESSION, THIRD_SESSION), set_up=second_dialogue,
         latency=SHORT_LATENCY)

    def two_expiries(portal):
        portal.sessions |= {NEW_SESSION, THIRD_SESSION}
        portal.expire_after(SESSION, 9)
        portal.expire_after(NEW_SESSION, 30)
    case("two expiries", answers=(SESSION, NEW_SESSION, THIRD_SESSION), set_up=two_expiries,
         latency=SHORT_LATENCY)

    def outage(portal):
        portal.outage(("refuse", 0.6), ("503", 0.6), after=13)
    case("outage", set_up=outage, extra={"VORLEK_OUTAGE_PAUSES": "0.05,0.2"})
    for when in ("before", "during"):
        for what in CHANGES:
            case(("change", what, when), change=what, at=0 if when == "before" else CHANGED_AT,
                 latency=0 if when == "before" else SHORT_LATENCY)

    def kept_closed(portal):
        portal.hang_up_on_kept = True
    for parallel in (1, 4):
        case(("kept closed", parallel), parallel=parallel, set_up=kept_closed, latency=SHORT_LATENCY * (parallel > 1))

    # A kept connection that breaks off once a part of an answer's head came; a new one the
    # portal closes before any byte of an answer.
    for parallel in (1, 4):
        case(("broken off", parallel), parallel=parallel, set_up=lambda portal: portal.break_off(BROKEN_AT, sent=40),
             extra={"VORLEK_OUTAGE_PAUSES": "0.05,0.2"}, latency=LATENCY * (parallel > 1))
    case("fresh closed", parallel=1, set_up=lambda portal: portal.break_off(BROKEN_AT, fresh=True),
         extra={"VORLEK_OUTAGE_PAUSES": "0.05,0.2"}, latency=0)

    def sets_cookie(portal):
        portal.sets_cookie = "JSESSIONID=SET-BY-THE-PORTAL; Path=/"
    case("cookie set", set_up=sets_cookie, latency=0)
    case("stopped", stop_at=3)
    for parallel in (1, 4, 16):
        case(("stopped in held", parallel), parallel=parallel, stop_in_held=0.2,
             set_up=lambda portal: portal.hold(after=HELD_AFTER))

    def silent(portal):
        portal.outage(("silent", 1.0), after=9)
    case("timed out", set_up=silent, extra={"VORLEK_TIMEOUT": "0.3", "VORLEK_OUTAGE_PAUSES": "0.3,0.5"})
    return cases


@pytest.fixture(scope="module")
def flights(tmp_path_factory):
    base = tmp_path_factory.mktemp("in-flight")
    batches, portals = {}, {}
    with contextlib.ExitStack() as stack:
        for n, (key, (batch, link, set_up, latency)) in enumerate(plan().items()):
            folder = base / str(n)
            folder.mkdir()
            write_phones(folder / "phones.xlsx", PHONES)
            portal = stack.enter_context(StandinPortal(DATA, latency=latency))
            if set_up:
                set_up(portal)
            address = portal.address
            if link:
                address = stack.enter_context(DelayingLink(("127.0.0.1", portal.port), 0.02)).address
            portals[key] = portal
            answers = batch.pop("answers")
            batches[key] = {"cwd": str(folder), "answers": "".join(f"{a}\n" for a in answers),
                            "env": {"VORLEK_PORTAL": address, **batch.pop("env"), **batch.pop("extra", {})},
                            **batch}
        reports, _ = run_batches(CHILD, batches, timeout=240)
        logs = {key: list(portal.log) for key, portal in portals.items()}
        most = {key: portal.most_in_flight for key, portal in portals.items()}
        connections = {key: portal.connections for key, portal in portals.items()}
    return {key: types.SimpleNamespace(report=reports[key], log=logs[key], most=most[key],
                                       connections=connections[key], folder=batches[key]["cwd"])
            for key in batches}


def rows_of(run):
    (result,) = [name for name in os.listdir(run.folder)
                 if name.startswith("phones2") and name.endswith(".xlsx") and not name.endswith(" given up.xlsx")]
    return read_rows(os.path.join(run.folder, result))


def phone_asks(run):
    """How often the portal answered each number's first query (a request it hung up on aside)."""
    counts = {phone: 0 for phone in PHONES}
    for entry, (endpoint, phone, _) in zip([e for e in run.log if e["path"] in ENDPOINT_PATHS], asked(run.log)):
        if endpoint == "phone" and not entry["hung_up"]:
            counts[phone] += 1
    return counts


def left_nothing(run):
    # the batch's threads, its connections, the exchanges' own threads, every descriptor: all gone
    assert (run.report.notes["threads"], run.report.notes["descriptors"]) == ([], []), run.report.notes


def summary(run):
    """The run summary's counts by their words, and how many numbers ended, one way or another."""
    counts = {}
    for line in run.report.stderr.splitlines():
        found = re.fullmatch(r"  ([^:]+): (\d+)(?: \(.*\))?", line)
        if found:
            counts[found[1]] = int(found[2])
    ended = sum(count for words, count in counts.items()
                if words not in ("numbers read", "numbers looked up") and not words.startswith("cut short"))
    return counts, ended


def cut_short(counts):
    return next((count for words, count in counts.items() if words.startswith("cut short")), 0)


def finished(run, dialogues=0):
    assert run.report.outcome == {"returned": "0"}, run.report.stderr
    assert re.fullmatch(batch_output(dialogues), run.report.stdout), run.report.stdout
    assert [row[0] for row in rows_of(run)[1:]] == QUALIFYING, run.report.stderr
    left_nothing(run)
    # each number counted once as looked up, and once by how it ended
    counts, ended = summary(run)
    assert (counts["numbers looked up"], ended, cut_short(counts)) == (len(PHONES), len(PHONES), 0), counts


def waits(run):
    """The waiting lines of the outages the batch waited out, by the outage they belong to."""
    lines = [line for line in run.report.stderr.splitlines() if line.startswith("vorlek: waiting for the portal")]
    return lines, {line.split(", next try")[0] for line in lines}


@pytest.mark.parametrize("parallel", [1, 4, 16])
def test_rows_are_those_of_one_number_at_a_time_in_order_across_a_slow_link(flights, parallel):
    run = flights[("order", parallel)]
    finished(run)
    assert rows_of(run) == rows_of(flights[("order", 1)])
    # never more requests in flight than numbers, each number asked once, over connections kept open
    assert 1 < run.most <= parallel if parallel > 1 else run.most == 1
    assert set(phone_asks(run).values()) == {1}
    assert run.connections <= parallel + 1, run.connections


@pytest.mark.parametrize("question", CHAIN)
def test_a_login_expiring_at_any_question_with_numbers_in_flight_costs_one_dialogue(flights, question):
    """Every number in flight when the session runs out ends; one dialogue; each number that met
    the login page is looked up once more with the new cookie, in order."""
    run = flights[("expiry", question)]
    finished(run, dialogues=1)
    assert run.most > 1
    assert run.report.notes["pauses"] == [10]
    assert set(phone_asks(run).values()) <= {1, 2}
    # nothing is asked with the old cookie once the new one is in use
    cookies = [cookie for _, _, cookie in asked(run.log)]
    assert SESSION not in cookies[cookies.index(NEW_SESSION):]


def test_a_second_dialogue_with_numbers_in_flight_leaves_one_number_at_a_time(flights):
    run = flights["second dialogue"]
    # A number that met the login page with the second cookie too is given up, as one at a time.
    assert run.report.outcome["returned"] in ("0", "3"), run.report.stderr
    assert re.fullmatch(batch_output(2), run.report.stdout), run.report.stdout
    rows = [row[0] for row in rows_of(run)[1:]]
    assert rows == [phone for phone in QUALIFYING if phone in rows]
    assert len(rows) >= len(QUALIFYING) - IN_FLIGHT
    lines = run.report.stderr.splitlines()
    assert any(re.fullmatch(r"vorlek: the portal turned a new session cookie away again while \d+ numbers were "
                            r"looked up at once: the batch goes on one number at a time", line) for line in lines)
    third = [entry for entry in run.log if entry["cookies"].get("JSESSIONID") == THIRD_SESSION]
    assert third and all(entry["in_flight"] == 1 for entry in third)
    # every number counted once as looked up and once by how it ended, none cut short
    counts, ended = summary(run)
    assert (counts["numbers looked up"], ended, cut_short(counts)) == (len(PHONES), len(PHONES), 0), counts
    left_nothing(run)


def test_two_expiries_far_apart_keep_the_numbers_in_flight(flights):
    """A session that runs out long after the last dialogue is an expiry like the first: the
    numbers stay in flight with the third cookie."""
    run = flights["two expiries"]
    finished(run, dialogues=2)
    assert run.report.notes["pauses"] == [10, 10]
    assert not any("one number at a time" in line for line in run.report.stderr.splitlines())
    assert max(entry["in_flight"] for entry in run.log if entry["cookies"].get("JSESSIONID") == THIRD_SESSION) > 1
    assert set(phone_asks(run).values()) <= {1, 2}


def test_an_outage_is_waited_out_by_every_number_in_flight_together(flights):
    run = flights["outage"]
    finished(run)
    assert run.most > 1
    lines, outages = waits(run)
    # one outage, waited out once for all the numbers in flight: one line a pause, all of one outage
    assert lines and len(outages) == 1, lines


@pytest.mark.parametrize("what", CHANGES)
@pytest.mark.parametrize("when", ["before", "during"])
def test_a_change_a_caller_makes_leaves_one_number_at_a_time_with_every_call_seen(flights, what, when):
    run = flights[("change", what, when)]
    finished(run)
    # From the numbers not yet begun when the change came on, one number at a time.
    first_after = 0 if when == "before" else CHANGED_AT + IN_FLIGHT
    later = set(PHONES[first_after:])
    entries = [e for e, (_, phone, _) in zip([e for e in run.log if e["path"] in ENDPOINT_PATHS], asked(run.log))
               if phone in later]
    assert entries and all(entry["in_flight"] == 1 for entry in entries)
    if what in SEES_NUMBERS:
        assert later <= set(run.report.notes["seen"])
    # in flight until the change came
    assert run.most == 1 if when == "before" else run.most > 1


@pytest.mark.parametrize("parallel", [1, 4])
def test_a_kept_connection_the_portal_closed_is_sent_on_again_once(flights, parallel):
    run = flights[("kept closed", parallel)]
    finished(run)
    assert any(entry["hung_up"] for entry in run.log)
    if parallel > 1:
        assert run.most > 1
    # each request the portal hung up on went out again, on a new connection, and was answered
    assert set(phone_asks(run).values()) == {1}
    assert not any(line.startswith("vorlek: query_") for line in run.report.stderr.splitlines())


@pytest.mark.parametrize("key", [("broken off", 1), ("broken off", 4), "fresh closed"])
def test_a_connection_closed_once_an_answer_began_or_before_it_was_ever_kept_is_an_outage(flights, key):
    """A kept connection that breaks off once a part of the answer's head came, or a connection
    of its own the portal closes before any byte of an answer: the request may have reached the
    portal, so it is not sent again; the outage is waited out and its number runs once more."""
    run = flights[key]
    finished(run)
    (broken,) = [n for n, entry in enumerate(run.log) if entry["broken_off"] or entry["hung_up"]]
    assert broken == BROKEN_AT and run.log[broken]["first_on_connection"] == (key == "fresh closed")
    endpoint, phone, _ = asked(run.log)[broken]
    lines, outages = waits(run)
    assert lines and len(outages) == 1, run.report.stderr
    assert any(line.startswith(f"vorlek: {QUERY_OF[endpoint]} {phone}: ") for line in run.report.stderr.splitlines())
    # asked once more only as the outage's rerun, from the number's first question on; no other
    # number, and no other request, asked twice
    counts = collections.Counter(asked(run.log))
    again = {(question, phone, SESSION) for question in CHAIN[:CHAIN.index(endpoint) + 1]}
    assert {ask for ask, count in counts.items() if count > 1} == again, counts
    assert {counts[ask] for ask in again} == {2}, counts


def test_a_cookie_the_portal_sets_is_never_sent_back(flights):
    run = flights["cookie set"]
    finished(run)
    assert {entry["cookies"].get("JSESSIONID") for entry in run.log} == {SESSION}


def test_a_stop_leaves_no_thread_or_connection_and_counts_every_number_in_flight(flights):
    run = flights["stopped"]
    assert run.report.outcome == {"returned": "130"}, run.report.stderr
    left_nothing(run)
    assert run.most > 1
    counts, ended = summary(run)
    assert counts["numbers looked up"] == ended + cut_short(counts) and 1 <= cut_short(counts) <= IN_FLIGHT, counts


@pytest.mark.parametrize("parallel", [1, 4, 16])
def test_a_stop_while_the_portal_holds_every_request_ends_at_once(flights, parallel):
    """Ctrl-C while each number in flight waits on a portal that answers nothing: the exchanges
    end at once, none goes out again, and nothing of the batch is left."""
    run = flights[("stopped in held", parallel)]
    assert run.report.outcome == {"returned": "130"}, run.report.stderr
    # requests came in once the portal held them: they were waiting on it at the stop
    held = run.log[HELD_AFTER:]
    assert held and len(held) <= parallel, len(run.log)
    assert run.report.notes["stop_seconds"] < 1.0, run.report.notes
    left_nothing(run)
    counts, ended = summary(run)
    assert counts["numbers looked up"] == ended + cut_short(counts) and 1 <= cut_short(counts) <= parallel, counts


def test_an_exchange_past_its_bound_leaves_no_thread_or_connection(flights):
    run = flights["timed out"]
    finished(run)
    assert run.most > 1
    assert any("no answer within 0.3 s" in line for line in run.report.stderr.splitlines())


BAD_PACES = {"VORLEK_PARALLEL": ["0", "17", "", "four", "2.5", "-1", "+4", " 4"],
             "VORLEK_UNUSABLE": ["", "skip", "Give-up"]}


@pytest.mark.parametrize("variable, value", [(v, x) for v, values in BAD_PACES.items() for x in values])
def test_a_bad_pace_is_refused_before_the_first_prompt(mod, tmp_path, monkeypatch, variable, value):
    monkeypatch.setenv(variable, value)
    monkeypatch.setattr("builtins.input", lambda *args: pytest.fail("a prompt came"))
    with pytest.raises(ValueError) as raised:
        mod.main()
    assert str(raised.value).startswith(f"{variable} must be ") and str(raised.value).endswith(f", not {value!r}")
