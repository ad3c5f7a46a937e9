"""One phone number through the four queries: its row, how it ends without one, and the login
dialogue wherever the login expires."""
import contextlib
import decimal
import io
import os
import re
import sys
import types
from pathlib import Path

import pytest

from support import (CASE, CHAIN, COOKIE_PROMPT, DETAILS, DIALOGUE, EXPIRED, HEADER, MEANS, MISSING, PHONE, QUERIES,
                     RECORD, ROW, SAMPLE_ROWS, SESSION, TEMPORARY, USER_AGENT, Chain, FakeTime, ListSheet, Sheet, asked,
                     batch_output, journal_of, read_rows, run_batches, sample_data, write_phones)
from support import FakeWorkbook as Book
from standin_portal import StandinPortal

NEW_SESSION = "NEW-SESSION-0002"

# Each batch runs the `vorlek` command's entry point with a `time` whose sleep only records, so the
# ten-second pause costs nothing; with `refused`, `get_res` raises for that number. A batch with
# numbers in flight keeps the `time` its load bound, whose sleep is replaced: any other change
# would leave one number at a time.
CHILD = """
import sys, time, types
import vorlek, vorlek_cli
real_get_res = vorlek.get_res
real_sleep = time.sleep

def refusing(refused):
    def get_res(phone, *rest):
        if phone == refused:
            raise RuntimeError("disk gone")
        return real_get_res(phone, *rest)
    return get_res

def one(batch, notes):
    pauses = []
    if batch["in_flight"]:
        time.sleep = pauses.append
    else:
        vorlek.time = types.SimpleNamespace(sleep=pauses.append)
    vorlek.get_res = refusing(batch["refused"]) if batch["refused"] else real_get_res
    try:
        return vorlek_cli.run([])
    finally:
        vorlek.get_res = real_get_res
        vorlek.time, time.sleep = time, real_sleep
        print("pauses", pauses, file=sys.stderr)
"""
BATCHES = {}  # key: (the portal's data or None for the sample, its sessions' changes, phones, answers, refused)
# The batches that look a few numbers up at once, against a portal that takes a moment for each
# answer, so that their exchanges overlap.
IN_FLIGHT = set()
IN_FLIGHT_LATENCY = 0.005


def given_up_list(path):
    """Whether `path` is the workbook a finished batch lists the numbers it gave up in."""
    return path.name.endswith(" given up.xlsx")


def run_all(base, stack):
    """Every batch of the file in one child, each against a stand-in portal of its own: the
    command's result, the rows of the one result workbook it made, and what the portal was asked."""
    batches, portals = {}, {}
    for n, (key, (data, sessions, phones, answers, refused)) in enumerate(BATCHES.items()):
        folder = base / str(n)
        folder.mkdir()
        source = write_phones(folder / "phones.xlsx", phones)
        in_flight = key in IN_FLIGHT
        portal = portals[key] = stack.enter_context(StandinPortal(data=data,
                                                                  latency=IN_FLIGHT_LATENCY if in_flight else 0))
        sessions(portal)
        env = {"VORLEK_PORTAL": portal.address, **({"VORLEK_PARALLEL": "4"} if in_flight else {})}
        batches[key] = {"cwd": str(folder), "env": env, "in_flight": in_flight,
                        "answers": "".join(f"{a}\n" for a in [source, *answers]), "refused": refused}
    reports, _ = run_batches(CHILD, batches)
    done = {}
    for key, report in reports.items():
        assert "returned" in report.outcome, report.outcome
        result = types.SimpleNamespace(returncode=int(report.outcome["returned"]), stdout=report.stdout,
                                       stderr=report.stderr)
        folder = Path(batches[key]["cwd"])
        made = [p for p in folder.glob("phones*.xlsx") if p.name != "phones.xlsx" and not given_up_list(p)]
        assert len(made) == 1, (result.stdout, result.stderr)
        listed = [p for p in folder.iterdir() if given_up_list(p)]
        done[key] = types.SimpleNamespace(result=result, rows=read_rows(made[0]), asked=asked(portals[key].log),
                                          folder=folder, given_up=read_rows(listed[0]) if listed else None,
                                          most=portals[key].most_in_flight)
    return done


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    with contextlib.ExitStack() as stack:
        return run_all(tmp_path_factory.mktemp("batches"), stack)


def kinds(row):
    # a whole float such as 88.0 comes back from the file as an int: text versus number is what
    # the file can tell
    return ["number" if type(v) in (int, float) else type(v).__name__ for v in row]


# ---------------------------------------------------------------- end to end, through the command

def no_change(portal):
    pass


# Every sample number through one real batch against the stand-in portal.
BATCHES["sample"] = (None, no_change, [13800000001, 13800000000, 13800000002, 13800000004, 13800000005,
                                       13800000006, 13800000007, 13800000008, 13800000003, 13800000009],
                     [SESSION], None)


def warnings_of(result):
    return [line for line in result.stderr.splitlines() if line.startswith("vorlek: query_")]


