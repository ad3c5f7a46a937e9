"""How a run ends, as the command tells it: stopped (and how to go on), failed (and why, an
unreadable input named for what it is), summed up; and the exit status each gives."""
import contextlib
import os
import signal
import sys
import traceback

from .terminal import say
from .words import REFUSALS, TEXTS, _, filled, kind_and_text, one_line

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


def failed(show_traceback, error, tally):
    """Says which error ended the run, while it is being handled; returns the status. A batch
    that refused to start or to resume says why in the command's words, and so does one that
    could not read its input or met the end of standard input at a prompt. What the input is the
    module's record says: the command never opens it, as it may be a pipe that blocks whoever opens
    it."""
    refusal = tally.refusal
    unreadable = tally.unreadable
    ended = tally.ended
    unanswered = tally.unanswered
    if show_traceback:
        if sys.stderr is not None:
            with contextlib.suppress(OSError, ValueError):
                traceback.print_exc(file=sys.stderr)
    elif refusal is not None and getattr(refusal, "vorlek_error", None) is error:
        say("vorlek: " + filled(REFUSALS[refusal.vorlek_reason], refusal))
    elif unanswered is not None and getattr(unanswered, "vorlek_error", None) is error:
        say("vorlek: " + filled(TEXTS["portal unanswered"], unanswered))
    elif ended is not None and getattr(ended, "vorlek_error", None) is error:
        what = {"path": "the path", "cookie": "the cookie"}.get(ended.vorlek_prompt, "the login cookie")
        say("vorlek: " + _(TEXTS["input ended"]).format(what=_(TEXTS[what])))
    elif unreadable is not None and getattr(unreadable, "vorlek_error", None) is error:
        path = os.fsdecode(unreadable.vorlek_file)
        if isinstance(error, (FileNotFoundError, IsADirectoryError)):
            words = TEXTS["no such input" if isinstance(error, FileNotFoundError) else "input is a folder"]
            say("vorlek: " + _(words).format(file=path, folder=os.getcwd()))
            return 1
        what = getattr(unreadable, "vorlek_what", None)
        if what in ("input not a file", "input not opened"):
            say("vorlek: " + _(TEXTS[what]).format(file=path, error=getattr(error, "strerror", None) or error))
            return 1
        what = _(TEXTS[what if what in TEXTS else "damaged"]).format(error=kind_and_text(error))
        say("vorlek: " + _(TEXTS["unreadable"]).format(file=path, what=what))
    else:
        say(f"vorlek: {one_line(error)}")
    return 1


def summed_up(tally, status):
    """Closes a run that began with its summary; returns the final status: that of the whole
    batch, over all its runs. It fails a batch whose every number was given up, and tells a
    finished batch that gave some numbers up, of either kind, from a clean one."""
    if tally.finished_before:
        say("vorlek: " + _(TEXTS["finished before"]).format(result=tally.result))
    # A run refused before its first prompt (a mistyped setting) has nothing to sum up.
    if tally.started:
        say(tally.summary())
    if status == 0 and tally.all_given_up():
        return 1
    if status == 0 and tally.given_up_in_batch():
        return SOME_RECORDS_UNUSABLE
    return status
