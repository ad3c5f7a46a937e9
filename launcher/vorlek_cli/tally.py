"""The tally of a run: what the module's records report (the result workbook, the numbers read, how
each number ended), counted through one table of events, and the summary the run ends with."""
import collections
import logging
import os

from .words import OUTCOMES, QUERIES, TEXTS, _, shell_quoted


def _flag(name):
    """An event that sets the tally's flag `name`."""
    return lambda tally, record: setattr(tally, name, True)


def _kept(name, field=None):
    """An event whose record, or the record's `field`, the tally keeps as `name`."""
    return lambda tally, record: setattr(tally, name, record if field is None else getattr(record, field))


def _result_claimed(tally, record):
    tally.result = os.fsdecode(record.vorlek_result)


def _batch_outcomes(tally, record):
    """The whole batch's counts by outcome and the workbook of the numbers it gave up, as its
    record says them once it finished (none where the record is not kept, or is an earlier
    version's)."""
    outcomes = getattr(record, "vorlek_outcomes", None)
    if isinstance(outcomes, dict):
        tally.batch_outcomes = collections.Counter(outcomes)
    given_up = getattr(record, "vorlek_given_up", None)
    tally.given_up_file = None if given_up is None else os.fsdecode(given_up)


def _batch_finished(tally, record):
    tally.finished = True
    _batch_outcomes(tally, record)


def _finished_before(tally, record):
    tally.finished_before = True
    _result_claimed(tally, record)
    _batch_outcomes(tally, record)


def _numbers_skipped(tally, record):
    tally.skipped = record.vorlek_numbers_skipped
    before = getattr(record, "vorlek_outcomes", None)
    tally.before = collections.Counter(before if isinstance(before, dict) else {})


def _refused(tally, record):
    tally.refusal = record
    # A result a resumption was refused on is still there, as it was.
    result = getattr(record, "vorlek_result", None)
    if tally.result is None and result is not None and record.vorlek_reason != "result missing":
        tally.result = os.fsdecode(result)


def _result_removed(tally, record):
    tally.result = None
    tally.removed = True


def _number_started(tally, record):
    tally.looked_up += 1


def _number_done(tally, record):
    outcome = record.vorlek_outcome
    if outcome == "row":
        tally.rows += 1
        return
    tally.outcomes[outcome] += 1
    if outcome == "given up":
        tally.given_up_at[record.vorlek_query] += 1


# What each of the module's events does to the tally, by the id its record carries (vorlek_event);
# a record of any other event is only counted as seen.
_EVENTS = {
    "batch started": _flag("started"),
    "result claimed": _result_claimed,
    "numbers read": _kept("read", "vorlek_numbers_read"),
    "numbers skipped": _numbers_skipped,
    "progress recorded": _flag("recorded"),
    "batch finished": _batch_finished,
    "finished before": _finished_before,
    "batch refused": _refused,
    "setting refused": _kept("setting"),
    "record unusable": _kept("unusable"),
    "portal unanswered": _kept("unanswered"),
    "input unreadable": _kept("unreadable"),
    "input ended": _kept("ended"),
    "result removed": _result_removed,
    "number started": _number_started,
    "number done": _number_done,
}


