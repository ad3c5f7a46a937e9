"""The command's words: the message catalogs and the language they are read in, the tables of
texts by id, a record or an error filled into one line of them, and what a terminal is shown of
a name: its control characters escaped, a command to paste quoted for the shell."""
import contextlib
import gettext
import os
import shlex
import unicodedata

# The command's own lines come from the message catalogs installed beside the command's package,
# in the language the environment asks for (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), English where
# none fits. The locale itself is never set: a Chinese locale need not be installed for Chinese lines.
LOCALES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vorlek_locale")


def _(text):
    """`text` in the language the environment asks for now; gettext keeps each catalog it read."""
    return gettext.translation("vorlek", LOCALES, fallback=True).gettext(text)


# The module's own lines on standard error (the waits, a cookie refused) come from the same catalog.
gettext.bindtextdomain("vorlek", LOCALES)


def argparse_words(text):
    """`text`, one of argparse's own, in the language the environment asks for: looked up without
    the line end it may end with, which the catalogs' words never hold."""
    if text.endswith("\n"):
        return _(text[:-1]) + "\n"
    return _(text)


def N_(text):
    """Marks a text for the catalogs where it is defined; it is translated where it is used."""
    return text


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
# The module's queries, as a line names them (vorlek_query): in English by their function names.
QUERIES = {
    "query_phone": N_("query_phone"),
    "query_activity": N_("query_activity"),
    "query_means": N_("query_means"),
    "query_details": N_("query_details"),
}
# A record shown on standard error, by its event, filled with the record's values ({error}: the
# library's own text of the record's vorlek_error):
LINES = {
    "exchange failed": N_("{vorlek_query} {vorlek_phone}: {vorlek_cause}"),
    "record unusable": N_("{vorlek_query} {vorlek_phone}: the portal's record cannot be used at {vorlek_field} "
                          "({error}); the number is given up"),
    # ...when the member it reads is not there at all (a KeyError)
    "record lacks a member": N_("{vorlek_query} {vorlek_phone}: the portal's record has no {vorlek_field}; the "
                                "number is given up"),
    "header left in": N_("the first number, {vorlek_phone!r}, holds no digit: a header row left in? It is looked up "
                         "like the others"),
    "numbers repeated": N_("{vorlek_count} numbers occur more than once ({examples}): each is looked up every time it "
                           "occurs"),
    "one at a time": N_("the portal turned a new session cookie away again while {vorlek_count} numbers were looked "
                        "up at once: the batch goes on one number at a time"),
}
# Why an exchange with the portal failed: the words the module's record names the cause by
# (vorlek_cause_words), filled with its values (vorlek_cause_values), by the command's words for
# them. Most are the module's own; where the module's name the class of an exception, for a
# library caller, the command's leave it to the traceback. A cause in other words is shown as the
# module's English has it (vorlek_cause).
CAUSES = {words: words for words in (
    N_("no connection to {address}: the system gave up waiting"),
    N_("no answer from {address}: the system gave up waiting"),
    N_("no connection to {address} within {seconds} s"),
    N_("no answer within {seconds} s"),
    N_("connection refused by {address}"),
    N_("no answer from {address} in time"),
    N_("the host of {address} cannot be found"),
    N_("connection to {address} failed: {error}"),
    N_("the connection to {address} broke off: {error}"),
    N_("the portal answered with its login page (HTTP {status} to {target}), not JSON: the session cookie is not "
       "accepted"),
    N_("the answer is not JSON: HTTP {status} to {target}, then no answer"),
    N_("the answer is not JSON: HTTP {status} to {target}, then {answer}"),
    N_("the answer is not JSON: HTTP {status} to {target}, then {answer}, empty"),
    N_("the answer is not JSON: HTTP {status} to {target}, then an empty answer"),
    N_("the answer is not JSON: HTTP {status} to {target}, not followed"),
    N_("the answer is larger than {mib} MiB: not read further"),
    N_("the answer is larger than {mib} MiB: not read further ({answer})"),
    N_("no whole answer within {seconds} s, the bound on the whole exchange"),
    N_("the answer is not JSON: {answer}"),
    N_("the answer is not JSON: {answer}, empty"),
    N_("the answer is not JSON: an empty answer"),
)}
CAUSES.update({
    "the answer is not JSON ({kind}: {error})": N_("the answer is not JSON ({error})"),
    "{kind}: {error}": N_("the request failed: {error}"),
    "{kind}": N_("the request failed"),
})
# The lines the module writes itself, for the catalogs:
MODULE_LINES = (
    N_("waiting for the portal since {since}, next try at {next}"),
    N_("waiting for a new session cookie since {since}"),
    N_("a session cookie cannot hold a blank; type the value of JSESSIONID alone"),
    N_("a session cookie cannot hold a control character; type the value of JSESSIONID alone"),
    N_("a session cookie cannot hold a character outside ASCII; type the value of JSESSIONID alone"),
    N_("a session cookie cannot hold the character '{character}'; type the value of JSESSIONID alone"),
    N_("the session cookie was typed with its name: the value after JSESSIONID= is taken"),
    # the progress bar's rate (a number a second or more, or a number taking longer) and rows
    N_("{rate} numbers/s"),
    N_("{seconds} s/number"),
    N_("rows written: {rows}"),
    # the reasons in the workbook of the numbers a batch gave up
    N_("given up: the portal's record from {query} cannot be used at {field}"),
    N_("given up after the login dialogue: {query} kept failing"),
    N_("given up after the login dialogue: {query} kept failing ({cause})"),
)
# A setting refused, by its name (the record's vorlek_variable); {value}: the value as it is set.
SETTINGS = {
    "VORLEK_PORTAL": N_("VORLEK_PORTAL must be a host with an optional port from 1 to 65535 (host:port), or an "
                        "http:// or https:// address naming only those, not {value}"),
    "VORLEK_TIMEOUT": N_("VORLEK_TIMEOUT must be a number of seconds above 0 and at most 2147483, not {value}"),
    "VORLEK_OUTAGE": N_("VORLEK_OUTAGE must be a number of seconds from 0 (no waiting) to 2147483, not {value}"),
    "VORLEK_OUTAGE_PAUSES": N_("VORLEK_OUTAGE_PAUSES must be the first pause and the longest, in seconds, as "
                               "FIRST,LONGEST with 0 < FIRST <= LONGEST <= 2147483, not {value}"),
    "VORLEK_UNANSWERED_TRIES": N_("VORLEK_UNANSWERED_TRIES must be a whole number of tries from 0 (none: the login "
                                  "dialogue) to 100, not {value}"),
    "VORLEK_PARALLEL": N_("VORLEK_PARALLEL must be a whole number of numbers looked up at once, from 1 to 16, not "
                          "{value}"),
    "VORLEK_UNUSABLE": N_("VORLEK_UNUSABLE must be 'raise' (the error ends the batch) or 'give-up', not {value}"),
    "VORLEK_RESUME": N_("VORLEK_RESUME must be the path of a result workbook to resume, not {value}"),
}
# Why a batch refused to start or to resume, by the reason its record names (vorlek_reason):
REFUSALS = {
    "result missing": N_("there is no result workbook {vorlek_result} to resume"),
    "not resumable": N_("{vorlek_result} holds no record of a batch to resume: only a result that a batch of this "
                        "version began can be resumed"),
    "input missing": N_("the input {vorlek_result} was made from, {vorlek_file}, is not there any more: put it back "
                        "to resume the batch"),
    "input not a file": N_("the input {vorlek_result} was made from, {vorlek_file}, is no longer a file the batch "
                           "can read (a folder, a pipe or a device is there now): put the spreadsheet back to resume "
                           "the batch"),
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
    "input ended, path": N_("standard input ended at the prompt for the input spreadsheet's path: nothing more can "
                            "be asked, the run ends"),
    "input ended, cookie": N_("standard input ended at the prompt for the session cookie: nothing more can be asked, "
                              "the run ends"),
    "input ended, login cookie": N_("standard input ended at the prompt for a new session cookie, after the login "
                                    "expired: nothing more can be asked, the run ends"),
    "unreadable": N_("{file} cannot be read as a spreadsheet: {what}. The command reads the first sheet of .xlsx, .xls "
                     "and .ods workbooks; save the list as one of these (in the spreadsheet program: Save as, Excel "
                     "workbook) and start again"),
    "no such input": N_("there is no file {file} (a name typed from {folder} is looked for there): nothing was made; "
                        "check the name and start again"),
    "no such input, absolute": N_("there is no file {file}: nothing was made; check the name and start again"),
    "input is a folder": N_("{file} is a folder, not a spreadsheet: nothing was made; type the path of the file"),
    "input not a file": N_("{file} is a pipe or a device, not a spreadsheet file: nothing was made; type the path of "
                           "the file"),
    "input not opened": N_("{file} cannot be opened ({error}): nothing was made; check the file and start again"),
    "empty file": N_("the file is empty"),
    "text file": N_("it is a text file (comma-separated values, CSV, or plain text), not a workbook"),
    "web page": N_("it is a web page (HTML), though its name may end in .xls"),
    "protected": N_("it is a workbook protected by a password, which cannot be read without it: save a copy without "
                    "the password"),
    "damaged": N_("it is damaged or not a workbook of a kind the command reads ({error})"),
    "damaged, unsaid": N_("it is damaged or not a workbook of a kind the command reads"),
    "times": N_("{phone} {times} times"),
    "and before": N_("{count} ({before} before this run)"),
    "not recorded": N_("done before this run by an earlier version of vorlek, how each ended not recorded"),
    "given up listed": N_("the numbers given up ({count}) are listed in {file}: a new batch can take it as its input"),
    "portal unanswered": N_("the portal at VORLEK_PORTAL={vorlek_portal} has not answered in {vorlek_tries} tries "
                            "({vorlek_cause}): the session cookie is not the problem, and a new one cannot mend it; "
                            "check VORLEK_PORTAL and the network (a VPN, say), then start again"),
    "records unusable": N_("{count} of {looked_up} numbers looked up were given up because the portal's records for "
                           "them could not be used (each is named above with its query and field); the batch went "
                           "on without them"),
    # ...after a setting refused whose value holds them
    "full width": N_("; the value holds the full-width {characters} of a Chinese input method: type the setting with "
                     "the input method off"),
    "unusable, raised": N_("{vorlek_query} {vorlek_phone}: the portal's record cannot be used at {vorlek_field}, and "
                           "VORLEK_UNUSABLE=raise ends the batch there"),
    "failed": N_("the run ended on an error: {error}"),
    "failed, unsaid": N_("the run ended on an error that gives no text of its own: VORLEK_TRACEBACK=1 shows where it "
                         "arose"),
}
# What `vorlek --help` says: the command, its options, and every setting, one line each.
HELP = {
    "description": N_("Looks up a spreadsheet of phone numbers on the sales-support portal and writes the qualifying "
                      "subscribers to a result workbook. Asks for the spreadsheet's path and the session cookie at "
                      "the console."),
    "--traceback": N_("show the full traceback of an error (also VORLEK_TRACEBACK=1)"),
    "--resume": N_("go on with the batch that made the result workbook {result}, from the first number it had not "
                   "done (also VORLEK_RESUME={result})"),
    "RESULT": N_("RESULT"),
    "settings": N_("settings, in the environment:"),
    "VORLEK_PORTAL": N_("the portal: host, host:port or an http:// or https:// address (default: 127.0.0.1:9004)"),
    "VORLEK_TIMEOUT": N_("the most seconds one exchange with the portal takes (default: no bound)"),
    "VORLEK_OUTAGE": N_("seconds an outage is waited out before the login dialogue; 0: not at all (default: 43200)"),
    "VORLEK_OUTAGE_PAUSES": N_("the first and the longest pause while an outage is waited out, FIRST,LONGEST in "
                               "seconds (default: 2,300)"),
    "VORLEK_UNANSWERED_TRIES": N_("tries a portal that never answered gets before the run ends; 0: the login dialogue "
                                  "(default: {default})"),
    "VORLEK_PARALLEL": N_("numbers looked up at once, 1 to 16: more is faster and loads the portal more (default: "
                          "{default})"),
    "VORLEK_UNUSABLE": N_("give-up: a number whose portal record cannot be used is given up; raise: it ends the batch "
                          "(default: give-up)"),
    "VORLEK_RESUME": N_("the result workbook whose batch is resumed, as --resume names it (default: none)"),
    "VORLEK_TRACEBACK": N_("1: show the full traceback of an error, as --traceback does (default: off)"),
}
# The argument parser's own words, as the interpreter's argparse has them (a line end at the end
# left off), for the catalogs: the command lends argparse its catalog while it reads the command
# line.
ARGPARSE = (
    N_("usage: "),
    N_("options"),
    N_("show this help message and exit"),
    N_("%(prog)s: error: %(message)s"),
    N_("argument %(argument_name)s: %(message)s"),
    N_("unrecognized arguments: %s"),
    N_("expected one argument"),
    N_("ignored explicit argument %r"),
    N_("ambiguous option: %(option)s could match %(matches)s"),
)