def test_qualifying_numbers_give_exactly_their_rows_in_order(runs):
    run = runs["sample"]
    result, rows, requests = run.result, run.rows, run.asked
    assert result.returncode == 0
    assert result.stderr.splitlines()[-1] == "pauses []" and warnings_of(result) == []
    assert re.fullmatch(batch_output(), result.stdout), result.stdout
    expected = [HEADER, *SAMPLE_ROWS.values()]
    assert rows == expected
    assert [kinds(r) for r in rows] == [kinds(r) for r in expected]
    assert {cookie for _, _, cookie in requests} == {SESSION}


NO_ROW_CASES = {  # id: (phone, endpoints asked for it, in order)
    "unknown-subscriber": ("13800000000", ["phone"]),
    "no-expansion-case": ("13800000004", ["phone", "activity"]),
    "expansion-cases-without-wuyou": ("13800000005", ["phone", "activity"]),
    "no-current-month-means": ("13800000006", ["phone", "activity", "means"]),
    "details-unknown": ("13800000007", ["phone", "activity", "means", "details"]),
    "empty-case-list": ("13800000008", ["phone", "activity"]),
}


@pytest.mark.parametrize("phone, endpoints", NO_ROW_CASES.values(), ids=list(NO_ROW_CASES))
def test_each_way_a_number_ends_without_a_row(runs, phone, endpoints):
    rows, requests = runs["sample"].rows, runs["sample"].asked
    assert [name for name, asked_for, _ in requests if asked_for == phone] == endpoints
    assert [row for row in rows if row[0] == phone] == []


def expiring_at(question):
    def sessions(portal):
        portal.sessions.add(NEW_SESSION)
        # the first number's four requests, then the second's up to `question`
        portal.expire_after(SESSION, 4 + CHAIN.index(question))
    return sessions


EXPIRING = [13800000001, 13800000002, 13800000003]
for question in CHAIN:
    for in_flight in (False, True):
        BATCHES[("expiry", question, in_flight)] = (None, expiring_at(question), EXPIRING,
                                                    [SESSION, f"  {NEW_SESSION} "], None)
        if in_flight:
            IN_FLIGHT.add(("expiry", question, in_flight))


@pytest.mark.parametrize("in_flight", [False, True], ids=["one at a time", "in flight"])
@pytest.mark.parametrize("question", CHAIN)
def test_a_login_expiring_at_any_question_loses_no_number(runs, question, in_flight):
    """The session runs out after the first number's four questions and `question` more: after
    the one dialogue, each number that met the login page is run again from its first question
    with the new cookie, and every row is written. One at a time, that is the second number."""
    run = runs[("expiry", question, in_flight)]
    result, rows = run.result, run.rows
    at = CHAIN.index(question)
    assert result.returncode == 0
    assert result.stderr.splitlines()[-1] == "pauses [10]"
    assert re.fullmatch(batch_output(dialogues=1), result.stdout), result.stdout
    assert rows == [HEADER, *(SAMPLE_ROWS[str(phone)] for phone in EXPIRING)]
    assert "  given up after the login dialogue: 0" in result.stderr.splitlines()
    if not in_flight:
        assert run.asked == [
            *[(name, "13800000001", SESSION) for name in CHAIN],
            *[(name, "13800000002", SESSION) for name in CHAIN[:at + 1]],
            *[(name, "13800000002", NEW_SESSION) for name in CHAIN],
            *[(name, "13800000003", NEW_SESSION) for name in CHAIN],
        ]
        (warning,) = warnings_of(result)
        assert warning.startswith(f"vorlek: query_{question} 13800000002: the portal answered with its login page")
        return
    assert run.most > 1
    # Each number: its questions with the old cookie up to the one the login page answered, then
    # all of them again with the new one; or all of them with the old cookie, answered before it
    # ran out. Nothing is asked with the old cookie once the new one is in use.
    cookies = [cookie for _, _, cookie in run.asked]
    assert SESSION not in cookies[cookies.index(NEW_SESSION):]
    met = []
    for phone in map(str, EXPIRING):
        own = [(name, cookie) for name, asked_for, cookie in run.asked if asked_for == phone]
        if own == [(name, SESSION) for name in CHAIN]:
            continue
        stop = own.index((CHAIN[0], NEW_SESSION))
        assert own == [(name, SESSION) for name in CHAIN[:stop]] + [(name, NEW_SESSION) for name in CHAIN], own
        met.append((phone, CHAIN[stop - 1]))
    # the first in the input's order is the one whose refusal is told, and that asks for the cookie
    assert met, run.asked
    (warning,) = warnings_of(result)
    phone, name = met[0]
    assert warning.startswith(f"vorlek: query_{name} {phone}: the portal answered with its login page"), warning


# The cookie pasted with its name, as a browser lists it, at the first prompt and at the dialogue.
BATCHES["pasted with its name"] = (None, expiring_at("phone"), [13800000001, 13800000002, 13800000003],
                                   [f"JSESSIONID={SESSION}", f" jsessionid = {NEW_SESSION} "], None)


