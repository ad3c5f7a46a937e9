"""The `vorlek` command: runs one batch, shows on standard error why exchanges with the portal
failed, and ends with a summary of the run and a status that says how it went."""
import argparse
import collections
import contextlib
import errno
import gc
import gettext
import logging
import os
import shlex
import signal
import sys
import traceback

# The command's own lines come from the message catalogs beside this file, in the language the
# environment asks for (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), English where none fits. The locale
# itself is never set: a Chinese locale need not be installed for Chinese lines.
LOCALES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vorlek_locale")


def _(text):
    """`text` in the language the environment asks for now; gettext keeps each catalog it read."""
    return gettext.translation("vorlek", LOCALES, fallback=True).gettext(text)


# The module's own lines on standard error (the waits, a cookie refused) come from the same catalog.
gettext.bindtextdomain("vorlek", LOCALES)


def N_(text):
    """Marks a text for the catalogs where it is defined; it is translated where it is used."""
    return text


INTERRUPTED = 130  # the shell's status for a run ended by Ctrl-C
# A finished batch that gave some numbers up because the portal's records for them could not be
# used; 2 is the argument parser's.
SOME_RECORDS_UNUSABLE = 3

# The command's words for what the module's records tell, looked up by the ids the records carry
# (vorlek_event, vorlek_outcome), so that every line the command shows is its own to word.
# How a number ended, as the summary names it, in this order (a saved row, "row", is counted
# apart, as rows written):
OUTCOMES = {
    "no subscriber": N_("subscriber not found"),
    "no case": N_("no marketing case of the wanted kind"),
    "no means": N_("no means that takes effect this month"),
    "no details": N_("no personal details"),
    "given up": N_("given up after the login dialogue"),
    "record unusable": N_("given up, the portal's record could not be used"),
}
# A record shown on standard error, by its event, filled with the record's values ({error}: the
# kind and text of the record's vorlek_error):
LINES = {
    "exchange failed": N_("{vorlek_query} {vorlek_phone}: {vorlek_cause}"),
    "record unusable": N_("{vorlek_query} {vorlek_phone}: the portal's record cannot be used at {vorlek_field} "
                          "({error}); the number is given up"),
    "header left in": N_("the first number, {vorlek_phone!r}, holds no digit: a header row left in? It is looked up "
                         "like the others"),
    "numbers repeated": N_("{vorlek_count} numbers occur more than once ({examples}): each is looked up every time it "
                           "occurs"),
}
# Why an exchange with the portal failed: the words the module's record names the cause by
# (vorlek_cause_words), filled with its values (vorlek_cause_values). A cause in other words is
# shown as the module's English has it (vorlek_cause).
CAUSES = (
    N_("no connection to {address}: the system gave up waiting"),
    N_("no answer from {address}: the system gave up waiting"),
    N_("no connection to {address} within {seconds} s"),
    N_("no answer within {seconds} s"),
    N_("connection refused by {address}"),
    N_("no answer from {address} in time"),
    N_("the host of {address} cannot be found"),
    N_("connection to {address} failed: {error}"),
    N_("the connection to {address} broke off: {error}"),
    N_("the portal answered with its login page ({redirect}), not JSON: the session cookie is not accepted"),
    N_("the answer is not JSON: {redirect}, then no answer"),
    N_("the answer is not JSON: {redirect}, then {answer}"),
    N_("the answer is not JSON: {redirect}, then {answer}, empty"),
    N_("the answer is not JSON: {redirect}, then an empty answer"),
    N_("the answer is not JSON: {redirect}, not followed"),
    N_("the answer is larger than {mib} MiB: not read further"),
    N_("the answer is larger than {mib} MiB: not read further ({answer})"),
    N_("no whole answer within {seconds} s, the bound on the whole exchange"),
    N_("the answer is not JSON: {answer}"),
    N_("the answer is not JSON: {answer}, empty"),
    N_("the answer is not JSON: an empty answer"),
    N_("the answer is not JSON ({kind}: {error})"),
)
# The lines the module writes itself, for the catalogs:
MODULE_LINES = (
    N_("waiting for the portal since {since}, next try at {next}"),
    N_("waiting for a new session cookie since {since}"),
    N_("a session cookie cannot hold a blank; type the value of JSESSIONID alone"),
    N_("a session cookie cannot hold a control character; type the value of JSESSIONID alone"),
    N_("a session cookie cannot hold a character outside ASCII; type the value of JSESSIONID alone"),
    N_("a session cookie cannot hold the character '{character}'; type the value of JSESSIONID alone"),
)
# Why a batch refused to start or to resume, by the reason its record names (vorlek_reason):
REFUSALS = {
    "result missing": N_("there is no result workbook {vorlek_result} to resume"),
    "not resumable": N_("{vorlek_result} holds no record of a batch to resume: only a result that a batch of this "
                        "version began can be resumed"),
    "input missing": N_("the input {vorlek_result} was made from, {vorlek_file}, is not there any more: put it back "
                        "to resume the batch"),
    "input changed": N_("the input {vorlek_result} was made from, {vorlek_file}, has changed since: a batch resumes "
                        "only on the very input it read"),
    "input reads differently": N_("the input {vorlek_result} was made from, {vorlek_file}, reads differently now "
                                  "(another version of vorlek or of its libraries): the batch cannot be resumed"),
    "input changing": N_("the input {vorlek_file} changed while it was read: start the batch again once it stays "
                         "as it is"),
    "locked": N_("another batch is writing {vorlek_result} (it holds {vorlek_file}): one batch at a time writes a "
              "result"),
    "journal not ours": N_("{vorlek_file}, beside {vorlek_result}, is no journal this batch can trust (it must be a "
                           "plain file of your own, that no other user may write, left by the batch that made the "
                           "result)"),
    "journal taken": N_("{vorlek_file}, the name of the new batch's journal, is taken by a file left by something "
                        "else: remove it and start again"),
}
# The command's own lines, by id:
TEXTS = {
    "skipped": N_("numbers skipped, done before this run"),
    "to go on": N_("to go on with the batch: {command}"),
    "stopped, resumable": N_("{how}; the rows saved so far stay in the result workbook: {result}; to go on with the "
                             "batch: {command}"),
    "finished before": N_("the batch that made {result} finished: there is nothing to resume"),
    "summary": N_("run summary"),
    "numbers read": N_("numbers read"),
    "not read": N_("the input was not read"),
    "looked up": N_("numbers looked up"),
    "rows written": N_("rows written"),
    "cut short": N_("cut short, the run ended while it was looked up"),
    "result workbook": N_("result workbook"),
    "no result": N_("none, the run ended before it was made"),
    "no result, removed": N_("none: the one this run made held nothing but its header, and was removed"),
    "given up, login": N_("{given_up} of {looked_up} numbers looked up were given up after the login dialogue: their "
                          "exchanges with the portal kept failing (the causes are in the lines above), and they have "
                          "no row"),
    "interrupted": N_("interrupted"),
    "stopped by": N_("stopped by {signal}"),
    "stopped, kept": N_("{how}; the rows saved so far stay in the result workbook: {result}"),
    "stopped, nothing": N_("{how}; nothing was written"),
    "input ended": N_("standard input ended at the prompt for {what}: nothing more can be asked, the run ends"),
    "the path": N_("the input spreadsheet's path"),
    "the cookie": N_("the session cookie"),
    "the login cookie": N_("a new session cookie, after the login expired"),
    "unreadable": N_("{file} cannot be read as a spreadsheet: {what}. The command reads the first sheet of .xlsx, .xls "
                     "and .ods workbooks; save the list as one of these (in the spreadsheet program: Save as, Excel "
                     "workbook) and start again"),
    "no such input": N_("there is no file {file} (a name typed from {folder} is looked for there): nothing was made; "
                        "check the name and start again"),
    "input is a folder": N_("{file} is a folder, not a spreadsheet: nothing was made; type the path of the file"),
    "empty file": N_("the file is empty"),
    "text file": N_("it is a text file (comma-separated values, CSV, or plain text), not a workbook"),
    "web page": N_("it is a web page (HTML), though its name may end in .xls"),
    "protected": N_("it is a workbook protected by a password, which cannot be read without it: save a copy without "
                    "the password"),
    "damaged": N_("it is damaged or not a workbook of a kind the command reads ({error})"),
    "times": N_("{phone} {times} times"),
    "records unusable": N_("{count} of {looked_up} numbers looked up were given up because the portal's records for "
                           "them could not be used (each is named above with its query and field); the batch went "
                           "on without them"),
}