# ---- what a terminal is shown --------------------------------------------------------------------

# Marks that reorder the text around them where a terminal shows it: a name could show as another.
_BIDI = {"\u061c", "\u200e", "\u200f", *map(chr, range(0x202A, 0x202F)), *map(chr, range(0x2066, 0x206A))}


def _shown_raw(character):
    """Whether `character` is shown as it is: not a control character (C0, DEL, C1), a line or
    paragraph separator, a mark that reorders text, or a byte that is no UTF-8 (decoded as the
    system decodes file names, to a lone surrogate)."""
    return character not in _BIDI and unicodedata.category(character) not in ("Cc", "Cs", "Zl", "Zp")


def _bytes_of(character):
    code = ord(character)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is no UTF-8, as os.fsdecode keeps it
        return bytes([code - 0xDC00])
    return character.encode("utf-8", "surrogatepass")


def printable(text):
    """`text` as a terminal may be shown it: every character that is not shown as it is becomes
    its bytes in UTF-8 (or the byte a file name held), each as %XX, as a redirect's target is
    shown. Line ends included: a caller shows one line at a time."""
    if all(map(_shown_raw, text)):
        return text
    return "".join(c if _shown_raw(c) else "".join(f"%{b:02X}" for b in _bytes_of(c)) for c in text)


