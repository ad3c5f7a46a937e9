"""The command line and the settings that stand for it: whether an error is shown with its
traceback (--traceback, VORLEK_TRACEBACK) and the batch to resume (--resume, VORLEK_RESUME); and
the settings the command sets for its runs alone, unless the environment sets them: its own pace
(VORLEK_PARALLEL, VORLEK_UNUSABLE) and how often a portal that never answered is tried
(VORLEK_UNANSWERED_TRIES)."""
import argparse
import contextlib
import os
import sys

from .words import HELP, _, argparse_words

# Every setting, in the order --help lists them.
_LISTED = ("VORLEK_PORTAL", "VORLEK_TIMEOUT", "VORLEK_OUTAGE", "VORLEK_OUTAGE_PAUSES", "VORLEK_UNANSWERED_TRIES",
           "VORLEK_PARALLEL", "VORLEK_UNUSABLE", "VORLEK_RESUME", "VORLEK_TRACEBACK")


class _Help(argparse.HelpFormatter):
    """The description wrapped as argparse wraps it; the settings' list, one setting a line, kept
    as it is."""

    def _fill_text(self, text, width, indent):
        if "\n" not in text:
            return super()._fill_text(text, width, indent)
        return "".join(indent + line for line in text.splitlines(keepends=True))


@contextlib.contextmanager
def _argparse_in_the_commands_words():
    """argparse words its own lines (usage:, its errors, the help option's) through gettext's
    global domain, which holds none of the command's: while the command line is read, it has
    them from the command's catalog instead."""
    saved = getattr(argparse, "_", None)
    argparse._ = argparse_words
    try:
        yield
    finally:
        argparse._ = saved


def _settings_list():
    width = max(map(len, _LISTED))
    defaults = {"VORLEK_PARALLEL": IN_FLIGHT, "VORLEK_UNANSWERED_TRIES": UNANSWERED_TRIES}
    return "\n".join([_(HELP["settings"])] + [f"  {name:<{width}}  {_(HELP[name]).format(default=defaults.get(name))}"
                                                for name in _LISTED])


def options(argv):
    """Reads the command line: whether an error is shown with its full traceback, and the result
    workbook whose batch is to be resumed (None for a new batch)."""
    with _argparse_in_the_commands_words():
        parser = argparse.ArgumentParser(prog="vorlek", description=_(HELP["description"]),
                                         epilog=_settings_list(), formatter_class=_Help)
        parser.add_argument("--traceback", action="store_true", help=_(HELP["--traceback"]))
        parser.add_argument("--resume", metavar=_(HELP["RESULT"]),
                            help=_(HELP["--resume"]).format(result=_(HELP["RESULT"])))
        parsed = parser.parse_args(sys.argv[1:] if argv is None else argv)
    show_traceback = parsed.traceback or os.environ.get("VORLEK_TRACEBACK", "") not in ("", "0")
    return show_traceback, parsed.resume


# How many numbers the command looks up at once unless VORLEK_PARALLEL says otherwise: as many
# connections as a browser opens to one host. The library's main() looks up one at a time.
IN_FLIGHT = 4
# A portal that never answered the batch is tried this many times, for causes no cookie mends,
# before the run ends with a line naming VORLEK_PORTAL: an agent asked for a cookie would fetch
# one, which cannot help. Library callers keep the login dialogue unless they set it themselves.
UNANSWERED_TRIES = "3"


@contextlib.contextmanager
def _set_for_the_run(name, value):
    saved = os.environ.get(name)
    os.environ[name] = value
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = saved


@contextlib.contextmanager
def settings_for_the_run(result):
    """What the command sets for the run alone: the batch to resume (VORLEK_RESUME), and, unless
    the environment sets them, a few numbers in flight (VORLEK_PARALLEL), a number whose portal
    record cannot be used given up while the batch goes on (VORLEK_UNUSABLE), and a portal that
    never answered tried a few times before the run ends (VORLEK_UNANSWERED_TRIES)."""
    with contextlib.ExitStack() as stack:
        if result is not None:
            stack.enter_context(_set_for_the_run("VORLEK_RESUME", result))
        for name, value in (("VORLEK_PARALLEL", str(IN_FLIGHT)), ("VORLEK_UNUSABLE", "give-up"),
                            ("VORLEK_UNANSWERED_TRIES", UNANSWERED_TRIES)):
            if name not in os.environ:
                stack.enter_context(_set_for_the_run(name, value))
        yield