def test_a_cookie_pasted_with_its_name_gives_the_rows_of_its_value(runs):
    run = runs["pasted with its name"]
    assert run.result.returncode == 0, run.result.stderr
    assert re.fullmatch(batch_output(dialogues=1), run.result.stdout), run.result.stdout
    assert run.rows == [HEADER, SAMPLE_ROWS["13800000001"], SAMPLE_ROWS["13800000002"], SAMPLE_ROWS["13800000003"]]
    assert [cookie for _, _, cookie in run.asked] == [SESSION] * 5 + [NEW_SESSION] * 8
    said = "vorlek: the session cookie was typed with its name: the value after JSESSIONID= is taken"
    assert run.result.stderr.splitlines().count(said) == 2


BATCHES[("ending", "get_res-raises")] = (None, no_change, [13800000001, 13800000002, 13800000003], [SESSION],
                                         "13800000002")


def test_run_ended_by_an_exception_keeps_the_rows_saved_before(runs):
    run = runs[("ending", "get_res-raises")]
    result, rows = run.result, run.rows
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == "vorlek: the run ended on an error: disk gone" and lines[-1] == "pauses []"
    assert re.fullmatch(batch_output(finished=False), result.stdout), result.stdout
    assert rows == [HEADER, SAMPLE_ROWS["13800000001"]]
    assert "13800000003" not in {phone for _, phone, _ in run.asked}
    # the result, and the journal its batch resumes from
    (made,) = run.folder.glob("phones2*.xlsx")
    assert sorted(p.name for p in run.folder.iterdir() if p.name != "phones.xlsx") == sorted(
        [made.name, journal_of(made.name)])


def _lose_fee(subscribers):
    del subscribers["13800000002"]["record"]["CUR_FEE"]


def _unusable_at_every_query(portal):
    # the numbers whose records the stand-in spoils, one for each query, and the field each
    # spoils; 13800000001 and 13800000009 stay whole
    portal.unusable.update({"13800000002": "phone", "13800000003": "activity", "13800000006": "means",
                            "13800000004": "details"})


UNUSABLE_SAMPLE = sample_data(_lose_fee)
UNUSABLE_SAMPLE["subscribers"]["13800000004"] = UNUSABLE_SAMPLE["subscribers"]["13800000001"]
UNUSABLE_PHONES = [13800000001, 13800000002, 13800000003, 13800000006, 13800000004, 13800000009]
# id: (the portal's data, what the stand-in spoils, each given-up number with its query, its field
# and the library's text of the error its line names, None where the field is missing)
UNUSABLE_CASES = {
    "record-lacks-fee": (sample_data(_lose_fee), no_change, [
        ("13800000002", "query_phone", "CUR_FEE", None)]),
    "one-at-each-query": (UNUSABLE_SAMPLE, _unusable_at_every_query, [
        ("13800000002", "query_phone", "OPEN_TIME", "'int' object is unsliceable"),
        ("13800000003", "query_activity", "object", "object of type 'NoneType' has no len()"),
        ("13800000006", "query_means", "means_name", "argument of type 'NoneType' is not iterable"),
        ("13800000004", "query_details", "area_code", "Cannot convert ['城关区东岗网格'] to Excel")]),
}
BATCHES.update({("unusable", case): (data, spoil, [13800000001, 13800000002, 13800000003]
                                     if case == "record-lacks-fee" else UNUSABLE_PHONES, [SESSION], None)
                for case, (data, spoil, _) in UNUSABLE_CASES.items()})


@pytest.mark.parametrize("case", list(UNUSABLE_CASES))
def test_a_record_the_pipeline_cannot_use_gives_its_number_up_and_the_batch_goes_on(runs, case):
    given_up = UNUSABLE_CASES[case][2]
    lines = [f"vorlek: {query} {phone}: the portal's record has no {field}; the number is given up" if error is None else
             f"vorlek: {query} {phone}: the portal's record cannot be used at {field} ({error}); the number is given up"
             for phone, query, field, error in given_up]
    run = runs[("unusable", case)]
    result = run.result
    assert result.returncode == 3, result.stderr
    assert re.fullmatch(batch_output(), result.stdout), result.stdout
    assert [line for line in result.stderr.splitlines() if "the number is given up" in line] == lines
    assert f"  given up, the portal's record could not be used: {len(lines)}" in result.stderr.splitlines()
    whole = ["13800000001", "13800000003"] if case == "record-lacks-fee" else ["13800000001", "13800000009"]
    assert run.rows == [HEADER, *(SAMPLE_ROWS[phone] for phone in whole)]
    # every number was looked up once, those behind the spoiled ones included
    phones = [phone for name, phone, _ in run.asked if name == "phone"]
    assert phones == [str(p) for p in (UNUSABLE_PHONES if case != "record-lacks-fee" else
                                       [13800000001, 13800000002, 13800000003])]
    assert [p.name for p in run.folder.iterdir() if p.name.startswith(".")] == []  # finished: no journal
    # listed beside the result, in the order of the input, each with why, to be looked up again
    assert run.given_up == [[phone, f"given up: the portal's record from {query} cannot be used at {field}"]
                            for phone, query, field, _ in given_up]
    (listed,) = [p.name for p in run.folder.iterdir() if given_up_list(p)]
    assert result.stderr.splitlines()[-2] == (f"vorlek: the numbers given up ({len(given_up)}) are listed in "
                                              f"{run.folder / listed}: a new batch can take it as its input")