def shell_quoted(text):
    """`text` quoted so that a POSIX shell reads back its very bytes: with shlex where every
    character is shown as it is, in bash's $'…' otherwise, each such character as its bytes (\\xHH),
    so that the command stays printable too."""
    if all(map(_shown_raw, text)):
        return shlex.quote(text)
    quoted = []
    for c in text:
        if c in "\\'":
            quoted.append("\\" + c)
        elif _shown_raw(c):
            quoted.append(c)
        else:
            quoted.append("".join(f"\\x{b:02X}" for b in _bytes_of(c)))
    return "$'" + "".join(quoted) + "'"


# ---- a record or an error in one line ------------------------------------------------------------

def _folded(error):
    # Line breaks folded, and nothing else: blanks inside a quoted value are part of that value.
    return " ".join(line.strip() for line in str(error).splitlines() if line.strip())


def library_text(error):
    """An error's own text, from the library that raised it, on one line: no kind, no notes."""
    return _folded(error)


def one_line(error):
    """An error that ended the run, in the command's words around its own text; the notes added on
    the way up say what it was about, those of the module's own (in English, for a library caller)
    left out: the command has said that in its own words."""
    text = _folded(error)
    notes = [note for note in getattr(error, "__notes__", ())
             if isinstance(note, str) and not note.startswith("vorlek: ")]
    if notes:
        text += " (" + "; ".join(notes) + ")"
    return _(TEXTS["failed"]).format(error=text) if text else _(TEXTS["failed, unsaid"])