class Stopped(SystemExit):
    """The run was ended by a signal. An exit request, so that it passes every place in the
    module that drops other errors, as Ctrl-C does."""

    def __init__(self, signum):
        super().__init__(128 + signum)
        self.signum = signum


# SIGBREAK: Ctrl-Break on a Windows console.
STOP_SIGNALS = [getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK")
                if hasattr(signal, name)]


class Stop:
    """The stop signals of one run. The first one ends the run; the exception it raises can be
    lost on the way, though (raised inside a finalizer the garbage collector runs, or wrapped in
    another error by a library it passes through), so the run asks again at each number, and a
    later signal raises it again. Once the run has taken the stop, or is over, later signals are
    ignored: nothing cuts its clean-up."""

    def __init__(self):
        self.signum = None
        self.taken = False
        self.held = False  # while the tally counts a record: a stop waits until it has
        self.deferred = False


    def exception(self):
        return KeyboardInterrupt() if self.signum == signal.SIGINT else Stopped(self.signum)

    def handle(self, signum, frame):
        if self.taken:
            return
        if self.signum is None:
            self.signum = signum
        if self.held:
            self.deferred = True
            return
        raise self.exception()

    def release(self):
        """The tally has counted its record: a stop that waited for it is raised now."""
        self.held = False
        if self.deferred:
            self.deferred = False
            self.check()

    def check(self):
        if self.signum is not None and not self.taken:
            raise self.exception()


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
        self.unusable = None  # the error of the last record the pipeline could not use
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
        self.stop.held = True
        try:
            self._count(record)
        finally:
            self.stop.release()

    def _count(self, record):
        serial = getattr(record, "vorlek_serial", None)
        if serial is not None and serial == self.last_serial:
            return
        event = getattr(record, "vorlek_event", None)
        if event == "batch started":
            self.started = True
        elif event == "result claimed":
            self.result = os.fsdecode(record.vorlek_result)
        elif event == "numbers read":
            self.read = record.vorlek_numbers_read
        elif event == "numbers skipped":
            self.skipped = record.vorlek_numbers_skipped
        elif event == "progress recorded":
            self.recorded = True
        elif event == "batch finished":
            self.finished = True
        elif event == "finished before":
            self.finished_before = True
            self.result = os.fsdecode(record.vorlek_result)
        elif event == "batch refused":
            self.refusal = record
        elif event == "input unreadable":
            self.unreadable = record
        elif event == "input ended":
            self.ended = record
        elif event == "result removed":
            self.result = None
            self.removed = True
        elif event == "record unusable":
            self.unusable = record.vorlek_error
        elif event == "number done":
            outcome = record.vorlek_outcome
            if outcome == "row":
                self.rows += 1
            else:
                self.outcomes[outcome] += 1
                if outcome == "given up":
                    self.given_up_at[record.vorlek_query] += 1
        self.last_serial = serial

    def gave_up(self, error):
        """Whether `error`, which ended a number, is the one the module reported as a record it
        could not use: the number is then counted as given up."""
        if error is None or error is not self.unusable:
            return False
        self.unusable = None
        self.outcomes["record unusable"] += 1
        return True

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