# ---------------------------------------------------------------- `get_res` with bound substitutes

@pytest.fixture
def pauses(monkeypatch, mod):
    time = FakeTime()
    monkeypatch.setattr(mod, "time", time)
    return time.pauses


def with_record(**changes):
    record = dict(RECORD)
    for key, value in changes.items():
        if value is MISSING:
            del record[key]
        else:
            record[key] = value
    return record


def test_a_number_that_passes_every_lookup_gives_one_row_saved_once(mod, monkeypatch, capsys, res_path):
    chain = Chain(monkeypatch, mod)
    cookies, ws, wk = {"JSESSIONID": SESSION}, [], Book()
    assert mod.get_res(PHONE, cookies, wk, ws, res_path) is None
    assert ws == [ROW]
    assert type(ws[0]) is list and type(ws[0][6]) is float
    # saved once, to a file of its own beside the result; a save that writes nothing replaces nothing
    (saved,) = wk.saved
    assert os.path.dirname(saved) == os.path.dirname(res_path)
    assert re.fullmatch(TEMPORARY.format(name=re.escape("result.xlsx")), os.path.basename(saved))
    assert os.listdir(os.path.dirname(res_path)) == []
    assert chain.names == QUERIES
    assert capsys.readouterr() == ("", "")
    assert cookies == {"JSESSIONID": SESSION}


HOST_CASES = {  # id: (VORLEK_PORTAL or None, expected Host)
    "default": (None, "127.0.0.1:9004"),
    "setting": ("portal.example:8080", "portal.example:8080"),
}


@pytest.mark.parametrize("setting, host", HOST_CASES.values(), ids=list(HOST_CASES))
def test_queries_get_positional_arguments_and_a_new_header_mapping(mod, monkeypatch, res_path, setting, host):
    if setting is None:
        monkeypatch.delenv("VORLEK_PORTAL", raising=False)
    else:
        monkeypatch.setenv("VORLEK_PORTAL", setting)
    chain = Chain(monkeypatch, mod)
    cookies = {"JSESSIONID": SESSION}
    mod.get_res(PHONE, cookies, Book(), [], res_path)
    mod.get_res(PHONE, cookies, Book(), [], res_path)
    first, second = chain.calls[:4], chain.calls[4:]
    headers = first[0][1][1]
    assert type(headers) is dict
    assert list(headers.items()) == [("Host", host), ("Connection", "keep-alive"), ("User-Agent", USER_AGENT)]
    assert first == [
        ("query_phone", (PHONE, headers, cookies), {}),
        ("query_activity", (PHONE, "膨胀", headers, cookies), {}),
        ("query_means", (PHONE, CASE, headers, cookies), {}),
        ("query_details", (PHONE, headers, cookies), {}),
    ]
    assert all(args[0] is PHONE and args[-2] is headers and args[-1] is cookies for _, args, _ in first)
    assert first[2][1][1] is CASE
    assert second[0][1][1] == headers and second[0][1][1] is not headers


def generator(*items):
    def answer(*_):
        yield from items
    return answer


def breaks_after(*items):
    def answer(*_):
        yield from items
        raise LookupError("portal stream broke")
    return answer


UNPACK_CASES = {  # id: (what query_phone returns, exception type, exact message)
    "tuple-of-one": ((True,), ValueError, "need more than 1 value to unpack"),
    "empty-tuple": ((), ValueError, "need more than 0 values to unpack"),
    "empty-list": ([], ValueError, "need more than 0 values to unpack"),
    "tuple-of-three": ((True, RECORD, 1), ValueError, "too many values to unpack (expected 2)"),
    "list-of-three": (lambda *_: [True, RECORD, 1], ValueError, "too many values to unpack (expected 2)"),
    "generator-of-one": (generator(True), ValueError, "need more than 1 value to unpack"),
    "generator-of-none": (generator(), ValueError, "need more than 0 values to unpack"),
    "generator-of-three": (generator(True, RECORD, 1), ValueError, "too many values to unpack (expected 2)"),
    "iteration-fails-early": (breaks_after(True), LookupError, "portal stream broke"),
    "iteration-fails-after-two": (breaks_after(True, RECORD), LookupError, "portal stream broke"),
    "not-iterable": (None, TypeError, None),
}


@pytest.mark.parametrize("answer, error, message", UNPACK_CASES.values(), ids=list(UNPACK_CASES))
def test_result_pair_unpacking_errors(mod, monkeypatch, res_path, answer, error, message):
    chain = Chain(monkeypatch, mod, query_phone=[answer(PHONE) if callable(answer) else answer])
    ws, wk = [], Book()
    with pytest.raises(error) as caught:
        mod.get_res(PHONE, {"JSESSIONID": SESSION}, wk, ws, res_path)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert (chain.names, ws, wk.saved) == (["query_phone"], [], [])