# The full-width forms a Chinese input method types for ASCII's, and the ideographic full stop,
# comma and space.
_FULL_WIDTH = {*map(chr, range(0xFF01, 0xFF5F)), "\u3000", "\u3001", "\u3002"}


def setting_refused(record):
    """A setting refused, in the command's words: the value as it is set, and what in it a Chinese
    input method typed."""
    value = getattr(record, "vorlek_value", "")
    value = value if isinstance(value, str) else str(value)
    shown = "'" + value + "'"
    line = _(SETTINGS[record.vorlek_variable]).format(value=shown)
    wide = "".join(dict.fromkeys(c for c in value if c in _FULL_WIDTH))
    if wide:
        line += _(TEXTS["full width"]).format(characters=", ".join(f"'{c}'" for c in wide))
    return line


def line_words(record):
    """The words, in LINES, of a record shown on standard error; None for an event of no line's."""
    event = getattr(record, "vorlek_event", None)
    if event == "record unusable" and isinstance(getattr(record, "vorlek_error", None), KeyError):
        return LINES["record lacks a member"]
    return LINES.get(event)


def filled(words, record):
    """`words` filled with a record's values; {error} is the library's text of its vorlek_error,
    a query is named in the command's words."""
    values = dict(vars(record))
    error = values.get("vorlek_error")
    if isinstance(error, BaseException):
        values["error"] = library_text(error)
    for key in ("vorlek_result", "vorlek_file"):
        if values.get(key) is not None:
            values[key] = os.fsdecode(values[key])
    if values.get("vorlek_query") in QUERIES:
        values["vorlek_query"] = _(QUERIES[values["vorlek_query"]])
    cause, causes = values.get("vorlek_cause_words"), values.get("vorlek_cause_values")
    if cause in CAUSES and isinstance(causes, dict):
        with contextlib.suppress(KeyError, IndexError, ValueError):
            values["vorlek_cause"] = _(CAUSES[cause]).format_map(causes)
    repeated = values.get("vorlek_repeated")
    if isinstance(repeated, dict):
        values["examples"] = ", ".join(_(TEXTS["times"]).format(phone=phone, times=times)
                                       for phone, times in repeated.items())
    return _(words).format_map(values)