def _folded(error):
    # Line breaks folded, and nothing else: blanks inside a quoted value are part of that value.
    return " ".join(line.strip() for line in str(error).splitlines() if line.strip())


def _one_line(error):
    # Notes added on the way up say what the error was about.
    text = _folded(error)
    notes = [note for note in getattr(error, "__notes__", ()) if isinstance(note, str)]
    if notes:
        text += " (" + "; ".join(notes) + ")"
    # An OSError already names what failed and where; other errors need their kind to make sense.
    if isinstance(error, OSError) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _kind_and_text(error):
    """An error on one line, with its kind: what the library said, without the notes added on
    the way up."""
    text = _folded(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _filled(words, record):
    """`words` filled with a record's values; {error} is the kind and text of its vorlek_error."""
    values = dict(vars(record))
    error = values.get("vorlek_error")
    if isinstance(error, BaseException):
        values["error"] = _kind_and_text(error)
    for key in ("vorlek_result", "vorlek_file"):
        if values.get(key) is not None:
            values[key] = os.fsdecode(values[key])
    cause, causes = values.get("vorlek_cause_words"), values.get("vorlek_cause_values")
    if cause in CAUSES and isinstance(causes, dict):
        with contextlib.suppress(KeyError, IndexError, ValueError):
            values["vorlek_cause"] = _(cause).format_map(causes)
    repeated = values.get("vorlek_repeated")
    if isinstance(repeated, dict):
        values["examples"] = ", ".join(_(TEXTS["times"]).format(phone=phone, times=times)
                                       for phone, times in repeated.items())
    return _(words).format_map(values)


class _Line(logging.Formatter):
    """A record of the module's as a line of the command's: its words from LINES, filled with the
    record's values."""

    def format(self, record):
        words = LINES.get(getattr(record, "vorlek_event", None))
        return "vorlek: " + (_filled(words, record) if words else record.getMessage())


def _say(text):
    # A terminal that has gone away (a closed window) cannot be told anything more; with no
    # standard error at all, print would fall back to standard output, which holds the batch's
    # own lines only.
    if sys.stderr is None:
        return
    with contextlib.suppress(OSError, ValueError):
        print(text, file=sys.stderr, flush=True)


@contextlib.contextmanager
def _reporting(tally):
    """The module's records: warnings on standard error, one line each, written around the
    progress bar; everything into the tally."""
    from tqdm.contrib.logging import logging_redirect_tqdm

    logger = logging.getLogger("vorlek")
    lines = logging.StreamHandler(sys.stderr)
    lines.setLevel(logging.WARNING)
    lines.setFormatter(_Line())
    saved = (logger.level, logger.propagate, list(logger.handlers))
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    logger.addHandler(lines)
    logger.addHandler(tally)
    try:
        with logging_redirect_tqdm(loggers=[logger]):
            # The bar's stand-in for `lines` passes every level; only warnings are shown.
            for handler in logger.handlers:
                if handler is not tally:
                    handler.setLevel(logging.WARNING)
            yield
    finally:
        logger.setLevel(saved[0])
        logger.propagate = saved[1]
        logger.handlers = saved[2]


def _unraisable(previous, stop):
    """The interpreter's hook for exceptions it can only drop, such as one raised in a finalizer
    that the garbage collector runs: a stop raised there is not reported as an error, since the
    run raises it again. Once a stop has come, nothing is: a library call it cut short leaves
    objects half done (a zip file with a member still open for writing, in a save), whose
    finalizers complain about it later, after the stop line, as if a file were damaged."""
    def hook(unraisable):
        if stop.signum is not None or isinstance(unraisable.exc_value, (KeyboardInterrupt, Stopped)):
            return
        previous(unraisable)
    return hook


class _Hooks:
    """What a run takes over in the process: the stop signals' handlers, then the interpreter's
    unraisable hook. Both are given back in one place."""

    def __init__(self, stop):
        self.handlers = {signum: signal.getsignal(signum) for signum in STOP_SIGNALS}
        for signum in STOP_SIGNALS:
            signal.signal(signum, stop.handle)
        self.hook = sys.unraisablehook
        sys.unraisablehook = _unraisable(self.hook, stop)

    def give_back(self, ignoring):
        """The unraisable hook and the stop signals' handlers as they were before the run; the
        signals ignored instead when `ignoring`."""
        sys.unraisablehook = self.hook
        for signum, handler in self.handlers.items():
            signal.signal(signum, signal.SIG_IGN if ignoring else handler)


def _options(argv):
    """Reads the command line: whether an error is shown with its full traceback, and the result
    workbook whose batch is to be resumed (None for a new batch)."""
    parser = argparse.ArgumentParser(
        prog="vorlek",
        description="Look up a spreadsheet of phone numbers on the sales-support portal and write "
                    "the qualifying subscribers to a result workbook. Asks for the spreadsheet's "
                    "path and the session cookie at the console. The portal is set with "
                    "VORLEK_PORTAL (host:port or an http(s) address), the request time limit "
                    "with VORLEK_TIMEOUT (seconds), how long an outage is waited out with "
                    "VORLEK_OUTAGE (seconds).")
    parser.add_argument("--traceback", action="store_true",
                        help="show the full traceback of an error (also VORLEK_TRACEBACK=1)")
    parser.add_argument("--resume", metavar="RESULT",
                        help="go on with the batch that made the result workbook RESULT, from the first "
                             "number it had not done (also VORLEK_RESUME=RESULT)")
    options = parser.parse_args(sys.argv[1:] if argv is None else argv)
    show_traceback = options.traceback or os.environ.get("VORLEK_TRACEBACK", "") not in ("", "0")
    return show_traceback, options.resume


@contextlib.contextmanager
def _resuming(result):
    """The module reads the batch to resume from VORLEK_RESUME: set for the run alone."""
    if result is None:
        yield
        return
    saved = os.environ.get("VORLEK_RESUME")
    os.environ["VORLEK_RESUME"] = result
    try:
        yield
    finally:
        if saved is None:
            del os.environ["VORLEK_RESUME"]
        else:
            os.environ["VORLEK_RESUME"] = saved


def _count_lookups(vorlek, stop, tally):
    """Wraps the module's `get_res`; returns what puts the module's own back. The batch finds
    `get_res` by name for every number, so the wrapper counts the numbers looked up, those the
    run was cut in included, and asks at each number whether a stop was lost on the way. A
    number whose portal record the pipeline cannot use is given up, the batch going on; for a
    library caller such an error ends the run."""
    original_get_res = vorlek.get_res

    def get_res(phone, cookies, wk, ws, res_path):
        stop.check()
        tally.looked_up += 1
        try:
            return original_get_res(phone, cookies, wk, ws, res_path)
        except Exception as error:
            if not tally.gave_up(error):
                raise
            return None

    vorlek.get_res = get_res
    return lambda: setattr(vorlek, "get_res", original_get_res)


def _stopped(signum, tally):
    """Says that the run was stopped, what it leaves, and how to go on; returns the status."""
    how = _(TEXTS["interrupted"]) if signum == signal.SIGINT else \
        _(TEXTS["stopped by"]).format(signal=signal.Signals(signum).name)
    if tally.result and os.path.exists(tally.result) and tally.resumable():
        _say("\nvorlek: " + _(TEXTS["stopped, resumable"]).format(how=how, result=tally.result,
                                                                   command=tally.resume_command()))
    elif tally.result and os.path.exists(tally.result):
        _say("\nvorlek: " + _(TEXTS["stopped, kept"]).format(how=how, result=tally.result))
    else:
        _say("\nvorlek: " + _(TEXTS["stopped, nothing"]).format(how=how))
    return INTERRUPTED if signum == signal.SIGINT else 128 + signum


# What the first bytes of a file say it is, for an input the spreadsheet library could not read.
_OLE2 = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def _what_input_is(path):
    """The id, in TEXTS, of what the file at `path` is, as far as its first bytes tell."""
    try:
        with open(path, "rb") as file:
            head = file.read(4096)
    except (OSError, TypeError, ValueError):
        return "damaged"
    if not head:
        return "empty file"
    if head.startswith(_OLE2):
        # A workbook saved with a password is stored encrypted inside such a container.
        return "protected" if "EncryptionInfo".encode("utf-16-le") in _container_names(path) else "damaged"
    if head.startswith(b"PK"):
        return "damaged"
    text = head.lstrip(b"\xef\xbb\xbf \t\r\n").lower()
    if text.startswith((b"<!doctype html", b"<html", b"<?xml", b"<table", b"<meta", b"<head", b"<body")):
        return "web page"
    if b"\0" not in head:
        return "text file"
    return "damaged"


def _container_names(path):
    # The directory of a compound file lies anywhere in it; the names are UTF-16 text.
    try:
        with open(path, "rb") as file:
            return file.read(1 << 20)
    except OSError:
        return b""


def _failed(show_traceback, error, tally):
    """Says which error ended the run, while it is being handled; returns the status. A batch
    that refused to start or to resume says why in the command's words, and so does one that
    could not read its input or met the end of standard input at a prompt."""
    refusal = tally.refusal
    unreadable = tally.unreadable
    ended = tally.ended
    if show_traceback:
        if sys.stderr is not None:
            with contextlib.suppress(OSError, ValueError):
                traceback.print_exc(file=sys.stderr)
    elif refusal is not None and getattr(refusal, "vorlek_error", None) is error:
        _say("vorlek: " + _filled(REFUSALS[refusal.vorlek_reason], refusal))
    elif ended is not None and getattr(ended, "vorlek_error", None) is error:
        what = {"path": "the path", "cookie": "the cookie"}.get(ended.vorlek_prompt, "the login cookie")
        _say("vorlek: " + _(TEXTS["input ended"]).format(what=_(TEXTS[what])))
    elif unreadable is not None and getattr(unreadable, "vorlek_error", None) is error:
        path = os.fsdecode(unreadable.vorlek_file)
        if isinstance(error, (FileNotFoundError, IsADirectoryError)):
            words = TEXTS["no such input" if isinstance(error, FileNotFoundError) else "input is a folder"]
            _say("vorlek: " + _(words).format(file=path, folder=os.getcwd()))
            return 1
        what = _(TEXTS[_what_input_is(path)]).format(error=_kind_and_text(error))
        _say("vorlek: " + _(TEXTS["unreadable"]).format(file=path, what=what))
    else:
        _say(f"vorlek: {_one_line(error)}")
    return 1


def _output_closed(error):
    """Whether `error` is a write to standard output that the reader at its other end closed
    (`vorlek ... | head -1`). Anything written there from now on goes nowhere, without an error:
    the interpreter would otherwise report the same failure again as it flushes at exit."""
    if not isinstance(error, BrokenPipeError) and getattr(error, "errno", None) != errno.EPIPE:
        return False
    with contextlib.suppress(OSError, ValueError, AttributeError):
        nowhere = os.open(os.devnull, os.O_WRONLY)
        os.dup2(nowhere, sys.stdout.fileno())
        os.close(nowhere)
    return True


def _batch(show_traceback, resume, tally, stop, hooks):
    """Loads the module and runs one batch, or resumes the one that made the result `resume`;
    returns the status of how it ended."""
    give_back_get_res = None
    try:
        # Loading the module and its libraries takes a moment: a stop then ends the run as
        # cleanly as one later on.
        import vorlek
        stop.check()
        give_back_get_res = _count_lookups(vorlek, stop, tally)
        with _reporting(tally), _resuming(resume):
            vorlek.main()
        stop.check()
        return 0
    except BaseException as error:
        if stop.signum is None and not isinstance(error, (KeyboardInterrupt, Exception)):
            # An exit that is no stop of ours passes on, the run's hooks taken back.
            hooks.give_back(ignoring=False)
            raise
        stop.taken = True
        if stop.signum is None and tally.finished and _output_closed(error):
            # The batch finished and recorded it; only its finish line found nobody to read it.
            return 0
        if stop.signum is not None or isinstance(error, KeyboardInterrupt):
            # Whatever became of the stop on its way here, the run ends as stopped.
            return _stopped(stop.signum if stop.signum is not None else signal.SIGINT, tally)
        return _failed(show_traceback, error, tally)
    finally:
        # Signals wait until the run has said how it ended.
        stop.taken = True
        if give_back_get_res is not None:
            give_back_get_res()


def _summed_up(tally, status):
    """Closes a run that began with its summary; returns the final status, which fails a run
    whose every number was given up, and tells a finished run that gave some numbers up for
    their records from a clean one."""
    if tally.finished_before:
        _say("vorlek: " + _(TEXTS["finished before"]).format(result=tally.result))
    # A run refused before its first prompt (a mistyped setting) has nothing to sum up.
    if tally.started:
        _say(tally.summary())
    if status == 0 and tally.all_given_up():
        return 1
    if status == 0 and tally.outcomes["record unusable"]:
        return SOME_RECORDS_UNUSABLE
    return status


def run(argv=None, *, process_ends=False):
    """Runs one batch; returns the exit status. With `process_ends`, the caller ends the process
    with that status at once: stop signals stay ignored after the run, as they do after a stopped
    run, instead of getting their handlers back (the interpreter, ending, would give them their
    default action again, and a late signal would end the process with another status)."""
    show_traceback, resume = _options(argv)
    stop = Stop()
    tally = Tally(stop)
    hooks = _Hooks(stop)
    status = _summed_up(tally, _batch(show_traceback, resume, tally, stop, hooks))
    # The run is over: a signal from here on ends the process as it would any other, unless the
    # process ends with the run (a stopped run's does).
    if stop.signum is not None:
        # What a library call the stop cut short left half done is finalized while the run's
        # hook still drops what it raises.
        gc.collect()
    hooks.give_back(ignoring=process_ends or stop.signum is not None)
    return status


def main():
    """The `vorlek` command."""
    sys.exit(run(process_ends=True))


if __name__ == "__main__":
    main()
