"""Arbitrary portal answers, in every place the portal answers: the module may only return a
result pair (or None from `get_res`) or raise one of the exceptions its rules name for that
place; anything else, or a crash of the interpreter, fails the property."""
import contextlib
import io
import itertools
import json as std_json
import logging
import os
import sys
import threading

import pytest
from hypothesis import event, given
from hypothesis import strategies as st

import vorlek
from support import (CHAIN, DIALOGUE, ENDPOINT_OF, HEADERS, LOGIN_EXPIRED, FakeRequests, FakeTime, FakeWorkbook,
                     endpoint_of)

# Exception types each function may raise, matched exactly (a subclass such as UnicodeEncodeError
# does not pass for its base). Envelope faults: KeyError for a missing member, TypeError for a
# level that is no mapping. The means scan adds TypeError (a list without length, an entry that is
# no mapping, a name that is no container) and KeyError (an entry without "means_name", position
# 0 of a mapping); the chosen case, read before the request, adds KeyError and TypeError. The
# details envelope adds IndexError for an empty "resultlist" and KeyError for position 0 of a
# mapping; a `phone_no` that is not text raises TypeError before the request. The pipeline lets
# the queries' exceptions through and adds KeyError and TypeError of the case scan and the row
# (a record without item access, an unsliceable "OPEN_TIME", a name the substring test refuses)
# and ValueError or TypeError of the fee conversion.
ENVELOPE = (KeyError, TypeError)
ALLOWED = {
    "query_phone": ENVELOPE,
    "query_activity": ENVELOPE,
    "query_means": ENVELOPE,
    # A number holding a lone surrogate has no UTF-8 form to put in the address.
    "query_details": ENVELOPE + (IndexError, UnicodeEncodeError),
    # The fee converts as float() does: an integer beyond a double's range overflows.
    "get_res": ENVELOPE + (IndexError, ValueError, OverflowError),
}


class Mark:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


# The cost of an example is mostly the number of choices it takes, and the sanitizer run makes
# thousands: values are picked whole from prepared lists, one choice each, wherever variety
# inside them adds nothing. Placeholders among the picks:
MISSING = Mark("<missing>")  # leave the member out
ANY = Mark("<any JSON value>")  # draw one from `any_json`
WHOLE = Mark("<the record itself>")


class Raw:
    """JSON text put into an answer as it stands: nesting far deeper than a value built in
    Python could be written out."""

    def __init__(self, text, depth):
        self.text = text
        self.depth = depth

    def __repr__(self):
        return f"Raw({self.text[:30]!r}..., depth={self.depth})"


def nested(repeats, opener, inner):
    closer = "".join({"[": "]", "{": "}"}[c] for c in reversed(opener) if c in "[{")
    return Raw(opener * repeats + inner + closer * repeats, repeats * len(closer))


def decodable(text):
    """Whether the interpreter's decoder reads `text` from the bottom of a fresh thread's stack,
    where it gets furthest: how deep it can go there depends on the interpreter's version."""
    read = []

    def attempt():
        try:
            std_json.loads(text)
            read.append(True)
        except RecursionError:
            pass

    thread = threading.Thread(target=attempt)
    thread.start()
    thread.join()
    return bool(read)


def encode(value):
    """(JSON text of `value`, whether that text is too deep for any decoder to read)."""
    if isinstance(value, Raw):
        return value.text, not decodable(value.text)
    if isinstance(value, list):
        parts = [encode(item) for item in value]
        return "[" + ",".join(text for text, _ in parts) + "]", any(deep for _, deep in parts)
    if isinstance(value, dict):
        parts = [(std_json.dumps(key, ensure_ascii=False), encode(item)) for key, item in value.items()]
        return ("{" + ",".join(f"{key}:{text}" for key, (text, _) in parts) + "}",
                any(deep for _, (_, deep) in parts))
    return std_json.dumps(value, ensure_ascii=False), False


class Answer:
    """What the substitute request gives for one endpoint: a text, or an exception when `text` is
    None. `undecodable` is set only when no JSON decoder can read the text."""

    def __init__(self, text, undecodable):
        self.text = text
        self.undecodable = undecodable

    @classmethod
    def of(cls, value):
        return cls(*encode(value))

    def __repr__(self):
        if self.text is None:
            return "Answer(no answer)"
        shown = self.text if len(self.text) <= 300 else f"{self.text[:300]}...<{len(self.text)} chars>"
        return f"Answer({shown!r})"