class Tally(logging.Handler):
    """Counts what the module reports of a run: the result workbook, the numbers read, and how
    each number ended."""

    def __init__(self, stop=None):
        super().__init__(logging.DEBUG)
        self.stop = stop
        self.started = False
        self.last_serial = None
        self.result = None
        self.read = None
        self.skipped = None  # a resumed run's: the numbers done before it
        self.before = collections.Counter()  # ...and how they ended, by outcome ("row" among them)
        self.batch_outcomes = None  # a finished batch's, by outcome, as its record says them
        self.given_up_file = None  # the workbook that lists the numbers the finished batch gave up
        self.recorded = False  # the result keeps the record its batch resumes from
        self.finished = False
        self.finished_before = False
        self.looked_up = 0
        self.rows = 0
        self.outcomes = collections.Counter()
        self.given_up_at = collections.Counter()
        self.refusal = None  # the record of a refusal to start or to resume
        self.setting = None  # the record of a setting refused
        self.unusable = None  # the record of the last portal record that could not be used
        self.unreadable = None  # the record of an input that could not be read
        self.ended = None  # the record of standard input ended at a prompt
        self.unanswered = None  # the record of a portal that never answered the batch
        self.removed = False  # the result this run made was removed again

    def emit(self, record):
        # The module makes a record again when a stop landed as it was made; the serial number
        # tells the second one for the same record. A stop that lands while a record is counted
        # waits until the serial is stored with it, or the record made again would count twice.
        if self.stop is None:
            self._count(record)
            return
        if getattr(record, "vorlek_event", None) == "number started":
            # A stop lost on its way (dropped in a finalizer, wrapped by a library) is raised again
            # as the next number is handed over, which then is not counted as looked up.
            self.stop.check()
        self.stop.held = True
        try:
            self._count(record)
        finally:
            self.stop.release()

    def _count(self, record):
        serial = getattr(record, "vorlek_serial", None)
        if serial is not None and serial == self.last_serial:
            return
        count = _EVENTS.get(getattr(record, "vorlek_event", None))
        if count is not None:
            count(self, record)
        self.last_serial = serial

    def resumable(self):
        return self.recorded and not self.finished and self.result is not None

    def resume_command(self):
        # Pasted into a shell, it names the very file, whatever its name holds.
        return f"vorlek --resume {shell_quoted(os.path.abspath(self.result))}"

    def cut_short(self):
        """The numbers looked up that have no ending of their own: the one in hand when a stop or
        an error ended the run."""
        return self.looked_up - self.rows - sum(self.outcomes.values())

    def this_run(self):
        """How the numbers this run looked up ended, by outcome, rows among them."""
        return collections.Counter({**self.outcomes, "row": self.rows})

    def whole_batch(self):
        """How the batch's numbers ended, by outcome, over all its runs: as its record says once it
        finished, otherwise this run's beside those done before it."""
        if self.batch_outcomes is not None:
            return self.batch_outcomes
        return self.this_run() + self.before

    def _beside_before(self, key, count):
        if self.skipped is None:
            return str(count)
        return _(TEXTS["and before"]).format(count=count, before=self.before[key])

    def summary(self):
        lines = ["vorlek: " + _(TEXTS["summary"]),
                 f"  {_(TEXTS['numbers read'])}: {_(TEXTS['not read']) if self.read is None else self.read}"]
        if self.skipped is not None:
            lines.append(f"  {_(TEXTS['skipped'])}: {self.skipped}")
        lines += [f"  {_(TEXTS['looked up'])}: {self.looked_up}",
                  f"  {_(TEXTS['rows written'])}: {self._beside_before('row', self.rows)}"]
        for key, label in OUTCOMES.items():
            line = f"  {_(label)}: {self._beside_before(key, self.outcomes[key])}"
            if key == "given up" and self.given_up_at:
                line += " (" + ", ".join(f"{_(QUERIES.get(query, query))}: {count}"
                                         for query, count in sorted(self.given_up_at.items())) + ")"
            lines.append(line)
        if self.before["not recorded"]:
            lines.append(f"  {_(TEXTS['not recorded'])}: {self.before['not recorded']}")
        if self.cut_short():
            lines.append(f"  {_(TEXTS['cut short'])}: {self.cut_short()}")
        if self.result is not None:
            where = self.result
        else:
            where = _(TEXTS["no result, removed"] if self.removed else TEXTS["no result"])
        lines.append(f"  {_(TEXTS['result workbook'])}: {where}")
        if self.resumable():
            lines.append("  " + _(TEXTS["to go on"]).format(command=self.resume_command()))
        # The closing lines tell the whole batch: a resumed run's counts those done before it too.
        whole = self.this_run() + self.before
        looked_up = self.looked_up + (self.skipped or 0)
        given_up = whole["given up"]
        if given_up:
            lines.append("vorlek: " + _(TEXTS["given up, login"]).format(given_up=given_up, looked_up=looked_up))
        unusable = whole["record unusable"]
        if unusable:
            lines.append("vorlek: " + _(TEXTS["records unusable"]).format(count=unusable, looked_up=looked_up))
        if self.given_up_file is not None:
            batch = self.whole_batch()
            lines.append("vorlek: " + _(TEXTS["given up listed"]).format(
                count=batch["given up"] + batch["record unusable"], file=self.given_up_file))
        return "\n".join(lines)

    def given_up_in_batch(self):
        """How many of the batch's numbers were given up, of either kind, in any of its runs."""
        whole = self.whole_batch()
        return whole["given up"] + whole["record unusable"]

    def all_given_up(self):
        """Whether every number the batch looked up to an end was given up."""
        ended = sum(self.whole_batch().values())
        return ended > 0 and self.given_up_in_batch() == ended