@pytest.mark.parametrize("query", QUERIES)
def test_every_query_result_is_unpacked(mod, monkeypatch, res_path, query):
    chain = Chain(monkeypatch, mod, **{query: (True, None, None)})
    with pytest.raises(ValueError) as caught:
        mod.get_res(PHONE, {}, Book(), [], res_path)
    assert str(caught.value) == "too many values to unpack (expected 2)"
    assert chain.names == QUERIES[:QUERIES.index(query) + 1]


class TuplePair(tuple):
    pass


def test_pairs_of_other_shapes_are_iterated(mod, monkeypatch, res_path):
    Chain(monkeypatch, mod, query_phone=[[True, RECORD]], query_activity=generator(True, [CASE]),
          query_means=lambda *_: iter((True, MEANS)), query_details=[TuplePair((1, DETAILS))])
    ws = []
    mod.get_res(PHONE, {}, Book(), ws, res_path)
    assert ws == [ROW]


A = {"mkname": "流量膨胀无忧版活动", "mkcaseid": "A"}
B = {"mkname": "膨胀无忧版第二期", "mkcaseid": "B"}

SCAN_CASES = {  # id: (case list, index of the chosen case, or None for no row, or the exception)
    "first-of-two-matches": ([A, B], 0),
    "edition-word-before-filter-word": ([{"mkname": "无忧版流量膨胀"}], 0),
    "filter-word-only-skipped": ([{"mkname": "流量膨胀标准版"}, B], 1),
    "edition-word-only-skipped": ([{"mkname": "无忧版宽带"}, A], 1),
    "no-name-matches": ([{"mkname": "无忧版宽带"}, {"mkname": "流量膨胀标准版"}], None),
    "empty-list": ([], None),
    "empty-mapping": ({}, None),
    "tuple-of-cases": ((B, A), 0),
    "entry-without-name-behind-match": ([A, {"mkcaseid": "X"}], 0),
    "entry-without-name-before-match": ([{"mkcaseid": "X"}, A], KeyError("mkname")),
    "null-name-before-match": ([{"mkname": None}, A], TypeError),
    "null-list": (None, TypeError),
}


@pytest.mark.parametrize("cases, outcome", SCAN_CASES.values(), ids=list(SCAN_CASES))
def test_case_scan_takes_the_first_name_with_both_words(mod, monkeypatch, res_path, cases, outcome):
    chain = Chain(monkeypatch, mod, query_activity=(True, cases))
    ws = []
    if isinstance(outcome, int):
        mod.get_res(PHONE, {}, Book(), ws, res_path)
        chosen = chain.calls[2][1][1]
        assert chosen is cases[outcome]
        assert ws == [[PHONE, chosen["mkname"], *ROW[2:]]]
    elif outcome is None:
        assert mod.get_res(PHONE, {}, Book(), ws, res_path) is None
        assert (chain.names, ws) == (QUERIES[:2], [])
    else:
        error = outcome if isinstance(outcome, type) else type(outcome)
        with pytest.raises(error) as caught:
            mod.get_res(PHONE, {}, Book(), ws, res_path)
        if not isinstance(outcome, type):
            assert caught.value.args == outcome.args
        assert (chain.names, ws) == (QUERIES[:2], [])


CONVERSION_CASES = {  # id: (record changes, (column 6, column 7) or (exception type, exact message))
    "fee-number": ({"CUR_FEE": 250}, ("20190315", 2.5)),
    "fee-text": ({"CUR_FEE": "250"}, ("20190315", 2.5)),
    "fee-zero": ({"CUR_FEE": 0}, ("20190315", 0.0)),
    "fee-minus-one": ({"CUR_FEE": -1}, ("20190315", -0.01)),
    "fee-float": ({"CUR_FEE": 12.5}, ("20190315", 0.125)),
    "fee-text-with-blanks": ({"CUR_FEE": " 12.5 "}, ("20190315", 0.125)),
    "fee-exponent-text": ({"CUR_FEE": "1e3"}, ("20190315", 10.0)),
    "fee-decimal": ({"CUR_FEE": decimal.Decimal("250")}, ("20190315", 2.5)),
    "fee-true": ({"CUR_FEE": True}, ("20190315", 0.01)),
    "fee-not-a-number": ({"CUR_FEE": "abc"}, (ValueError, "could not convert string to float: 'abc'")),
    "fee-empty-text": ({"CUR_FEE": ""}, (ValueError, "could not convert string to float: ''")),
    "fee-null": ({"CUR_FEE": None},
                 (TypeError, "float() argument must be a string or a real number, not 'NoneType'")),
    "fee-list": ({"CUR_FEE": [250]},
                 (TypeError, "float() argument must be a string or a real number, not 'list'")),
    "fee-missing": ({"CUR_FEE": MISSING}, (KeyError, "'CUR_FEE'")),
    "open-time-seven": ({"OPEN_TIME": "1234567"}, ("1", 123.45)),
    "open-time-six": ({"OPEN_TIME": "123456"}, ("", 123.45)),
    "open-time-short": ({"OPEN_TIME": "12345"}, ("", 123.45)),
    "open-time-list": ({"OPEN_TIME": list(range(8))}, ([0, 1], 123.45)),
    "open-time-number": ({"OPEN_TIME": 12345}, (TypeError, "'int' object is unsliceable")),
    "open-time-null": ({"OPEN_TIME": None}, (TypeError, "'NoneType' object is unsliceable")),
    "open-time-sliced-before-fee-read": ({"OPEN_TIME": 1.5, "CUR_FEE": MISSING},
                                         (TypeError, "'float' object is unsliceable")),
    "name-read-before-open-time": ({"CUST_NAME": MISSING, "OPEN_TIME": None}, (KeyError, "'CUST_NAME'")),
}


