"""The command's words: the message catalogs and the language they are read in, the tables of
texts by id, and a record or an error filled into one line of them."""
import contextlib
import gettext
import os

# The command's own lines come from the message catalogs installed beside the command's package,
# in the language the environment asks for (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), English where
# none fits. The locale itself is never set: a Chinese locale need not be installed for Chinese lines.
LOCALES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "vorlek_locale")


def _(text):
    """`text` in the language the environment asks for now; gettext keeps each catalog it read."""
    return gettext.translation("vorlek", LOCALES, fallback=True).gettext(text)


# The module's own lines on standard error (the waits, a cookie refused) come from the same catalog.
gettext.bindtextdomain("vorlek", LOCALES)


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
    "one at a time": N_("the portal turned a new session cookie away again while {vorlek_count} numbers were looked "
                        "up at once: the batch goes on one number at a time"),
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
    N_("the session cookie was typed with its name: the value after JSESSIONID= is taken"),
    # the reasons in the workbook of the numbers a batch gave up
    N_("given up: the portal's record from {query} cannot be used at {field}"),
    N_("given up after the login dialogue: {query} kept failing"),
    N_("given up after the login dialogue: {query} kept failing ({cause})"),
)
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
    "input not a file": N_("{file} is a pipe or a device, not a spreadsheet file: nothing was made; type the path of "
                           "the file"),
    "input not opened": N_("{file} cannot be opened ({error}): nothing was made; check the file and start again"),
    "empty file": N_("the file is empty"),
    "text file": N_("it is a text file (comma-separated values, CSV, or plain text), not a workbook"),
    "web page": N_("it is a web page (HTML), though its name may end in .xls"),
    "protected": N_("it is a workbook protected by a password, which cannot be read without it: save a copy without "
                    "the password"),
    "damaged": N_("it is damaged or not a workbook of a kind the command reads ({error})"),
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
}


def _folded(error):
    # Line breaks folded, and nothing else: blanks inside a quoted value are part of that value.
    return " ".join(line.strip() for line in str(error).splitlines() if line.strip())


def one_line(error):
    # Notes added on the way up say what the error was about.
    text = _folded(error)
    notes = [note for note in getattr(error, "__notes__", ()) if isinstance(note, str)]
    if notes:
        text += " (" + "; ".join(notes) + ")"
    # An OSError already names what failed and where; other errors need their kind to make sense.
    if isinstance(error, OSError) and text:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def kind_and_text(error):
    """An error on one line, with its kind: what the library said, without the notes added on
    the way up."""
    text = _folded(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def filled(words, record):
    """`words` filled with a record's values; {error} is the kind and text of its vorlek_error."""
    values = dict(vars(record))
    error = values.get("vorlek_error")
    if isinstance(error, BaseException):
        values["error"] = kind_and_text(error)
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
