"""The tally of a run: what the module's records report (the result workbook, the numbers read, how
each number ended), counted through one table of events, and the summary the run ends with."""
import collections
import logging
import os
import shlex

from .words import OUTCOMES, TEXTS, _


def _flag(name):
    """An event that sets the tally's flag `name`."""
    return lambda tally, record: setattr(tally, name, True)


def _kept(name, field=None):
    """An event whose record, or the record's `field`, the tally keeps as `name`."""
    return lambda tally, record: setattr(tally, name, record if field is None else getattr(record, field))


def _result_claimed(tally, record):
    tally.result = os.fsdecode(record.vorlek_result)


def _finished_before(tally, record):
    tally.finished_before = True
    _result_claimed(tally, record)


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
    "numbers skipped": _kept("skipped", "vorlek_numbers_skipped"),
    "progress recorded": _flag("recorded"),
    "batch finished": _flag("finished"),
    "finished before": _finished_before,
    "batch refused": _kept("refusal"),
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
        self.recorded = False  # the result keeps the record its batch resumes from
        self.finished = False
        self.finished_before = False
        self.looked_up = 0
        self.rows = 0
        self.outcomes = collections.Counter()
        self.given_up_at = collections.Counter()
        self.refusal = None  # the record of a refusal to start or to resume
        self.unreadable = None  # the record of an input that could not be read
        self.ended = None  # the record of standard input ended at a prompt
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
        return f"vorlek --resume {shlex.quote(os.path.abspath(self.result))}"

    def cut_short(self):
        """The numbers looked up that have no ending of their own: the one in hand when a stop or
        an error ended the run."""
        return self.looked_up - self.rows - sum(self.outcomes.values())

    def summary(self):
        lines = ["vorlek: " + _(TEXTS["summary"]),
                 f"  {_(TEXTS['numbers read'])}: {_(TEXTS['not read']) if self.read is None else self.read}"]
        if self.skipped is not None:
            lines.append(f"  {_(TEXTS['skipped'])}: {self.skipped}")
        lines += [f"  {_(TEXTS['looked up'])}: {self.looked_up}",
                  f"  {_(TEXTS['rows written'])}: {self.rows}"]
        for key, label in OUTCOMES.items():
            line = f"  {_(label)}: {self.outcomes[key]}"
            if key == "given up" and self.given_up_at:
                line += " (" + ", ".join(f"{query}: {count}" for query, count in sorted(self.given_up_at.items())) + ")"
            lines.append(line)
        if self.cut_short():
            lines.append(f"  {_(TEXTS['cut short'])}: {self.cut_short()}")
        if self.result is not None:
            where = self.result
        else:
            where = _(TEXTS["no result, removed"] if self.removed else TEXTS["no result"])
        lines.append(f"  {_(TEXTS['result workbook'])}: {where}")
        if self.resumable():
            lines.append("  " + _(TEXTS["to go on"]).format(command=self.resume_command()))
        given_up = self.outcomes["given up"]
        if given_up:
            lines.append("vorlek: " + _(TEXTS["given up, login"]).format(given_up=given_up, looked_up=self.looked_up))
        unusable = self.outcomes["record unusable"]
        if unusable:
            lines.append("vorlek: " + _(TEXTS["records unusable"]).format(count=unusable, looked_up=self.looked_up))
        return "\n".join(lines)

    def all_given_up(self):
        given_up = self.outcomes["given up"] + self.outcomes["record unusable"]
        return self.looked_up > 0 and given_up == self.looked_up