@pytest.mark.parametrize("changes, expected", CONVERSION_CASES.values(), ids=list(CONVERSION_CASES))
def test_open_time_and_fee_conversions(mod, monkeypatch, res_path, changes, expected):
    Chain(monkeypatch, mod, query_phone=(True, with_record(**changes)))
    ws = []
    if isinstance(expected[0], type):
        with pytest.raises(expected[0]) as caught:
            mod.get_res(PHONE, {}, Book(), ws, res_path)
        assert (type(caught.value), str(caught.value)) == expected
        assert ws == []
    else:
        mod.get_res(PHONE, {}, Book(), ws, res_path)
        assert (ws[0][5], ws[0][6]) == expected
        assert type(ws[0][6]) is float


BEFORE_MEANS_FLAG_CASES = {  # id: (record changes, what get_res raises, or None)
    "record-lacks-fee": ({"CUR_FEE": MISSING}, KeyError("CUR_FEE")),
    "fee-not-a-number": ({"CUR_FEE": "n/a"}, ValueError("could not convert string to float: 'n/a'")),
    "open-time-unsliceable": ({"OPEN_TIME": 0}, TypeError("'int' object is unsliceable")),
    "every-key-present": ({}, None),
}


@pytest.mark.parametrize("changes, error", BEFORE_MEANS_FLAG_CASES.values(), ids=list(BEFORE_MEANS_FLAG_CASES))
def test_row_is_built_before_the_means_flag_is_tested(mod, monkeypatch, res_path, changes, error):
    chain = Chain(monkeypatch, mod, query_phone=(True, with_record(**changes)),
                  query_means=(False, "无当月生效"))
    ws, wk = [], Book()
    if error is None:
        assert mod.get_res(PHONE, {}, wk, ws, res_path) is None
    else:
        with pytest.raises(type(error)) as caught:
            mod.get_res(PHONE, {}, wk, ws, res_path)
        assert caught.value.args == error.args
    assert (chain.names, ws, wk.saved) == (QUERIES[:3], [], [])


def test_missing_details_key_leaves_the_sheet_untouched(mod, monkeypatch, res_path):
    details = {k: v for k, v in DETAILS.items() if k != "area_code"}
    Chain(monkeypatch, mod, query_details=(True, details))
    ws, wk = [], Book()
    with pytest.raises(KeyError) as caught:
        mod.get_res(PHONE, {}, wk, ws, res_path)
    assert caught.value.args == ("area_code",)
    assert (ws, wk.saved) == ([], [])


OUTCOME_CASES = {  # id: (query answers, queries made)
    "unknown-subscriber": ({"query_phone": (False, "未查询到用户信息")}, 1),
    "subscriber-message-null": ({"query_phone": (False, None)}, 1),
    "subscriber-message-only-contains-expired": ({"query_phone": (False, EXPIRED + "，请重新登录")}, 1),
    "subscriber-flag-zero": ({"query_phone": (0, RECORD)}, 1),
    "case-search-fails": ({"query_activity": (False, "未查询到用户信息")}, 2),
    "case-search-message-only-contains-expired": ({"query_activity": (False, "登录状态过期了")}, 2),
    "case-flag-empty-text": ({"query_activity": ("", [CASE])}, 2),
    "means-fails": ({"query_means": (False, "无当月生效")}, 3),
    "means-message-null": ({"query_means": (False, None)}, 3),
    "details-fail": ({"query_details": (False, "未查询到该用户信息")}, 4),
}


@pytest.mark.parametrize("answers, made", OUTCOME_CASES.values(), ids=list(OUTCOME_CASES))
def test_a_failed_lookup_ends_the_number_silently(mod, monkeypatch, capsys, pauses, res_path, answers, made):
    chain = Chain(monkeypatch, mod, **answers)
    cookies, ws, wk = {"JSESSIONID": SESSION}, [], Book()
    assert mod.get_res(PHONE, cookies, wk, ws, res_path) is None
    assert chain.names == QUERIES[:made]
    assert (ws, wk.saved, pauses) == ([], [], [])
    assert capsys.readouterr() == ("", "")
    assert cookies == {"JSESSIONID": SESSION}


