"""How a run ends, as the command tells it: stopped (and how to go on), failed (and why, an
unreadable input named for what it is), summed up; and the exit status each gives."""
import contextlib
import os
import signal
import sys
import traceback

from .terminal import after_a_prompt, say
from .words import REFUSALS, TEXTS, _, filled, library_text, one_line, setting_refused

INTERRUPTED = 130  # the shell's status for a run ended by Ctrl-C
# A finished batch that gave some numbers up, in any of its runs: their records could not be used,
# or their exchanges kept failing after the login dialogue; 2 is the argument parser's.
SOME_RECORDS_UNUSABLE = 3


def stopped(signum, tally):
    """Says that the run was stopped, what it leaves, and how to go on; returns the status."""
    how = _(TEXTS["interrupted"]) if signum == signal.SIGINT else \
        _(TEXTS["stopped by"]).format(signal=signal.Signals(signum).name)
    if tally.result and os.path.exists(tally.result) and tally.resumable():
        say("\nvorlek: " + _(TEXTS["stopped, resumable"]).format(how=how, result=tally.result,
                                                                  command=tally.resume_command()))
    elif tally.result and os.path.exists(tally.result):
        say("\nvorlek: " + _(TEXTS["stopped, kept"]).format(how=how, result=tally.result))
    else:
        say("\nvorlek: " + _(TEXTS["stopped, nothing"]).format(how=how))
    return INTERRUPTED if signum == signal.SIGINT else 128 + signum


def _about(record, error):
    return record is not None and getattr(record, "vorlek_error", None) is error


def _what_is_wrong(unreadable, error):
    """What the input is, as the module's record of it says, for an error the spreadsheet library
    raised reading it. The command never opens the input itself: it may be a pipe that blocks
    whoever opens it."""
    what = getattr(unreadable, "vorlek_what", None)
    if what not in TEXTS:
        what = "damaged"
    if what == "damaged" and not library_text(error):
        what = "damaged, unsaid"
    return _(TEXTS[what]).format(error=library_text(error))


def failed(show_traceback, error, tally):
    """Says which error ended the run, while it is being handled; returns the status. A batch
    that refused to start or to resume says why in the command's words, and so does one that
    could not read its input or met the end of standard input at a prompt; any other error is
    told in its own text, in the command's words."""
    if show_traceback:
        if sys.stderr is not None:
            with contextlib.suppress(OSError, ValueError):
                traceback.print_exc(file=sys.stderr)
    elif _about(tally.setting, error):
        say("vorlek: " + setting_refused(tally.setting))
    elif _about(tally.refusal, error):
        say("vorlek: " + filled(REFUSALS[tally.refusal.vorlek_reason], tally.refusal))
    elif _about(tally.unanswered, error):
        say("vorlek: " + filled(TEXTS["portal unanswered"], tally.unanswered))
    elif _about(tally.ended, error):
        # The prompt is left where the end of input found it, without a line end.
        after_a_prompt()
        prompt = tally.ended.vorlek_prompt
        say("vorlek: " + _(TEXTS["input ended, " + (prompt if prompt in ("path", "cookie") else "login cookie")]))
    elif _about(tally.unreadable, error):
        path = os.fsdecode(tally.unreadable.vorlek_file)
        if isinstance(error, FileNotFoundError):
            # The folder a name is looked for in is told only where it is a name from there.
            if os.path.isabs(path):
                say("vorlek: " + _(TEXTS["no such input, absolute"]).format(file=path))
            else:
                say("vorlek: " + _(TEXTS["no such input"]).format(file=path, folder=os.getcwd()))
        elif isinstance(error, IsADirectoryError):
            say("vorlek: " + _(TEXTS["input is a folder"]).format(file=path))
        elif getattr(tally.unreadable, "vorlek_what", None) in ("input not a file", "input not opened"):
            say("vorlek: " + _(TEXTS[tally.unreadable.vorlek_what]).format(
                file=path, error=getattr(error, "strerror", None) or library_text(error)))
        else:
            say("vorlek: " + _(TEXTS["unreadable"]).format(file=path, what=_what_is_wrong(tally.unreadable, error)))
    elif _about(tally.unusable, error):
        say("vorlek: " + filled(TEXTS["unusable, raised"], tally.unusable))
    else:
        say(f"vorlek: {one_line(error)}")
    return 1


def summed_up(tally, status):
    """Closes a run that began with its summary; returns the final status: that of the whole
    batch, over all its runs. It fails a batch whose every number was given up, and tells a
    finished batch that gave some numbers up, of either kind, from a clean one."""
    if tally.finished_before:
        say("vorlek: " + _(TEXTS["finished before"]).format(result=tally.result))
    # A run refused before its first prompt (a mistyped setting) has nothing to sum up, and one
    # that ended before its first number was looked up (a mistyped path, the end of input at a
    # prompt, a stop there) has said all there is in its one line.
    if tally.started and (status == 0 or tally.looked_up):
        say(tally.summary())
    if status == 0 and tally.all_given_up():
        return 1
    if status == 0 and tally.given_up_in_batch():
        return SOME_RECORDS_UNUSABLE
    return status