WORDS = ["膨胀", "无忧版", "当月生效", "次月生效", "流量", "（", "）", "当月", "登录状态过期", "0002"]
TEXTS = ["", *WORDS, *(a + b for a in WORDS for b in WORDS), "250", " 1e3 ", "-1", "abc", "nan", "=SUM(A1)",
         "20190315103000", "\x00", "\ud800", "a\u2028b", "\U0001f600"]
KEYS = ["fail", "resultdesc", "object", "mkname", "mkcaseid", "cust_group_id", "channel_type", "id_no",
        "means_name", "CUST_NAME", "PROD_PRC_NAME", "OPEN_TIME", "CUR_FEE", "jsondata", "retVal", "resultcode",
        "resultlist", "user_status_name", "three_avg_total_fee", "city_code", "area_code", "grid_code", "0", "",
        "键"]
HUGE_INTEGERS = [10 ** 309, -(10 ** 309), 10 ** 4000]  # beyond a double, within the decoder's digit limit
SCALARS = [None, True, False, 0, 1, -1, 250, 2 ** 64, 1.5, -0.0, float("nan"), float("inf"), -1e308]
DEPTHS = [100, 500, 950, 990, 999, 1000, 1001, 1500, 5000]  # around the decoder's recursion limit

huge_texts = st.builds(lambda unit, size, tail: unit * (size // len(unit)) + tail,
                       st.sampled_from(["x", "9", " ", "膨胀", "当月生效"]),
                       st.sampled_from([10_000, 40_000, 100_000]), st.sampled_from(WORDS))
deep_values = st.builds(nested, st.sampled_from(DEPTHS),
                        st.sampled_from(["[", '{"object":', '{"mkname":', '[{"means_name":']),
                        st.sampled_from(["null", '"当月生效"', "[]", "{}", "1"]))
GENERATED = {Mark("<text>"): st.text(max_size=8), Mark("<integer>"): st.integers(),
             Mark("<float>"): st.floats(), Mark("<huge text>"): huge_texts,
             Mark("<huge integer>"): st.sampled_from(HUGE_INTEGERS), Mark("<deep>"): deep_values}
leaves = st.sampled_from(SCALARS + TEXTS + list(GENERATED))
shapes = st.sampled_from(["leaf"] * 4 + ["list", "dict"])
sizes = st.sampled_from([0, 1, 2, 3])
keys = st.sampled_from(KEYS)


def any_json(draw, depth=2):
    """A JSON value: mostly a scalar, else a list or object up to two levels deep, now and then
    a huge text, a number beyond a double or nesting around the decoder's limit."""
    shape = draw(shapes) if depth else "leaf"
    if shape == "leaf":
        value = draw(leaves)
        return draw(GENERATED[value]) if isinstance(value, Mark) else value
    items = [any_json(draw, depth - 1) for _ in range(draw(sizes))]
    return items if shape == "list" else {draw(keys): item for item in items}


def resolved(draw, value):
    return any_json(draw) if value is ANY else value


def spoils(members, wrong_wholes, keep=10):
    """What may go wrong with a record, mostly nothing: a member missing, of another type or any
    JSON value, or the record replaced by something else."""
    member_faults = [(key, value) for key, (_, wrong) in members.items() for value in [MISSING, ANY, *wrong]]
    return st.sampled_from([None] * (keep * max(len(members), 1)) + member_faults
                           + [(WHOLE, value) for value in [ANY, *wrong_wholes]])


def spoil_record(draw, record, spoil):
    spoil = draw(spoil)
    if spoil is None:
        return record
    key, value = spoil
    value = resolved(draw, value)
    if key is WHOLE:
        return value
    record = {**record, key: value}
    if value is MISSING:
        del record[key]
    return record


EXTRAS = [{}] * 6 + [{"note": None}, {"object": None, "resultdesc": "x"}, {"键": [1, {}]}]
WRONG_WHOLES = [None, 5, "abc", "", [], ["mkname"], [{"a": 1}]]
LIST = Mark("<list>")


def records(members):
    """(well-formed records, nearly right ones) for {member: (good values, wrong values)}."""
    combinations = [{**extra, **dict(zip(members, values))}
                    for values in itertools.product(*(good for good, _ in members.values())) for extra in EXTRAS]
    clean, spoil = st.sampled_from(combinations), spoils(members, WRONG_WHOLES)
    return clean, st.composite(lambda draw: spoil_record(draw, draw(clean), spoil))()


def lists_of(entries, wrong):
    """(non-empty lists of well-formed entries, lists of nearly right entries or other values)."""
    clean, nearly = entries
    picks, nearly_lists = st.sampled_from([LIST] * 4 + [*wrong, ANY]), st.lists(nearly, max_size=3)

    @st.composite
    def spoiled_lists(draw):
        pick = draw(picks)
        return draw(nearly_lists) if pick is LIST else resolved(draw, pick)
    return st.lists(clean, min_size=1, max_size=2), spoiled_lists()


ANYTHING = [None, 5, 1.5, True, [], {}, ["a"], {"a": 1}]
CASES = records({
    "mkname": (["膨胀无忧版", "无忧版膨胀", "流量膨胀无忧版", "流量无忧版膨胀", "膨胀", "流量包"],
               [None, 5, True, ["膨胀", "无忧版"], {"膨胀": 1, "无忧版": 2}]),
    **{key: (["1", 7, ""], [2 ** 64, 1.5, float("nan"), None, [], {}])
       for key in ["mkcaseid", "cust_group_id", "channel_type", "id_no"]},
})
PAYLOADS = {
    "phone": records({
        "CUST_NAME": (["张三", "=HYPERLINK(1)"], ANYTHING),
        "PROD_PRC_NAME": (["5G畅享套餐", ""], ANYTHING),
        "OPEN_TIME": (["20190315103000", "2019031510", "123456", "\U0001f600" * 8],
                      [None, 20190315103000, 1.5, True, {}, {"a": 1}, list("20190315103000")]),
        "CUR_FEE": (["250", "0", " 1e3 ", "-1", 88.5, 250, 2 ** 64, *HUGE_INTEGERS[:2], True, "1_000", "-inf"],
                    ["abc", "", "1,5", "0x10", None, [], {}, *HUGE_INTEGERS]),
    }),
    "activity": lists_of(CASES, ANYTHING + ["膨胀无忧版"]),
    "means": lists_of(records({
        "means_name": (["当月生效", "预存送费（当月生效）", "当月生效次月生效", "次月生效", "当月"],
                       [None, 5, True, 1.5, [], ["次月", "当月生效"], {"当月生效": 1}, {"x": 1}]),
    }), ANYTHING + ["当月生效"]),
    "details": lists_of(records({
        key: (["正常", 88.5, None], ["", "=1+1"])
        for key in ["user_status_name", "three_avg_total_fee", "city_code", "area_code", "grid_code"]
    }), ANYTHING + ["abc"]),
}
FALSY = [False] * 4 + [0, None, "", [], {}, 0.0]
TRUTHY = [True, 1, "false", "0", [0], {"a": 1}, -1.5]
MESSAGES = ["登录状态过期", "登录状态过期", "无此用户", "", None, 5, ["x"], {"a": 1}]
CODES = ["0000", "0", "0001", "2", 2, None]
# Which payload a nearly right envelope carries: a well-formed one, a nearly right one or none.
PAYLOAD_KINDS = st.sampled_from(["clean", "nearly", "nearly", MISSING, ANY])


def payload(draw, payloads, kinds):
    """A well-formed payload, a nearly right one, any JSON value, or MISSING."""
    kind = draw(kinds)
    return kind if kind is MISSING else any_json(draw) if kind is ANY else draw(payloads[kind == "nearly"])


@st.composite
def post_envelope(draw, payloads, heads, kinds):
    envelope = dict(draw(heads))
    value = payload(draw, payloads, kinds)
    if value is not MISSING:
        envelope["object"] = value
    return envelope


@st.composite
def details_envelope(draw, payloads, codes, kinds, spoil):
    """{"jsondata": {"retVal": {"resultcode": ..., "resultlist": ...}}}, each level open to `spoil`."""
    ret_val = {"resultcode": draw(codes), "resultlist": payload(draw, payloads, kinds)}
    value = {key: item for key, item in ret_val.items() if item is not MISSING}
    for key in ["retVal", "jsondata", None]:
        value = spoil_record(draw, value, spoil)
        value = {key: value} if key else value
    return value


def envelopes(endpoint):
    """(answers the pipeline goes on with, nearly right ones), as values to encode."""
    payloads, clean_kind = PAYLOADS[endpoint], st.just("clean")
    if endpoint == "details":
        level = spoils({}, WRONG_WHOLES + [{}], keep=24)
        return (details_envelope(payloads, st.sampled_from(CODES), clean_kind, st.just(None)),
                details_envelope(payloads, st.sampled_from(CODES * 2 + ["0002", "0002", MISSING]), PAYLOAD_KINDS,
                                 level))
    heads = [{**extra, "fail": fail} for fail in FALSY for extra in EXTRAS[5:]]
    wrong_heads = [{"fail": fail, "resultdesc": message} for fail in TRUTHY for message in MESSAGES]
    wrong_heads += [{"fail": True}, {"resultdesc": "x"}, {}]
    return (post_envelope(payloads, st.sampled_from(heads), clean_kind),
            post_envelope(payloads, st.sampled_from(heads + wrong_heads), PAYLOAD_KINDS))


NOT_JSON = st.sampled_from(["", " ", "<html><body>请登录</body></html>", "{", "[1,", '{"fail": false', "nul",
                            "True", "'x'", "{'fail': 0}", "\ufeff{}", "undefined", "1 2", '{"fail": false,}',
                            "[1,]", '"unterminated'])
ANY_TEXT = st.text(max_size=20)
OTHER_KINDS = ["nearly"] * 5 + ["json", "not json", "text", "no answer", "deep"]
ENVELOPES = {endpoint: envelopes(endpoint) for endpoint in CHAIN}


@st.composite
def answers(draw, endpoint, kinds):
    """An answer of one of `kinds`: well-formed, nearly right, any JSON value, deep nesting, not
    JSON at all, an arbitrary text, or no answer (the request raises)."""
    kind = draw(kinds)
    if kind in ("clean", "nearly"):
        return Answer.of(draw(ENVELOPES[endpoint][kind == "nearly"]))
    if kind == "json":
        return Answer.of(any_json(draw))
    if kind == "deep":
        return Answer.of(draw(deep_values))
    if kind == "not json":
        return Answer(draw(NOT_JSON), True)
    if kind == "text":
        return Answer(draw(ANY_TEXT), False)
    return Answer(None, True)


QUERY_ANSWERS = {endpoint: answers(endpoint, st.sampled_from(["clean"] * 3 + OTHER_KINDS))
                 for endpoint in CHAIN}


def failed_exchanges(portal, answers):
    """For each request made, whether its exchange could only fail: an answer no decoder reads, no
    answer at all, or a body that JSON cannot carry."""
    failed = []
    for _, args, kwargs in portal.calls:
        answer = answers[endpoint_of(args[0])]
        body_fails = False
        if kwargs.get("json") is not None:
            try:
                std_json.dumps(kwargs["json"], allow_nan=False)
            except (ValueError, TypeError, RecursionError):
                body_fails = True
        failed.append(answer.undecodable or body_fails)
    return failed


@contextlib.contextmanager
def portal_answering(answers):
    """The stand-in request library answering each endpoint with its Answer's text, or with a
    refused connection for an Answer without one."""
    texts = {endpoint: ConnectionRefusedError(111, "Connection refused") if answer.text is None
             else answer.text for endpoint, answer in answers.items()}
    portal = FakeRequests(texts)
    with pytest.MonkeyPatch.context() as patch:
        # A time limit would add an argument the substitute does not take, and a bad portal
        # setting would be refused before any request: either would hide what is tested here.
        patch.delenv("VORLEK_TIMEOUT", raising=False)
        patch.delenv("VORLEK_PORTAL", raising=False)
        # A refused connection after an answer is an outage, waited out by trying again; here
        # every failure meets the dialogue at once, as each endpoint answers alike every time.
        patch.setenv("VORLEK_OUTAGE", "0")
        patch.setattr(vorlek, "requests", portal)
        patch.setattr(logging.getLogger("vorlek"), "propagate", False)
        yield portal, patch


def outcome(function, *args):
    """(returned value, None) or (None, the exception), refusing any exception not allowed."""
    try:
        return function(*args), None
    except ALLOWED[function.__name__] as error:
        assert type(error) in ALLOWED[function.__name__], f"{type(error).__name__} passed for its base class"
        event(f"raised {type(error).__name__}")
        return None, error


PHONES = ["13800000001"] * 8 + ["", " 138 ", "+86 138", "١٣٨", "\ud800", "a\udc00b", "\U0001f600"]
NOT_TEXT = [None, 13800000001, 1.5, ["1"], {"a": 1}, b"138"]
INPUTS = {
    "query_phone": st.sampled_from([(phone,) for phone in PHONES + NOT_TEXT]),
    "query_activity": st.sampled_from([(phone, mkname) for phone in PHONES[:9] + NOT_TEXT[:2]
                                       for mkname in ["膨胀", "", None, 5, ["膨胀"]]]),
    "query_means": st.tuples(st.just("13800000001"), CASES[1]),
    "query_details": st.sampled_from([(phone,) for phone in PHONES + NOT_TEXT]),
}


@pytest.mark.parametrize("name", list(INPUTS), ids=list(INPUTS))
@given(data=st.data())
def test_query_answers_any_portal_answer_with_a_pair_or_an_allowed_error(name, data):
    function = getattr(vorlek, name)
    endpoint = ENDPOINT_OF[name]
    inputs = data.draw(INPUTS[name], label="inputs")
    answer = data.draw(QUERY_ANSWERS[endpoint], label="answer")
    with portal_answering({endpoint: answer}) as (portal, _):
        result, error = outcome(function, *inputs, HEADERS, {"JSESSIONID": "S"})
    failed = failed_exchanges(portal, {endpoint: answer})
    assert len(portal.calls) <= 1
    if error is None:
        assert type(result) is tuple and len(result) == 2 and result[0] in (True, False)
        assert portal.calls, "a pair came back without a request"
        if failed[0]:
            assert result == LOGIN_EXPIRED
        event(f"returned {result[0]}")
    else:
        assert not (portal.calls and failed[0]), "a failed exchange escaped the catch-all"


@pytest.fixture(scope="module")
def res_path(tmp_path_factory):
    return str(tmp_path_factory.mktemp("robustness") / "never-written.xlsx")


# Which endpoints answer with anything at all (the rest answer well-formed): none most often, so
# that whole chains, rows included, are common; then one, then more.
SPOILED = [frozenset(combination) for size in range(len(CHAIN) + 1)
           for combination in itertools.combinations(CHAIN, size)
           for _ in range({0: 4, 1: 2}.get(size, 1))]
CHAIN_ANSWERS = {endpoint: (answers(endpoint, st.just("clean")), answers(endpoint, st.sampled_from(OTHER_KINDS)))
                 for endpoint in CHAIN}


@st.composite
def chains(draw):
    spoiled_endpoints = draw(st.sampled_from(SPOILED), label="spoiled")
    return {endpoint: draw(CHAIN_ANSWERS[endpoint][endpoint in spoiled_endpoints], label=endpoint)
            for endpoint in CHAIN}


@given(answers=chains())
def test_get_res_survives_any_portal_answers(res_path, answers):
    phone, cookies = "13800000001", {"JSESSIONID": "S"}
    book, sheet, pause, console = FakeWorkbook(), [], FakeTime(), io.StringIO()
    stdin = io.StringIO("".join(f"  NEW-{i}  \n" for i in range(1, 50)))
    with portal_answering(answers) as (portal, patch), contextlib.redirect_stdout(console):
        patch.setattr(vorlek, "time", pause)
        patch.setattr(sys, "stdin", stdin)
        patch.setattr(logging.getLogger("vorlek"), "propagate", False)
        result, error = outcome(vorlek.get_res, phone, cookies, book, sheet, res_path)
    asked = [endpoint_of(args[0]) for _, args, _ in portal.calls]
    failed = failed_exchanges(portal, answers)

    assert error is not None or result is None
    dialogues = len(pause.pauses)
    assert console.getvalue() == DIALOGUE * dialogues
    assert cookies == {"JSESSIONID": f"NEW-{dialogues}" if dialogues else "S"}
    assert asked.count(ENDPOINT_OF["query_phone"]) == min(dialogues + 1, 2) or error is not None
    # each endpoint answers alike every time: a login that expires on the first run of the number
    # expires on the second, which gives the number up
    assert dialogues in (0, 2) or error is not None
    assert len(sheet) <= 1 and len(book.saved) == len(sheet)
    assert not os.path.exists(res_path)  # a save that wrote nothing replaced nothing
    if sheet:
        assert len(sheet[0]) == 12 and sheet[0][0] is phone
    if any(failed) and error is not None:
        # The subscriber record's values are taken before the means' answer is looked at: a
        # record that cannot give them raises at once, even when that answer failed.
        assert (asked[-1], dialogues, sheet) == (ENDPOINT_OF["query_means"], 0, [])
    elif any(failed):
        assert (result, dialogues, sheet) == (None, 2, [])
        assert asked[:len(asked) // 2] == asked[len(asked) // 2:]
    if error is None:
        event("row written" if sheet else f"ended after {asked[-1]}")