SHEET_CASES = {  # id: (sheet factory, what the sheet holds afterwards)
    "plain-list": (list, lambda ws: list(ws)),
    "list-subclass": (ListSheet, lambda ws: [row for _, row in ws]),
    "other-object": (Sheet, lambda ws: ws.rows),
}


@pytest.mark.parametrize("make, rows", SHEET_CASES.values(), ids=list(SHEET_CASES))
def test_row_goes_to_a_list_directly_or_through_append(mod, monkeypatch, res_path, make, rows):
    Chain(monkeypatch, mod)
    ws = make()
    assert mod.get_res(PHONE, {}, Book(), ws, res_path) is None
    assert rows(ws) == [ROW]
    if make is ListSheet:
        assert ws[0][0] == "through append"


# ---------------------------------------------------------------- the expired-login dialogue

def chain_with(cookie):
    return [(query, cookie) for query in QUERIES]


EXP = (False, EXPIRED)
# id: (query answers, in turn; events after the first dialogue's pause; row written)
EXPIRY_CASES = {
    "at-the-subscriber-lookup": ({"query_phone": [EXP, (True, RECORD)]}, [("query_phone", SESSION)],
                                 chain_with(NEW_SESSION), True),
    "at-the-case-search": ({"query_activity": [EXP, (True, [CASE])]}, chain_with(SESSION)[:2],
                           chain_with(NEW_SESSION), True),
    "at-the-means-lookup": ({"query_means": [EXP, (True, MEANS)]}, chain_with(SESSION)[:3],
                            chain_with(NEW_SESSION), True),
    "at-the-details-lookup": ({"query_details": [EXP, (True, DETAILS)]}, chain_with(SESSION),
                              chain_with(NEW_SESSION), True),
    "then-an-unknown-subscriber": ({"query_phone": [EXP, (False, "未查询到用户信息")]}, [("query_phone", SESSION)],
                                   [("query_phone", NEW_SESSION)], False),
    # a second expiry for the same number: the dialogue again, and the number is given up
    "twice-at-the-details-lookup": ({"query_details": [EXP, EXP]}, chain_with(SESSION),
                                    chain_with(NEW_SESSION) + [("sleep", 10)], False),
    "at-the-subscriber-then-the-means": ({"query_phone": [EXP, (True, RECORD)], "query_means": [EXP]},
                                         [("query_phone", SESSION)],
                                         chain_with(NEW_SESSION)[:3] + [("sleep", 10)], False),
}


@pytest.mark.parametrize("answers, before, after, written", EXPIRY_CASES.values(), ids=list(EXPIRY_CASES))
def test_an_expired_login_at_any_query_runs_the_number_once_more(
        mod, monkeypatch, capsys, res_path, answers, before, after, written):
    events = []
    monkeypatch.setattr(mod, "time", FakeTime(events))
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"  {NEW_SESSION} \n\tTHIRD\n"))
    Chain(monkeypatch, mod, events=events, **answers)
    cookies, ws, wk = {"JSESSIONID": SESSION}, [], Book()
    assert mod.get_res(PHONE, cookies, wk, ws, res_path) is None
    dialogues = 1 + (after[-1:] == [("sleep", 10)])
    assert capsys.readouterr() == (DIALOGUE * dialogues, "")
    assert events == before + [("sleep", 10)] + after
    assert all(type(s) is int for kind, s in events if kind == "sleep")
    assert cookies == {"JSESSIONID": "THIRD" if dialogues == 2 else NEW_SESSION}
    assert (ws, len(wk.saved)) == (([ROW], 1) if written else ([], 0))


ANSWER_CASES = {  # id: (lines typed, cookie stored)
    "blanks-around": ("  ABC-123  \n", "ABC-123"),
    "tabs-and-return": ("\tABC\r\n", "ABC"),
    "empty": ("\n", ""),
    "blanks-only": ("   \n", ""),
    "inner-blank-refused": (" A B \nAB\n", "AB"),
}
# each refused answer is asked for again


@pytest.mark.parametrize("typed, stored", ANSWER_CASES.values(), ids=list(ANSWER_CASES))
def test_dialogue_stores_the_stripped_answer_in_the_callers_mapping(
        mod, monkeypatch, capsys, pauses, res_path, typed, stored):
    monkeypatch.setattr(sys, "stdin", io.StringIO(typed + "unused\n"))
    Chain(monkeypatch, mod, query_phone=[(False, EXPIRED), (False, "未查询到用户信息")])
    cookies = {"JSESSIONID": SESSION}
    mod.get_res(PHONE, cookies, Book(), [], res_path)
    assert cookies == {"JSESSIONID": stored}
    assert pauses == [10]
    assert capsys.readouterr().out == DIALOGUE + COOKIE_PROMPT * (typed.count("\n") - 1)
    assert sys.stdin.read() == "unused\n"


def test_dialogue_ended_by_end_of_input_keeps_the_cookie(mod, monkeypatch, pauses, res_path):
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    chain = Chain(monkeypatch, mod, query_phone=(False, EXPIRED))
    cookies = {"JSESSIONID": SESSION}
    with pytest.raises(EOFError):
        mod.get_res(PHONE, cookies, Book(), [], res_path)
    assert (cookies, pauses, chain.names) == ({"JSESSIONID": SESSION}, [], ["query_phone"])


def test_interrupt_during_the_pause_propagates_after_the_cookie_is_stored(mod, monkeypatch, res_path):
    interrupt = KeyboardInterrupt()

    def sleep(seconds):
        raise interrupt
    monkeypatch.setattr(mod, "time", types.SimpleNamespace(sleep=sleep))
    monkeypatch.setattr(sys, "stdin", io.StringIO(NEW_SESSION + "\n"))
    chain = Chain(monkeypatch, mod, query_phone=(False, EXPIRED))
    cookies = {"JSESSIONID": SESSION}
    with pytest.raises(KeyboardInterrupt) as caught:
        mod.get_res(PHONE, cookies, Book(), [], res_path)
    assert caught.value is interrupt
    assert (cookies, chain.names) == ({"JSESSIONID": NEW_SESSION}, ["query_phone"])


# ---------------------------------------------------------------- a record the pipeline cannot use

def note(query, field):
    return f"vorlek: number {PHONE}, {query}, field {field}: the portal's record cannot be used"


# id: (query answers, the error, the query whose record it is, the field)
RECORD_FAULTS = {
    "fee-null": ({"query_phone": (True, with_record(CUR_FEE=None))}, TypeError, "query_phone", "CUR_FEE"),
    "open-time-a-number": ({"query_phone": (True, with_record(OPEN_TIME=20190315103000))}, TypeError, "query_phone",
                           "OPEN_TIME"),
    "plan-missing": ({"query_phone": (True, with_record(PROD_PRC_NAME=MISSING))}, KeyError, "query_phone",
                     "PROD_PRC_NAME"),
    "case-list-null": ({"query_activity": (True, None)}, TypeError, "query_activity", "object"),
    "case-name-null": ({"query_activity": (True, [{"mkname": None}])}, TypeError, "query_activity", "mkname"),
    "details-lack-grid": ({"query_details": (True, {k: v for k, v in DETAILS.items() if k != "grid_code"})},
                          KeyError, "query_details", "grid_code"),
}


@pytest.mark.parametrize("answers, error, query, field", RECORD_FAULTS.values(), ids=list(RECORD_FAULTS))
def test_an_error_from_a_record_is_noted_with_its_number_query_and_field(mod, monkeypatch, caplog, res_path,
                                                                          answers, error, query, field):
    Chain(monkeypatch, mod, **answers)
    with caplog.at_level("WARNING", logger="vorlek"), pytest.raises(error) as caught:
        mod.get_res(PHONE, {}, Book(), [], res_path)
    # the library's own error, as a caller of get_res gets it, with a note that says where it arose
    assert caught.value.__notes__ == [note(query, field)]
    (record,) = caplog.records
    assert (record.vorlek_event, record.vorlek_phone, record.vorlek_query, record.vorlek_field) == (
        "record unusable", PHONE, query, field)
    assert record.vorlek_error is caught.value


# id: (query answers, the value no cell can hold, the query whose record it is, the field)
UNSTORABLE = {
    "grid-a-list": ({"query_details": (True, dict(DETAILS, area_code=["东岗"]))}, ["东岗"], "query_details",
                    "area_code"),
    "name-a-mapping": ({"query_phone": (True, with_record(CUST_NAME={"a": 1}))}, {"a": 1}, "query_phone", "CUST_NAME"),
    "means-a-list": ({"query_means": (True, ["当月生效"])}, ["当月生效"], "query_means", "means_name"),
}


@pytest.mark.parametrize("answers, value, query, field", UNSTORABLE.values(), ids=list(UNSTORABLE))
def test_a_value_no_cell_holds_is_refused_before_the_row_reaches_the_sheet(mod, monkeypatch, res_path, answers,
                                                                           value, query, field):
    import openpyxl
    Chain(monkeypatch, mod, **answers)
    sheet = openpyxl.Workbook().active
    with pytest.raises(ValueError) as caught:
        mod.get_res(PHONE, {}, Book(), sheet, res_path)
    assert (str(caught.value), caught.value.__notes__) == (f"Cannot convert {value!r} to Excel", [note(query, field)])
    # the library would have left the cells before it in the sheet, for the next row to mix with
    assert list(sheet.values) == []
    # a sheet of another kind takes what it takes
    rows = []
    mod.get_res(PHONE, {}, Book(), rows, res_path)
    assert value in rows[0]


def test_an_error_writing_the_result_is_no_fault_of_a_record(mod, monkeypatch, caplog, res_path):
    Chain(monkeypatch, mod)
    with caplog.at_level("WARNING", logger="vorlek"), pytest.raises(OSError) as caught:
        mod.get_res(PHONE, {}, Book(error=OSError(28, "No space left on device")), [], res_path)
    assert not hasattr(caught.value, "__notes__") and caplog.records == []
